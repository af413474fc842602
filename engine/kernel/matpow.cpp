// Integer powers of the stacking matrix by binary powering.
#include "../parallel/scratch.h"
#include "cxops.h"
#include "kernel.h"

namespace plyxis {

using kernel::cfma;

namespace {

// c(1..n, 1..n) = a·b column by column; each column of the product is formed
// in a local vector before it is stored, so c may be the same matrix as b.
// c must not be a.  The sum over the inner index runs in ascending order.
void product(Mat20& c, const Mat20& a, const Mat20& b, int n) {
    // Real and imaginary parts apart, only the n entries in use cleared (a
    // complex array would be cleared in full on every column).
    double cr[max_layers], ci[max_layers];
    for (int j = 1; j <= n; ++j) {
        for (int i = 0; i < n; ++i) cr[i] = ci[i] = 0.0;
        for (int k = 1; k <= n; ++k) {
            const double br = b(k, j).real(), bi = b(k, j).imag();
            for (int i = 1; i <= n; ++i) {  // col += a(i, k)·b(k, j), as cfma forms it
                const double ar = a(i, k).real(), ai = a(i, k).imag();
                cr[i - 1] = cr[i - 1] + (ar * br - ai * bi);
                ci[i - 1] = ci[i - 1] + (ar * bi + ai * br);
            }
        }
        for (int i = 1; i <= n; ++i) c(i, j) = {cr[i - 1], ci[i - 1]};
    }
}

}  // namespace

// matmul: a = a·b for the leading n × n blocks, through a copy of a in the
// thread's scratch (b may be a itself; neither may be that scratch).
void matmul(Mat20& a, const Mat20& b, int n) {
    n = kernel::clamp_count(n, max_layers);
    Mat20& left = work().temps->left;
    for (int j = 1; j <= n; ++j)
        for (int i = 1; i <= n; ++i) left(i, j) = a(i, j);
    product(a, left, b, n);
}

// matsqr: b = a·a for the leading n × n blocks (b may be a itself).
void matsqr(Mat20& b, const Mat20& a, int n) {
    n = kernel::clamp_count(n, max_layers);
    if (&b == &a) {
        matmul(b, a, n);
        return;
    }
    product(b, a, a, n);
}

// mat2n: a = T^E, T = mat (n_layers × n_layers), E the exponent whose binary
// digits are pow(1..max_pow), least significant first: the squares
// P(j) = T^(2^(j−1)) are formed as needed and multiplied into a for every
// digit 1.  The first factor is copied rather than multiplied by the
// identity.  max_pow ≤ 0 means E = 0 and gives a = I; a max_pow above 10 is
// cut to the ten digits pow holds.  The squares live in the thread's
// scratch; a must not be one of them.
void mat2n(Mat20& a) {
    Work& w = work();
    Mat20* powers = w.temps->powers;
    const Mat20& mat = *w.mat;
    const int n = kernel::layer_count();
    const int top = kernel::clamp_count(integ2.max_pow, max_binary_digits);
    bool started = false;
    for (int j = 1; j <= top; ++j) {
        Mat20& p = powers[j - 1];
        if (j == 1) {
            for (int c = 1; c <= n; ++c)
                for (int r = 1; r <= n; ++r) p(r, c) = mat(r, c);
        } else {
            matsqr(p, powers[j - 2], n);
        }
        if (integ1.pow(j) == 1) {
            if (started) {
                matmul(a, p, n);
            } else {
                for (int c = 1; c <= n; ++c)
                    for (int r = 1; r <= n; ++r) a(r, c) = p(r, c);
                started = true;
            }
        }
    }
    if (!started) {
        for (int c = 1; c <= n; ++c)
            for (int r = 1; r <= n; ++r) a(r, c) = r == c ? 1.0 : 0.0;
    }
}

}  // namespace plyxis
