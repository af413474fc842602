"""Atomic writing: every file the package writes goes through :func:`atomic_open`.

The content goes to a temporary file in the target's own folder, which is
flushed, synced to disk and then renamed over the target in one step.  A
failure at any point (an exception while formatting, a full disk, an
interrupted process) leaves the previous file, or no file, never a partial
one.  With ``overwrite=False`` an existing target is refused, also when it
appears while the file is being written.
"""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
import stat
from collections.abc import Iterator
from typing import IO, Any, Union

#: A file name: text or a path object.
PathArg = Union[str, "os.PathLike[str]"]

_EXISTS = "exists and is not replaced (give --force, or overwrite=True)"


def _create_beside(target: str) -> tuple[int, str]:
    """A new, empty temporary file in the folder of ``target``, with the mode a new file gets.

    Opened with mode 0o666 so that the process's umask applies as to any new
    file; the name is random and the loop bounded.
    """
    folder, base = os.path.split(target)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0) | getattr(os, "O_CLOEXEC", 0)
    for _ in range(64):
        name = os.path.join(folder, f".{base}.{secrets.token_hex(6)}.part")
        try:
            return os.open(name, flags, 0o666), name
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free temporary name", folder)


@contextlib.contextmanager
def atomic_open(
    path: PathArg,
    mode: str = "w",
    *,
    overwrite: bool = True,
    encoding: str | None = "utf-8",
    newline: str | None = None,
) -> Iterator[IO]:
    """Open a temporary file beside ``path`` that replaces it when the block succeeds.

    Parameters
    ----------
    path : str or os.PathLike
        The file to write.  A symbolic link is followed: its target is replaced.
    mode : {"w", "wb"}
        Text or binary.
    overwrite : bool
        When False an existing ``path`` is refused with ``FileExistsError``,
        before anything is written and again at the final step.
    encoding, newline
        As for :func:`open` in text mode.

    Yields
    ------
    file object
        Write the whole content to it.  When the block raises, the temporary
        file is removed and ``path`` is left as it was.

    Raises
    ------
    IsADirectoryError
        ``path`` is a folder.
    FileExistsError
        ``path`` exists and ``overwrite`` is False.
    OSError
        The folder is missing or not writable, or the disk is full.
    """
    if mode not in ("w", "wb"):
        raise ValueError(f"atomic_open: mode {mode!r} is not 'w' or 'wb'")
    target = os.path.realpath(os.fspath(path))
    if os.path.isdir(target):
        raise IsADirectoryError(errno.EISDIR, "is a folder, not a file", os.fspath(path))
    if not overwrite and os.path.lexists(target):
        raise FileExistsError(errno.EEXIST, _EXISTS, os.fspath(path))
    folder = os.path.dirname(target)
    try:
        permissions: int | None = stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        permissions = None  # a new file: the mode the umask gives, as at its creation
    fd, temporary = _create_beside(target)
    try:
        handle: IO[Any]
        if mode == "wb":
            handle = os.fdopen(fd, "wb")
        else:
            handle = os.fdopen(fd, "w", encoding=encoding, newline=newline)
        with handle:
            yield handle
            handle.flush()
            os.fsync(handle.fileno())
        if permissions is not None:
            os.chmod(temporary, permissions)
        if overwrite:
            os.replace(temporary, target)
        else:
            _link_new(temporary, target, os.fspath(path))
        _sync_folder(folder)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _link_new(temporary: str, target: str, shown: str) -> None:
    """Give the finished file its name only if that name is still free."""
    try:
        os.link(temporary, target)
    except FileExistsError:
        raise FileExistsError(errno.EEXIST, _EXISTS, shown) from None
    except OSError:
        # A file system without hard links: the check and the rename are two steps.
        if os.path.lexists(target):
            raise FileExistsError(errno.EEXIST, _EXISTS, shown) from None
        os.replace(temporary, target)
        return
    os.unlink(temporary)


def _sync_folder(folder: str) -> None:
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def atomic_write(path: PathArg, data, *, overwrite: bool = True) -> None:
    """Write ``data`` (str as UTF-8, or bytes) to ``path`` atomically; see :func:`atomic_open`."""
    binary = isinstance(data, (bytes, bytearray, memoryview))
    with atomic_open(path, "wb" if binary else "w", overwrite=overwrite) as fh:
        fh.write(data)
