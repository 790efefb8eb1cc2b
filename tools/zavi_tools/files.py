"""The tools' files, written and read as zavi-sim writes and reads its own.

A file a tool writes goes first to a temporary file of its own in the
target's folder, created exclusively (never through a link: a planted name
only makes another one be tried), and is renamed over the target at the
end, which must be a regular file or nothing, before and again at the
rename; a link, a directory, a device or anything else is refused with one
line and left as it is. A program that writes a file itself (gnuplot's
pictures, a simulation's stdout and stderr) writes into such a temporary
file, which is then renamed in the same way.

A file a tool reads must be a regular file (a FIFO or a device, /dev/zero
among them, never ends) of at most a stated size, and is read no further
than that: the bounds below, which the README lists."""

import os
import stat

from .failure import Failure

KIB, MIB = 1 << 10, 1 << 20

# The most a tool reads of each kind of input.
TRACE_BYTES = 256 * MIB         # a trace (the simulator's default cap of 2 000 000 events is about 230 MiB)
MACHINE_FILE_BYTES = 1 * MIB    # a machine file: zavi-sim's own bound
LOGIN_FILE_BYTES = 1 * MIB      # parallel's --sshloginfile
RESULT_BYTES = 64 * MIB         # a finished run's CSV or report, parallel's job log, tools/scaling's runs.csv
TAIL_BYTES = 64 * KIB           # the end of a simulation's stderr, shown after a failure
RECORD_BYTES = 256 * MIB        # a file of tools/same-outputs' record (its traces among them)


def size_text(count):
    for unit, size in (("MiB", MIB), ("KiB", KIB)):
        if count >= size and count % size == 0:
            return f"{count // size} {unit}"
    return f"{count} bytes"


