"""Results: powder patterns and selected-area images, their files and plots.

The pattern files (``.xy``, ``.xye``, ``.csv``, FXYE) and their rules are
described in :mod:`plyxis.io`, which writes and reads them: every file is
written atomically, ``.xy`` is the file of a computed pattern (which has no
counting error), and ``.xye``/FXYE are written only where σ is known.
"""

from __future__ import annotations

import csv
import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .io import PathArg, atomic_open, counts_uncertainty, read_columns, write_pattern


def _r(x: float) -> str:
    return repr(float(x))


@dataclass(eq=False)
class Pattern:
    """A powder pattern.

    Attributes
    ----------
    two_theta : numpy.ndarray
        2-theta of each point, degrees.
    raw : numpy.ndarray
        The engine's intensity (or a measured intensity).
    broadened : numpy.ndarray or None
        The intensity broadened by the instrument profile (None without one).
    metadata : dict
        What the pattern is: title, radiation, wavelength, versions, and
        ``intensity_unit`` where the unit is known.
    log, warnings : list of str
        The engine's console lines of the request, and those that warn.
    errors : numpy.ndarray or None
        The standard uncertainty of each point where it is known (a measured
        pattern); None for a computed one, which has no counting error.

    Two patterns compare equal only when they are the same object: compare
    their arrays to compare values.
    """

    two_theta: np.ndarray
    raw: np.ndarray
    broadened: np.ndarray | None = None
    metadata: dict = field(default_factory=dict)
    log: list[str] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)
    errors: np.ndarray | None = None

    @property
    def intensity(self) -> np.ndarray:
        """The broadened intensity when there is one, else the raw one."""
        return self.broadened if self.broadened is not None else self.raw

    @property
    def step(self) -> float:
        """The 2-theta step: as requested when known, else from the first two points."""
        scan = self.metadata.get("two_theta")
        if isinstance(scan, dict) and "step" in scan:
            return float(scan["step"])
        return float(self.two_theta[1] - self.two_theta[0]) if len(self.two_theta) > 1 else 0.0

    def __len__(self) -> int:
        return len(self.two_theta)

    def __repr__(self) -> str:
        n = len(self)
        span = f", 2θ {float(self.two_theta[0]):.6g}–{float(self.two_theta[-1]):.6g}°" if n else ""
        parts = [f"{n} points{span}"]
        if self.broadened is not None:
            parts.append("broadened")
        if self.errors is not None:
            parts.append("with σ")
        title = self.metadata.get("title")
        if title:
            parts.append(repr(" ".join(str(title).split())[:60]))
        if self.warnings:
            parts.append(f"{len(self.warnings)} warning{'s' if len(self.warnings) != 1 else ''}")
        return f"Pattern({', '.join(parts)})"

    def uncertainty(self, count_scale: float | None = None) -> np.ndarray:
        """The standard uncertainty of each point.

        Parameters
        ----------
        count_scale : float, optional
            For a pattern without a known σ: the counting error of the
            counts ``intensity * count_scale``, expressed in the unit of the
            intensity (√counts / count_scale, one count at least).

        Raises
        ------
        ValueError
            The pattern has no known σ (a computed pattern) and no count scale is given.
        """
        if count_scale is None and self.errors is not None:
            return self.errors
        if count_scale is None:
            raise ValueError(
                "a computed pattern has no counting error: give a count scale (σ = √counts of intensity × scale)"
            )
        scale = float(count_scale)
        if not (np.isfinite(scale) and scale > 0):
            raise ValueError(f"count scale {count_scale!r} must be a positive finite number")
        sigma: np.ndarray = counts_uncertainty(np.asarray(self.intensity) * scale) / scale
        return sigma

    # -- files -------------------------------------------------------------

    def to_xy(self, path: PathArg, *, overwrite: bool = True) -> None:
        """Write 2-theta and intensity (see :func:`plyxis.io.write_pattern`)."""
        self.save(path, "xy", overwrite=overwrite)

    def to_xye(self, path: PathArg, *, count_scale: float | None = None, overwrite: bool = True) -> None:
        """Write 2-theta, intensity and σ: σ known, or counts from ``count_scale``."""
        self.save(path, "xye", count_scale=count_scale, overwrite=overwrite)

    def to_csv(self, path: PathArg, *, count_scale: float | None = None, overwrite: bool = True) -> None:
        """Write a CSV table (with σ where known or a count scale is given)."""
        self.save(path, "csv", count_scale=count_scale, overwrite=overwrite)

    def to_fxye(self, path: PathArg, *, count_scale: float | None = None, overwrite: bool = True) -> None:
        """Write the FXYE layout: σ known, or counts from ``count_scale``."""
        self.save(path, "fxye", count_scale=count_scale, overwrite=overwrite)

    def save(
        self, path: PathArg, format: str | None = None, *, count_scale: float | None = None, overwrite: bool = True
    ) -> None:
        """Write atomically in the format named by ``format`` or by the file extension.

        Parameters
        ----------
        path : str or os.PathLike
            The file.
        format : {"xy", "xye", "csv", "fxye"}, optional
            By default from the extension (``.gsa`` is FXYE; ``.txt``/``.dat`` are xy).
        count_scale : float, optional
            Counts per unit of intensity, for a σ = √counts column.
        overwrite : bool
            When False an existing file is refused with ``FileExistsError``.

        Raises
        ------
        ValueError
            Unknown format, or ``.xye``/FXYE of a pattern with no σ and no count scale.
        OSError
            The file cannot be written; it is left as it was.
        """
        write_pattern(self, path, format, count_scale=count_scale, overwrite=overwrite)

    # -- plot --------------------------------------------------------------

    def plot(
        self,
        ax: Any = None,
        label: str | None = None,
        raw: bool = False,
        log: bool = False,
        d_spacing: bool = False,
    ) -> Any:
        """Draw the pattern against 2-theta.

        Parameters
        ----------
        ax : matplotlib Axes, optional
            New axes when None.
        label : str, optional
            Legend label of the line.
        raw : bool
            Draw the unbroadened intensity.
        log : bool
            Logarithmic intensity axis (points of zero or negative intensity
            are left out; the axis starts six decades below the strongest).
        d_spacing : bool
            A second axis on top in d (Å), d = λ / (2 sin θ), from the
            pattern's wavelength (K-α1 for a K-α doublet).

        Returns
        -------
        matplotlib Axes

        Raises
        ------
        ImportError
            matplotlib is not installed.
        ValueError
            ``d_spacing`` for a pattern that records no wavelength.
        """
        lam = pattern_wavelength(self.metadata)
        if d_spacing and lam is None:
            raise ValueError("a d-spacing axis needs the wavelength, which the pattern does not record")
        ax = _axes(ax)
        y = np.asarray(self.raw if raw else self.intensity, dtype=float)
        if log:
            positive = y[y > 0]
            y = np.where(y > 0, y, np.nan)
            ax.set_yscale("log")
            if positive.size:
                top = float(positive.max())
                ax.set_ylim(max(float(positive.min()), top * 1e-6) / 1.5, top * 1.5)
        ax.plot(self.two_theta, y, lw=0.8, label=label)
        ax.set_xlabel("2θ (degrees)")
        ax.set_ylabel(intensity_label(self.metadata) + (", log scale" if log else ""))
        title = " ".join(str(self.metadata.get("title") or "").split())
        source = source_text(self.metadata)
        if title or source:
            ax.set_title("  ".join(t for t in (title, f"({source})" if source else "") if t), fontsize=10)
        if len(self):
            ax.set_xlim(float(self.two_theta[0]), float(self.two_theta[-1]))
        if d_spacing and lam is not None:
            d_axis(ax, lam)
        return ax


