"""Integrated intensities and centroids of powder lines, read off a computed
pattern the way a crystallographer reads a measured one; shared by the
perfect-crystal validation tests and the peer comparison script."""

import numpy as np


def line_windows(pattern, centres, others):
    """Integrated intensity (values x step) and centroid of each line over a
    window centred on its Bragg angle, of half-width 0.45 of the distance to
    the nearest other line (any in `others` but itself) and at most 1 degree.

    Even a perfect crystal's lines have narrow Lorentzian tails (the damping
    of the stacking recursion: half-widths of 0.002-0.009 degrees here), of
    which a fraction of about 2 gamma / (pi w) lies outside a window of
    half-width w; a symmetric window loses a line's own tails much as it
    gains its neighbours', which keeps weak lines next to strong ones within
    a few tenths of a per cent."""
    tt, values, step = pattern.two_theta, pattern.raw, pattern.step
    gaps = np.abs(np.asarray(centres, float)[:, None] - np.asarray(others, float)[None, :])
    gaps[gaps < 1e-9] = np.inf  # the line itself
    half = np.minimum(1.0, 0.45 * gaps.min(axis=1))
    sums, centroids = [], []
    for t, w in zip(centres, half):
        sel = np.abs(tt - t) < w
        sums.append(values[sel].sum() * step)
        centroids.append(np.sum(tt[sel] * values[sel]) / values[sel].sum())
    return np.array(sums), np.array(centroids)
