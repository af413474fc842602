"""The command-line tool: arguments checked before computing, one-line errors, files, images."""

import contextlib
import math
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import plyxis
from plyxis import cli as plyxis_cli
from plyxis import engine as plyxis_engine
from plyxis import read_pattern
from plyxis.cli import main
from processes import session_members

PNG = b"\x89PNG\r\n\x1a\n"


def _env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


@pytest.fixture
def model_file(tmp_path):
    path = tmp_path / "m.toml"
    plyxis.example("fcc-deformation-faults").save(path)
    return path


@pytest.fixture
def no_compute(monkeypatch):
    """Any request of the engine fails the test: the refusal must come first."""

    def computed(*args, **kwargs):
        raise AssertionError("the engine was asked to compute")

    for name in ("powder", "selected_area"):
        monkeypatch.setattr(plyxis_engine, name, computed)
        monkeypatch.setattr(plyxis_engine.requests, name, computed)


def test_plots_label_their_axes():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    x = np.linspace(10, 11, 11)
    ax = plyxis.Pattern(x, x * 0, None, {"intensity_unit": "per degree 2-theta"}).plot()
    assert "degrees" in ax.get_xlabel() and ax.get_ylabel() == "Intensity (per degree 2-theta)"


def test_cli_writes_bundled_example(tmp_path, capsys):
    assert main(["example", "--list"]) == 0
    listed = capsys.readouterr().out.split()
    assert listed == plyxis.example_names()
    target = tmp_path / "m.toml"
    assert main(["example", listed[0], "--out", str(target)]) == 0
    assert plyxis.load(target) == plyxis.example(listed[0])
    target.write_text("# mine\n")
    assert main(["example", listed[0], "--out", str(target)]) == 2  # no silent overwrite
    assert "exists" in capsys.readouterr().err and target.read_text() == "# mine\n"
    assert main(["example", listed[0], "--out", str(target), "--force", "-q"]) == 0
    assert plyxis.load(target) == plyxis.example(listed[0])


@pytest.mark.parametrize("name", plyxis.example_names())
def test_cli_computes_plots_and_writes_every_example(name, tmp_path):
    pytest.importorskip("matplotlib")
    model_file, out, png = tmp_path / "m.toml", tmp_path / "p.xy", tmp_path / "p.png"
    assert main(["example", name, "--out", str(model_file), "-q"]) == 0
    assert main(["powder", str(model_file), "--out", str(out), "--plot", str(png), "-q"]) == 0
    assert png.read_bytes()[:8] == PNG
    expected = plyxis.example(name).powder()
    back = read_pattern(out)
    assert np.array_equal(back.intensity, expected.intensity)
    assert np.array_equal(back.two_theta, expected.two_theta)


def test_cli_profile_range_counts_and_sadp(model_file, tmp_path):
    pytest.importorskip("matplotlib")
    out, png, xye = tmp_path / "p.csv", tmp_path / "s.png", tmp_path / "p.xye"
    assert (
        main(["powder", str(model_file), "--range", "40", "46", "0.1", "--profile", "none", "--out", str(out), "-q"])
        == 0
    )
    back = read_pattern(out)
    assert back.broadened is None and len(back) == 61
    model = plyxis.load(model_file)
    model.two_theta, model.profile = plyxis.TwoTheta(40, 46, 0.1), None
    expected = model.powder()
    assert np.array_equal(back.intensity, expected.intensity)
    # An explicit count scale gives counts and their counting error.
    assert (
        main(
            [
                "powder",
                str(model_file),
                "--range",
                "40",
                "46",
                "0.1",
                "--profile",
                "none",
                "--counts",
                "250",
                "--out",
                str(xye),
                "-q",
            ]
        )
        == 0
    )
    counted = read_pattern(xye)
    assert np.array_equal(counted.intensity, expected.intensity * 250)
    assert np.array_equal(counted.errors, np.sqrt(np.maximum(expected.intensity * 250, 1.0)))
    assert main(["sadp", str(model_file), "--view", "1", "--lmax", "2", "--plot", str(png), "--log", "-q"]) == 0
    assert png.read_bytes()[:8] == PNG


