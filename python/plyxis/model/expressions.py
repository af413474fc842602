"""Numbers of a model that may be arithmetic over named parameters.

Any numerical item of a model (a cell edge, a position, a probability, a
width, a wavelength, ...) is a ``Number``: a number, or a text holding
arithmetic such as ``"1 - alpha"``, ``"2/3"`` or ``"0.5*ws + 0.1"`` over the
names of the model's ``parameters``.  Naming a parameter in an item is what
lets a sweep or a fit vary that item.

Expressions are bounded: at most ``MAX_EXPRESSION_LENGTH`` characters and
``MAX_EXPRESSION_NODES`` terms, nested at most ``MAX_EXPRESSION_DEPTH``
levels, so that no text can exhaust the parser's stack or the evaluator's
time.  This module depends on nothing else of the package.
"""

from __future__ import annotations

import ast
import functools
import math
import operator
import unicodedata
from collections.abc import Iterable, Mapping
from typing import Any, Callable, Union

Number = Union[float, int, str]

MAX_EXPRESSION_LENGTH = 400
MAX_EXPRESSION_NODES = 200
MAX_EXPRESSION_DEPTH = 40


class ModelError(ValueError):
    """A model that cannot be computed; the message names the offending item."""


_BINARY: dict[type, Callable[[float, float], float]] = {
    ast.Add: operator.add,
    ast.Sub: operator.sub,
    ast.Mult: operator.mul,
    ast.Div: operator.truediv,
    ast.Pow: operator.pow,
}
_UNARY: dict[type, Callable[[float], float]] = {ast.UAdd: operator.pos, ast.USub: operator.neg}


def finite(value: Any, where: str) -> float:
    """A plain number as a finite float.

    Parameters
    ----------
    value
        The item's value: an int or a float (``bool`` is refused).
    where
        The name of the item, put at the head of any error message.

    Returns
    -------
    float

    Raises
    ------
    ModelError
        When the value is not a number or not finite.
    """
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ModelError(f"{where}: {value!r} is not a number")
    try:
        result = float(value)
    except OverflowError:
        raise ModelError(f"{where}: {value!r} is far too large") from None
    if not math.isfinite(result):
        raise ModelError(f"{where}: {value!r} is not a finite number")
    return result


def evaluate(value: Number, parameters: Mapping[str, float], where: str) -> float:
    """Value of a number, or of an arithmetic expression over the parameters.

    Parameters
    ----------
    value
        A number, or a text of numbers, parameter names, ``+ - * / **`` and
        parentheses.
    parameters
        Values of the names an expression may use.
    where
        The name of the item, put at the head of any error message.

    Returns
    -------
    float
        The finite value.

    Raises
    ------
    ModelError
        When the value is not a number or an expression, the expression cannot
        be read, is too large, uses an unknown name, or does not give a finite
        real number.
    """
    if isinstance(value, bool):
        raise ModelError(f"{where}: {value!r} is not a number")
    if isinstance(value, (int, float)):
        return finite(value, where)
    if not isinstance(value, str):
        raise ModelError(f"{where}: {value!r} is not a number or an expression")
    text = value.strip()
    shown = text if len(text) <= 60 else text[:57] + "..."
    if len(text) > MAX_EXPRESSION_LENGTH:
        raise ModelError(f"{where}: the expression {shown!r} is longer than {MAX_EXPRESSION_LENGTH} characters")
    if _nesting(text) > MAX_EXPRESSION_DEPTH:
        raise ModelError(
            f"{where}: the expression {shown!r} nests parentheses deeper than {MAX_EXPRESSION_DEPTH} levels"
        )
    tree, nodes = _parsed(text)
    if tree is None:
        raise ModelError(f"{where}: cannot read the expression {shown!r}")
    if nodes > MAX_EXPRESSION_NODES:
        raise ModelError(f"{where}: the expression {shown!r} has more than {MAX_EXPRESSION_NODES} terms")
    # Python reads names in their NFKC form (the micro sign µ as the Greek μ): parameters are found so too.
    parameters = {unicodedata.normalize("NFKC", k): v for k, v in parameters.items()} | dict(parameters)

    def walk(node: ast.AST, depth: int) -> float:
        if depth > MAX_EXPRESSION_DEPTH:
            raise ModelError(f"{where}: the expression {shown!r} nests deeper than {MAX_EXPRESSION_DEPTH} levels")
        if isinstance(node, ast.Expression):
            return walk(node.body, depth)
        if isinstance(node, ast.Constant) and isinstance(node.value, (int, float)) and not isinstance(node.value, bool):
            return float(node.value)
        if isinstance(node, ast.Name):
            if node.id not in parameters:
                raise ModelError(
                    f"{where}: the expression {shown!r} uses {node.id!r}, which is not among the parameters"
                )
            return float(parameters[node.id])
        if isinstance(node, ast.BinOp) and type(node.op) in _BINARY:
            return _BINARY[type(node.op)](walk(node.left, depth + 1), walk(node.right, depth + 1))
        if isinstance(node, ast.UnaryOp) and type(node.op) in _UNARY:
            return _UNARY[type(node.op)](walk(node.operand, depth + 1))
        raise ModelError(
            f"{where}: the expression {shown!r} may hold only numbers, parameter names, + - * / ** and parentheses"
        )

    try:
        result: Any = walk(tree, 0)
    except (ZeroDivisionError, OverflowError) as exc:
        raise ModelError(f"{where}: the expression {shown!r} cannot be evaluated ({exc})") from None
    if isinstance(result, complex) or not math.isfinite(result):
        raise ModelError(f"{where}: the expression {shown!r} gives {result!r}")
    return float(result)


@functools.lru_cache(maxsize=4096)
def _parsed(text: str) -> tuple[ast.Expression | None, int]:
    """The syntax tree of an expression (None where it cannot be read) and its node count (at most one past the cap).

    Kept per text: a model's expressions are read again for every pattern of
    a fit or a sweep.  The trees are only read, never changed.
    """
    try:
        tree = ast.parse(text, mode="eval")
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        return None, 0
    nodes = 0
    for _ in ast.walk(tree):
        nodes += 1
        if nodes > MAX_EXPRESSION_NODES:
            break
    return tree, nodes


def _nesting(text: str) -> int:
    depth = deepest = 0
    for ch in text:
        if ch == "(":
            depth += 1
            deepest = max(deepest, depth)
        elif ch == ")":
            depth -= 1
    return deepest


def unknown_keys(extra: Iterable[Any], allowed: Iterable[str]) -> str:
    """The unknown keys of a table for a message, each with the closest known key when one is close."""
    import difflib

    known = [str(k) for k in allowed]
    shown = []
    for key in sorted(str(k) for k in extra):
        close = difflib.get_close_matches(key, known, n=1)
        shown.append(f"{key} (did you mean {close[0]}?)" if close else key)
    return ", ".join(shown)
