"""The selected-area pattern: layout of the image, its edge cases, and the
streaks of a faulted close-packed stack where the physics puts them.

The sampler is first driven with known integrands on a metric written into
the engine state, so that every pixel can be predicted from the layout
rules; then a whole request on a real model is compared with the closed
form of the diffuse intensity of random close packing.
"""

import math

import numpy as np
import pytest

import _pyplyxis_internal as internal
import pyplyxis
from state_blocks import ROOT_NAME


def set_plane(mod, *, mirror=True, lam=1.5, a=4.0, b=None, c=10.0, gamma=90.0, radiation="neutrn"):
    b = a if b is None else b
    g = math.radians(gamma)
    r = mod.reals3
    setattr(r, "lambda", lam)
    r.a0, r.b0, r.c0 = 1.0 / (a * math.sin(g)) ** 2, 1.0 / (b * math.sin(g)) ** 2, 1.0 / c**2
    r.d0 = -2.0 * math.cos(g) / (a * b * math.sin(g) ** 2)
    r.brightness, mod.integ2.maxsad = 1.0, 256
    mod.logic2.has_l_mirror = int(mirror)
    mod.logic2.debug = 0
    mod.integ2.loglin = 1
    mod.integ2.rad_type = getattr(mod.consts, radiation)
    mod.integ2.n_actual = 0
    mod.integ2.n_layers = 0
    return r


def q_of(r, h, k, l):
    return h * h * r.a0 + k * k * r.b0 + l * l * r.c0 + h * k * r.d0


def rod(view, i):
    return {1: (i, 0), 2: (0, i), 3: (i, i), 4: (i, -i)}[view]


def bin_centres(nblk, dl):
    """Centre of every element of a row (element 1 of a 256-row is the leading zero)."""
    m = np.arange(1, nblk + 1)
    return (m - 1) * dl if nblk == 128 else (m - 129) * dl


class Flat:
    """Intensity 1 along every rod; remembers the calls."""

    def __init__(self):
        self.calls = []

    def __call__(self, h, k, l0, l1):
        self.calls.append((h, k, l0, l1))
        return l1 - l0


def image(mod, rows, nblk):
    return np.array(mod.reals1.spec[: rows * nblk]).reshape(rows, nblk)


# --------------------------------------------------------------- layout with known integrands


@pytest.mark.parametrize("mirror", [True, False])
@pytest.mark.parametrize("view", [1, 3, 4])
def test_flat_intensity_fills_the_bins_of_the_layout(mirror, view):
    """Each bin holds its width times the X-ray polarisation at its centre, zero
    where the bin reaches beyond the limiting sphere, the origin bins of rod
    (0,0) zeroed and the direct beam 1.0001 times its brightest neighbour."""
    r = set_plane(internal, mirror=mirror, lam=1.2, a=3.0, gamma=120.0, radiation="x_ray")
    lmax, rowlim, ok = internal.getsad(Flat(), view, 10.0, True)
    assert ok
    dl = 10.0 / 128
    assert lmax == 10.0 - dl / 2
    fp = {1: r.c0 / r.a0, 3: r.c0 / (r.a0 + r.b0 + r.d0), 4: r.c0 / (r.a0 + r.b0 - r.d0)}[view]
    assert rowlim == math.trunc(10.0 * math.sqrt(fp))
    nblk = 128 if mirror else 256
    assert internal.integ2.sadblock == nblk
    img = image(internal, rowlim + 1, nblk)
    centre = bin_centres(nblk, dl)
    far = np.abs(centre) + dl / 2
    qmax = 4.0 / 1.2**2
    for i in range(rowlim + 1):
        h, k = rod(view, i)
        inside = q_of(r, h, k, far) <= qmax
        s = 0.6 * np.sqrt(np.clip(q_of(r, h, k, centre), 0, None))
        want = np.where(inside, dl * 0.5 * (1 + np.cos(2 * np.arcsin(np.clip(s, 0, 1))) ** 2), 0.0)
        if not mirror:
            want[0] = 0.0
        if i == 0:
            o = 0 if mirror else 128
            want[o - 1 if not mirror else o] = 0.0
            want[o] = 1.0001 * want[o + 1]
        np.testing.assert_allclose(img[i], want, rtol=1e-12, atol=0)
    assert np.all(np.isfinite(img))
    if not mirror:  # the zeros of the sphere are symmetric about l = 0
        np.testing.assert_array_equal(img[1:, 1:128] == 0, img[1:, 129:][:, ::-1] == 0)


