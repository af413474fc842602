// The friendly layer's own extension module, plyxis._engine.
//
// Built from the same engine sources as pyplyxis, with its own copy of the
// engine state, and carrying the same routine and block objects (the same
// argument tables and conversion path).  It differs from the public module in
// four ways (the first three are what a host with several threads needs),
// and it offers requests of its own, each returning a named result that
// starts with a status (a code of STATUS), a reason and its console lines:
// prepare() once per loaded model, then powder() (optionally by rod group,
// which preferred orientation needs) and image() on that preparation, the
// full requests powder_by_group() and powder_derivatives(), and broadened(),
// the instrumental broadening of the pattern just computed:
//
//  - Console lines are collected in memory instead of written to the C-level
//    standard output, so that nothing another thread prints is mixed into a
//    request's lines and nothing of the request reaches the terminal.
//    take_console() hands out the lines collected since its last call.
//  - Every engine routine runs with the interpreter lock released, behind a
//    lock of the module's own: calls from several Python threads run one
//    after another, never overlapping, while other Python threads go on.
//  - The run control of long requests is reachable: progress() reads the
//    work done and the work announced, request_cancel() asks a running
//    request to stop, set_threads() fixes the thread count of the rod loops.
//  - Powder bins are sampled at their centres (set_centred, on from the
//    start): each value is the intensity at the middle of its step seen
//    through a triangle of one step, so that lines narrower than a step keep
//    their centroids.  set_substeps(n) instead integrates each step of n bins
//    once and puts it at the bins' centres with the weights that keep its
//    angle moments (the grid the instrument chain applies a profile to).
//  - The lateral shape of the crystallites and a distribution of their sizes
//    (set_plate_shape), which the widths of pygetclay cannot express.
#include "api.h"
#include "convert.h"
#include "functions.h"

#include "engine/console/console.h"
#include "engine/control/run_control.h"
#include "engine/engine.h"
#include "engine/kernel/thickness.h"
#include "engine/powder/bygroup.h"
#include "engine/powder/derivatives.h"
#include "engine/sadp/sadp.h"
#include "engine/symmetry/symmetry.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using plyxis::binding::FunctionSpec;
using plyxis::binding::Slots;
namespace control = plyxis::control;

// ---------------------------------------------------------------- console

// Lines beyond this many between two takes are counted, not kept; the take
// then ends with an error line, so that a request never passes for complete
// when some of its lines are missing.
constexpr std::size_t max_kept_lines = 1000000;

// The module's own state is never destroyed: an interrupted request may
// still be finishing on its worker thread while the process exits.
std::mutex& console_mutex = *new std::mutex;
std::vector<std::string>& console_lines = *new std::vector<std::string>;
long long dropped_lines = 0;

void collect_line(void*, std::string_view text) {
    std::lock_guard<std::mutex> hold(console_mutex);
    if (console_lines.size() < max_kept_lines) console_lines.emplace_back(text);
    else ++dropped_lines;
}

PyObject* take_console(PyObject*, PyObject*) {
    std::vector<std::string> lines;
    long long dropped = 0;
    {
        std::lock_guard<std::mutex> hold(console_mutex);
        lines.swap(console_lines);
        dropped = dropped_lines;
        dropped_lines = 0;
    }
    if (dropped > 0)
        lines.push_back(" ERROR: the engine wrote more than " + std::to_string(max_kept_lines) + " console lines; " +
                        std::to_string(dropped) + " of them were dropped");
    PyObject* list = PyList_New(Py_ssize_t(lines.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Latin-1 decodes every byte, so no line is ever refused.
        PyObject* s = PyUnicode_DecodeLatin1(lines[i].data(), Py_ssize_t(lines[i].size()), nullptr);
        if (!s) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, Py_ssize_t(i), s);
    }
    return list;
}

// ---------------------------------------------------------------- engine calls

std::mutex& engine_mutex = *new std::mutex;

// One request of the friendly layer may take several engine calls (a long
// scan computed in pieces, a pattern and its broadening).  The run control
// of the engine counts one call at a time, so the module keeps the request's
// account across its calls:
//  - progress: the units of the calls finished since reset_control(), plus
//    those of the call running now;
//  - cancellation: once asked, it holds until reset_control(); the engine
//    clears its own flag when a pattern starts, so the flag is passed on again
//    at the start of every call, and every later engine routine of the
//    request is skipped (the request ends as interrupted, never as a pattern
//    with a piece missing).
std::mutex& account_mutex = *new std::mutex;
long long finished_done = 0;
long long finished_total = 0;
bool call_running = false;
std::atomic<bool> stop_asked{false};

// Runs work() with the interpreter lock released, behind the module's lock,
// inside the request's account of progress and cancellation; work() is
// skipped when a cancellation is pending.  True when work() ran.
template <class Work>
bool run_released(Work&& work) {
    bool ran = false;
    Py_BEGIN_ALLOW_THREADS {
        std::lock_guard<std::mutex> hold(engine_mutex);
        if (!stop_asked.load()) {
            {
                std::lock_guard<std::mutex> account(account_mutex);
                control::begin(0);
                call_running = true;
            }
            if (stop_asked.load()) control::request_cancel();
            work();
            ran = true;
            std::lock_guard<std::mutex> account(account_mutex);
            finished_done += control::done();
            finished_total += control::total();
            call_running = false;
        }
    }
    Py_END_ALLOW_THREADS return ran;
}

// ---------------------------------------------------------------- request outcomes

// The outcome of every request of this module (prepare, powder,
// powder_by_group, powder_derivatives, image): its first field.  The names,
// in the order of their codes, are the module's STATUS tuple; the friendly
// layer's plyxis.engine.Status mirrors them (a test holds the two equal).
enum class Status : int {
    ok = 0,
    refused_request,     // the request's own arguments or scan refused before the engine ran
    refused_model,       // the preparation refused the model (the log says why)
    not_prepared,        // a request on the prepared model, when none is prepared
    group_contradicted,  // the declared point group does not hold (cell or tests)
    too_many_rods,       // the scan reaches rods beyond the engine's index limit
    interrupted,         // cancelled before it finished; nothing of it is kept
    not_computed,        // the pattern could not be computed (integration, overflow, memory)
};
constexpr const char* status_names[] = {"ok",           "refused_request",    "refused_model",
                                        "not_prepared", "group_contradicted", "too_many_rods",
                                        "interrupted",  "not_computed"};
constexpr int n_statuses = int(sizeof status_names / sizeof status_names[0]);

