"""The module interface: module contents, routine objects, argument
conversion, the shape check of arrays, in-place output arrays and the
refusals decided before the engine runs."""

import ctypes
import subprocess
import sys

import numpy as np
import pytest

import _pyplyxis_internal
import pyplyxis as m
from state_blocks import BLOCKS

FUNCTIONS = ["pyloadscf", "pygetinst", "pygetclay", "pycellayer", "pygettrans", "pygetspc", "pyprofile", "pygetsadp"]

CNTRLS = np.array([-1, 0, 0, 1, 0, 0, 0], dtype=np.int32)


def names(*labels):
    """Labels as the (n, 4) single-byte array the name arguments take."""
    raw = b"".join(s.encode().ljust(4) for s in labels)
    return np.frombuffer(raw, dtype="S1").reshape(len(labels), 4).copy()


def coeffs(n):
    return np.arange(1, 9 * n + 1, dtype=np.float32).reshape(9, n, order="F")


def field(block, name):
    return getattr(getattr(m, block), name)


# --------------------------------------------------------------------------
# Module contents


def test_module_dictionary_holds_functions_then_blocks_in_order(plyxis_error):
    public = [k for k in vars(m) if not k.startswith("__")]
    assert public == FUNCTIONS + list(BLOCKS)
    assert m.__version__ == b"$Revision: $"
    assert "error" not in vars(m) and plyxis_error not in vars(m).values()
    assert plyxis_error.__name__ == "error" and plyxis_error.__module__ == "pyplyxis"
    assert issubclass(plyxis_error, Exception)


