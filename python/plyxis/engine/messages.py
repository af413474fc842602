"""The engine's console lines: every line it can write, and what each means for a request.

The request's status comes from the engine module itself; these templates
only sort the log into its levels (failure, warning, information, and the
continuation lines of a message) for the messages a result carries.
"""

from __future__ import annotations

import re

# Every line the engine can write to its console, with its level in the
# log.  A template is the whole line, "{}" standing for any text (numbers,
# names); it matches a line with trailing blanks removed.  Whether a request
# failed is its status, never its lines; the levels only sort the messages:
#   failure  an error line: the text of the error when the status says so;
#   warning  the result stands but the user should know;
#   info     progress and reports;
#   detail   a continuation of the message on the line before it, reported
#            with that message as one (multi-line) message.
# tests/test_messages.py reads every message text from the engine sources and
# fails on any that no template here covers.
MESSAGES: tuple[tuple[str, str], ...] = (
    # failures
    (" ERROR{}", "failure"),
    (" Error in GETSAD{}", "failure"),
    (" INTEGR: {}integration abandoned.", "failure"),
    (" {}: Illegal spectrum step d_theta = {}", "failure"),
    (" {}: Illegal spectrum limits {}", "failure"),
    (" {}: Spectrum grid of {} points exceeds {}", "failure"),
    (" Illegal FWHM {}", "failure"),
    (" Gaussian instrumental broadening not added", "failure"),
    (" Lorentzian instrumental broadening not added", "failure"),
    ("    pseudo-Voigt instrumental broadening not added", "failure"),
    (" pseudo-Voigt parameters are zero in PV()", "failure"),
    (" pseudo-Voigt parameters are not finite in PV(){}", "failure"),
    (" Illegal pseudo-Voigt gamma value in PV()", "failure"),
    (" POLINT returned an error to APPR_F.", "failure"),
    (" {}Solving for sequence produces a singular matrix.", "failure"),
    (" GLQ16: Illegal integration interval!", "failure"),
    (" GLQ16: ERROR returned from APPR_F", "failure"),
    (" GLQ16 returned an error to AGLQ16.", "failure"),
    (" GLQ16 returned error in GETSPC.", "failure"),
    (" INTENS returned error in GETSPC.", "failure"),
    (" Illegal angular range in GETSPC: {}", "failure"),
    (" Illegal wavelength in GETSPC: {}", "failure"),
    (" Illegal cell parameters in GETSPC.", "failure"),
    (" Too many rods in GETSPC{}", "failure"),
    (" Powder pattern not computed: {}", "failure"),
    (" L_STEP:{}", "failure"),
    (" Matrix too large for LUDCMP", "failure"),
    (" Not enough memory{}", "failure"),
    (" Request interrupted.", "failure"),
    (" A rod could not be computed (internal error).", "failure"),
    (" The derivative channels were handed a piece of no rod of the request.", "failure"),
    (" Stacking height beyond physical values in GETSPC: {}", "failure"),
    (" Selected-area pattern not computed: {}", "failure"),
    # warnings
    (" WARNING:{}", "warning"),
    (" Stack overflow in AGLQ16.", "warning"),
    (" {}: Cut-off angle {} is out of bounds. Angle reset to zero.", "warning"),
    (" No peaks were found in spectrum.", "warning"),
    (" Plyxis is confused about vertical mirrors.", "warning"),
    (" Upper bound exceeds 180 degrees!", "warning"),
    (" The cell a and b dimensions, {}", "warning"),
    (" The cell angle of{} degrees,", "warning"),
    (" Illegal input: l1 equals l0", "warning"),
    (" Cannot integrate across the origin for electron radiation", "warning"),
    ("{} exceeds 180 degree scattering angle!", "warning"),
    # information
    (" Checking for conflicts in atom positions . . .", "info"),
    (" Checking for conflicts in layer stackings . . .", "info"),
    (" Evaluating point group symmetry of diffraction data. . .", "info"),
    (" Axial integration only selected.", "info"),
    (" Re-evaluating diffraction symmetry", "info"),
    (" Diffraction point symmetry is {}", "info"),
    (" The diffraction data fits the point group symmetry {}", "info"),
    (" Generating a random sequence of {} layers.", "info"),
    (" which is a line of sharp spots", "info"),
    (" Enter h, k, l0, l1", "info"),
    (" Integrated intensity = {}", "info"),
    (" h = {} k = {}          '{}'", "info"),
    (" l = {} intensity = {}", "info"),
    (" l = {} log(intensity) = {}", "info"),
    # continuation lines
    ("   with a tolerance {}", "detail"),
    ("   to within a tolerance of one part in {}", "detail"),
    ("           are too close in layer {}", "detail"),
    ("           (inverted) are too close in layer {}", "detail"),
    (" Their combined occupancy is {}", "detail"),
    (" To be safe, symmetry is being set to -1", "detail"),
    (" Upper bound reduced to {}", "detail"),
    ("    are inconsistent with point group symmetry {}", "detail"),
    ("  is inconsistent with point group symmetry {}", "detail"),
    ("       while testing for {}", "detail"),
    ("    while testing for mirror about the {}", "detail"),
    ("    u, v, w parameters are illegal.", "detail"),
    ("    at h,k,l = {}", "detail"),
    (" h,k,l = {}", "detail"),
    (" h = {} k = {} l = {}", "detail"),
    ("     f({}) = ({})", "detail"),
    (" h = {}, k = {}, l0 = {}, l1 = {}", "detail"),
    ("   at: h = {}", "detail"),
    (" a0 = {} b0 = {} c0 = {} lambda = {}", "detail"),
    (" 4*a0*b0-d0*d0 = {}", "detail"),
    (" {} = 0.0", "detail"),
    ("  Maximum No. of layers allowed = {}", "detail"),
    ("  Maximum supported by Plyxis is{}", "detail"),
    (" The argument passed was l_cnt+1 = {}", "detail"),
    ("       for stacking from layer {} to {}", "detail"),
    ("       It is too large relative to {}", "detail"),
    (" A layer is at most {} Angstrom thick; the pattern is not computed.", "detail"),
    (" l1 is set to {}", "detail"),
    (" Re-enter. . .", "detail"),
)