// A prepared model: prepare() accepted it and nothing was loaded since.
// Every routine of the module but the broadening (pyprofile, which reads
// the spectrum only) and every change of the plate shape or the thickness
// distribution clears it, as do the full requests (they prepare anew).
// Block fields written directly after prepare() are not seen by it: a host
// loads the whole model through the routines before preparing.
std::atomic<bool> prepared{false};
// The engine holds the powder pattern of this module's last request, which
// succeeded (powder, powder_by_group, powder_derivatives): what broadened()
// broadens, over that request's bins (spectrum_bins).  Every routine but
// pyprofile, prepare() and image() clear it, as does a request that fails.
std::atomic<bool> spectrum_held{false};
std::atomic<long long> held_bins{0};

void call_released(const FunctionSpec& f, Slots& s) {
    if (std::strcmp(f.name, "pyprofile") != 0) {
        prepared.store(false);
        spectrum_held.store(false);
    }
    run_released([&] { f.call(s); });
}

// The request's own console lines: those collected from `mark` on are
// taken out of the collection (and handed to the result).
std::size_t console_mark() {
    std::lock_guard<std::mutex> hold(console_mutex);
    return console_lines.size();
}

std::vector<std::string> console_since(std::size_t mark) {
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> hold(console_mutex);
    if (mark <= console_lines.size()) {
        lines.assign(console_lines.begin() + std::ptrdiff_t(mark), console_lines.end());
        console_lines.resize(mark);
    }
    return lines;
}

PyObject* line_list(const std::vector<std::string>& lines) {
    PyObject* list = PyList_New(Py_ssize_t(lines.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Latin-1 decodes every byte, so no line is ever refused.
        PyObject* t = PyUnicode_DecodeLatin1(lines[i].data(), Py_ssize_t(lines[i].size()), nullptr);
        if (!t) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, Py_ssize_t(i), t);
    }
    return list;
}

// The result types: named tuples (struct sequences) whose first fields are
// status, reason and log.
PyStructSequence_Field preparation_fields[] = {
    {"status", "the outcome, a code of STATUS"},
    {"reason", "why it is not ok, in words ('' when ok)"},
    {"log", "the console lines of this request"},
    {"point_group", "the point group the prepared model holds (found, verified or searched)"},
    {"point_group_number", "its number (1 to 10, 11 axial)"},
    {"declared_group", "the declared point group, '' when the group was searched"},
    {nullptr, nullptr},
};
PyStructSequence_Desc preparation_desc = {
    "plyxis._engine.Preparation",
    "The outcome of prepare().",
    preparation_fields,
    6,
};
PyStructSequence_Field powder_fields[] = {
    {"status", "the outcome, a code of STATUS"},
    {"reason", "why it is not ok, in words ('' when ok)"},
    {"log", "the console lines of this request"},
    {"pattern", "(imax,) the engine's bins"},
    {"q0", "(groups,) 1/d^2(h, k, 0) of each rod group, 1/Angstrom^2, ascending (by group only)"},
    {"hk", "(groups, 2) a representative rod of each group"},
    {"rods", "(groups,) the number of rods of each group"},
    {"parts", "(groups, imax) the contribution of each group; their sum is the pattern to rounding"},
    {nullptr, nullptr},
};
PyStructSequence_Desc powder_desc = {
    "plyxis._engine.PowderResult",
    "The outcome of powder() and powder_by_group().",
    powder_fields,
    8,
};
// The derivatives keep their earlier order as the visible tuple; status and
// reason are named fields besides it.
PyStructSequence_Field derivative_fields[] = {
    {"pattern", "(imax,) the pattern"},
    {"dpattern", "(len(params), imax) its derivatives"},
    {"ok", "status == ok"},
    {"log", "the console lines of this request"},
    {"row00", "(imax,) the 00l row's part of the pattern"},
    {"drow00", "(len(params), imax) the 00l row's part of the derivatives"},
    {"status", "the outcome, a code of STATUS"},
    {"reason", "why it is not ok, in words ('' when ok)"},
    {"refused",
     "(k,) int32: refused_request of parameters on their own: the indices of every one refused "
     "(empty when the whole request is refused)"},
    {"q0", "(groups,) 1/d^2(h, k, 0) of each rod group, 1/Angstrom^2, ascending (by_group only)"},
    {"hk", "(groups, 2) a representative rod of each group"},
    {"rods", "(groups,) the number of rods of each group"},
    {"parts", "(groups, imax) each group's part of the pattern"},
    {"dparts", "(groups, len(params), imax) each group's part of the derivatives"},
    {nullptr, nullptr},
};
PyStructSequence_Desc derivative_desc = {
    "plyxis._engine.DerivativeResult",
    "The outcome of powder_derivatives().",
    derivative_fields,
    6,
};
PyStructSequence_Field image_fields[] = {
    {"status", "the outcome, a code of STATUS"},
    {"reason", "why it is not ok, in words ('' when ok)"},
    {"log", "the console lines of this request"},
    {"values", "(max_spectrum,) the image, rows of nblk values"},
    {"hklim", "the number of rows"},
    {"incr", "the spacing of neighbouring rows in bins"},
    {"nblk", "values per row"},
    {"metric", "(a0, b0, c0, d0) of the reciprocal metric"},
    {nullptr, nullptr},
};
PyStructSequence_Desc image_desc = {
    "plyxis._engine.ImageResult",
    "The outcome of image().",
    image_fields,
    8,
};
PyTypeObject* preparation_type = nullptr;
PyTypeObject* powder_type = nullptr;
PyTypeObject* derivative_type = nullptr;
PyTypeObject* image_type = nullptr;

// A new result of `type`: status, reason and log, then `values`
// (references handed over; any of them null: the result is null with the
// error set and every reference released).
PyObject* new_result(PyTypeObject* type, Status status, const std::string& reason,
                     const std::vector<std::string>& lines, std::vector<PyObject*> values) {
    values.insert(values.begin(),
                  {PyLong_FromLong(long(status)),
                   PyUnicode_DecodeLatin1(reason.data(), Py_ssize_t(reason.size()), nullptr), line_list(lines)});
    PyObject* r = PyStructSequence_New(type);
    bool fine = r != nullptr;
    for (PyObject* v : values) fine = fine && v;
    if (!fine) {
        Py_XDECREF(r);
        for (PyObject* v : values) Py_XDECREF(v);
        return nullptr;
    }
    for (std::size_t at = 0; at < values.size(); ++at) PyStructSequence_SetItem(r, Py_ssize_t(at), values[at]);
    return r;
}

// The status of a request whose engine call did not succeed.
Status failed_status(bool ran) {
    if (!ran || stop_asked.load() || control::cancelled()) return Status::interrupted;
    if (control::failure() == control::Failure::too_many_rods) return Status::too_many_rods;
    return Status::not_computed;
}

