"""The shared key's file: read under the daemon's rules, and written anew."""

from __future__ import annotations

import os
import stat
from typing import Optional, Union

from ._common import KEY_SIZE


class KeyFileError(ValueError):
    """A key file that cannot be used or written.

    A subclass of :class:`ValueError`. ``str()`` of it names the file and
    the reason, as kelvaro-send and the daemon say it: for example
    ``cannot use key file /etc/kelvaro/trigger.key: readable or writable by
    group or others (chmod 600 it)``. ``path`` is the file, ``reason`` the
    reason alone, and ``errno`` the system's error number when a system call
    failed (else ``None``).
    """

    def __init__(self, what: str, path: str, reason: str,
                 errno: Optional[int] = None) -> None:
        super().__init__("%s %s: %s" % (what, path, reason))
        self.path = path
        self.reason = reason
        self.errno = errno


_WHITE = b" \t\n\r\v\f"
_HEX = b"0123456789abcdefABCDEF"


class _KeyText:
    """The daemon's reader of the key file's text, byte for byte: exactly 64
    hex digits, then white space only. Fed chunk by chunk, so that a file
    is refused at its first wrong byte."""

    def __init__(self) -> None:
        self.digits = bytearray()
        self.ended = False  # white space after the digits has begun
        self.why: Optional[str] = None

    def feed(self, chunk: bytes) -> None:
        for c in chunk:
            if self.why is not None:
                return
            if len(self.digits) < 2 * KEY_SIZE:
                if c in _HEX:
                    self.digits.append(c)
                else:
                    self.why = ("fewer than 64 hex digits" if c in _WHITE
                                else "a character that is not a hex digit")
            elif c in _WHITE:
                self.ended = True
            elif c in _HEX and not self.ended:
                self.why = "more than 64 hex digits"
            else:
                self.why = "something other than white space after the key"

    def end(self) -> None:
        if self.why is None and len(self.digits) < 2 * KEY_SIZE:
            self.why = "fewer than 64 hex digits"


def _os_reason(e: OSError) -> str:
    return os.strerror(e.errno) if e.errno is not None else str(e)


def load_key(path: Union[str, "os.PathLike[str]"]) -> bytes:
    """Reads the shared key's file and returns the key's 32 bytes.

    The file must be a regular file, owned by root or by the current
    (effective) user, neither readable nor writable by group or others, and
    hold exactly 64 hex digits followed by nothing but white space: the
    rules the daemon and kelvaro-send apply. Any other file raises
    :class:`KeyFileError` with the reason.
    """
    name = os.fspath(path)
    what = "cannot use key file"
    try:
        # Non-blocking, so that a FIFO in its place is refused rather than waited for.
        fd = os.open(name, os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        raise KeyFileError(what, name, _os_reason(e), e.errno) from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise KeyFileError(what, name, "not a regular file")
        if st.st_mode & (stat.S_IRGRP | stat.S_IWGRP | stat.S_IROTH | stat.S_IWOTH):
            raise KeyFileError(what, name,
                               "readable or writable by group or others (chmod 600 it)")
        if st.st_uid not in (0, os.geteuid()):
            raise KeyFileError(what, name,
                               "owned by a user other than root or this one (chown it)")
        text = _KeyText()
        while text.why is None:
            chunk = os.read(fd, 65536)
            if not chunk:
                text.end()
                break
            text.feed(chunk)
    except OSError as e:
        raise KeyFileError(what, name, _os_reason(e), e.errno) from None
    finally:
        os.close(fd)
    if text.why is not None:
        raise KeyFileError(what, name, text.why)
    return bytes.fromhex(text.digits.decode("ascii"))


def new_key(path: Union[str, "os.PathLike[str]"]) -> bytes:
    """Writes a new random key to a new file, mode 0600, and returns its 32 bytes.

    The file's text is the key's 64 lowercase hex digits and a newline, as
    ``kelvaro-send -K`` writes it. An existing file (it may be the key that
    the boards hold) is never replaced: that, and any other failure, raises
    :class:`KeyFileError`, and a file that could not be written whole is
    removed again.
    """
    name = os.fspath(path)
    what = "cannot write key file"
    key = os.urandom(KEY_SIZE)
    text = key.hex().encode("ascii") + b"\n"
    try:
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                     0o600)
    except OSError as e:
        raise KeyFileError(what, name, _os_reason(e), e.errno) from None
    problem: Optional[KeyFileError] = None
    try:
        # 0600 whatever the umask: a key others can read is no key.
        os.fchmod(fd, 0o600)
        if os.write(fd, text) != len(text):
            problem = KeyFileError(what, name, "short write")
        else:
            os.fsync(fd)
    except OSError as e:
        problem = KeyFileError(what, name, _os_reason(e), e.errno)
    try:
        os.close(fd)
    except OSError as e:
        problem = problem or KeyFileError(what, name, _os_reason(e), e.errno)
    if problem is not None:
        # Half a key must not be left to be taken for one.
        try:
            os.unlink(name)
        except OSError:
            pass
        raise problem
    return key
