"""Finite plates through their shape transform, the scan up to 180 degrees, and
integration in the rod's own scale: checked against the Debye equation of a
powder of plates cut from the layers at every lateral position, summed in the
test over the pairs with their mean counts."""

import math
import pathlib
import re

import numpy as np
import pytest

from plyxis import Model, Stacking, TwoTheta, Widths, scattering
from plyxis.examples import example_path

A_NET, B_ISO = 2.5562, 0.55
# The layer spacing of the example itself (a rounded copy moved the lines of
# the pair sum by 1e-3 degrees at high angles).
C_LAYER = float(Model.load(example_path("fcc-deformation-faults")).validate().cell[2])


def fcc_model(alpha, layers=None, diameter=None, scan=(40.0, 55.0, 0.05), **widths):
    model = Model.load(example_path("fcc-deformation-faults"))
    model.parameters["alpha"] = alpha
    model.stacking = Stacking.finite(layers) if layers else Stacking.infinite()
    model.widths = Widths(diameter * 1e-4, diameter * 1e-4, **widths) if diameter else None
    model.profile = None
    model.two_theta = TwoTheta(*scan)
    return model


def overlap(dx, dy, diameter, shape):
    """Area of the outline (a disc of the diameter, or a regular hexagon of
    that width across flats with an edge along a, corners at 0, 60, ...
    degrees) intersected with its own translate by (dx, dy)."""
    if shape == "disc":
        r = diameter / 2
        d = np.minimum(np.hypot(dx, dy), 2 * r)
        return 2 * r * r * np.arccos(d / (2 * r)) - 0.5 * d * np.sqrt(4 * r * r - d * d)
    shapely = pytest.importorskip("shapely")
    a = np.radians(60 * np.arange(6))
    corners = diameter / math.sqrt(3) * np.column_stack([np.cos(a), np.sin(a)])
    moved = shapely.polygons(corners[None] + np.stack([dx, dy], -1)[:, None])
    return shapely.area(shapely.intersection(shapely.Polygon(corners), moved))


def debye_fcc(two_theta, lam, diameter, layers, shape="disc"):
    """Orientation-averaged intensity of a powder of perfect fcc plates (ABC...
    layers cut by one outline of the given diameter, at every lateral
    position relative to the net) times the polarisation factor: the engine's
    powder pattern per step of theta up to one scale.  Averaged over the
    outline's position, the number of pairs between a point of one layer and
    one of another at in-plane difference d is the area of the outline
    intersected with its translate by d over the cell area; layers k apart
    differ by k times the stacking shift (2/3, 1/3) and are N - k pairs."""
    cell = A_NET * A_NET * math.sqrt(3) / 2
    m = int(diameter * 2 / (A_NET * math.sqrt(3))) + 4
    i, j = np.meshgrid(np.arange(-m, m + 1), np.arange(-m, m + 1), indexing="ij")
    g = math.radians(120.0)
    s = np.sin(np.radians(two_theta / 2)) / lam
    q = 4 * np.pi * s
    total = np.zeros_like(q)
    for k in range(layers):
        fx, fy = (i + (2 * k % 3) / 3).ravel(), (j + (k % 3) / 3).ravel()
        x, y = A_NET * (fx + math.cos(g) * fy), A_NET * math.sin(g) * fy
        w = overlap(x, y, diameter, shape) / cell * (layers - k) * (1 if k == 0 else 2)
        keep = w > 0
        r = np.sqrt(x[keep] ** 2 + y[keep] ** 2 + (k * C_LAYER) ** 2)
        qr = np.outer(q, r)
        total += np.sum(w[keep] * np.sinc(qr / np.pi), axis=1)
    c = np.array(scattering.xray_coefficients("Cu"), float)
    f = sum(c[2 * k] * np.exp(-c[2 * k + 1] * s * s) for k in range(4)) + c[8]
    return total * f * f * np.exp(-2 * B_ISO * s * s) * (1 + np.cos(np.radians(two_theta)) ** 2)


