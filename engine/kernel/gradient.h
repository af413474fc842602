// Derivatives of the intensity per layer with respect to the stacking
// parameters, from the recursion itself.
//
// Parameters, each an independent entry of the model's tables:
//  - alpha (from, to): the probability l_alpha(to, from) that a layer of
//    type `from` is followed by one of type `to`.  The entries of one
//    layer type are taken apart: a caller that keeps each type's outgoing
//    probabilities summing to one combines their derivatives by the chain
//    rule (e.g. d/dp of alpha(1,2) = p, alpha(1,1) = 1 − p is
//    D(1,2) − D(1,1)).
//  - r (from, to, component): component 1, 2 or 3 of the stacking vector
//    l_r(·, to, from) of that transition, in fractions of a, b and c.
//
// Infinite statistical stack: with T the stacking matrix, s = (I − T)⁻¹ f
// and I = Σ g (2 Re(conj f s) − |f|²),
//   dI = 2 Re(wᴴ dT s) + Σ dg (2 Re(conj f s) − |f|²),
// w = (I − T)⁻ᴴ (g∘f): one more solve with the factors of the same matrix
// gives the derivatives of every parameter at a point (dT has a single
// entry per parameter).  dg/dalpha comes from the layer-fraction system
// (gradient_setup).
// Explicit sequence: ψ by Horner's scheme with its derivatives along
// (dψ picks up 2πi q_c ψ at every occurrence of the transition), I = |ψ|²/N.
// Finite statistical stacks are not covered (gradient_setup refuses them).
#pragma once

#include <string>
#include <vector>

#include "../state/state.h"

namespace plyxis {

struct GradParam {
    enum Kind { alpha, r } kind;
    int from, to;   // layer types 1..n_layers
    int component;  // 1..3 for r; 0 for alpha
};

// What the point routine needs: the parameters and dg(i)/dp of each.
struct GradSetup {
    std::vector<GradParam> params;
    std::vector<double> dg;  // params.size() × max_layers, dg[p * max_layers + i − 1]
    // After a refusal: the indices (0-based) of every parameter refused on
    // its own, so that a caller can ask again without them; empty when the
    // refusal is of the whole request (the stack, the request's size).
    std::vector<int> refused;
    int count() const { return int(params.size()); }
};

// Checks the parameters against the prepared model and fills dg; an empty
// string when they can be served, else the reason (of the first refused
// parameter, with every refused one listed in setup.refused).
std::string gradient_setup(GradSetup& setup);

// The intensity y and its derivatives dy(0..count − 1) at point `column`
// (1..16) of the rule last given to rule_phases, with form factors f; the
// same model paths as intens_rule / inten2.  False on a singular system.
bool intens_gradient(const LayerVec& f, int h, int k, double l, int column, const GradSetup& setup, double& y,
                     double* dy);

}  // namespace plyxis
