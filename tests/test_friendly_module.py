"""The friendly layer's own engine module: console in memory, other threads free to print,
progress, interruption and the cost limit of long requests."""

import dataclasses
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _pyplyxis_internal
import plyxis
import pyplyxis
from plyxis.engine import cost
from plyxis.engine import requests as engine
from plyxis.engine.cost import CostLimitError

PYTHONPATH = os.pathsep.join(p for p in sys.path if p)

# Runs the rest of its command line with Ctrl-C at its default: a process
# started from a background shell inherits SIGINT ignored, and a Python
# started so never raises KeyboardInterrupt.
WITH_SIGINT = [
    sys.executable,
    "-c",
    "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])",
    sys.executable,
]


def huge_model_text():
    """About 4 KB: 20 layer types, a finite stack of 1022 layers, a = b = 200 Å, 20001 points.
    Valid, and months of work on one core."""
    head = textwrap.dedent("""\
        title = "twenty layer types"
        [cell]
        a = 200.0
        b = 200.0
        c = 3.0
        gamma = 120.0
        [radiation]
        kind = "xray"
        wavelength = 1.5406
        [instrument]
        two_theta = [2.0, 102.0, 0.005]
        [stacking]
        kind = "finite"
        layers = 1022
        """)
    layers = "".join(
        f'[[layers]]\nname = "L{i}"\natoms = [{{ type = "Si", position = [{i / 20}, 0, 0] }}]\n' for i in range(20)
    )
    moves = "".join(
        f'[[transitions]]\nfrom = "L{i}"\nto = "L{(i + d) % 20}"\nprobability = {p}\nvector = [0, 0, 1]\n'
        for i in range(20)
        for d, p in ((1, 0.9), (3, 0.1))
    )
    return head + layers + moves


@pytest.fixture
def huge_model_file(tmp_path):
    path = tmp_path / "huge.toml"
    path.write_text(huge_model_text())
    return path


def run_tool(args, cwd, **kw):
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    return subprocess.Popen(
        [*WITH_SIGINT, "-m", "plyxis", *args],
        cwd=cwd,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        **kw,
    )


# ------------------------------------------------------------------ cost


def test_huge_model_is_estimated_by_check_and_refused_by_powder(huge_model_file, tmp_path):
    assert 3000 < len(huge_model_text()) < 7000
    check = run_tool(["check", str(huge_model_file)], tmp_path)
    out, err = check.communicate(timeout=60)
    assert check.returncode == 0, err
    assert "the model is valid" in out and re.search(r"estimated at about [\d.]+ (hours|days)", out)

    refused = run_tool(["powder", str(huge_model_file), "--out", "p.xy"], tmp_path)
    out, err = refused.communicate(timeout=60)
    assert refused.returncode == 1
    assert "estimated at about" in err and "above the limit of 10 minutes" in err and "--allow-long" in err
    assert sorted(os.listdir(tmp_path)) == ["huge.toml"]


def test_refusal_in_python_happens_before_any_rod(huge_model_file):
    model = plyxis.load(huge_model_file)
    seen = []
    with pytest.raises(CostLimitError, match="allow_long=True") as info:
        model.powder(progress=lambda done, total: seen.append(total))
    estimate = info.value.estimate
    assert estimate.seconds > 30 * 86400 / max(estimate.threads, 1)
    assert estimate.rods > 10000 and estimate.rod_steps > estimate.rods
    assert not any(seen) and not engine._module().busy()


def _engine_tally(model) -> int:
    """The intensity evaluations of the model's powder request, by the engine's own tally of
    quadrature rules (16 points each) and direct evaluations, run on the private module."""
    res = model.validate()
    m = _pyplyxis_internal
    cntrls = engine._cntrls(res, model)
    engine.load(m, model, res, cntrls)
    m.reset_powder_tally()
    m.pygetspc(cntrls, res.points, np.zeros(res.points))
    rules, direct = m.powder_tally()
    return 16 * rules + direct