def fitted_ratio(model, diameter, layers, fit, shape="disc"):
    pattern = model.powder()
    x, y = pattern.two_theta, pattern.raw
    yd = debye_fcc(x, model.validate().wavelength, diameter, layers, shape)
    sel = (x >= fit[0]) & (x <= fit[1])
    k = np.sum(y[sel] * yd[sel]) / np.sum(yd[sel] ** 2)
    return x, y / (k * yd), y, k * yd


@pytest.mark.parametrize("shape, other, bound", [("disc", "hexagon", 0.004), ("hexagon", "disc", 0.008)])
def test_small_crystallite_equals_debye_equation(shape, other, bound):
    # A powder of 30 A plates of 5 layers: the lines and the intensity between
    # them within a few per cent of the pair sum (with the Gaussian profile of
    # the plate the residual was 0.1 and the valleys 30 % low; the residual is
    # 0.0022 for the disc, 0.0047 for the hexagon); the other outline's
    # crystallites are more than twice as far off.
    model = fcc_model(0.0, layers=5, diameter=30.0, scan=(40.0, 120.0, 0.25), shape=shape)
    x, ratio, y, yd = fitted_ratio(model, 30.0, 5, (40.0, 120.0), shape)
    residual = np.sum(np.abs(y - yd)) / np.sum(y)
    assert residual < bound
    assert np.all(np.abs(ratio - 1) < 0.06)
    _, _, y2, yd2 = fitted_ratio(model, 30.0, 5, (40.0, 120.0), other)
    assert np.sum(np.abs(y2 - yd2)) / np.sum(y2) > 2 * residual


def line_top(x, y_ref, ys, share=0.8):
    """Vertex of the parabola fitted to each curve of ys over the points about
    the reference curve's top where it is above `share` of the top."""
    i = int(np.argmax(y_ref))
    lo = hi = i
    while lo > 0 and y_ref[lo - 1] >= share * y_ref[i]:
        lo -= 1
    while hi < len(x) - 1 and y_ref[hi + 1] >= share * y_ref[i]:
        hi += 1
    assert 0 < lo and hi < len(x) - 1, "the line's top reaches the end of the scan"
    u = x[lo : hi + 1] - x[i]
    return [x[i] - b / (2 * a) for a, b, _ in (np.polyfit(u, y[lo : hi + 1], 2) for y in ys)]


@pytest.mark.parametrize("scan", [(46.0, 55.0, 0.02), (110.0, 124.0, 0.02)], ids=["200", "400"])
def test_small_plate_lines_where_the_debye_equation_has_them(scan):
    # A powder of 30 A plates of 12 layers: the broad 200 and 400 lines lie
    # where the pair sum has them to 0.002 degrees (0.0002 and 0.0009 now).
    # The interference of neighbouring rods, which one crystallite cut about
    # a net point has and the powder averages away, moves 400 by 0.018
    # degrees in that crystallite's pair sum; the Gaussian plate puts the two
    # lines 0.009 and 0.018 degrees off.
    model = fcc_model(0.0, layers=12, diameter=30.0, scan=scan)
    pattern = model.powder()
    x, y = pattern.two_theta, pattern.raw
    yd = debye_fcc(x, model.validate().wavelength, 30.0, 12)
    engine, debye = line_top(x, yd, (y, yd))
    assert engine == pytest.approx(debye, abs=0.002)


@pytest.mark.parametrize("shape", ["disc", "hexagon"])
def test_plate_spread_has_no_ripple(shape):
    # A broad line of a 30 A plate, finely stepped: the engine / Debye ratio is
    # smooth from step to step (a spreading kernel whose density steps between
    # the points of its table put a ripple of 1e-2 in the second difference
    # and moved the 220 line by 0.015 degrees).
    model = fcc_model(0.0, layers=5, diameter=30.0, scan=(70.0, 78.0, 0.02), shape=shape)
    x, ratio, _, _ = fitted_ratio(model, 30.0, 5, (70.0, 78.0), shape)
    inner = (x > 71.0) & (x < 77.0)
    assert np.max(np.abs(np.diff(ratio[inner], 2))) < 1e-4


