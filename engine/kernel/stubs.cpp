// Placeholders until the intensity kernel is written.
#include "kernel.h"

namespace plyxis {
void sphcst() {}
void xyphse(int, int) {}
void pre_mat(int, int) {}
void get_mat(int, int, double) {}
void get_f(LayerVec&, double, double) {}
// Reports failure through ok and leaves the table unwritten, so a caller has to test ok before
// reading it.
void appr_f(FTable&, int, int, const FArray<real, 10>&, const FArray<real, 16>&, int, const FArray<integer, 10>&,
            bool& ok) { ok = false; }
void polint(const FArray<real, 10>&, const FArray<cplx, 10>&, int, double, cplx&, cplx&, bool& ok) { ok = false; }
// Same signature as cgefa in solver.cpp, so a program can link only one of them. Here info = 0
// does not mean that factors exist: a and ipvt keep their entry values.
void cgefa(cplx*, int, int, int*, int& info) { info = 0; }
void cgesl(cplx*, int, int, const int*, cplx*, int) {}
int icamax(int, const cplx*, int) { return 0; }
void cscal(int, cplx, cplx*, int) {}
void caxpy(int, cplx, const cplx*, int, cplx*, int) {}
cplx cdotc(int, const cplx*, int, const cplx*, int) { return {}; }
// The pair ok = false and 0.0 is also what intensity_at returns for a singular system, so the zero
// is no intensity.
double intens(const LayerVec&, int, int, double, bool& ok) { ok = false; return 0.0; }
double inten2(const LayerVec&, int, int, double, bool& ok) { ok = false; return 0.0; }
// False with s unchanged, as for a singular system in wavefunctions.cpp, but no console message is
// written.
bool get_s(const LayerVec&, LayerVec&, int, int, double) { return false; }
bool get_s2(const LayerVec&, LayerVec&, int, int, double) { return false; }
bool mat2n(Mat20&) { return true; }
void matmul(Mat20&, const Mat20&, int) {}
void matsqr(Mat20&, const Mat20&, int) {}
}  // namespace plyxis
