"""The start of the command-line tool, before NumPy is first imported.

One BLAS thread: the tool spends its time in the engine, not in NumPy's
linear algebra, so a pool of BLAS threads would only start and wait.  A
variable the user has set is left as it is.

Ctrl-C from the first instant: the package's imports take a second or two,
and an interrupt then would end in a traceback.  Until the tool's ``main``
takes over (:func:`interrupts_raise`), SIGINT ends the process at once with
the tool's one line and the status 130.  An interrupt that the process
inherited as ignored stays ignored.

A library user (``import plyxis``) is not touched by either.
"""

import os
import signal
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


_INTERRUPTED = b"plyxis: interrupted\n"


def _interrupted_while_starting(signum, frame):
    os.write(2, _INTERRUPTED)
    os._exit(130)


def quiet_start() -> None:
    """While the tool loads, SIGINT ends it with one line (unless SIGINT is ignored)."""
    try:
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            signal.signal(signal.SIGINT, _interrupted_while_starting)
    except ValueError:  # pragma: no cover - not the main thread
        pass


def interrupts_raise() -> None:
    """From here on SIGINT raises KeyboardInterrupt, which the tool handles (no change if ignored)."""
    try:
        if signal.getsignal(signal.SIGINT) is _interrupted_while_starting:
            signal.signal(signal.SIGINT, signal.default_int_handler)
    except ValueError:  # pragma: no cover - not the main thread
        pass


limit_threads()
if _is_tool():
    quiet_start()