REDUCED = 2.0 / (1.5 * 0.1) - 1.0e-10  # the limiting sphere on the l axis, lambda 1.5, c 10


@pytest.mark.parametrize(
    "bound, lmax, lines",
    [
        (10.0, 9.9609375, []),  # 1/d^2 = 1 within 4/lambda^2 = 1.78: kept, then lowered by half a bin
        (
            20.0,
            REDUCED * (1 - 1 / 256),
            [" Upper bound exceeds 180 degrees!", " Upper bound reduced to " + internal.gw(REDUCED, 12, 5)],
        ),
    ],
)
def test_bound_is_kept_within_the_limiting_sphere(capfd, bound, lmax, lines):
    set_plane(internal, lam=1.5, a=4.0, c=10.0, radiation="x_ray")
    capfd.readouterr()
    got, rowlim, ok = internal.getsad(Flat(), 1, bound, True)
    assert capfd.readouterr().out.splitlines() == lines
    assert got == pytest.approx(lmax, rel=1e-15) and ok
    assert rowlim == math.trunc(min(bound, REDUCED) * math.sqrt(0.01 * 16.0))


@pytest.mark.parametrize("mirror, rows, nblk", [(True, 156, 128), (False, 78, 256)])
def test_row_count_is_capped_to_the_storage(mirror, rows, nblk):
    set_plane(internal, mirror=mirror, lam=0.5, a=100.0, c=10.0, radiation="x_ray")  # lmax * f' = 200 rods
    flat = Flat()
    _, rowlim, ok = internal.getsad(flat, 1, 20.0, True)
    assert (rowlim, ok) == (rows - 1, True)
    assert rows * nblk == 19968
    assert {h for h, _, _, _ in flat.calls} == set(range(rows))


@pytest.mark.parametrize("ok_in", [True, False])
def test_illegal_view_reports_and_keeps_ok(capfd, ok_in):
    set_plane(internal)
    capfd.readouterr()
    flat = Flat()
    _, rowlim, ok = internal.getsad(flat, 5, 10.0, ok_in)
    assert capfd.readouterr().out.splitlines() == [" ERROR: Illegal view value in GETSAD  5"]
    assert (rowlim, ok, flat.calls) == (-1, ok_in, [])


def test_no_positive_reciprocal_length_at_the_bound(capfd):
    set_plane(internal)
    internal.reals3.c0 = 0.0
    capfd.readouterr()
    _, rowlim, ok = internal.getsad(Flat(), 1, 10.0, True)
    line = " ERROR: Illegal value in GETSAD: 1/d**2 = " + internal.gw(0.0, 12, 5)
    assert capfd.readouterr().out.splitlines() == [line]
    assert (rowlim, ok) == (-1, False)


@pytest.mark.parametrize(
    "fields, lmax, view, rowlim, ok",
    [
        ({"a0": 0.0}, 10.0, 1, 155, True),  # infinitely many rods: capped
        ({"a0": float("nan")}, 10.0, 1, -1, False),
        ({"lambda": 0.0}, 10.0, 1, -1, False),
        ({"d0": 10.0}, 10.0, 4, -1, False),  # a0 + b0 - d0 < 0: no row limit
        ({}, -10.0, 1, -4, False),  # a negative bound lays out no rows
        ({}, 1.0e9, 2, 5, True),  # reduced to the sphere
    ],
)
def test_degenerate_metric_and_bounds_stay_bounded(fields, lmax, view, rowlim, ok):
    set_plane(internal, radiation="x_ray")
    for name, value in fields.items():
        setattr(internal.reals3, name, value)
    assert internal.getsad(Flat(), view, lmax, True)[1:] == (rowlim, ok)


