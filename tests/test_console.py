"""Number fields, message lines and the dump channel of the console layer.

Later message lines are quoted in these fields, so each form is pinned here:
integers right-aligned, fixed notation, the general format with its switch
between fixed and exponent notation, and asterisks for overflowing fields.
"""

import pytest

import _pyplyxis_internal as internal
from state_blocks import ROOT_NAME


@pytest.mark.parametrize(
    "value, width, text",
    [
        (5, 3, "  5"),
        (-12, 3, "-12"),
        (0, 1, "0"),
        (1234, 3, "***"),
        (-100, 3, "***"),
        (1022, 8, "    1022"),
        (2**40, 14, " 1099511627776"),
    ],
)
def test_integer_field(value, width, text):
    assert internal.iw(value, width) == text


@pytest.mark.parametrize(
    "value, width, decimals, text",
    [
        (1.0, 10, 6, "  1.000000"),
        (9.0, 10, 6, "  9.000000"),
        (999.9999994, 10, 6, "999.999999"),
        (999.9999996, 10, 6, "**********"),  # rounds up to 1000.000000
        (1000.0, 10, 6, "**********"),
        (-1.5, 10, 6, " -1.500000"),
        (0.5, 7, 2, "   0.50"),
        (0.5, 3, 2, ".50"),  # the leading zero goes when only it does not fit
        (-0.5, 4, 2, "-.50"),
        (4.0, 3, 1, "4.0"),
        (100.0, 6, 2, "100.00"),
        (100.0, 3, 1, "***"),
        (0.125, 10, 5, "   0.12500"),
        (12345.6, 7, 0, " 12346."),
        (1e305, 10, 2, "**********"),
    ],
)
def test_fixed_field(value, width, decimals, text):
    assert internal.fw(value, width, decimals) == text


@pytest.mark.parametrize(
    "value, width, decimals, text",
    [
        # exponent form for |x| >= 10**d and |x| < 0.1
        (123456.0, 12, 5, " 0.12346E+06"),
        (-123456.0, 12, 5, "-0.12346E+06"),
        (0.01234, 12, 5, " 0.12340E-01"),
        (99999.6, 12, 5, " 0.10000E+06"),  # rounding decides the form
        (1e-120, 12, 5, " 0.10000-119"),  # three-digit exponents drop the E
        (2.5e-7, 12, 5, " 0.25000E-06"),
        # fixed form in w - 4 columns with d - k decimals, then four blanks
        (0.5, 12, 5, " 0.50000    "),
        (-0.5, 12, 5, "-0.50000    "),
        (0.1, 12, 5, " 0.10000    "),
        (0.099999996, 12, 5, " 0.10000    "),
        (1.5, 12, 5, "  1.5000    "),
        (9.99996, 12, 5, "  10.000    "),
        (12345.6, 12, 5, "  12346.    "),
        (0.0335296, 12, 5, " 0.33530E-01"),
        (0.0335295, 12, 5, " 0.33529E-01"),  # the double lies just below the half
        # zero: fixed with d - 1 decimals
        (0.0, 12, 5, "  0.0000    "),
        (0.0, 9, 2, "  0.0    "),
        # a narrower field: percentages of the symmetry dump
        (5.3, 9, 2, "  5.3    "),
        (53.0, 9, 2, "  53.    "),
        (530.0, 9, 2, " 0.53E+03"),
        (0.25, 9, 2, " 0.25    "),
        (123456.0, 8, 5, "********"),
    ],
)
def test_general_field(value, width, decimals, text):
    assert len(text) == width
    assert internal.gw(value, width, decimals) == text


@pytest.mark.parametrize(
    "value, width, text",
    [
        (float("nan"), 12, "         NaN"),
        (float("inf"), 12, "    Infinity"),
        (float("-inf"), 12, "   -Infinity"),
        (float("inf"), 4, " Inf"),
        (float("-inf"), 3, "***"),
    ],
)
def test_non_finite_values_fill_the_field(value, width, text):
    assert internal.gw(value, width, 5) == text
    assert internal.fw(value, width, 2) == text


def test_logical_and_text_fields():
    assert internal.lw(True, 3) == "  T"
    assert internal.lw(False, 1) == "F"
    assert internal.aw("Quorvex", 4) == "Quor"
    assert internal.aw("Al", 4) == "Al  "


def test_free_layout_reads_back():
    line = internal.free("layer", 2, 0.1, True, False)
    items = line.split()
    assert items[0] == "layer" and items[1] == "2"
    assert float(items[2]) == 0.1  # enough digits to read the double back
    assert items[3:] == ["T", "F"]


def test_lines_go_to_the_c_level_standard_output(capfd):
    internal.line(" first line")
    internal.line("")
    out, err = capfd.readouterr()
    assert out == " first line\n\n"
    assert err == ""


def test_dump_channel_writes_its_own_file(tmp_path):
    target = tmp_path / "dump.txt"
    old = internal.dump_path()
    internal.set_dump_path(str(target))
    try:
        internal.dump_line(" one")
        internal.dump_line("two")
        internal.dump_close()
        assert target.read_text() == " one\ntwo\n"
        # the next line after a close starts the file afresh
        internal.dump_line(" three")
        internal.dump_close()
        assert target.read_text() == " three\n"
    finally:
        internal.set_dump_path(old)


def test_unwritable_dump_place_loses_the_dump_not_the_run(tmp_path):
    old = internal.dump_path()
    internal.set_dump_path(str(tmp_path / "missing-dir" / "dump.txt"))
    try:
        internal.dump_line(" lost")
        internal.dump_close()
    finally:
        internal.set_dump_path(old)
    assert not (tmp_path / "missing-dir").exists()


def test_symmetry_dump_is_named_after_the_root_name():
    # the path the module starts with (restored before every test)
    assert internal.dump_path() == ROOT_NAME + ".sym"
