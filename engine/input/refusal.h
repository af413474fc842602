// Refusals decided before an engine routine runs, and the wording they share.
//
// Capacity limits (a count above what the state's tables hold: natp, nl,
// nst, nsadp, nbrd) are decided once, by the binding's argument table,
// while the arguments are converted.  The checks below decide what a
// count alone cannot tell: the contents of the arrays (every atom record,
// every sequence entry, every coefficient), lower bounds, and the state a
// pattern request needs (a valid scan, wavelength and crystal widths).
//
// Each check sees the converted arguments of one module function and returns
// an empty text when the call may go ahead, otherwise the message of the
// refusal (naming the function, the argument and the offending value or
// limit).  The binding raises pyplyxis.error with that message before any
// field of the engine state is written.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace plyxis {

// The atom types and their coefficients sfdat(9, natp): every coefficient
// must be finite.
std::string check_pyloadscf(int natp, const float* sfdat);
// The cell, the atom records atmxou(8, natm), the layer count nl and the
// atom set of each layer type lnum(nl): indices against the atom and layer
// tables, reals within their physical range.
std::string check_pycellayer(const double* cell, int natm, const double* atmxou, int nu, int nl, const int* lnum);
// At least one layer type; probabilities trp(nl, nl) and stacking vectors
// trx(nl, nl, 3) within their physical range.
std::string check_pygettrans(int nl, const float* trp, const float* trx);
// The entries of an explicit sequence taken from stseq.
std::string check_pygetclay(const int* cntrls, int nst, const int* stseq);
// The scan, wavelength and widths a powder request runs with (engine/powder).
std::string check_pygetspc();

namespace refusal {

// "1st", "2nd", "3rd", "4th", ..., "11th", "21st" of a 1-based position.
inline std::string ordinal(int position) {
    const int tens = position % 100, units = position % 10;
    const char* suffix = "th";
    if (tens < 11 || tens > 13) {
        if (units == 1) suffix = "st";
        else if (units == 2) suffix = "nd";
        else if (units == 3) suffix = "rd";
    }
    return std::to_string(position) + suffix;
}

// "pyplyxis.<function>() <ordinal> argument (<name>)": the head of every
// refusal and scalar conversion message.
inline std::string head(const char* function, int position, const char* name) {
    std::string s = "pyplyxis.";
    s += function;
    s += "() ";
    s += ordinal(position);
    s += " argument (";
    s += name;
    s += ")";
    return s;
}

// A real as the host wrote it (shortest form that reads back the same
// nearly always; "nan", "inf" for the non-finite).
inline std::string real_text(double x) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", x);
    return buf;
}

// Nearest integer, halves away from zero, kept as a real so that huge
// values can be compared with the limits before any conversion.
inline double nearest(double x) { return std::round(x); }

}  // namespace refusal
}  // namespace plyxis
