"""The blocks of the engine state, in the order the raw module lists them:
the names the tests that walk every field (state resets, snapshots, the
fuzzer) and the test of the module's public names share."""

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
