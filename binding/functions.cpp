// The eight module functions and their routine objects.
//
// A function is its argument table, its order of conversion, its capacity
// limits and the engine routine it calls; one call path (call_function)
// serves all eight: parse, convert in order, refuse what the engine cannot
// hold, call the routine, flush the console, build the result, release the
// temporaries in reverse order of acquisition.
#include "functions.h"

#include "heaptype.h"

#include "engine/engine.h"

namespace plyxis::binding {
namespace {

using K = ArgKind;
using E = Elem;
// Used for the four-byte strings: with bounds (n,4), row-major order keeps the four bytes of one
// string adjacent, so the engine can read string i at offset 4*i.
constexpr Order C = Order::row_major;
constexpr Order F = Order::column_major;

// The default capacity has limit 0, which convert_one takes as no limit; natm, nu and blur rely on
// that.
ArgSpec int_arg(const char* name, Capacity cap = {0, nullptr}) {
    return ArgSpec{name, K::integer, E::none, 0, {}, F, cap};
}
ArgSpec real_arg(const char* name) { return ArgSpec{name, K::real}; }
// The rank comes from the number of bounds listed. It must not exceed 3, because convert_one
// resolves the bounds into a three-element buffer.
ArgSpec array(const char* name, E elem, std::initializer_list<Dim> dims, Order order = F) {
    ArgSpec a{name, K::array, elem, int(dims.size()), {}, order};
    int i = 0;
    for (Dim d : dims) a.dims[i++] = d;
    return a;
}

// The capacity limits of the counts, decided here and nowhere else: a count
// above what the state's tables hold is refused as it is converted, before
// any later argument is read.  The engine's checks (input/refusal.h) see
// only counts within these limits.
const Capacity atom_types{max_atom_types, "atom types"};
const Capacity layer_types{max_layers, "layer types"};
const Capacity sequence_layers{max_sequence, "layers in a sequence"};
const Capacity spectrum_points{max_spectrum, "points"};

// Deduces the routine's signature so that any of the engine functions can be stored as a plain
// pointer for the capsule made in new_routine.
template <class Fn>
void* address_of(Fn* fn) {
    return reinterpret_cast<void*>(fn);
}

// In each row the braced index list is the conversion order, and it must name a count before any
// array whose bounds refer to it. For pycellayer, {0,1,4,6,2,3,5,7} converts natm, nu and nl ahead
// of the arrays they size. The order also decides which error a caller sees when several arguments
// are bad. new_routine derives an index from an entry's position here.
const FunctionSpec functions[n_functions] = {
    {"pyloadscf",
     4,
     {int_arg("natp", atom_types), array("atypes", E::byte, {of_arg(0), fix(4)}, C),
      array("sfdat", E::float32, {fix(9), of_arg(0)}), ArgSpec{"debg", K::logical}},
     {0, 3, 1, 2},
     [](Slots& s) { pyloadscf(s.ints[0], s.ptr<const char>(1), s.ptr<const float>(2), s.ints[3]); },
     [](const Slots& s) { return check_pyloadscf(s.ints[0], s.ptr<const float>(2)); },
     address_of(&pyloadscf),
     false},
    {"pygetinst",
     4,
     {real_arg("lamb"), real_arg("tthmin"), real_arg("tthmax"), real_arg("deltth")},
     {0, 1, 2, 3},
     [](Slots& s) { pygetinst(s.reals[0], s.reals[1], s.reals[2], s.reals[3]); },
     nullptr,
     address_of(&pygetinst),
     false},
    {"pygetclay",
     5,
     {array("cntrls", E::int32, {fix(7)}), ArgSpec{"lauesym", K::text}, array("wdth", E::float64, {fix(2)}),
      int_arg("nst", sequence_layers), array("stseq", E::int32, {of_arg(3)})},
     {0, 1, 2, 3, 4},
     [](Slots& s) { pygetclay(s.ptr<const int>(0), s.text, s.ptr<const double>(2), s.ints[3], s.ptr<const int>(4)); },
     [](const Slots& s) { return check_pygetclay(s.ptr<const int>(0), s.ints[3], s.ptr<const int>(4)); },
     address_of(&pygetclay),
     false},
    {"pycellayer",
     8,
     {array("cell", E::float64, {fix(4)}), int_arg("natm"), array("atmtp", E::byte, {of_arg(1), fix(4)}, C),
      array("atmxou", E::float64, {fix(8), of_arg(1)}), int_arg("nu"), array("lsym", E::int32, {of_arg(4)}),
      int_arg("nl", layer_types), array("lnum", E::int32, {of_arg(6)})},
     {0, 1, 4, 6, 2, 3, 5, 7},
     [](Slots& s) {
         // Slots are indexed by position in the signature, not by conversion order, so ints[1],
         // ints[4] and ints[6] are natm, nu and nl.
         pycellayer(s.ptr<const double>(0), s.ints[1], s.ptr<const char>(2), s.ptr<const double>(3), s.ints[4],
                    s.ptr<const int>(5), s.ints[6], s.ptr<const int>(7));
     },
     [](const Slots& s) {
         return check_pycellayer(s.ptr<const double>(0), s.ints[1], s.ptr<const double>(3), s.ints[4], s.ints[6],
                                 s.ptr<const int>(7));
     },
     address_of(&pycellayer),
     false},
    {"pygettrans",
     3,
     {int_arg("nl", layer_types), array("trp", E::float32, {of_arg(0), of_arg(0)}),
      array("trx", E::float32, {of_arg(0), of_arg(0), fix(3)})},
     {0, 1, 2},
     [](Slots& s) { pygettrans(s.ints[0], s.ptr<const float>(1), s.ptr<const float>(2)); },
     [](const Slots& s) { return check_pygettrans(s.ints[0], s.ptr<const float>(1), s.ptr<const float>(2)); },
     address_of(&pygettrans),
     false},
    {"pygetspc",
     3,
     {array("cntrls", E::int32, {fix(7)}), int_arg("nsadp", spectrum_points), array("sadp", E::float64, {of_arg(1)})},
     {0, 1, 2},
     [](Slots& s) { pygetspc(s.ptr<const int>(0), s.ints[1], s.ptr<double>(2)); },
     [](const Slots&) { return check_pygetspc(); },
     address_of(&pygetspc),
     false},
    {"pyprofile",
     7,
     {real_arg("u"), real_arg("v"), real_arg("w"), real_arg("hw"), int_arg("blur"), int_arg("nbrd", spectrum_points),
      array("brdspc", E::float64, {of_arg(5)})},
     {0, 1, 2, 3, 5, 4, 6},
     [](Slots& s) {
         // nbrd is converted before blur, yet blur stays in slot 4 and nbrd in slot 5, as in the
         // signature.
         pyprofile(s.reals[0], s.reals[1], s.reals[2], s.reals[3], s.ints[4], s.ints[5], s.ptr<double>(6));
     },
     nullptr,
     address_of(&pyprofile),
     false},
    {"pygetsadp",
     3,
     {array("cntrls", E::int32, {fix(7)}), int_arg("nsadp", spectrum_points), array("sadp", E::float64, {of_arg(1)})},
     {0, 1, 2},
     [](Slots& s) { pygetsadp(s.ptr<const int>(0), s.ints[1], s.ptr<double>(2), s.hklim, s.incr, s.nblk); },
     nullptr,
     address_of(&pygetsadp),
     true},
};

// ---------------------------------------------------------------------------
// Conversion of one argument into its slot.

// "pyplyxis.<fn>() <ordinal> argument `<name>' can't be converted to the
// engine's ": the head of the text and array conversion messages.
std::string cannot_convert(const FunctionSpec& f, int k) {
    return std::string("pyplyxis.") + f.name + "() " + refusal::ordinal(k + 1) + " argument `" + f.args[k].name +
           "' can't be converted to the engine's ";
}

// Fills the slot for argument k and returns false on failure. The caller then returns null to
// Python, so a failing conversion has to leave an exception set.
bool convert_one(const FunctionSpec& f, int k, PyObject* o, Slots& s) {
    const ArgSpec& a = f.args[k];
    switch (a.kind) {
        case K::integer: {
            const std::string head = refusal::head(f.name, k + 1, a.name);
            if (!convert_int(o, head, s.ints[k])) return false;
            // A count equal to the limit passes; only a larger one is refused. Stopping here keeps
            // an oversized count from ever being used as an array bound below.
            if (a.cap.limit > 0 && s.ints[k] > a.cap.limit) {
                const std::string msg = head + " is " + std::to_string(s.ints[k]) + ", above the limit of " +
                                        std::to_string(a.cap.limit) + " " + a.cap.what;
                PyErr_SetString(error_class(), msg.c_str());
                return false;
            }
            return true;
        }
        case K::real: return convert_real(o, refusal::head(f.name, k + 1, a.name), s.reals[k]);
        case K::logical: return convert_logical(o, s.ints[k]);
        case K::text:
            return convert_text(o, cannot_convert(f, k) + std::to_string(text_length) + "-character text", s.text);
        case K::array: {
            npy_intp dims[3];
            // A bound is either fixed or the value of an earlier count. With nl = 2, trx resolves
            // to (2,2,3); with natp = 5, sfdat resolves to (9,5). The count's slot must already be
            // filled, which the table's conversion order ensures.
            for (int i = 0; i < a.rank; ++i) dims[i] = a.dims[i].ref >= 0 ? s.ints[a.dims[i].ref] : a.dims[i].fixed;
            s.arrays[k] = convert_array(o, a.elem, a.order, a.rank, dims, cannot_convert(f, k) + elem_label(a.elem));
            return s.arrays[k] != nullptr;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// The routine object.

struct RoutineObject {
    // Points into the static function table and is not owned.
    PyObject_HEAD const FunctionSpec* table;
    // An owned reference, like capsule below; routine_dealloc drops both.
    PyObject* doc;
    PyObject* capsule;
    // Held by pointer because PyObject_New runs no C++ constructors, so a std::string member would
    // never be constructed. It points at static storage and is not freed with the object.
    std::string* format;  // "OOO:pyplyxis.<name>"
    char** keywords;      // the signature's names, null-terminated
};

void call_directly(const FunctionSpec& f, Slots& s) { f.call(s); }
// The hook through which each engine routine is run; set_engine_call can replace it for all
// routine objects at once.
EngineCall engine_call = call_directly;

PyObject* call_function(PyObject* self_obj, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<RoutineObject*>(self_obj);
    const FunctionSpec& f = *self->table;
    // These are borrowed references from the argument tuple or keyword dictionary, so they are not
    // released here.
    PyObject* obj[max_args] = {};
    // The format has one O per argument and no optional marker, so every argument is required, by
    // position or by name. All eight pointers are passed each time; the parser writes only the
    // first nargs of them.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, self->format->c_str(), self->keywords, &obj[0], &obj[1], &obj[2],
                                     &obj[3], &obj[4], &obj[5], &obj[6], &obj[7]))
        return nullptr;

    Slots s;
    int acquired[max_args];
    int n_acquired = 0;
    bool ok = true;
    for (int n = 0; n < f.nargs && ok; ++n) {
        const int k = f.order[n];
        ok = convert_one(f, k, obj[k], s);
        // Recorded in the order of acquisition, so that a failure part way through releases just
        // the arrays obtained so far.
        if (s.arrays[k]) acquired[n_acquired++] = k;
    }
    // The check runs once all slots are filled, since it may compare counts with array contents.
    // An empty string means the input is accepted.
    if (ok && f.check) {
        const std::string refusal = f.check(s);
        if (!refusal.empty()) {
            PyErr_SetString(error_class(), refusal.c_str());
            ok = false;
        }
    }
    PyObject* result = nullptr;
    if (ok) {
        engine_call(f, s);
        console::flush();
        // Tested after the flush, so an exception left by the routine or by writing its output
        // turns the result into null instead of a value returned with an error set.
        if (!PyErr_Occurred()) {
            // The format letters stand for int, double, int and must match the types of the three
            // slots. None needs its own reference because the caller receives a new one.
            result = f.returns_layout ? Py_BuildValue("(idi)", s.hklim, s.incr, s.nblk) : (Py_INCREF(Py_None), Py_None);
        }
    }
    while (n_acquired > 0) Py_DECREF(s.arrays[acquired[--n_acquired]]);
    return result;
}

PyObject* routine_repr(PyObject*) { return PyUnicode_FromString("<pyplyxis routine object>"); }

// Releases only what the object owns; the table, format and keyword list are static and outlive
// it.
void routine_dealloc(PyObject* self) {
    auto* r = reinterpret_cast<RoutineObject*>(self);
    Py_XDECREF(r->doc);
    Py_XDECREF(r->capsule);
    free_object(self);
}

// The null setters make both attributes read-only from Python.
PyGetSetDef routine_getset[] = {
    {"__doc__", get_member<RoutineObject, &RoutineObject::doc>, nullptr, nullptr, nullptr},
    {"_cpointer", get_member<RoutineObject, &RoutineObject::capsule>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The tp_new slot keeps Python code from creating routines with unset fields; new_routine
// allocates directly and does not pass through it.
PyType_Slot routine_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(routine_dealloc)}, {Py_tp_repr, reinterpret_cast<void*>(routine_repr)},
    {Py_tp_call, reinterpret_cast<void*>(call_function)},      {Py_tp_getset, routine_getset},
    {Py_tp_new, reinterpret_cast<void*>(refuse_instances)},    {0, nullptr},
};

// The default flags include neither subclassing nor garbage collection, which fits the plain
// PyObject_New allocation in new_routine.
PyType_Spec routine_spec = {"pyplyxis.routine", sizeof(RoutineObject), 0, Py_TPFLAGS_DEFAULT, routine_slots};
PyObject* routine_type_made = nullptr;

PyTypeObject* routine_type() { return type_once(routine_type_made, routine_spec); }

// Parse formats and keyword lists of the eight functions, built once.
std::string formats[n_functions];
// The extra column holds the null terminator: the eight names of pycellayer take nine entries.
char* keyword_lists[n_functions][max_args + 1];

// Writes bounds as the documentation shows them, with a count's name in place of its value:
// "9,natp" for sfdat, "nl,nl,3" for trx.
std::string dims_text(const FunctionSpec& f, const ArgSpec& a) {
    std::string t;
    for (int i = 0; i < a.rank; ++i) {
        if (i) t += ",";
        t += a.dims[i].ref >= 0 ? std::string(f.args[a.dims[i].ref].name) : std::to_string(a.dims[i].fixed);
    }
    return t;
}

}  // namespace

const FunctionSpec* function_table() { return functions; }

// Passing null restores the direct call.
void set_engine_call(EngineCall call) { engine_call = call ? call : call_directly; }

// For pygetsadp this gives "hklim,incr,nblk = pygetsadp(cntrls,nsadp,sadp)"; functions without
// results get no left side.
std::string signature_line(const FunctionSpec& f) {
    std::string line = f.returns_layout ? "hklim,incr,nblk = " : "";
    line += std::string(f.name) + "(";
    for (int k = 0; k < f.nargs; ++k) {
        if (k) line += ",";
        line += f.args[k].name;
    }
    return line + ")";
}

// Builds the text from the same table that drives conversion, so a changed argument shows up in
// both.
std::string function_doc(const FunctionSpec& f) {
    std::string doc = signature_line(f) + "\n\nWrapper for ``" + f.name + "``.\n\nParameters\n----------";
    for (int k = 0; k < f.nargs; ++k) {
        const ArgSpec& a = f.args[k];
        doc += "\n";
        doc += a.name;
        doc += " : input ";
        switch (a.kind) {
            case K::integer:
            case K::logical: doc += "int"; break;
            case K::real: doc += "float"; break;
            // Appended piece by piece: a literal put in front of a temporary string is an
            // insertion at its start, which GCC 12 misreads as an overlapping copy (-Wrestrict).
            case K::text:
                doc += "string(len=";
                doc += std::to_string(text_length);
                doc += ")";
                break;
            case K::array:
                doc += "rank-";
                doc += std::to_string(a.rank);
                doc += " array('";
                doc += elem_char(a.elem);
                doc += "') with bounds (";
                doc += dims_text(f, a);
                doc += ")";
                break;
        }
    }
    // Names the tuple that call_function builds, so the two must be changed together.
    if (f.returns_layout) doc += "\n\nReturns\n-------\nhklim : int\nincr : float\nnblk : int";
    return doc;
}

// Returns a new reference, or null with an exception set. The argument must be an entry of the
// table itself, not a copy, because its address gives the index.
PyObject* new_routine(const FunctionSpec& f) {
    PyTypeObject* type = routine_type();
    if (!type) return nullptr;
    const int index = int(&f - functions);
    if (index < 0 || index >= n_functions) {
        PyErr_SetString(PyExc_SystemError, "pyplyxis: unknown function");
        return nullptr;
    }
    // For pyloadscf this is "OOOO:pyplyxis.pyloadscf"; Python uses the part after the colon as the
    // function name in argument errors.
    formats[index] = std::string(std::size_t(f.nargs), 'O') + ":pyplyxis." + f.name;
    // The cast only satisfies the parser's parameter type; the names are read, not written.
    for (int k = 0; k < f.nargs; ++k) keyword_lists[index][k] = const_cast<char*>(f.args[k].name);
    keyword_lists[index][f.nargs] = nullptr;

    const std::string doc_text = function_doc(f);
    PyObject* doc = PyUnicode_FromStringAndSize(doc_text.data(), Py_ssize_t(doc_text.size()));
    if (!doc) return nullptr;
    // The capsule has no name, so a reader must ask for its pointer with a null name, and no
    // destructor, since a function address owns nothing.
    PyObject* capsule = PyCapsule_New(f.address, nullptr, nullptr);
    if (!capsule) {
        Py_DECREF(doc);
        return nullptr;
    }
    // Allocated last because the fields start out uninitialized: no failure can follow that would
    // send a half-filled object to routine_dealloc.
    auto* r = PyObject_New(RoutineObject, type);
    if (!r) {
        Py_DECREF(capsule);
        Py_DECREF(doc);
        return nullptr;
    }
    r->table = &f;
    // The references to doc and capsule pass to the object here, so neither is released on the
    // success path.
    r->doc = doc;
    r->capsule = capsule;
    r->format = &formats[index];
    r->keywords = keyword_lists[index];
    return reinterpret_cast<PyObject*>(r);
}

}  // namespace plyxis::binding