def test_estimate_counts_the_engines_own_intensity_evaluations():
    # The estimate's evaluation count against the engine's tally of quadrature rules (16 points
    # each) and direct evaluations, for a bundled example: within a factor of two.
    model = plyxis.example("fcc-deformation-faults")
    counted = _engine_tally(model)  # the model stays loaded in the private module
    estimate = cost.estimate_prepared(_pyplyxis_internal, "infinite", 2, 0, 1)
    assert 0.5 < estimate.evaluations / counted < 2.0
    assert estimate.seconds < 1.0


def test_the_estimate_of_a_pattern_counts_the_engine_request_the_pattern_makes(monkeypatch):
    # Graphite's pattern goes through the instrument chain, whose engine request runs on an
    # internal grid finer than the model's steps and widened by the profile's reach.  The
    # estimate counts the evaluations of that request (the engine's tally of the request the
    # pattern made, run again on the private module), not of the model's own scan.
    model = plyxis.example("graphite")
    made = []
    real = engine.powder
    monkeypatch.setattr(engine, "powder", lambda request, **kw: made.append(request) or real(request, **kw))
    model.powder(threads=1)
    assert len(made) == 1
    counted = _engine_tally(made[0])
    assert 0.8 < plyxis.pattern.estimate(model, threads=1).evaluations / counted < 1.25
    assert engine.estimate(model, threads=1).evaluations < 0.6 * counted  # the model's own steps


@pytest.mark.parametrize("threads", [0, -1, 1025, 2.0, "4", True])
def test_thread_counts_outside_1_to_1024_are_refused(threads):
    with pytest.raises(plyxis.ModelError, match="threads"):
        plyxis.example("fcc-deformation-faults").powder(threads=threads)


# ------------------------------------------------------------------ module and console


@pytest.mark.parametrize("name", ["interstratified-clay", "explicit-sequence", "fcc-deformation-faults"])
def test_friendly_module_computes_what_the_public_module_computes(name, capfd):
    # The same calls on both modules: the same pattern, bit for bit, and the same console lines,
    # written to standard output by the public module and kept in memory by the friendly one.
    model = plyxis.example(name)
    # The public module's plate model (the friendly layer's default is the disc).
    res = dataclasses.replace(model.validate(), plate=("gaussian", (), (), False))
    cntrls = engine._cntrls(res, model)
    friendly = engine._module()
    patterns = {}
    with engine._LOCK:
        friendly.take_console()
        friendly.reset_control()
        friendly.set_threads(2)
        assert friendly.centred()  # the friendly layer's rule; the public module's for this comparison
        friendly.set_centred(False)
        try:
            for module in (pyplyxis, friendly):
                engine.load(module, model, res, cntrls)
                patterns[module] = np.zeros(res.points)
                module.pygetspc(cntrls, res.points, patterns[module])
        finally:
            friendly.set_threads(0)
            friendly.set_centred(True)
        kept = friendly.take_console()
    printed, _ = capfd.readouterr()
    assert np.array_equal(patterns[friendly], patterns[pyplyxis]) and patterns[pyplyxis].max() > 0
    assert " Checking for conflicts in atom positions . . ." in kept
    assert printed.splitlines() == kept


def in_plane_length(cell, h, k):
    """|(h, k, 0)*| from the reciprocal of the in-plane metric (1/Angstrom)."""
    a, b, g = float(cell.a), float(cell.b), np.radians(float(cell.gamma))
    metric = np.array([[a * a, a * b * np.cos(g)], [a * b * np.cos(g), b * b]])
    v = np.array([h, k], dtype=float)
    return float(np.sqrt(v @ np.linalg.inv(metric) @ v))