def _kind(mode):
    """What a file that is not a regular one is, in the refusals' words; None for a regular file."""
    if stat.S_ISREG(mode):
        return None
    for test, kind in ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISDIR, "a directory"), (stat.S_ISCHR, "a device"),
                       (stat.S_ISBLK, "a device"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return kind
    return "of another kind"


def _unfit(folder_fd, name):
    """Why the target may not be replaced, or None: a regular file or nothing."""
    try:
        mode = os.stat(name, dir_fd=folder_fd, follow_symlinks=False).st_mode
    except FileNotFoundError:
        return None
    except OSError as error:
        return f"cannot be examined: {error.strerror}"
    kind = _kind(mode)
    return None if kind is None else f"is {kind}: the tools replace only a regular file"


def _open_folder(path):
    """The descriptor of path's folder and path's name in it."""
    folder, name = os.path.split(path)
    if not name:
        raise Failure(f"{path} names a folder, not a file")
    try:
        return os.open(folder or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC), name
    except OSError as error:
        raise Failure(f"{path}: its folder cannot be opened: {error.strerror}")


def check_output(path):
    """A Failure unless path may be written: a regular file or nothing, in a
    folder that is there (for the checks made before a long run)."""
    fd, name = _open_folder(path)
    try:
        unfit = _unfit(fd, name)
    finally:
        os.close(fd)
    if unfit:
        raise Failure(f"{path} {unfit}")


class Output:
    """One file to write: its temporary file (.NAME.partial.PID.K in the
    target's folder, open as file: bytes, or text with text=True) made at
    once; commit() renames it over the target, discard() removes it. As a
    context manager it commits when the block ends and discards when it
    raises."""

    def __init__(self, path, text=False):
        self.target = path
        self.folder_fd, self.name = _open_folder(path)
        try:
            unfit = _unfit(self.folder_fd, self.name)
            if unfit:
                raise Failure(f"{path} {unfit}")
            fd = self._create(f".{self.name[:200]}.partial.{os.getpid()}.")
        except BaseException:
            os.close(self.folder_fd)
            raise
        self.temporary = os.path.join(os.path.dirname(path), self.temporary_name)
        self.file = os.fdopen(fd, "w", newline="", encoding="utf-8") if text else os.fdopen(fd, "wb")

    def _create(self, stem):
        """A fresh name, created here and now: O_EXCL never opens what is there (a link included)."""
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
        for attempt in range(100):
            self.temporary_name = stem + str(attempt)
            try:
                return os.open(self.temporary_name, flags, 0o666, dir_fd=self.folder_fd)
            except FileExistsError:
                continue
            except OSError as error:
                raise Failure(f"{self.target}: cannot write in its folder: {error.strerror}")
        raise Failure(f"{self.target}: cannot write in its folder: every temporary name is taken")

    def commit(self, keep_open=False):
        """Renames the file into place; with keep_open its descriptor stays
        open (a program writes on through it) until close()."""
        try:
            if keep_open:
                self.file.flush()
            else:
                self.file.close()  # a full disk fails here
        except OSError as error:
            self.discard()
            raise Failure(f"{self.target} cannot be written: {error.strerror}")
        # What the target became in the meantime is checked again.
        unfit = _unfit(self.folder_fd, self.name)
        try:
            if unfit:
                raise Failure(f"{self.target} {unfit}")
            os.rename(self.temporary_name, self.name, src_dir_fd=self.folder_fd, dst_dir_fd=self.folder_fd)
        except OSError as error:
            self.discard()
            raise Failure(f"{self.target} cannot be renamed into place: {error.strerror}")
        except BaseException:
            self.discard()
            raise
        self.temporary_name = None
        if not keep_open:
            self.close()

    def discard(self):
        """Removes the temporary file, unless a commit moved it into place."""
        if self.temporary_name is not None and self.folder_fd is not None:
            try:
                os.unlink(self.temporary_name, dir_fd=self.folder_fd)
            except FileNotFoundError:
                pass
            self.temporary_name = None
        self.close()

    def close(self):
        if not self.file.closed:
            try:
                self.file.close()
            except OSError:
                pass  # discarded, or written through by a program that reports its own failures
        if self.folder_fd is not None:
            os.close(self.folder_fd)
            self.folder_fd = None

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.commit()
        else:
            self.discard()
        return False


def write_bytes(path, data):
    with Output(path) as out:
        out.file.write(data)


def write_text(path, text):
    write_bytes(path, text.encode())


def open_input(path, what, limit=None):
    """A regular file of at most limit bytes (None: any size), open for
    reading as bytes; a Failure for any other file, OSError where it cannot
    be opened. what names the file in the refusals: "a trace"."""
    # O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        st = os.fstat(fd)
        kind = _kind(st.st_mode)
        if kind is not None:
            raise Failure(f"{path} is {kind}, not a regular file ({what} is read from one)")
        if limit is not None and st.st_size > limit:
            raise Failure(_too_large(path, limit, what))
    except BaseException:
        os.close(fd)
        raise
    return os.fdopen(fd, "rb")


def _too_large(path, limit, what):
    return f"{path} is larger than {size_text(limit)}, the most {what} may be"


def check_input(path, limit, what):
    """A Failure unless path is a regular file of at most limit bytes (for a
    file handed to another program); OSError where it cannot be opened."""
    open_input(path, what, limit).close()


def read_bytes(path, limit, what):
    """The whole of a regular file of at most limit bytes; a Failure for any
    other file (one that grew past the limit while it was read too), OSError
    where it cannot be opened or read."""
    with open_input(path, what, limit) as f:
        data = f.read(limit + 1)
    if len(data) > limit:
        raise Failure(_too_large(path, limit, what))
    return data


def read_text(path, limit, what, errors="strict"):
    return read_bytes(path, limit, what).decode(errors=errors)


def read_head(path, count, what):
    """At most the first count bytes of a regular file of any size."""
    with open_input(path, what) as f:
        return f.read(count)


def read_tail(path, count, what):
    """At most the last count bytes of a regular file of any size, as text."""
    with open_input(path, what) as f:
        f.seek(max(os.fstat(f.fileno()).st_size - count, 0))
        return f.read(count).decode(errors="replace")
