"""How much the interference between neighbouring rods moves the lines of a
small plate: an independent calculation for perfect fcc stacks.

A plate of N close-packed layers, each the hexagonal net shifted by its
stacking vector and cut by the same disc of diameter D about the stacking
axis (the crystallite of benchmarks/validate_debye.py), scatters with the
amplitude

    A(q) = sum_m a_{o(m)}(q_par) exp(2 pi i q_z z_m),

where a_o is the sum of exp(2 pi i q_par . r) over the net points of offset
class o inside the disc.  By Poisson's summation a_o = (1/A_c) sum_G
S(q_par - G) exp(2 pi i G . t_o), with S the continuous disc's transform, so

    exact:        |A|^2 = |(1/A_c) sum_G S(q_par - G) F_G(q_z)|^2,
    rods alone:   (1/A_c^2) sum_G |S(q_par - G)|^2 |F_G(q_z)|^2,

F_G(q_z) = sum_m exp(2 pi i (G . t_m + q_z z_m)) the rod's stacking
amplitude.  The second is the independent-rod model (each rod spread by the
plate's own transform, no cross terms between rods), the first the exact
kinematic intensity, equal to the Debye equation of the same crystallite
(checked here against benchmarks/validate_debye.py's own, independent code).
Both are averaged over the powder sphere (Gauss-Legendre in cos(beta) and
the trapezoidal rule in the azimuth over the 3-fold wedge, with Friedel's
symmetry for q_z < 0), with Cu's form factor, its temperature factor and
(1 + cos^2 2 theta), pointwise at 2-theta.  "exact" takes a_o directly (a
type-3 non-uniform FFT over the net points, finufft); "rods alone" sums the
rods within 1.2 1/A of the sphere with S the disc of the same area as the
mean number of points per layer.

That is one crystallite, the disc centred on a net point.  A powder holds
crystallites cut at every lateral position x0 of the disc's centre: with the
centre at x0 the amplitude's rod G carries exp(-2 pi i G . x0), and the cross
terms' exp(-2 pi i (G - G') . x0) averages to zero over the net's cell, so
the powder's exact intensity is the rods alone.  --grid K averages the exact
intensity over the centres (i / K, j / K) of the cell (one type-3 transform
with K^2 strength vectors, the points' indicators for each centre): over
that grid the cross terms cancel except those of rods K rows apart, so the
rods-alone column converges to zero as K grows; on that grid the Debye
column is the powder's (validate_debye's mean pair counts), and the last
columns compare the two on one absolute scale, summed over the range and at
the line's top (rods alone with the disc of diameter D itself, whose area
over the cell's is the mean number of points per layer).

It prints, per line, the position (vertex of a parabola over the points where
the exact curve is above 0.8 of its top: validate_debye.fitted_top) of the
exact curve, and the differences rods alone - exact (the interference) and
exact - Debye (the check, a few 1e-4 degrees at most).

    PYTHONPATH=/tmp/plyxis-build-NAME:python python3 benchmarks/rod_interference.py [--d 30] [--n 12,40]
        [--grid 0,2,4]

About a minute per case and grid point (K^2 centres cost little more than one).
"""

from __future__ import annotations

import argparse
import math

import finufft
import numpy as np
from scipy.special import j1, roots_legendre

import validate_debye as vd
from plyxis import Model, scattering

LINES = {"111": 43.32, "200": 50.45, "220": 74.13, "311": 89.94, "222": 95.15, "400": 116.93, "331": 136.50}


def centres(grid):
    """Lateral positions x0 of the disc's centre (x, y in A): the net point
    alone (grid 0), or the grid (i / K, j / K) of fractions of the cell, K =
    grid.  That grid is invariant under the net's three-fold axis, so the
    sphere's 3-fold wedge still averages it; and the mean of exp(-2 pi i (G -
    G') . x0) over it is 1 where G - G' is K times a reciprocal vector and 0
    otherwise, so it keeps only the cross terms of rods K rows apart."""
    g = math.radians(120.0)
    k = max(grid, 1)
    u, v = np.meshgrid(np.arange(k) / k, np.arange(k) / k, indexing="ij")
    u, v = u.ravel(), v.ravel()
    return np.column_stack([vd.A_NET * (u + math.cos(g) * v), vd.A_NET * math.sin(g) * v])