std::string status_reason(Status st) {
    switch (st) {
        case Status::interrupted: return "the request was interrupted before it finished";
        case Status::too_many_rods:
            return "the scan reaches more rods than the engine computes (|h| or |k| above 1000)";
        case Status::not_computed: return "the engine could not compute the pattern";
        case Status::refused_model: return "the preparation refused the model";
        default: return {};
    }
}

PyObject* busy(PyObject*, PyObject*) {
    if (engine_mutex.try_lock()) {
        engine_mutex.unlock();
        Py_RETURN_FALSE;
    }
    Py_RETURN_TRUE;
}

std::string text_of(const char* p, std::size_t n) {
    std::string t(p, strnlen(p, n));
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

// prepare(): the preparation of a pattern request (metric, damping, the
// preparation driver with its symmetry test or search) on the loaded model,
// once; afterwards powder() and image() compute on the prepared model and
// the blocks hold the wedge, the symmetry and the metric they use (for the
// cost estimate of a request before it runs).  A declared point group that
// the cell or the tests contradict is the status group_contradicted, and
// the result names the group the engine finds (its search runs within the
// same preparation).
PyObject* prepare(PyObject*, PyObject*) {
    const std::size_t mark = console_mark();
    bool ok = false;
    plyxis::Declared verdict = plyxis::Declared::none;
    std::string declared, group;
    int number = 0;
    const bool ran = run_released([&] {
        prepared.store(false);
        spectrum_held.store(false);
        control::clear_failure();
        declared = plyxis::integ2.symgrpno >= 1 ? text_of(plyxis::chars2.pnt_grp.text(), 12) : std::string();
        plyxis::logic2.dosymdump = 0;
        plyxis::sphcst();
        plyxis::detun();
        // Only here: the full requests keep the engine's own rule (a
        // contradicted declaration stands, with its warning).
        plyxis::set_search_when_contradicted(true);
        plyxis::optimz(plyxis::root_name, ok);
        plyxis::set_search_when_contradicted(false);
        verdict = plyxis::declared_verdict();
        group = text_of(plyxis::chars2.pnt_grp.text(), 12);
        number = plyxis::integ2.symgrpno;
        plyxis::console::flush();
    });
    const std::vector<std::string> lines = console_since(mark);
    Status st = Status::ok;
    std::string reason;
    if (!ran || stop_asked.load()) {
        st = Status::interrupted;
    } else if (!ok) {
        st = Status::refused_model;
    } else if (verdict == plyxis::Declared::cell_contradicts) {
        st = Status::group_contradicted;
        reason = "the cell contradicts the declared point group '" + declared + "'";
    } else if (verdict == plyxis::Declared::tests_fail) {
        st = Status::group_contradicted;
        reason = "the pattern fails the tests of the symmetry elements of the declared point group '" + declared + "'";
    }
    if (reason.empty()) reason = status_reason(st);
    if (st == Status::ok) prepared.store(true);
    return new_result(
        preparation_type, st, reason, lines,
        {PyUnicode_FromString(group.c_str()), PyLong_FromLong(number), PyUnicode_FromString(declared.c_str())});
}

// ---------------------------------------------------------------- rod groups

// A new 1- or 2-dimensional NumPy array of type T filled from values, or
// null with an exception set.
template <class T>
PyObject* filled_array(int typenum, int rank, const npy_intp* dims, const T* values) {
    PyObject* a = PyArray_SimpleNew(rank, const_cast<npy_intp*>(dims), typenum);
    if (!a) return nullptr;
    npy_intp n = 1;
    for (int i = 0; i < rank; ++i) n *= dims[i];
    if (n > 0) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a)), values, std::size_t(n) * sizeof(T));
    return a;
}

// The refusals of pygetspc for a request of this module named `who`: empty
// when the request may run.
std::string scan_refusal(const char* who) {
    std::string refusal = plyxis::check_pygetspc();
    const std::string head = "pyplyxis.pygetspc() ";
    if (!refusal.empty() && refusal.compare(0, head.size(), head) == 0)
        refusal = std::string("plyxis._engine.") + who + "() " + refusal.substr(head.size());
    return refusal;
}

// The result of a powder request: the pattern and (with groups) the rod
// groups; status from the engine's outcome.
PyObject* powder_result(Status st, std::string reason, const std::vector<std::string>& lines,
                        const std::vector<double>& pattern, plyxis::RodGroups g, bool by_group) {
    const std::size_t ng = g.q0.size();
    const bool consistent =
        g.h.size() == ng && g.k.size() == ng && g.rods.size() == ng && g.parts.size() == ng * pattern.size();
    if (by_group && !consistent && st == Status::ok) {
        st = Status::not_computed;
        reason = "the rod groups came back inconsistent with the pattern";
    }
    if (!consistent || st != Status::ok) g = plyxis::RodGroups{};
    const std::size_t groups = g.q0.size();
    std::vector<npy_int32> hk(2 * groups), rods(groups);
    for (std::size_t j = 0; j < groups; ++j) {
        hk[2 * j] = g.h[j];
        hk[2 * j + 1] = g.k[j];
        rods[j] = g.rods[j];
    }
    const npy_intp n = npy_intp(pattern.size()), m = npy_intp(groups);
    const npy_intp d_pattern[1] = {n}, d_groups[1] = {m}, d_hk[2] = {m, 2}, d_parts[2] = {m, n};
    return new_result(
        powder_type, st, reason, lines,
        {filled_array(NPY_DOUBLE, 1, d_pattern, pattern.data()), filled_array(NPY_DOUBLE, 1, d_groups, g.q0.data()),
         filled_array(NPY_INT32, 2, d_hk, hk.data()), filled_array(NPY_INT32, 1, d_groups, rods.data()),
         filled_array(NPY_DOUBLE, 2, d_parts, g.parts.data())});
}

