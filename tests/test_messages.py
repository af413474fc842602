"""Every console line the engine can write is classified by the friendly layer.

The engine reports through ``console::line``; the friendly layer decides from
each line whether a request failed, succeeded with a warning, or only
reported progress.  A message it does not know would be mistaken for
information (a failure coming back as an all-zero pattern), so every
message text in the engine sources must be covered by ``plyxis.engine.MESSAGES``.
"""

import pathlib
import re

import pytest

from plyxis.engine import KINDS, classify, kind_of, messages

ENGINE = pathlib.Path(__file__).resolve().parents[1] / "engine"
LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')
# cond ? "A" : "B" with literal alternatives: one message per alternative.
TERNARY = re.compile(r'[^"+(]*\?\s*("(?:[^"\\]|\\.)*")\s*:\s*("(?:[^"\\]|\\.)*")')

# Lines whose text is built entirely at run time, by site (file, start of the
# argument), with the texts they produce and what those texts are.
COMPUTED = {
    ("broadening/integr.cpp", "text"): [("   1  0  0.50000    exceeds 180 degree scattering angle!", "warning")],
    ("broadening/integr.cpp", '" " + iw(h, 3)'): [("   1  0  0.0000       1.0000", "info")],
    ("input/instrument.cpp", "text"): [
        (" Cu    13.338000  3.582800  7.167600  0.247000  5.615800  11.396600  1.673500 64.812600  1.191000", "info")
    ],
    ("powder/streaks.cpp", "cat({s,"): [(" Rz(1,2) + Rz(2,1) = 0.0", "detail")],
    ("symmetry/pointgroup.cpp", "sym::tolerance_line("): [
        ("   with a tolerance of one part in    100", "detail"),
        ("   with a tolerance of one part in 1.0", "detail"),
        ("   with a tolerance better than one part in a million.", "detail"),
    ],
    ("powder/spectrum.cpp", "(Free()"): [
        (" 2.5562 2.5562 2.0871 2.0943951023931957", "info"),
        (" -3M 6", "info"),
        (" layer 1", "info"),
        (" layer 2 0.05 0.33333334 0.6666667 1", "info"),
        (" Cu 0 0 0", "info"),
        (" T T F F 0 F", "info"),
    ],
    ("powder/spectrum.cpp", "f.str()"): [(" 2 1 1", "info")],
}
# Lines a worker thread held back, written out in rod order: engine messages of their own.
COMPUTED[("parallel/rods.cpp", "std::string_view(held)")] = [
    (" GLQ16 returned error in GETSPC.", "failure"),
    (" Stack overflow in AGLQ16.", "warning"),
]
COMPUTED[("sadp/pygetsadp.cpp", "(Free()")] = COMPUTED[("powder/spectrum.cpp", "(Free()")]
COMPUTED[("sadp/pygetsadp.cpp", "f.str()")] = COMPUTED[("powder/spectrum.cpp", "f.str()")]
COMPUTED[("sadp/pygetsadp.cpp", "last.str()")] = [(" T T F F 0 F", "info")]
COMPUTED[("sadp/pygetsadp.cpp", "why")] = [
    (" Selected-area pattern not computed: the model could not be prepared.", "failure"),
    (
        " Selected-area pattern not computed: the intensity of row 3, value 7 is not a finite number"
        " (the model's values overflow).",
        "failure",
    ),
]


def _call_arguments(text):
    """(line number, argument source) of every console::line call."""
    for match in re.finditer(r"console::line\(", text):
        depth, j, quoted = 1, match.end(), False
        while depth:
            c = text[j]
            if quoted:
                if c == "\\":
                    j += 1
                elif c == '"':
                    quoted = False
            elif c == '"':
                quoted = True
            elif c in "(":
                depth += 1
            elif c == ")":
                depth -= 1
            j += 1
        yield text.count("\n", 0, match.start()) + 1, text[match.end() : j - 1]


def _templates(argument):
    """The message texts of one call, "{}" standing for what is computed."""
    variants = [argument]
    while TERNARY.search(variants[0]):
        variants = [v for arg in variants for v in (TERNARY.sub(r"\1", arg, count=1), TERNARY.sub(r"\2", arg, count=1))]
    out = []
    for arg in variants:
        pieces, pos = [], 0
        for m in LITERAL.finditer(arg):
            between = re.sub(r"std::string(_view)?\(|cat\(\{", "", arg[pos : m.start()])
            if re.search(r"\w", between):
                pieces.append("{}")
            pieces.append(m.group(1).encode().decode("unicode_escape"))
            pos = m.end()
        if re.search(r"\w", re.sub(r"\.str\(\)", "", arg[pos:])):
            pieces.append("{}")
        out.append(re.sub(r"(\{\})+", "{}", "".join(pieces)))
    return out


