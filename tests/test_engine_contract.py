"""The contract between the friendly layer and its engine module.

Every request of ``plyxis._engine`` returns a status (a code of STATUS,
mirrored by ``plyxis.engine.Status``), a reason and its console lines; the
friendly layer decides on the status alone.  A request loads and prepares
its model once: the cost estimate, every piece of a long scan and the test
of a declared point group all use that one preparation.
"""

import ast
import dataclasses
from pathlib import Path

import numpy as np
import pytest

import plyxis
from plyxis import _engine as e
from plyxis.engine import EngineError, RequestInterrupted, Status
from plyxis.engine import requests as engine
from plyxis.model import ModelError


def test_the_status_codes_are_the_engine_modules_own():
    assert [s.name.lower() for s in Status] == list(e.STATUS)
    assert [int(s) for s in Status] == list(range(len(e.STATUS)))


def test_the_type_stub_names_what_the_module_has():
    """Every function and result type of the stub exists, the results with the
    stub's fields in its order (named-only fields after the tuple's own)."""
    tree = ast.parse((Path(plyxis.__file__).parent / "_engine.pyi").read_text())
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            assert callable(getattr(e, node.name)), node.name
        elif isinstance(node, ast.ClassDef) and any(getattr(b, "id", "") == "NamedTuple" for b in node.bases):
            fields = [n.target.id for n in node.body if isinstance(n, ast.AnnAssign)]
            named = [n.name for n in node.body if isinstance(n, ast.FunctionDef)]
            result = getattr(e, node.name)
            assert list(result.__match_args__) == fields and result.n_fields == len(fields) + len(named)
            assert all(hasattr(result, name) for name in named), node.name


class Counting:
    """The engine module, counting the loads (each starts with pygetclay) and the
    preparations (prepare, and the full requests that prepare themselves)."""

    PREPARING = ("prepare", "pygetspc", "pygetsadp", "powder_by_group", "powder_derivatives")

    def __init__(self, module):
        self._module = module
        self.loads = 0
        self.preparations = 0

    def __getattr__(self, name):
        target = getattr(self._module, name)
        if name != "pygetclay" and name not in self.PREPARING:
            return target

        def counted(*args, **kwargs):
            if name == "pygetclay":
                self.loads += 1
            else:
                self.preparations += 1
            return target(*args, **kwargs)

        return counted

    def __setattr__(self, name, value):
        if name.startswith("_") or name in ("loads", "preparations"):
            object.__setattr__(self, name, value)
        else:
            setattr(self._module, name, value)


@pytest.fixture
def counting(monkeypatch):
    proxy = Counting(e)
    monkeypatch.setattr(engine, "_module", lambda: proxy)
    return proxy


def fcc(**changes):
    model = plyxis.example("fcc-deformation-faults")
    for name, value in changes.items():
        setattr(model, name, value)
    return model


@pytest.mark.parametrize(
    "ask",
    [
        lambda: fcc().powder(),
        lambda: engine.powder(fcc(), by_rod=True),
        lambda: fcc(sample=plyxis.Sample()).powder(),
        # As many points as two engine grids: two pieces of one preparation.
        lambda: fcc(two_theta=plyxis.TwoTheta(20.0, 100.0, 0.004)).powder(),
        lambda: fcc().selected_area(),
        lambda: engine.estimate(fcc()),
    ],
    ids=["plain", "by rod", "instrument path", "two pieces", "selected area", "estimate"],
)
def test_a_request_loads_and_prepares_its_model_once(counting, ask):
    ask()
    assert (counting.loads, counting.preparations) == (1, 1)


def test_pieces_of_one_preparation_equal_requests_loaded_afresh():
    """The preparation does not read the scan: a prepared model computed over
    several scans in turn gives, bin for bin, the full request (load, prepare,
    compute) of each scan."""
    model = fcc()
    res = model.validate()
    scans = [(30.0, 60.0, 0.02), (59.0, 101.0, 0.03), (20.0, 25.0, 0.01)]
    with engine._LOCK:
        e.take_console()
        e.reset_control()
        engine.load(e, model, res, engine._cntrls(res, model))
        assert e.prepare().status == Status.OK
        pieces = [e.powder(*scan, True) for scan in scans]
        for scan, piece in zip(scans, pieces):
            engine.load(e, model, res, engine._cntrls(res, model), scan=scan)
            full = e.powder_by_group()
            assert piece.status == full.status == Status.OK
            assert np.array_equal(piece.pattern, full.pattern) and piece.pattern.max() > 0
            assert np.array_equal(piece.parts, full.parts) and np.array_equal(piece.q0, full.q0)
        e.take_console()


