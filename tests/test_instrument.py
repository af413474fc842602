"""Instrument settings and the scattering-factor table."""

import numpy as np
import pytest

import pyplyxis as m

CNTRLS = np.array([-1, 0, 0, 1, 0, 0, 0], dtype=np.int32)


def labels(*texts):
    raw = b"".join(t.ljust(4) for t in texts)
    return np.frombuffer(raw, "S1").reshape(len(texts), 4).copy()


@pytest.fixture(autouse=True)
def debug_off():
    """The debug switch also drives the dumps of the pattern functions."""
    yield
    m.logic2.debug = 0


def lambda_():
    return float(getattr(m.reals3, "lambda"))


@pytest.mark.parametrize("deg2rad", [np.pi / 180, 0.0])
def test_pygetinst_converts_angles_with_the_stored_factor(deg2rad):
    m.reals3.deg2rad = deg2rad
    m.pygetinst(1.5, 5.0, 60.0, 0.02)
    assert lambda_() == 1.5
    assert float(m.reals3.th2_min) == 5.0 * deg2rad
    assert float(m.reals3.th2_max) == 60.0 * deg2rad
    assert float(m.reals3.d_theta) == 0.01 * deg2rad


def test_pygetclay_resets_the_wavelength_and_sets_the_factor():
    m.pygetinst(1.5, 5.0, 60.0, 0.02)
    m.pygetclay(CNTRLS, "-1", [1.0, 1.0], 0, np.zeros(0, np.int32))
    assert lambda_() == float(np.float32(0.1))
    m.pygetinst(1.5, 5.0, 60.0, 0.02)
    assert lambda_() == 1.5 and float(m.reals3.th2_min) == pytest.approx(np.radians(5.0), rel=1e-15)


def test_coefficients_are_widened_from_single_precision():
    sf = np.full((9, 1), 0.1, dtype=np.float32)
    m.pyloadscf(1, labels(b"H"), sf, 0)
    assert m.reals1.x_sf[0, 0] == 0.10000000149011612
    assert int(m.integ2.n_atoms) == 1 and int(m.logic2.intp_f) == 1


@pytest.mark.parametrize("order", ["C", "F"])
def test_columns_hold_the_types_in_either_memory_order(order):
    values = np.arange(27, dtype=np.float32).reshape(9, 3) / 8
    m.pyloadscf(3, labels(b"Si", b"O", b"Al"), np.array(values, order=order), 0)
    np.testing.assert_array_equal(m.reals1.x_sf[:, :3], values)
    assert list(m.chars1.atom_l[:3]) == [b"Si  ", b"O   ", b"Al  "]


def expected_line(label, values):
    fields = [f"{v:10.6f}" for v in np.float32(values).astype(float)]
    return " " + label.decode() + "".join(f if len(f) <= 10 else "*" * 10 for f in fields)


@pytest.mark.parametrize(
    "values",
    [list(range(1, 10)), [-1.5, 999.5, 1000.0, 12345.678, -99.25, 0.0, 0.1, -1000.0, 4.0]],
)
def test_debug_line_per_type(values, capfd):
    sf = np.array([values, values[::-1]], dtype=np.float32).T
    m.pyloadscf(2, labels(b"Ab", b"Cdef"), sf, 1)
    out = capfd.readouterr().out.split("\n")
    assert out == [expected_line(b"Ab  ", values), expected_line(b"Cdef", values[::-1]), ""]
    assert len(out[0]) == 95
    m.pyloadscf(2, labels(b"Ab", b"Cdef"), sf, 0)
    assert capfd.readouterr().out == ""


def test_literal_form_of_the_debug_line(capfd):
    m.pyloadscf(1, labels(b"Ab"), np.arange(1, 10, dtype=np.float32).reshape(9, 1), True)
    assert capfd.readouterr().out == " Ab  " + "".join(f"  {k}.000000" for k in range(1, 10)) + "\n"


@pytest.mark.parametrize("natp", [0, -3])
def test_no_columns_for_a_count_below_one(natp, capfd):
    m.pyloadscf(2, labels(b"Keep", b"Me"), np.full((9, 2), 2.5, np.float32), 0)
    before_sf, before_l = m.reals1.x_sf.copy(), m.chars1.atom_l.copy()
    m.logic2.intp_f = 0
    m.pyloadscf(natp, labels(), np.zeros((9, 0), np.float32), 7)
    assert int(m.logic2.debug) == 1
    np.testing.assert_array_equal(m.reals1.x_sf, before_sf)
    np.testing.assert_array_equal(m.chars1.atom_l, before_l)
    assert int(m.integ2.n_atoms) == natp and int(m.logic2.intp_f) == 1
    assert capfd.readouterr().out == ""


def test_columns_above_the_count_keep_earlier_types():
    m.pyloadscf(3, labels(b"A", b"B", b"C"), np.full((9, 3), 3.0, np.float32), 0)
    m.pyloadscf(1, labels(b"D"), np.full((9, 1), 1.0, np.float32), 0)
    assert list(m.chars1.atom_l[:3]) == [b"D   ", b"B   ", b"C   "]
    np.testing.assert_array_equal(m.reals1.x_sf[:, :3], [[1.0, 3.0, 3.0]] * 9)
    assert int(m.integ2.n_atoms) == 1


def test_twenty_types_fill_the_table():
    sf = np.arange(180, dtype=np.float32).reshape(9, 20, order="F")
    m.pyloadscf(20, labels(*[b"T%02d" % t for t in range(20)]), sf, 0)
    np.testing.assert_array_equal(m.reals1.x_sf, sf)
    assert m.chars1.atom_l[19] == b"T19 "