def engine_messages():
    """(site, argument, templates) of every console line in the engine sources."""
    found = []
    for path in sorted(ENGINE.rglob("*")):
        if path.suffix not in (".cpp", ".h") or "console" in path.parts:
            continue
        rel = path.relative_to(ENGINE).as_posix()
        for line, argument in _call_arguments(path.read_text()):
            found.append((f"{rel}:{line}", " ".join(argument.split()), _templates(argument)))
    return found


def _computed_site(site, argument):
    rel = site.split(":")[0]
    argument = re.sub(r'^std::string\(("(?:[^"\\]|\\.)*")\)', r"\1", argument)
    for (where, start), samples in COMPUTED.items():
        if where == rel and argument.startswith(start):
            return samples
    return None


def test_every_engine_message_is_classified():
    found = engine_messages()
    assert len(found) > 100  # the reader sees the engine's messages at all
    unknown, computed_sites = [], set()
    for site, argument, templates in found:
        samples = _computed_site(site, argument)
        if samples is not None or all(t.strip() in ("", "{}") or t.startswith("{}layer") for t in templates):
            if samples is None:
                unknown.append(f"{site}: computed text {argument!r} has no sample in COMPUTED")
            computed_sites.add(site)
            continue
        for template in templates:
            # The template itself, "{}" kept as text, must match a known message.
            kind = kind_of(template)
            exact = kind_of(template.replace("{}", "7"))
            if kind not in KINDS or not _known(template) or exact != kind:
                unknown.append(f"{site}: {template!r}")
    assert not unknown, "unclassified engine messages:\n" + "\n".join(unknown)
    assert computed_sites


def _known(line):
    from plyxis.engine.messages import _PATTERNS

    return any(pattern.match(line.rstrip()) for pattern, _ in _PATTERNS)


@pytest.mark.parametrize("text, kind", [s for samples in COMPUTED.values() for s in samples])
def test_computed_lines_are_classified(text, kind):
    assert kind_of(text) == kind


@pytest.mark.parametrize(
    "template, kind",
    [
        (
            " Too many rods in GETSPC: the scan reaches |h| up to 1532 and |k| up to 1532, above the limit of 1000",
            "failure",
        ),
        (" Powder pattern not computed: the model could not be prepared.", "failure"),
        (" GET_S2:Solving for sequence produces a singular matrix.", "failure"),
        (" PV: Cut-off angle  0.50000     is out of bounds. Angle reset to zero.", "warning"),
        (
            " WARNING: The tests of the declared point group symmetry '6/MMM' fail beyond the tolerance; "
            "the pattern has a lower symmetry.",
            "warning",
        ),
        (" Diffraction point symmetry is found to be '-3M'", "info"),
        (" The diffraction data fits the point group symmetry '6/MMM'", "info"),
        (" Stacking height beyond physical values in GETSPC: Rz( 1, 1) = 1e+05 times c = 2.0871 Angstrom", "failure"),
        (" Something the engine never said before", "warning"),  # unknown text is never passed over
    ],
)
def test_lines_of_each_kind(template, kind):
    assert kind_of(template) == kind


def test_multi_line_messages_are_reported_whole():
    overlap = [
        " WARNING: Atom Cu (number   1) and atom Cu2 (number   2)",
        "           are too close in layer  1",
        " Their combined occupancy is   2.0000    ",
    ]
    bound = [" Upper bound exceeds 180 degrees!", " Upper bound reduced to   2.7095    "]
    log = (
        [" Checking for conflicts in atom positions . . ."]
        + overlap
        + bound
        + [" L_STEP: Non-physical z-component of stacking vector.", " Rz(1,1) = 0.0"]
    )
    failures, warnings = classify(log)
    assert warnings == ["\n".join(overlap), "\n".join(bound)]
    assert failures == [" L_STEP: Non-physical z-component of stacking vector.\n Rz(1,1) = 0.0"]
    assert [kind for kind, _ in messages(log)] == ["info", "warning", "warning", "failure"]
    # A continuation with nothing before it is kept as information, not lost or raised.
    assert messages([" Upper bound reduced to   2.7095    "]) == [("info", " Upper bound reduced to   2.7095    ")]


def test_selected_area_scale_line_is_a_warning_there_only():
    line = " ERROR in intensity scaling in GETSAD. 'scale factor' =   0.0000    "
    assert classify([line], selected_area=False) == ([line], [])
    assert classify([line], selected_area=True) == ([], [line])