def test_integration_failure_stops_the_image(capfd):
    set_plane(internal)
    internal.reals1.spec[:200] = -1.0
    calls = []

    def failing(h, k, l0, l1):
        calls.append(l0)
        return None if len(calls) == 10 else 2.0

    capfd.readouterr()
    _, _, ok = internal.getsad(failing, 1, 10.0, True)
    dl = 10.0 / 128
    assert capfd.readouterr().out.splitlines() == [
        " ERROR in GETSAD at h =   0, k =   0, l = " + internal.fw(calls[-1], 10, 5)
    ]
    assert calls[-1] == pytest.approx(9.5 * dl)  # bin 11: the origin bin was not integrated
    assert not ok
    assert internal.reals1.spec[:11].tolist() == [0.0] + [2.0] * 9 + [-1.0]


def test_a_single_peak_cannot_be_scaled_in_linear_mode(capfd):
    """Flat neutron intensity: the direct beam is the only peak, so the second
    brightest is 0; the image stays complete."""
    set_plane(internal, a=1.0)
    internal.reals3.scaleint = 42.0
    capfd.readouterr()
    _, rowlim, ok = internal.getsad(Flat(), 1, 10.0, True)
    assert capfd.readouterr().out.splitlines() == [
        " ERROR in intensity scaling in GETSAD. 'scale factor' = " + internal.gw(0.0, 12, 5)
    ]
    assert not ok and internal.reals3.scaleint == 42.0
    dl = 10.0 / 128
    img = image(internal, rowlim + 1, 128)
    assert img[0, 0] == 1.0001 * dl and np.all(img[0, 1:] == dl)


def test_logarithmic_mode_scales_by_the_brightest_log_value():
    set_plane(internal, a=1.0)
    internal.integ2.loglin = 0
    internal.reals3.brightness, internal.integ2.maxsad = 0.8, 1000
    _, rowlim, ok = internal.getsad(Flat(), 1, 10.0, True)
    dl = 10.0 / 128
    assert ok
    img = image(internal, rowlim + 1, 128)
    assert img[0, 0] == pytest.approx(math.log(1 + 1.0001 * dl), rel=1e-15)
    np.testing.assert_allclose(img[0, 1:], math.log(1 + dl), rtol=1e-15)
    assert internal.reals3.scaleint == pytest.approx(0.8 * 999 / math.log(1 + 1.0001 * dl), rel=1e-14)


def test_linear_scale_maps_the_second_brightest_peak():
    set_plane(internal, a=4.0)
    internal.reals3.brightness, internal.integ2.maxsad = 2.0, 65536
    heights = {1: 7.0, 2: 3.0, 3: 5.0}

    def spots(h, k, l0, l1):
        return heights.get(h, 0.0) if l0 < 2.0 < l1 else 0.0

    _, rowlim, ok = internal.getsad(spots, 1, 10.0, True)
    assert ok and rowlim >= 3
    assert internal.reals3.scaleint == pytest.approx(2.0 * 65535 / 5.0, rel=1e-15)


def test_debug_lines_of_a_row(capfd):
    set_plane(internal, a=0.5, c=10.0)  # one rod only
    internal.logic2.debug = 1
    capfd.readouterr()
    _, rowlim, _ = internal.getsad(Flat(), 1, 10.0, True)
    out = capfd.readouterr().out.splitlines()
    dl = 10.0 / 128
    assert rowlim == 0
    assert out[0] == f" h =   0 k =   0          '{ROOT_NAME}'"
    assert out[1] == " l = " + internal.fw(-0.5 * dl, 10, 5) + " intensity = " + internal.gw(0.0, 12, 5)
    assert out[2] == " l = " + internal.fw(5.5 * dl, 10, 5) + " intensity = " + internal.gw(dl, 12, 5)
    assert len(out) == 1 + 22 + 1  # bins 0, 6, ..., 126, then the scale of a flat image
    assert out[-1].startswith(" ERROR in intensity scaling")