def test_cli_reports_bad_models(tmp_path, capsys):
    bad = tmp_path / "bad.toml"
    text = plyxis.example("fcc-deformation-faults").to_toml().replace('"1 - alpha"', "0.5")
    bad.write_text(text)
    assert main(["check", str(bad)]) == 1
    err = capsys.readouterr().err
    assert "layer 'P'" in err and "sum to" in err and err.count("\n") == 1
    assert main(["powder", str(tmp_path / "missing.toml")]) == 1
    assert capsys.readouterr().err.count("\n") == 1


@pytest.mark.parametrize(
    "symmetry, status, words",
    [("6/mmm", 1, "declared point group '6/mmm' does not hold"), ("-3m", 0, "the model is valid"), ("auto", 0, "")],
)
def test_check_tests_a_declared_point_group(tmp_path, capsys, symmetry, status, words):
    # The fcc stack on hexagonal axes has the group -3m: hkl and hk-l are different lines, so 6/mmm is wrong.
    model = plyxis.example("fcc-deformation-faults")
    model.symmetry = symmetry
    model.two_theta = plyxis.TwoTheta(40.0, 46.0, 0.1)
    model.save(tmp_path / "m.toml")
    assert main(["check", str(tmp_path / "m.toml")]) == status
    captured = capsys.readouterr()
    assert words in (captured.err if status else captured.out)
    if status:
        assert captured.out == "" and captured.err.count("\n") == 1 and "search finds '-3M'" in captured.err


BAD_ARGUMENTS = [
    # arguments after the model file, words of the one-line message
    (["--out", "x.png"], ".png is not one of"),
    (["--out", "{tmp}"], "is a folder"),
    (["--out", "{tmp}/missing/p.xy"], "does not exist"),
    (["--out", "p.xye"], "no counting error"),
    (["--out", "p.gsa"], "no counting error"),
    (["--out", "{tmp}/old.xy"], "exists; use --force"),
    (["--plot", "x.xyz"], ".xyz is not one of"),
    (["--plot", "{tmp}/old.xy"], ".xy is not one of"),
    (["--out", "{tmp}/p.xy", "--plot", "{tmp}/p.xy"], ".xy is not one of"),
    (["--dpi", "0"], "outside 10..1200"),
    (["--dpi", "8000"], "outside 10..1200"),
    (["--dpi", "many"], "not a whole number"),
    (["--counts", "-3", "--out", "p.xye"], "not a positive"),
    (["--profile", "lorentz:1"], "is not 'none'"),
    (["--range", "40"], "expected MIN MAX STEP (or MIN:MAX:STEP)"),
    (["--range", "46:40:0.1"], "MIN must be below MAX"),
    (["--range", "40", "46", "0"], "STEP must be positive"),
    (["--set", "alpha"], "is not NAME=VALUE"),
    (["--set", "alhpa=0.1"], "did you mean 'alpha'"),
    (["--set", "cell.q=1"], "--set cell.q=1.0: 'cell.q': Cell has no field 'q'"),
    (["--format", "xy"], "--format needs --out"),
    (["--out", ""], "--out: an empty file name"),
    (["--plot", ""], "--plot: an empty file name"),
    (["--out", "{tmp}/" + "n" * 260 + ".xy"], "too long"),
]


@pytest.mark.parametrize("extra, words", BAD_ARGUMENTS, ids=[" ".join(a) for a, _ in BAD_ARGUMENTS])
def test_powder_arguments_are_refused_before_computing(
    model_file, tmp_path, capsys, no_compute, extra, words, monkeypatch
):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "old.xy").write_text("10 1\n")
    argv = ["powder", str(model_file)] + [a.replace("{tmp}", str(tmp_path)) for a in extra]
    try:
        status = main(argv)
    except SystemExit as exc:  # argparse's own refusals
        status = exc.code
    err = capsys.readouterr().err
    assert status == 2 and words in err
    assert err.count("\n") == 1 and err.startswith("plyxis: error: ")
    assert (tmp_path / "old.xy").read_text() == "10 1\n"