@pytest.mark.parametrize(
    "declared, reason",
    [
        # The 2-fold axis of 6/MMM is absent from the fcc pattern (its 3-fold is
        # there): the tests fail, and the search finds the group of 'auto'.
        ("6/MMM", "fails the tests"),
        # A right angle is needed by MMM: a hexagonal cell contradicts it.
        ("MMM", "cell contradicts"),
    ],
)
def test_a_contradicted_point_group_is_a_status_of_one_preparation(counting, declared, reason):
    auto = fcc().powder().metadata["point_group"]
    counting.loads = counting.preparations = 0
    with pytest.raises(ModelError, match=rf"declared point group '{declared}' does not hold .*finds '{auto}'") as err:
        fcc(symmetry=declared).powder()
    assert ("cell contradicts" in str(err.value)) == (reason == "cell contradicts")
    assert (counting.loads, counting.preparations) == (1, 1)
    model = fcc(symmetry=declared)
    res = model.validate()
    with engine._LOCK:
        engine.load(e, model, res, engine._cntrls(res, model))
        prep = e.prepare()
        assert prep.status == Status.GROUP_CONTRADICTED and reason in prep.reason
        assert prep.declared_group == declared and prep.point_group == auto
        # Nothing is computed on a contradicted preparation.
        assert e.powder(35.0, 40.0, 0.05).status == Status.NOT_PREPARED
        # The full request keeps the engine's own rule: a declaration the tests
        # contradict stands (with its warning); one the cell contradicts is searched.
        engine.load(e, model, res, engine._cntrls(res, model))
        assert e.powder_by_group().status == Status.OK
        assert engine._text(e.chars2.pnt_grp) == (declared if reason == "fails the tests" else auto)
        e.take_console()


def test_loading_or_a_change_of_plate_shape_clears_the_preparation_and_the_broadening_does_not():
    model = fcc()
    res = model.validate()
    with engine._LOCK:
        e.take_console()
        e.reset_control()
        engine.load(e, model, res, engine._cntrls(res, model))
        assert e.powder(35.0, 40.0, 0.05).status == Status.NOT_PREPARED
        assert e.prepare().status == Status.OK
        out = np.zeros(10)
        e.pyprofile(0.0, 0.0, 0.0, 0.1, int(e.consts.gauss), 10, out)
        assert e.powder(35.0, 40.0, 0.05).status == Status.OK
        e.pygettrans(2, np.asarray(res.probability, dtype=np.float32), np.zeros((2, 2, 3), np.float32, order="F"))
        assert e.powder(35.0, 40.0, 0.05).status == Status.NOT_PREPARED
        engine.load(e, model, res, engine._cntrls(res, model))
        assert e.prepare().status == Status.OK
        e.set_plate_shape(*res.plate)
        assert e.powder(35.0, 40.0, 0.05).status == Status.NOT_PREPARED
        e.take_console()