def test_small_angle_scattering_of_the_crystallite():
    # With small_angle the 000 node, spread by the disc's transform, gives the
    # crystallite's small-angle scattering at 10-15 degrees as the Debye
    # equation has it; without, the 00l row starts above it.
    with_sa = fcc_model(0.0, layers=5, diameter=30.0, scan=(10.0, 15.0, 0.25), small_angle=True)
    x, ratio, y, _ = fitted_ratio(with_sa, 30.0, 5, (10.0, 15.0))
    assert np.all(np.abs(ratio - 1) < 0.05)
    without = fcc_model(0.0, layers=5, diameter=30.0, scan=(10.0, 15.0, 0.25)).powder().raw
    assert without[0] < 0.1 * y[0]


def test_scan_continuous_up_to_and_at_180_degrees():
    # Widths spread intensity in from beyond the limiting sphere: the last
    # degrees before 180 follow the Debye equation, without a sag or a spike.
    model = fcc_model(0.0, layers=5, diameter=30.0, scan=(150.0, 180.0, 0.1))
    x, ratio, _, _ = fitted_ratio(model, 30.0, 5, (150.0, 170.0))
    end = x >= 170.0
    assert x[-1] == pytest.approx(180.0)
    assert np.all(np.abs(ratio[end] - 1) < 0.02)
    assert np.max(np.abs(np.diff(ratio[end]))) < 2e-3


def test_gaussian_plate_continuous_up_to_and_at_180_degrees():
    # The Gaussian profile goes through the same grid in s: the sources beyond
    # the limiting sphere spread in and the angle factor is taken where the
    # intensity lands, so the last degrees of a 1000 A plate run on smoothly
    # (a width growing as 1 / cos theta used to take the intensity away:
    # 0.25 of the Debye equation at 179.9 degrees, and a spike of twice the
    # level in the point at 180).
    model = fcc_model(0.0, layers=10, diameter=1000.0, scan=(170.0, 180.0, 0.02), shape="gaussian")
    pattern = model.powder()
    x, y = pattern.two_theta, pattern.raw
    end = y[x >= 176.0]
    assert x[-1] == pytest.approx(180.0)
    assert y[-1] / y[-2] == pytest.approx(1.0, abs=1e-3)
    assert np.max(np.abs(np.diff(end, 2)) / end[1:-1]) < 1e-3
    assert end.max() / end.min() < 1.05


def test_small_crystallite_scan_is_not_refused():
    # A 60 A crystal scanned at a fine step: the plate's spread needs no
    # widened grid.
    model = fcc_model(0.05, layers=12, diameter=60.0, scan=(10.0, 175.0, 0.05))
    pattern = model.powder()
    assert np.all(np.isfinite(pattern.raw)) and np.all(pattern.raw > 0)


@pytest.mark.parametrize("layers, diameter", [(None, None), (12, 60.0)])
def test_pattern_independent_of_scattering_scale(layers, diameter):
    # Occupancies of 0.01 scale every layer form factor by 0.01 (intensities
    # by 1e-4): the normalised pattern must not move.
    full = fcc_model(0.05, layers, diameter, scan=(20.0, 120.0, 0.05))
    faint = fcc_model(0.05, layers, diameter, scan=(20.0, 120.0, 0.05))
    for layer in faint.layers:
        for atom in layer.atoms:
            atom.occupancy = 0.01
    y1, y2 = full.powder().raw, faint.powder().raw
    assert np.max(np.abs(y1 / y1.max() - y2 / y2.max())) < 1e-6


def test_size_distribution_and_gaussian_option():
    # A log-normal distribution broadens the lines' tails and keeps the
    # integrated intensity; the Gaussian option stays available.
    one = fcc_model(0.0, 12, 60.0, scan=(38.0, 56.0, 0.05)).powder().raw
    spread = fcc_model(0.0, 12, 60.0, scan=(38.0, 56.0, 0.05), size_sigma=0.4).powder().raw
    gauss = fcc_model(0.0, 12, 60.0, scan=(38.0, 56.0, 0.05), shape="gaussian").powder().raw
    assert spread.sum() == pytest.approx(one.sum(), rel=0.03)
    assert spread.max() != pytest.approx(one.max(), rel=1e-3)
    assert np.all(np.isfinite(gauss)) and gauss.sum() == pytest.approx(one.sum(), rel=0.1)
    with pytest.raises(Exception, match="shape .*'hexagon'"):
        fcc_model(0.0, 12, 60.0, shape="square").powder()


