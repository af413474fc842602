"""Pattern files: atomic writing, what each format holds, and readers that name file and line."""

import errno
import os
import textwrap

import numpy as np
import pytest

import plyxis
from plyxis import Pattern, read_pattern
from plyxis import io as pio


@pytest.fixture
def computed():
    x = 10.0 + np.arange(50) * 0.02
    y = np.exp(-(((x - 10.5) / 0.1) ** 2)) * 1234.5678 + np.linspace(0.0, 0.3, 50) / 3
    return Pattern(
        x, y * 0.9, y, {"title": "test pattern", "intensity_unit": "per degree 2-theta", "two_theta": {"step": 0.02}}
    )


@pytest.fixture
def measured(computed):
    return Pattern(
        computed.two_theta,
        np.round(computed.intensity * 10),
        None,
        {"title": "counts"},
        errors=np.sqrt(np.round(computed.intensity * 10)) + 0.5,
    )


def _write(tmp_path, name, text, mode="w"):
    path = tmp_path / name
    if mode == "wb":
        path.write_bytes(text)
    else:
        path.write_text(text, encoding="utf-8")
    return path


# ---------------------------------------------------------------- writing what is known


@pytest.mark.parametrize("ext", ["xy", "csv"])
def test_computed_pattern_files_hold_no_invented_sigma(computed, ext, tmp_path):
    path = tmp_path / f"p.{ext}"
    computed.save(path)
    text = path.read_text()
    assert "per degree 2-theta" in text.splitlines()[1]  # the header names the unit
    back = read_pattern(path)
    assert np.array_equal(back.two_theta, computed.two_theta)
    assert np.array_equal(back.intensity, computed.intensity)
    # Read back as a measurement: σ is the counting error with a floor of one count.
    assert np.array_equal(back.errors, np.sqrt(np.maximum(computed.intensity, 1.0)))
    assert "sqrt(counts)" in back.metadata["uncertainty"]
    if ext == "csv":
        assert np.array_equal(back.raw, computed.raw)


@pytest.mark.parametrize("ext", ["xye", "fxye", "gsa"])
def test_sigma_formats_refuse_a_computed_pattern_without_a_count_scale(computed, ext, tmp_path):
    path = tmp_path / f"p.{ext}"
    with pytest.raises(ValueError, match="no counting error"):
        computed.save(path)
    assert not path.exists() and os.listdir(tmp_path) == []
    with pytest.raises(ValueError, match="no counting error"):
        computed.uncertainty()


@pytest.mark.parametrize("ext", ["xye", "fxye", "gsa", "csv"])
def test_known_sigma_and_count_scale_read_back(computed, measured, ext, tmp_path):
    path = tmp_path / f"m.{ext}"
    measured.save(path)
    back = read_pattern(path)
    np.testing.assert_allclose(back.two_theta, measured.two_theta, rtol=1e-15)
    assert np.array_equal(back.intensity, measured.intensity)
    assert np.array_equal(back.errors, measured.errors)
    assert back.metadata["uncertainty"] == "from the file"
    # A computed pattern with a count scale: counts = I * scale, sigma = sqrt(counts), one count at least.
    scaled = tmp_path / f"c.{ext}"
    computed.save(scaled, count_scale=40.0)
    back = read_pattern(scaled)
    counts = computed.intensity * 40.0
    assert np.array_equal(back.intensity, counts)
    assert np.array_equal(back.errors, np.sqrt(np.maximum(counts, 1.0)))
    assert back.errors.min() == 1.0  # I = 0 gets weight, not sigma = 0
    assert "counts" in scaled.read_text()[:400]


def test_fxye_is_in_centidegrees(measured, tmp_path):
    path = tmp_path / "p.fxye"
    measured.to_fxye(path)
    lines = [line for line in path.read_text().splitlines() if not line.startswith("#")]
    words = lines[1].split()
    assert words[:5] == ["BANK", "1", "50", "50", "CONS"] and words[-1] == "FXYE"
    assert float(words[5]) == pytest.approx(1000.0) and float(words[6]) == pytest.approx(2.0)
    assert float(lines[2].split()[0]) == pytest.approx(1000.0)


@pytest.mark.parametrize("ext", ["xy", "csv", "fxye"])
def test_a_newline_in_the_title_never_becomes_a_data_row(measured, ext, tmp_path):
    measured.metadata["title"] = "two\n10.5 99999\nlines"
    path = tmp_path / f"p.{ext}"
    measured.save(path)
    back = read_pattern(path)
    assert len(back) == len(measured) and np.array_equal(back.intensity, measured.intensity)
    assert back.metadata["title"].split() == ["two", "10.5", "99999", "lines"]


