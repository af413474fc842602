"""One BLAS thread for the command-line tool, set before NumPy is first imported.

The tool spends its time in the engine, not in NumPy's linear algebra, so a
pool of BLAS threads would only start and wait.  A variable the user has set
is left as it is; a library user (``import plyxis``) is not touched.
"""

import os
import sys

_VARIABLES = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS")


def _is_tool() -> bool:
    name = os.path.basename(sys.argv[0]) if sys.argv else ""
    if name in ("plyxis", "plyxis.exe", "plyxis-script.py"):
        return True
    # python -m plyxis: argv[0] is "-m" while the package is imported.
    orig = getattr(sys, "orig_argv", None)
    if orig is None:
        # Before Python 3.10: "-m" in argv[0] while this package loads means
        # that the module being located is this package or one of its own.
        return name == "-m"
    for k, word in enumerate(orig):
        if word == "-m":
            return k + 1 < len(orig) and orig[k + 1] in ("plyxis", "plyxis.cli")
        if word.startswith("-m"):
            return word[2:] in ("plyxis", "plyxis.cli")
    return False


def limit_threads() -> bool:
    """Set each thread-count variable to 1 unless set; True when it was the tool."""
    if "numpy" in sys.modules or not _is_tool():
        return False
    for variable in _VARIABLES:
        os.environ.setdefault(variable, "1")
    return True


limit_threads()
