// The powder pattern with the contributions of its rod groups (see
// bygroup.h).
#include "bygroup.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>

#include "powder.h"
#include "../console/console.h"

namespace plyxis {

// Splits the powder pattern by groups of rods with nearly equal q0. powder_by_group passes a sink
// to the spectrum computation; its begin sorts the rod list into groups and sizes a zeroed table,
// and its add then sums each rod's part into its group's row. The sink holds only a reference to
// the caller's RodGroups, so results land there directly.
void group_rods(const std::vector<Rod>& rods, RodGroups& g, std::vector<int>& group_of) {
    const std::size_t n = rods.size();
    std::vector<double> q(n);
    for (std::size_t r = 0; r < n; ++r) q[r] = recip_q(rods[r].h, rods[r].k, 0.0);
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return q[a] < q[b]; });
    group_of.assign(n, 0);
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t r = order[p];
        // The tolerance is measured from the group's smallest q0, so a chain of close values
        // cannot drift: at 0.5 a rod joins up to 5e-11 above. At zero only an exact zero joins.
        if (g.q0.empty() || !(q[r] - g.q0.back() <= 1e-10 * g.q0.back())) {
            g.q0.push_back(q[r]);
            g.h.push_back(rods[r].h);
            g.k.push_back(rods[r].k);
            g.rods.push_back(0);
        }
        // The stable sort keeps rod order within a group, so the first rod
        // met is the group's first in rod order.
        group_of[r] = int(g.q0.size()) - 1;
        ++g.rods.back();
    }
}

namespace {

class GroupSink final : public RodSink {
public:
    explicit GroupSink(RodGroups& g) : g_(g) {}

    bool begin(const std::vector<Rod>& rods, int imax) override {
        try {
            g_.imax = imax;
            group_rods(rods, g_, group_of_);
            g_.parts.assign(g_.q0.size() * std::size_t(imax), 0.0);
        } catch (const std::bad_alloc&) {
            console::line(" Not enough memory for the contributions of the rod groups.");
            return false;
        }
        return true;
    }

    void add(long long r, const Spectrum& part, int lo, int hi) override {
        // Rows count from 0 and bins from 1: with imax = 100, bin 1 of group 2 is parts[200].
        double* row = g_.parts.data() + std::size_t(group_of_[std::size_t(r)]) * std::size_t(g_.imax);
        for (int i = lo; i <= hi; ++i) row[i - 1] += part(i);
    }

private:
    RodGroups& g_;
    std::vector<int> group_of_;
};

}  // namespace

bool powder_by_group(RodGroups& groups, bool prepared) {
    // group_rods appends to these vectors, so entries left from an earlier call would mix with the
    // new groups.
    groups = RodGroups{};
    GroupSink sink(groups);
    return prepared ? prepared_spectrum(&sink) : powder_request(&sink);
}

}  // namespace plyxis
