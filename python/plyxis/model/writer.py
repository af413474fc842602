"""The text of a model file: compact arrays, and the comments of the file a model came from.

A model loaded from a file remembers that file's text.  Writing it again
starts from that text, parsed by tomlkit (a maintained TOML library that
keeps comments, blank lines and the layout of what it parses), and changes
only the values that differ: every comment, the order of the tables and the
layout of an unchanged value stay as the file had them; a changed value
keeps the comment on its line.  A model built in code is written afresh.

Arrays are written compactly: a short array of numbers on one line, a long
one wrapped over lines of several numbers, a table (an array of rows, such
as background points or lines) one row per line, the atoms of a layer one
inline table per line.

The text is checked before it is returned: it must hold exactly the data
of the model.  Should the edited text differ (a layout of the source that
the edit could not follow), the model is written afresh instead.
"""

from __future__ import annotations

import math
import numbers
import re
import sys
from typing import Any, Callable

import numpy as np
import tomlkit
from tomlkit.container import OutOfOrderTableProxy
from tomlkit.exceptions import TOMLKitError
from tomlkit.items import AoT, Table

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover
    import tomli as tomllib

#: A line of wrapped numbers stays within this many characters.
WIDTH = 100
_BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")


def _key(name: str) -> str:
    return name if _BARE_KEY.fullmatch(name) else tomlkit.string(name).as_string()


def _scalar(value: Any) -> str:
    if isinstance(value, (bool, np.bool_)):
        return "true" if value else "false"
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):  # NumPy's scalars too, written as the plain float they hold
        number = float(value)
        if math.isnan(number):
            return "nan"
        if math.isinf(number):
            return "inf" if number > 0 else "-inf"
        return repr(number)
    if isinstance(value, str):
        return tomlkit.string(value).as_string()
    raise TypeError(f"{value!r} ({type(value).__name__}) has no TOML form")


def _inline(value: Any) -> str:
    """A value on one line: a scalar, an array or an inline table."""
    if isinstance(value, dict):
        if not value:
            return "{}"
        return "{ " + ", ".join(f"{_key(k)} = {_inline(v)}" for k, v in value.items()) + " }"
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_inline(v) for v in value) + "]"
    return _scalar(value)


def value_text(value: Any, indent: int = 0) -> str:
    """The TOML text of a value as a model file writes it (compact arrays, one row per line)."""
    if not isinstance(value, (list, tuple)) or not value:
        return _inline(value)
    inner = " " * (indent + 2)
    if all(isinstance(v, (list, tuple, dict)) for v in value):
        return "[\n" + "".join(f"{inner}{_inline(v)},\n" for v in value) + " " * indent + "]"
    one_line = _inline(value)
    if len(one_line) + indent <= WIDTH:
        return one_line
    lines, line = [], ""
    for v in value:
        word = _inline(v) + ","
        if line and len(inner) + len(line) + 1 + len(word) > WIDTH:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    lines.append(line)
    return "[\n" + "".join(f"{inner}{text}\n" for text in lines) + " " * indent + "]"


def _item(value: Any) -> Any:
    """A tomlkit item of ``value`` with the layout of :func:`value_text`."""
    return tomlkit.parse(f"v = {value_text(value)}\n")["v"]


def _table(data: dict[str, Any]) -> Table:
    table = tomlkit.table()
    for key, value in data.items():
        table[key] = _item(value)
    return table


def _plain(item: Any) -> Any:
    return item.unwrap() if hasattr(item, "unwrap") else item


def _add(container: Any, key: str, item: Any) -> None:
    """Add a key after the last key of a table, so that the comments above the next table stay there."""
    body = getattr(getattr(container, "value", None), "body", None)
    places = [i for i, (k, _) in enumerate(body or []) if k is not None]
    if places and isinstance(container, Table):
        container.value._insert_at(places[-1] + 1, key, item)  # tomlkit's own insertion at a place
    else:
        container[key] = item


def _default(base: Any, key: str, value: Any) -> bool:
    """Whether a key the source leaves out holds what the reader fills in for it (``base``: the tables
    of the model as the source reads)."""
    return isinstance(base, dict) and key in base and base[key] == value