def plate(diameter, x0):
    """The net points of the three offset classes near the disc (x, y in A),
    the indicator of each point inside the disc about each centre of x0 (rows:
    the centres), and the class offsets t_o (A)."""
    g = math.radians(120.0)
    m = int(diameter / vd.A_NET) + 5
    i, j = np.meshgrid(np.arange(-m, m + 1), np.arange(-m, m + 1), indexing="ij")
    pts, offs = [], []
    for o in range(3):
        fx, fy = i + (2 * o % 3) / 3, j + (o % 3) / 3
        x = vd.A_NET * (fx + math.cos(g) * fy)
        y = vd.A_NET * math.sin(g) * fy
        near = vd.inside(x, y, diameter + 4 * vd.A_NET, "disc")
        x, y = x[near], y[near]
        keep = np.array([vd.inside(x - cx, y - cy, diameter, "disc") for cx, cy in x0], float)
        pts.append((x, y, keep))
        ox, oy = (2 * o % 3) / 3, (o % 3) / 3
        offs.append((vd.A_NET * (ox + math.cos(g) * oy), vd.A_NET * math.sin(g) * oy))
    return pts, offs


def reciprocal_rows(qmax):
    """In-plane reciprocal vectors G (1/A) of the net with |G| <= qmax."""
    a = vd.A_NET
    b1 = np.array([1 / a, 1 / (a * math.sqrt(3))])
    b2 = np.array([0.0, 2 / (a * math.sqrt(3))])
    n = int(qmax * a) + 2
    h, k = np.meshgrid(np.arange(-n, n + 1), np.arange(-n, n + 1), indexing="ij")
    gv = h.ravel()[:, None] * b1 + k.ravel()[:, None] * b2
    return gv[np.hypot(gv[:, 0], gv[:, 1]) <= qmax]


def sphere(n_mu, n_phi):
    """Directions over cos(beta) in [0, 1] (Gauss-Legendre) and the azimuth in
    [0, 2 pi / 3) (trapezoidal), with their weights (sum 1)."""
    mu, wmu = roots_legendre(n_mu)
    mu, wmu = 0.5 * (mu + 1), 0.5 * wmu
    phi = (np.arange(n_phi) + 0.5) * (2 * math.pi / 3) / n_phi
    mu_g, phi_g = np.meshgrid(mu, phi, indexing="ij")
    w = np.repeat(wmu[:, None] / n_phi, n_phi, axis=1)
    st = np.sqrt(1 - mu_g * mu_g)
    return (st * np.cos(phi_g)).ravel(), (st * np.sin(phi_g)).ravel(), mu_g.ravel(), w.ravel()


