"""The engine state as the block objects show it: values at load, views
bound to the live fields, assignment, the objects' own attributes and the
documentation of blocks and module."""

import json
import re
import subprocess
import sys

import numpy as np
import pytest

import pyplyxis as m

COMMON = [
    "/chars1/ a_name(200,20,4),atom_l(20,4)",
    "/chars2/ pnt_grp(12)",
    "/logic1/ one_b(20),one_occup(20),bs_zero(20,20),there(20,20)",
    "/logic2/ only_real,same_bs,all_bs_zero,rot_only,cfile,dodatdump,dosymdump,intp_f,trim_origin,recrsv,xplcit,"
    "rndm,inf_thick,has_l_mirror,h_mirror,k_mirror,hk_mirror,check_sym,same_rz,any_sharp,same_layer,finite_width,debug",
    "/integ1/ l_seq(5000),pow(10),a_type(200,20),l_n_atoms(20),l_symmetry(20),l_actual(20),a_number(200,20),e_sf(20)",
    "/integ2/ symgrpno,no_trials,h_bnd,k_bnd,cntrl,max_pow,l_cnt,full_brd,full_shrp,sadblock,loglin,bitdepth,"
    "rad_type,n_layers,n_actual,blurring,n_atoms,maxsad",
    "/consts/ none,centro,gauss,lorenz,ps_vgt,pv_gss,pv_lrn,x_ray,neutrn,electn",
    "/reals1/ l_alpha(20,20),l_r(3,20,20),l_g(20),a_pos(3,200,20),a_b(200,20),a_occup(200,20),high_atom(20),"
    "low_atom(20),r_b11(20,20),r_b22(20,20),r_b33(20,20),r_b12(20,20),r_b23(20,20),r_b31(20,20),hx_ky(200,20),"
    "spec(20001),brd_spc(20001),detune(20,20),x_sf(9,20)",
    "/reals2/ a_b11,a_b22,a_b33,a_b12,a_b23,a_b31",
    "/reals3/ tolerance,max_var,max_angle,l_bnd,l_rz,pi,pi2,rad2deg,deg2rad,scaleint,brightness,lambda,th2_min,"
    "th2_max,d_theta,h_start,k_start,h_end,k_end,cell_a,cell_b,cell_c,cell_gamma,pv_u,pv_v,pv_w,pv_gamma,fwhm,"
    "mltplcty,bnds_wt,theta1,theta2,a0,b0,c0,d0,ab0,bc0,ca0,tiny_inty,fatswalla_hk",
    "/reals4/ formfactor(201),ffact_scale,wa,wb,ffhkcnst,ffwdth",
    "/cmplx1/ mat(20,20),mat1(20,20),l_phi(20,20),wavefn",
]
TEXT = {"a_name": 4, "atom_l": 4, "pnt_grp": 12}
TYPE = {"chars": "S", "logic": "i", "integ": "i", "consts": "i", "reals": "d", "cmplx": "D"}


def layout():
    """(block, field, shape with the text length last) for every field."""
    out = []
    for line in COMMON:
        block, fields = line[1:].split("/ ")
        for name, dims in re.findall(r"(\w+)(?:\(([\d,]+)\))?", fields):
            out.append((block, name, tuple(int(d) for d in dims.split(",")) if dims else ()))
    return out


FIELDS = layout()


def test_module_documentation():
    functions = [
        "pyloadscf(natp,atypes,sfdat,debg)",
        "pygetinst(lamb,tthmin,tthmax,deltth)",
        "pygetclay(cntrls,lauesym,wdth,nst,stseq)",
        "pycellayer(cell,natm,atmtp,atmxou,nu,lsym,nl,lnum)",
        "pygettrans(nl,trp,trx)",
        "pygetspc(cntrls,nsadp,sadp)",
        "pyprofile(u,v,w,hw,blur,nbrd,brdspc)",
        "hklim,incr,nblk = pygetsadp(cntrls,nsadp,sadp)",
    ]
    lines = m.__doc__.split("\n")
    assert lines[0].startswith("This module 'pyplyxis' is auto-generated with ")
    assert lines[1:] == ["Functions:"] + ["  " + f for f in functions] + ["COMMON blocks:"] + [
        "  " + c for c in COMMON
    ] + ["."]


def test_block_documentation_follows_the_views():
    for line in COMMON:
        block = line[1 : line.index("/", 1)]
        docs = getattr(m, block).__doc__.split("\n")
        fields = [(f, s) for b, f, s in FIELDS if b == block]
        assert len(docs) == len(fields)
        for doc, (name, shape) in zip(docs, fields):
            view = getattr(getattr(m, block), name)
            char = TYPE[block.rstrip("0123456789")]
            assert view.dtype.char == char
            assert view.shape + ((view.dtype.itemsize,) if char == "S" else ()) == shape
            assert doc == f"'{char}'-" + (f"array({','.join(map(str, shape))})" if shape else "scalar")
    assert m.chars1.__doc__.split("\n") == ["'S'-array(200,20,4)", "'S'-array(20,4)"]
    assert m.reals1.__doc__.split("\n")[0] == "'d'-array(20,20)"
    assert m.integ2.__doc__.split("\n")[0] == "'i'-scalar"


FRESH = r"""
import json, sys, numpy as np, pyplyxis as m
nonzero, consts = [], []
for block, name in json.loads(sys.argv[1]):
    v = getattr(getattr(m, block), name)
    if block == "consts":
        consts.append(int(v))
    elif v.tobytes() != bytes(v.nbytes):
        nonzero.append(name)
print(json.dumps([nonzero, consts, m.chars2.pnt_grp.tobytes().hex()]))
"""


