// NumPy's array interface for the binding.
//
// Every binding translation unit includes this header instead of NumPy's own,
// so that all of them share one table of NumPy entry points
// (PY_ARRAY_UNIQUE_SYMBOL).  Only numpy_import.cpp defines the table; it
// defines PLYXIS_NUMPY_TABLE_OWNER before including this file.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL plyxis_ARRAY_API
#ifndef PLYXIS_NUMPY_TABLE_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