// One powder request: on the prepared model (from_prepared) or the full
// request of pygetspc (preparation first), with or without the rod groups.
PyObject* run_powder(const char* who, bool from_prepared, bool by_group, const double* scan) {
    const std::size_t mark = console_mark();
    std::vector<double> pattern;
    plyxis::RodGroups g;
    bool ok = false;
    bool refused = false;
    std::string refusal;
    const bool ran = run_released([&] {
        spectrum_held.store(false);
        if (from_prepared && !prepared.load()) return;
        if (scan) plyxis::pygetinst(plyxis::reals3.lambda, scan[0], scan[1], scan[2]);
        refusal = scan_refusal(who);
        if (!refusal.empty()) {
            refused = true;
            return;
        }
        if (!from_prepared) prepared.store(false);
        control::clear_failure();
        if (by_group) ok = plyxis::powder_by_group(g, from_prepared);
        else ok = from_prepared ? plyxis::prepared_spectrum(nullptr) : plyxis::powder_request(nullptr);
        const long long bins = plyxis::spectrum_bins();
        pattern.resize(std::size_t(bins > 0 ? bins : 0));
        for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = plyxis::reals1.spec(int(i) + 1);
        held_bins.store((long long)pattern.size());
        spectrum_held.store(ok && !stop_asked.load());
        plyxis::console::flush();
    });
    const std::vector<std::string> lines = console_since(mark);
    Status st = Status::ok;
    std::string reason;
    if (refused) {
        st = Status::refused_request;
        reason = refusal;
    } else if (ran && from_prepared && !prepared.load()) {
        st = Status::not_prepared;
        reason =
            "no model is prepared: load the model and call prepare() first (loading, or a change of the plate "
            "shape or thickness distribution, clears a preparation)";
    } else if (!ok) {
        st = failed_status(ran);
        // The full request's preparation is its own: say so when it refused the model.
        if (st == Status::not_computed && !from_prepared && !lines.empty() &&
            lines.back() == " Powder pattern not computed: the model could not be prepared.")
            st = Status::refused_model;
        reason = status_reason(st);
    }
    if (st != Status::ok) pattern.assign(pattern.size(), 0.0);
    return powder_result(st, reason, lines, pattern, std::move(g), by_group);
}

// powder(tmin, tmax, step, by_group=False): the powder pattern of the
// prepared model over the scan tmin..tmax (degrees 2-theta) at step, at the
// wavelength it was prepared with; with the rod groups when by_group.
PyObject* powder(PyObject*, PyObject* args) {
    double scan[3] = {0.0, 0.0, 0.0};
    int by_group = 0;
    if (!PyArg_ParseTuple(args, "ddd|p:powder", &scan[0], &scan[1], &scan[2], &by_group)) return nullptr;
    return run_powder("powder", true, by_group != 0, scan);
}

// powder_by_group(): the full powder request of pygetspc on the loaded
// model (its own preparation first) with the contribution of every group of
// rods of equal q0 = 1/d^2(h, k, 0) besides the pattern.
PyObject* powder_by_group(PyObject*, PyObject*) { return run_powder("powder_by_group", false, true, nullptr); }

// image(view, l_max): the selected-area image of the prepared model.
PyObject* image(PyObject*, PyObject* args) {
    int view = 0, l_max = 0;
    if (!PyArg_ParseTuple(args, "ii:image", &view, &l_max)) return nullptr;
    const std::size_t mark = console_mark();
    std::vector<double> values(std::size_t(plyxis::max_spectrum), 0.0);
    int hklim = 0, nblk = 0;
    double incr = 0.0, metric[4] = {0.0, 0.0, 0.0, 0.0};
    bool ok = false, was_prepared = true;
    const bool ran = run_released([&] {
        was_prepared = prepared.load();
        spectrum_held.store(false);  // the image's rows are computed through the spectrum
        if (!was_prepared) return;
        prepared.store(false);  // the image's rows change the sampling state
        control::clear_failure();
        ok = plyxis::prepared_image(view, l_max, plyxis::max_spectrum, values.data(), hklim, incr, nblk);
        metric[0] = plyxis::reals3.a0;
        metric[1] = plyxis::reals3.b0;
        metric[2] = plyxis::reals3.c0;
        metric[3] = plyxis::reals3.d0;
        plyxis::console::flush();
    });
    const std::vector<std::string> lines = console_since(mark);
    Status st = Status::ok;
    std::string reason;
    if (ran && !was_prepared) {
        st = Status::not_prepared;
        reason = "no model is prepared: load the model and call prepare() first";
    } else if (!ok) {
        st = failed_status(ran);
        reason = status_reason(st);
    }
    const npy_intp d[1] = {npy_intp(values.size())};
    return new_result(image_type, st, reason, lines,
                      {filled_array(NPY_DOUBLE, 1, d, values.data()), PyLong_FromLong(hklim), PyFloat_FromDouble(incr),
                       PyLong_FromLong(nblk), Py_BuildValue("(dddd)", metric[0], metric[1], metric[2], metric[3])});
}

// ---------------------------------------------------------------- derivatives

// One requested parameter: ("alpha", i, j) the probability that a layer of
// type i is followed by one of type j, or ("rx" | "ry" | "rz", i, j) that
// component of the stacking vector of the transition i -> j (fractions of
// a, b, c); layer types counted from 1.
bool parse_gradient_param(PyObject* item, std::size_t index, plyxis::GradParam& out) {
    const char* kind = nullptr;
    int from = 0, to = 0;
    if (!PyTuple_Check(item) || !PyArg_ParseTuple(item, "sii", &kind, &from, &to)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError,
                     "plyxis._engine.powder_derivatives(): parameter %zu is not a tuple (kind, from_layer, "
                     "to_layer) with kind 'alpha', 'rx', 'ry' or 'rz'",
                     index);
        return false;
    }
    const std::string k = kind;
    out.from = from;
    out.to = to;
    out.component = 0;
    if (k == "alpha") {
        out.kind = plyxis::GradParam::alpha;
    } else if (k == "rx" || k == "ry" || k == "rz") {
        out.kind = plyxis::GradParam::r;
        out.component = k == "rx" ? 1 : (k == "ry" ? 2 : 3);
    } else {
        PyErr_Format(PyExc_ValueError,
                     "plyxis._engine.powder_derivatives(): parameter %zu has kind '%s'; it must be 'alpha', 'rx', "
                     "'ry' or 'rz'",
                     index, kind);
        return false;
    }
    return true;
}