KINDS = ("failure", "warning", "info", "detail")


def _template_pattern(template: str) -> re.Pattern[str]:
    return re.compile(".*?".join(re.escape(part) for part in template.rstrip().split("{}")) + r"\Z", re.S)


_PATTERNS = tuple((_template_pattern(template), kind) for template, kind in MESSAGES)

# The debug dumps of the model: an optional name, then numbers and logical
# flags (T/F).
_DUMP = re.compile(r"\s*(?:\S{1,12}\s+)?(?:[-+0-9.eE]+|[TF])(?:\s+(?:[-+0-9.eE]+|[TF]))*\s*\Z")

# In a selected-area request the image is complete when only the display
# scale could not be found; that line is a warning there.
SADP_SCALE_TEXT = "ERROR in intensity scaling in GETSAD."


def kind_of(line: str, selected_area: bool = False) -> str:
    """What a console line of the engine means: "failure", "warning", "info" or "detail".

    Parameters
    ----------
    line
        One line as the engine wrote it.
    selected_area
        Whether the line comes from a selected-area request.

    Returns
    -------
    str
        The kind of the first template of ``MESSAGES`` that matches; a line
        no template matches is a warning unless it is a numeric dump, so that
        nothing the engine says goes unseen.
    """
    text = line.rstrip()
    if selected_area and text.strip().startswith(SADP_SCALE_TEXT):
        return "warning"
    for pattern, kind in _PATTERNS:
        if pattern.match(text):
            return kind
    return "info" if _DUMP.match(text) else "warning"


def messages(lines: list[str], selected_area: bool = False) -> list[tuple[str, str]]:
    """The console output of a request as whole messages.

    Parameters
    ----------
    lines
        The console lines of one request, in order.
    selected_area
        Whether they come from a selected-area request.

    Returns
    -------
    list of (kind, text)
        One entry per message; the continuation lines of a message are joined
        to its first line with line feeds.
    """
    out: list[tuple[str, str]] = []
    for line in lines:
        kind = kind_of(line, selected_area)
        if kind == "detail" and out:
            out[-1] = (out[-1][0], out[-1][1] + "\n" + line)
        else:
            out.append(("info" if kind == "detail" else kind, line))
    return out


def classify(lines: list[str], selected_area: bool = False) -> tuple[list[str], list[str]]:
    """Failure messages and warning messages of a request's console output.

    Parameters
    ----------
    lines
        The console lines of one request.
    selected_area
        Whether they come from a selected-area request.

    Returns
    -------
    (failures, warnings)
        Two lists of messages; a message of several lines is one entry, its
        lines joined with line feeds.
    """
    found = messages(lines, selected_area)
    return ([text for kind, text in found if kind == "failure"], [text for kind, text in found if kind == "warning"])