def test_a_plot_without_matplotlib_is_refused_before_computing(model_file, tmp_path, capsys, no_compute, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import matplotlib fails
    assert main(["powder", str(model_file), "--plot", str(tmp_path / "p.png")]) == 2
    assert "needs matplotlib" in capsys.readouterr().err


def test_the_model_file_is_never_overwritten(tmp_path, capsys, no_compute):
    model = tmp_path / "m.csv"  # a model file under a pattern file's name
    plyxis.example("fcc-deformation-faults").save(model)
    before = model.read_bytes()
    assert main(["powder", str(model), "--out", str(model), "--force"]) == 2
    assert "is the model file" in capsys.readouterr().err and model.read_bytes() == before


def test_engine_failures_are_one_line(model_file, capsys, monkeypatch):
    def failing(*args, **kwargs):
        raise plyxis.EngineError("the engine reported a failure:\n Too many rods\n more\n and more", [])

    monkeypatch.setattr(plyxis_engine, "powder", failing)
    monkeypatch.setattr(plyxis_engine.requests, "powder", failing)
    assert main(["powder", str(model_file), "-q"]) == 1
    err = capsys.readouterr().err
    assert err == (
        "plyxis: error: the engine reported a failure: Too many rods (and 2 more lines in the engine's log)\n"
    )


def test_standard_output_holds_plain_numbers(model_file, capsys):
    assert main(["powder", str(model_file), "--range", "43", "44", "0.25", "-q"]) == 0
    lines = capsys.readouterr().out.splitlines()
    model = plyxis.load(model_file)
    model.two_theta = plyxis.TwoTheta(43, 44, 0.25)
    expected = model.powder()
    assert len(lines) == len(expected) > 1 and "np." not in "".join(lines)
    rows = np.array([[float(v) for v in line.split()] for line in lines])
    assert np.array_equal(rows[:, 0], expected.two_theta) and np.array_equal(rows[:, 1], expected.intensity)


def test_version_and_result_metadata(capsys, model_file):
    with pytest.raises(SystemExit) as info:
        main(["--version"])
    out = capsys.readouterr().out.strip()
    version = plyxis.version.package_version()
    assert version == plyxis.__version__
    assert info.value.code == 0 and out == f"plyxis {version} (engine: {plyxis.version.engine_build()})"
    model = plyxis.load(model_file)
    model.two_theta = plyxis.TwoTheta(43, 44, 0.5)
    meta = model.powder().metadata
    assert meta["version"] == version
    assert meta["engine"].startswith(f"pyplyxis {version} build ") and "$" not in meta["engine"]


# ---------------------------------------------------------------- selected-area images


def _reciprocal_lengths(cell):
    """|a*| and |c*| of a cell with c normal to the layers, from the direct metric."""
    g = np.array(
        [
            [cell.a**2, cell.a * cell.b * math.cos(math.radians(cell.gamma)), 0],
            [cell.a * cell.b * math.cos(math.radians(cell.gamma)), cell.b**2, 0],
            [0, 0, cell.c**2],
        ]
    )
    star = np.linalg.inv(g)
    return math.sqrt(star[0, 0]), math.sqrt(star[2, 2])


@pytest.mark.parametrize("name", plyxis.example_names())
def test_default_lmax_stays_inside_the_limiting_sphere(name, tmp_path, capfd):
    model = plyxis.example(name)
    l_max = plyxis_cli.default_l_max(model)
    wavelength = model.validate().wavelength
    assert 1 <= l_max < 2 * model.cell.c / wavelength  # sin(theta) = l lambda / (2 c) < 1
    path = tmp_path / "m.toml"
    model.save(path)
    assert main(["sadp", str(path), "--out", str(tmp_path / "i.npy"), "-q"]) == 0
    captured = capfd.readouterr()
    assert "Upper bound" not in captured.out + captured.err
    assert np.load(tmp_path / "i.npy").shape[0] >= 1


def test_sadp_refuses_an_lmax_past_the_sphere_and_writes_csv_by_default(model_file, capsys, monkeypatch):
    model = plyxis.load(model_file)
    limit = 2 * model.cell.c / model.validate().wavelength
    assert main(["sadp", str(model_file), "--lmax", str(math.ceil(limit))]) == 2
    assert "limiting sphere" in capsys.readouterr().err
    assert main(["sadp", str(model_file), "--lmax", "2", "-q"]) == 0
    lines = capsys.readouterr().out.splitlines()
    image = model.selected_area(1, 2)
    assert lines[0].split(",") == ["l"] + [f"{h} {k}" for h, k in image.rods]
    assert len(lines) == 1 + len(image.l)
    np.testing.assert_array_equal([float(v) for v in lines[1].split(",")[1:]], image.data[:, 0])


def test_image_is_a_reciprocal_space_map(model_file):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    model = plyxis.load(model_file)
    image = model.selected_area(1, 2)
    a_star, c_star = _reciprocal_lengths(model.cell)
    assert image.c_star == pytest.approx(c_star, rel=1e-12)
    assert image.aspect * image.c_star == pytest.approx(a_star, rel=1e-12)
    rods, l, values = image.reciprocal_map()
    n = len(image.rods) - 1
    assert rods.tolist() == list(range(-n, n + 1)) and np.allclose(l, -l[::-1])
    # Friedel's law: I(-h, -l) = I(h, l); the computed half is kept as it is.
    assert np.array_equal(values[:, :n], values[::-1, :n:-1])
    assert np.array_equal(values[:, n:].T, image.data)
    # The engine computes both signs of l on rod 00l: Friedel's law holds there
    # too, away from the transmitted beam's bins at the origin.
    away = np.abs(l) > 1.5 * image.l_step
    np.testing.assert_allclose(values[away, n], values[::-1, n][away], rtol=1e-6)  # integration tolerance
    ax = image.plot(log=True)
    assert "Å⁻¹" in ax.get_xlabel() and "Å⁻¹" in ax.get_ylabel() and ax.get_aspect() == 1.0
    x0, x1 = ax.get_xlim()
    y0, y1 = ax.get_ylim()
    assert x1 == pytest.approx((n + 0.5) * a_star) and x0 == pytest.approx(-(n + 0.5) * a_star)
    assert y1 == pytest.approx((l[-1] + image.l_step / 2) * c_star) and y0 == pytest.approx(-y1)


def test_image_with_an_l_mirror_gets_its_other_half():
    data = np.arange(2 * 4, dtype=float).reshape(2, 4) + 1
    image = plyxis.Image(data, np.arange(4) * 0.5, np.arange(2), [(0, 0), (1, 0)], 1, 0.5, 0.5, c_star=0.1)
    rods, l, values = image.reciprocal_map()
    assert l.tolist() == [-1.5, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5]
    assert values[:, 2].tolist() == [8, 7, 6, 5, 6, 7, 8]  # rod 1: I(1, -l) = I(1, l)
    assert values[:, 0].tolist() == values[::-1, 2].tolist()  # rod -1 by inversion


# ---------------------------------------------------------------- the process as a whole


def test_closed_pipe_ends_quietly(model_file):
    proc = subprocess.Popen(
        [sys.executable, "-m", "plyxis", "powder", str(model_file), "-q", "--range", "10", "150", "0.01"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=_env(),
    )
    proc.stdout.close()  # the reader has gone before the first line
    err = proc.stderr.read().decode()
    assert proc.wait(timeout=60) == 128 + signal.SIGPIPE and err == ""


def test_tool_sets_one_blas_thread_and_imports_no_plotting(model_file, tmp_path):
    code = (
        "import os, sys; sys.argv[0] = 'plyxis'; from plyxis.cli import main; "
        "main(['powder', sys.argv[1], '--range', '43', '44', '0.5', '--out', sys.argv[2], '-q']); "
        "print(os.environ.get('OPENBLAS_NUM_THREADS'), 'matplotlib' in sys.modules)"
    )
    env = {k: v for k, v in _env().items() if not k.endswith("_NUM_THREADS")}
    run = [sys.executable, "-c", code, str(model_file), str(tmp_path / "p.xy")]
    assert subprocess.run(run, env=env, capture_output=True, text=True, check=True).stdout == "1 False\n"
    env["OPENBLAS_NUM_THREADS"] = "3"  # the user's choice is kept
    (tmp_path / "p.xy").unlink()
    assert subprocess.run(run, env=env, capture_output=True, text=True, check=True).stdout == "3 False\n"
    library = [sys.executable, "-c", "import os, plyxis; print(os.environ.get('OMP_NUM_THREADS'))"]
    env.pop("OPENBLAS_NUM_THREADS")
    assert subprocess.run(library, env=env, capture_output=True, text=True, check=True).stdout == "None\n"


# A child that sends itself SIGINT the moment a module is first imported: the
# interrupt lands while the tool is loading, at the same point in every run.
_TRIP = """
import os, signal, sys
class _Trip:
    def find_spec(self, name, path=None, target=None):
        if name == os.environ["PLYXIS_TEST_TRIP_AT"]:
            sys.meta_path.remove(self)
            os.kill(os.getpid(), signal.SIGINT)
        return None
sys.meta_path.insert(0, _Trip())
"""


def _default_sigint():
    # A shell started in the background hands SIGINT down ignored: the child gets it back.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.mark.parametrize("entry", ["console", "module"])
@pytest.mark.parametrize("module", ["numpy", "plyxis.cli.main"])
def test_ctrl_c_while_the_tool_loads_is_one_line(model_file, tmp_path, entry, module):
    (tmp_path / "sitecustomize.py").write_text(_TRIP)
    env = dict(_env(), PLYXIS_TEST_TRIP_AT=module)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env["PYTHONPATH"]])
    if entry == "console":  # as the installed console script runs it
        command = [
            sys.executable,
            "-c",
            "import sys; sys.argv[0] = 'plyxis'; from plyxis.cli import main; sys.exit(main())",
        ]
    else:
        command = [sys.executable, "-m", "plyxis"]
    tool = subprocess.Popen(
        command + ["check", str(model_file)],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=_default_sigint,
    )
    try:
        out, err = tool.communicate(timeout=60)
    finally:
        tool.kill()
    assert (tool.returncode, err, out) == (130, "plyxis: interrupted\n", "")


