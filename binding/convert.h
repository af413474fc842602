// Argument descriptors and the one converter per argument kind.
//
// Each module function is described by a table of ArgSpec entries (one per
// argument, in signature order) and the order in which they are converted.
// The converters below are the only place where Python objects become engine
// values; no function body repeats a dtype, contiguity or shape check.
#pragma once

#include "numpy_api.h"

#include <string>

namespace plyxis::binding {

enum class ArgKind { integer, real, logical, text, array };
enum class Elem { none, int32, float32, float64, complex128, byte };
enum class Order { column_major, row_major };

// One declared dimension: a fixed extent, or the converted value of an
// earlier integer argument (ref = its position in the signature).
struct Dim {
    int fixed;
    int ref;
};
constexpr Dim fix(int n) { return Dim{n, -1}; }
constexpr Dim of_arg(int position) { return Dim{0, position}; }

// Capacity limit of an integer argument (limit 0: none) and what it counts.
struct Capacity {
    int limit;
    const char* what;
};

struct ArgSpec {
    const char* name;
    ArgKind kind;
    Elem elem = Elem::none;  // arrays only
    int rank = 0;
    Dim dims[3] = {};  // Python (NumPy) index order
    Order order = Order::column_major;
    Capacity cap = {0, nullptr};
};

// Length of the one text argument.
inline constexpr int text_length = 12;

// The error class pyplyxis.error (a borrowed reference; null before
// create_error_class()).
PyObject* error_class();
int create_error_class();

// Scalar converters: true on success; on failure an exception is set whose
// message is the argument's conversion message.
bool convert_int(PyObject* o, const std::string& head, int& out);
bool convert_real(PyObject* o, const std::string& head, double& out);
bool convert_logical(PyObject* o, int& out);

// The text converter: 12 bytes, blank padded.  message replaces the text of
// any error raised on the way.
bool convert_text(PyObject* o, const std::string& message, char (&out)[text_length]);

// The array converter.  dims holds the declared extents (negative: free) in
// Python index order; on success they are replaced by the extents found.
// Returns a new reference to an array of the declared element type that is
// contiguous in the declared order (the object itself when it qualifies for
// use in place, else a copy), or null with an exception set.  A shape that
// does not fit writes its line to the standard error stream first.
PyArrayObject* convert_array(PyObject* o, Elem elem, Order order, int rank, npy_intp* dims, const std::string& message);

// A new reference to the descriptor of fixed-length byte strings of the given
// length ("S<length>"), or null with an exception set.
PyArray_Descr* text_descr(int length);

// The NumPy type number, documentation character and message label of an
// element type.
int elem_typenum(Elem e);
char elem_char(Elem e);
const char* elem_label(Elem e);

}  // namespace plyxis::binding
