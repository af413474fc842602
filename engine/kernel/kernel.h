// Intensity kernel: reciprocal metric, phases, form factors, complex solver,
// layer wavefunctions and intensity.
//
// Contract of the per-point routines (get_mat, get_f, intens, inten2 and
// what they call):
//  - The caller guarantees a prepared model: l_actual(1..n_layers) lie in
//    1..n_actual, a_type of every stored atom in 1..n_atoms, and the explicit
//    sequence l_seq(1..l_cnt) holds only layer types 1..n_layers joined by
//    transitions that occur (there).  The preparation driver checks this;
//    the per-layer loops of inten2 do not check the sequence again.
//  - They read only what the current model and rod define: entries 1..n of
//    f, of the layer vectors and of the n × n block of the transition tables
//    (n = n_layers), l_phi only where there(j, i) holds, atoms 1..l_n_atoms.
//    Entries beyond those counts may hold an earlier model's values.
//  - Cheap guards that cost nothing per point: n_layers, n_actual, n_atoms,
//    l_n_atoms are cut to their storage; an atom type outside 1..n_atoms
//    scatters nothing; a layer type whose atom set is outside 1..n_actual
//    has form factor 0; intens and inten2 fail (ok false, result 0) for
//    n_layers outside 1..20, for l_cnt outside 1..max_sequence (explicit)
//    and for a finite stack whose l_cnt is outside 1..1022 or does not match
//    the binary digits pow/max_pow of l_cnt + 1, or, with a thickness
//    distribution set (thickness.h), is not its largest count.
//  - Per rod, xyphse(h, k) and pre_mat(h, k) run before any point of the rod.
//  - The per-rod and per-point fields (hx_ky, mat1, l_phi, fatswalla_hk,
//    mat, wavefn) and the temporaries are those of the calling thread's
//    Work (parallel/scratch.h): the engine state's own fields unless a rod
//    loop has made a private scratch current.  The model itself is only
//    read, so several threads may compute rods of one model at once.
#pragma once

#include "../state/state.h"

namespace plyxis {

// Squared length of the reciprocal vector (h, k, l), 1/d² in Å⁻², from the
// metric of sphcst.  h², k² and h k are exact integer products (64-bit, so
// no overflow) converted to real.
inline double recip_q(int h, int k, double l) {
    const long long hl = h, kl = k;
    return double(hl * hl) * reals3.a0 + double(kl * kl) * reals3.b0 + l * l * reals3.c0 + double(hl * kl) * reals3.d0;
}

// Form factors at the sixteen points of one quadrature interval.
using FTable = FArray<cplx, max_layers, 16>;

// The integration routine passed to the pattern generators:
// fn(h, k, l0, l1, ok) -> intensity integrated along rod (h, k) from l0 to l1.
using IntegFn = double (*)(int h, int k, double l0, double l1, bool& ok);

// Reciprocal metric and phase factors.
void sphcst();
void xyphse(int h, int k);
void pre_mat(int h, int k);
void get_mat(int h, int k, double l);
// Stacking phases of the sixteen points of one 16-point rule on centre c,
// half-width hw and positive nodes node[0..7] (outermost first), kept in
// the thread's scratch for intens_rule.
void rule_phases(double c, double hw, const double* node);

// Layer form factors: per atom set (indexed 1..n_actual in a LayerVec),
// their assignment to the layer types, and both in one.
void set_factors(LayerVec& fs, double q, double l);
void layer_factors(LayerVec& f, const LayerVec& fs);
void get_f(LayerVec& f, double q, double l);
// The incoherent (Laue) intensity per layer at squared reciprocal length q:
// the sum over the layer types, weighted by their fractions l_g (equal
// weights when those are not set), of the sum over the layer's atoms of
// (occupancy x scattering factor)^2 x exp(-2 B q / 4).  It carries the whole
// dependence of a layer's intensity on |Q| apart from interference, and sets
// the scale of a rod's intensity.
double laue_intensity(double q);
// set_factors at the exact points c − hw·xi1, c − hw·xi8, c + hw·xi1 of a
// 16-point rule of rod (h, k), from one phase per atom.
void set_factors_rule(LayerVec& e1, LayerVec& e8, LayerVec& e16, int h, int k, double c, double hw, double xi1,
                      double xi8);
void appr_f(FTable& f, int h, int k, const FArray<real, 10>& ll, const FArray<real, 16>& ag_l, int nn,
            const FArray<integer, 10>& iok, bool& ok);
void polint(const FArray<real, 10>& xa, const FArray<cplx, 10>& ya, int n, double x, cplx& y, cplx& dy, bool& ok);

// Complex linear solver (LINPACK/BLAS argument lists; a and x point at the
// first element; matrices column-major with leading dimension lda).
void cgefa(cplx* a, int lda, int n, int* ipvt, int& info);
void cgesl(cplx* a, int lda, int n, const int* ipvt, cplx* b, int job);
int icamax(int n, const cplx* x, int inc);
void cscal(int n, cplx c, cplx* x, int inc);
void caxpy(int n, cplx c, const cplx* x, int incx, cplx* y, int incy);
cplx cdotc(int n, const cplx* x, int incx, const cplx* y, int incy);

// Layer wavefunctions and intensity.
double intens(const LayerVec& f, int h, int k, double l, bool& ok);
double inten2(const LayerVec& f, int h, int k, double l, bool& ok);
// intens at point `column` (1..16, l its height) of the rule last given to
// rule_phases, with the phases taken from there.
double intens_rule(const LayerVec& f, int h, int k, double l, int column, bool& ok);
bool get_s(const LayerVec& f, LayerVec& s, int h, int k, double l);
bool get_s2(const LayerVec& f, LayerVec& s, int h, int k, double l);
bool get_s_population(const LayerVec& f, LayerVec& s);
void mat2n(Mat20& a);
void matmul(Mat20& a, const Mat20& b, int n);
void matsqr(Mat20& b, const Mat20& a, int n);

}  // namespace plyxis