def _readme_sweep_recipe():
    readme = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")
    with open(readme, encoding="utf-8") as fh:
        lines = fh.read().splitlines()
    first = next(k for k, line in enumerate(lines) if line.startswith("pool = "))
    last = next(k for k in range(first, len(lines)) if "pool.shutdown(" in lines[k])
    return "\n".join(lines[first : last + 1])


def test_the_readme_sweep_recipe_drops_queued_work_on_ctrl_c(tmp_path):
    recipe = _readme_sweep_recipe()
    assert "cancel_futures=True" in recipe
    # The recipe as written, on one worker and with many values, so that work is queued.
    recipe = recipe.replace("ProcessPoolExecutor(", "ProcessPoolExecutor(max_workers=1, ")
    recipe = recipe.replace("[0, 0.02, 0.05, 0.1, 0.2]", "[0.01 * (k % 20) for k in range(400)]")
    code = (
        "import concurrent.futures, signal, sys, plyxis\n"
        "model = plyxis.example('fcc-deformation-faults')\n"
        "try:\n" + "".join(f"    {line}\n" for line in recipe.splitlines()) + "except KeyboardInterrupt:\n"
        "    print('interrupted', flush=True)\n"
        "    sys.exit(130)\n"
    )
    child = subprocess.Popen(
        [sys.executable, "-c", code],
        env=_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,  # its own process group, signalled as a terminal's Ctrl-C is
        preexec_fn=_default_sigint,
    )
    try:
        for _ in range(400):  # the worker is busy once it exists
            if child.poll() is not None or len(session_members(child.pid)) >= 2:  # its own session and group
                break
            time.sleep(0.05)
        time.sleep(1.0)
        assert child.poll() is None, child.communicate()
        sent = time.monotonic()
        os.killpg(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=120)
        stopped = time.monotonic() - sent
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(child.pid, signal.SIGKILL)
        child.wait()
    assert child.returncode == 130 and out == "interrupted\n" and "Traceback" not in err
    assert stopped < 5.0  # the queued patterns (many seconds of them) are dropped


