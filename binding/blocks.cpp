// Block objects.
//
// Every field of a block is handed out as one NumPy array made when the
// block object is created: a column-major view onto the field's own memory
// in the engine state (zero-dimensional for a scalar, fixed-length byte
// strings for a text field), the same object on every read.  Assigning to a
// field converts the value like an array argument, to the field's element
// type and declared shape (a text field as single bytes with the text length
// as last axis), and copies it over the whole field; a value that does not
// convert leaves the field as it was.  Other names live in the object's own
// dictionary.
#include "blocks.h"

#include "heaptype.h"

#include <cstring>
#include <structmember.h>
#include <vector>

namespace plyxis::binding {
namespace {

struct BlockObject {
    PyObject_HEAD PyObject* dict;
    const BlockInfo* info;
    PyObject** views;    // what reading a field gives
    PyObject** targets;  // what assignment copies into (text: single bytes)
    PyObject* doc;
};

Elem field_elem(const FieldInfo& f) {
    switch (f.kind) {
        case FieldKind::integer: return Elem::int32;
        case FieldKind::real: return Elem::float64;
        case FieldKind::complex: return Elem::complex128;
        case FieldKind::text: return Elem::byte;
    }
    return Elem::none;
}

// Declared shape of an assignment: the field's extents, plus the text axis.
int assigned_shape(const FieldInfo& f, npy_intp* dims) {
    for (int i = 0; i < f.rank; ++i) dims[i] = f.dims[i];
    if (f.kind != FieldKind::text) return f.rank;
    dims[f.rank] = f.text_len;
    return f.rank + 1;
}

// The view of a field handed out on reading.
PyObject* make_view(const FieldInfo& f) {
    npy_intp dims[3];
    for (int i = 0; i < f.rank; ++i) dims[i] = f.dims[i];
    if (f.kind != FieldKind::text)
        return PyArray_New(&PyArray_Type, f.rank, dims, elem_typenum(field_elem(f)), nullptr, f.address, 0,
                           NPY_ARRAY_FARRAY, nullptr);
    PyArray_Descr* d = text_descr(f.text_len);
    if (!d) return nullptr;
    return PyArray_NewFromDescr(&PyArray_Type, d, f.rank, dims, nullptr, f.address, NPY_ARRAY_FARRAY, nullptr);
}

// The single-byte view of a text field that assignment copies into: the
// text axis last in the shape but fastest in memory.
PyObject* make_text_target(const FieldInfo& f) {
    npy_intp dims[4], strides[4];
    const int nd = assigned_shape(f, dims);
    npy_intp step = f.text_len;
    for (int i = 0; i < f.rank; ++i) {
        strides[i] = step;
        step *= dims[i];
    }
    strides[f.rank] = 1;
    PyArray_Descr* d = text_descr(1);
    if (!d) return nullptr;
    return PyArray_NewFromDescr(&PyArray_Type, d, nd, dims, strides, f.address, NPY_ARRAY_WRITEABLE, nullptr);
}

int field_index(const BlockObject* b, PyObject* name) {
    if (!PyUnicode_Check(name)) return -1;
    const char* s = PyUnicode_AsUTF8(name);
    if (!s) {
        PyErr_Clear();
        return -1;
    }
    for (int k = 0; k < b->info->nfields; ++k)
        if (std::strcmp(s, b->info->fields[k].name) == 0) return k;
    return -1;
}

int assign_field(BlockObject* b, int k, PyObject* value) {
    const FieldInfo& f = b->info->fields[k];
    npy_intp dims[4];
    const int nd = assigned_shape(f, dims);
    npy_intp declared[4];
    std::memcpy(declared, dims, sizeof dims);
    const Elem elem = field_elem(f);
    const std::string message = std::string("pyplyxis.") + b->info->name + " field `" + f.name +
                                "' can't be converted to the engine's " + elem_label(elem);
    PyArrayObject* src = convert_array(value, elem, f.kind == FieldKind::text ? Order::row_major : Order::column_major,
                                       nd, dims, message);
    if (!src) return -1;
    PyArray_Dims shape{declared, nd};
    PyObject* shaped = PyArray_Newshape(src, &shape, NPY_ANYORDER);
    Py_DECREF(src);
    if (!shaped) return -1;
    const int rc =
        PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(b->targets[k]), reinterpret_cast<PyArrayObject*>(shaped));
    Py_DECREF(shaped);
    return rc < 0 ? -1 : 0;
}

PyObject* block_getattro(PyObject* self, PyObject* name) {
    auto* b = reinterpret_cast<BlockObject*>(self);
    const int k = field_index(b, name);
    if (k >= 0) {
        Py_INCREF(b->views[k]);
        return b->views[k];
    }
    return PyObject_GenericGetAttr(self, name);
}

int block_setattro(PyObject* self, PyObject* name, PyObject* value) {
    auto* b = reinterpret_cast<BlockObject*>(self);
    const int k = field_index(b, name);
    if (k < 0) return PyObject_GenericSetAttr(self, name, value);
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "field '%s' of block %s can't be deleted", b->info->fields[k].name,
                     b->info->name);
        return -1;
    }
    return assign_field(b, k, value);
}

