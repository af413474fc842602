"""Plots: reflection labels of fit plots, powder, sweep and selected-area figures (Agg backend)."""

import math

import numpy as np
import pytest

import plyxis
from plyxis.cli import main

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")

from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402

from plyxis.fit import labels  # noqa: E402
from plyxis.results import figure as _figure  # noqa: E402


def figure(*size):
    """A figure drawn by the Agg renderer."""
    fig = _figure(*size)
    FigureCanvasAgg(fig)
    return fig


def _bragg(d, lam):
    return 2.0 * math.degrees(math.asin(lam / (2.0 * d)))


def _boxes(texts, renderer):
    return [t.get_window_extent(renderer) for t in texts if t.get_visible() and t.get_text()]


def _assert_apart(placed, others):
    for i, a in enumerate(placed):
        for b in placed[i + 1 :] + others:
            assert not a.overlaps(b), (a, b)


@pytest.mark.parametrize(
    "name, expected",
    [
        # graphite without preferred orientation, so that its hk lines stand out;
        # 2H lines in the conventional cell, the rhombohedral lines of its 3R domains in their 3-layer cell
        ("graphite", {"002": 3.3555, "100": 2.4612 * math.sqrt(3) / 2, "101 (3L)": None, "004": 3.3555 / 2}),
        ("fcc-deformation-faults", {"111": 3.61501 / math.sqrt(3), "200": 3.61501 / 2, "220": 3.61501 / math.sqrt(8)}),
    ],
)
def test_line_labels_are_conventional_indices(name, expected):
    model = plyxis.example(name)
    model.profile = None
    if model.sample is not None:
        model.sample.march = 1.0
        model.sample.transparency = 0.0
    model.radiation.line = model.radiation.line.rstrip("a1") + "a1"  # one wavelength: positions by Bragg's law
    if name == "graphite":
        model.parameters["fault"], model.parameters["grow"] = 0.05, 0.9
    pattern = model.powder()
    ticks = labels.reflections(model, pattern.two_theta, pattern.raw)
    found = {label: t for t, label in ticks if label}
    lam = 1.540598
    for label, d in expected.items():
        assert label in found, (label, list(ticks))
        if d is not None:  # at the line's Bragg angle, less the faults' shift (Cu 200: -0.25 degrees at alpha 0.05)
            assert found[label] == pytest.approx(_bragg(d, lam), abs=0.3)
    assert not any("/" in label and label.count("/") > 1 for label in found)  # no fractional indices
    assert ticks.note.startswith("hkl in the conventional cell")


def test_labels_do_not_overlap_each_other_or_the_tick_numbers():
    # Crowded ticks: 60 lines 0.3 degrees apart, with labels of every width.
    fig = figure(8.0, 4.5)
    ax = fig.add_subplot()
    x = np.linspace(10.0, 30.0, 201)
    ax.plot(x, np.sin(x))
    ax.set_xlim(10.0, 30.0)
    ax.set_ylim(-2.0, 1.2)
    entries = [(10.1 + 0.33 * k, -1.2, labels.hkl_text(k % 3, -(k % 2), k), "k", float(k % 7)) for k in range(60)]
    artist = labels.add_labels(ax, entries)
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    placed = [t.get_window_extent(renderer) for t in artist.placed]
    assert 10 < len(placed) < 60  # as many as have room
    numbers = _boxes(ax.get_xticklabels() + ax.get_yticklabels(), renderer)
    _assert_apart(placed, numbers)
    inside = ax.get_window_extent(renderer)
    assert all(inside.x0 <= b.x0 and b.x1 <= inside.x1 and inside.y0 <= b.y0 for b in placed)
    # The strongest lines are labelled first.
    strongest = [e for e in entries if e[4] == 6.0]
    assert {t.get_text() for t in artist.placed} >= {e[2] for e in strongest[:3]}


