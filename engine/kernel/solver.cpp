// Complex dense linear solver: LU factorisation with partial pivoting and the
// matching substitutions, after CGEFA and CGESL of LINPACK (J. J. Dongarra,
// J. R. Bunch, C. B. Moler, G. W. Stewart, "LINPACK Users' Guide", SIAM,
// 1979), with the level-1 vector routines ICAMAX, CSCAL, CAXPY and CDOTC
// (C. L. Lawson, R. J. Hanson, D. R. Kincaid, F. T. Krogh, "Basic Linear
// Algebra Subprograms for Fortran usage", ACM Trans. Math. Software 5 (1979)
// 308–323).  Same argument lists and algorithms, all in double-precision
// complex.  Matrices are column-major with leading dimension lda; a points at
// element (1, 1).  Indices are 1-based.
#include <utility>

#include "cxops.h"
#include "kernel.h"

namespace plyxis {

using kernel::cabs1;
using kernel::cdiv;
using kernel::cfma;
using kernel::cmul;

namespace {

// Start of a strided vector of n elements: for a negative stride the walk
// begins at the far end, as the level-1 routines do.
inline long first_index(int n, int inc) { return inc < 0 ? long(1 - n) * inc : 0; }

// Element (i, j) of a column-major matrix with leading dimension lda.
inline cplx& at(cplx* a, int lda, int i, int j) { return a[long(i - 1) + long(j - 1) * lda]; }

// The unit-stride forms of icamax, cscal and caxpy that the factorisation
// and the substitutions use, inlined there (the columns of a small system
// are a few elements long, so a call per column would cost more than the
// arithmetic).  Same operations as the public routines.
[[gnu::always_inline]] inline int max_measure(int n, const cplx* x) {
    int best = 1;
    double smax = cabs1(x[0]);
    for (int i = 2; i <= n; ++i) {
        const double m = cabs1(x[i - 1]);
        if (m > smax) {
            best = i;
            smax = m;
        }
    }
    return best;
}

[[gnu::always_inline]] inline void scale(int n, cplx c, cplx* x) {
    for (int i = 0; i < n; ++i) x[i] = cmul(c, x[i]);
}

[[gnu::always_inline]] inline void axpy(int n, cplx c, const cplx* x, cplx* y) {
    if (n < 1 || cabs1(c) == 0.0) return;
    for (int i = 0; i < n; ++i) y[i] = cfma(y[i], c, x[i]);
}

}  // namespace

// icamax: index (1-based, counted in steps of inc) of the first element of
// x(1..n) with the largest |Re| + |Im|.  Only a strictly larger measure
// replaces the current one, so ties go to the first.  0 when n < 1 or
// inc ≤ 0 (no vector to search), 1 when n = 1.
int icamax(int n, const cplx* x, int inc) {
    if (n < 1 || inc <= 0) return 0;
    if (n == 1) return 1;
    int best = 1;
    double smax = cabs1(x[0]);
    long ix = inc;
    for (int i = 2; i <= n; ++i, ix += inc) {
        const double m = cabs1(x[ix]);
        if (m > smax) {
            best = i;
            smax = m;
        }
    }
    return best;
}

// cscal: x = c·x over n elements of stride inc; nothing when n < 1 or
// inc ≤ 0.
void cscal(int n, cplx c, cplx* x, int inc) {
    if (n < 1 || inc <= 0) return;
    for (long i = 0, ix = 0; i < n; ++i, ix += inc) x[ix] = cmul(c, x[ix]);
}

// caxpy: y = y + c·x.  Nothing at all when n < 1 or when |Re c| + |Im c| is
// zero, so y stays untouched even if x holds infinities or NaNs.
void caxpy(int n, cplx c, const cplx* x, int incx, cplx* y, int incy) {
    if (n < 1 || cabs1(c) == 0.0) return;
    if (incx == 1 && incy == 1) {
        for (int i = 0; i < n; ++i) y[i] = cfma(y[i], c, x[i]);
        return;
    }
    long ix = first_index(n, incx), iy = first_index(n, incy);
    for (int i = 0; i < n; ++i, ix += incx, iy += incy) y[iy] = cfma(y[iy], c, x[ix]);
}

// cdotc: Σ conj(x(i))·y(i), accumulated in order; 0 when n < 1.
cplx cdotc(int n, const cplx* x, int incx, const cplx* y, int incy) {
    double sr = 0.0, si = 0.0;
    if (n < 1) return {sr, si};
    long ix = first_index(n, incx), iy = first_index(n, incy);
    for (int i = 0; i < n; ++i, ix += incx, iy += incy) {
        const double xr = x[ix].real(), xi = x[ix].imag(), yr = y[iy].real(), yi = y[iy].imag();
        sr += xr * yr + xi * yi;
        si += xr * yi - xi * yr;
    }
    return {sr, si};
}

// cgefa: a = L·U in place by Gaussian elimination with partial pivoting.
// Step k takes as pivot the row p of column k (rows k..n) with the largest
// |Re| + |Im|, the uppermost on a tie; ipvt(k) = p.  A zero pivot sets
// info = k and leaves that column unreduced; the elimination goes on, so
// info ends as the last step with a zero pivot (n when a(n, n) is zero after
// the elimination), 0 for a regular matrix.  The multipliers −a(i,k)/a(k,k)
// are stored below the diagonal.  n < 1: nothing, info = 0.
void cgefa(cplx* a, int lda, int n, int* ipvt, int& info) {
    info = 0;
    if (n < 1) return;
    for (int k = 1; k <= n - 1; ++k) {
        const int len = n - k;
        const int p = max_measure(len + 1, &at(a, lda, k, k)) + k - 1;
        ipvt[k - 1] = p;
        if (cabs1(at(a, lda, p, k)) == 0.0) {
            info = k;
            continue;
        }
        if (p != k) std::swap(at(a, lda, p, k), at(a, lda, k, k));
        const cplx t = -cdiv(1.0, at(a, lda, k, k));
        scale(len, t, &at(a, lda, k + 1, k));
        for (int j = k + 1; j <= n; ++j) {
            const cplx tj = at(a, lda, p, j);
            if (p != k) {
                at(a, lda, p, j) = at(a, lda, k, j);
                at(a, lda, k, j) = tj;
            }
            axpy(len, tj, &at(a, lda, k + 1, k), &at(a, lda, k + 1, j));
        }
    }
    ipvt[n - 1] = n;
    if (cabs1(at(a, lda, n, n)) == 0.0) info = n;
}

// cgesl: solves with the factors of cgefa (which must have returned info 0:
// every diagonal element is divided by without a test).  b holds the right
// side on entry and the solution on return.
//   job = 0:  a·x = b      (apply the row interchanges and L, then U⁻¹);
//   job ≠ 0:  conj(a)ᵀ·x = b  (U^H first, then L^H and the interchanges in
//             reverse).
void cgesl(cplx* a, int lda, int n, const int* ipvt, cplx* b, int job) {
    if (n < 1) return;
    if (job == 0) {
        for (int k = 1; k <= n - 1; ++k) {
            const int p = ipvt[k - 1];
            const cplx t = b[p - 1];
            if (p != k) {
                b[p - 1] = b[k - 1];
                b[k - 1] = t;
            }
            axpy(n - k, t, &at(a, lda, k + 1, k), &b[k]);
        }
        for (int k = n; k >= 1; --k) {
            b[k - 1] = cdiv(b[k - 1], at(a, lda, k, k));
            axpy(k - 1, -b[k - 1], &at(a, lda, 1, k), b);
        }
        return;
    }
    for (int k = 1; k <= n; ++k) {
        const cplx t = cdotc(k - 1, &at(a, lda, 1, k), 1, b, 1);
        b[k - 1] = cdiv(b[k - 1] - t, std::conj(at(a, lda, k, k)));
    }
    for (int k = n - 1; k >= 1; --k) {
        b[k - 1] += cdotc(n - k, &at(a, lda, k + 1, k), 1, &b[k], 1);
        const int p = ipvt[k - 1];
        if (p != k) std::swap(b[p - 1], b[k - 1]);
    }
}

}  // namespace plyxis
