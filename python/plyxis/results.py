"""Results: powder patterns and selected-area images, their files and plots.

Pattern files
-------------
* ``.xy``: two columns, 2-theta (degrees) and intensity; header lines start with '#'.
* ``.xye``: three columns, 2-theta, intensity and its standard uncertainty
  (by default the square root of the intensity, as for counts).
* ``.csv``: a header row ``two_theta,intensity[,raw]`` and one row per point.
* ``.fxye`` (also ``.gsa``): the FXYE powder-data layout: a title line, a
  ``BANK 1 n n CONS start step 0 0 FXYE`` line with start and step in
  centidegrees, then one ``x y e`` record per point with x in centidegrees.

Numbers are written with the shortest text that reads back to the same
double, so intensities read back exactly; 2-theta values in FXYE go through
the factor 100 of the centidegree unit and read back to within one rounding.
"""

from __future__ import annotations

import csv
import io
import json
import os
from dataclasses import dataclass, field
from typing import List, Optional, Sequence, Tuple

import numpy as np


def _r(x: float) -> str:
    return repr(float(x))


@dataclass
class Pattern:
    """A powder pattern.

    ``two_theta``: the start of each angular step, degrees; ``raw``: the
    engine's intensity per step; ``broadened``: the same broadened by the
    instrument profile (None without one); ``intensity``: the broadened
    intensity when there is one, else the raw one.  ``log`` holds the
    engine's console lines of the request, ``warnings`` those that warn.
    """

    two_theta: np.ndarray
    raw: np.ndarray
    broadened: Optional[np.ndarray] = None
    metadata: dict = field(default_factory=dict)
    log: List[str] = field(default_factory=list)
    warnings: List[str] = field(default_factory=list)
    errors: Optional[np.ndarray] = None

    @property
    def intensity(self) -> np.ndarray:
        return self.broadened if self.broadened is not None else self.raw

    @property
    def step(self) -> float:
        """The 2-theta step: as requested when known, else from the first two points."""
        scan = self.metadata.get("two_theta")
        if isinstance(scan, dict) and "step" in scan:
            return float(scan["step"])
        return float(self.two_theta[1] - self.two_theta[0]) if len(self.two_theta) > 1 else 0.0

    def __len__(self):
        return len(self.two_theta)

    def uncertainty(self) -> np.ndarray:
        if self.errors is not None:
            return self.errors
        return np.sqrt(np.clip(self.intensity, 0.0, None))

    # -- files -------------------------------------------------------------

    def _header(self) -> List[str]:
        meta = {k: v for k, v in self.metadata.items() if k != "sequence"}
        lines = [f"# {self.metadata.get('title') or 'plyxis powder pattern'}",
                 "# 2-theta in degrees (start of each step); intensity in arbitrary units",
                 "# metadata " + json.dumps(meta, default=str)]
        return lines

    def to_xy(self, path) -> None:
        rows = (f"{_r(x)} {_r(y)}" for x, y in zip(self.two_theta, self.intensity))
        _write(path, self._header() + list(rows))

    def to_xye(self, path) -> None:
        rows = (f"{_r(x)} {_r(y)} {_r(e)}"
                for x, y, e in zip(self.two_theta, self.intensity, self.uncertainty()))
        _write(path, self._header() + list(rows))

    def to_csv(self, path) -> None:
        with open(path, "w", newline="") as fh:
            writer = csv.writer(fh)
            head = ["two_theta", "intensity"] + (["raw"] if self.broadened is not None else [])
            writer.writerow(head)
            for k in range(len(self)):
                row = [_r(self.two_theta[k]), _r(self.intensity[k])]
                if self.broadened is not None:
                    row.append(_r(self.raw[k]))
                writer.writerow(row)

    def to_fxye(self, path) -> None:
        title = (self.metadata.get("title") or "plyxis powder pattern").replace("\n", " ")[:80]
        n = len(self)
        start = float(self.two_theta[0]) * 100.0 if n else 0.0
        step = self.step * 100.0
        lines = [title, f"BANK 1 {n} {n} CONS {_r(start)} {_r(step)} 0 0 FXYE"]
        lines += [f"{_r(x * 100.0)} {_r(y)} {_r(e)}"
                  for x, y, e in zip(self.two_theta, self.intensity, self.uncertainty())]
        _write(path, lines)

    def save(self, path, format: Optional[str] = None) -> None:
        """Write in the format named by ``format`` or by the file extension."""
        kind = format or _format_of(path)
        writer = {"xy": self.to_xy, "xye": self.to_xye, "csv": self.to_csv, "fxye": self.to_fxye}.get(kind)
        if writer is None:
            raise ValueError(f"unknown pattern format {kind!r}: use xy, xye, csv or fxye")
        writer(path)

    # -- plot --------------------------------------------------------------

    def plot(self, ax=None, label: Optional[str] = None, raw: bool = False):
        """Draw the pattern on matplotlib axes (new ones when ax is None); returns the axes."""
        ax = _axes(ax)
        y = self.raw if raw else self.intensity
        ax.plot(self.two_theta, y, lw=0.8, label=label)
        ax.set_xlabel("2θ (degrees)")
        ax.set_ylabel("Intensity (arbitrary units)")
        title = self.metadata.get("title")
        lam = self.metadata.get("wavelength")
        if title or lam:
            text = title or ""
            if lam:
                text += f"  ({self.metadata.get('radiation', '')}, λ = {lam:.5g} Å)"
            ax.set_title(text.strip(), fontsize=10)
        ax.set_xlim(float(self.two_theta[0]), float(self.two_theta[-1]))
        return ax


