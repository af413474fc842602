"""The blocks of the engine state, in the order the raw module lists them:
the names the tests that walk every field (state resets, snapshots, the
fuzzer) and the test of the module's public names share; and the root name
of the engine's requests."""

# The root name: the symmetry dump is "<ROOT_NAME>.sym", and the debug dumps
# of a request are headed by it.
ROOT_NAME = "Quorvex"

BLOCKS = (
    "chars1",
    "chars2",
    "logic1",
    "logic2",
    "integ1",
    "integ2",
    "consts",
    "reals1",
    "reals2",
    "reals3",
    "reals4",
    "cmplx1",
)
