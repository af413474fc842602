"""Validation of the lateral-size and stacking-fault powder pattern against the
Debye scattering equation of explicit crystallites.

Copper as close-packed layers (the bundled fcc example): disc-shaped
crystallites of diameter D and N layers, the layer sequence of each drawn
from the example's Markov chain.  For every crystallite the atoms are placed
explicitly (each layer a disc of the close-packed net, shifted laterally by
the stacking vectors), the pair distances are histogrammed, and the
orientation-averaged intensity follows from the Debye equation

    I(Q) = f(Q)^2 exp(-2 B s^2) [N_atoms + 2 sum_{i<j} sin(Q r_ij) / (Q r_ij)],

with Q = 4 pi sin(theta) / lambda and s = sin(theta) / lambda.  The average
over the crystallites is compared with the pattern the engine computes for a
finite statistical stack of N layers with lateral widths D.

A powder pattern binned at a fixed step of theta is proportional to
<I(Q)> (1 + cos^2 2 theta): the Lorentz factor of the engine undoes the Q^2
of the Debye-Scherrer shell, so the Debye side is multiplied by the
polarisation factor only and one scale is fitted by least squares.  The
residual over 37-100 degrees 2-theta is reported as

    R = sum |y_engine - k y_debye| / sum y_engine

and as the root-mean-square form sqrt(sum (y_e - k y_d)^2 / sum y_e^2).

    PYTHONPATH=/tmp/plyxis-build-NAME:python python3 benchmarks/validate_debye.py [--quick]

Not part of the test suite: it takes about a minute.
"""

from __future__ import annotations

import argparse
import math
import pathlib
import time

import numpy as np

import plyxis
from plyxis import Model, Stacking, TwoTheta, Widths, scattering

EXAMPLE = pathlib.Path(plyxis.__file__).parent / "examples" / "fcc-deformation-faults.toml"
DR = 0.002  # Angstrom, pair-distance histogram bin


def crystallite(rng, prob, vectors, start_fractions, a, c, layers, diameter):
    """Cartesian atom positions of one disc-shaped crystallite: layer types drawn
    from the chain, each layer the close-packed net within the disc, shifted by
    the accumulated stacking vectors (fractions of a, b and c)."""
    n_types = len(prob)
    t = rng.choice(n_types, p=start_fractions)
    offset = np.zeros(3)
    radius = diameter / 2
    m = int(radius / a) + 3
    i, j = np.meshgrid(np.arange(-m, m + 1), np.arange(-m, m + 1), indexing="ij")
    i, j = i.ravel().astype(float), j.ravel().astype(float)
    g = math.radians(120.0)
    out = []
    for _ in range(layers):
        fx, fy = i + offset[0], j + offset[1]
        x = a * fx + a * math.cos(g) * fy
        y = a * math.sin(g) * fy
        keep = x * x + y * y <= radius * radius
        out.append(np.column_stack([x[keep], y[keep], np.full(keep.sum(), offset[2] * c)]))
        nxt = rng.choice(n_types, p=prob[t])
        offset = offset + np.asarray(vectors[t][nxt], float)
        offset[:2] -= np.floor(offset[:2])
        t = nxt
    return np.vstack(out)