def test_documented_reach_matches_the_engine():
    # The conventions quote the reach of the plate's profile and of the
    # sources with the tail masses they leave out: the same constants as the
    # engine, and the masses from the Porod tail 2 / (pi^3 x) of each side.
    root = pathlib.Path(__file__).resolve().parents[1]
    source = (root / "engine" / "powder" / "shape.cpp").read_text()
    docs = (root / "docs" / "conventions.md").read_text()
    kernel = float(re.search(r"kernel_reach = ([0-9.]+);", source).group(1))
    sources = float(re.search(r"source_reach = ([0-9.]+);", source).group(1))
    assert f"4/(π³·{kernel:.0f}) = {100 * 4 / (math.pi**3 * kernel):.2f} %" in docs
    assert f"{sources:.0f} chords beyond the scan" in docs
    assert f"less than {100 * 2 / (math.pi**3 * sources):.1f} % of its" in docs
    least = float(re.search(r"source_reach_min = ([0-9.]+);", source).group(1))
    assert f"at least {least:.2f} Å⁻¹ in |Q|" in docs


@pytest.mark.parametrize("top, points", [(30.0, [2.0, 3.0, 5.0, 7.0, 10.0]), (8.0, [2.0, 3.0, 5.0, 7.0])])
def test_far_inner_tails_follow_the_ring_average(top, points):
    # One layer of a 100 A disc: between the origin and its first rods (10,
    # |g| = 0.45 1/A) the pattern is those rods' inward tails, landing near
    # the 00l axis far from each rod's own ring.  Against the independent sum
    # over the rods of the continuous disc's transform |2 J1(u) / u|^2
    # averaged over the powder sphere: within 3 % of their mean ratio (the
    # stationary-phase weight alone, sqrt(rho / |g|) in place of the ring's
    # own, gave 1.34 at 2 degrees and 0.76 at 10; below 2 degrees the grid's
    # cells in s are too coarse for the test).  A scan ending at 8 degrees,
    # 0.36 1/A below the first rods, holds their tails as well (they were
    # left out as beyond its reach, and the pattern was refused as zero).
    from scipy.special import j1

    diameter = 100.0
    model = fcc_model(0.0, layers=1, diameter=diameter, scan=(0.5, top, 0.05))
    pattern = model.powder()
    lam = model.validate().wavelength
    points = np.array(points)
    y = pattern.raw[[int(np.argmin(np.abs(pattern.two_theta - t))) for t in points]]
    h, k = np.meshgrid(np.arange(-8, 9), np.arange(-8, 9))
    gx, gy = h / A_NET, (h / 2 + k) * 2 / (A_NET * math.sqrt(3))
    keep = (np.hypot(gx, gy) > 0) & (np.hypot(gx, gy) < 3.0)
    mu = (np.arange(400) + 0.5) / 400
    phi = (np.arange(240) + 0.5) * (2 * math.pi / 3) / 240
    st = np.sqrt(1 - mu[:, None] ** 2) * np.ones_like(phi)
    ref = []
    for t in points:
        q = 2 * math.sin(math.radians(t / 2)) / lam
        qx, qy = q * st * np.cos(phi), q * st * np.sin(phi)
        u = [math.pi * diameter * np.hypot(qx - a, qy - b) for a, b in zip(gx[keep], gy[keep])]
        ref.append(sum(np.mean((2 * j1(v) / v) ** 2) for v in u) * (1 + math.cos(math.radians(t)) ** 2))
    ratio = y / np.array(ref)
    assert np.all(np.abs(ratio / np.mean(ratio) - 1) < 0.03), ratio / np.mean(ratio)
