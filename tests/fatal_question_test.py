#!/usr/bin/env python3
"""Drives the fatal-error question in a real terminal (tmux): the answers, a
stray key before an answer, end of input, the question's text, and a failed
assertion that is ignored or not. Usage: fatal_question_test.py PROBE"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_processes  # noqa: E402  (marks what the cases start, before they start it)

PROBE = os.path.abspath(sys.argv[1])
QUESTION = "Jexmire fatal error, q: exit, i: ignore or debug pid "


class Failures(list):
    """Failures, each printed at once: should ctest end the run at its time
    limit, what failed before is already out."""

    def append(self, failure):
        print("FAIL:", failure, flush=True)
        super().append(failure)


failures = Failures()


def wait_for(predicate, what, seen, limit=30.0):
    """Polls predicate until it gives a true value, for at most limit seconds;
    then fails naming what it waited for and what seen() shows."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError(f"no {what} within {limit:.0f} s; the terminal showed:\n{seen()}")


def run(args, **kw):
    """A tmux command, bounded: tmux answers at once or something is wrong."""
    try:
        return subprocess.run(args, timeout=20, **kw)
    except subprocess.TimeoutExpired:
        raise RuntimeError(f"{args} gave no answer within 20 s")


def run_case(name, mode, keys, expected, expect_question=True):
    workdir = tempfile.mkdtemp(prefix="jex-fatal-")
    socket = os.path.join(workdir, "tmux.sock")
    outfile = os.path.join(workdir, "outcome")
    env = dict(os.environ, TERM="xterm-256color")
    tmux = ["tmux", "-S", socket]
    try:
        run(tmux + ["-f", "/dev/null", "new-session", "-d", "-x", "160", "-y", "30",
                    PROBE + " " + mode + " " + outfile + "; sleep 30"], env=env, check=True)

        def pane():
            return run(tmux + ["capture-pane", "-p", "-J"], env=env, capture_output=True,
                       text=True).stdout

        screen = wait_for(lambda: QUESTION in pane() and pane(), "question", pane)
        if expect_question:
            line = next(l for l in screen.splitlines() if QUESTION in l)
            pid = line.split(QUESTION, 1)[1].split()[0]
            if not pid.isdigit():
                failures.append(f"{name}: no process id after the question: {line!r}")
        # The question reads its answer a byte at a time, so keys sent
        # together are read as they would be one by one.
        for key in keys:
            run(tmux + ["send-keys", "-t", "0"] + key, env=env, check=True)
        outcome = wait_for(lambda: os.path.exists(outfile) and open(outfile).read().strip(),
                           "outcome", pane)
        if outcome != expected:
            failures.append(f"{name}: expected {expected!r}, got {outcome!r}")
    except Exception as error:  # report every case, then fail
        failures.append(f"{name}: {error}")
    finally:
        # Killed rather than hung up by the closing terminal: nobody would
        # read what the probe's exit checks print.
        test_processes.end_all(grace=0)
        try:
            run(tmux + ["kill-server"], env=env, capture_output=True)
        except RuntimeError as error:
            failures.append(f"{name}: {error}")
        shutil.rmtree(workdir, ignore_errors=True)


run_case("q exits", "question", [["q", "Enter"]], "exit")
run_case("i ignores", "question", [["i", "Enter"]], "ignore")
run_case("other keys wait for an answer", "question", [["x", "Enter"], ["i", "Enter"]], "ignore")
run_case("end of input exits", "question", [["C-d"]], "exit")
run_case("ignored assertion returns", "assert", [["i", "Enter"]], "returned")
run_case("assertion not ignored throws", "assert", [["q", "Enter"]], "thrown")
run_case("assertion with end of input throws", "assert", [["C-d"]], "thrown")

# Without a terminal the question is not asked at all.
with tempfile.TemporaryDirectory(prefix="jex-fatal-") as workdir:
    outfile = os.path.join(workdir, "outcome")
    try:
        result = subprocess.run([PROBE, "question", outfile], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=20)
        outcome = open(outfile).read() if os.path.exists(outfile) else None
        if result.stdout or (outcome or "").strip() != "exit":
            failures.append(f"no terminal: wrote {result.stdout!r}, outcome {outcome!r}, "
                            f"stderr {result.stderr!r}")
    except subprocess.TimeoutExpired as error:
        failures.append(f"no terminal: the probe did not end within 20 s; it wrote "
                        f"{error.stdout!r} and {error.stderr!r}")

print("fatal question:", "failed" if failures else "all cases passed")
sys.exit(1 if failures else 0)
