"""Selected-area image of a randomly faulted close-packed stack.

One atom per layer on a hexagonal net (a = 2.5 A, layer spacing 2.06 A); two
layer types differ only by the in-plane shift into them, (1/3, 2/3) or
(2/3, 1/3), and each is followed by either with probability 1/2.  In the h0l
plane the rods with h - k = 3N stay sharp and the others are streaked.

    PYTHONPATH=/tmp/plyxis-build-NAME python3 examples/sadp_image.py [out.npy]
"""

import sys

import numpy as np

import pyplyxis

VIEW, LMAX = 1, 4  # view 1: rods (h, 0); l from 0 (or -LMAX) to LMAX

cntrls = np.array([-1, VIEW, LMAX, 1, 0, 0, 0], dtype=np.int32)  # search the point group; infinite stack
pyplyxis.pygetclay(cntrls, None, np.array([2.0, 2.0]), 1, np.array([1], dtype=np.int32))
pyplyxis.integ2.rad_type = pyplyxis.consts.neutrn
pyplyxis.pyloadscf(1, [b"X   "], np.array([[1.0], [0], [0], [0], [0], [0], [0], [0], [0]], dtype=np.float32), 0)
pyplyxis.pygetinst(0.5, 1.0, 60.0, 0.05)
atom = np.array([[1.0], [1.0], [1.0], [0.0], [0.0], [0.0], [1.0], [0.0]])  # set, number, type, x, y, z, occ, B
pyplyxis.pycellayer(
    np.array([2.5, 2.5, 2.06, 120.0]),
    1,
    [b"X   "],
    atom,
    1,
    np.array([0], dtype=np.int32),
    2,
    np.array([1, 1], dtype=np.int32),
)
trx = np.zeros((2, 2, 3), dtype=np.float32)
trx[0, :, :] = [1 / 3, 2 / 3, 1.0]  # into type 1
trx[1, :, :] = [2 / 3, 1 / 3, 1.0]  # into type 2
pyplyxis.pygettrans(2, np.full((2, 2), 0.5, dtype=np.float32), trx)

sadp = np.zeros(20001)
hklim, incr, nblk = pyplyxis.pygetsadp(cntrls, sadp.size, sadp)
img = sadp[: hklim * nblk].reshape(hklim, nblk)  # row i is rod (i, 0), nblk l-bins per row
print(f"{hklim} rows of {nblk} bins; neighbouring rods are {incr:.2f} bins apart")
for h, row in enumerate(img):
    body = row if nblk == 128 else row[1:]
    print(f"h = {h}: peak/mean = {body.max() / body.mean():8.1f}")
if len(sys.argv) > 1:
    np.save(sys.argv[1], img)
