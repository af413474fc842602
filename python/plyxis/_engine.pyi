# Type information for the compiled engine module plyxis._engine, built from
# binding/friendly/ and installed beside this package: the raw module's
# routines and state blocks, with the request controls (threads, progress,
# cancellation, console lines) and the powder request by rod group.
from collections.abc import Sequence
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

class error(Exception):
    """A request the module refused before the engine ran (a bad argument, a capacity)."""

class _Routine:
    """One engine routine: called with its arguments in the raw module's order."""

    def __call__(self, *args: Any) -> Any: ...

class _Block:
    """One state block: every field is an array (a scalar field is 0-d)."""

    def __getattr__(self, name: str) -> npt.NDArray[Any]: ...
    def __setattr__(self, name: str, value: npt.ArrayLike) -> None: ...

# state blocks
chars1: _Block
chars2: _Block
cmplx1: _Block
consts: _Block
integ1: _Block
integ2: _Block
logic1: _Block
logic2: _Block
reals1: _Block
reals2: _Block
reals3: _Block
reals4: _Block

# routines, in the engine's calling order
pygetclay: _Routine  # (cntrls, lauesym, wdth, nst, stseq)
pygetinst: _Routine  # (lamb, tthmin, tthmax, deltth)
pyloadscf: _Routine  # (natp, atypes, sfdat, debg)
pycellayer: _Routine  # (cell, natm, atmtp, atmxou, nu, lsym, nl, lnum)
pygettrans: _Routine  # (nl, trp, trx)
pygetspc: _Routine  # (cntrls, nsadp, sadp): the powder pattern into sadp
pygetsadp: _Routine  # (cntrls, nsadp, sadp) -> (hklim, incr, nblk)
pyprofile: _Routine  # (u, v, w, hw, blur, nbrd, brdspc)

# requests and their outcomes: every request returns a named tuple whose
# status is a code of STATUS (plyxis.engine.Status mirrors them), with a
# reason in words and the request's console lines.
STATUS: tuple[str, ...]

_Floats = npt.NDArray[np.float64]
_Ints = npt.NDArray[np.int32]

class Preparation(NamedTuple):
    """The outcome of prepare()."""

    status: int
    reason: str
    log: list[str]
    point_group: str
    point_group_number: int
    declared_group: str

class PowderResult(NamedTuple):
    """The outcome of powder() and powder_by_group(); the arrays are zero unless status is ok."""

    status: int
    reason: str
    log: list[str]
    pattern: _Floats
    q0: _Floats
    hk: _Ints
    rods: _Ints
    parts: _Floats

class ImageResult(NamedTuple):
    """The outcome of image()."""

    status: int
    reason: str
    log: list[str]
    values: _Floats
    hklim: int
    incr: float
    nblk: int
    metric: tuple[float, float, float, float]

class DerivativeResult(NamedTuple):
    """The outcome of powder_derivatives(): the earlier six fields in their order, then
    status, reason, the refused parameters and the rod groups (named only)."""

    pattern: _Floats
    dpattern: _Floats
    ok: bool
    log: list[str]
    row00: _Floats
    drow00: _Floats
    @property
    def status(self) -> int: ...
    @property
    def reason(self) -> str: ...
    @property
    def refused(self) -> _Ints:
        """Indices of the parameters refused on their own (empty: the whole request refused)."""
    @property
    def q0(self) -> _Floats: ...
    @property
    def hk(self) -> _Ints: ...
    @property
    def rods(self) -> _Ints: ...
    @property
    def parts(self) -> _Floats: ...
    @property
    def dparts(self) -> _Floats:
        """(groups, len(params), imax): each rod group's part of the derivatives (by_group only)."""

class BroadenedResult(NamedTuple):
    """The outcome of broadened(); the pattern is zero unless status is ok."""

    status: int
    reason: str
    log: list[str]
    pattern: _Floats

def prepare() -> Preparation:
    """Prepare the loaded model once; powder() and image() then compute on it."""

def powder(tmin: float, tmax: float, step: float, by_group: bool = False, /) -> PowderResult:
    """The powder pattern of the prepared model over tmin..tmax at step (degrees 2-theta)."""

def powder_by_group() -> PowderResult:
    """The full powder request on the loaded model (its own preparation), with its rod groups."""

def image(view: int, l_max: int, /) -> ImageResult:
    """The selected-area image of the prepared model."""

def powder_derivatives(
    params: Sequence[tuple[str, int, int]], own_wedge: bool = False, by_group: bool = False
) -> DerivativeResult:
    """The loaded model's pattern with its exact derivatives along ("alpha" | "rx" | "ry" | "rz", i, j),
    on the wedge of -1 or (own_wedge) the model's own: (pattern, dpattern, ok, log, row00, drow00);
    with by_group also each rod group's part of the pattern and of the derivatives."""

def broadened(kind: str, u: float, v: float, w: float, fwhm: float, n: int, /) -> BroadenedResult:
    """The first n bins of the instrumental broadening ("gaussian" of full width fwhm, or "caglioti"
    of width^2 = u tan^2 + v tan + w) of the powder pattern the module's last request computed."""

def take_console() -> list[str]: ...
def progress() -> tuple[int, int]: ...
def reset_control() -> None: ...
def request_cancel() -> None: ...
def cancelled() -> bool: ...
def busy() -> bool: ...
def set_threads(n: int, /) -> None: ...
def threads() -> int: ...
def set_centred(on: bool, /) -> None: ...
def centred() -> bool: ...
def set_substeps(n: int, /) -> None: ...
def substeps() -> int: ...
def set_thickness_weights(weights: npt.ArrayLike, /) -> None: ...
def set_plate_shape(
    kind: str, factors: Sequence[float], fractions: Sequence[float], small_angle: bool = False, /
) -> None: ...
