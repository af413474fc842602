# Type information for the compiled engine module plyxis._engine, built from
# binding/friendly/ and installed beside this package.  It holds the raw
# module's routines and state blocks together with the request controls
# (threads, progress, cancellation, console lines); the friendly layer checks
# every value it passes, so the module is declared open here: each name is
# looked up at run time.
from typing import Any

def __getattr__(name: str) -> Any: ...
