// Refusals decided before an engine routine runs.
//
// Each check sees the converted arguments of one module function and returns
// an empty text when the call may go ahead, otherwise the message of the
// refusal (naming the function, the argument and the offending value or
// limit).  The binding raises pyplyxis.error with that message before any
// field of the engine state is written.
#pragma once

#include <string>

namespace plyxis {

std::string check_pyloadscf(int natp);
// The same, also refusing non-finite coefficients in sfdat(9, natp).
std::string check_pyloadscf(int natp, const float* sfdat);
std::string check_pycellayer(int natm, const double* atmxou, int nu, const int* lsym, int nl, const int* lnum);
std::string check_pygettrans(int nl);
std::string check_pygetclay(const int* cntrls, int nst, const int* stseq);
std::string check_pygetspc(int nsadp);
std::string check_pygetsadp(int nsadp);
std::string check_pyprofile(int nbrd);

}  // namespace plyxis
