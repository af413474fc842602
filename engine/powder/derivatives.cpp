// The powder pattern with its derivatives (see derivatives.h).
#include "derivatives.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "internals.h"
#include "../console/console.h"
#include "../control/run_control.h"
#include "../prepare/prepare.h"

namespace plyxis {

struct GradRod {
    long long serial = -1;  // the request the channels are sized for
    const GradSetup* setup = nullptr;
    int imax = 0;
    std::vector<FArray<real, max_spectrum>> channel;
    Leaves leaves;
    std::vector<double> dx, dw, da, dy, ds;
};

namespace {

struct GradRequest {
    long long serial = 0;
    GradSetup setup;
    int imax = 0;
    PowderGradient* out = nullptr;
    // Per piece of a rod, until it is added: each channel's bins lo..hi
    // outside which it is zero, and their values one channel after another.
    struct Kept {
        std::vector<int> lo, hi;
        std::vector<double> values;
    };
    std::vector<Kept> rods;
    std::vector<char> rod_origin;  // per rod: the 00l row
    std::vector<int> rod_group;    // per rod: its group (by_group only)
    std::vector<char> origin;      // per piece: of the 00l row
    std::vector<int> group;        // per piece: its rod's group (by_group only)
    bool by_group = false;
    std::string refusal;              // set by the one rod of the 00l row only
    std::vector<int> origin_refused;  // with it: the parameters it refuses
};

GradRequest* active = nullptr;
long long request_serial = 0;
thread_local std::unique_ptr<GradRod> thread_rod;
thread_local GradRod* current_rod = nullptr;

// The sink of the rod list: sizes the per-rod buffers and the outputs.
class GradSink final : public RodSink {
public:
    explicit GradSink(GradRequest& q) : q_(q) {}
    bool begin(const std::vector<Rod>& rods, int imax) override {
        try {
            q_.imax = imax;
            const std::size_t n = std::size_t(q_.setup.count()) * std::size_t(imax);
            q_.out->imax = imax;
            q_.out->d.assign(n, 0.0);
            q_.out->d_row00.assign(n, 0.0);
            q_.out->row00.assign(std::size_t(imax), 0.0);
            q_.rod_origin.resize(rods.size());
            for (std::size_t r = 0; r < rods.size(); ++r) q_.rod_origin[r] = rods[r].origin ? 1 : 0;
            if (q_.by_group) {
                RodGroups& g = q_.out->groups;
                g.imax = imax;
                group_rods(rods, g, q_.rod_group);
                g.parts.assign(g.q0.size() * std::size_t(imax), 0.0);
                q_.out->d_groups.assign(g.q0.size() * n, 0.0);
            }
        } catch (const std::bad_alloc&) {
            console::line(" Not enough memory for the derivative channels.");
            return false;
        }
        return true;
    }
    // The pattern's part of each group (its rods added in rod order, as
    // powder_by_group adds them).
    void add(long long r, const Spectrum& part, int lo, int hi) override {
        if (!q_.by_group) return;
        RodGroups& g = q_.out->groups;
        double* row = g.parts.data() + std::size_t(q_.rod_group[std::size_t(r)]) * std::size_t(g.imax);
        for (int i = lo; i <= hi; ++i) row[i - 1] += part(i);
    }

private:
    GradRequest& q_;
};

}  // namespace

GradRod* gradient_rod() { return current_rod; }
bool gradient_active() { return active != nullptr; }
double* gradient_dx(GradRod& g) { return g.dx.data(); }
double* gradient_dw(GradRod& g) { return g.dw.data(); }
double* gradient_da(GradRod& g) { return g.da.data(); }
Leaves& gradient_leaves(GradRod& g) { return g.leaves; }
int gradient_count(const GradRod& g) { return g.setup->count(); }
FArray<real, max_spectrum>& gradient_channel(GradRod& g, int p) { return g.channel[std::size_t(p)]; }

bool gradient_refuse_origin() {
    if (!active) return false;
    const int n = integ2.n_layers;
    double zmax = 0.0;
    for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j)
            if (logic1.there(j, i)) zmax = std::fmax(zmax, std::fabs(reals1.l_r(3, j, i)));
    if (!(zmax > 0.0)) return false;
    // Every height at Zmax is refused (listed for the caller); the reason
    // names the first.
    int first = -1;
    for (int index = 0; index < active->setup.count(); ++index) {
        const GradParam& p = active->setup.params[std::size_t(index)];
        if (p.kind != GradParam::r || p.component != 3) continue;
        if (std::fabs(reals1.l_r(3, p.to, p.from)) != zmax) continue;
        active->origin_refused.push_back(index);
        if (first < 0) first = index;
    }
    if (first < 0) return false;
    const GradParam& p = active->setup.params[std::size_t(first)];
    active->refusal = "the stacking height Rz of transition (" + std::to_string(p.from) + ", " + std::to_string(p.to) +
                      ") is the model's largest, which sets where the 00l row starts (l = 1/(4 Zmax)), and "
                      "that start lies within the part of the row the pattern integrates; its derivative is "
                      "not computed (the start's move is not followed, and at equal heights the pattern has "
                      "a kink there)";
    return true;
}

