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


# ---------------------------------------------------------------- numbers as files write them


def _rows(n=50, decimal="."):
    return "".join(f"{10 + 0.02 * k:.2f} {100 + k}\n".replace(".", decimal) for k in range(n))


@pytest.mark.parametrize(
    "name, text",
    [
        ("comma-decimal.xy", _rows(decimal=",")),  # the first row is data, not a header
        ("comma-separated.xy", _rows().replace(" ", ",")),
        ("comma-blank-separated.xy", _rows().replace(" ", ", ")),
        ("semicolon.xy", "2theta;I\n" + _rows().replace(" ", ";")),
        ("semicolon-comma-decimal.xy", _rows(decimal=",").replace(" ", ";")),
    ],
)
def test_decimal_commas_and_separators_read_every_row(tmp_path, name, text):
    back = read_pattern(_write(tmp_path, name, text))
    assert len(back) == 50
    np.testing.assert_allclose(back.two_theta, 10 + 0.02 * np.arange(50), rtol=1e-15)
    assert back.intensity.tolist() == [100 + k for k in range(50)]


GUESSES = [
    # name, content, line, words
    ("underscore.xy", "10 1\n1_05 3\n", 2, "underscore"),
    ("underscore-first.xy", "1_05 3\n10 1\n", 1, "underscore"),  # never taken as a header
    ("underscore.csv", "two_theta,intensity\n10,1_05\n", 2, "underscore"),
    ("mixed-decimal.xy", "10,5 1\n10.7 2\n", 2, "decimal point"),
    ("late-comma.xy", "10 1\n10,5 2\n", 2, "decimal comma"),
    ("below-zero.xy", "-30 1\n10 2\n", 1, "outside 0 to 180"),
    ("above-180.xye", "170 1 1\n200 2 1\n", 2, "outside 0 to 180"),
    ("above-180.csv", "two_theta,intensity\n170,1\n180.5,2\n", 3, "outside 0 to 180"),
    ("above-180.gsa", "t\nBANK 1 2 2 CONS 17000 2000 0 0 FXYE\n17000 1 1\n19000 1 1\n", 4, "outside 0 to 180"),
    ("huge-word.xy", "10 1\n" + "1" * 1_000_000 + "x 2\n", 2, "…"),
]


@pytest.mark.parametrize("name, content, line, words", GUESSES, ids=[g[0] for g in GUESSES])
def test_readers_refuse_what_they_would_have_to_guess(tmp_path, name, content, line, words):
    path = _write(tmp_path, name, content)
    with pytest.raises(ValueError, match=words) as info:
        read_pattern(path)
    message = str(info.value)
    assert message.startswith(f"{path}:{line}: ")
    assert len(message) < len(str(path)) + 200  # a quoted value is cut, never the whole of it


def _bank(number, start, values):
    lines = [f"BANK {number} {len(values)} {len(values)} CONS {start * 100:g} 2 0 0 FXYE"]
    lines += [f"{start * 100 + 2 * k:g} {v} 1" for k, v in enumerate(values)]
    return "\n".join(lines) + "\n"


def test_fxye_banks_are_chosen_never_dropped(tmp_path):
    path = _write(tmp_path, "two.gsa", "two banks\n" + _bank(1, 10, [1, 2, 3]) + _bank(5, 20, [7, 8]))
    with pytest.raises(ValueError, match=r"holds 2 banks \(1, 5\)") as info:
        read_pattern(path)
    assert str(info.value).startswith(f"{path}:6: ")
    assert read_pattern(path, bank=5).intensity.tolist() == [7, 8]
    assert read_pattern(path, scan=0).intensity.tolist() == [1, 2, 3]
    assert read_pattern(path, bank=5).metadata["bank"] == "5"
    with pytest.raises(ValueError, match="no BANK 2"):
        read_pattern(path, bank=2)