#: Short axis labels of the intensity units patterns record.
_UNIT_LABELS = {
    "per degree of 2-theta": "Intensity (per degree 2θ)",
    "counts": "Intensity (counts)",
    "counts per second": "Intensity (counts/s)",
    "arbitrary units": "Intensity (arbitrary units)",
}


def intensity_label(metadata: dict) -> str:
    """A short y-axis label for the pattern's intensity unit (a long or unknown unit is not spelt out)."""
    unit = " ".join(str(metadata.get("intensity_unit") or "arbitrary units").split())
    if unit in _UNIT_LABELS:
        return _UNIT_LABELS[unit]
    return f"Intensity ({unit})" if len(unit) <= 20 else "Intensity (arbitrary units)"


def pattern_wavelength(metadata: dict) -> float | None:
    """The wavelength (Å) of a pattern: recorded, else the strongest of its lines (K-α1 of a doublet)."""
    lam = metadata.get("wavelength")
    if isinstance(lam, (int, float)) and not isinstance(lam, bool) and lam > 0:
        return float(lam)
    lines = metadata.get("lines")
    try:
        pairs = [(float(w), float(weight)) for w, weight in lines]  # type: ignore[union-attr]
    except (TypeError, ValueError):
        return None
    pairs = [(w, weight) for w, weight in pairs if w > 0 and weight > 0]
    if not pairs:
        return None
    return max(pairs, key=lambda p: p[1])[0]