bool gradient_step(GradRod& g, int h, int k) {
    const int np = g.setup->count();
    for (int p = 0; p < np; ++p) g.dx[std::size_t(p)] = g.dw[std::size_t(p)] = g.da[std::size_t(p)] = 0.0;
    for (const auto& [a, b] : g.leaves)
        if (!glq16_gradient(h, k, a, b, *g.setup, g.dx.data(), g.dw.data(), g.da.data(), g.dy.data())) return false;
    return true;
}

bool gradient_step(GradRod& g, int h, int k, double ref) {
    const int np = g.setup->count();
    for (int p = 0; p < np; ++p) g.dx[std::size_t(p)] = g.dw[std::size_t(p)] = g.da[std::size_t(p)] = 0.0;
    std::fill(g.ds.begin(), g.ds.end(), 0.0);
    for (const auto& [a, b] : g.leaves)
        if (!glq16_gradient(h, k, a, b, *g.setup, g.dx.data(), g.dw.data(), g.da.data(), g.dy.data(), ref, g.ds.data()))
            return false;
    return true;
}

double* gradient_dspread(GradRod& g) { return g.ds.data(); }

void gradient_rod_begin() {
    if (!active) return;
    const int np = active->setup.count();
    if (!thread_rod) thread_rod = std::make_unique<GradRod>();
    GradRod& g = *thread_rod;
    if (g.serial != active->serial) {
        g.serial = active->serial;
        g.setup = &active->setup;
        g.imax = active->imax;
        g.channel.resize(std::size_t(np));
        g.dx.assign(std::size_t(np), 0.0);
        g.dw.assign(std::size_t(np), 0.0);
        g.da.assign(std::size_t(np), 0.0);
        g.dy.assign(std::size_t(np), 0.0);
        g.ds.assign(std::size_t(3 * np), 0.0);
        g.leaves.reserve(256);
        // Cleared once per request; each piece clears what it wrote.
        for (int p = 0; p < np; ++p)
            for (int i = 1; i <= g.imax; ++i) g.channel[std::size_t(p)](i) = 0.0;
    }
    current_rod = &g;
}

bool gradient_pieces(const std::vector<long long>& rod_of_piece) {
    if (!active) return true;
    try {
        const std::size_t n = rod_of_piece.size();
        active->rods.assign(n, {});
        active->origin.assign(n, 0);
        active->group.assign(active->by_group ? n : 0, 0);
        for (std::size_t r = 0; r < n; ++r) {
            const std::size_t rod = std::size_t(rod_of_piece[r]);
            if (rod >= active->rod_origin.size()) {  // not a rod the sink was given
                console::line(" The derivative channels were handed a piece of no rod of the request.");
                return false;
            }
            active->origin[r] = active->rod_origin[rod];
            if (active->by_group) active->group[r] = active->rod_group[rod];
        }
    } catch (const std::bad_alloc&) {
        console::line(" Not enough memory for the derivative channels.");
        return false;
    }
    return true;
}

void gradient_rod_end(long long r, bool) {
    if (!active || !current_rod) return;
    GradRod& g = *current_rod;
    current_rod = nullptr;
    if (r < 0 || std::size_t(r) >= active->rods.size()) return;
    const int np = g.setup->count(), imax = g.imax;
    GradRequest::Kept& keep = active->rods[std::size_t(r)];
    keep.lo.resize(std::size_t(np));
    keep.hi.resize(std::size_t(np));
    keep.values.clear();
    for (int p = 0; p < np; ++p) {
        auto& ch = g.channel[std::size_t(p)];
        int lo = 1, hi = imax;
        while (lo <= hi && ch(lo) == 0.0) ++lo;
        while (hi >= lo && ch(hi) == 0.0) --hi;
        keep.lo[std::size_t(p)] = lo;
        keep.hi[std::size_t(p)] = hi;
        for (int i = lo; i <= hi; ++i) {
            keep.values.push_back(ch(i));
            ch(i) = 0.0;
        }
    }
}