def test_a_title_starting_with_bank_reads_back(measured, tmp_path):
    measured.metadata["title"] = "BANK 3 sample, second run"
    path = tmp_path / "p.gsa"
    measured.save(path)
    back = read_pattern(path)
    assert back.metadata["title"] == "BANK 3 sample, second run"
    np.testing.assert_array_equal(back.intensity, measured.intensity)


def test_messages_show_plain_numbers(tmp_path):
    path = _write(tmp_path, "neg.xrdml", _xrdml(START_END, "<counts>1 -2 3</counts>"))
    with pytest.raises(ValueError, match=r"\(-2\.0\)") as info:
        read_pattern(path)
    assert "np." not in str(info.value)
    with pytest.raises(ValueError, match=r"count scale 0\.0 must") as info:
        Pattern(np.array([10.0]), np.array([1.0]), None, {}).save(tmp_path / "p.xye", count_scale=np.float64(0))
    range_path = _write(
        tmp_path, "range.xrdml", _xrdml("<listPositions>-2 1 2</listPositions>", "<counts>1 2 3</counts>")
    )
    with pytest.raises(ValueError, match=r"position 1 \(-2\.0\) is outside 0 to 180"):
        read_pattern(range_path)


# ---------------------------------------------------------------- devices and FIFOs


@pytest.fixture
def renames_only_regular_files(monkeypatch):
    """A rename over anything but a regular file fails the test before it happens."""
    import stat

    real = os.replace

    def replace(source, target):
        if os.path.lexists(target):
            assert stat.S_ISREG(os.stat(target).st_mode), f"a rename over the non-file {target}"
        real(source, target)

    monkeypatch.setattr(os, "replace", replace)


def test_a_device_behind_a_link_is_written_not_replaced(tmp_path, renames_only_regular_files):
    import stat

    link = tmp_path / "null"
    link.symlink_to(os.devnull)
    pio.atomic_write(link, "pattern\n", overwrite=True)
    assert link.is_symlink() and stat.S_ISCHR(os.stat(os.devnull).st_mode)
    assert pio.check_target(link, True) == "stream"
    full = tmp_path / "full"
    full.symlink_to("/dev/full")  # a device whose writes find the disk full
    with pytest.raises(OSError) as info:
        pio.atomic_write(full, "x" * 100_000, overwrite=True)
    assert info.value.errno == errno.ENOSPC and str(full) in str(info.value)
    assert full.is_symlink()


def test_a_fifo_is_written_where_it_is_or_refused_when_nobody_reads(tmp_path, renames_only_regular_files):
    import stat

    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    with pytest.raises(OSError, match="no process reads") as info:
        pio.atomic_write(fifo, "x\n", overwrite=True)
    assert str(fifo) in str(info.value)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # a reader: the pipe holds what is written
    try:
        pio.atomic_write(fifo, "10 1\n", overwrite=True)
        received = os.read(reader, 100)
    finally:
        os.close(reader)
    assert received == b"10 1\n" and stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_disk_full_and_bad_names_name_the_file(tmp_path, monkeypatch):
    target = tmp_path / "p.xy"

    def full(fd):
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(os, "fsync", full)
    with pytest.raises(OSError, match="No space left") as info:
        pio.atomic_write(target, "10 1\n")
    assert info.value.filename == str(target) and os.listdir(tmp_path) == []
    monkeypatch.undo()
    longest = tmp_path / ("n" * 255)  # as long as a name may be: its temporary name is cut to fit
    pio.atomic_write(longest, "10 1\n")
    assert longest.read_text() == "10 1\n" and os.listdir(tmp_path) == [longest.name]
    for bad, words in [("", "empty"), (tmp_path / ("n" * 256), "long"), (tmp_path / "no" / "p.xy", "folder")]:
        with pytest.raises(OSError, match=words):
            pio.check_target(bad, True)
        with pytest.raises(OSError, match=words):
            pio.atomic_write(bad, "10 1\n")


# ---------------------------------------------------------------- instruments' own formats


