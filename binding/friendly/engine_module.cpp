// The friendly layer's own extension module, plyxis._engine.
//
// Built from the same engine sources as pyplyxis, with its own copy of the
// engine state, and carrying the same routine and block objects (the same
// argument tables and conversion path).  It differs from the public module in
// four ways (the first three are what a host with several threads needs),
// and it offers the powder request by rod group (powder_by_group) that
// preferred orientation needs:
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
//    their centroids.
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

#include <atomic>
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

void call_released(const FunctionSpec& f, Slots& s) {
    run_released([&] { f.call(s); });
}

PyObject* busy(PyObject*, PyObject*) {
    if (engine_mutex.try_lock()) {
        engine_mutex.unlock();
        Py_RETURN_FALSE;
    }
    Py_RETURN_TRUE;
}

// The preparation of a pattern request alone (metric, damping, the
// preparation driver with its symmetry search), for estimating the cost of
// a request before it runs: afterwards the blocks hold the wedge, the
// symmetry and the metric the pattern would use.  Like a pattern request it
// converts the atom positions in place, so the model is loaded again before
// the pattern itself.
PyObject* prepare(PyObject*, PyObject*) {
    bool ok = true;
    Py_BEGIN_ALLOW_THREADS {
        std::lock_guard<std::mutex> hold(engine_mutex);
        plyxis::logic2.dosymdump = 0;
        plyxis::sphcst();
        plyxis::detun();
        plyxis::optimz(plyxis::root_name, ok);
        plyxis::console::flush();
    }
    Py_END_ALLOW_THREADS return PyBool_FromLong(ok ? 1 : 0);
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

// The powder request of pygetspc on the loaded model, with the contribution
// of every group of rods of equal q0 = 1/d^2(h, k, 0) besides the pattern.
// The same refusals as pygetspc come first; then the request runs like an
// engine routine (lock released, serialised, progress and cancellation in
// the request's account).
PyObject* powder_by_group(PyObject*, PyObject*) {
    std::string refusal = plyxis::check_pygetspc();
    if (!refusal.empty()) {
        const std::string head = "pyplyxis.pygetspc() ";
        if (refusal.compare(0, head.size(), head) == 0)
            refusal = "plyxis._engine.powder_by_group() " + refusal.substr(head.size());
        PyErr_SetString(plyxis::binding::error_class(), refusal.c_str());
        return nullptr;
    }
    plyxis::RodGroups g;
    std::vector<double> pattern;
    bool ok = false;
    const bool ran = run_released([&] {
        ok = plyxis::powder_by_group(g);
        pattern.resize(std::size_t(g.imax > 0 ? g.imax : 0));
        for (int i = 1; i <= g.imax; ++i) pattern[std::size_t(i - 1)] = plyxis::reals1.spec(i);
        plyxis::console::flush();
    });
    if (!ran) ok = false;
    const std::size_t ng = g.q0.size();
    const bool consistent =
        g.h.size() == ng && g.k.size() == ng && g.rods.size() == ng && g.parts.size() == ng * pattern.size();
    if (!consistent) {
        // Nothing of a group can be trusted when its rows do not match.
        if (ok) {
            PyErr_SetString(PyExc_RuntimeError,
                            "plyxis._engine.powder_by_group(): the rod groups came back inconsistent");
            return nullptr;
        }
        g = plyxis::RodGroups{};
    }
    const std::size_t groups = consistent ? ng : 0;
    std::vector<npy_int32> hk(2 * groups), rods(groups);
    for (std::size_t j = 0; j < groups; ++j) {
        hk[2 * j] = g.h[j];
        hk[2 * j + 1] = g.k[j];
        rods[j] = g.rods[j];
    }
    const npy_intp n = npy_intp(pattern.size()), m = npy_intp(groups);
    const npy_intp d_pattern[1] = {n}, d_groups[1] = {m}, d_hk[2] = {m, 2}, d_parts[2] = {m, n};
    PyObject* spec = filled_array(NPY_DOUBLE, 1, d_pattern, pattern.data());
    PyObject* q0 = spec ? filled_array(NPY_DOUBLE, 1, d_groups, g.q0.data()) : nullptr;
    PyObject* hka = q0 ? filled_array(NPY_INT32, 2, d_hk, hk.data()) : nullptr;
    PyObject* rodsa = hka ? filled_array(NPY_INT32, 1, d_groups, rods.data()) : nullptr;
    PyObject* parts = rodsa ? filled_array(NPY_DOUBLE, 2, d_parts, g.parts.data()) : nullptr;
    if (!parts) {
        Py_XDECREF(spec);
        Py_XDECREF(q0);
        Py_XDECREF(hka);
        Py_XDECREF(rodsa);
        return nullptr;
    }
    // N hands the references over.
    return Py_BuildValue("(ONNNNN)", ok ? Py_True : Py_False, spec, q0, hka, rodsa, parts);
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
// the given parameters (see engine/powder/derivatives.h).
PyObject* powder_derivatives(PyObject*, PyObject* arg) {
    PyObject* seq = PySequence_Fast(arg, "plyxis._engine.powder_derivatives(): params must be a sequence");
    if (!seq) return nullptr;
    std::vector<plyxis::GradParam> params(std::size_t(PySequence_Fast_GET_SIZE(seq)));
    for (std::size_t i = 0; i < params.size(); ++i)
        if (!parse_gradient_param(PySequence_Fast_GET_ITEM(seq, Py_ssize_t(i)), i, params[i])) {
            Py_DECREF(seq);
            return nullptr;
        }
    Py_DECREF(seq);
    std::string refusal = plyxis::check_pygetspc();
    if (!refusal.empty()) {
        const std::string head = "pyplyxis.pygetspc() ";
        if (refusal.compare(0, head.size(), head) == 0)
            refusal = "plyxis._engine.powder_derivatives() " + refusal.substr(head.size());
        PyErr_SetString(plyxis::binding::error_class(), refusal.c_str());
        return nullptr;
    }
    plyxis::PowderGradient g;
    std::vector<double> pattern;
    std::string why;
    bool ok = false;
    std::size_t first_line = 0;
    {
        std::lock_guard<std::mutex> hold(console_mutex);
        first_line = console_lines.size();
    }
    const bool ran = run_released([&] {
        ok = plyxis::powder_derivatives(params, g, why);
        pattern.resize(std::size_t(g.imax > 0 ? g.imax : 0));
        for (int i = 1; i <= g.imax; ++i) pattern[std::size_t(i - 1)] = plyxis::reals1.spec(i);
        plyxis::console::flush();
    });
    if (!ran) {
        ok = false;
        why = "the request was cancelled";
    }
    // The request's own console lines, taken out of the collected ones.
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> hold(console_mutex);
        if (first_line <= console_lines.size()) {
            lines.assign(console_lines.begin() + std::ptrdiff_t(first_line), console_lines.end());
            console_lines.resize(first_line);
        }
    }
    if (!why.empty() && why != "the pattern could not be computed" && why != "the model could not be prepared" &&
        why != "the request was cancelled") {
        PyErr_SetString(plyxis::binding::error_class(), ("plyxis._engine.powder_derivatives(): " + why).c_str());
        return nullptr;
    }
    const std::size_t n = pattern.size(), np = params.size();
    if (g.d.size() != n * np || g.d_row00.size() != n * np || g.row00.size() != n) {
        if (ok) {
            PyErr_SetString(PyExc_RuntimeError,
                            "plyxis._engine.powder_derivatives(): the channels came back inconsistent");
            return nullptr;
        }
        g.d.assign(n * np, 0.0);
        g.d_row00.assign(n * np, 0.0);
        g.row00.assign(n, 0.0);
    }
    const npy_intp d1[1] = {npy_intp(n)}, d2[2] = {npy_intp(np), npy_intp(n)};
    PyObject* spec = filled_array(NPY_DOUBLE, 1, d1, pattern.data());
    PyObject* dspec = spec ? filled_array(NPY_DOUBLE, 2, d2, g.d.data()) : nullptr;
    PyObject* row = dspec ? filled_array(NPY_DOUBLE, 1, d1, g.row00.data()) : nullptr;
    PyObject* drow = row ? filled_array(NPY_DOUBLE, 2, d2, g.d_row00.data()) : nullptr;
    PyObject* log = drow ? PyList_New(Py_ssize_t(lines.size())) : nullptr;
    for (std::size_t i = 0; log && i < lines.size(); ++i) {
        PyObject* t = PyUnicode_DecodeLatin1(lines[i].data(), Py_ssize_t(lines[i].size()), nullptr);
        if (!t) {
            Py_CLEAR(log);
            break;
        }
        PyList_SET_ITEM(log, Py_ssize_t(i), t);
    }
    if (!log) {
        Py_XDECREF(spec);
        Py_XDECREF(dspec);
        Py_XDECREF(row);
        Py_XDECREF(drow);
        return nullptr;
    }
    return Py_BuildValue("(NNONNN)", spec, dspec, ok ? Py_True : Py_False, log, row, drow);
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
     "prepare() -> bool\n\nRuns the preparation of a pattern request only (metric, damping, symmetry, wedge);\n"
     "the model must be loaded again before a pattern."},
    {"powder_by_group", powder_by_group, METH_NOARGS,
     "powder_by_group() -> (ok, pattern, q0, hk, rods, parts)\n\n"
     "The powder request of pygetspc on the loaded model, with the contributions of its rod groups: rods of\n"
     "equal q0 = 1/d^2(h, k, 0) (1/Angstrom^2, ascending) meet every powder ring at the same angle to c*.\n"
     "pattern (imax,) is the pattern pygetspc computes; per group q0 (groups,), a representative rod hk\n"
     "(groups, 2), the number of rods (groups,) and parts (groups, imax), whose sum over groups is the\n"
     "pattern to rounding.  ok is false when the request failed or was cancelled (the console says which)."},
    {"powder_derivatives", powder_derivatives, METH_O,
     "powder_derivatives(params) -> (pattern, dpattern, ok, log, row00, drow00)\n\n"
     "The powder request of pygetspc on the loaded model (on the wedge of the point group -1), with the exact\n"
     "derivatives of the pattern with respect to params, a sequence of (kind, i, j): kind 'alpha' the\n"
     "probability that a layer of type i is followed by one of type j (each entry on its own: combine the\n"
     "entries of one layer type by the chain rule), 'rx', 'ry', 'rz' that component of the stacking vector\n"
     "of i -> j in fractions of a, b, c.  Infinite statistical stacks and explicit sequences.\n"
     "pattern (imax,); dpattern (len(params), imax); ok false when the request failed (log, the request's\n"
     "console lines, says why); row00 and drow00 the 00l row's part of pattern and dpattern."},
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
    plyxis::console::set_sink(collect_line, nullptr);
    plyxis::binding::set_engine_call(call_released);
    // The friendly layer reports each value at the middle of its step, and
    // its crystallites are plates through their exact shape transform.
    control::set_centred(true);
    control::set_plate_shape(control::PlateShape{control::PlateKind::disc, {}, {}, false});
    return m;
}
