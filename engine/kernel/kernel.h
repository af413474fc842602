// Intensity kernel: reciprocal metric, phases, form factors, complex solver,
// layer wavefunctions and intensity.
//
// Contract of the per-point routines: every layer index they read lies in
// 1..n_layers and every atom-set index in 1..n_actual of the loaded model;
// the explicit sequence l_seq(1..l_cnt) holds only layer types 1..n_layers.
// The preparation driver guarantees this before any of them runs.
#pragma once

#include "../state/state.h"

namespace plyxis {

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

// Layer form factors.
void get_f(LayerVec& f, double q, double l);
void appr_f(FTable& f, int h, int k, const FArray<real, 10>& ll, const FArray<real, 16>& ag_l, int nn,
            const FArray<integer, 10>& iok, bool& ok);
void polint(const FArray<real, 10>& xa, const FArray<cplx, 10>& ya, int n, double x, cplx& y, cplx& dy,
            bool& ok);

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
bool get_s(const LayerVec& f, LayerVec& s, int h, int k, double l);
bool get_s2(const LayerVec& f, LayerVec& s, int h, int k, double l);
bool mat2n(Mat20& a);
void matmul(Mat20& a, const Mat20& b, int n);
void matsqr(Mat20& b, const Mat20& a, int n);

}  // namespace plyxis