def _ras(rows, unit="counts", axis="TwoThetaTheta", speed="2.0", scans=1):
    head = f"""*RAS_HEADER_START
*FILE_SAMPLE "quartz"
*HW_XG_TARGET_NAME "Cu"
*HW_XG_WAVE_LENGTH_ALPHA1 "1.540593"
*HW_XG_WAVE_LENGTH_ALPHA2 "1.544414"
*MEAS_SCAN_AXIS_X "{axis}"
*MEAS_SCAN_MODE "CONTINUOUS"
*MEAS_SCAN_SPEED "{speed}"
*MEAS_SCAN_SPEED_UNIT "deg/min"
*MEAS_SCAN_START "10.0000"
*MEAS_SCAN_STEP "0.0200"
*MEAS_SCAN_STOP "10.0400"
*MEAS_SCAN_UNIT_X "deg"
*MEAS_SCAN_UNIT_Y "{unit}"
*RAS_HEADER_END
*RAS_INT_START
{rows}*RAS_INT_END
"""
    return "*RAS_DATA_START\n" + head * scans + "*RAS_DATA_END\n"


def test_rigaku_ras_counts_attenuation_and_counts_per_second(tmp_path):
    back = read_pattern(_write(tmp_path, "scan.ras", _ras("10.0000 4 1.0000\n10.0200 9 10.000\n10.0400 0 1\n")))
    np.testing.assert_allclose(back.two_theta, [10.0, 10.02, 10.04], rtol=1e-15)
    assert back.intensity.tolist() == [4, 90, 0]  # the attenuator undone
    assert back.errors.tolist() == [2, 30, 1]  # sqrt of what was counted, one count at least
    assert back.metadata["wavelength"] == 1.540593 and back.metadata["sample"] == "quartz"
    # 0.02 degrees at 2 degrees a minute: 0.6 s a step; 50 cps are 30 counts.
    cps = read_pattern(_write(tmp_path, "cps.ras", _ras("10.00 50 1\n10.02 0 1\n", unit="cps")))
    assert cps.intensity.tolist() == [50, 0] and cps.metadata["counting_time"] == pytest.approx(0.6)
    np.testing.assert_allclose(cps.errors, [np.sqrt(30) / 0.6, 1 / 0.6], rtol=1e-12)


def _brml(tmp_path, datums, views=True, scans=1):
    import zipfile

    view = (
        """<DataViews>
      <RawDataView Start="0" Length="1" LogicName="MeasuredTime"/>
      <RawDataView Start="1" Length="1" LogicName="AbsorptionFactor"/>
      <RawDataView Start="2" Length="2"><Recording LogicName="TwoTheta"/><Recording LogicName="Theta"/></RawDataView>
      <RawDataView Start="4" Length="1"><Recording LogicName="ScanCounter"/></RawDataView>
    </DataViews>"""
        if views
        else ""
    )
    route = f"""<DataRoute RouteFlag="Final">
    <ScanInformation ScanName="Coupled TwoTheta/Theta">
      <ScaleAxes><ScaleAxisInfo AxisId="TwoTheta" Unit="°" Start="10" Stop="10.04" Increment="0.02"/></ScaleAxes>
      <TimePerStep>0.5</TimePerStep>
    </ScanInformation>
    {view}
    {"".join(f"<Datum>{d}</Datum>" for d in datums)}
  </DataRoute>"""
    xml = f"""<?xml version="1.0" encoding="utf-8"?>
<RawData><FixedInformation><Instrument><Tube><WaveLengthAlpha1 Value="1.5406" Unit="Å"/></Tube></Instrument>
</FixedInformation><DataRoutes>{route * scans}</DataRoutes></RawData>"""
    path = tmp_path / "scan.brml"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("[Content_Types].xml", "<Types/>")
        archive.writestr("Experiment0/RawData0.xml", xml)
    return path