def test_fit_plot_labels_its_lines_in_the_conventional_cell():
    truth = plyxis.example("fcc-deformation-faults")
    truth.parameters["alpha"] = 0.04
    truth.two_theta = plyxis.TwoTheta(40.0, 76.0, 0.05)
    computed = truth.powder()
    measured = plyxis.Pattern(computed.two_theta, np.random.default_rng(1).poisson(computed.intensity + 50.0) * 1.0)
    result = plyxis.fit(truth, measured, vary=[], background=2, workers=1)
    fig = figure(10.0, 6.0)
    ax = result.plot(fig.add_subplot())
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    (artist,) = [a for a in ax.artists if hasattr(a, "placed")]
    assert {"111", "200", "220"} <= {t.get_text() for t in artist.placed}
    assert all(t.get_rotation() == 0 for t in artist.placed)
    _assert_apart(_boxes(artist.placed, renderer), _boxes(ax.get_xticklabels() + ax.get_yticklabels(), renderer))


def test_powder_plot_fits_its_labels_and_reads_d_from_the_wavelength():
    model = plyxis.example("graphite")  # the K-alpha doublet: d from K-alpha1
    pattern = model.powder()
    pattern.metadata["intensity_unit"] = "the intensity scattered into a step, divided by the step in degrees"
    fig = figure()
    ax = pattern.plot(fig.add_subplot(), log=True, d_spacing=True)
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    page = fig.bbox
    for text in (ax.yaxis.label, ax.title):
        box = text.get_window_extent(renderer)
        assert page.x0 <= box.x0 and box.x1 <= page.x1, text.get_text()
    assert ax.get_yscale() == "log" and "λ = 1.54060" in ax.get_title()
    (top,) = [c for c in ax.child_axes if c.get_xlabel() == "d (Å)"]
    ticks = top.get_xticks()
    assert len(ticks) >= 4
    # Each d tick sits at 2-theta = 2 asin(lambda / 2d) on the main axis.
    for d in ticks:
        shown = ax.transData.inverted().transform(top.transData.transform((d, 0.0)))[0]
        assert shown == pytest.approx(_bragg(d, 1.540598), abs=1e-6)
    with pytest.raises(ValueError, match="wavelength"):
        plyxis.Pattern(pattern.two_theta, pattern.intensity).plot(d_spacing=True)


def test_cli_powder_plot_takes_log_and_d_spacing(tmp_path, capsys):
    model, png = tmp_path / "m.toml", tmp_path / "p.png"
    plyxis.example("fcc-deformation-faults").save(model)
    assert main(["powder", str(model), "--plot", str(png), "--log", "--d-spacing", "-q"]) == 0
    assert png.read_bytes()[:4] == b"\x89PNG"
    assert main(["powder", str(model), "--log"]) == 2
    assert "--plot" in capsys.readouterr().err


def test_sweep_offsets_are_a_share_of_the_strongest_line():
    x = np.linspace(10.0, 20.0, 11)
    patterns = [plyxis.Pattern(x, np.full(11, v), None, {"title": "Test"}) for v in (1.0, 4.0, 2.0)]
    runs = plyxis.Sweep("alpha", [0.0, 0.1, 0.2], patterns)
    ax = runs.plot(figure().add_subplot(), offset=0.25)
    assert [line.get_ydata()[0] for line in ax.lines] == [1.0, 4.0 + 1.0, 2.0 + 2.0]
    assert "alpha" in ax.get_title() and "Test" in ax.get_title()
    with pytest.raises(ValueError, match="offset"):
        runs.plot(figure().add_subplot(), offset=-1.0)


def test_selected_area_colour_bar_keeps_clear_of_the_l_axis():
    import matplotlib.pyplot as plt

    model = plyxis.example("fcc-deformation-faults")
    image = model.selected_area(view=1, l_max=2)
    fig, axes = plt.subplots(1, 2, figsize=(10, 4.5))
    for ax in axes:
        image.plot(ax=ax, log=True)
    fig.tight_layout()
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    for ax in axes:
        right = [c for c in ax.child_axes if "l (" in c.get_ylabel()][0]
        bar = [c for c in ax.child_axes if "Intensity" in c.get_ylabel()][0]
        assert right.get_tightbbox(renderer).x1 < bar.get_window_extent(renderer).x0
    plt.close(fig)