// The powder request with the derivatives of the pattern with respect to
// the given parameters (see engine/powder/derivatives.h).  A malformed
// parameter tuple is a ValueError (a fault of the caller); parameters or a
// model the derivatives cannot follow are the status refused_request with
// the engine's reason (a fit then takes differences for them).  With
// own_wedge the request integrates over the model's own wedge, sound only
// for parameters that keep the model's point group.
PyObject* powder_derivatives(PyObject*, PyObject* args, PyObject* kwargs) {
    PyObject* arg = nullptr;
    int own_wedge = 0, by_group = 0;
    static const char* keywords[] = {"params", "own_wedge", "by_group", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|pp:powder_derivatives", const_cast<char**>(keywords), &arg,
                                     &own_wedge, &by_group))
        return nullptr;
    PyObject* seq = PySequence_Fast(arg, "plyxis._engine.powder_derivatives(): params must be a sequence");
    if (!seq) return nullptr;
    std::vector<plyxis::GradParam> params(std::size_t(PySequence_Fast_GET_SIZE(seq)));
    for (std::size_t i = 0; i < params.size(); ++i)
        if (!parse_gradient_param(PySequence_Fast_GET_ITEM(seq, Py_ssize_t(i)), i, params[i])) {
            Py_DECREF(seq);
            return nullptr;
        }
    Py_DECREF(seq);
    plyxis::PowderGradient g;
    std::vector<double> pattern;
    std::string why, refusal;
    bool ok = false;
    const std::size_t mark = console_mark();
    const bool ran = run_released([&] {
        prepared.store(false);
        spectrum_held.store(false);
        refusal = scan_refusal("powder_derivatives");
        if (!refusal.empty()) return;
        control::clear_failure();
        ok = plyxis::powder_derivatives(params, g, why, own_wedge != 0, by_group != 0);
        pattern.resize(std::size_t(g.imax > 0 ? g.imax : 0));
        for (int i = 1; i <= g.imax; ++i) pattern[std::size_t(i - 1)] = plyxis::reals1.spec(i);
        held_bins.store((long long)pattern.size());
        spectrum_held.store(ok && !stop_asked.load());
        plyxis::console::flush();
    });
    const std::vector<std::string> lines = console_since(mark);
    Status st = Status::ok;
    std::string reason;
    if (!refusal.empty()) {
        st = Status::refused_request;
        reason = refusal;
    } else if (!ran || stop_asked.load() || control::cancelled()) {
        st = Status::interrupted;
        reason = status_reason(st);
    } else if (why == "the model could not be prepared") {
        st = Status::refused_model;
        reason = status_reason(st);
    } else if (why == "the pattern could not be computed" || (!ok && why.empty())) {
        st = failed_status(true);
        reason = status_reason(st);
    } else if (!why.empty()) {
        st = Status::refused_request;
        reason = why;
    }
    const std::size_t n = pattern.size(), np = params.size();
    plyxis::RodGroups& groups = g.groups;
    std::size_t ng = by_group ? groups.q0.size() : 0;
    if (st == Status::ok && (g.d.size() != n * np || g.d_row00.size() != n * np || g.row00.size() != n ||
                             (by_group && (groups.h.size() != ng || groups.k.size() != ng || groups.rods.size() != ng ||
                                           groups.parts.size() != ng * n || g.d_groups.size() != ng * np * n)))) {
        st = Status::not_computed;
        reason = "the derivative channels came back inconsistent with the pattern";
    }
    if (st != Status::refused_request) g.refused.clear();
    if (st != Status::ok) {
        pattern.assign(n, 0.0);
        g.d.assign(n * np, 0.0);
        g.d_row00.assign(n * np, 0.0);
        g.row00.assign(n, 0.0);
        ng = 0;
    }
    std::vector<npy_int32> hk(2 * ng), rods(ng), refused(g.refused.begin(), g.refused.end());
    for (std::size_t j = 0; j < ng; ++j) {
        hk[2 * j] = groups.h[j];
        hk[2 * j + 1] = groups.k[j];
        rods[j] = groups.rods[j];
    }
    const npy_intp d1[1] = {npy_intp(n)}, d2[2] = {npy_intp(np), npy_intp(n)};
    const npy_intp d_groups[1] = {npy_intp(ng)}, d_hk[2] = {npy_intp(ng), 2}, d_parts[2] = {npy_intp(ng), npy_intp(n)};
    const npy_intp d_dparts[3] = {npy_intp(ng), npy_intp(np), npy_intp(n)}, d_refused[1] = {npy_intp(refused.size())};
    // Visible order: pattern, dpattern, ok, log, row00, drow00; then the named fields.
    PyObject* r = PyStructSequence_New(derivative_type);
    PyObject* items[14] = {filled_array(NPY_DOUBLE, 1, d1, pattern.data()),
                           filled_array(NPY_DOUBLE, 2, d2, g.d.data()),
                           PyBool_FromLong(st == Status::ok ? 1 : 0),
                           line_list(lines),
                           filled_array(NPY_DOUBLE, 1, d1, g.row00.data()),
                           filled_array(NPY_DOUBLE, 2, d2, g.d_row00.data()),
                           PyLong_FromLong(long(st)),
                           PyUnicode_DecodeLatin1(reason.data(), Py_ssize_t(reason.size()), nullptr),
                           filled_array(NPY_INT32, 1, d_refused, refused.data()),
                           filled_array(NPY_DOUBLE, 1, d_groups, groups.q0.data()),
                           filled_array(NPY_INT32, 2, d_hk, hk.data()),
                           filled_array(NPY_INT32, 1, d_groups, rods.data()),
                           filled_array(NPY_DOUBLE, 2, d_parts, groups.parts.data()),
                           filled_array(NPY_DOUBLE, 3, d_dparts, g.d_groups.data())};
    bool fine = r != nullptr;
    for (PyObject* item : items) fine = fine && item;
    if (!fine) {
        Py_XDECREF(r);
        for (PyObject* item : items) Py_XDECREF(item);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < 14; ++i) PyStructSequence_SetItem(r, i, items[i]);
    return r;
}

// ---------------------------------------------------------------- broadening

PyStructSequence_Field broadened_fields[] = {
    {"status", "the outcome, a code of STATUS"},
    {"reason", "why it is not ok, in words ('' when ok)"},
    {"log", "the console lines of this request"},
    {"pattern", "(n,) the broadened bins (zero unless ok)"},
    {nullptr, nullptr},
};
PyStructSequence_Desc broadened_desc = {
    "plyxis._engine.BroadenedResult",
    "The outcome of broadened().",
    broadened_fields,
    4,
};
PyTypeObject* broadened_type = nullptr;