_KINDS = {"xray": "X-rays", "neutron": "neutrons", "electron": "electrons"}


def source_text(metadata: dict) -> str:
    """Radiation and wavelength for a title: "X-rays, λ = 1.5406 Å" or, for a doublet, both lines."""
    kind = _KINDS.get(str(metadata.get("radiation", "")), "")
    lines = metadata.get("lines")
    text = ""
    try:
        pairs = [(float(w), float(weight)) for w, weight in lines]  # type: ignore[union-attr]
    except (TypeError, ValueError):
        pairs = []
    if len(pairs) > 1:
        text = "λ = " + " + ".join(f"{w:.5f}" for w, _ in pairs) + " Å"
        text += " (" + " : ".join(f"{weight:g}" for _, weight in pairs) + ")"
    else:
        lam = pattern_wavelength(metadata)
        if lam is not None:
            text = f"λ = {lam:.5g} Å"
    return ", ".join(t for t in (kind, text) if t)


def d_axis(ax: Any, wavelength: float) -> Any:
    """A secondary x axis on top in d (Å) for a 2-theta axis, with round d values spread across it."""
    lam = float(wavelength)

    def to_d(two_theta: Any) -> Any:
        t = np.radians(np.clip(np.asarray(two_theta, dtype=float), 1e-6, 179.999)) * 0.5
        return lam / (2.0 * np.sin(t))

    def to_two_theta(d: Any) -> Any:
        ratio = lam / (2.0 * np.clip(np.asarray(d, dtype=float), lam / 2.0 + 1e-12, None))
        return 2.0 * np.degrees(np.arcsin(np.clip(ratio, 0.0, 1.0)))

    top = ax.secondary_xaxis("top", functions=(to_d, to_two_theta))
    lo, hi = sorted(ax.get_xlim())
    lo, hi = max(lo, 1e-3), min(hi, 179.9)
    # Round values (1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6, 8 per decade), at least a twelfth of the axis apart.
    d_lo, d_hi = float(to_d(hi)), float(to_d(lo))
    nice = [
        m * 10.0**e
        for e in range(math.floor(math.log10(d_lo)) - 1, math.ceil(math.log10(d_hi)) + 1)
        for m in (1.0, 1.2, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0)
    ]
    values: list[float] = []
    last = -math.inf
    for d in sorted((round(v, 6) for v in nice if d_lo <= v <= d_hi), reverse=True):
        t = float(to_two_theta(d))
        if t - last >= (hi - lo) / 12.0:
            values.append(d)
            last = t
    top.set_xticks(values)
    top.set_xticklabels([f"{v:g}" for v in values])
    top.set_xlabel("d (Å)")
    return top


def read_pattern(
    path: PathArg, format: str | None = None, *, scan: int | None = None, bank: int | None = None
) -> Pattern:
    """Read a measured or written pattern.

    Parameters
    ----------
    path : str or os.PathLike
        The file: ``.xy`` (``.txt``, ``.dat``), ``.xye``, ``.csv``, FXYE
        (``.fxye``, ``.gsa``, ``.gss``), PANalytical ``.xrdml``, Bruker
        ``.brml`` or ``.raw`` (versions 3 and 4), or Rigaku ``.ras``.
    format : str, optional
        The format, when the extension does not say it.
    scan : int, optional
        For a file of several scans (or FXYE banks), the one to read (from 0).
    bank : int, optional
        For an FXYE file of several banks, the one to read by its BANK number.

    Returns
    -------
    Pattern
        ``two_theta`` in degrees, the intensity in ``raw`` (and, for a CSV
        file written from a broadened pattern, the broadened one in
        ``broadened``), σ in ``errors``: from the file, else √counts with one
        count as its floor.  ``metadata`` holds the header's metadata, the
        title, and for the instruments' formats the wavelengths and the
        counting time.

    Raises
    ------
    ValueError
        The file cannot be read as that format; the message names the file
        and, where there is one, the line (or the byte offset of a binary file).
    OSError
        The file cannot be opened.
    """
    c = read_columns(path, format, scan=scan, bank=bank)
    return Pattern(c.two_theta, c.raw, c.broadened, c.metadata, errors=c.errors)


