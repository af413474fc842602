// Powder pattern: streak integration, streak sampling and the spectrum.
#pragma once

#include <utility>
#include <vector>

#include "../kernel/gradient.h"
#include "../kernel/kernel.h"

namespace plyxis {

// Streak integration (both have the IntegFn signature).
double glq16(int h, int k, double a, double b, bool& ok);
double aglq16(int h, int k, double a, double b, bool& ok);
// The same integrals, also giving the angle moments of what the interval
// adds to a powder pattern: weight, the integral of A(theta) I(l) dl, and
// angle, that of theta A(theta) I(l) dl (A the Lorentz-polarisation factor),
// from the same intensities (zeros when the integral fails).  The caller
// may set `ref`, an angle (radians) near the interval: spread[k - 1] is then
// the integral of (theta - ref)^k A(theta) I(l) dl, k = 1..3, the moments a
// step's deposit onto several bins keeps (see Scan::sub).
struct AngleMoment {
    double weight = 0.0, angle = 0.0;
    double ref = 0.0;
    double spread[3] = {0.0, 0.0, 0.0};
};
double glq16_moment(int h, int k, double a, double b, bool& ok, AngleMoment& moment);
double aglq16_moment(int h, int k, double a, double b, bool& ok, AngleMoment& moment);
// aglq16_moment, also listing in `leaves` the intervals whose rules make up
// the result (the subdivision the bisection chose from the intensity), so
// that derivative channels can be integrated over the same subdivision.
using Leaves = std::vector<std::pair<double, double>>;
double aglq16_leaves(int h, int k, double a, double b, bool& ok, AngleMoment& moment, Leaves& leaves);
// With `dspread` (3 per parameter, parameter-major) also the derivatives of
// the spread moments about `ref`.
bool glq16_gradient(int h, int k, double a, double b, const GradSetup& setup, double* dx, double* dw, double* da,
                    double* dy_scratch, double ref = 0.0, double* dspread = nullptr);

// Streak sampling.
double l_step(bool& ok);
bool yrdstk(double& zref, double z, bool& ok);
bool sharp(int h, int k, double dl);
using Spectrum = FArray<real, max_spectrum>;

// One rod of the powder spectrum: its indices, whether it is the 00l row,
// and its weight (multiplicity, times bnds_wt on a wedge edge).
struct Rod {
    int h, k;
    bool origin;
    double weight;
};
struct ShapeGrid;
// The scan grid and the sampling decisions shared by every rod.
struct Scan {
    double thmin, thmax, dth, lambda;  // theta limits and step (radians), wavelength
    double dl;                         // l spacing of sharp peaks (0: none)
    double l_origin;                   // the 00l row starts here (transmitted beam left out)
    int imax;                          // bins 1..imax
    bool full_shrp;                    // every rod integrated as a streak
    bool centred = false;              // bins sampled at their centres (control::centred)
    // Bins per integration step (control::substeps; 1 for the other rules).
    // Each step of `sub` bins is integrated once and its intensity put at the
    // bins' centres with the weights that keep its angle moments 0..sub-1
    // (at most 3): the bins then hold point masses whose first moments are
    // those of the intensity itself.
    int sub = 1;
    const ShapeGrid* shape = nullptr;  // plates through their shape transform (null: Gaussian or none)
};

// Finite plates through their shape transform (shape.cpp).  The intensity
// of a rod is collected on a grid of cells in s = |Q|^2 (1/A^2), spread over
// the powder sphere by the plate's shape transform (which moves s by an
// amount that does not depend on where along the rod the point lies, so the
// spreading is one convolution per rod), and only then weighted by the
// Lorentz-polarisation factor and the incoherent intensity of the point
// where it lands.
struct ShapeGrid {
    double ds = 0.0;                     // cell width in s; cell c covers [c ds, (c + 1) ds)
    long long c0 = 0;                    // first cell of the grid
    int n = 0;                           // cells c0 .. c0 + n - 1
    long long d0 = 0, d1 = 0;            // cells of the scan, d0 .. d1 - 1
    double s_lo = 0.0, s_hi = 0.0;       // s at the two ends of the scan
    double s_limit = 0.0;                // s of the limiting sphere, (2 / lambda)^2
    double theta_hi = 0.0;               // far end of the scan in theta (at most 90 degrees)
    double step_out = 0.0;               // source step outside the scan, in s
    double inva = 0.0, invb = 0.0;       // inverse widths along a and perpendicular to a (1/A)
    double fmin = 1.0;                   // smallest size factor
    bool small_angle = false;            // the 00l row from l = 0 (control::PlateShape::small_angle)
    bool gaussian = false;               // the plate's transform taken as a Gaussian (control::PlateKind)
    bool hexagon = false;                // the plate a hexagon (control::PlateKind)
    std::vector<double> laue;            // incoherent intensity at the cell centres
    std::vector<double> factor, weight;  // sizes (factors of the widths) and their area weights
};
// Builds the grid of a request; false, with a line, when the model's
// scattering cannot weight a shifted point (unknown radiation).  rod_reach
// is the largest in-plane |g| (1/A) of a rod that can add to the scan.
bool shape_grid(const Scan& scan, ShapeGrid& grid, double& rod_reach);
// The intensity of one rod on the grid: the source range it must be
// integrated over, the step deposit, and the spreading into the bins.
class ShapedRod {
public:
    // `channels` derivative channels are collected beside the intensity.
    ShapedRod(const ShapeGrid& grid, int h, int k, int channels = 0);
    double s_begin() const { return s_begin_; }
    double s_end() const { return s_end_; }
    // Adds x, the rod's intensity integrated over a step of width `width`
    // (in s) whose intensity-weighted mean is s_mean (scattering factors
    // taken there), as a box of that width around s_mean.
    void add(double s_mean, double width, double x);
    // The derivative of that deposit in channel c: dx, the derivative of x,
    // put where x is, and `move` = x d(s_mean), the box moving with its mean.
    void add_channel(int c, double s_mean, double width, double dx, double move);
    // Spreads the collected intensity by the shape transform and adds it,
    // weighted by the angle factor where it lands and times `weight`, into
    // out(1..imax).  False for an unknown radiation (with a line).
    bool finish(const Scan& scan, double weight, Spectrum& out);
    // The same spreading, with the kernel finish built, of channel c into
    // out (after finish).
    void finish_channel(int c, const Scan& scan, double weight, Spectrum& out);

private:
    void spread(const double* src, const Scan& scan, double weight, Spectrum& out);
    double laue_at(double s, double& slope) const;
    void share(double* dst, double s_mean, double width, double y, int* i0 = nullptr, int* i1 = nullptr) const;
    const ShapeGrid& grid_;
    double g0_;         // |g| of the rod
    double diam_;       // plate diameter along g (the 00l row: the mean one), A; 0: no spreading
    double psi_ = 0.0;  // a hexagon's direction of g in its regular outline, folded into [0, pi/6]
    bool row00_;
    double s_begin_ = 0.0, s_end_ = 0.0;
    int channels_ = 0;
    long long f_lo_ = 0, k_lo_ = 0, k_hi_ = -1;  // kernel offsets built by finish (k_hi_ < k_lo_: none)
    std::vector<double>& src_;
    std::vector<double>& chan_;  // the channels' sources, one grid after another
};
// The lateral-size profile of one rod: off without finite widths; for the
// 00l row the mean square lateral spread (1/A^2), for the other rods the
// standard deviation of the spread along the rod's in-plane vector (1/A)
// and that vector's length q_par (1/A).
struct Lateral {
    bool active;
    bool row00;
    double q_par;
    double width;
};
Lateral lateral_of(int h, int k);
// Adds x, scattered uniformly into [ta, tb] (theta, radians), spread by the
// lateral profile and integrated over each bin, into out(1..imax).
void spread_step(const Lateral& lat, double ta, double tb, double x, const Scan& scan, Spectrum& out);
// Adds x, scattered uniformly into a box of width wbox (0: a point) around
// the angle theta (radians), spread by the lateral profile, into out(1..imax)
// sampled at the bin centres with a triangular window of half-width one step
// (the centred deposit rule).
void deposit_centred(const Lateral& lat, double theta, double wbox, double x, const Scan& scan, Spectrum& out);

// Adds the intensity of one rod into `out`; rod_piece only that of the
// steps j_from <= j < j_to (step j ends at the far edge of bin j + 1).
bool rod_spectrum(const Rod& rod, const Scan& scan, IntegFn fn, Spectrum& out);
bool rod_piece(const Rod& rod, const Scan& scan, IntegFn fn, Spectrum& out, int j_from, int j_to);

// Receives the contributions of the rods of a powder spectrum: begin with
// the rods in the order they are added (false refuses the request), then
// add(r, part, lo, hi) in that order with rod r's contributions
// part(1..imax), zero outside the bins lo..hi (multiplicity, angle factors
// and lateral spreading applied): one call or several for each rod (its
// pieces along l, in order).
struct RodSink {
    virtual bool begin(const std::vector<Rod>& rods, int imax) = 0;
    virtual void add(long long r, const Spectrum& part, int lo, int hi) = 0;
    virtual ~RodSink() = default;
};

// Powder spectrum.  name is the 7-character root name (not used).
bool getspc(IntegFn fn, const char* name);
bool getspc_with(IntegFn fn, RodSink* sink);
// Module routine: prepares the model, computes the spectrum and copies its
// first nsadp values into sadp (nsadp already checked against max_spectrum).
void pygetspc(const int* cntrls, int nsadp, double* sadp);
// The request of pygetspc without the copy, rods also handed to `sink`
// (may be null); true when the spectrum was computed.
bool powder_request(RodSink* sink);
// The spectrum of a model already prepared (powder_request after its
// preparation), over the scan set now; true when it was computed.
bool prepared_spectrum(RodSink* sink);
// The number of bins of the scan set now (0 when it is not a usable grid).
long long spectrum_bins();

}  // namespace plyxis