def test_bruker_brml_columns_are_found_by_their_names(tmp_path):
    back = read_pattern(_brml(tmp_path, ["0.5,1,10.000,5.000,16", "0.5,10,10.020,5.010,4", "0.5,1,10.040,5.020,0"]))
    np.testing.assert_allclose(back.two_theta, [10.0, 10.02, 10.04], rtol=1e-15)
    assert back.intensity.tolist() == [16, 40, 0] and back.errors.tolist() == [4, 20, 1]
    assert back.metadata["wavelength"] == 1.5406 and back.metadata["counting_time"] == 0.5


def _raw3(ranges, magic=b"RAW1.01\0", trailing=b""):
    import struct

    head = bytearray(712)
    head[:8] = magic
    struct.pack_into("<I", head, 12, len(ranges))
    head[326:332] = b"sample"
    struct.pack_into("<dd", head, 624, 1.5406, 1.54439)
    body = bytes(head)
    for start, step, counts in ranges:
        r = bytearray(304)
        struct.pack_into("<II", r, 0, 304, len(counts))
        struct.pack_into("<dd", r, 8, start / 2, start)
        struct.pack_into("<d", r, 176, step)
        struct.pack_into("<f", r, 192, 1.0)
        struct.pack_into("<i", r, 256, 40)  # supplementary headers of 40 bytes
        body += bytes(r) + bytes(40) + struct.pack(f"<{len(counts)}f", *counts)
    return body + trailing


def test_bruker_raw_version_3_ranges(tmp_path):
    path = _write(tmp_path, "scan.raw", _raw3([(10.0, 0.02, [4, 9, 0]), (40.0, 0.05, [1, 2])]), "wb")
    with pytest.raises(ValueError, match="holds 2 ranges"):
        read_pattern(path)
    first = read_pattern(path, scan=0)
    np.testing.assert_allclose(first.two_theta, [10.0, 10.02, 10.04], rtol=1e-15)
    assert first.intensity.tolist() == [4, 9, 0] and first.errors.tolist() == [2, 3, 1]
    assert first.metadata["wavelength"] == 1.5406 and first.metadata["sample"] == "sample"
    assert read_pattern(path, scan=1).intensity.tolist() == [1, 2]


def _raw4(ranges, count=None, file_records=((10, b"natural graphite"), (30, bytes(20))), trailing=b""):
    """A version-4 RAW file: the 61-byte header, the file's records, then per range a header record
    (type 160) with records of its own and the values of every step (counts first)."""
    import struct

    def record(kind, body):
        return struct.pack("<II", kind, 8 + len(body)) + body

    head = bytearray(61)
    head[:8] = b"RAW4.00\0"
    struct.pack_into("<II", head, 8, 1, len(ranges) if count is None else count)
    body = bytes(head) + b"".join(record(k, b) for k, b in file_records)
    for start, step, columns in ranges:
        extra = record(50, bytes(16)) + record(55, b"")
        fixed = bytearray(48)
        struct.pack_into("<IIII", fixed, 0, 160, 48 + len(extra), len(columns[0]), len(columns))
        struct.pack_into("<ddf", fixed, 16, start, step, 2.0)
        values = [v for step_values in zip(*columns) for v in step_values]
        body += bytes(fixed) + extra + struct.pack(f"<{len(values)}f", *values)
    return body + trailing


def test_bruker_raw_version_4_ranges(tmp_path):
    content = _raw4([(10.0, 0.02, [[4, 9, 0]]), (40.0, 0.05, [[1, 2], [7, 7]])])
    path = _write(tmp_path, "scan4.raw", content, "wb")
    with pytest.raises(ValueError, match="holds 2 ranges"):
        read_pattern(path)
    first = read_pattern(path, scan=0)
    np.testing.assert_allclose(first.two_theta, [10.0, 10.02, 10.04], rtol=1e-15)
    assert first.intensity.tolist() == [4, 9, 0] and first.errors.tolist() == [2, 3, 1]
    assert first.metadata["counting_time"] == 2.0
    second = read_pattern(path, scan=1)  # two values per step: the counts are the first
    assert second.intensity.tolist() == [1, 2] and second.two_theta.tolist() == [40.0, 40.05]