# --------------------------------------------------------------- a whole request on a faulted stack

RHO = -0.5 * 0.999  # step correlation of random close packing on h - k != 3N rods, damped


def load_close_packed(mod, view, lmax=4, debug=0):
    """One atom per layer, a = 2.5, layer spacing 2.06; two layer types that differ
    only by the shift into them, (1/3, 2/3) or (2/3, 1/3), each followed by either
    with probability 1/2: a random close-packed stack, seen with neutrons."""
    cntrls = np.array([-1, view, lmax, 1, 0, 0, 0], dtype=np.int32)
    mod.pygetclay(cntrls, None, np.array([2.0, 2.0]), 1, np.array([1], dtype=np.int32))
    mod.integ2.rad_type = mod.consts.neutrn
    mod.pyloadscf(1, [b"X   "], np.array([[1.0], [0], [0], [0], [0], [0], [0], [0], [0]], dtype=np.float32), debug)
    mod.pygetinst(0.5, 1.0, 60.0, 0.05)
    atoms = np.array([[1.0], [1.0], [1.0], [0.0], [0.0], [0.0], [1.0], [0.0]])
    mod.pycellayer(
        np.array([2.5, 2.5, 2.06, 120.0]),
        1,
        [b"X   "],
        atoms,
        1,
        np.array([0], dtype=np.int32),
        2,
        np.array([1, 1], dtype=np.int32),
    )
    trp = np.full((2, 2), 0.5, dtype=np.float32)
    trx = np.zeros((2, 2, 3), dtype=np.float32)
    trx[0, :, :] = [1 / 3, 2 / 3, 1.0]
    trx[1, :, :] = [2 / 3, 1 / 3, 1.0]
    mod.pygettrans(2, trp, trx)
    return cntrls


def request(mod, cntrls, n=20001):
    sadp = np.zeros(n)
    result = mod.pygetsadp(cntrls, n, sadp)
    return result, sadp


def diffuse_bins(centres, dl):
    """Closed form of the diffuse rod, (1 - rho^2)/(1 - 2 rho cos 2 pi l + rho^2),
    integrated over each bin."""
    t = np.linspace(-0.5, 0.5, 65)
    l = centres[:, None] + t[None, :] * dl
    f = (1 - RHO**2) / (1 - 2 * RHO * np.cos(2 * np.pi * l) + RHO**2)
    return 0.5 * (f[:, 1:] + f[:, :-1]).sum(axis=1) * (dl / 64)


@pytest.fixture(scope="module")
def streaks():
    out = {}
    for view in (1, 3):
        cntrls = load_close_packed(pyplyxis, view)
        out[view] = request(pyplyxis, cntrls)
    return out


@pytest.mark.parametrize("view", [1, 3])
def test_streaks_lie_on_the_rods_with_h_minus_k_not_3n(streaks, view):
    (hklim, incr, nblk), sadp = streaks[view]
    a0, c0 = 4.0 / (3.0 * 2.5**2), 1.0 / 2.06**2
    f = {1: math.sqrt(a0 / c0), 3: math.sqrt(3 * a0 / c0)}[view]  # a0 + b0 + d0 = 3 a0 at 120 degrees
    assert hklim == math.trunc(4.0 / f) + 1
    dl = 4.0 / 128
    assert isinstance(incr, float) and incr == pytest.approx(128.0 / 127.5 * f / dl, rel=1e-12)
    assert nblk in (128, 256)
    centres = bin_centres(nblk, dl)
    for i in range(hklim):
        h, k = rod(view, i)
        row = sadp[i * nblk : (i + 1) * nblk].copy()
        if nblk == 256:
            assert row[0] == 0.0
            row, c = row[1:], centres[1:]
        else:
            c = centres
        if i == 0:
            keep = np.abs(c) > 1.5 * dl  # leave out the direct beam
            row, c = row[keep], c[keep]
        share = row[np.abs(c - np.round(c)) <= 1.5 * dl].sum() / row.sum()
        if (h - k) % 3 == 0:
            assert share > 0.99, (h, k)  # sharp Bragg rods
            if i > 0:
                assert row.sum() == pytest.approx(4.0, rel=1e-4)  # one unit of intensity per unit of l
        else:
            assert share < 0.2, (h, k)
            np.testing.assert_allclose(row, diffuse_bins(c, dl), rtol=1e-4)