PyObject* block_repr(PyObject*) { return PyUnicode_FromString("<pyplyxis block object>"); }

PyObject* block_dir(PyObject* self, PyObject*) {
    auto* b = reinterpret_cast<BlockObject*>(self);
    PyObject* names = PyList_New(0);
    if (!names) return nullptr;
    for (int k = 0; k < b->info->nfields; ++k) {
        PyObject* s = PyUnicode_FromString(b->info->fields[k].name);
        if (!s || PyList_Append(names, s) < 0) {
            Py_XDECREF(s);
            Py_DECREF(names);
            return nullptr;
        }
        Py_DECREF(s);
    }
    if (b->dict && PyDict_Size(b->dict) > 0) {
        PyObject* keys = PyDict_Keys(b->dict);
        if (!keys) {
            Py_DECREF(names);
            return nullptr;
        }
        const Py_ssize_t n = PyList_GET_SIZE(names);
        const int rc = PyList_SetSlice(names, n, n, keys);
        Py_DECREF(keys);
        if (rc < 0) {
            Py_DECREF(names);
            return nullptr;
        }
    }
    return names;
}

void block_dealloc(PyObject* self) {
    auto* b = reinterpret_cast<BlockObject*>(self);
    if (b->views) {
        for (int k = 0; k < b->info->nfields; ++k) {
            if (b->targets && b->targets[k] != b->views[k]) Py_XDECREF(b->targets[k]);
            Py_XDECREF(b->views[k]);
        }
    }
    delete[] b->targets;
    delete[] b->views;
    Py_XDECREF(b->doc);
    Py_XDECREF(b->dict);
    free_object(self);
}

PyGetSetDef block_getset[] = {
    {"__doc__", get_member<BlockObject, &BlockObject::doc>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef block_methods[] = {
    {"__dir__", block_dir, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The instance dictionary, declared the way a type made from a spec takes it.
PyMemberDef block_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(BlockObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot block_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(block_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(block_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(block_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(block_setattro)},
    {Py_tp_getset, block_getset},
    {Py_tp_methods, block_methods},
    {Py_tp_members, block_members},
    {Py_tp_new, reinterpret_cast<void*>(refuse_instances)},
    {0, nullptr},
};

PyType_Spec block_spec = {"pyplyxis.block", sizeof(BlockObject), 0, Py_TPFLAGS_DEFAULT, block_slots};
PyObject* block_type_made = nullptr;

PyTypeObject* block_type() { return type_once(block_type_made, block_spec); }

}  // namespace

std::string field_doc(const FieldInfo& f) {
    std::string t = std::string("'") + char(f.kind) + "'-";
    if (f.rank == 0 && f.kind != FieldKind::text) return t + "scalar";
    t += "array(";
    for (int i = 0; i < f.rank; ++i) {
        if (i) t += ",";
        t += std::to_string(f.dims[i]);
    }
    if (f.kind == FieldKind::text) {
        if (f.rank) t += ",";
        t += std::to_string(f.text_len);
    }
    return t + ")";
}

std::string field_signature(const FieldInfo& f) {
    const std::string d = field_doc(f);
    const auto open = d.find('(');
    return std::string(f.name) + (open == std::string::npos ? "" : d.substr(open));
}

PyObject* new_block(const BlockInfo& info) {
    PyTypeObject* type = block_type();
    if (!type) return nullptr;
    auto* b = PyObject_New(BlockObject, type);
    if (!b) return nullptr;
    b->dict = nullptr;
    b->info = &info;
    b->doc = nullptr;
    b->views = new PyObject*[std::size_t(info.nfields)]();
    b->targets = new PyObject*[std::size_t(info.nfields)]();
    PyObject* self = reinterpret_cast<PyObject*>(b);
    std::string doc;
    for (int k = 0; k < info.nfields; ++k) {
        const FieldInfo& f = info.fields[k];
        b->views[k] = make_view(f);
        if (!b->views[k]) {
            Py_DECREF(self);
            return nullptr;
        }
        if (f.kind == FieldKind::text) {
            b->targets[k] = make_text_target(f);
            if (!b->targets[k]) {
                Py_DECREF(self);
                return nullptr;
            }
        } else {
            b->targets[k] = b->views[k];
        }
        if (k) doc += "\n";
        doc += field_doc(f);
    }
    b->doc = PyUnicode_FromStringAndSize(doc.data(), Py_ssize_t(doc.size()));
    if (!b->doc) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

}  // namespace plyxis::binding
