// The powder pattern with its derivatives with respect to stacking
// probabilities and stacking vectors (see kernel/gradient.h for the
// parameters).
//
// Contract:
//  - powder_derivatives runs the request of pygetspc (metric, damping,
//    preparation, the spectrum with aglq16 on the thread pool) on the wedge
//    of the point group -1 (Friedel's law, which every parameter keeps: a
//    derivative along a parameter that breaks a higher symmetry of the model
//    would be wrong on that symmetry's wedge); the loaded model's declared
//    group is replaced by -1, so the model is loaded again before the next
//    request, as after every request.  With `own_wedge` the model's own
//    group (declared, or found by the search) is kept: sound only when every
//    parameter's direction keeps that group (a caller that moves several
//    probabilities together, as a fault probability does, checks that the
//    moved model has the same group); the rod list is then the wedge's, a
//    third to a twelfth of the -1 wedge's for hexagonal layers.
//    Every rod is integrated as a streak
//    (full_shrp, the default of pygetclay), so that a line moving with a
//    parameter moves inside the integrand.
//  - Every derivative channel is integrated over the subdivision the
//    adaptive rule chose from the intensity itself, step by step, with the
//    same 16-point rules, angle factor and deposit (lateral spreading,
//    centred bins): the channels are the derivatives of the computed pattern
//    for that subdivision.  Under the centred rule a step's mean angle moves
//    with the parameters; its derivative (from the same angle moments) moves
//    the deposit, whose derivative with respect to the angle is taken as a
//    central difference of the deposit itself over 1e-3 of a step.
//  - On return (true), spec(1..imax) holds the pattern, `d` (count × imax,
//    parameter-major) its derivatives, `row00` the part of the 00l row and
//    `d_row00` the 00l row's part of every derivative (preferred
//    orientation scales the 00l row apart from the other rods).  With
//    `by_group`, also the rod groups of bygroup.h (groups in ascending q0,
//    each with its representative rod, its number of rods and its part of
//    the pattern, `groups.parts`, groups × imax) and `d_groups`, each
//    group's part of every derivative (groups × count × imax: group-major,
//    then parameter): preferred orientation scales each group by its own
//    factor, so a fit needs each group's derivative apart.  A group's
//    derivative sums its rods in rod order, so the groups add up to `d` to
//    rounding.  Every one is the same for every thread count, bit for bit.
//    False, with `why` set, when a parameter cannot be served, the
//    preparation fails or the spectrum fails (console lines say which);
//    `refused` then lists (0-based) every parameter refused on its own (a
//    caller may ask again without them), and is empty when the refusal is
//    of the whole request.
#pragma once

#include <string>
#include <vector>

#include "bygroup.h"
#include "powder.h"

namespace plyxis {

struct PowderGradient {
    int imax = 0;
    std::vector<double> d, row00, d_row00;
    RodGroups groups;
    std::vector<double> d_groups;
    std::vector<int> refused;
};

bool powder_derivatives(const std::vector<GradParam>& params, PowderGradient& out, std::string& why,
                        bool own_wedge = false, bool by_group = false);

// Inside a derivative request (null otherwise): the channels of the rod
// computed on this thread, used by the rod integration of spectrum.cpp.
struct GradRod;
GradRod* gradient_rod();
// The derivative pass of one integration step [la, lb] of rod (h, k), over
// the leaves the adaptive rule left in the thread's GradRod.  Leaves the
// channel integrals dx, dw, da in the GradRod.
bool gradient_step(GradRod& g, int h, int k);
// The same, also leaving the derivatives of the step's spread moments about
// the angle `ref` (see AngleMoment; 3 per parameter) in gradient_dspread.
bool gradient_step(GradRod& g, int h, int k, double ref);
double* gradient_dspread(GradRod& g);
double* gradient_dx(GradRod& g);
double* gradient_dw(GradRod& g);
double* gradient_da(GradRod& g);
Leaves& gradient_leaves(GradRod& g);
int gradient_count(const GradRod& g);
FArray<real, max_spectrum>& gradient_channel(GradRod& g, int p);

// The 00l row starts at l = 1/(4 Zmax) (Zmax the largest |Rz| of a
// transition that occurs; see origin_start): where that start lies inside
// what the row integrates, a stacking height that attains Zmax moves it,
// a move the channels do not follow (and at a tie of heights the pattern
// has a kink there).  True, with the request's reason set (the binding
// raises it), when such a height is among the parameters: the request is refused.
bool gradient_refuse_origin();

// Hooks of the rod loop: before and after piece r on its worker thread,
// and when piece r is added into the pattern (in order).
bool gradient_active();
// The pieces the rod loop computes, each given by the index of its rod in
// the list the sink received; false when the memory for them is not to be had.
bool gradient_pieces(const std::vector<long long>& rod_of_piece);
void gradient_rod_begin();
void gradient_rod_end(long long r, bool origin);
void gradient_commit(long long r, const FArray<real, max_spectrum>& part, int lo, int hi);

}  // namespace plyxis
