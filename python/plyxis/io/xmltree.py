"""An XML file as a tree of elements that keep their lines (parsed with expat, entities refused)."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator
from typing import IO
from xml.parsers import expat

from .atomic import PathArg
from .text import _quote, _Where


class _Element:
    """An XML element with its line, its attributes, its text and children (namespaces dropped)."""

    __slots__ = ("tag", "attrib", "line", "children", "parts")

    def __init__(self, tag: str, attrib: dict[str, str], line: int):
        self.tag, self.attrib, self.line = tag, attrib, line
        self.children: list[_Element] = []
        self.parts: list[str] = []

    @property
    def text(self) -> str:
        return "".join(self.parts)

    def find(self, tag: str) -> _Element | None:
        return next((c for c in self.children if c.tag == tag), None)

    def findall(self, tag: str) -> list[_Element]:
        return [c for c in self.children if c.tag == tag]

    def iter(self, tag: str) -> Iterator[_Element]:
        stack = [self]
        while stack:
            node = stack.pop()
            if node.tag == tag:
                yield node
            stack.extend(reversed(node.children))


def _local(name: str) -> str:
    return name.rsplit("}", 1)[-1]


def _parse_xml(path: PathArg | IO[bytes], where: _Where) -> _Element:
    """Parse with the standard library's expat, keeping every element's line; no entities."""
    parser = expat.ParserCreate(namespace_separator="}")
    root: list[_Element] = []
    stack: list[_Element] = []

    def start(tag, attrs):
        node = _Element(_local(tag), {_local(k): v for k, v in attrs.items()}, parser.CurrentLineNumber)
        if stack:
            stack[-1].children.append(node)
        else:
            root.append(node)
        stack.append(node)

    def end(tag):
        stack.pop()

    def data(text):
        if stack:
            stack[-1].parts.append(text)

    def refuse_entity(name, *args):
        raise ValueError(f"declares the entity {_quote(str(name))}; a measurement file has no entities")

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = data
    parser.EntityDeclHandler = refuse_entity
    try:
        parser.SetParamEntityParsing(expat.XML_PARAM_ENTITY_PARSING_NEVER)
    except AttributeError:  # pragma: no cover - depends on the expat build
        pass
    with contextlib.ExitStack() as stack_of_files:
        fh: IO[bytes] = (
            path if not isinstance(path, (str, os.PathLike)) else stack_of_files.enter_context(open(path, "rb"))
        )
        try:
            parser.ParseFile(fh)
        except expat.ExpatError as exc:
            raise where.error(exc.lineno, f"is not well-formed XML: {expat.ErrorString(exc.code)}") from None
        except ValueError as exc:
            raise where.error(parser.CurrentLineNumber, str(exc)) from None
    if not root:
        raise where.error(None, "holds no XML element")
    return root[0]