// broadened(kind, u, v, w, fwhm, n): the first n bins of the instrumental
// broadening of the powder pattern this module's last request computed
// (the kernels of pyprofile: kind "gaussian" of full width fwhm, or
// "caglioti", the Gaussian of width^2 = u tan^2 + v tan + w).  status ok;
// not_prepared when no pattern is held (none computed, or a routine, a
// preparation or an image since, or the last request failed);
// refused_request for an unknown kind, n outside 1 .. the pattern's bins,
// or parameters the kernel refuses (the reason quotes its lines: a width
// that is not positive, a complex Caglioti width, ...); not_computed when
// the kernel hands out values that are not finite.
PyObject* broadened(PyObject*, PyObject* args) {
    const char* kind = nullptr;
    double u = 0.0, v = 0.0, w = 0.0, fwhm = 0.0;
    int n = 0;
    if (!PyArg_ParseTuple(args, "sddddi:broadened", &kind, &u, &v, &w, &fwhm, &n)) return nullptr;
    const bool gaussian = std::strcmp(kind, "gaussian") == 0, caglioti = std::strcmp(kind, "caglioti") == 0;
    const std::size_t mark = console_mark();
    std::vector<double> out;
    bool done = false, held = true;
    long long bins = 0;
    std::string refusal;
    const bool ran = run_released([&] {
        held = spectrum_held.load();
        bins = held_bins.load();
        if (!held) return;
        if (!gaussian && !caglioti) {
            refusal = std::string("the broadening kind '") + kind + "' is not \"gaussian\" or \"caglioti\"";
            return;
        }
        if (n < 1 || (long long)n > bins) {
            refusal = "the broadening asks for " + std::to_string(n) + " bins; the pattern holds 1 to " +
                      std::to_string(bins);
            return;
        }
        out.assign(std::size_t(n), 0.0);
        done = plyxis::broaden_spectrum(u, v, w, fwhm, gaussian ? plyxis::consts.gauss : plyxis::consts.pv_gss, n,
                                        out.data());
        plyxis::console::flush();
    });
    const std::vector<std::string> lines = console_since(mark);
    Status st = Status::ok;
    std::string reason;
    if (!ran || stop_asked.load()) {
        st = Status::interrupted;
        reason = status_reason(st);
    } else if (!held) {
        st = Status::not_prepared;
        reason =
            "no powder pattern is held: compute one with powder() (or powder_by_group(), "
            "powder_derivatives()) just before, with nothing loaded, prepared or imaged since";
    } else if (!refusal.empty()) {
        st = Status::refused_request;
        reason = refusal;
    } else if (!done) {
        st = Status::refused_request;
        reason = "the engine refused the broadening:";
        for (const std::string& line : lines) {
            const std::size_t a = line.find_first_not_of(' ');
            if (a == std::string::npos) continue;
            reason += ' ';
            reason.append(line, a, std::string::npos);
        }
    } else {
        for (double x : out)
            if (!std::isfinite(x)) {
                st = Status::not_computed;
                reason = "the broadened pattern holds values that are not finite numbers";
                break;
            }
    }
    if (st != Status::ok) out.assign(out.size(), 0.0);
    const npy_intp d[1] = {npy_intp(out.size())};
    return new_result(broadened_type, st, reason, lines, {filled_array(NPY_DOUBLE, 1, d, out.data())});
}

// ---------------------------------------------------------------- run control

PyObject* progress(PyObject*, PyObject*) {
    long long done = 0, total = 0;
    {
        std::lock_guard<std::mutex> account(account_mutex);
        done = finished_done + (call_running ? control::done() : 0);
        total = finished_total + (call_running ? control::total() : 0);
    }
    return Py_BuildValue("(LL)", done, total);
}

PyObject* reset_control(PyObject*, PyObject*) {
    std::lock_guard<std::mutex> account(account_mutex);
    finished_done = finished_total = 0;
    stop_asked.store(false);
    control::begin(0);
    Py_RETURN_NONE;
}

PyObject* request_cancel(PyObject*, PyObject*) {
    stop_asked.store(true);
    control::request_cancel();
    Py_RETURN_NONE;
}

PyObject* cancelled(PyObject*, PyObject*) { return PyBool_FromLong(stop_asked.load() || control::cancelled() ? 1 : 0); }

PyObject* set_threads(PyObject*, PyObject* arg) {
    const long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n < 0 || n > 1024) {
        PyErr_Format(PyExc_ValueError, "thread count %ld is not 0 (the default) or 1 to 1024", n);
        return nullptr;
    }
    control::set_threads(int(n));
    Py_RETURN_NONE;
}

PyObject* threads(PyObject*, PyObject*) { return PyLong_FromLong(control::threads()); }

PyObject* set_centred(PyObject*, PyObject* arg) {
    const int on = PyObject_IsTrue(arg);
    if (on < 0) return nullptr;
    control::set_centred(on != 0);
    Py_RETURN_NONE;
}

PyObject* centred(PyObject*, PyObject*) { return PyBool_FromLong(control::centred() ? 1 : 0); }

PyObject* set_substeps(PyObject*, PyObject* arg) {
    const long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n < 1 || n > 4) {
        PyErr_SetString(PyExc_ValueError, "set_substeps: the bins per integration step must be 1, 2, 3 or 4");
        return nullptr;
    }
    control::set_substeps(int(n));
    Py_RETURN_NONE;
}

PyObject* substeps(PyObject*, PyObject*) { return PyLong_FromLong(control::substeps()); }

// ---------------------------------------------------------------- thickness distribution