def _format_of(path) -> str:
    ext = os.path.splitext(str(path))[1].lower().lstrip(".")
    return {"gsa": "fxye", "txt": "xy", "dat": "xy"}.get(ext, ext)


def _write(path, lines: Sequence[str]) -> None:
    with open(path, "w") as fh:
        fh.write("\n".join(lines) + "\n")


def read_pattern(path, format: Optional[str] = None) -> Pattern:
    """Read a pattern file written by ``Pattern.save`` (xy, xye, csv or fxye)."""
    kind = format or _format_of(path)
    with open(path) as fh:
        text = fh.read()
    meta = {}
    if kind in ("xy", "xye"):
        rows = []
        for line in text.splitlines():
            if line.startswith("# metadata "):
                meta = json.loads(line[len("# metadata "):])
            elif line.strip() and not line.startswith("#"):
                rows.append([float(v) for v in line.split()])
        data = np.array(rows, dtype=float).reshape(-1, 3 if kind == "xye" else 2)
        errors = data[:, 2].copy() if kind == "xye" else None
        return Pattern(data[:, 0].copy(), data[:, 1].copy(), None, meta, errors=errors)
    if kind == "csv":
        reader = csv.reader(io.StringIO(text))
        head = next(reader)
        cols = list(zip(*[[float(v) for v in row] for row in reader])) or [[] for _ in head]
        table = dict(zip(head, (np.array(c, dtype=float) for c in cols)))
        if "raw" in table:
            return Pattern(table["two_theta"], table["raw"], table["intensity"], meta)
        return Pattern(table["two_theta"], table["intensity"], None, meta)
    if kind == "fxye":
        lines = text.splitlines()
        bank = next(i for i, line in enumerate(lines) if line.startswith("BANK"))
        words = lines[bank].split()
        if words[4] != "CONS" or words[-1] != "FXYE":
            raise ValueError(f"{path}: not a constant-step FXYE bank: {lines[bank]!r}")
        n = int(words[2])
        data = np.array([[float(v) for v in line.split()] for line in lines[bank + 1: bank + 1 + n]],
                        dtype=float).reshape(-1, 3)
        return Pattern(data[:, 0] / 100.0, data[:, 1].copy(), None, {"title": lines[0]},
                       errors=data[:, 2].copy())
    raise ValueError(f"unknown pattern format {kind!r}: use xy, xye, csv or fxye")


