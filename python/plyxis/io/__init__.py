"""Pattern files: atomic writing, and readers for measured and computed patterns.

Writing
-------
Every file the package writes goes through :func:`atomic_open`: the content
goes to a temporary file in the target's own folder, which is flushed, synced
to disk and then renamed over the target in one step.  A failure at any point
(an exception while formatting, a full disk, an interrupted process) leaves
the previous file, or no file, never a partial one.  With ``overwrite=False``
an existing target is refused, also when it appears while the file is being
written.  Only a regular file is ever replaced: a character device or a FIFO
(also behind a symbolic link) is written where it is; a FIFO that no process
reads, a block device and a socket are refused; :func:`check_target` finds
all of this before any work.  An error names the file, also when the disk is
full.

Pattern formats
---------------
* ``.xy`` (also ``.txt``, ``.dat``): 2-theta (degrees) and intensity.  A
  computed pattern carries no counting error, so this is its format.
* ``.xye``: 2-theta, intensity and its standard uncertainty σ.  Written only
  where σ is known: a measured pattern read with its σ, or a computed one
  turned into counts by an explicit count scale (counts = intensity × scale,
  σ = √counts with one count as its floor, so that no point has zero weight).
* ``.csv``: '#' comment lines, a header row (``two_theta,intensity`` and,
  where present, ``sigma`` and ``raw``), one row per point.
* ``.fxye`` (also ``.gsa``, ``.gss``): the constant-step FXYE layout: a
  title line, comment lines starting with '#', a line
  ``BANK 1 n n CONS start step 0 0 FXYE`` (start and step in centidegrees)
  and one ``x y σ`` record per point, x in centidegrees.  It needs σ, as ``.xye``.
* ``.xrdml`` (read only): the PANalytical XML measurement format.
* ``.ras`` (read only): the Rigaku text measurement format.
* ``.brml`` and ``.raw`` (read only): the Bruker formats, a zip archive of
  XML files and the binary RAW files of versions 3 (``RAW1.01``) and 4
  (``RAW4.00``); versions 1 and 2 are refused naming their version.

Written headers name the title, the units of 2-theta and of the intensity
(``metadata["intensity_unit"]`` when the pattern has one) and carry the
metadata as one JSON line.  Numbers are written with the shortest text that
reads back to the same double.

Reading
-------
:func:`read_columns` returns the columns with σ in
``errors``: from the file where it has a σ column, else the counting error
√counts (with one count as its floor) and ``metadata["uncertainty"]`` says
which.  It reads what is there or raises one ``ValueError`` that names the
file and the line.  The rules:

* Lines starting with '#', '!' or ';' are comments; text lines before the
  first number row are a header; a text line after it is an error.
* ``.xy`` takes the first two columns of every row (a third or fourth column,
  such as σ or a background, is left out, and ``metadata["columns"]`` says
  how many there were); ``.xye`` takes the first three.  Every row has the
  same number of columns; a ragged row is an error naming its line.
* The first data row sets how numbers are written, and every row keeps to
  it: blank-separated with decimal points, comma-separated with decimal
  points, or blank- or ';'-separated with decimal commas (``10,02 153``).
  A row that starts as a number does is data, never a header.
* A number is digits with at most one decimal point and an exponent:
  ``1_05`` (which Python's float reads as 105) is refused.
* Every value is finite, σ is positive, 2-theta lies within 0 to 180
  degrees and increases strictly.
* A file of several scans (FXYE banks, .xrdml, .ras, .brml scans, RAW
  ranges) is read one scan at a time, chosen with ``scan=`` (from 0) or, in
  FXYE, ``bank=`` (the BANK number); without a choice it is refused.
* A message quotes at most 40 characters of a value.
* A UTF-8 byte-order mark is read as nothing.

The readers return the file's :class:`Columns`; :func:`plyxis.read_pattern`
makes them a :class:`~plyxis.results.Pattern`.  One module per family of
formats: ``columns`` (.xy, .xye), ``csvfile``, ``fxye``, ``xrdml`` and
``instruments`` (.ras, .brml, .raw).
"""

from .atomic import PathArg, atomic_open, atomic_write, check_target
from .read import read_columns
from .text import Columns
from .write import PATTERN_FORMATS, counts_uncertainty, pattern_format, write_pattern

__all__ = [
    "Columns",
    "PathArg",
    "atomic_open",
    "atomic_write",
    "check_target",
    "read_columns",
    "write_pattern",
    "pattern_format",
    "PATTERN_FORMATS",
    "counts_uncertainty",
]
