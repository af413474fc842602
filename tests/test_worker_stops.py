"""Ctrl-C and SIGTERM stop a fit or a sweep on worker processes at once, and leave no process behind.

Each case runs in a child in a session of its own (its SIGINT back to the
default, as a shell started in the background hands it down ignored); the
workers are found as the members of that session, and after the signal every
one of them must be gone.  Ctrl-C goes to the whole process group, as a
terminal sends it; SIGTERM to the parent alone, as ``kill`` sends it.
"""

import contextlib
import os
import signal
import subprocess
import sys
import time

import pytest

import plyxis
from processes import session_members


def _env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHONUNBUFFERED="1")


def _default_sigint():
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with contextlib.suppress(OSError):
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] != "Z"
    return False


def _stop(command, processes, how):
    """Start ``command``, wait for ``processes`` members, signal; (status, stdout, stderr, seconds, pids left)."""
    child = subprocess.Popen(
        command,
        env=_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
        preexec_fn=_default_sigint,
    )
    family: list[int] = []
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and child.poll() is None and len(family) < processes:
            family = session_members(child.pid)
            time.sleep(0.05)
        time.sleep(1.0)  # the workers are busy
        assert child.poll() is None and len(family) >= processes, (family, child.communicate())
        sent = time.monotonic()
        if how == "SIGINT":
            os.killpg(child.pid, signal.SIGINT)
        else:
            os.kill(child.pid, signal.SIGTERM)
        out, err = child.communicate(timeout=60)
        stopped = time.monotonic() - sent
        time.sleep(0.2)
        left = [pid for pid in family if _alive(pid)]
    finally:
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(child.pid, signal.SIGKILL)
        for pid in family:
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.kill(pid, signal.SIGKILL)
        child.wait()
    return child.returncode, out, err, stopped, left


@pytest.fixture(scope="module")
def fit_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("stops")
    model = plyxis.example("fcc-deformation-faults")
    model.save(folder / "m.toml")
    pattern = model.powder()
    with open(folder / "data.xy", "w", encoding="ascii") as fh:
        for t, y in zip(pattern.two_theta, pattern.intensity):
            fh.write(f"{t:.4f} {1000.0 * y / pattern.intensity.max() + 10.0:.3f}\n")
    return str(folder / "m.toml"), str(folder / "data.xy")


@pytest.mark.parametrize("how, status, line", [("SIGINT", 130, "interrupted"), ("SIGTERM", 143, "terminated")])
def test_a_fit_on_four_workers_stops_whole_in_two_seconds(fit_files, how, status, line):
    model, data = fit_files
    command = [sys.executable, "-m", "plyxis", "fit", model, data, "--vary", "alpha,zero,u,v,w"]
    command += ["--search", "alpha", "--workers", "4", "-q"]
    code, out, err, stopped, left = _stop(command, 5, how)
    assert (code, err) == (status, f"plyxis: {line}\n"), out
    assert left == [] and stopped < 2.0


_SWEEP = """
import sys, plyxis
model = plyxis.example("fcc-deformation-faults")
try:
    plyxis.sweep(model, "alpha", [0.01 * (k % 20) for k in range(400)], workers=2, progress=False)
except KeyboardInterrupt:
    print("interrupted")
    sys.exit(130)
print("finished")
"""


@pytest.mark.parametrize("how, status", [("SIGINT", 130), ("SIGTERM", -signal.SIGTERM)])
def test_a_sweep_on_its_own_pool_stops_whole_in_two_seconds(how, status):
    # SIGTERM at its default ends the parent at once; its workers follow it.
    code, out, err, stopped, left = _stop([sys.executable, "-c", _SWEEP], 3, how)
    assert code == status and out == ("interrupted\n" if how == "SIGINT" else "") and "Traceback" not in err
    assert left == [] and stopped < 2.0
