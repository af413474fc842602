"""Small layer models for the symmetry and preparation tests.

`Model` loads a cell, one atom type, atom sets, layer types and transitions
into the private test module and prepares it the way a pattern request does
(reload the layers, metric, damping factors, preparation driver).
"""

import math

import numpy as np

import _pyplyxis_internal as m
from state_blocks import ROOT_NAME

# X-ray scattering-factor coefficients a1, b1, ..., a4, b4, c of a light atom.
SF = np.array([2.31, 20.84, 1.02, 10.21, 1.59, 0.57, 0.87, 51.65, 0.22], dtype=np.float32)
LAMBDA = 1.5406
# Cromer-Mann coefficients a1, b1, ..., a4, b4, c of nickel.
NI = np.array([12.8376, 3.8785, 7.292, 0.2565, 4.4438, 12.1763, 2.38, 66.3421, 1.0341], np.float32)


def get(block, field):
    """A scalar field of the engine state as a Python value."""
    return getattr(getattr(m, block), field)[()]


def sf_value(s2, coeffs=SF):
    """Scattering factor at s^2 = (sin(theta)/lambda)^2, from the stored
    single-precision coefficients."""
    c = coeffs.astype(np.float64)
    return sum(c[2 * i] * math.exp(-c[2 * i + 1] * s2) for i in range(4)) + c[8]


class Model:
    """A model of one atom type.

    atoms: (atom set, atom number, x, y, z, occupancy, B) per atom record.
    trp[p][f]: probability that layer type p+1 is followed by type f+1.
    trx[f][p]: stacking vector from type p+1 to type f+1 (fractions).
    stack: (cntrls(5), cntrls(6)): (0, 0) infinite statistical stack,
    (0, N) finite of N layers, (1, 0) explicit sequence `seq`.
    """

    def __init__(
        self,
        cell,
        atoms,
        trp,
        trx,
        *,
        lsym=(0,),
        lnum=(1,),
        group=-1,
        label=b"",
        stack=(0, 0),
        seq=(),
        lam=LAMBDA,
        width=(100.0, 100.0),
    ):
        self.cell = np.array(cell, dtype=np.float64)
        self.atoms = [tuple(a) for a in atoms]
        self.lsym = np.array(lsym, dtype=np.int32)
        self.lnum = np.array(lnum, dtype=np.int32)
        self.trp = np.array(trp, dtype=np.float32)
        self.trx = np.array(trx, dtype=np.float32)
        cntrls = np.array([group, 1, 1, 1, stack[0], stack[1], 0], dtype=np.int32)
        m.pygetclay(
            cntrls, label, np.array(width, dtype=np.float64), len(seq), np.array(seq, dtype=np.int32).reshape(len(seq))
        )
        m.pygetinst(lam, 5.0, 60.0, 0.02)
        m.pyloadscf(1, np.frombuffer(b"C   ", dtype="S1").reshape(1, 4), SF.reshape(9, 1), 0)
        self.load_layers()
        nl = len(self.lnum)
        m.pygettrans(nl, self.trp, self.trx)
        for name in ("r_b11", "r_b22", "r_b33", "r_b12", "r_b23", "r_b31"):
            getattr(m.reals1, name)[:nl, :nl] = 0.0
        m.logic2.dosymdump[()] = 0

    def load_layers(self):
        n = len(self.atoms)
        rec = np.zeros((8, n), dtype=np.float64, order="F")
        for j, (s, k, x, y, z, occ, b) in enumerate(self.atoms):
            rec[:, j] = (s, k, 1, x, y, z, occ, b)
        names = np.frombuffer(b"".join(b"C%-3d" % (j + 1) for j in range(n)), dtype="S1").reshape(n, 4)
        m.pycellayer(self.cell, n, names, rec, len(self.lsym), self.lsym, len(self.lnum), self.lnum)

    def prepare(self, before=None, root=ROOT_NAME):
        """What a pattern request does before its pattern: fresh positions,
        metric, damping factors, preparation.  `before()` may alter the state
        just ahead of the driver.  Returns the driver's ok."""
        self.load_layers()
        m.sphcst()
        m.detun()
        if before:
            before()
        return m.optimz(root)


def single_layer(cell=(4.0, 5.0, 6.0, 90.0), atoms=((1, 1, 0.0, 0.0, 0.0, 1.0, 0.5),), shift=(0.0, 0.0, 1.0), **kw):
    """One layer type stacked on itself with the vector `shift`."""
    return Model(cell, atoms, [[1.0]], [[shift]], **kw)


def hcp_faulted(alpha, beta, a=2.5, c=2.06, **kw):
    """Close-packed layers of one atom at the origin.  Layer type 1 is reached
    by the shift s = (1/3, 2/3), type 2 by -s (written (2/3, 1/3)); type 1 is
    followed by type 1 with probability alpha (a growth fault), type 2 by
    type 2 with probability beta."""
    s, t = (1 / 3, 2 / 3, 1.0), (2 / 3, 1 / 3, 1.0)
    trp = [[alpha, 1 - alpha], [1 - beta, beta]]
    trx = [[s, s], [t, t]]
    return Model((a, a, c, 120.0), [(1, 1, 0.0, 0.0, 0.0, 1.0, 0.5)], trp, trx, lnum=(1, 1), **kw)


def label():
    return bytes(get("chars2", "pnt_grp")).decode("ascii")


def load_host(
    mod,
    *,
    group=1,
    scan=(30.0, 100.0, 0.05),
    lam=LAMBDA,
    cell=(2.507, 2.507, 4.07, 120.0),
    atoms=((1, 1, 0.0, 0.0, 0.0, 1.0, 0.3), (1, 2, 1 / 3, 2 / 3, 0.5, 1.0, 0.3)),
    trp=((1.0,),),
    trx=(((0.0, 0.0, 1.0),),),
    lnum=(1,),
    stack=(0, 0),
    seq=(1,),
    width=(1.0, 1.0),
    coeffs=NI,
):
    """Loads a model of one atom type in the order a host uses."""
    mod.pygetclay(
        np.array([group, 0, 0, 1, stack[0], stack[1], 0], np.int32),
        b"-1",
        np.array(width, float),
        len(seq),
        np.array(seq, np.int32),
    )
    mod.pygetinst(lam, *scan)
    mod.pyloadscf(1, [b"Ni  "], coeffs.reshape(9, 1), 0)
    rec = np.array([(s, k, 1, x, y, z, o, b) for (s, k, x, y, z, o, b) in atoms], float).T.copy(order="F")
    mod.pycellayer(
        np.array(cell, float),
        rec.shape[1],
        [b"Ni  "] * rec.shape[1],
        rec,
        int(max(a[0] for a in atoms)),
        np.zeros(int(max(a[0] for a in atoms)), np.int32),
        len(lnum),
        np.array(lnum, np.int32),
    )
    mod.pygettrans(len(lnum), np.array(trp, np.float32), np.array(trx, np.float32))