def _axes(ax: Any) -> Any:
    if ax is not None:
        return ax
    try:
        import matplotlib.pyplot as plt
    except ImportError as exc:  # pragma: no cover - depends on the installation
        raise ImportError("plotting needs matplotlib: pip install 'pyplyxis[plot]'") from exc
    _, ax = plt.subplots(figsize=(8, 4.5), layout="constrained")
    return ax


def figure(width: float = 8.0, height: float = 4.5) -> Any:
    """A matplotlib figure that needs no display (for writing files)."""
    try:
        from matplotlib.figure import Figure
    except ImportError as exc:  # pragma: no cover
        raise ImportError("plotting needs matplotlib: pip install 'pyplyxis[plot]'") from exc
    return Figure(figsize=(width, height), layout="constrained")


_ROD_LABEL = {1: ("h", "h0l"), 2: ("k", "0kl"), 3: ("h", "hhl"), 4: ("h", "h-hl")}


class _BesideAxis:
    """Axes locator: a colour bar 80 % as tall as ``ax``, 10 points right of ``axis`` (ticks and label).

    Measured at drawing time, so that no layout (tight, constrained or none)
    lets the bar overlap the axis's labels.
    """

    GAP = 10.0  # points
    WIDTH = 10.0  # points

    def __init__(self, ax: Any, axis: Any):
        self.ax, self.axis = ax, axis

    def __call__(self, _bar: Any, renderer: Any) -> Any:
        from matplotlib.transforms import Bbox

        fig = self.ax.figure
        box = self.ax.get_position(original=False)
        try:
            right = self.axis.get_tightbbox(renderer)
        except Exception:  # pragma: no cover - an axis not yet laid out
            right = None
        points = fig.dpi / 72.0
        x_pixels = max(right.x1 if right is not None else 0.0, self.ax.bbox.x1) + self.GAP * points
        x0 = fig.transFigure.inverted().transform((x_pixels, 0.0))[0]
        width = self.WIDTH * points / fig.bbox.width
        return Bbox.from_bounds(x0, box.y0 + 0.1 * box.height, width, 0.8 * box.height)


