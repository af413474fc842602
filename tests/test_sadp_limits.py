"""Every loop of the selected-area image and of the powder pattern is bounded.

A stacking height far beyond any layer is refused before any bin, and the
adaptive integration of one bin (one step of a powder scan) stops after a
fixed number of rules: an integrand whose features are far finer than the bin
(or rounding noise at every scale) would otherwise split the bin to the last
bit.  Each request runs in a subprocess under a time limit, so that a hang
fails the test instead of stalling the run.
"""

import os
import subprocess
import sys
import textwrap

import pytest

import _pyplyxis_internal
import pyplyxis

HERE = os.path.dirname(os.path.abspath(__file__))
# Generous for a refusal (the sanitizer build included); the requests of
# these models ran for minutes to hours before they were bounded.
LIMIT = 30.0

REQUEST = """
import sys
import numpy as np
sys.path.insert(0, {here!r})
import pyplyxis as m
from layer_models import load_host

n, rz, lbound, lam = {n}, {rz}, {lbound}, {lam}
trx = np.zeros((n, n, 3))
trx[..., 0], trx[..., 1], trx[..., 2] = 1 / 3, 2 / 3, 1.0
trx[0, 0, 2] = rz
load_host(m, lam=lam, group=1, cell=(2.5, 2.5, 2.04, 120.0), trp=np.full((n, n), 1.0 / n), trx=trx, lnum=(1,) * n)
out = np.full(20001, 7.0)
if {powder}:
    m.pygetinst(lam, 5.0, 100.0, 0.05)
    print("RESULT", m.pygetspc(np.zeros(7, np.int32), out.size, out), bool(out.any()))
else:
    print("RESULT", m.pygetsadp(np.array([1, 1, lbound, 1, 0, 0, 0], np.int32), out.size, out), bool(out.any()))
"""


def image_request(powder=False, **model):
    code = textwrap.dedent(REQUEST).format(here=HERE, powder=powder, **model)
    # The child imports the modules this run imports: the private test module
    # is not installed, the suite loads it from beside the build under test.
    first = [os.path.dirname(m.__file__) for m in (_pyplyxis_internal, pyplyxis)]
    env = dict(os.environ, PLYXIS_THREADS="1", PYTHONPATH=os.pathsep.join(first + [p for p in sys.path if p]))
    try:
        done = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, timeout=LIMIT, env=env, check=False
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"the image request did not end within {LIMIT:g} s: {model}")
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_a_stacking_height_beyond_any_layer_is_refused_before_any_bin():
    """Rz = 1e9 (2e9 Angstrom) on the self-transition of layer 1 of three:
    the image took minutes; it is refused at once, as the powder pattern
    refuses it."""
    out = image_request(n=3, rz=1e9, lbound=6, lam=1.5406)
    at = next(i for i, line in enumerate(out) if "Stacking height beyond physical values in GETSAD" in line)
    assert out[at].startswith(" ERROR: Stacking height beyond physical values in GETSAD: Rz( 1, 1) = ")
    assert out[at + 1] == " A layer is at most 10000 Angstrom thick; the pattern is not computed."
    assert out[at + 2] == " Selected-area pattern not computed: the model could not be prepared."
    assert out[-1] == "RESULT (0, 0.0, 0) False"


def test_a_bin_that_does_not_converge_stops_the_image():
    """A height of 9996 Angstrom (accepted) seen to l = 40: each bin of 0.3 in
    l holds 1500 orders of width 3e-8, which no bounded bisection resolves.
    The first such bin ends the image with its lines."""
    out = image_request(n=1, rz=4900.0, lbound=40, lam=0.1)
    assert any(
        line.startswith(" ERROR in GETSAD: the intensity along h =   0, k =   0 does not converge within 16384")
        for line in out
    )
    assert any(line.startswith(" ERROR in GETSAD at h =   0, k =   0, l = ") for line in out)


def test_a_powder_step_that_does_not_converge_fails_the_pattern():
    """The same 9996 Angstrom height in a powder scan at 0.1 Angstrom: its
    rods have some 200000 orders, too many to integrate one by one, so each
    step holds dozens of spots of width 3e-8 in l; the bisection of a step
    ran on for minutes.  It stops after 16384 rules with the rod's lines,
    which fail the request."""
    out = image_request(powder=True, n=1, rz=4900.0, lbound=0, lam=0.1)
    at = out.index(" ERROR in AGLQ16: the intensity does not converge within 16384 integration intervals")
    assert out[at + 1].startswith(" h = ") and ", l0 = " in out[at + 1]
    assert out[at + 2] == " GLQ16 returned error in GETSPC."
    assert out[-1].startswith("RESULT None ")


def test_an_accepted_height_still_gives_its_image():
    """Heights of hundreds of Angstrom stay within the bound of every bin."""
    out = image_request(n=1, rz=490.0, lbound=8, lam=1.5406)
    assert not any("ERROR" in line for line in out)
    assert out[-1].startswith("RESULT (") and out[-1].endswith(" True")