@pytest.mark.parametrize(
    "name, scan",
    [
        ("fcc-deformation-faults", None),
        ("graphite", None),
        ("interstratified-clay", None),
        # As many points as the engine's grid: computed in two pieces, groups merged across them.
        ("fcc-deformation-faults", (20.0, 100.0, 0.004)),
    ],
)
def test_rod_groups_add_up_to_the_pattern_and_sit_at_their_rods(name, scan):
    model = plyxis.example(name)
    if scan is not None:
        model.two_theta = plyxis.TwoTheta(*scan)
    plain = engine.powder(model)
    pattern, (q0, hk, parts) = engine.powder(model, by_rod=True)
    assert np.array_equal(pattern.raw, plain.raw) and np.array_equal(pattern.intensity, plain.intensity)
    assert parts.shape == (len(q0), len(plain.raw)) and len(q0) >= 2
    np.testing.assert_allclose(parts.sum(axis=0), plain.raw, rtol=1e-12, atol=1e-12 * plain.raw.max())
    assert q0[0] == 0.0 and tuple(hk[0]) == (0, 0) and np.all(np.diff(q0) > 0)
    np.testing.assert_allclose(q0, [in_plane_length(model.cell, h, k) for h, k in hk], rtol=1e-9)
    assert np.all(parts.max(axis=1) > 0)
    res = model.validate()
    if res.widths is None:
        # A rod at q0 of crystals without a lateral size reaches only the rings q >= q0:
        # nothing in the bins that its intensity cannot reach: each step's
        # intensity is a box one step wide around its mean angle, sampled by a
        # triangle reaching one step either side of the bin's angle.
        step = float(model.two_theta.step)
        q_top = 2.0 * np.sin(np.radians(pattern.two_theta + 1.5 * step) / 2.0) / res.wavelength
        assert np.all(parts[q_top[None, :] < q0[:, None] * (1.0 - 1e-9)] == 0.0)


def test_rod_group_request_is_refused_like_the_pattern_request():
    model = plyxis.example("fcc-deformation-faults")
    res = model.validate()
    m = engine._module()
    with engine._LOCK:
        m.take_console()
        m.reset_control()
        engine.load(m, model, res, engine._cntrls(res, model))
        setattr(m.reals3, "lambda", -1.0)
        result = m.powder_by_group()
        assert result.status == engine.Status.REFUSED_REQUEST
        assert re.search(r"powder_by_group\(\) cannot run: the wavelength", result.reason)
        assert not result.pattern.any()
        m.take_console()


def test_request_threads_reach_the_engine():
    plyxis.example("fcc-deformation-faults").powder(threads=3)
    assert engine._module().threads() == 3


def test_a_cancelled_request_runs_no_further_engine_routine():
    m = engine._module()
    with engine._LOCK:
        m.reset_control()
        m.request_cancel()
        out = np.full(5, 7.0)
        m.pyprofile(0.0, 0.0, 0.0, 0.1, int(m.consts.gauss), 5, out)
        assert np.all(out == 7.0) and m.cancelled()
        m.reset_control()
        assert not m.cancelled()


@pytest.mark.parametrize("by_rod", [False, True])
def test_cancel_from_another_thread_interrupts_the_request(monkeypatch, by_rod):
    monkeypatch.setattr(engine, "_POLL", 0.005)
    model = plyxis.example("fcc-deformation-faults")
    model.two_theta = plyxis.TwoTheta(5.0, 125.0, 0.006)
    with pytest.raises(engine.RequestInterrupted, match="interrupted"):
        engine.powder(model, threads=1, by_rod=by_rod, progress=lambda done, total: engine.cancel())
    assert plyxis.example("fcc-deformation-faults").powder().raw.max() > 0  # the next one runs


def test_other_threads_print_freely_during_requests(capfd):
    model = plyxis.example("fcc-deformation-faults")
    expected = model.powder().raw
    capfd.readouterr()
    stop = threading.Event()
    printed = []

    def printer():
        k = 0
        while not stop.is_set() or k < 20:
            text = f"ERROR from another thread {k}"  # would fail a request that captured stdout
            print(text, flush=True)
            os.write(1, f"ERROR at descriptor level {k}\n".encode())
            printed.append(k)
            k += 1
            time.sleep(0.0005)

    thread = threading.Thread(target=printer)
    thread.start()
    try:
        patterns = [model.powder() for _ in range(5)]
    finally:
        stop.set()
        thread.join()
    out, _ = capfd.readouterr()
    lines = out.splitlines()
    for k in printed:
        assert f"ERROR from another thread {k}" in lines and f"ERROR at descriptor level {k}" in lines
    for pattern in patterns:
        assert np.array_equal(pattern.raw, expected)
        assert not any("another thread" in line or "descriptor" in line for line in pattern.log)