# Byte offsets in the version-4 writer: file records at 61 (24 and 28 bytes), the first range header at 113
# (48 bytes and records of 32), its counts from 193.
BAD_RAW4 = [
    ("v4-askew.raw", _raw4([(10.0, 0.02, [[1, 2]])], trailing=b"\0\0\0\0"), "end at byte 201, the file at 205"),
    ("v4-count.raw", _raw4([(10.0, 0.02, [[1, 2]])], count=2), "byte 201: range 1 is cut short"),
    ("v4-none.raw", _raw4([], count=0), "byte 12: declares no range"),
    (
        "v4-record.raw",
        _raw4([(10.0, 0.02, [[1, 2]])], file_records=((10, b"x"), (30, b""))).replace(
            b"\x0a\0\0\0\x09", b"\x0a\0\0\0\x00"
        ),
        "byte 61: a record \\(type 10\\) of 0 bytes",
    ),
    (  # no range header where one should be: the walk of the file's records meets the counts
        "v4-header.raw",
        _raw4([(10.0, 0.02, [[1, 2]])]).replace(b"\xa0\0\0\0", b"\xa1\0\0\0"),
        "byte 193: a record",
    ),
    ("v4-nan.raw", _raw4([(10.0, 0.02, [[1, float("nan"), 3]])]), "byte 197: count 2 is not finite"),
]


BAD_INSTRUMENT_FILES = BAD_RAW4 + [
    ("axis.ras", _ras("10 1 1\n", axis="Omega"), "not 2-theta"),
    ("torn.ras", _ras("10 1 1\n").replace("*RAS_INT_END\n", ""), "inside the data rows"),
    ("two.ras", _ras("10 1 1\n", scans=2), "2 scans"),
    ("word.ras", _ras("10 1_0 1\n"), "underscore"),
    ("not.ras", "10 1\n", "not a Rigaku RAS file"),
    ("v1.raw", b"RAW " + bytes(800), "version 1"),
    ("v2.raw", b"RAW2" + bytes(800), "version 2"),
    ("askew.raw", _raw3([(10.0, 0.02, [1, 2])], trailing=b"\0\0\0\0"), "does not know"),
    ("ranges.raw", _raw3([(10.0, 0.02, [1, 2])]).replace(b"\x01\0\0\0", b"\xff\xff\0\0", 1), "ranges"),
    ("range.raw", _raw3([(170.0, 20.0, [1, 2])]), "outside 0 to 180"),
    ("other.raw", b"PK\3\4", "not a Bruker RAW file"),
    ("zip.brml", b"not a zip", "not a zip archive"),
]


@pytest.mark.parametrize("name, content, words", BAD_INSTRUMENT_FILES, ids=[b[0] for b in BAD_INSTRUMENT_FILES])
def test_instrument_files_that_cannot_be_read_so_are_refused(tmp_path, name, content, words):
    path = _write(tmp_path, name, content, "wb" if isinstance(content, bytes) else "w")
    with pytest.raises(ValueError, match=words.replace("*", r"\*")) as info:
        read_pattern(path)
    assert str(info.value).startswith(f"{path}:")


def test_brml_without_named_columns_is_refused(tmp_path):
    with pytest.raises(ValueError, match="name no 2-theta") as info:
        read_pattern(_brml(tmp_path, ["0.5,1,10.0,5.0,16"], views=False))
    assert "RawData0.xml:" in str(info.value)


def test_sockets_are_refused_and_never_replaced(tmp_path):
    import socket
    import stat

    path = tmp_path / "s.xy"
    with socket.socket(socket.AF_UNIX) as server:
        server.bind(str(path))
        with pytest.raises(OSError, match="a socket"):
            pio.check_target(path, True)
        with pytest.raises(OSError, match="a socket"):
            pio.atomic_write(path, "10 1\n")
        assert stat.S_ISSOCK(os.lstat(path).st_mode)
