"""Hazards of the module interface that no ordinary call sequence meets.

A host may hand the module views onto the engine state itself (the block
objects give them out), or objects whose conversion calls back into the
module.  Neither may crash, read freed or overlapping memory, or change the
result: each case is compared with the same request made the plain way.
"""

import numpy as np
import pytest

import pyplyxis as m

SF = np.array([6.0, 20.0, 4.0, 5.0, 2.0, 0.5, 1.0, 50.0, 1.0], np.float32).reshape(9, 1)
PLUS, MINUS = [1 / 3, 2 / 3, 1.0], [2 / 3, 1 / 3, 1.0]
CNTRLS = np.array([-1, 1, 3, 1, 0, 0, 0], np.int32)
NPTS = 111  # 10..65 degrees 2theta in steps of 0.5


def load_layers():
    rec = np.array([[1, 1, 1, 0.0, 0.0, 0.0, 1.0, 0.5], [2, 1, 1, 0.0, 0.0, 0.0, 1.0, 0.5]]).T.copy(order="F")
    m.pycellayer(
        np.array([2.5, 2.5, 2.06, 120.0]),
        2,
        [b"C   "] * 2,
        rec,
        2,
        np.zeros(2, np.int32),
        2,
        np.array([1, 2], np.int32),
    )


def load_model(width=0.05):
    """Faulted close packing of two layer types, crystals `width` um wide."""
    m.pygetclay(CNTRLS, None, [width, width], 1, np.ones(1, np.int32))
    m.pygetinst(1.5406, 10.0, 65.0, 0.5)
    m.pyloadscf(1, [b"C   "], SF, 0)
    load_layers()
    trx = np.array([[PLUS, PLUS], [MINUS, MINUS]], np.float32)
    m.pygettrans(2, np.array([[0.9, 0.1], [0.1, 0.9]], np.float32), trx)


def powder(out=None):
    load_layers()
    out = np.zeros(NPTS) if out is None else out
    m.pygetspc(CNTRLS, NPTS, out)
    return out


def image(out=None):
    load_layers()
    out = np.zeros(20001) if out is None else out
    m.pygetsadp(CNTRLS, 20001, out)
    return out


def broadened(out=None):
    out = np.zeros(NPTS) if out is None else out
    m.pyprofile(0.01, 0.0, 0.02, 0.1, 4, NPTS, out)
    return out


@pytest.mark.parametrize(
    "request_fn, field",
    [
        (powder, "spec"),  # the result copied onto itself
        (powder, "brd_spc"),  # the powder request's scratch for the width profile
        (image, "spec"),
    ],
)
def test_pattern_into_a_view_of_the_engine_state(request_fn, field):
    load_model()
    plain = request_fn()
    view = getattr(m.reals1, field)
    request_fn(view[: plain.size])
    np.testing.assert_array_equal(view[: plain.size], plain)
    assert plain.max() > 0.0


@pytest.mark.parametrize("field", ["brd_spc", "spec"])
def test_broadening_into_a_view_of_the_engine_state(field):
    load_model()
    powder()
    plain = broadened()
    view = getattr(m.reals1, field)
    broadened(view[:NPTS])
    np.testing.assert_array_equal(view[:NPTS], plain)
    assert plain.max() > 0.0


def test_sequence_read_from_the_sequence_table_itself():
    """stseq a view of l_seq shifted by one: every layer moves down a place,
    as from a copy taken before the call."""
    rng = np.random.default_rng(7)
    seq = rng.integers(1, 3, 5000).astype(np.int32)
    explicit = np.array([-1, 1, 3, 1, 1, 0, 0], np.int32)
    m.pygetclay(explicit, None, [10.0, 10.0], 5000, seq)
    m.pygetclay(explicit, None, [10.0, 10.0], 4999, m.integ1.l_seq[1:])
    np.testing.assert_array_equal(m.integ1.l_seq[:4999], seq[1:])
    assert int(m.integ2.l_cnt) == 4999


class CallsBack:
    """An integer argument whose conversion runs another request first."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __index__(self):
        self.action()
        return self.value


@pytest.mark.parametrize("nested", [powder, image, broadened])
def test_request_made_while_the_arguments_are_converted(nested):
    load_model()
    plain = powder()
    out = np.zeros(NPTS)
    load_layers()
    m.pygetspc(CNTRLS, CallsBack(NPTS, lambda: (nested(), load_layers())), out)
    np.testing.assert_array_equal(out, plain)
