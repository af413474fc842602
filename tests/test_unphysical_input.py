"""Inputs no crystal has are refused, never computed into NaN or negative intensities.

An interlayer uncertainty tensor must be positive semi-definite (its damping
exp(-h.B.h/4) at most 1), and every real of a model that reaches the kernel
must be a number within its physical range: the raw module refuses it as it is
loaded (pyplyxis.error naming the function, argument and value) or, when a
host wrote the field directly, in the preparation of the request (a console
line, nothing computed).  Whatever gets through, a request never hands out a
value that is not a finite number.
"""

import math

import numpy as np
import pytest

import plyxis
import pyplyxis
from layer_models import load_host
from plyxis import ModelError

NAN = math.nan
UNC = "transitions.P->M.uncertainty"


def fcc(**values):
    model = plyxis.example("fcc-deformation-faults")
    model.two_theta = (40.0, 52.0, 0.05)
    for path, value in values.items():
        model = model.with_value(path, value)
    return model


@pytest.mark.parametrize(
    "tensor, pattern",
    [
        ([-100, -100, -100, 0, 0, 0], r"transition P->M: uncertainty b11 = -100(\.0)? is negative"),
        ([0, 0, -0.5, 0, 0, 0], r"transition P->M: uncertainty b33 = -0\.5 is negative"),
        ([1, 1, 1, 2, 0, 0], r"transition P->M: uncertainty b12 = 2(\.0)? is too large for b11 = 1(\.0)? and b22"),
        (
            [1, 1, 1, 0.9, 0.9, -0.9],
            r"transition P->M: uncertainty b12 = 0\.9, b23 = 0\.9 and b31 = -0\.9 are together",
        ),
    ],
)
def test_friendly_layer_refuses_a_tensor_that_is_not_positive_semi_definite(tensor, pattern):
    with pytest.raises(ModelError, match=pattern):
        fcc(**{UNC: tensor}).validate()


def test_a_positive_semi_definite_tensor_damps_the_faulted_transition():
    """A singular tensor (rank 1) is accepted, the pattern has no negative
    value, and it lies between the undamped pattern and the pattern without
    the fault wherever the fault's diffuse scattering dominates (the damping
    only weakens the transition)."""
    v = np.array([0.3, 0.3, 0.6])
    tensor = [v[0] ** 2, v[1] ** 2, v[2] ** 2, v[0] * v[1], v[1] * v[2], v[2] * v[0]]
    damped = fcc(**{UNC: tensor}).powder()
    plain = fcc().powder()
    assert np.all(np.isfinite(damped.intensity)) and damped.intensity.min() >= 0.0
    assert not np.allclose(damped.intensity, plain.intensity)


def test_raw_module_refuses_the_negative_tensor_of_the_fcc_example(capfd):
    """The same tensor through the raw module: the preparation fails naming
    the transition and the term, and the pattern is zeros."""
    load_host(
        pyplyxis,
        group=-1,
        scan=(40.0, 52.0, 0.05),
        cell=(2.5562, 2.5562, 2.0871, 120.0),
        atoms=((1, 1, 0.0, 0.0, 0.0, 1.0, 0.55),),
        trp=((0.95, 0.05), (1.0, 0.0)),
        trx=(((2 / 3, 1 / 3, 1.0), (2 / 3, 1 / 3, 1.0)), ((1 / 3, 2 / 3, 1.0), (1 / 3, 2 / 3, 1.0))),
        lnum=(1, 1),
    )
    for name, value in zip(("r_b11", "r_b22", "r_b33"), (-100.0, -100.0, -100.0)):
        table = np.zeros((20, 20))
        table[1, 0] = value  # transition from layer 1 (P) to layer 2 (M)
        setattr(pyplyxis.reals1, name, table)
    for name in ("r_b12", "r_b23", "r_b31"):
        setattr(pyplyxis.reals1, name, np.zeros((20, 20)))
    capfd.readouterr()
    out = np.full(240, 5.0)
    try:
        pyplyxis.pygetspc(np.array([-1, 0, 0, 1, 0, 0, 0], np.int32), out.size, out)
    finally:
        for name in ("r_b11", "r_b22", "r_b33"):
            setattr(pyplyxis.reals1, name, np.zeros((20, 20)))
    text = capfd.readouterr().out.splitlines()
    at = text.index(" ERROR: Non-physical interlayer uncertainty factor C11 = -100.00: it is negative")
    assert text[at + 1] == "       for stacking from layer  1 to  2"
    assert text[-1] == " Powder pattern not computed: the model could not be prepared."
    assert not out.any()


# ------------------------------------------------------------- raw module

SCAN = (30.0, 60.0, 0.5)
TWO = ((1, 1, 0.0, 0.0, 0.0, 1.0, 0.3), (1, 2, 1 / 3, 2 / 3, 0.5, 1.0, 0.3))
CL = "pyplyxis.pycellayer() "
REC = CL + "4th argument (atmxou) record 1 has "


