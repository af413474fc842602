"""Reading the constant-step FXYE layout (``.fxye``, ``.gsa``, ``.gss``).

The first line is the title, whatever it says (a title may start with
"BANK"); a file whose first line is itself a complete bank line has no title.
A file may hold several banks, each a ``BANK`` line and its records: one is
read, chosen by its number (``bank=``, as the BANK line numbers it) or by its
place (``scan=``, from 0); a file of several banks without a choice is
refused, never read in part.
"""

from __future__ import annotations

from typing import Any

from .atomic import PathArg
from .text import Columns, _finish, _header_metadata, _number, _quote, _read_text, _Where


def _is_bank_line(line: str) -> bool:
    words = line.split()
    return line.startswith("BANK") and len(words) >= 7 and words[0] == "BANK" and words[4] == "CONS"


def _read_fxye(path: PathArg, where: _Where, scan: int | None = None, bank: int | None = None) -> Columns:
    text = _read_text(path, where)
    all_lines = text.splitlines()
    meta: dict[str, Any] = {}
    first_body = 0
    if all_lines and not _is_bank_line(all_lines[0]):
        first_body = 1
        if all_lines[0].strip():
            meta["title"] = all_lines[0].strip()
    banks = [k for k in range(first_body, len(all_lines)) if all_lines[k].startswith("BANK")]
    if not banks:
        raise where.error(None, "has no BANK line: not an FXYE powder data file")
    for k in range(first_body, banks[0]):
        if all_lines[k].startswith("#"):
            _header_metadata(all_lines[k].strip(), meta)
    numbers = [all_lines[k].split()[1] if len(all_lines[k].split()) > 1 else "?" for k in banks]
    if scan is not None and bank is not None:
        raise ValueError("give scan= (the place of the bank, from 0) or bank= (its number), not both")
    if bank is not None:
        matching = [k for k, n in zip(banks, numbers) if n == str(bank)]
        if not matching:
            raise where.error(None, f"has no BANK {bank} (its banks: {', '.join(numbers)})")
        chosen = matching[0]
    elif scan is not None:
        if not 0 <= scan < len(banks):
            raise where.error(None, f"has no scan {scan} (it holds {len(banks)} banks)")
        chosen = banks[scan]
    else:
        if len(banks) > 1:
            raise where.error(
                banks[1] + 1,
                f"holds {len(banks)} banks ({', '.join(numbers)}): choose one with bank= "
                f"(the BANK number) or scan=0..{len(banks) - 1}",
            )
        chosen = banks[0]
    if len(banks) > 1:
        meta["bank"] = numbers[banks.index(chosen)]
    head = chosen + 1
    words = all_lines[chosen].split()
    if len(words) < 7 or words[4] != "CONS" or words[-1] != "FXYE":
        raise where.error(
            head,
            f"is not a constant-step FXYE bank line: {_quote(all_lines[chosen].strip())} "
            "(expected 'BANK n points records CONS start step 0 0 FXYE')",
        )
    try:
        points, records = int(words[2]), int(words[3])
    except ValueError:
        raise where.error(
            head, f"the point and record counts {_quote(words[2])} {_quote(words[3])} are not whole numbers"
        ) from None
    start = _number(words[5], where, head)
    step = _number(words[6], where, head)
    if points < 1 or records != points:
        raise where.error(
            head, f"declares {points} points in {records} records; an FXYE bank holds one record per point"
        )
    x: list[float] = []
    y: list[float] = []
    s: list[float] = []
    lines: list[int] = []
    for number in range(head + 1, len(all_lines) + 1):
        line = all_lines[number - 1]
        if line.startswith("BANK"):
            break
        words = line.split()
        if not words or line.startswith("#"):
            continue
        if len(words) != 3:
            raise where.error(number, f"has {len(words)} values; an FXYE record is 'x y σ'")
        a, b, e = (_number(w, where, number) for w in words)
        x.append(a / 100.0)
        y.append(b)
        s.append(e)
        lines.append(number)
    if len(x) != points:
        raise where.error(head, f"declares {points} points, the bank holds {len(x)} records")
    # The records are the data; the bank's start only has to name the same first point.
    if abs(x[0] * 100.0 - start) > 0.01 * abs(step) + 1e-9 * abs(start):
        raise where.error(lines[0], f"the first position {x[0] * 100.0!r} differs from the bank's start {start!r}")
    meta["two_theta"] = {"min": start / 100.0, "step": step / 100.0}
    return _finish(where, x, y, s, lines, meta)