# ---------------------------------------------------------------- atomic files


@pytest.mark.parametrize("how", ["fsync", "format"])
def test_a_failing_write_leaves_the_old_file_whole(computed, tmp_path, monkeypatch, how):
    path = tmp_path / "p.xy"
    path.write_text("old content\n")
    if how == "fsync":  # the disk fills at the last step

        def full(fd):
            raise OSError(errno.ENOSPC, "No space left on device")

        monkeypatch.setattr(pio.atomic.os, "fsync", full)
    else:  # the content fails half-way
        computed.two_theta = computed.two_theta.astype(object)
        computed.two_theta[30] = "not a number"
    with pytest.raises((OSError, ValueError)):
        computed.save(path)
    assert path.read_text() == "old content\n"
    assert os.listdir(tmp_path) == ["p.xy"]  # no temporary file left behind


def test_model_save_is_atomic_and_writes_refuse_without_overwrite(tmp_path, monkeypatch, computed):
    model = plyxis.example("fcc-deformation-faults")
    path = tmp_path / "m.toml"
    model.save(path)
    before = path.read_bytes()

    def broken(_model):
        raise RuntimeError("serialising failed")

    monkeypatch.setattr(plyxis.model.file, "dumps", broken)
    with pytest.raises(RuntimeError):
        model.save(path)
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["m.toml"]
    computed.save(tmp_path / "p.xy")
    with pytest.raises(FileExistsError):
        computed.save(tmp_path / "p.xy", overwrite=False)
    with pytest.raises(IsADirectoryError):
        pio.atomic_write(tmp_path, "x")


def test_atomic_write_keeps_permissions_and_follows_links(tmp_path):
    target = tmp_path / "real.txt"
    target.write_text("a")
    os.chmod(target, 0o640)
    link = tmp_path / "link.txt"
    link.symlink_to(target)
    pio.atomic_write(link, "b")
    assert link.is_symlink() and target.read_text() == "b"
    assert (os.stat(target).st_mode & 0o777) == 0o640
    old = os.umask(0o027)  # a new file gets the mode the umask gives
    try:
        pio.atomic_write(tmp_path / "new.txt", b"c")
    finally:
        os.umask(old)
    assert (os.stat(tmp_path / "new.txt").st_mode & 0o777) == 0o640


# ---------------------------------------------------------------- readers


def test_extra_columns_of_xy_are_left_out_not_reshaped(tmp_path):
    path = _write(tmp_path, "p.xy", "# header\n10.0 5 0.5 7\n10.1 6 0.6 8\n10.2 7 0.7 9\n")
    back = read_pattern(path)
    assert back.two_theta.tolist() == [10.0, 10.1, 10.2] and back.intensity.tolist() == [5, 6, 7]
    assert back.metadata["columns"] == 4
    three = read_pattern(_write(tmp_path, "p.xye", "10.0 5 0.5 7\n10.1 6 0.6 8\n"))
    assert three.errors.tolist() == [0.5, 0.6]


def test_a_byte_order_mark_and_text_headers_are_read(tmp_path):
    xy = read_pattern(_write(tmp_path, "b.xy", "\ufeffSample 7, Cu Ka\n10 1\n11 2\n"))
    assert xy.intensity.tolist() == [1, 2] and xy.metadata["title"] == "Sample 7, Cu Ka"
    table = read_pattern(_write(tmp_path, "b.csv", "\ufeff2theta,counts,esd\n10,4,2\n11,9,3\n"))
    assert table.intensity.tolist() == [4, 9] and table.errors.tolist() == [2, 3]
    plain = read_pattern(_write(tmp_path, "n.csv", "10,4\n11,9\n"))
    assert plain.intensity.tolist() == [4, 9]


FXYE_HEAD = "title\nBANK 1 {n} {n} CONS 1000.0 2.0 0 0 FXYE\n"
FXYE_ROWS = "1000.0 5 1\n1002.0 6 1\n1004.0 7 1\n"