def test_fresh_module_is_zero_except_the_constants():
    names = json.dumps([(b, f) for b, f, _ in FIELDS])
    out = subprocess.run([sys.executable, "-c", FRESH, names], capture_output=True, text=True, check=True).stdout
    nonzero, consts, pnt_grp = json.loads(out)
    assert nonzero == []
    assert consts == [0, 1, 1, 2, 3, 4, 5, 0, 1, 2]
    assert bytes.fromhex(pnt_grp) == b"\0" * 12


def test_views_are_the_same_live_objects():
    for block, name, _ in FIELDS:
        b = getattr(m, block)
        assert getattr(b, name) is getattr(b, name)
    assert m.reals1.l_r.strides == (8, 24, 480) and m.reals1.l_alpha.flags.f_contiguous
    assert m.chars1.a_name.strides == (4, 800) and m.chars1.a_name.dtype == "S4"
    assert m.chars2.pnt_grp.shape == () and m.chars2.pnt_grp.dtype == "S12"
    # A view taken before a call shows what the call wrote, and a write into
    # a view is what the engine reads.
    th2_min = m.reals3.th2_min
    m.reals3.deg2rad[()] = 0.5
    m.pygetinst(1.0, 3.0, 4.0, 0.1)
    assert float(th2_min) == 1.5


@pytest.fixture
def keep():
    """Puts the fields handed to it back as they were after the test."""
    saved = []
    yield lambda view: saved.append((view, view.copy()))
    for view, copy in saved:
        view[...] = copy


C_ORDERED = np.arange(400.0).reshape(20, 20)
NAMES = np.frombuffer(bytes(range(65, 65 + 26)) * 616, "S1")[: 200 * 20 * 4].reshape(200, 20, 4)


@pytest.mark.parametrize(
    "block, name, value, expected",
    [
        ("reals1", "l_alpha", C_ORDERED, C_ORDERED),
        ("reals1", "l_g", [np.arange(20.0)], np.arange(20.0)),
        ("reals3", "lambda", 0.7, 0.7),
        ("reals3", "lambda", [[0.25]], 0.25),
        ("integ2", "maxsad", 3.9, 3),
        ("integ1", "e_sf", np.arange(20, dtype=np.int64), np.arange(20)),
        ("cmplx1", "wavefn", 1 + 2j, 1 + 2j),
        ("chars2", "pnt_grp", b"-3M         ", b"-3M         "),
        ("chars1", "atom_l", [b"Si  "] * 20, [b"Si  "] * 20),
        ("chars1", "a_name", NAMES, [[NAMES[n, a].tobytes() for a in range(20)] for n in range(200)]),
    ],
)
def test_assignment_copies_over_the_whole_field(block, name, value, expected, keep):
    view = getattr(getattr(m, block), name)
    keep(view)
    setattr(getattr(m, block), name, value)
    assert getattr(getattr(m, block), name) is view
    np.testing.assert_array_equal(view, np.asarray(expected))


def test_assigned_scalar_reaches_the_engine(keep):
    keep(m.reals3.deg2rad)
    m.reals3.deg2rad = 2.0
    m.pygetinst(1.0, 3.0, 4.0, 0.1)
    assert float(m.reals3.th2_max) == 8.0


@pytest.mark.parametrize(
    "block, name, value, kind, line",
    [
        ("reals1", "l_alpha", np.zeros((3, 3)), "error", "0-th dimension must be fixed to 20 but got 3\n"),
        ("chars2", "pnt_grp", b"abc", "error", "0-th dimension must be fixed to 12 but got 3\n"),
        ("reals3", "lambda", [1.0, 2.0], "error", "too many axes: 1 (effrank=1), expected rank=0\n"),
        ("chars1", "a_name", np.zeros((200, 20), "S4"), "error", "2-th dimension must be 4 but got 0 (not defined).\n"),
        ("reals3", "lambda", "abc", ValueError, ""),
        ("integ1", "l_seq", [[1, 2], [3]], ValueError, ""),
    ],
)
def test_failed_assignment_leaves_the_field(block, name, value, kind, line, capfd, plyxis_error):
    view = getattr(getattr(m, block), name)
    before = view.copy()
    capfd.readouterr()
    with pytest.raises(plyxis_error if kind == "error" else kind) as err:
        setattr(getattr(m, block), name, value)
    if kind == "error":
        assert str(err.value).startswith(f"pyplyxis.{block} field `{name}' can't be converted to the engine's ")
    assert capfd.readouterr().err == line
    np.testing.assert_array_equal(view, before)


def test_other_names_live_in_the_objects_own_dictionary():
    block = m.reals2
    block.note = "mine"
    assert block.note == "mine" and "note" in dir(block) and "a_b11" in dir(block)
    del block.note
    with pytest.raises(AttributeError):
        del block.note
    with pytest.raises(AttributeError):
        _ = block.note
    with pytest.raises(AttributeError):
        del block.a_b11
    assert isinstance(block.a_b11, np.ndarray)


def test_friendly_layer_limits_are_the_engine_tables():
    """The friendly layer refuses a model beyond the engine's capacity before
    it loads it; its limits must be the extents of the tables they guard
    (a finite stack's binary digits of layers + 1 fill integ1.pow)."""
    from plyxis.model import data as model

    assert m.reals1.l_alpha.shape == (model.MAX_LAYERS,) * 2
    assert m.reals1.a_pos.shape[1:] == (model.MAX_LAYER_ATOMS, model.MAX_LAYERS)
    assert m.reals1.x_sf.shape[1] == model.MAX_ATOM_TYPES
    assert m.integ1.l_seq.shape == (model.MAX_SEQUENCE,)
    assert m.reals1.spec.shape == (model.MAX_SPECTRUM,)
    assert 2**m.integ1.pow.size - 2 == model.MAX_FINITE_LAYERS