def patterns(two_theta, diameter, layers, lam, c, n_mu, n_phi, grid=0):
    """Exact and rods-alone powder patterns of the perfect fcc plate; the
    exact one of the disc centred on a net point (grid 0) or averaged over
    the centres of the K x K grid (grid = K)."""
    x0 = centres(grid)
    pts, offs = plate(diameter, x0)
    a_cell = vd.A_NET * vd.A_NET * math.sqrt(3) / 2
    if grid:
        d_eff = diameter  # the mean number of points per layer is the disc's area over the cell's
    else:
        count = np.mean([p[2].sum() for p in pts])  # ABC: the classes equally often
        d_eff = math.sqrt(count * a_cell * 4 / math.pi)
    area = math.pi * d_eff * d_eff / 4
    ux, uy, uz, w = sphere(n_mu, n_phi)
    z = np.arange(layers) * c
    cls = np.arange(layers) % 3
    coeff = np.array(scattering.xray_coefficients("Cu"), float)
    exact, rods = [], []
    for tt in two_theta:
        q = 2 * math.sin(math.radians(tt / 2)) / lam
        qx, qy, qz = q * ux, q * uy, q * uz
        phase = np.exp(2j * math.pi * np.outer(qz, z))  # (dirs, layers)
        amp = np.zeros((len(x0), len(qx)), complex)
        for o in range(3):
            x, y, keep = pts[o]
            a_o = finufft.nufft2d3(2 * math.pi * x, 2 * math.pi * y, keep.astype(complex), qx, qy, eps=1e-12)
            amp += np.reshape(a_o, (len(x0), len(qx))) * phase[:, cls == o].sum(axis=1)
        i_exact = np.sum(w * np.abs(amp) ** 2) / len(x0)
        total = 0.0
        for gx, gy in reciprocal_rows(q + 1.2):
            k = np.hypot(qx - gx, qy - gy)
            u = math.pi * d_eff * k
            s = np.where(u > 1e-8, 2 * j1(u) / np.where(u > 1e-8, u, 1.0), 1.0) * area
            t = np.array([gx * offs[o][0] + gy * offs[o][1] for o in cls])
            f_g = (np.exp(2j * math.pi * t)[None, :] * phase).sum(axis=1)
            total += np.sum(w * s * s * np.abs(f_g) ** 2)
        i_rods = total / (a_cell * a_cell)
        st = q / 2
        f = sum(coeff[2 * n] * math.exp(-coeff[2 * n + 1] * st * st) for n in range(4)) + coeff[8]
        lp = f * f * math.exp(-2 * vd.B_ISO * st * st) * (1 + math.cos(math.radians(tt)) ** 2)
        exact.append(i_exact * lp)
        rods.append(i_rods * lp)
    return np.array(exact), np.array(rods)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--d", default="30", help="disc diameters, Angstrom")
    ap.add_argument("--n", default="12,40", help="layer counts")
    ap.add_argument("--lines", default="222,400,331")
    ap.add_argument("--half", type=float, default=0.6, help="half range about each line, degrees")
    ap.add_argument("--step", type=float, default=vd.STEP, help="step of 2-theta, degrees")
    ap.add_argument(
        "--grid",
        default="0",
        help="disc centres: 0 the net point alone, K the K x K grid over the cell (the powder's "
        "crystallites cut at every lateral position as K grows); a list compares several",
    )
    args = ap.parse_args()
    model = Model.from_toml(vd.MODELS["fcc"])
    model.parameters["alpha"] = 0.0
    res = model.validate()
    lam, c = res.wavelength, float(res.cell[2])
    print(
        f"{'D':>5s} {'N':>4s} {'line':>5s} {'K':>2s} {'exact':>9s} {'rods-exact':>11s} {'exact-Debye':>12s} "
        f"{'rods/exact-1':>13s} {'at top':>9s}"
    )
    for d in [float(v) for v in args.d.split(",")]:
        for n in [int(v) for v in args.n.split(",")]:
            n_mu = max(300, 40 * n)  # > 10 points per 1/(N c) along q_z at q ~ 1.2
            n_phi = max(360, int(14 * d))  # > 10 points per 1/D across at q ~ 1.2
            for grid in [int(v) for v in args.grid.split(",")]:
                # The Debye side of the same crystallites: the one centred
                # cut, or the powder's (every lateral position, exactly).
                debye = vd.debye_pattern("fcc", 0.0, d, n, lam, cut="ensemble" if grid else "centred")
                for name in args.lines.split(","):
                    # The line's top on the Debye curve (a small plate's lines
                    # sit off their Bragg angles), and the range about it.
                    wide = np.arange(LINES[name] - 1.0, LINES[name] + 1.0 + 1e-9, vd.STEP)
                    centre = float(wide[np.argmax(debye(wide))])
                    x = np.round(np.arange(centre - args.half, centre + args.half + 1e-9, args.step), 6)
                    exact, rods = patterns(x, d, n, lam, c, n_mu, n_phi, grid)
                    y_d = debye(x)
                    k = np.sum(exact * y_d) / np.sum(y_d * y_d)
                    tops = vd.fitted_top(x, exact, (exact, rods / np.max(rods) * np.max(exact), k * y_d), centre)
                    # On one absolute scale: the rods alone are the ensemble's
                    # intensity itself, not only its shape (over the range,
                    # and at the top).
                    ratio = np.sum(rods) / np.sum(exact) - 1
                    at_top = rods[np.argmax(exact)] / np.max(exact) - 1
                    if tops is None:
                        print(f"{d:5.0f} {n:4d} {name:>5s} {grid:2d}  no top within the range")
                        continue
                    e, r, db = tops
                    print(
                        f"{d:5.0f} {n:4d} {name:>5s} {grid:2d} {e:9.4f} {r - e:+11.4f} {e - db:+12.4f} "
                        f"{ratio:+13.2e} {at_top:+9.2e}",
                        flush=True,
                    )


if __name__ == "__main__":
    main()
