"""Thickness distributions of finite stacks: the relative numbers of
crystallites of 1, 2, ... layers that the engine module's
``set_thickness_weights`` takes.

A population of crystallites with p(N) crystallites of N layers scatters,
per layer, the sum of p(N) N I_N over the sum of p(N) N, I_N the intensity
per layer of a stack of N layers (see docs/physics.md, "Thickness
distributions").  Its 00l lines have an integral breadth in l of 1 / <N>_v,
<N>_v = sum p N^2 / sum p N the layer-weighted mean count.
"""

from __future__ import annotations

import math

import numpy as np
from scipy import stats

# The largest layer count of a finite statistical stack.
MAX_COUNT = 1022
# Mass of the log-normal tail left out beyond the last count: small enough
# that moving the cut by one count (as the mean or width change) changes the
# pattern by far less than any refinement can see.
TAIL = 1e-12


def lognormal_weights(mean: float, sigma: float) -> np.ndarray:
    """Relative numbers of crystallites of 1..Nmax layers for a layer count N
    whose logarithm is normal with standard deviation ``sigma`` and whose
    number-weighted mean is ``mean`` layers (ln N has the mean
    ln(mean) - sigma^2 / 2).

    Each count N takes the probability of [N - 1/2, N + 1/2) (count 1 all of
    [0, 3/2)), so the weights vary smoothly with mean and sigma, which may be
    refined as continuous numbers; Nmax is the first count beyond which the
    tail holds less than 1e-12 of the crystallites.  Refused (ValueError) for a
    mean below 1 or a sigma not above 0 (or not finite), and for a
    distribution that reaches beyond 1022 layers.
    """
    if not (math.isfinite(mean) and mean >= 1.0):
        raise ValueError(f"a log-normal thickness distribution needs a mean of at least 1 layer, not {mean!r}")
    if not (math.isfinite(sigma) and sigma > 0.0):
        raise ValueError(f"a log-normal thickness distribution needs a width sigma above 0, not {sigma!r}")
    dist = stats.lognorm(s=sigma, scale=math.exp(math.log(mean) - 0.5 * sigma * sigma))
    top = float(dist.isf(TAIL))
    nmax = max(1, math.ceil(top - 0.5))
    if nmax > MAX_COUNT:
        raise ValueError(
            f"a log-normal thickness distribution of mean {mean:g} and sigma {sigma:g} reaches "
            f"{nmax} layers, beyond the limit of {MAX_COUNT}"
        )
    lower = np.arange(nmax) + 0.5
    lower[0] = 0.0
    upper = np.arange(1, nmax + 1) + 0.5
    # Below the median as a difference of the distribution function, above it
    # of its complement, so that no weight loses its digits near 1.
    below = dist.cdf(upper) - dist.cdf(lower)
    above = dist.sf(lower) - dist.sf(upper)
    weights: np.ndarray = np.maximum(np.where(dist.cdf(lower) < 0.5, below, above), 0.0)
    return weights


def layer_mean(weights: np.ndarray) -> float:
    """<N>_v = sum p N^2 / sum p N of the relative crystallite numbers
    ``weights`` of 1..len layers: the peak of a 00l line per layer, in units
    of the layer's own intensity, and the reciprocal of its integral breadth
    in l."""
    p = np.asarray(weights, float)
    n = np.arange(1, len(p) + 1)
    return float(np.sum(p * n * n) / np.sum(p * n))
