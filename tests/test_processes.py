"""Ends every process a test driver started, however it was started.

Importing this module marks the driver's environment with a value of its own,
which every process it starts afterwards inherits: editors, their shells,
tmux servers and their panes, servers that left their parent behind. A
harness ends its processes its own way first (quitting, killing its tmux
server); `end_all` then finds whatever is still running with that mark, gives
it `grace` seconds, kills it and waits for it to be gone. A driver's tests run
one after another, so at the end of a test everything marked is that test's;
what a driver killed at its time limit left is ended by a watcher.
"""
import atexit
import os
import shutil
import signal
import sys
import tempfile
import time

VARIABLE = "JEX_TEST_PROCESSES"
MARK = f"{os.getpid()}.{time.time_ns()}"
os.environ[VARIABLE] = MARK
_ENTRY = f"{VARIABLE}={MARK}".encode()

# The sessions of the editors a driver starts live in a directory of its own:
# a socket left by an editor that was killed is named after its process id,
# and would keep a later editor given the same id from starting.
_SESSIONS = tempfile.mkdtemp(prefix="jex-sessions-")
os.environ["XDG_RUNTIME_DIR"] = _SESSIONS
atexit.register(shutil.rmtree, _SESSIONS, True)


def _state(pid):
    """The process's state letter, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0].decode()
    except (OSError, IndexError):
        return None


def marked():
    """The live processes that carry this driver's mark, the driver aside."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if _ENTRY not in f.read().split(b"\0"):
                    continue
        except OSError:
            continue
        if _state(entry) not in (None, "Z", "X"):
            found.append(int(entry))
    return found


def _wait_gone(pids, limit):
    deadline = time.monotonic() + limit
    while True:
        alive = [pid for pid in pids if _state(pid) not in (None, "Z", "X")]
        if not alive or time.monotonic() >= deadline:
            return alive
        time.sleep(0.02)


def end_all(grace=2.0):
    """Gives what is still running `grace` seconds to end on its own, kills
    what is left and waits (bounded) until it is gone; returns the processes
    that outlived even that, as (pid, command) pairs."""
    pids = marked()
    if pids and grace > 0:
        pids = _wait_gone(pids, grace)
    # Processes started meanwhile by those being killed are caught in a later pass.
    for _ in range(3):
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        _wait_gone(pids, 10.0)
        pids = marked()
        if not pids:
            return []
    left = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                left.append((pid, f.read().strip()))
        except OSError:
            pass
    return left


def _at_exit():
    left = end_all(grace=0)
    if left:
        print(f"processes that outlived the tests: {left}", file=sys.stderr)


atexit.register(_at_exit)


def _watch():
    """A driver killed at ctest's time limit runs no clean-up: a watcher in a
    session of its own sees the driver's end (the end of a pipe only the
    driver holds) and kills what still carries the mark."""
    read_end, write_end = os.pipe()  # not inherited by what the driver starts
    if os.fork() != 0:
        os.close(read_end)
        return write_end
    try:
        os.close(write_end)
        os.setsid()
        # Holding the driver's output open would keep its reader waiting.
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        while os.read(read_end, 1):
            pass
        end_all(grace=0)
    finally:
        os._exit(0)


_DRIVER_ALIVE = _watch()
