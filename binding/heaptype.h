// The pieces the routine and block types share: both are heap types made
// once by PyType_FromSpec, whose objects only the module makes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace plyxis::binding {

// The tp_new of both types: Python cannot make one of their objects (it
// would have no table or field behind it); raises TypeError.
inline PyObject* refuse_instances(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}

// The type of spec, made on the first call and kept in made; null with an
// exception set if making it failed.
inline PyTypeObject* type_once(PyObject*& made, PyType_Spec& spec) {
    if (!made) made = PyType_FromSpec(&spec);
    return reinterpret_cast<PyTypeObject*>(made);
}

// The end of a dealloc: frees the object and drops the reference to its
// type that every object of a heap type holds.
inline void free_object(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(type);
}

// A getter of a getset table: a new reference to the object's member.
template <class Object, PyObject* Object::*member>
PyObject* get_member(PyObject* self, void*) {
    PyObject* value = reinterpret_cast<Object*>(self)->*member;
    Py_INCREF(value);
    return value;
}

}  // namespace plyxis::binding