@dataclass(eq=False)
class Image:
    """A selected-area image: one row per rod of the view, one column per l bin.

    ``data[i, j]`` is the intensity integrated over the l bin centred on
    ``l[j]`` (width ``l_step``) along rod ``rods[i]`` (row index
    ``rod_index[i]``).  ``aspect`` is the reciprocal length of one rod step
    in units of one step of l; ``c_star`` the length of c* (Å⁻¹), so that one
    rod step is ``aspect * c_star`` Å⁻¹.  When ``l`` starts at 0 the engine
    computed one half, the other following from the mirror normal to c*.
    """

    data: np.ndarray
    l: np.ndarray
    rod_index: np.ndarray
    rods: list[tuple[int, int]]
    view: int
    aspect: float
    l_step: float
    metadata: dict = field(default_factory=dict)
    log: list[str] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)
    c_star: float | None = None

    @property
    def plane(self) -> str:
        """The reciprocal-lattice plane of the image (h0l, 0kl, hhl or h-hl)."""
        return _ROD_LABEL[self.view][1]

    def __repr__(self) -> str:
        rows, cols = np.shape(self.data)
        top = f", l {float(self.l[0]):.4g}..{float(self.l[-1]):.4g}" if len(self.l) else ""
        return f"Image({self.plane} plane, {rows} rods x {cols} l bins{top})"

    def reciprocal_map(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The whole plane: rods on both sides of the origin and l of both signs.

        The rods of negative index follow from the rods computed by the
        inversion centre of every diffraction (Laue) group,
        I(-h, -k, -l) = I(h, k, l); when the engine computed l ≥ 0 only, the
        negative half follows from the mirror normal to c*,
        I(h, k, -l) = I(h, k, l).

        Returns
        -------
        rods : numpy.ndarray
            Rod indices -N..N (in steps of the view's rod).
        l : numpy.ndarray
            The l of every bin centre, increasing, symmetric about 0.
        values : numpy.ndarray
            ``values[j, i]`` the intensity at ``l[j]`` on rod ``rods[i]``.
        """
        data = np.asarray(self.data, dtype=float)
        l = np.asarray(self.l, dtype=float)
        if len(l) and l[0] >= 0:  # one half: mirror it normal to c*
            data = np.concatenate([data[:, :0:-1], data], axis=1)
            l = np.concatenate([-l[:0:-1], l])
        # Inversion: rod -i at -l is rod i at l.
        flipped = data[:0:-1, ::-1]
        values = np.concatenate([flipped, data], axis=0)
        n = data.shape[0] - 1
        rods = np.arange(-n, n + 1)
        return rods, l, values.T

    def plot(self, ax: Any = None, log: bool = False, cmap: str = "inferno", rod_width: float = 0.25) -> Any:
        """Draw the plane as a reciprocal-space map, axes in Å⁻¹ and lattice units.

        Parameters
        ----------
        ax : matplotlib Axes, optional
            New axes when None.
        log : bool
            Logarithmic intensity scale (six decades below the brightest bin).
        cmap : str
            Colour map; the space between rods takes its darkest colour.
        rod_width : float
            Width drawn for each rod, as a fraction of the rod spacing.

        Returns
        -------
        matplotlib Axes
        """
        ax = _axes(ax)
        from matplotlib import colormaps
        from matplotlib.colors import LogNorm, Normalize

        rods, l, values = self.reciprocal_map()
        c_star = self.c_star if self.c_star else 1.0
        g_rod = self.aspect * c_star  # Å⁻¹ per rod step
        positive = values[values > 0]
        top = float(positive.max()) if positive.size else 1.0
        norm: Normalize
        if log:
            norm = LogNorm(vmin=top * 1e-6, vmax=top)
            shown_values = np.where(values > top * 1e-6, values, top * 1e-6)
        else:
            norm = Normalize(vmin=0.0, vmax=top)
            shown_values = values
        # Each rod a strip rod_width wide, NaN (background) between rods.
        half = 0.5 * min(max(rod_width, 0.01), 1.0)
        edges = np.empty(2 * len(rods) + 2)
        edges[0] = (rods[0] - 0.5) * g_rod
        edges[1:-1:2] = (rods - half) * g_rod
        edges[2:-1:2] = (rods + half) * g_rod
        edges[-1] = (rods[-1] + 0.5) * g_rod
        grid = np.full((len(l), 2 * len(rods) + 1), np.nan)
        grid[:, 1::2] = shown_values
        dl = self.l_step
        l_edges = np.concatenate([l - dl / 2, [l[-1] + dl / 2]]) * c_star
        colours = colormaps[cmap]
        ax.set_facecolor(colours(0.0))
        mesh = ax.pcolormesh(edges, l_edges, grid, cmap=colours, norm=norm, shading="flat")
        ax.set_aspect("equal")
        axis = _ROD_LABEL[self.view][0]
        unit = "Å⁻¹" if self.c_star else "units of c*"
        ax.set_xlabel(f"reciprocal distance along the {self.plane} rods ({unit})")
        ax.set_ylabel(f"distance along c* ({unit})")
        top_axis = ax.secondary_xaxis("top", functions=(lambda x: x / g_rod, lambda h: h * g_rod))
        top_axis.set_xlabel(f"{axis} (reciprocal-lattice units)")
        right_axis = ax.secondary_yaxis("right", functions=(lambda y: y / c_star, lambda v: v * c_star))
        right_axis.set_ylabel("l (reciprocal-lattice units)")
        title = self.metadata.get("title") or "Selected-area pattern"
        ax.set_title(f"{title}: {self.plane} plane", fontsize=10)
        # The colour bar sits right of the l axis's labels, wherever a layout
        # engine puts the axes: its place is taken when the figure is drawn.
        bar_axes = ax.inset_axes([1.0, 0.1, 0.035, 0.8])
        bar_axes.set_axes_locator(_BesideAxis(ax, right_axis))
        bar = ax.figure.colorbar(mesh, cax=bar_axes)
        bar.set_label("Intensity (arbitrary units" + (", log scale)" if log else ")"))
        return ax

    def to_csv(self, path: PathArg, *, overwrite: bool = True) -> None:
        """Rows: one per l bin; columns: l, then one per rod (written atomically)."""
        with atomic_open(path, "w", overwrite=overwrite, newline="") as fh:
            self.write_csv(fh)

    def write_csv(self, fh: Any) -> None:
        """Write the CSV table of :meth:`to_csv` to an open text file."""
        writer = csv.writer(fh, lineterminator="\n")
        writer.writerow(["l"] + [f"{h} {k}" for h, k in self.rods])
        for j, l in enumerate(self.l):
            writer.writerow([_r(l)] + [_r(v) for v in self.data[:, j]])

    def to_npy(self, path: PathArg, *, overwrite: bool = True) -> None:
        """The ``data`` array as a NumPy ``.npy`` file (written atomically)."""
        with atomic_open(path, "wb", overwrite=overwrite) as fh:
            np.save(fh, np.asarray(self.data))
