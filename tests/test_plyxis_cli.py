"""Pattern files, plots and the command-line tool of the friendly layer."""

import numpy as np
import pytest

import plyxis
from plyxis import Pattern, read_pattern
from plyxis.cli import main

PNG = b"\x89PNG\r\n\x1a\n"


@pytest.fixture
def pattern():
    x = 10.0 + np.arange(50) * 0.02
    y = np.exp(-((x - 10.5) / 0.1) ** 2) * 1234.5678 + np.linspace(0.1, 0.3, 50) / 3
    return Pattern(x, y * 0.9, y, {"title": "test pattern"})


@pytest.mark.parametrize("ext", ["xy", "xye", "csv", "fxye", "gsa"])
def test_pattern_files_read_back_equal(pattern, ext, tmp_path):
    path = tmp_path / f"p.{ext}"
    pattern.save(path)
    back = read_pattern(path)
    assert np.array_equal(back.intensity, pattern.intensity)
    if ext in ("fxye", "gsa"):
        np.testing.assert_allclose(back.two_theta, pattern.two_theta, rtol=1e-15)
        assert np.array_equal(back.errors, np.sqrt(pattern.intensity))
    else:
        assert np.array_equal(back.two_theta, pattern.two_theta)
    if ext == "csv":
        assert np.array_equal(back.raw, pattern.raw)


def test_fxye_is_in_centidegrees(pattern, tmp_path):
    path = tmp_path / "p.fxye"
    pattern.to_fxye(path)
    lines = path.read_text().splitlines()
    words = lines[1].split()
    assert words[:5] == ["BANK", "1", "50", "50", "CONS"] and words[-1] == "FXYE"
    assert float(words[5]) == pytest.approx(1000.0) and float(words[6]) == pytest.approx(2.0)
    assert float(lines[2].split()[0]) == pytest.approx(1000.0)


def test_plots_label_their_axes(pattern):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    ax = pattern.plot()
    assert "degrees" in ax.get_xlabel() and "Intensity" in ax.get_ylabel()


def test_cli_writes_bundled_example(tmp_path, capsys):
    assert main(["example", "--list"]) == 0
    listed = capsys.readouterr().out.split()
    assert listed == plyxis.example_names()
    target = tmp_path / "m.toml"
    assert main(["example", listed[0], "--out", str(target)]) == 0
    assert plyxis.load(target) == plyxis.example(listed[0])
    assert main(["example", listed[0], "--out", str(target)]) == 1          # no silent overwrite
    assert "exists" in capsys.readouterr().err


@pytest.mark.parametrize("name", plyxis.example_names())
def test_cli_computes_plots_and_writes_every_example(name, tmp_path):
    pytest.importorskip("matplotlib")
    model_file, out, png = tmp_path / "m.toml", tmp_path / "p.xye", tmp_path / "p.png"
    assert main(["example", name, "--out", str(model_file), "-q"]) == 0
    assert main(["powder", str(model_file), "--out", str(out), "--plot", str(png), "-q"]) == 0
    assert png.read_bytes()[:8] == PNG
    expected = plyxis.example(name).powder()
    assert np.array_equal(read_pattern(out).intensity, expected.intensity)


def test_cli_profile_range_and_sadp(tmp_path):
    pytest.importorskip("matplotlib")
    model_file, out, png = tmp_path / "m.toml", tmp_path / "p.csv", tmp_path / "s.png"
    main(["example", "fcc-deformation-faults", "--out", str(model_file), "-q"])
    assert main(["powder", str(model_file), "--range", "40", "46", "0.1", "--profile", "none",
                 "--out", str(out), "-q"]) == 0
    back = read_pattern(out)
    assert back.broadened is None and len(back) == 61
    model = plyxis.load(model_file)
    model.two_theta, model.profile = plyxis.TwoTheta(40, 46, 0.1), None
    assert np.array_equal(back.intensity, model.powder().intensity)
    assert main(["sadp", str(model_file), "--view", "1", "--lmax", "2", "--plot", str(png), "--log", "-q"]) == 0
    assert png.read_bytes()[:8] == PNG


def test_cli_reports_bad_models(tmp_path, capsys):
    bad = tmp_path / "bad.toml"
    text = plyxis.example("fcc-deformation-faults").to_toml().replace('"1 - alpha"', "0.5")
    bad.write_text(text)
    assert main(["check", str(bad)]) == 1
    err = capsys.readouterr().err
    assert "layer 'P'" in err and "sum to" in err
    assert main(["powder", str(tmp_path / "missing.toml")]) == 1