def _axes(ax):
    if ax is not None:
        return ax
    try:
        import matplotlib.pyplot as plt
    except ImportError as exc:  # pragma: no cover - depends on the installation
        raise ImportError("plotting needs matplotlib: pip install 'pyplyxis[plot]'") from exc
    _, ax = plt.subplots(figsize=(8, 4.5), layout="constrained")
    return ax


def figure(width: float = 8.0, height: float = 4.5):
    """A matplotlib figure that needs no display (for writing files)."""
    try:
        from matplotlib.figure import Figure
    except ImportError as exc:  # pragma: no cover
        raise ImportError("plotting needs matplotlib: pip install 'pyplyxis[plot]'") from exc
    return Figure(figsize=(width, height), layout="constrained")


_ROD_LABEL = {1: ("h", "h0l"), 2: ("k", "0kl"), 3: ("h", "hhl"), 4: ("h", "h-hl")}


@dataclass
class Image:
    """A selected-area image: one row per rod of the view, one column per l bin.

    ``data[i, j]`` is the intensity integrated over the l bin centred on
    ``l[j]`` (width ``l_step``) along rod ``rods[i]`` (row index
    ``rod_index[i]``).  ``aspect`` is the reciprocal length of one rod step
    in units of one step of l, so that a plot with true proportions stretches
    the rod axis by it.
    """

    data: np.ndarray
    l: np.ndarray
    rod_index: np.ndarray
    rods: List[Tuple[int, int]]
    view: int
    aspect: float
    l_step: float
    metadata: dict = field(default_factory=dict)
    log: List[str] = field(default_factory=list)
    warnings: List[str] = field(default_factory=list)

    @property
    def plane(self) -> str:
        return _ROD_LABEL[self.view][1]

    def plot(self, ax=None, log: bool = False, cmap: str = "gray_r"):
        """Draw the image with l up and the rod index across; ``log`` uses a logarithmic scale."""
        ax = _axes(ax)
        from matplotlib.colors import LogNorm, Normalize

        img = self.data.T
        positive = img[img > 0]
        top = float(positive.max()) if positive.size else 1.0
        if log:
            norm = LogNorm(vmin=max(float(positive.min()) if positive.size else 1e-12, top * 1e-6), vmax=top)
            img = np.where(img > 0, img, np.nan)
        else:
            norm = Normalize(vmin=0.0, vmax=top)
        half = 0.5
        extent = (self.rod_index[0] - half, self.rod_index[-1] + half,
                  self.l[0] - self.l_step / 2, self.l[-1] + self.l_step / 2)
        shown = ax.imshow(img, origin="lower", extent=extent, norm=norm, cmap=cmap,
                          interpolation="nearest", aspect=1.0 / self.aspect)
        axis = _ROD_LABEL[self.view][0]
        unit = "a*" if axis == "h" else "b*"
        ax.set_xlabel(f"{axis}  (rod index, units of {unit})")
        ax.set_ylabel("l  (units of c*)")
        title = self.metadata.get("title") or "Selected-area pattern"
        ax.set_title(f"{title}: {self.plane} plane", fontsize=10)
        bar = ax.figure.colorbar(shown, ax=ax, shrink=0.85)
        bar.set_label("Intensity (arbitrary units" + (", log scale)" if log else ")"))
        return ax

    def to_csv(self, path) -> None:
        """Rows: one per l bin; columns: l, then one per rod."""
        with open(path, "w", newline="") as fh:
            writer = csv.writer(fh)
            writer.writerow(["l"] + [f"{h} {k}" for h, k in self.rods])
            for j, l in enumerate(self.l):
                writer.writerow([_r(l)] + [_r(v) for v in self.data[:, j]])
