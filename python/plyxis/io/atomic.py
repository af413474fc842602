"""Atomic writing: every file the package writes goes through :func:`atomic_open`.

The content goes to a temporary file in the target's own folder, which is
flushed, synced to disk and then renamed over the target in one step.  A
failure at any point (an exception while formatting, a full disk, an
interrupted process) leaves the previous file, or no file, never a partial
one.  With ``overwrite=False`` an existing target is refused, also when it
appears while the file is being written.

Only a regular file is ever replaced by a rename.  A path that names (or
links to) a character device or a FIFO is written to directly, as a shell
redirection would: a rename would put a plain file in the device's place.
A FIFO that no process reads is refused rather than waited on; a block
device (a disk), a socket or anything else that is not a regular file is
refused.  :func:`check_target` makes the same checks before any work is
done, so that a caller can refuse a bad name before computing.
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


# Write errors that concern the file being written: their messages get its name.
_WRITE_ERRORS = {errno.ENOSPC, errno.EDQUOT, errno.EFBIG, errno.EIO, errno.EROFS, errno.EPIPE}


def _name_max(folder: str) -> int:
    try:
        return int(os.pathconf(folder or ".", "PC_NAME_MAX"))
    except (OSError, ValueError, AttributeError):
        return 255


def _temporary_name(folder: str, base: str) -> str:
    """A random name beside ``base``, cut so that it is no longer than the folder allows."""
    tail = f".{secrets.token_hex(6)}.part"
    room = _name_max(folder) - len(tail) - 1
    stem = base.encode("utf-8", "surrogateescape")[: max(room, 1)].decode("utf-8", "ignore")
    return os.path.join(folder, f".{stem}{tail}")


def _create_beside(target: str) -> tuple[int, str]:
    """A new, empty temporary file in the folder of ``target``, with the mode a new file gets.

    Opened with mode 0o666 so that the process's umask applies as to any new
    file; the name is random (and short enough for the folder even when the
    target's own name is as long as allowed) and the loop bounded.
    """
    folder, base = os.path.split(target)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0) | getattr(os, "O_CLOEXEC", 0)
    for _ in range(64):
        name = _temporary_name(folder, base)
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
        The file to write.  A symbolic link is followed: its target is
        replaced when it is a regular file, written to directly when it is a
        character device or a FIFO (see the module's notes).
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
        The folder is missing or not writable, the name is empty or too long,
        the path is a block device, a socket or a FIFO nobody reads, or the
        disk is full; the message names ``path``.
    """
    if mode not in ("w", "wb"):
        raise ValueError(f"atomic_open: mode {mode!r} is not 'w' or 'wb'")
    shown = os.fspath(path)
    target, kind = _resolve(shown, overwrite)
    if kind == "stream":
        with _open_stream(target, shown, mode, encoding, newline) as stream:
            yield stream
        return
    folder = os.path.dirname(target)
    try:
        permissions: int | None = stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        permissions = None  # a new file: the mode the umask gives, as at its creation
    try:
        fd, temporary = _create_beside(target)
    except OSError as exc:
        raise _named(exc, shown) from None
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
        # The target may have changed kind while the content was written: only a
        # regular file (or nothing) is ever replaced.
        if _resolve(shown, overwrite)[1] != "file":
            raise OSError(errno.EINVAL, "became a device or FIFO while it was written; it is not replaced", shown)
        if overwrite:
            os.replace(temporary, target)
        else:
            _link_new(temporary, target, shown)
        _sync_folder(folder)
    except BaseException as exc:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        if isinstance(exc, OSError) and exc.filename is None and exc.errno in _WRITE_ERRORS:
            raise _named(exc, shown) from None
        raise


def _named(exc: OSError, shown: str) -> OSError:
    """The same error with the name of the file it concerns."""
    return type(exc)(exc.errno, exc.strerror or str(exc), shown)


def _resolve(shown: str, overwrite: bool) -> tuple[str, str]:
    """The path a write goes to and how: 'file' (a temporary file renamed over it) or 'stream'.

    Raises the OSError that the write would meet, naming ``shown``.
    """
    if not shown:
        raise FileNotFoundError(errno.ENOENT, "an empty file name", shown)
    target = os.path.realpath(shown)
    try:
        # Through the name as given: a link of /proc (/dev/stdout to a pipe) has
        # no real path, but its stat is that of the pipe.
        info = os.stat(shown)
    except FileNotFoundError:
        folder = os.path.dirname(target)
        if not os.path.isdir(folder):
            raise FileNotFoundError(errno.ENOENT, f"the folder {folder} does not exist", shown) from None
        base = os.path.basename(target)
        if len(base.encode("utf-8", "surrogateescape")) > _name_max(folder):
            raise OSError(errno.ENAMETOOLONG, f"the name is longer than {_name_max(folder)} bytes", shown) from None
        return target, "file"
    except OSError as exc:
        raise _named(exc, shown) from None
    if stat.S_ISDIR(info.st_mode):
        raise IsADirectoryError(errno.EISDIR, "is a folder, not a file", shown)
    if not overwrite:
        raise FileExistsError(errno.EEXIST, _EXISTS, shown)
    if stat.S_ISREG(info.st_mode):
        return target, "file"
    if stat.S_ISCHR(info.st_mode) or stat.S_ISFIFO(info.st_mode):
        return shown, "stream"
    what = (
        "a block device (a disk)"
        if stat.S_ISBLK(info.st_mode)
        else ("a socket" if stat.S_ISSOCK(info.st_mode) else "not a regular file")
    )
    raise OSError(errno.EINVAL, f"is {what}: only a regular file, a character device or a FIFO is written", shown)


@contextlib.contextmanager
def _open_stream(target: str, shown: str, mode: str, encoding: str | None, newline: str | None) -> Iterator[IO]:
    """A device or FIFO, opened for writing where it is (never replaced); a FIFO nobody reads is refused."""
    flags = os.O_WRONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOCTTY", 0)
    try:
        fd = os.open(target, flags)
    except OSError as exc:
        if exc.errno == errno.ENXIO:
            raise OSError(errno.ENXIO, "is a FIFO that no process reads", shown) from None
        raise _named(exc, shown) from None
    try:
        os.set_blocking(fd, True)
        if not stat.S_ISCHR(os.fstat(fd).st_mode) and not stat.S_ISFIFO(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "changed kind while it was opened", shown)
    except BaseException:
        os.close(fd)
        raise
    handle: IO[Any] = os.fdopen(fd, "wb") if mode == "wb" else os.fdopen(fd, "w", encoding=encoding, newline=newline)
    try:
        with handle:
            yield handle
    except OSError as exc:
        if exc.filename is None and exc.errno in _WRITE_ERRORS:
            raise _named(exc, shown) from None
        raise


def check_target(path: PathArg, overwrite: bool) -> str:
    """Check before any work that ``path`` can be written as :func:`atomic_open` would write it.

    Returns 'file' (a regular file, replaced by a rename, or a new one) or
    'stream' (a character device or FIFO, written where it is).  For a file,
    a temporary file is created in its folder and removed again, which finds
    a folder that cannot be written (also as the superuser, on a read-only
    file system) and a name too long for it.

    Raises
    ------
    OSError
        What the write would meet, naming ``path``: an empty name, a missing
        folder, a folder, an existing file without ``overwrite``, a name too
        long, a folder that cannot be written, a block device or a socket.
    """
    shown = os.fspath(path)
    target, kind = _resolve(shown, overwrite)
    if kind == "file":
        try:
            fd, temporary = _create_beside(target)
        except OSError as exc:
            raise _named(exc, shown) from None
        os.close(fd)
        with contextlib.suppress(OSError):
            os.unlink(temporary)
    return kind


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