// set_thickness_weights(weights): the thickness distribution of the finite
// statistical stacks of this module's later requests (engine table of
// kernel/thickness.h, outside the state record): weights[i] is the relative
// number of crystallites of i + 1 layers.  An empty sequence clears it.  A
// request then needs a finite statistical stack of len(weights) layers (the
// preparation refuses any other).  Refused (ValueError, table unchanged) for
// weights that are not finite and non-negative, that sum to 0, whose last
// entry is 0, or more than 1022 of them.  Waits for a running request.
PyObject* set_thickness_weights(PyObject*, PyObject* arg) {
    PyObject* a = PyArray_FROMANY(arg, NPY_DOUBLE, 1, 1, NPY_ARRAY_IN_ARRAY);
    if (!a) return nullptr;
    auto* arr = reinterpret_cast<PyArrayObject*>(a);
    const npy_intp count = PyArray_DIM(arr, 0);
    std::string refusal;
    if (count > plyxis::thickness::max_count) {
        refusal = "a thickness distribution has 1 to " + std::to_string(plyxis::thickness::max_count) +
                  " layer counts, not " + std::to_string(count);
    } else {
        const auto* p = static_cast<const double*>(PyArray_DATA(arr));
        Py_BEGIN_ALLOW_THREADS {
            std::lock_guard<std::mutex> hold(engine_mutex);
            prepared.store(false);
            refusal = plyxis::thickness::set(p, int(count));
        }
        Py_END_ALLOW_THREADS
    }
    Py_DECREF(a);
    if (!refusal.empty()) {
        PyErr_SetString(PyExc_ValueError, ("set_thickness_weights(): " + refusal).c_str());
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The lateral shape of the crystallites: a separate addition of this module
// (the public module's widths cannot say it).  kind "disc" (the default),
// "hexagon" or "gaussian"; factors and fractions, sequences of equal length (empty: one
// size), a distribution of sizes as scale factors of the widths with their
// number fractions.
PyObject* set_plate_shape(PyObject*, PyObject* args) {
    const char* kind = nullptr;
    PyObject* factors = nullptr;
    PyObject* fractions = nullptr;
    int small_angle = 0;
    if (!PyArg_ParseTuple(args, "sOO|p", &kind, &factors, &fractions, &small_angle)) return nullptr;
    control::PlateShape shape;
    shape.small_angle = small_angle != 0;
    if (std::strcmp(kind, "disc") == 0) {
        shape.kind = control::PlateKind::disc;
    } else if (std::strcmp(kind, "gaussian") == 0) {
        shape.kind = control::PlateKind::gaussian;
    } else if (std::strcmp(kind, "hexagon") == 0) {
        shape.kind = control::PlateKind::hexagon;
    } else {
        PyErr_Format(PyExc_ValueError, "plate shape '%s' is not \"disc\", \"hexagon\" or \"gaussian\"", kind);
        return nullptr;
    }
    auto read = [](PyObject* seq, std::vector<double>& out) {
        PyObject* fast = PySequence_Fast(seq, "the size factors and fractions must be sequences of numbers");
        if (!fast) return false;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
        bool ok = n <= control::max_plate_sizes;
        if (!ok) PyErr_Format(PyExc_ValueError, "at most %d sizes", control::max_plate_sizes);
        for (Py_ssize_t i = 0; ok && i < n; ++i) {
            const double v = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(fast, i));
            if (v == -1.0 && PyErr_Occurred()) ok = false;
            else out.push_back(v);
        }
        Py_DECREF(fast);
        return ok;
    };
    if (!read(factors, shape.factor) || !read(fractions, shape.fraction)) return nullptr;
    prepared.store(false);
    if (!control::set_plate_shape(shape)) {
        PyErr_SetString(PyExc_ValueError,
                        "size distribution refused: factors and fractions must have equal lengths, the factors be "
                        "positive finite numbers and the fractions non-negative with a positive sum");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"take_console", take_console, METH_NOARGS,
     "take_console() -> list of str\n\nThe engine's console lines collected since the last call (and forgets them)."},
    {"prepare", prepare, METH_NOARGS,
     "prepare() -> Preparation(status, reason, log, point_group, point_group_number, declared_group)\n\n"
     "Prepares the loaded model once (metric, damping, symmetry, wedge): powder() and image() then compute\n"
     "on it, and the blocks hold what they use.  Loading (any routine but pyprofile), set_plate_shape and\n"
     "set_thickness_weights clear the preparation.  status is a code of STATUS: ok, refused_model (the log\n"
     "says why), group_contradicted (a declared point group the cell or the tests contradict; point_group\n"
     "is then the group the engine finds) or interrupted."},
    {"powder", powder, METH_VARARGS,
     "powder(tmin, tmax, step, by_group=False) -> PowderResult(status, reason, log, pattern, q0, hk, rods, parts)\n\n"
     "The powder pattern of the prepared model over tmin..tmax (degrees 2-theta) at step, at the wavelength\n"
     "it was prepared with; several scans may follow one preparation.  With by_group, the contribution of\n"
     "every group of rods of equal q0 = 1/d^2(h, k, 0) (1/Angstrom^2, ascending): a representative rod hk\n"
     "(groups, 2), the number of rods (groups,) and parts (groups, imax), whose sum over groups is the\n"
     "pattern to rounding.  status: ok, not_prepared, refused_request (the scan), too_many_rods,\n"
     "interrupted or not_computed; the pattern is zero unless ok."},
    {"powder_by_group", powder_by_group, METH_NOARGS,
     "powder_by_group() -> PowderResult(status, reason, log, pattern, q0, hk, rods, parts)\n\n"
     "The full powder request of pygetspc on the loaded model (its own preparation first), with the\n"
     "contributions of its rod groups as powder(..., by_group=True) gives them; status also refused_model."},
    {"image", image, METH_VARARGS,
     "image(view, l_max) -> ImageResult(status, reason, log, values, hklim, incr, nblk, metric)\n\n"
     "The selected-area image of the prepared model, as pygetsadp lays it out (view 1..4, l up to l_max);\n"
     "metric (a0, b0, c0, d0).  status: ok, not_prepared, interrupted or not_computed.  The image uses the\n"
     "preparation up: prepare again before another request."},
    {"powder_derivatives", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(powder_derivatives)),
     METH_VARARGS | METH_KEYWORDS,
     "powder_derivatives(params, own_wedge=False, by_group=False) -> DerivativeResult(pattern, dpattern, ok, log,\n"
     "row00, drow00; status, reason, refused, q0, hk, rods, parts, dparts)\n\n"
     "The powder request of pygetspc on the loaded model (on the wedge of the point group -1, or with own_wedge\n"
     "on that of the model's own group, sound only for parameters that keep that group), with the exact\n"
     "derivatives of the pattern with respect to params, a sequence of (kind, i, j): kind 'alpha' the\n"
     "probability that a layer of type i is followed by one of type j (each entry on its own: combine the\n"
     "entries of one layer type by the chain rule), 'rx', 'ry', 'rz' that component of the stacking vector\n"
     "of i -> j in fractions of a, b, c.  Infinite statistical stacks and explicit sequences.\n"
     "pattern (imax,); dpattern (len(params), imax); row00 and drow00 the 00l row's part of pattern and\n"
     "dpattern; ok is status == ok.  With by_group, the rod groups of powder(..., by_group=True) (q0, hk, rods,\n"
     "parts) and dparts (groups, len(params), imax), each group's part of the derivatives (preferred orientation\n"
     "scales each group apart); without it these are empty.  status and the rest are named fields: refused_request\n"
     "(with the engine's reason) for parameters or a model the derivatives cannot follow, refused holding the\n"
     "index of every parameter refused on its own (empty when the whole request is refused: ask again without\n"
     "those), refused_model, interrupted, not_computed.  A malformed parameter is a ValueError."},
    {"broadened", broadened, METH_VARARGS,
     "broadened(kind, u, v, w, fwhm, n) -> BroadenedResult(status, reason, log, pattern)\n\n"
     "The first n bins of the instrumental broadening of the powder pattern this module's last request\n"
     "computed (the kernels of pyprofile): kind \"gaussian\" of full width fwhm (degrees 2-theta) or\n"
     "\"caglioti\", the Gaussian of width^2 = u tan^2(theta) + v tan(theta) + w.  status: ok; not_prepared\n"
     "when no pattern is held (none computed or the last request failed, or a routine, prepare() or image()\n"
     "since); refused_request for an unknown kind, n outside 1 .. the pattern's bins, or parameters the\n"
     "kernel refuses (the reason quotes its lines); interrupted; not_computed.  The pattern is zero unless ok."},
    {"progress", progress, METH_NOARGS,
     "progress() -> (done, total)\n\nUnits of work done and announced by the engine calls since reset_control()."},
    {"reset_control", reset_control, METH_NOARGS,
     "reset_control()\n\nStarts a request: clears its progress and a pending cancellation."},
    {"request_cancel", request_cancel, METH_NOARGS,
     "request_cancel()\n\nAsks the running request to stop at the engine's next check; every later engine routine\n"
     "is skipped until reset_control()."},
    {"cancelled", cancelled, METH_NOARGS,
     "cancelled() -> bool\n\nWhether a cancellation was asked since the last reset."},
    {"busy", busy, METH_NOARGS, "busy() -> bool\n\nWhether an engine routine is running now (on any thread)."},
    {"set_threads", set_threads, METH_O,
     "set_threads(n)\n\nThread count of the rod loops: n >= 1 fixes it, 0 restores the default "
     "(PLYXIS_THREADS, else the usable cores)."},
    {"threads", threads, METH_NOARGS, "threads() -> int\n\nThe thread count the rod loops use now."},
    {"set_centred", set_centred, METH_O,
     "set_centred(on)\n\nPowder bins sampled at their centres with a triangular window of half-width one step,\n"
     "each integration step's intensity at its mean angle (True, this module's default), or each bin the\n"
     "intensity of its own step (False, the rule of the public module)."},
    {"centred", centred, METH_NOARGS, "centred() -> bool\n\nWhether the powder bins are sampled at their centres."},
    {"set_substeps", set_substeps, METH_O,
     "set_substeps(n)\n\nBins per integration step of the powder rods without a lateral profile, n = 1..4: with\n"
     "n >= 2 each step of n bins is integrated once and its intensity put at its bins' centres with the\n"
     "weights that keep its angle moments 0..n-1 (point masses, no sampling window); 1 (the default)\n"
     "leaves the rule of set_centred."},
    {"substeps", substeps, METH_NOARGS, "substeps() -> int\n\nThe bins per integration step of the powder rods."},
    {"set_thickness_weights", set_thickness_weights, METH_O,
     "set_thickness_weights(weights)\n\nThickness distribution of the finite statistical stacks of later requests:\n"
     "weights[i] is the relative number of crystallites of i + 1 layers (1-D, finite, >= 0, last entry > 0,\n"
     "at most 1022 entries); each request then needs a finite stack of len(weights) layers, and its pattern\n"
     "is that of the whole population per layer.  An empty sequence clears the distribution."},
    {"set_plate_shape", set_plate_shape, METH_VARARGS,
     "set_plate_shape(kind, factors, fractions, small_angle=False)\n\nLateral shape of the crystallites for the "
     "crystal widths: \"disc\" "
     "(the default; an ellipse\nfor unequal widths, through its exact shape transform) or \"gaussian\" (the Gaussian "
     "approximation of\nthat transform), and a distribution of sizes: factors of the widths with their number "
     "fractions\n(empty sequences: one size); small_angle adds the crystallite's small-angle scattering (the 000\nnode "
     "through the disc's transform).  Holds for every later request."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef engine_module = {
    PyModuleDef_HEAD_INIT, "plyxis._engine", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr,
};

const char* module_intro =
    "The friendly layer's engine module: the functions and blocks of pyplyxis on an engine state of its own,\n"
    "with the console collected in memory (take_console), the interpreter lock released and calls serialised\n"
    "while the engine computes, and progress, cancellation and the thread count of long requests.\n\n";

}  // namespace

PyMODINIT_FUNC PyInit__engine(void) {
    if (plyxis::binding::import_numpy() < 0) return nullptr;
    PyObject* m = PyModule_Create(&engine_module);
    if (!m) return nullptr;
    if (plyxis::binding::add_module_header(m) < 0 || plyxis::binding::add_api(m) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    PyObject* doc = PyObject_GetAttrString(m, "__doc__");
    PyObject* intro = doc ? PyUnicode_FromString(module_intro) : nullptr;
    PyObject* full = intro ? PyUnicode_Concat(intro, doc) : nullptr;
    Py_XDECREF(intro);
    Py_XDECREF(doc);
    if (!full || PyModule_AddObject(m, "__doc__", full) < 0) {
        Py_XDECREF(full);
        Py_DECREF(m);
        return nullptr;
    }
    // The error class of the refusals, under its own name here (the public
    // module raises it without naming it).
    PyObject* error = plyxis::binding::error_class();
    Py_XINCREF(error);
    if (!error || PyModule_AddObject(m, "error", error) < 0) {
        Py_XDECREF(error);
        Py_DECREF(m);
        return nullptr;
    }
    // The result types and the names of the status codes.
    struct {
        PyTypeObject*& type;
        PyStructSequence_Desc* desc;
        const char* name;
    } types[] = {{preparation_type, &preparation_desc, "Preparation"},
                 {powder_type, &powder_desc, "PowderResult"},
                 {derivative_type, &derivative_desc, "DerivativeResult"},
                 {image_type, &image_desc, "ImageResult"},
                 {broadened_type, &broadened_desc, "BroadenedResult"}};
    for (auto& t : types) {
        if (!t.type) t.type = PyStructSequence_NewType(t.desc);
        if (!t.type) {
            Py_DECREF(m);
            return nullptr;
        }
        Py_INCREF(t.type);
        if (PyModule_AddObject(m, t.name, reinterpret_cast<PyObject*>(t.type)) < 0) {
            Py_DECREF(t.type);
            Py_DECREF(m);
            return nullptr;
        }
    }
    PyObject* names = PyTuple_New(n_statuses);
    for (int i = 0; names && i < n_statuses; ++i) {
        PyObject* name = PyUnicode_FromString(status_names[i]);
        if (!name) Py_CLEAR(names);
        else PyTuple_SET_ITEM(names, i, name);
    }
    if (!names || PyModule_AddObject(m, "STATUS", names) < 0) {
        Py_XDECREF(names);
        Py_DECREF(m);
        return nullptr;
    }
    plyxis::console::set_sink(collect_line, nullptr);
    plyxis::binding::set_engine_call(call_released);
    // The friendly layer reports each value at the middle of its step, and
    // its crystallites are plates through their exact shape transform.
    control::set_centred(true);
    control::set_plate_shape(control::PlateShape{control::PlateKind::disc, {}, {}, false});
    return m;
}