void gradient_commit(long long r, const FArray<real, max_spectrum>& part, int lo, int hi) {
    if (!active) return;
    if (r < 0 || std::size_t(r) >= active->rods.size()) return;
    PowderGradient& out = *active->out;
    const std::size_t imax = std::size_t(active->imax);
    GradRequest::Kept& keep = active->rods[std::size_t(r)];
    const bool origin = active->origin[std::size_t(r)] != 0;
    if (origin)
        for (int i = lo; i <= hi; ++i) out.row00[std::size_t(i - 1)] += part(i);
    // With groups, the piece's group's rows (one per parameter) as well.
    double* group_rows = active->by_group
                             ? out.d_groups.data() + std::size_t(active->group[std::size_t(r)]) * keep.lo.size() * imax
                             : nullptr;
    std::size_t at = 0;
    for (std::size_t p = 0; p < keep.lo.size(); ++p) {
        const std::size_t row = p * imax;  // bin i at row + i - 1
        for (int i = keep.lo[p]; i <= keep.hi[p]; ++i, ++at) {
            out.d[row + std::size_t(i - 1)] += keep.values[at];
            if (origin) out.d_row00[row + std::size_t(i - 1)] += keep.values[at];
            if (group_rows) group_rows[row + std::size_t(i - 1)] += keep.values[at];
        }
    }
    std::vector<int>().swap(keep.lo);
    std::vector<int>().swap(keep.hi);
    std::vector<double>().swap(keep.values);
}

namespace {

// Under the exact shape transform of a disc or a hexagon each rod's
// intensity is divided by the incoherent intensity where it is collected
// and multiplied by it where it lands (see ShapedRod); that intensity is the
// layer-fraction mean of the layer types' own, so with layer types of
// different atoms it moves with every probability, a move the channels do
// not follow (for the hexagon of the derivative tests, a relative error of
// 1.6e-5).  The reason such a request is refused (empty
// when it can be served).
std::string shape_refusal(GradSetup& setup) {
    if (!logic2.finite_width || control::plate_shape().kind == control::PlateKind::gaussian) return {};
    const int n = std::min<int>(std::max<int>(integ2.n_layers, 0), max_layers);
    bool same = true;
    for (int i = 2; i <= n; ++i) same = same && integ1.l_actual(i) == integ1.l_actual(1);
    if (same) return {};
    std::string why;
    for (int index = 0; index < setup.count(); ++index) {
        const GradParam& p = setup.params[std::size_t(index)];
        if (p.kind != GradParam::alpha) continue;
        setup.refused.push_back(index);
        if (why.empty())
            why = "the derivative along alpha (" + std::to_string(p.from) + ", " + std::to_string(p.to) +
                  ") is not computed for crystals of finite width under the shape transform of a disc or a "
                  "hexagon when the layer types hold different atoms: the incoherent intensity that weights "
                  "where the spread intensity lands depends on the layer fractions, a dependence the "
                  "derivatives do not follow (the Gaussian plate shape serves it)";
    }
    return why;
}

}  // namespace

bool powder_derivatives(const std::vector<GradParam>& params, PowderGradient& out, std::string& why, bool own_wedge,
                        bool by_group) {
    out = PowderGradient{};
    why.clear();
    GradRequest q;
    q.setup.params = params;
    q.out = &out;
    q.by_group = by_group;
    logic2.dosymdump = 0;
    sphcst();
    detun();
    // Friedel's law holds for every value of every parameter: the wedge of -1
    // (unless the caller vouches that the parameters keep the model's group).
    if (!own_wedge) {
        integ2.symgrpno = 1;
        set_text(chars2.pnt_grp.text(), 12, "-1");
    }
    bool ok = true;
    optimz(root_name, ok);
    if (!ok) {
        for (int i = 1; i <= max_spectrum; ++i) reals1.spec(i) = 0.0;
        console::line(" Powder pattern not computed: the model could not be prepared.");
        why = "the model could not be prepared";
        return false;
    }
    why = gradient_setup(q.setup);
    if (why.empty()) why = shape_refusal(q.setup);
    if (!why.empty()) {
        out.refused = q.setup.refused;
        return false;
    }
    // Every rod integrated as a streak: a line that moves with a parameter
    // then moves inside the integrand (the sharp-spot shortcut puts each
    // spot at a fixed place).
    integ2.full_shrp = 1;
    GradSink sink(q);
    q.serial = ++request_serial;
    active = &q;
    struct Clear {
        ~Clear() { active = nullptr; }
    } clear;
    const bool done = getspc_with(aglq16, &sink);
    if (!done) {
        why = q.refusal.empty() ? "the pattern could not be computed" : q.refusal;
        out.refused = q.origin_refused;
    }
    return done;
}

}  // namespace plyxis