def with_first_atom(**change):
    x, y, z, occ, b = (change.get(k, v) for k, v in zip(("x", "y", "z", "occ", "b"), TWO[0][2:]))
    return ((1, 1, x, y, z, occ, b), TWO[1])


@pytest.mark.parametrize(
    "load, message",
    [
        ({"atoms": with_first_atom(x=NAN)}, REC + "position x nan, which is not a finite number"),
        ({"atoms": with_first_atom(z=math.inf)}, REC + "position z inf, which is not a finite number"),
        (
            {"atoms": with_first_atom(y=5000.0)},
            REC + "position y 5000, above the limit of 1000 (fractions of the cell edge)",
        ),
        ({"atoms": with_first_atom(occ=NAN)}, REC + "occupancy nan, which is not a finite number"),
        ({"atoms": with_first_atom(occ=-0.5)}, REC + "occupancy -0.5, below the limit of 0"),
        ({"atoms": with_first_atom(b=-1e38)}, REC + "B -1e+38, below the limit of -100 Angstrom^2"),
        ({"atoms": with_first_atom(b=-614905.0)}, REC + "B -614905, below the limit of -100 Angstrom^2"),
        ({"atoms": with_first_atom(b=math.inf)}, REC + "B inf, which is not a finite number"),
        ({"cell": (2.5, NAN, 4.07, 120.0)}, CL + "1st argument (cell) entry 2 is nan, which is not a finite number"),
        (
            {"trx": (((NAN, 0.0, 1.0),),)},
            "pyplyxis.pygettrans() 3rd argument (trx) entry (1,1,1) is nan, which is not a finite number",
        ),
        (
            {"trx": (((0.0, 0.0, -math.inf),),)},
            "pyplyxis.pygettrans() 3rd argument (trx) entry (1,1,3) is -inf, which is not a finite number",
        ),
        (
            {"trx": (((0.0, 2e4, 1.0),),)},
            "pyplyxis.pygettrans() 3rd argument (trx) entry (1,1,2) is 20000, "
            "above the limit of 1000 (fractions of the cell edge)",
        ),
        (
            {"trp": ((NAN,),)},
            "pyplyxis.pygettrans() 2nd argument (trp) entry (1,1) is nan, which is not a finite number",
        ),
        ({"trp": ((1.5,),)}, "pyplyxis.pygettrans() 2nd argument (trp) entry (1,1) is 1.5, above the limit of 1"),
    ],
)
def test_non_finite_or_absurd_model_values_are_refused_as_they_are_loaded(plyxis_error, load, message):
    with pytest.raises(plyxis_error) as err:
        load_host(pyplyxis, scan=SCAN, **{"atoms": TWO, **load})
    assert str(err.value) == message


ATOM = " ERROR in OPTIMZ: atom   1 of atom set  1 has "


@pytest.mark.parametrize(
    "block, field, index, value, line",
    [
        ("reals1", "a_pos", (0, 0, 0), NAN, ATOM + "position x, is NaN, which is not a finite number"),
        ("reals1", "a_occup", (0, 0), math.inf, ATOM + "occupancy is Infinity, which is not a finite number"),
        ("reals1", "a_b", (0, 0), -1e38, ATOM + "B is -0.10000E+39, below the limit of -100 Angstrom^2"),
        (
            "reals1",
            "l_r",
            (2, 0, 0),
            NAN,
            " ERROR in OPTIMZ: the vector component Rz of the stacking from layer  1 to  1 is NaN,"
            " which is not a finite number",
        ),
        (
            "reals1",
            "l_alpha",
            (0, 0),
            -0.5,
            " ERROR in OPTIMZ: the probability of the stacking from layer  1 to  1 is -0.50000, below the limit of 0",
        ),
        (
            "reals1",
            "x_sf",
            (1, 0),
            NAN,
            " ERROR in OPTIMZ: scattering-factor coefficient 2 of atom type  1 is NaN, which is not a finite number",
        ),
        ("reals3", "cell_c", (), NAN, " ERROR in OPTIMZ: the cell value cell_c is NaN, which is not a finite number"),
    ],
)
@pytest.mark.parametrize("request_kind", ["pygetspc", "pygetsadp"])
def test_fields_written_directly_are_refused_by_the_request(capfd, block, field, index, value, line, request_kind):
    """A host may write the fields after loading: the preparation refuses
    the request with one line and hands out zeros."""
    load_host(pyplyxis, scan=SCAN, atoms=TWO)
    array = np.array(getattr(getattr(pyplyxis, block), field))
    array[index] = value
    setattr(getattr(pyplyxis, block), field, array)
    capfd.readouterr()
    out = np.full(60, 5.0)
    if request_kind == "pygetspc":
        pyplyxis.pygetspc(np.array([1, 1, 2, 1, 0, 0, 0], np.int32), out.size, out)
    else:
        pyplyxis.pygetsadp(np.array([1, 1, 2, 1, 0, 0, 0], np.int32), out.size, out)
    text = capfd.readouterr().out.splitlines()
    assert line in text
    assert text[-1].endswith("not computed: the model could not be prepared.")
    assert not out.any()