def _like(old: Any, new: Any, base: Any) -> Any:
    """``new`` without the keys of its inline tables that ``old`` leaves out and that hold defaults."""
    if isinstance(old, dict) and isinstance(new, dict):
        part = base if isinstance(base, dict) else {}
        return {k: _like(old.get(k), v, part.get(k)) for k, v in new.items() if k in old or not _default(base, k, v)}
    if isinstance(old, list) and isinstance(new, list) and len(old) == len(new):
        parts = base if isinstance(base, list) and len(base) == len(new) else [None] * len(new)
        return [_like(o, v, b) for o, v, b in zip(old, new, parts)]
    return new


def _merge(container: Any, data: dict[str, Any], top: bool, base: Any) -> None:
    """Make ``container`` (a tomlkit document or table) hold ``data``, keeping what is unchanged.

    ``base`` is the same part of the tables of the model as the source
    reads (None for a fresh text): a key the source leaves out is added only
    where its value is not the one the reader fills in.
    """
    for key in [k for k in container if k not in data]:
        del container[key]
    part = base if isinstance(base, dict) else {}
    for key, value in data.items():
        if key not in container:
            if _default(base, key, value):
                continue
            if top and isinstance(value, dict):
                container[key] = _table(value)
            elif top and isinstance(value, list) and value and all(isinstance(v, dict) for v in value):
                container[key] = _tables(value)
            else:
                _add(container, key, _item(value))
            continue
        old = container[key]
        plain = _plain(old)
        value = _like(plain, value, part.get(key))
        if plain == value and type(plain) is type(value):
            continue
        if isinstance(value, dict) and isinstance(old, (Table, OutOfOrderTableProxy)):  # a (sub-)table, dotted keys
            _merge(old, value, False, part.get(key))
        elif top and isinstance(value, dict):
            container[key] = _table(value)
        elif top and isinstance(value, list) and value and all(isinstance(v, dict) for v in value):
            if isinstance(old, AoT):  # the entries both have edited in place, the rest added or removed
                bases = part.get(key)
                bases = bases if isinstance(bases, list) and len(bases) == len(old) else [None] * len(old)
                for table, entry, b in zip(old, value, bases):
                    _merge(table, entry, False, b)
                while len(old) > len(value):
                    del old[len(old) - 1]
                for entry in value[len(old) :]:
                    table = _table(entry)
                    table.add(tomlkit.nl())  # a blank line before what follows, as between the others
                    old.append(table)
            else:
                container[key] = _tables(value)
        else:
            container[key] = _item(value)


def _tables(entries: list[dict[str, Any]]) -> AoT:
    tables = tomlkit.aot()
    for entry in entries:
        tables.append(_table(entry))
    return tables


def fresh_text(data: dict[str, Any]) -> str:
    """The model-file text of the tables ``data`` (as ``plyxis.model.file.to_dict`` gives them)."""
    doc = tomlkit.document()
    _merge(doc, data, True, None)
    return tomlkit.dumps(doc)


def text_of(
    data: dict[str, Any],
    source: str | None = None,
    base: dict[str, Any] | None = None,
    same: Callable[[str, str], bool] | None = None,
) -> str:
    """The model-file text of ``data``: ``source`` (the text the model was read from) with its values
    brought up to date, else a fresh text.

    ``base`` is the tables of the model as ``source`` reads (so that keys the
    source leaves out stay out while they hold the reader's defaults);
    ``same(text, fresh)`` tells whether the edited text reads as the same
    model as the fresh one (default: the same tables).  An edited text that
    does not is never returned: the fresh text is.
    """
    fresh = fresh_text(data)
    if not source:
        return fresh
    if same is None:

        def same(text: str, reference: str) -> bool:
            return bool(tomllib.loads(text) == tomllib.loads(reference))

    try:
        doc = tomlkit.parse(source)
        _merge(doc, data, True, base)
        edited = tomlkit.dumps(doc)
        if same(edited, fresh):
            return edited
    except (TOMLKitError, tomllib.TOMLDecodeError, KeyError, TypeError, ValueError, AttributeError):
        pass  # a source layout the edit cannot follow: the fresh text is right
    return fresh