BAD_FILES = [
    # name, content, line the message names (None: the file only), words in the message
    ("ragged.xy", "10 1\n11 2 3\n", 2, "3 columns"),
    ("short.xye", "10 1\n11 2\n", 1, "needs 3"),
    ("word.xy", "10 1\n11 x\n", 2, "not a number"),
    ("nan.xy", "10 1\n11 nan\n", 2, "finite"),
    ("back.xy", "10 1\n11 2\n10.5 3\n", 3, "does not increase"),
    ("late-text.xy", "10 1\nend of data\n", 2, "3 columns"),
    ("late-word.xy", "10 1\nend data\n", 2, "not a number"),
    ("zero-sigma.xye", "10 1 1\n11 0 0\n", 2, "not positive"),
    ("empty.xy", "# nothing\n", None, "no data"),
    ("empty.csv", "", None, "empty"),
    ("head-only.csv", "two_theta,intensity\n", None, "no data"),
    ("ragged.csv", "two_theta,intensity\n10,1\n11\n", 3, "1 fields"),
    ("no-bank.fxye", "title\n1000 5 1\n", None, "BANK"),
    ("few.fxye", FXYE_HEAD.format(n=4) + FXYE_ROWS, 2, "declares 4 points, the bank holds 3"),
    ("many.fxye", FXYE_HEAD.format(n=2) + FXYE_ROWS, 2, "declares 2 points, the bank holds 3"),
    ("start.fxye", FXYE_HEAD.format(n=3) + FXYE_ROWS.replace("1000.0", "999.0"), 3, "start"),
    ("esd.gsa", "title\nBANK 1 3 1 CONS 1000 2 0 0 ESD\n5 1 6 1 7 1\n", 2, "FXYE"),
    ("latin1.xy", b"10 1\n# caf\xe9\n", 2, "UTF-8"),
]


@pytest.mark.parametrize("name, content, line, words", BAD_FILES, ids=[b[0] for b in BAD_FILES])
def test_unreadable_files_raise_one_value_error_naming_file_and_line(tmp_path, name, content, line, words):
    path = _write(tmp_path, name, content, "wb" if isinstance(content, bytes) else "w")
    with pytest.raises(ValueError) as info:
        read_pattern(path)
    message = str(info.value)
    assert type(info.value) is ValueError and words in message
    assert message.startswith(f"{path}:{line}: " if line else f"{path}: ")
    # StopIteration never escapes to end a caller's map silently.
    assert not isinstance(info.value.__context__, StopIteration)


# Measured data lives beside the repository (../shared/data), never in it.
_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED = next(
    (
        p
        for p in (
            os.path.join(_ROOT, "..", "shared", "data", "graphite-rockjock.xy"),
            "/work/shared/data/graphite-rockjock.xy",
        )
        if os.path.exists(p)
    ),
    "",
)


@pytest.mark.skipif(not SHARED, reason="the shared measured data is absent")
def test_the_measured_graphite_pattern_reads_whole():
    measured = read_pattern(SHARED)
    assert len(measured) == 3001 and measured.metadata["title"] == "natural graphite"
    np.testing.assert_allclose(measured.two_theta, 5.0 + 0.02 * np.arange(3001), atol=1e-9)
    assert measured.intensity.max() == 10000.0  # scaled so, as its header says
    assert np.array_equal(measured.errors, np.sqrt(np.maximum(measured.intensity, 1.0)))


def test_unknown_extensions_are_refused(tmp_path):
    with pytest.raises(ValueError, match="unknown pattern file extension"):
        read_pattern(_write(tmp_path, "p.xyz", "10 1\n"))
    assert read_pattern(_write(tmp_path, "p.xyz", "10 1\n"), format="xy").intensity.tolist() == [1]


# ---------------------------------------------------------------- XRDML


def _xrdml(positions, data, extra="", scans=1, wavelength=True):
    wave = (
        """<usedWavelength intended="K-Alpha 1">
      <kAlpha1 unit="Angstrom">1.5405980</kAlpha1><kAlpha2 unit="Angstrom">1.5444260</kAlpha2>
      <ratioKAlpha2KAlpha1>0.5</ratioKAlpha2KAlpha1></usedWavelength>"""
        if wavelength
        else ""
    )
    scan = f"""<scan appendNumber="0" mode="Continuous" scanAxis="Gonio" status="Completed">
      <dataPoints>
        <positions axis="2Theta" unit="deg">{positions}</positions>
        <positions axis="Omega" unit="deg"><startPosition>5</startPosition><endPosition>40</endPosition></positions>
        {extra}
        {data}
      </dataPoints></scan>"""
    return textwrap.dedent(f"""<?xml version="1.0" encoding="UTF-8"?>
    <xrdMeasurements xmlns="http://www.xrdml.com/XRDMeasurement/1.5" status="Completed">
      <xrdMeasurement measurementType="Scan" status="Completed">
        {wave}
        {scan * scans}
      </xrdMeasurement>
    </xrdMeasurements>
    """)


