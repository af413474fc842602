"""Worker process of the interface fuzz tests.

It imports pyplyxis and executes batches of calls sent by the test process,
so that a crash or a hang of the engine takes down this process only and the
test can report the batch that caused it.

Protocol: requests arrive on the descriptor given as argv[1], replies leave
on argv[2]; each message is a 4-byte little-endian length and a pickle.  A
request is a list of steps:

    ("call", function_name, args, kwargs)
    ("set", block_name, field_name, value)
    ("get", block_name, field_name)
    ("del", block_name, field_name)
    ("abort",) and ("sleep", seconds), which let the tests check that the
    harness itself notices a crash and a stall.

Anywhere in args, kwargs or a value, the pair ("__odd__", name) stands for
one of the objects of ODD below: objects that break the conversion
protocols (an __index__ that raises or returns a huge number, an __array__
that raises, a self-containing list, a 32-axis array, a zero-stride view,
object, structured and datetime arrays), which cannot travel by pickle.

The reply is a list with one outcome per step: "ok" (or the value read, as a
NumPy array copy, for "get") or the name of the exception class raised.
The engine's console output goes to this process's standard output, which the
test points at a file.
"""

import os
import pickle
import struct
import sys
import time

import numpy as np

import pyplyxis


class _Raises:
    def __int__(self):
        raise RuntimeError("no int")

    def __index__(self):
        raise RuntimeError("no index")

    def __float__(self):
        raise ZeroDivisionError("no float")

    def __bool__(self):
        raise RuntimeError("no truth value")

    def __str__(self):
        raise RuntimeError("no text")

    def __array__(self, *args, **kwargs):
        raise ValueError("no array")


class _Huge:
    def __index__(self):
        return 2**100

    def __int__(self):
        return 2**100

    def __float__(self):
        return 1e308


class _WrongTypes:
    def __int__(self):
        return 2.5  # not an int: the protocol itself is broken

    def __float__(self):
        return "1.0"

    def __array__(self, *args, **kwargs):
        return 5


class _BrokenSequence:
    def __len__(self):
        return 5

    def __getitem__(self, i):
        raise RuntimeError("no item")


def _odd_objects():
    selfish = []
    selfish.append(selfish)
    return {
        "raises": _Raises(),
        "huge": _Huge(),
        "wrong": _WrongTypes(),
        "broken_seq": _BrokenSequence(),
        "selfish": selfish,
        "axes32": np.zeros((1,) * 32),
        "zero_stride": np.lib.stride_tricks.as_strided(np.zeros(1), shape=(20001,), strides=(0,)),
        "readonly": np.frombuffer(bytes(8 * 400), dtype=np.float64),
        "objects": np.array([None, 1, "a", 2.0, b"x", 3, 4], dtype=object),
        "structured": np.zeros(7, dtype=[("a", "i4"), ("b", "f8")]),
        "dates": np.array(["2020-01-01"] * 7, dtype="datetime64[D]"),
        "unicode": np.array(["ab", "cd", "ef", "gh", "ij", "kl", "mn"]),
        "half": np.ones(9, dtype=np.float16),
        "longdouble": np.ones((9, 2), dtype=np.longdouble),
        "memoryview": memoryview(bytes(range(28))).cast("i"),
        "nonascii": "\u00e9\u00e8\u00ea",
        "module": pyplyxis,
        "block": pyplyxis.reals3,
        "routine": pyplyxis.pygetspc,
        "type": type,
        "ellipsis": Ellipsis,
        "iterator": iter([1, 2, 3]),
        "dict": {1: 2},
        "set": {1, 2},
    }


ODD = _odd_objects()


def resolve(value):
    """Replace ("__odd__", name) markers by their objects, recursively."""
    if isinstance(value, tuple):
        if len(value) == 2 and value[0] == "__odd__":
            return ODD[value[1]]
        return tuple(resolve(v) for v in value)
    if isinstance(value, list):
        return [resolve(v) for v in value]
    if isinstance(value, dict):
        return {k: resolve(v) for k, v in value.items()}
    return value


def read_exact(fd, n):
    data = b""
    while len(data) < n:
        chunk = os.read(fd, n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def run_step(step):
    kind = step[0]
    try:
        if kind == "call":
            _, name, args, kwargs = step
            result = getattr(pyplyxis, name)(*resolve(args), **resolve(kwargs))
            return ("ok", result)
        if kind == "set":
            _, block, field, value = step
            setattr(getattr(pyplyxis, block), field, resolve(value))
            return ("ok", None)
        if kind == "get":
            _, block, field = step
            return ("ok", np.array(getattr(getattr(pyplyxis, block), field)))
        if kind == "del":
            _, block, field = step
            delattr(getattr(pyplyxis, block), field)
            return ("ok", None)
        if kind == "abort":  # the harness's own check that a crash is seen
            os.abort()
        if kind == "sleep":  # ... and that a stall is seen
            time.sleep(step[1])
            return ("ok", None)
        return ("bad-step", None)
    except BaseException as exc:  # every exception is an outcome, not a failure
        return (type(exc).__name__, str(exc)[:200])


def main():
    rfd, wfd = int(sys.argv[1]), int(sys.argv[2])
    while True:
        header = read_exact(rfd, 4)
        if header is None:
            return
        (size,) = struct.unpack("<I", header)
        steps = pickle.loads(read_exact(rfd, size))
        outcomes = [run_step(step) for step in steps]
        sys.stdout.flush()
        payload = pickle.dumps(outcomes)
        os.write(wfd, struct.pack("<I", len(payload)) + payload)


if __name__ == "__main__":
    main()