def distance_histogram(xyz, rmax):
    """Counts of pair distances i < j in bins of DR up to rmax."""
    counts = np.zeros(int(rmax / DR) + 2)
    n = len(xyz)
    block = max(1, 4_000_000 // n)
    for s in range(0, n, block):
        d = xyz[s : s + block, None, :] - xyz[None, :, :]
        r = np.sqrt(np.einsum("ijk,ijk->ij", d, d))
        rows = np.arange(s, min(s + block, n))[:, None]
        upper = np.arange(n)[None, :] > rows
        counts += np.bincount((r[upper] / DR + 0.5).astype(np.int64), minlength=len(counts))[: len(counts)]
    return counts


def debye(two_theta, lam, counts, n_atoms, coeff, b):
    th = np.radians(two_theta / 2)
    s = np.sin(th) / lam
    q = 4 * np.pi * s
    r = np.arange(len(counts)) * DR
    nz = np.flatnonzero(counts)
    r, w = r[nz], counts[nz]
    total = np.empty_like(q)
    for k, qk in enumerate(q):
        x = qk * r
        total[k] = n_atoms + 2 * np.sum(w * np.sin(x) / x)
    a, bb, c = coeff[0:8:2], coeff[1:8:2], coeff[8]
    f = sum(ai * np.exp(-bi * s * s) for ai, bi in zip(a, bb)) + c
    return total * f * f * np.exp(-2 * b * s * s)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer crystallites (a rough figure in seconds)")
    ap.add_argument("--alpha", type=float, default=0.1)
    ap.add_argument("--diameter", type=float, default=60.0, help="disc diameter, Angstrom")
    ap.add_argument("--layers", type=int, default=24)
    ap.add_argument("--count", type=int, default=24, help="crystallites averaged")
    args = ap.parse_args()
    count = 4 if args.quick else args.count

    model = Model.load(EXAMPLE)
    model.parameters["alpha"] = args.alpha
    model.stacking = Stacking.finite(args.layers)
    model.widths = Widths(args.diameter * 1e-4, args.diameter * 1e-4)
    model.profile = None
    model.two_theta = TwoTheta(37.0, 100.0, 0.05)
    res = model.validate()
    lam = res.wavelength

    t0 = time.time()
    pattern = model.powder()
    t_engine = time.time() - t0
    step = pattern.step
    # Old patterns (no convention in the metadata) put each value at the start of its step.
    centre = pattern.two_theta if "two_theta_convention" in pattern.metadata else pattern.two_theta + step / 2
    y_engine = pattern.raw

    prob = np.array(res.probability, float)
    prob = prob / prob.sum(axis=1, keepdims=True)
    w, v = np.linalg.eig(prob.T)
    start = np.real(v[:, np.argmin(np.abs(w - 1))])
    start = start / start.sum()
    a, c = float(model.cell.a), float(model.cell.c)
    atom = model.layers[0].atoms[0]
    coeff = np.array(scattering.xray_coefficients(atom.type), float)
    rmax = math.hypot(args.diameter, args.layers * c) + 1.0

    rng = np.random.default_rng(2026)
    t0 = time.time()
    y_debye = np.zeros_like(centre)
    for _ in range(count):
        xyz = crystallite(rng, prob, res.vector, start, a, c, args.layers, args.diameter)
        y_debye += debye(centre, lam, distance_histogram(xyz, rmax), len(xyz), coeff, float(atom.b))
    y_debye /= count
    y_debye *= 1 + np.cos(np.radians(centre)) ** 2
    t_debye = time.time() - t0

    k = np.sum(y_engine * y_debye) / np.sum(y_debye * y_debye)
    resid = y_engine - k * y_debye
    r_abs = np.sum(np.abs(resid)) / np.sum(y_engine)
    r_rms = math.sqrt(np.sum(resid**2) / np.sum(y_engine**2))
    print(
        f"Cu discs D = {args.diameter} A, N = {args.layers} layers, alpha = {args.alpha}, "
        f"{count} crystallites (Debye {t_debye:.1f} s, engine {t_engine:.2f} s)"
    )
    print(f"R (sum |dy| / sum y) over 37-100 deg: {r_abs:.4f}")
    print(f"R (rms)                             : {r_rms:.4f}")
    for lo, hi, name in ((42.0, 45.0, "111"), (49.0, 52.0, "200"), (72.0, 76.0, "220"), (88.0, 92.0, "311")):
        sel = (centre >= lo) & (centre < hi)
        print(f"  {name}: engine/Debye integrated ratio {y_engine[sel].sum() / (k * y_debye[sel].sum()):.4f}")


if __name__ == "__main__":
    main()
