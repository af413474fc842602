// Shared pieces of the refusal messages: the house wording of a refusal
// message and the nearest-integer rule of the loaders.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace plyxis::refusal {

// "pyplyxis.<function>() <ordinal> argument (<name>)".
inline std::string head(const char* function, int ordinal, const char* name) {
    static const char* const ords[] = {"0th", "1st", "2nd", "3rd", "4th", "5th", "6th", "7th", "8th", "9th"};
    return std::string("pyplyxis.") + function + "() " + (ordinal >= 0 && ordinal <= 9 ? ords[ordinal] : "nth") +
           " argument (" + name + ")";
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

}  // namespace plyxis::refusal