@pytest.mark.parametrize(
    "command, forms",
    [
        ("powder", (["43", "44.5", "0.1"], ["43:44.5:0.1"], ["43:44.5", "0.1"])),
        ("fit", (["43", "44.5"], ["43:44.5"])),
    ],
)
def test_range_takes_either_form(model_file, tmp_path, capsys, monkeypatch, command, forms):
    """``MIN MAX STEP`` and ``MIN:MAX:STEP`` name the same scan (``fit``: the same fitted range)."""
    seen = []
    if command == "fit":
        data = tmp_path / "d.xy"
        model = plyxis.load(model_file)
        model.two_theta = (42.0, 46.0, 0.05)
        p = model.powder()
        data.write_text("".join(f"{a} {1000 * b + 10}\n" for a, b in zip(p.two_theta, p.intensity)))

        def fake_fit(model, measured, **kw):
            seen.append(kw["fit_range"])
            raise plyxis.ModelError("stop")

        monkeypatch.setattr("plyxis.fit.fitting.fit", fake_fit)
        for words in forms:
            assert main(["fit", str(model_file), str(data), "--vary", "alpha", "--range", *words]) == 1
        assert seen == [(43.0, 44.5)] * len(forms)
        return
    for words in forms:
        assert main(["powder", str(model_file), "--range", *words, "--profile", "none", "-q"]) == 0
        seen.append(capsys.readouterr().out)
    assert seen[0].startswith("43.0 ") and seen[0].count("\n") == 16 and len(set(seen)) == 1