def test_the_broadening_of_the_pattern_just_computed_returns_its_status():
    """The friendly module's broadening is the raw routine's, with an outcome: a
    refused profile is its status and the kernel's words, never zeros taken for a
    pattern; with no pattern held (a load since) there is nothing to broaden."""
    model = fcc()
    res = model.validate()
    with engine._LOCK:
        e.take_console()
        e.reset_control()
        engine.load(e, model, res, engine._cntrls(res, model))
        assert e.broadened("gaussian", 0.0, 0.0, 0.0, 0.1, 10).status == Status.NOT_PREPARED
        assert e.prepare().status == Status.OK
        n = len(e.powder(35.0, 45.0, 0.05).pattern)
        raw = np.zeros(n)
        e.pyprofile(0.0, 0.0, 0.0, 0.1, int(e.consts.gauss), n, raw)
        e.take_console()
        ok = e.broadened("gaussian", 0.0, 0.0, 0.0, 0.1, n)
        assert ok.status == Status.OK and ok.reason == "" and raw.any() and np.array_equal(ok.pattern, raw)
        for args, words in [
            (("caglioti", -1.0, 0.0, 0.001, 0.0, n), "spread function is complex"),
            (("gaussian", 0.0, 0.0, 0.0, 0.0, n), "Illegal FWHM"),
            (("lorentzian", 0.0, 0.0, 0.0, 0.1, n), 'is not "gaussian" or "caglioti"'),
            (("gaussian", 0.0, 0.0, 0.0, 0.1, n + 1), f"the pattern holds 1 to {n}"),
        ]:
            result = e.broadened(*args)
            assert result.status == Status.REFUSED_REQUEST and words in result.reason, (args, result.reason)
            assert result.pattern.shape in ((n,), (0,)) and not result.pattern.any()
        # The friendly layer raises the refusal with the status and the kernel's words.
        with pytest.raises(EngineError, match="complex") as caught:
            engine._broadened(e, dataclasses.make_dataclass("P", ["u", "v", "w"])(-1.0, 0.0, 0.001), n, [])
        assert caught.value.status == Status.REFUSED_REQUEST
        assert e.broadened("gaussian", 0.0, 0.0, 0.0, 0.1, n).status == Status.OK  # still held
        e.pygettrans(2, np.asarray(res.probability, dtype=np.float32), np.zeros((2, 2, 3), np.float32, order="F"))
        assert e.broadened("gaussian", 0.0, 0.0, 0.0, 0.1, n).status == Status.NOT_PREPARED
        e.take_console()


def test_failures_are_statuses_the_friendly_layer_raises(monkeypatch):
    """A model the preparation refuses, a scan that reaches too many rods and a
    cancelled request each come back as their status, and the friendly layer
    raises the matching error with the engine's lines."""
    bad = fcc()
    # A negative mean-square displacement, past the friendly layer's own check.
    good = bad.validate()
    refused = dataclasses.replace(good, uncertainty={(i, j): (-1.0, 0, 0, 0, 0, 0) for i in (0, 1) for j in (0, 1)})
    monkeypatch.setattr(bad, "validate", lambda: refused)
    with engine._LOCK:
        e.take_console()
        e.reset_control()
        engine.load(e, bad, refused, engine._cntrls(refused, bad))
        prep = e.prepare()
        assert prep.status == Status.REFUSED_MODEL and any("C11 = -1" in line for line in prep.log)
        # Rods beyond |h| = 1000: a cell edge of 1000 Angstrom at 0.1 Angstrom.
        wide = fcc(radiation=plyxis.Radiation("xray", wavelength=0.1))
        wide.cell.a = wide.cell.b = 1000.0
        res = wide.validate()
        engine.load(e, wide, res, engine._cntrls(res, wide))
        assert e.prepare().status == Status.OK
        rods = e.powder(35.0, 100.0, 0.05)
        assert rods.status == Status.TOO_MANY_RODS and "1000" in rods.reason and not rods.pattern.any()
        e.request_cancel()
        assert e.prepare().status == Status.INTERRUPTED
        e.reset_control()
        e.take_console()
    with pytest.raises(EngineError, match="C11 = -1") as err:
        engine.powder(bad)
    assert err.value.status == Status.REFUSED_MODEL
    with pytest.raises(EngineError, match="too_many_rods") as err:
        engine.powder(wide)
    assert err.value.status == Status.TOO_MANY_RODS


def test_the_status_decides_even_when_the_console_says_nothing(monkeypatch):
    """A failed request whose log holds no line of the error level is still an
    error (never a pattern of zeros); an interruption is RequestInterrupted."""

    class Silent(Counting):
        def __init__(self, module, status):
            super().__init__(module)
            self._status = status

        def __getattr__(self, name):
            target = getattr(self._module, name)
            if name != "powder":
                return target

            def failing(*args):
                return _Failed(target(*args), self._status)

            return failing

    monkeypatch.setattr(engine, "_module", lambda: Silent(e, Status.NOT_COMPUTED))
    with pytest.raises(EngineError, match="not_computed") as err:
        engine.powder(fcc())
    assert err.value.status == Status.NOT_COMPUTED
    monkeypatch.setattr(engine, "_module", lambda: Silent(e, Status.INTERRUPTED))
    with pytest.raises(RequestInterrupted):
        engine.powder(fcc())


class _Failed:
    """An engine result with its status replaced and its log emptied."""

    def __init__(self, result, status):
        self._result = result
        self.status = int(status)
        self.reason = ""
        self.log: list[str] = []

    def __getattr__(self, name):
        return getattr(self._result, name)