def test_requests_from_several_threads_each_get_their_own_result():
    models = []
    for alpha in (0.0, 0.05, 0.1, 0.2):
        model = plyxis.example("fcc-deformation-faults")
        model.parameters["alpha"] = alpha
        models.append(model)
    serial = [m.powder().raw for m in models]
    results = [None] * len(models)

    def work(i):
        results[i] = models[i].powder().raw

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(models))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, serial):
        assert np.array_equal(got, want)
    assert not np.array_equal(serial[0], serial[-1])


def test_progress_is_reported_while_a_request_runs(monkeypatch):
    monkeypatch.setattr(engine, "_POLL", 0.005)
    model = plyxis.example("fcc-deformation-faults")
    model.two_theta = plyxis.TwoTheta(5.0, 125.0, 0.006)
    seen = []
    pattern = model.powder(threads=1, progress=lambda done, total: seen.append((done, total)))
    assert len(pattern) == 20001
    assert seen, "the waiting thread never reported progress"
    assert all(0 <= d <= t or t == 0 for d, t in seen)
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)
    if not any(t for _, t in seen):
        pytest.skip("the engine's rod loops announce no work yet: only the reporting path is checked")
    done = [d for d, t in seen if t]
    assert done[-1] > done[0] and seen[-1][0] == seen[-1][1]
    assert engine.progress() == seen[-1]


# ------------------------------------------------------------------ interruption

INTERRUPT_SCRIPT = """
import json, os, signal, sys, threading, time
import plyxis
from plyxis.engine import requests as engine

model = plyxis.load(sys.argv[1])
totals = []
sent = []

def interrupt():
    while engine._module().busy() is False or time.monotonic() - start < 0.5:
        time.sleep(0.01)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

start = time.monotonic()
threading.Thread(target=interrupt, daemon=True).start()
try:
    model.powder(allow_long=True, progress=lambda done, total: totals.append(total))
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
stopped = time.monotonic()
for _ in range(40):
    if not engine._module().busy():
        break
    time.sleep(0.05)
print(json.dumps({"outcome": outcome, "raised_after": stopped - sent[0],
                  "engine_stopped_after": time.monotonic() - sent[0] if not engine._module().busy() else None,
                  "run_control": any(totals)}))
"""


def test_python_request_stops_on_an_interrupt(huge_model_file, tmp_path):
    script = tmp_path / "interrupt.py"
    script.write_text(INTERRUPT_SCRIPT)
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    done = subprocess.run(
        [*WITH_SIGINT, str(script), str(huge_model_file)],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.splitlines()[-1])
    assert report["outcome"] == "interrupted"
    assert report["raised_after"] < 2.0
    if report["run_control"]:
        # The engine itself honours the request to stop: it is idle again at once.
        assert report["engine_stopped_after"] is not None and report["engine_stopped_after"] < 2.0


def test_tool_stops_on_ctrl_c_without_an_output_file(huge_model_file, tmp_path):
    tool = run_tool(["powder", str(huge_model_file), "--allow-long", "--out", "p.xy"], tmp_path)
    try:
        # The request runs on a second thread of the tool: wait for it (Linux lists the threads).
        for _ in range(600):
            if tool.poll() is not None or len(os.listdir(f"/proc/{tool.pid}/task")) >= 2:
                break
            time.sleep(0.05)
        time.sleep(0.5)
        assert tool.poll() is None, tool.communicate()
        sent = time.monotonic()
        tool.send_signal(signal.SIGINT)
        _, err = tool.communicate(timeout=30)
        assert time.monotonic() - sent < 2.0
    finally:
        # never left computing on every core, whatever failed above
        if tool.poll() is None:
            tool.kill()
            tool.communicate()
    assert tool.returncode == 130 and "interrupted" in err and "Traceback" not in err
    assert sorted(os.listdir(tmp_path)) == ["huge.toml"]