START_END = "<startPosition>10.00</startPosition><endPosition>10.08</endPosition>"


def test_xrdml_counts_positions_time_and_wavelength(tmp_path):
    text = _xrdml(
        START_END,
        '<counts unit="counts">0 4 9 16 25</counts>',
        '<commonCountingTime unit="seconds">2.0</commonCountingTime>'
        "<beamAttenuationFactors>1 1 1 10 1</beamAttenuationFactors>",
    )
    back = read_pattern(_write(tmp_path, "scan.xrdml", text))
    np.testing.assert_allclose(back.two_theta, [10.0, 10.02, 10.04, 10.06, 10.08], rtol=1e-15)
    assert back.intensity.tolist() == [0, 4, 9, 160, 25]  # the attenuator undone
    assert back.errors.tolist() == [1, 2, 3, 40, 5]  # sqrt of what was counted
    assert back.metadata["wavelength"] == 1.540598
    assert back.metadata["wavelengths"]["kAlpha2"] == 1.544426
    assert back.metadata["counting_time"] == 2.0 and back.metadata["intensity_unit"] == "counts"


def test_xrdml_listed_positions_in_counts_per_second(tmp_path):
    text = _xrdml(
        "<listPositions>20 20.5 21.5</listPositions>",
        '<intensities unit="counts per second">50 2 0</intensities>',
        "<countingTimes>2 8 1</countingTimes>",
        wavelength=False,
    )
    back = read_pattern(_write(tmp_path, "list.xrdml", text))
    assert back.two_theta.tolist() == [20, 20.5, 21.5] and back.intensity.tolist() == [50, 2, 0]
    # counts = cps * time: 100, 16, 0 -> sigma = sqrt(counts) / time (one count at least).
    np.testing.assert_allclose(back.errors, [10 / 2, 4 / 8, 1 / 1], rtol=1e-15)
    assert "wavelength" not in back.metadata


BAD_XRDML = [
    ("torn", _xrdml(START_END, "<counts>1 2 3</counts>")[:-60], "well-formed"),
    ("no-theta", _xrdml(START_END, "<counts>1 2 3</counts>").replace('axis="2Theta"', 'axis="Chi"'), "2Theta"),
    ("list-count", _xrdml("<listPositions>1 2</listPositions>", "<counts>1 2 3</counts>"), "2 positions"),
    ("word", _xrdml(START_END, "<counts>1 two 3</counts>"), "not a number"),
    ("negative", _xrdml(START_END, "<counts>1 -2 3</counts>"), "negative"),
    ("cps-no-time", _xrdml(START_END, '<intensities unit="cps">1 2 3</intensities>'), "counting time"),
    ("two-scans", _xrdml(START_END, "<counts>1 2 3</counts>", scans=2), "2 scans"),
    ("entity", '<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaa">]><xrdMeasurements/>', "entity"),
    ("root", "<html><body/></html>", "not <xrdMeasurements>"),
]


@pytest.mark.parametrize("name, text, words", BAD_XRDML, ids=[b[0] for b in BAD_XRDML])
def test_bad_xrdml_files_raise_one_value_error_naming_file_and_line(tmp_path, name, text, words):
    path = _write(tmp_path, name + ".xrdml", text)
    with pytest.raises(ValueError, match=words) as info:
        read_pattern(path)
    assert str(info.value).startswith(f"{path}:")
    if name == "two-scans":
        assert read_pattern(path, scan=1).intensity.tolist() == [1, 2, 3]


# ---------------------------------------------------------------- result objects


def test_results_compare_by_identity_and_print_short(computed):
    computed.log = ["engine line"] * 10000
    text = repr(computed)
    assert len(text) < 200 and "engine line" not in text and "array" not in text
    assert "50 points" in text and "broadened" in text
    other = Pattern(computed.two_theta, computed.raw, computed.broadened)
    assert (computed == other) is False and (computed == computed) is True
    image = plyxis.Image(
        np.zeros((3, 128)), np.arange(128) * 0.1, np.arange(3), [(0, 0), (1, 0), (2, 0)], 1, 0.5, 0.1, {}, ["x"] * 1000
    )
    assert repr(image) == "Image(h0l plane, 3 rods x 128 l bins, l 0..12.7)"
    runs = plyxis.Sweep("alpha", list(range(8)), [computed] * 8)
    assert repr(runs) == "Sweep('alpha': 8 patterns at [0, 1, 2, 3, 4, ...])"
    assert (image == image) is True