def test_set_changes_the_model_of_every_computing_command(model_file, tmp_path, capsys):
    base = ["powder", str(model_file), "--range", "43", "44", "0.1", "--profile", "none", "-q"]
    assert main(base) == 0
    plain = capsys.readouterr().out
    assert main(base + ["--set", "alpha=0.2", "--set", "cell.a=2.56"]) == 0
    changed = capsys.readouterr().out
    model = plyxis.load(model_file).with_value("alpha", 0.2).with_value("cell.a", 2.56)
    model.two_theta, model.profile = (43.0, 44.0, 0.1), None
    expected = "".join(
        f"{float(a)!r} {float(b)!r}\n" for a, b in zip(*(lambda p: (p.two_theta, p.intensity))(model.powder()))
    )
    assert changed == expected != plain
    assert main(["check", str(model_file), "--set", "cell.a=0.256"]) == 0
    assert "cell a = 0.256 Angstrom is below 1" in capsys.readouterr().err
    assert (
        main(["sadp", str(model_file), "--lmax", "2", "--set", "alpha=0.2", "--out", str(tmp_path / "s.csv"), "-q"])
        == 0
    )


def test_sweep_writes_one_pattern_per_value_and_never_over_a_file(model_file, tmp_path, capsys):
    out = tmp_path / "runs"
    argv = ["sweep", str(model_file), "alpha", "0:0.1:0.05", "--out", str(out), "--range", "43:44:0.1", "-q"]
    assert main(argv + ["--plot", str(tmp_path / "s.png")]) == 0
    files = sorted(p.name for p in out.iterdir())
    assert files == ["m_alpha_0.05.xy", "m_alpha_0.1.xy", "m_alpha_0.xy"] and (tmp_path / "s.png").stat().st_size
    model = plyxis.load(model_file).with_value("alpha", 0.05)
    model.two_theta = (43.0, 44.0, 0.1)
    np.testing.assert_allclose(read_pattern(out / "m_alpha_0.05.xy").intensity, model.powder().intensity, rtol=1e-12)
    before = (out / "m_alpha_0.xy").read_bytes()
    assert main(["sweep", str(model_file), "alpha", "0,0.2", "--out", str(out), "-q"]) == 2
    assert "m_alpha_0.xy: exists; use --force" in capsys.readouterr().err
    assert (out / "m_alpha_0.xy").read_bytes() == before and not (out / "m_alpha_0.2.xy").exists()
    for values, words in (("1:0:0.1", "STEP must be non-zero"), ("a,b", "not a comma list")):
        with pytest.raises(SystemExit):
            main(["sweep", str(model_file), "alpha", values, "--out", str(out)])
        assert words in capsys.readouterr().err


def test_example_names_the_existing_file_as_given(tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "graphite.toml").write_text("x")
    assert main(["example", "graphite"]) == 2
    assert "plyxis: error: example graphite.toml: exists; use --force" in capsys.readouterr().err
    assert main(["example", "graphite", "--out", "graphite.toml"]) == 2
    assert "--out graphite.toml: exists" in capsys.readouterr().err


def test_fit_help_lists_every_readable_format(capsys):
    with pytest.raises(SystemExit):
        main(["fit", "--help"])
    text = " ".join(capsys.readouterr().out.split())
    for ext in (".xy", ".xye", ".csv", ".fxye", ".gsa", ".xrdml", ".ras", ".brml", ".raw"):
        assert ext in text