def test_image_is_copied_and_beyond_it_spec_is_kept():
    cntrls = load_close_packed(pyplyxis, 1)
    (hklim, _, nblk), sadp = request(pyplyxis, cntrls)
    np.testing.assert_array_equal(sadp, pyplyxis.reals1.spec)
    (hklim2, _, _), short = request(pyplyxis, load_close_packed(pyplyxis, 1), n=300)
    assert hklim2 == hklim
    np.testing.assert_array_equal(short, sadp[:300])


def test_illegal_view_returns_no_rows(capfd):
    cntrls = load_close_packed(pyplyxis, 7)
    capfd.readouterr()
    (hklim, incr, nblk), _ = request(pyplyxis, cntrls, n=10)
    assert capfd.readouterr().out.splitlines()[-1] == " ERROR: Illegal view value in GETSAD  7"
    assert (hklim, incr) == (0, 0.0)
    assert type(hklim) is int and type(incr) is float and type(nblk) is int


@pytest.mark.parametrize("block, field", [("integ1", "a_type"), ("integ1", "l_actual")])
def test_a_refused_model_gives_no_image(capfd, block, field):
    """An atom type or atom set of -2^31 everywhere: the preparation refuses the
    model, nothing is integrated, the outputs and the image storage are cleared."""
    request(pyplyxis, load_close_packed(pyplyxis, 1))  # an image in the storage
    assert pyplyxis.reals1.spec.any()
    cntrls = load_close_packed(pyplyxis, 1)
    getattr(getattr(pyplyxis, block), field)[...] = -(2**31)
    capfd.readouterr()
    sadp = np.full(300, 7.0)
    assert pyplyxis.pygetsadp(cntrls, 300, sadp) == (0, 0.0, 0)
    out = capfd.readouterr().out.splitlines()
    assert out[0].startswith(" ERROR in OPTIMZ: ")
    assert out[1:] == [" Selected-area pattern not computed: the model could not be prepared."]
    assert not sadp.any() and not pyplyxis.reals1.spec.any()


def test_nsadp_above_the_storage_is_refused(plyxis_error):
    with pytest.raises(plyxis_error, match="nsadp"):
        pyplyxis.pygetsadp(np.zeros(7, dtype=np.int32), 20002, np.zeros(20002))


def test_debug_dump_comes_first(capfd, tmp_path):
    internal.set_dump_path(str(tmp_path / "sym.txt"))
    cntrls = load_close_packed(internal, 3, lmax=1, debug=1)
    capfd.readouterr()
    request(internal, cntrls, n=0)
    internal.logic2.debug = 0
    out = capfd.readouterr().out.splitlines()
    assert [float(x) for x in out[0].split()] == [2.5, 2.5, 2.06, pytest.approx(math.radians(120.0), rel=1e-15)]
    assert out[1].split()[-1] == "-1"
    assert out[2].split() == ["1", "1"]
    assert out[3].split() == ["X", "0", "0", "0"]  # positions before the conversion to radians
    assert out[4].split() == ["layer", "1"]
    assert [float(x) for x in out[5].split()[1:]] == [1, 0.5, pytest.approx(1 / 3), pytest.approx(2 / 3), 1]
    last = out[10].split()
    assert last[:3] == ["T", "T", "F"] and len(last) == 6  # recrsv, inf_thick, xplcit, rndm, l_cnt, mirror