PARAMS = {
    "pyloadscf": [
        "natp : input int",
        "atypes : input rank-2 array('S') with bounds (natp,4)",
        "sfdat : input rank-2 array('f') with bounds (9,natp)",
        "debg : input int",
    ],
    "pygetinst": ["lamb : input float", "tthmin : input float", "tthmax : input float", "deltth : input float"],
    "pygetclay": [
        "cntrls : input rank-1 array('i') with bounds (7)",
        "lauesym : input string(len=12)",
        "wdth : input rank-1 array('d') with bounds (2)",
        "nst : input int",
        "stseq : input rank-1 array('i') with bounds (nst)",
    ],
    "pycellayer": [
        "cell : input rank-1 array('d') with bounds (4)",
        "natm : input int",
        "atmtp : input rank-2 array('S') with bounds (natm,4)",
        "atmxou : input rank-2 array('d') with bounds (8,natm)",
        "nu : input int",
        "lsym : input rank-1 array('i') with bounds (nu)",
        "nl : input int",
        "lnum : input rank-1 array('i') with bounds (nl)",
    ],
    "pygettrans": [
        "nl : input int",
        "trp : input rank-2 array('f') with bounds (nl,nl)",
        "trx : input rank-3 array('f') with bounds (nl,nl,3)",
    ],
    "pygetspc": [
        "cntrls : input rank-1 array('i') with bounds (7)",
        "nsadp : input int",
        "sadp : input rank-1 array('d') with bounds (nsadp)",
    ],
    "pyprofile": [
        "u : input float",
        "v : input float",
        "w : input float",
        "hw : input float",
        "blur : input int",
        "nbrd : input int",
        "brdspc : input rank-1 array('d') with bounds (nbrd)",
    ],
    "pygetsadp": [
        "cntrls : input rank-1 array('i') with bounds (7)",
        "nsadp : input int",
        "sadp : input rank-1 array('d') with bounds (nsadp)",
    ],
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_routine_documentation(name):
    args = ",".join(p.split(" ")[0] for p in PARAMS[name])
    signature = f"{name}({args})"
    tail = []
    if name == "pygetsadp":
        signature = "hklim,incr,nblk = " + signature
        tail = ["", "Returns", "-------", "hklim : int", "incr : float", "nblk : int"]
    expected = [signature, "", f"Wrapper for ``{name}``.", "", "Parameters", "----------"] + PARAMS[name] + tail
    assert getattr(m, name).__doc__ == "\n".join(expected)
    assert f"  {signature}\n" in m.__doc__


def test_routine_objects_carry_capsules_and_fixed_reprs():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    addresses = {get(getattr(m, f)._cpointer, None) for f in FUNCTIONS}
    assert len(addresses) == 8 and None not in addresses
    assert type(m.pygetinst._cpointer).__name__ == "PyCapsule"
    assert {repr(getattr(m, f)) for f in FUNCTIONS} == {"<pyplyxis routine object>"}
    assert {repr(getattr(m, b)) for b in BLOCKS} == {"<pyplyxis block object>"}


@pytest.mark.parametrize("obj", [m.pygetspc, m.reals3, _pyplyxis_internal.pygetspc, _pyplyxis_internal.chars1])
def test_routine_and_block_objects_are_made_only_by_the_module(obj):
    """A routine or block object made from Python would have no table or
    field behind it: the types refuse to make one."""
    with pytest.raises(TypeError, match="cannot create 'pyplyxis.(routine|block)' instances"):
        type(obj)()


@pytest.mark.parametrize(
    "call, fragments",
    [
        (lambda: m.pygettrans(1, 0), ["pyplyxis.pygettrans()", "'trx'"]),
        (lambda: m.pygettrans(1, 0, 0, 0), ["pyplyxis.pygettrans() takes at most 3 arguments (4 given)"]),
        (lambda: m.pygetinst(1, 2, 3, deltt=5), ["pyplyxis.pygetinst()", "'deltth'"]),
        (lambda: m.pygetinst(1, 2, 3, 4, deltt=5), ["pyplyxis.pygetinst()"]),
    ],
)
def test_argument_list_errors_name_the_function(call, fragments):
    with pytest.raises(TypeError) as err:
        call()
    for text in fragments:
        assert text in str(err.value)


def test_keyword_arguments(capfd):
    m.reals3.deg2rad = np.pi / 180
    m.pygetinst(deltth=0.02, tthmax=60.0, lamb=1.25, tthmin=5.0)
    assert float(getattr(m.reals3, "lambda")) == 1.25
    assert float(m.reals3.th2_max) == pytest.approx(np.radians(60.0), rel=1e-15)


# --------------------------------------------------------------------------
# Scalar conversion


class Index:
    def __index__(self):
        return 2


@pytest.mark.parametrize(
    "value, expected",
    [
        (2, 2),
        (2.7, 2),
        ("2", 2),
        (True, 1),
        (np.int64(2), 2),
        (Index(), 2),
        (2 + 5j, 2),
        ([2, 7], 2),
        ((np.float32(1.9),), 1),
        ([[2]], 2),
        (np.array([2, 9]), 2),
        (-1.5, -1),
    ],
)
def test_integer_conversion(value, expected):
    n = max(expected, 0)
    m.pyloadscf(value, names(*["Ab"] * n), coeffs(n), 0)
    assert int(m.integ2.n_atoms) == expected


@pytest.mark.parametrize(
    "value, kind",
    [
        ("a", ValueError),
        (b"x", ValueError),
        (None, TypeError),
        ([], IndexError),
        (float("nan"), ValueError),
        (float("inf"), OverflowError),
        (2**31, OverflowError),
        (-(2**31) - 1, OverflowError),
        (10**30, OverflowError),
        ("1e3", ValueError),
    ],
)
def test_integer_conversion_failures_keep_the_pending_type(value, kind):
    before = int(m.integ2.n_atoms)
    with pytest.raises(kind) as err:
        m.pyloadscf(value, names(), coeffs(0), 0)
    assert str(err.value) == "pyplyxis.pyloadscf() 1st argument (natp) can't be converted to int"
    assert int(m.integ2.n_atoms) == before


def test_unconvertible_object_without_pending_error_raises_module_error(plyxis_error):
    nested = []
    nested.append(nested)  # every first element is the list itself
    with pytest.raises(plyxis_error, match=r"^pyplyxis.pyloadscf\(\) 1st argument \(natp\) can't be converted to int$"):
        m.pyloadscf(nested, names(), coeffs(0), 0)


@pytest.mark.parametrize(
    "value, expected",
    [
        (1.5, 1.5),
        (2, 2.0),
        ("1.5", 1.5),
        (b"0.5", 0.5),
        (np.float32(0.1), 0.10000000149011612),
        (1.5 - 3j, 1.5),
        ([0.75, 9.0], 0.75),
        (np.array([[1.25]]), 1.25),
        (float("inf"), float("inf")),
    ],
)
def test_real_conversion(value, expected):
    m.pygetinst(value, 0.0, 0.0, 0.0)
    assert float(getattr(m.reals3, "lambda")) == expected


@pytest.mark.parametrize(
    "value, kind",
    [("x", ValueError), (None, TypeError), (10**400, OverflowError), ((), IndexError), (object(), TypeError)],
)
def test_real_conversion_failures(value, kind):
    with pytest.raises(kind) as err:
        m.pygetinst(1.0, value, 0.0, 0.0)
    assert str(err.value) == "pyplyxis.pygetinst() 2nd argument (tthmin) can't be converted to double"


VALID = {
    "natp": 1,
    "atypes": names("Ab"),
    "sfdat": coeffs(1),
    "debg": 0,
    "lamb": 1.0,
    "tthmin": 1.0,
    "tthmax": 2.0,
    "deltth": 0.1,
    "cntrls": CNTRLS,
    "lauesym": "-1",
    "wdth": [1.0, 1.0],
    "nst": 1,
    "stseq": [1],
    "cell": [3.0, 3.0, 5.0, 120.0],
    "natm": 1,
    "atmtp": names("Ab"),
    "atmxou": np.ones((8, 1)),
    "nu": 1,
    "lsym": [0],
    "nl": 1,
    "lnum": [1],
    "trp": [[1.0]],
    "trx": np.zeros((1, 1, 3), np.float32),
    "nsadp": 1,
    "sadp": [0.0],
    "u": 0.0,
    "v": 0.0,
    "w": 0.0,
    "hw": 0.0,
    "blur": 0,
    "nbrd": 1,
    "brdspc": [0.0],
}

SCALAR_MESSAGES = [
    ("pyloadscf", "natp", "pyplyxis.pyloadscf() 1st argument (natp) can't be converted to int"),
    ("pygetinst", "lamb", "pyplyxis.pygetinst() 1st argument (lamb) can't be converted to double"),
    ("pygetinst", "tthmin", "pyplyxis.pygetinst() 2nd argument (tthmin) can't be converted to double"),
    ("pygetinst", "tthmax", "pyplyxis.pygetinst() 3rd argument (tthmax) can't be converted to double"),
    ("pygetinst", "deltth", "pyplyxis.pygetinst() 4th argument (deltth) can't be converted to double"),
    ("pygetclay", "nst", "pyplyxis.pygetclay() 4th argument (nst) can't be converted to int"),
    ("pycellayer", "natm", "pyplyxis.pycellayer() 2nd argument (natm) can't be converted to int"),
    ("pycellayer", "nu", "pyplyxis.pycellayer() 5th argument (nu) can't be converted to int"),
    ("pycellayer", "nl", "pyplyxis.pycellayer() 7th argument (nl) can't be converted to int"),
    ("pygettrans", "nl", "pyplyxis.pygettrans() 1st argument (nl) can't be converted to int"),
    ("pygetspc", "nsadp", "pyplyxis.pygetspc() 2nd argument (nsadp) can't be converted to int"),
    ("pygetsadp", "nsadp", "pyplyxis.pygetsadp() 2nd argument (nsadp) can't be converted to int"),
    ("pyprofile", "u", "pyplyxis.pyprofile() 1st argument (u) can't be converted to double"),
    ("pyprofile", "v", "pyplyxis.pyprofile() 2nd argument (v) can't be converted to double"),
    ("pyprofile", "w", "pyplyxis.pyprofile() 3rd argument (w) can't be converted to double"),
    ("pyprofile", "hw", "pyplyxis.pyprofile() 4th argument (hw) can't be converted to double"),
    ("pyprofile", "nbrd", "pyplyxis.pyprofile() 6th argument (nbrd) can't be converted to int"),
    ("pyprofile", "blur", "pyplyxis.pyprofile() 5th argument (blur) can't be converted to int"),
]


@pytest.mark.parametrize("function, arg, message", SCALAR_MESSAGES)
def test_scalar_messages(function, arg, message):
    kwargs = {p.split(" ")[0]: VALID[p.split(" ")[0]] for p in PARAMS[function]}
    kwargs[arg] = "not a number"
    with pytest.raises(ValueError) as err:
        getattr(m, function)(**kwargs)
    assert str(err.value) == message


def test_conversion_order_decides_which_error_wins():
    # pyprofile converts nbrd before blur; pycellayer its three counts before any array.
    with pytest.raises(ValueError, match=r"\(nbrd\)"):
        m.pyprofile(0, 0, 0, 0, "x", "y", [0.0])
    with pytest.raises(ValueError, match=r"\(nl\)"):
        m.pycellayer([3, 3, 5, 90], 1, None, None, 1, None, "x", None)


def test_logical_argument_is_a_truth_value_converted_before_the_arrays():
    m.pyloadscf(0, names(), coeffs(0), [0])
    assert int(m.logic2.debug) == 1
    m.pyloadscf(0, names(), coeffs(0), "")
    assert int(m.logic2.debug) == 0
    with pytest.raises(ValueError, match="truth value"):
        m.pyloadscf(1, "not names", "not numbers", np.array([1, 0]))


def test_selected_area_result_is_a_triple_even_when_the_generator_fails():
    code = (
        "import numpy as np, pyplyxis as m; "
        "print(repr(m.pygetsadp(np.array([-1, 0, 0, 1, 0, 0, 0], np.int32), 16, np.zeros(16))))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    hklim, incr, nblk = eval(out.strip().split("\n")[-1])
    assert (type(hklim), type(incr), type(nblk)) == (int, float, int)


# --------------------------------------------------------------------------
# The text argument


def put_label(lauesym):
    m.pygetclay(CNTRLS, lauesym, [1.0, 1.0], 0, np.zeros(0, np.int32))
    return m.chars2.pnt_grp.tobytes()


@pytest.mark.parametrize(
    "lauesym, stored",
    [
        ("-3M", b"-3M" + b" " * 9),
        ("ABCDEFGHIJKLMNO", b"ABCDEFGHIJKL"),
        (None, b" " * 12),
        (b"ab\0cd", b"ab" + b" " * 10),
        (42, b"42" + b" " * 10),
        (np.array(b"6/MMM"), b"6/MMM" + b" " * 7),
        (np.frombuffer(b"4/M\0xyz", "S1"), b"4/M" + b" " * 9),
        (np.array("2/M(1)"), b"2/M(1)" + b" " * 6),
    ],
)
def test_text_argument_forms(lauesym, stored):
    assert put_label(lauesym) == stored


@pytest.mark.parametrize(
    "lauesym, kind",
    [(np.frombuffer(b"-3M-3M-3M-3M", "S1")[::2], ValueError), ("\u00c5", UnicodeError)],
)
def test_text_argument_failures(lauesym, kind):
    put_label("-1")
    with pytest.raises(kind) as err:
        put_label(lauesym)
    assert (
        str(err.value)
        == "pyplyxis.pygetclay() 2nd argument `lauesym' can't be converted to the engine's 12-character text"
    )
    assert m.chars2.pnt_grp.tobytes() == b"-1" + b" " * 10


# --------------------------------------------------------------------------
# Array arguments: shape check, in place or copied


Z = np.zeros
SHAPE_LINES = [
    ((Z((2, 3)), Z((2, 2, 3))), "1-th dimension must be fixed to 2 but got 3\n", "trp"),
    ((Z((1, 2, 3)), Z((2, 2, 3))), "1-th dimension must be fixed to 2 but got 3 (real index=2)\n", "trp"),
    ((Z((2, 2)), Z((2, 2))), "2-th dimension must be 3 but got 0 (not defined).\n", "trx"),
    ((Z((1, 2)), Z((2, 2, 3))), "unexpected array size: new_size=4, got array with arr_size=2\n", "trp"),
    ((Z((2, 2, 2)), Z((2, 2, 3))), "too many axes: 3 (effrank=3), expected rank=2\n", "trp"),
    (
        (Z((1, 1, 2)), Z((2, 2, 3))),
        "unexpected array size: size=4, arr_size=2, rank=2, effrank=1, arr.nd=3, dims=[ 2 2 ], arr.dims=[ 1 1 2 ]\n",
        "trp",
    ),
    (([[0.0, 0.0]], Z((2, 2, 3))), "unexpected array size: new_size=4, got array with arr_size=2\n", "trp"),
]


@pytest.mark.parametrize("arrays, line, bad", SHAPE_LINES)
def test_shape_misfit_writes_its_line_and_raises(arrays, line, bad, capfd, plyxis_error):
    before = m.reals1.l_alpha.copy()
    m.reals1.l_alpha = np.full((20, 20), 7.0)
    try:
        capfd.readouterr()
        with pytest.raises(plyxis_error) as err:
            m.pygettrans(2, *arrays)
        ordinal = {"trp": "2nd", "trx": "3rd"}[bad]
        assert (
            str(err.value)
            == f"pyplyxis.pygettrans() {ordinal} argument `{bad}' can't be converted to the engine's float32 array"
        )
        assert capfd.readouterr().err == line
        assert (m.reals1.l_alpha == 7.0).all()  # the engine did not run
    finally:
        m.reals1.l_alpha = before


def test_free_dimension_left_over_is_named(capfd, plyxis_error):
    capfd.readouterr()
    with pytest.raises(plyxis_error):
        m.pyloadscf(-1, names(), np.zeros(1, np.float32), 0)
    assert (
        capfd.readouterr().err
        == "unexpected array size: new_size=9, got array with arr_size=1 (maybe too many free indices)\n"
    )


@pytest.mark.parametrize(
    "trp",
    [np.eye(2, dtype=np.float32), np.eye(2)[None], np.eye(2)[:, :, None], [[1, 0], [0, 1]], np.eye(2, dtype=">f4")],
)
def test_shapes_that_fit(trp, capfd):
    m.pygettrans(2, trp, np.zeros((2, 2, 3), np.float32))
    assert capfd.readouterr().err == ""


def test_name_arrays_split_byte_strings_and_refuse_four_byte_elements(capfd, plyxis_error):
    m.pyloadscf(2, [b"Si  ", b"O2- "], coeffs(2), 0)
    assert list(m.chars1.atom_l[:2]) == [b"Si  ", b"O2- "]
    m.pyloadscf(1, ["Fe  "], coeffs(1), 0)
    assert m.chars1.atom_l[0] == b"Fe  "
    with pytest.raises(plyxis_error):
        m.pyloadscf(2, np.array([b"Si  ", b"O   "]), coeffs(2), 0)
    assert capfd.readouterr().err == "1-th dimension must be 4 but got 0 (not defined).\n"


N = 6


@pytest.fixture
def broadened():
    """A ramp spectrum of N points on a 0.1 degree grid and the Gaussian
    profile kind: pyprofile then leaves its result in brd_spc."""
    m.pygetclay(CNTRLS, "-1", [1.0, 1.0], 0, np.zeros(0, np.int32))
    m.pygetinst(1.5, 20.0, 20.0 + 0.1 * (N - 1), 0.1)
    m.reals1.spec[:N] = np.arange(1.0, N + 1)
    return lambda out: m.pyprofile(0.0, 0.0, 0.0, 0.2, int(m.consts.gauss), N, out)


@pytest.mark.parametrize(
    "make, receives",
    [
        (lambda: np.zeros(N), True),
        (lambda: np.zeros((1, N)), True),
        (lambda: [0.0] * N, False),
        (lambda: np.zeros(N, np.float32), False),
        (lambda: np.zeros(2 * N)[::2], False),
        (lambda: np.zeros(N).astype(">f8"), False),
        (lambda: np.zeros(N, int), False),
    ],
)
def test_output_array_in_place_or_copied(make, receives, broadened):
    out = make()
    broadened(out)
    result = m.reals1.brd_spc[:N]
    assert result.any()
    np.testing.assert_array_equal(np.asarray(out, dtype=float).ravel(), result if receives else 0.0)


def test_output_array_of_wrong_length_is_refused(capfd, plyxis_error):
    out = np.zeros(N + 1)
    with pytest.raises(plyxis_error):
        m.pyprofile(0.0, 0.0, 0.0, 0.0, 0, N, out)
    assert capfd.readouterr().err == f"0-th dimension must be fixed to {N} but got {N + 1}\n"
    assert not out.any()


def test_array_constructor_errors_are_raised_as_they_are():
    with pytest.raises(ValueError) as err:
        m.pygettrans(1, [["one"]], np.zeros((1, 1, 3)))
    assert "pyplyxis" not in str(err.value)


# --------------------------------------------------------------------------
# Refusals before anything is stored

REFUSALS = [
    (
        lambda: m.pyloadscf(21, names(*["X"] * 21), coeffs(21), 1),
        "pyplyxis.pyloadscf() 1st argument (natp) is 21, above the limit of 20 atom types",
        [("integ2", "n_atoms"), ("logic2", "debug"), ("reals1", "x_sf")],
    ),
    (
        lambda: m.pygettrans(21, np.eye(21), np.zeros((21, 21, 3))),
        "pyplyxis.pygettrans() 1st argument (nl) is 21, above the limit of 20 layer types",
        [("reals1", "l_alpha")],
    ),
    (
        lambda: m.pycellayer([3, 3, 5, 90], 1, names("A"), np.ones((8, 1)), 1, [0], 21, [1] * 21),
        "pyplyxis.pycellayer() 7th argument (nl) is 21, above the limit of 20 layer types",
        [("reals3", "cell_a")],
    ),
    (
        lambda: m.pygetclay(CNTRLS, "-1", [1, 1], 5001, np.ones(5001, np.int32)),
        "pyplyxis.pygetclay() 4th argument (nst) is 5001, above the limit of 5000 layers in a sequence",
        [("chars2", "pnt_grp"), ("integ1", "l_seq"), ("reals3", "pi")],
    ),
    (
        lambda: m.pygetspc(CNTRLS, 20002, np.zeros(20002)),
        "pyplyxis.pygetspc() 2nd argument (nsadp) is 20002, above the limit of 20001 points",
        [("logic2", "dosymdump")],
    ),
    (
        lambda: m.pygetsadp(CNTRLS, 20002, np.zeros(20002)),
        "pyplyxis.pygetsadp() 2nd argument (nsadp) is 20002, above the limit of 20001 points",
        [("logic2", "dosymdump")],
    ),
    (
        lambda: m.pyprofile(0, 0, 1, 0.01, 1, 20002, np.zeros(20002)),
        "pyplyxis.pyprofile() 6th argument (nbrd) is 20002, above the limit of 20001 points",
        [("reals3", "fwhm")],
    ),
    (
        lambda: m.pyloadscf(1, names("Ab"), np.full((9, 1), np.nan, np.float32), 1),
        "pyplyxis.pyloadscf() 3rd argument (sfdat) holds nan at (1,1); every coefficient must be a finite number",
        [("integ2", "n_atoms"), ("logic2", "debug"), ("reals1", "x_sf")],
    ),
]


@pytest.mark.parametrize("call, message, watched", REFUSALS)
def test_refusals_leave_the_state_unchanged(call, message, watched, plyxis_error, capfd):
    m.logic2.debug = 0
    before = [field(b, f).copy() for b, f in watched]
    with pytest.raises(plyxis_error) as err:
        call()
    assert str(err.value) == message
    for (b, f), old in zip(watched, before):
        np.testing.assert_array_equal(field(b, f), old)
    assert capfd.readouterr().out == ""
