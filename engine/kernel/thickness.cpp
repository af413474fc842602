// The thickness-distribution table of finite statistical stacks (see
// thickness.h for the physics of its weights).
#include "thickness.h"

#include <cmath>
#include <vector>

namespace plyxis::thickness {
namespace {

// Never destroyed: a request may still run on a worker thread at exit.
std::vector<double>& weights = *new std::vector<double>;

}  // namespace

// set: c(m) = (S1(m) − m S0(m)) / S1(0), with S0(m) = Σ_{N>m} p(N) and
// S1(m) = Σ_{N>m} N p(N) summed from the top down (the small tail first).
std::string set(const double* p, int count) {
    if (count == 0) {
        weights.clear();
        return "";
    }
    if (count < 0 || count > max_count)
        return "a thickness distribution has 1 to " + std::to_string(max_count) + " layer counts, not " +
               std::to_string(count);
    double total = 0.0;
    for (int i = 0; i < count; ++i) {
        if (!std::isfinite(p[i]) || p[i] < 0.0)
            return "the weight of " + std::to_string(i + 1) + " layers is not a finite non-negative number";
        total += p[i];
    }
    if (!(total > 0.0) || !std::isfinite(total))
        return "the weights of a thickness distribution sum to no number above 0";
    if (!(p[count - 1] > 0.0))
        return "the weights of a thickness distribution end with a zero (the table must end at its largest count)";
    std::vector<double> c(std::size_t(count), 0.0);
    double s0 = 0.0, s1 = 0.0;
    for (int m = count - 1; m >= 0; --m) {
        const double pn = p[m] / total;  // N = m + 1, now inside the sums over N > m
        s0 += pn;
        s1 += (m + 1) * pn;
        c[std::size_t(m)] = s1 - m * s0;
    }
    const double z = c[0];
    for (double& x : c) x /= z;
    c[0] = 1.0;
    weights.swap(c);
    return "";
}

int largest() { return int(weights.size()); }

const double* pair_weights() { return weights.empty() ? nullptr : weights.data(); }

}  // namespace plyxis::thickness
