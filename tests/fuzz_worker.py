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
    ("abort",) and ("sleep", seconds), which let the tests check that the
    harness itself notices a crash and a stall.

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
            result = getattr(pyplyxis, name)(*args, **kwargs)
            return ("ok", result)
        if kind == "set":
            _, block, field, value = step
            setattr(getattr(pyplyxis, block), field, value)
            return ("ok", None)
        if kind == "get":
            _, block, field = step
            return ("ok", np.array(getattr(getattr(pyplyxis, block), field)))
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
