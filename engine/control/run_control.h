// Run control of long requests: progress, cancellation and the thread count.
//
// A pattern request announces its amount of work with begin() and reports
// each finished unit (a rod, or a step of a rod) with advance(); a host on
// another thread reads done() and total() while the request runs, and may
// ask it to stop with request_cancel().  The rod loops test cancelled()
// between rods and between steps; a cancelled request ends like a failed one
// (ok false, one console line) and leaves its outputs cleared.  Every
// function is safe to call from any thread; cancelled() is one relaxed
// atomic load, cheap enough for the innermost loop of a rod.
//
// The thread count of the rod loops: set_threads(n) with n >= 1 fixes it;
// n = 0 (the default) means the value of the environment variable
// PLYXIS_THREADS when it is a positive integer, else the number of cores
// the process may run on.
//
// The deposit rule of the powder spectrum: by default (centred() false) bin
// i holds exactly the intensity scattered into its step [2theta_i, 2theta_i
// + step).  set_centred(true) makes each bin the intensity sampled at the
// bin's centre with a triangular window of half-width one step: every step
// of a rod puts its intensity at its mean angle and shares it between the
// bins by that window, so a line narrower than a step keeps its centroid
// (see docs/conventions.md).  A host that reports values at the middle of
// their steps switches it on; the pattern's total is the same in both.
//
// The cause of a failed request, where the engine can name it beyond its
// console lines (note_failure at the point of failure; the first noted
// cause stands until clear_failure): a host turns it into a status.
//
// The lateral shape of the crystallites (plate_shape): a plate whose
// outline is a disc (an ellipse for unequal widths) with the widths of the
// request, its exact shape transform spread over the powder sphere (the
// friendly layer's module sets it at initialisation); a regular hexagon with
// an edge along a, of width across flats wb (the affine image for unequal
// widths), through its exact transform likewise; or, by default, the
// Gaussian approximation of that transform.  A size distribution is
// a list of scale factors of the widths with their number fractions (empty:
// every crystallite has the widths of the request).
#pragma once

#include <vector>

namespace plyxis::control {

enum class PlateKind { disc, gaussian, hexagon };
struct PlateShape {
    PlateKind kind = PlateKind::gaussian;
    std::vector<double> factor, fraction;
    // The small-angle scattering of the crystallite (the 000 node spread by
    // the disc's transform, which the Debye equation holds) is added to the
    // 00l row; by default the row starts above it (see spectrum.cpp).
    bool small_angle = false;
};

void begin(long long total_units);
void advance(long long units = 1);
long long done();
long long total();

void request_cancel();
bool cancelled();

enum class Failure { none, too_many_rods };
void note_failure(Failure why);
Failure failure();
void clear_failure();

void set_threads(int n);
int threads();

void set_centred(bool on);
bool centred();
// A third deposit rule, for a host that spreads the pattern by a profile:
// with set_substeps(n), n = 2..4, every rod without a lateral profile is
// integrated in steps of n bins and each step's intensity is put at the
// centres of its bins with the weights that keep its angle moments 0..n-1,
// so the bins are point masses at their centres with the intensity's own
// first moments and no sampling window (see Scan::sub).  1 (the default)
// leaves the rules above; other values count as 1.
void set_substeps(int n);
int substeps();

// False (nothing changed) when the lists differ in length, are longer than
// max_plate_sizes, or hold a factor that is not a positive finite number or
// a fraction that is negative, not finite, or all of them zero.
inline constexpr int max_plate_sizes = 256;
bool set_plate_shape(const PlateShape& shape);
PlateShape plate_shape();

}  // namespace plyxis::control
