#!/usr/bin/env python3
"""Drives the terminal interface in a real terminal (tmux, 200x60): keys,
paste and resize reach the key log; after a normal end, a failed construction,
a restore from a signal handler and while stopped by control-z the terminal's
modes (alternate screen, mouse, keypad, cursor, stty settings) are as before
the start; a hundred outside stop signals during nonstop redrawing leave the
interface working; on a bare pseudo-terminal the exact bytes of set-up,
options and restore; replayed drawing, status line, menu and info-box calls
against the golden screens in terminal_ui_screens.txt, and the title; after
the pane is killed nothing more is written. Usage: terminal_ui_test.py DRIVER
(with JEX_UPDATE_SCREENS=1 the golden screens are written instead)."""
import os
import pty
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_processes  # noqa: E402  (marks what the cases start, before they start it)

DRIVER = os.path.abspath(sys.argv[1])
FLAGS = "#{alternate_on} #{mouse_any_flag} #{keypad_flag} #{cursor_flag}"
failures = []


def wait_for(predicate, what, limit=30.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise RuntimeError("timed out waiting for " + what)


class Pane:
    def __init__(self, mode):
        self.dir = tempfile.mkdtemp(prefix="jex-tui-")
        self.log = os.path.join(self.dir, "log")
        self.env = dict(os.environ, TERM="xterm-256color")
        self.tmux = ["tmux", "-S", os.path.join(self.dir, "tmux.sock")]
        # With job control the driver runs in a process group of its own, as
        # under a login shell, so that a stop signal stops it; fg brings it
        # back, after a typed line as a user would, or at once.
        # (Written out, since the shell leaves a loop whose job stopped.)
        resume = "fg" if mode == "redraw" else "read r; fg"
        script = (f"set -m; read go; {DRIVER} {mode} {self.log} 2>{self.dir}/stderr; s=$?; "
                  + f"[ $s = 148 ] && {{ {resume} >/dev/null; s=$?; }}; " * 110
                  + f"echo $s > {self.dir}/status; sleep 60")
        self.run("-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "60",
                 "bash --norc --noprofile -c " + shlex.quote(script))
        self.tty = self.run("display", "-p", "-t", "0", "#{pane_tty}").strip()
        self.before = self.modes()
        self.keys("Enter")

    def run(self, *args):
        return subprocess.run(self.tmux + list(args), env=self.env, check=True, timeout=20,
                              capture_output=True, text=True).stdout

    def keys(self, *keys):
        self.run("send-keys", "-t", "0", *keys)

    def modes(self):
        stty = subprocess.run(["stty", "-g"], stdin=open(self.tty), capture_output=True,
                              text=True, timeout=20).stdout.strip()
        return self.run("display", "-p", "-t", "0", FLAGS).strip() + " stty " + stty

    def lines(self):
        try:
            return open(self.log).read().splitlines()
        except FileNotFoundError:
            return []

    def wait_line(self, line):
        wait_for(lambda: line in self.lines(), f"log line {line!r}; log: {self.lines()}")

    def pid(self):
        words = wait_for(lambda: self.lines() and self.lines()[0].split(), "the pid line")
        return int(words[1]), int(words[3])

    def status(self):
        path = os.path.join(self.dir, "status")
        return wait_for(lambda: os.path.exists(path) and open(path).read().strip(), "the exit status")

    def stderr(self):
        path = os.path.join(self.dir, "stderr")
        return open(path).read() if os.path.exists(path) else ""

    def expect_restored(self, name, when):
        now = self.modes()
        if now != self.before:
            failures.append(f"{name}: {when}: terminal modes {now!r}, before start {self.before!r}")

    def close(self):
        end_tmux(self.tmux, self.env)
        shutil.rmtree(self.dir, ignore_errors=True)


def end_tmux(tmux, env):
    """Kills what the case started, then its tmux server: a program that the
    closing terminal hangs up still runs its exit checks (a sanitizer's leak
    check can spin for minutes), and nobody reads what they print."""
    test_processes.end_all(grace=0)
    subprocess.run(tmux + ["kill-server"], env=env, capture_output=True, timeout=20)


def reap(pid, what, limit):
    """The wait status of child pid; killed and reported if still running
    after limit seconds."""
    deadline = time.monotonic() + limit
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise RuntimeError(f"{what} (pid {pid}) still running after {limit:.0f}s, killed")
        time.sleep(0.02)


def stopped(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "T"


def case(function):
    pane = None
    try:
        pane = Pane(function.mode)
        function(pane)
    except Exception as error:  # report every case, then fail
        failures.append(f"{function.__name__}: {error}")
    finally:
        if pane:
            pane.close()


def mode(name):
    def wrap(function):
        function.mode = name
        return function
    return wrap


@mode("run")
def normal_run(pane):
    pane.wait_line("ready")
    pane.wait_line("key resize 59x200")
    flags = pane.run("display", "-p", "-t", "0", FLAGS).split()
    if flags[:2] != ["1", "1"]:
        failures.append(f"normal_run: alternate screen and mouse not on while running: {flags}")
    pane.keys("x", "Up", "M-x", "C-a")
    pane.wait_line("key <c-a>")
    pane.run("set-buffer", "-b", "p", "one\ntwo\x1b[A")
    pane.run("paste-buffer", "-p", "-b", "p", "-t", "0")
    pane.wait_line("paste one\\ntwo\\e[A")
    pane.run("resize-window", "-t", "0", "-x", "150", "-y", "50")
    pane.wait_line("key resize 49x150")
    pane.keys("q")
    pane.wait_line("ended")
    keys = [l for l in pane.lines() if l.startswith("key ")]
    expected = ["key resize 59x200", "key x", "key <up>", "key <a-x>", "key <c-a>",
                "key resize 49x150", "key q"]
    if keys != expected:
        failures.append(f"normal_run: keys {keys}, expected {expected}")
    if pane.status() != "0":
        failures.append(f"normal_run: exit status {pane.status()}")
    pane.expect_restored("normal_run", "after the end")


@mode("fail")
def failed_construction(pane):
    pane.wait_line("error construction failed on purpose")
    pane.status()
    pane.expect_restored("failed_construction", "after the failure")


@mode("signal")
def restore_from_signal_handler(pane):
    pane.wait_line("ready")
    pane.keys("s")
    if pane.status() != "3":
        failures.append(f"restore_from_signal_handler: exit status {pane.status()}")
    pane.expect_restored("restore_from_signal_handler", "after the handler")


@mode("run")
def control_z(pane):
    pane.wait_line("ready")
    pid, _ = pane.pid()
    pane.keys("C-z")
    wait_for(lambda: stopped(pid), "the driver to stop")
    pane.expect_restored("control_z", "while stopped")
    pane.keys("Enter")
    pane.wait_line("key <focus_in>")
    keys = [l for l in pane.lines() if l.startswith("key ")]
    if "key <focus_out>" not in keys or keys[keys.index("key <focus_out>") + 1] != "key <focus_in>":
        failures.append(f"control_z: keys around the stop: {keys}")
    flags = pane.run("display", "-p", "-t", "0", FLAGS).split()
    if flags[:2] != ["1", "1"]:
        failures.append(f"control_z: modes not set up again after continuing: {flags}")
    pane.keys("q")
    pane.wait_line("ended")
    pane.expect_restored("control_z", "after the end")


@mode("redraw")
def stop_signals_while_redrawing(pane):
    pane.wait_line("ready")
    pid, _ = pane.pid()
    for round in range(100):
        os.kill(pid, signal.SIGTSTP)
        # The shell continues the driver at once; the next signal waits until
        # the driver has set the terminal up again.
        wait_for(lambda: pane.lines().count("key <focus_in>") > round,
                 f"the driver to come back from stop {round}; log: {pane.lines()[-5:]}", limit=10)
    pane.keys("q")
    pane.wait_line("ended")
    if pane.status() != "0" or pane.stderr():
        failures.append(f"stop_signals_while_redrawing: status {pane.status()}, "
                        f"stderr {pane.stderr()[:2000]!r}")
    pane.expect_restored("stop_signals_while_redrawing", "after the end")


SETUP = b"\033[?1049h\033[?1004h\033[>4;1m\033[>5u\033[22t\033[?25l\033=\033[?2004h"
RESTORE = b"\033>\033[?25h\033[23t\033[<u\033[>4;0m\033[?1004l\033[?1049l\033[?2004l\033[m"
MOUSE_ON = b"\033[?1006h\033[?1000h\033[?1002h"
MOUSE_OFF = b"\033[?1002l\033[?1000l\033[?1006l"
QUERY = b"\033[?2026$p"


def options_in_a_pty():
    """The exact bytes of set-up, options and restore, on a pseudo-terminal
    that reports no size (so the layout falls back to 24 by 80)."""
    workdir = tempfile.mkdtemp(prefix="jex-tui-")
    log = os.path.join(workdir, "log")
    try:
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(DRIVER, [DRIVER, "options", log])
        output = b""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], deadline - time.monotonic())
            try:
                chunk = os.read(fd, 65536) if ready else b""
            except OSError:
                chunk = b""
            if not chunk:
                break
            output += chunk
        status = reap(pid, "the driver", max(5.0, deadline - time.monotonic()))
        if status != 0:
            failures.append(f"options_in_a_pty: driver status {status}, log {open(log).read()!r}")
            return
        # Empty rows are blank runs: one erase each. The first options (sent
        # before any marker) ask about synchronized output, once only.
        rows = b"".join(b"\033[%dH\033[K" % row for row in range(1, 25))
        expected = (SETUP + MOUSE_ON + rows + b"\033[1;1H" + QUERY
                    + b"<step 0>" + b"<step 1>"
                    + b"<step 2>\033[?25h" + b"<step 3>" + b"<step 4>\033[?25l"
                    + b"<step 5>" + MOUSE_OFF + b"<step 6>" + MOUSE_ON + b"<end>"
                    + MOUSE_OFF + RESTORE)
        if output != expected:
            failures.append(f"options_in_a_pty: terminal received\n  {output!r}\nexpected\n  {expected!r}")
        keys = [l for l in open(log).read().splitlines() if l.startswith("key ")]
        if keys != ["key resize 23x80"]:
            failures.append(f"options_in_a_pty: keys {keys}, expected the 24x80 fallback size")
    except Exception as error:
        failures.append(f"options_in_a_pty: {error}")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def parse_capture(screen):
    """Rows of (character, face key) from capture-pane -p -e output, faces in
    the driver's form: fg/bg/attributes."""
    rows = []
    fg, bg, attributes = "0", "0", set()
    for line in screen.split("\n"):
        cells = []
        i = 0
        while i < len(line):
            if line[i] == "\033" and line[i + 1:i + 2] == "[":
                end = i + 2
                while not line[end].isalpha():
                    end += 1
                params = [int(p) if p else 0 for p in line[i + 2:end].replace(":", ";").split(";")]
                i = end + 1
                j = 0
                while j < len(params):
                    p = params[j]
                    if p == 0:
                        fg, bg, attributes = "0", "0", set()
                    elif p in (1, 3, 4, 7):
                        attributes.add({1: "b", 3: "i", 4: "u", 7: "r"}[p])
                    elif p in (22, 23, 24, 27):
                        attributes.discard({22: "b", 23: "i", 24: "u", 27: "r"}[p])
                    elif 30 <= p <= 37 or 90 <= p <= 97:
                        fg = str(p - 29 if p < 90 else p - 81)
                    elif 40 <= p <= 47 or 100 <= p <= 107:
                        bg = str(p - 39 if p < 100 else p - 91)
                    elif p == 39:
                        fg = "0"
                    elif p == 49:
                        bg = "0"
                    elif p in (38, 48) and params[j + 1] == 2:
                        value = "rgb" + ",".join(map(str, params[j + 2:j + 5]))
                        fg, bg = (value, bg) if p == 38 else (fg, value)
                        j += 4
                    elif p in (38, 48) and params[j + 1] == 5:
                        value = str(params[j + 2] + 1)
                        fg, bg = (value, bg) if p == 38 else (fg, value)
                        j += 2
                    j += 1
                continue
            cells.append((line[i], fg + "/" + bg + "/" + "".join(a for a in "biur" if a in attributes)))
            i += 1
        rows.append(cells)
    return rows


def frames_in_tmux(mode):
    """Random frames with scrolls, written by the screen output, read back
    from tmux cell by cell."""
    workdir = tempfile.mkdtemp(prefix="jex-tui-")
    log = os.path.join(workdir, "log")
    env = dict(os.environ, TERM="xterm-256color")
    tmux = ["tmux", "-S", os.path.join(workdir, "tmux.sock")]
    try:
        subprocess.run(tmux + ["-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "60",
                               f"{DRIVER} {mode} {log}; sleep 60"], env=env, check=True, timeout=20)
        for frame in range(12):
            lines = wait_for(lambda: os.path.exists(log) and f"end {frame}" in open(log).read().splitlines()
                             and open(log).read().splitlines(), f"frame {frame}")
            start = lines.index(f"frame {frame}") + 1
            expected = []
            for r in range(60):
                text, faces = lines[start + 2 * r], lines[start + 2 * r + 1].split()
                expected.append(list(zip(text, faces)))
            # A blank shows only its background (and an underline or reverse,
            # which are never erased but written as spaces).
            def visible(cells):
                result = []
                for char, face in cells:
                    fg, bg, attributes = face.split("/")
                    if char == " " and "u" not in attributes and "r" not in attributes:
                        face = "-/" + bg + "/"
                    result.append((char, face))
                while result and result[-1] == (" ", "-/0/"):
                    result.pop()  # the terminal keeps no plain blanks at a row's end
                return result
            expected = [visible(row) for row in expected]

            def shown():
                screen = subprocess.run(tmux + ["capture-pane", "-p", "-e", "-N", "-t", "0"],
                                        env=env, capture_output=True, text=True, timeout=20).stdout
                return [visible(row) for row in parse_capture(screen)]
            # The driver logs the frame once written; tmux may show it later.
            got = settled(shown, lambda got: got[:60] == expected)
            for r in range(60):
                if got[r] != expected[r]:
                    diff = next(c for c in range(max(len(got[r]), len(expected[r])))
                                if got[r][c:c + 1] != expected[r][c:c + 1])
                    raise RuntimeError(f"frame {frame} row {r} differs from column {diff}: shown "
                                       f"{got[r][diff:diff + 4]}, expected {expected[r][diff:diff + 4]}")
            subprocess.run(tmux + ["send-keys", "-t", "0", "Enter"], env=env, check=True, timeout=20)
    except Exception as error:
        failures.append(f"frames_in_tmux({mode}): {error}")
    finally:
        end_tmux(tmux, env)
        shutil.rmtree(workdir, ignore_errors=True)


def settled(read, done, limit=30.0):
    """What read() gives once done() holds for it, or at the limit its last
    value: the caller reports how that differs."""
    deadline = time.monotonic() + limit
    while True:
        value = read()
        if done(value) or time.monotonic() >= deadline:
            return value
        time.sleep(0.05)


SCREENS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "terminal_ui_screens.txt")

BUFFER = ["line|int main(int argc, char** argv)", "line|{", "line|    return 0;", "line|}"]
STATUS = ["status|||-1|main.cc 1:1 [normal]"]
ITEMS = [f"line|item{i}" for i in range(30)]
WORDS = [f"line|{w}" for w in "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda".split()]

# Scripts of interface calls; each "screen" is compared with a golden screen.
# Menu styles: 0 prompt, 1 search, 2 inline; info styles: 0 prompt, 1 inline,
# 2 inline above, 3 inline below, 4 menu doc, 5 modal.
SCRIPTS = {
    "buffer_and_status": BUFFER + ["draw|1|4"] + STATUS + ["screen",
        "options|terminal_status_on_top=yes|terminal_padding_fill=yes|terminal_padding_char=·"]
        + BUFFER + ["draw|0|0", "status|:|edit main.cc|4|main.cc 1:1 [prompt]", "screen"],
    "status_scroll": BUFFER + ["draw|0|0",
        "status|prompt> |" + "0123456789" * 8 + "|80|mode line of thirty columns..",
        "screen",
        "status|prompt> |" + "0123456789" * 8 + "|0|mode line of thirty columns..",
        "screen",
        "status|prompt> |" + "0123456789" * 3 + "|-1|a mode line of more than twenty columns",
        "screen"],
    "prompt_menu": BUFFER + ["draw|0|0"] + STATUS + ITEMS + ["menu|0|0|0", "screen",
        "select|27", "screen", "select|-1", "screen"],
    "search_menu": BUFFER + ["draw|0|0", "status|/|ab|2|"] + WORDS + ["menu|1|0|0", "screen",
        "select|8", "screen", "status|/|" + "x" * 35 + "|35|", "screen"],
    "inline_menu_with_doc": BUFFER + ["draw|2|8"] + STATUS + WORDS[:5] + ["menu|2|2|8",
        "select|1", "line|the second letter of the greek alphabet", "info|4|0|0|", "screen",
        "menu_hide", "screen"],
    "inline_menu_above": BUFFER + ["draw|12|8"] + STATUS + WORDS + ["menu|2|12|8", "screen"],
    "prompt_info_assistants": BUFFER + ["draw|0|0"] + STATUS + [
        "line|a first line of help", "line|and a second one", "info|0|0|0|Help", "screen",
        "options|terminal_assistant=cat",
        "line|a first line of help", "line|and a second one", "info|0|0|0|Help", "screen",
        "options|terminal_assistant=robot",
        "line|a first line of help", "line|and a second one", "info|0|0|0|Help", "screen",
        "options|terminal_assistant=none",
        "line|a first line of help", "line|and a second one", "info|0|0|0|Help", "screen"],
    "info_styles": BUFFER + ["draw|0|0"] + STATUS + [
        "line|inline box", "info|1|3|10|", "screen",
        "line|above the anchor", "info|2|8|20|", "screen",
        "line|below the anchor", "info|3|8|20|", "screen",
        "line|Really quit?", "line|y: yes, n: no", "info|5|0|0|Question", "screen",
        "info_hide", "screen"],
    "info_wrapping": BUFFER + ["draw|0|0"] + STATUS + [
        "options|terminal_info_max_width=30|terminal_assistant=none",
        "line|the quick brown fox jumps over the lazy dog and a_word_longer_than_the_box",
        "info|0|0|0|Wrapped", "screen",
        "line|one", "line|two", "line|three", "line|four", "line|five", "line|six",
        "line|seven", "line|eight", "line|nine", "line|ten", "line|eleven", "line|twelve",
        "line|thirteen", "line|fourteen", "line|fifteen", "line|sixteen",
        "info|5|0|0|Too long", "screen"],
    # The title follows the mode line, one byte a character, unless fixed or
    # switched off.
    "titles": ["status|||-1|caf\u00e9 \u6f22 tab\there", "screen",
               "options|terminal_title=fixed title", "status|||-1|ignored", "screen",
               "options|terminal_set_title=no", "status|||-1|not sent", "screen"],
    "resize": BUFFER + ["draw|0|0"] + STATUS + ITEMS[:12] + ["menu|0|0|0", "select|5",
        "line|help text", "info|0|0|0|Help", "screen", "screen"],
}


# Cells whose face is checked too: (row, column, "fg/bg/attributes") with the
# driver's faces: menu items white on blue, the selected one black on cyan,
# info boxes black on yellow, padding blue.
FACES = {
    "prompt_menu 0": [(14, 42, "8/5/"), (14, 59, "8/5/")],
    "prompt_menu 1": [(14, 42, "1/7/"), (14, 47, "1/7/"), (13, 42, "8/5/")],
    "prompt_menu 2": [(14, 42, "8/5/")],
    "buffer_and_status 0": [(4, 0, "5/0/")],
    "info_styles 3": [(6, 23, "1/4/"), (5, 22, "1/4/"), (5, 21, "0/0/")],
}


TITLES = {
    "buffer_and_status 0": "main.cc 1:1 [normal] - Jexmire",
    "titles 0": "caf? ? tab?here - Jexmire",
    "titles 1": "fixed title",
    "titles 2": "fixed title",
}


def capture(tmux, env):
    return subprocess.run(tmux + ["capture-pane", "-p", "-t", "0"], env=env, capture_output=True,
                          text=True, timeout=20).stdout.rstrip("\n").split("\n")


def golden_screens():
    """Each script replayed in a 60x16 tmux pane; the screens against the
    golden ones, some cells' faces and the titles as well."""
    update = os.environ.get("JEX_UPDATE_SCREENS") == "1"
    golden = {}
    if not update:
        name = None
        for line in open(SCREENS).read().split("\n"):
            if line.startswith("=== "):
                name = line[4:]
                golden[name] = []
            elif name is not None and line.startswith("|"):
                golden[name].append(line[1:-1].rstrip())
    written = []
    for script_name, calls in SCRIPTS.items():
        workdir = tempfile.mkdtemp(prefix="jex-tui-")
        log = os.path.join(workdir, "log")
        env = dict(os.environ, TERM="xterm-256color")
        tmux = ["tmux", "-S", os.path.join(workdir, "tmux.sock")]
        try:
            script = os.path.join(workdir, "script")
            with open(script, "w") as out:
                out.write("\n".join(calls) + "\n")
            subprocess.run(tmux + ["-f", "/dev/null", "new-session", "-d", "-x", "60", "-y", "16",
                                   f"{DRIVER} script {log} {script} 2>{workdir}/stderr; sleep 60"],
                           env=env, check=True, timeout=20)
            subprocess.run(tmux + ["set", "-g", "set-titles", "on"], env=env, timeout=20)
            count = sum(1 for c in calls if c == "screen")
            for n in range(count):
                if script_name == "resize" and n == 1:
                    subprocess.run(tmux + ["resize-window", "-t", "0", "-x", "50", "-y", "14"],
                                   env=env, check=True, timeout=20)
                    wait_for(lambda: "key resize 13x50" in open(log).read().splitlines(),
                             "the resize key")
                    # The driver repaints on the key; wait for the new layout.
                    wait_for(lambda: len(capture(tmux, env)) == 14, "a 14-row screen")
                wait_for(lambda: os.path.exists(log) and f"screen {n}" in open(log).read().splitlines(),
                         f"{script_name}: screen {n}; log: " + (open(log).read() if os.path.exists(log) else ""))
                name = f"{script_name} {n}"
                # The driver logs the screen once written; tmux may show it
                # later. The screens to be written wait until two captures agree.
                previous = []

                def rows_now():
                    previous[:] = previous[-1:] + [[row.rstrip() for row in capture(tmux, env)]]
                    return previous[-1]
                rows = settled(rows_now, lambda rows: rows == golden.get(name) if not update
                               else len(previous) == 2 and previous[0] == rows, 30.0 if not update else 5.0)
                if update:
                    written.append(f"=== {name}\n" + "".join(f"|{row}|\n" for row in rows))
                elif rows != golden.get(name):
                    expected = golden.get(name, [])
                    diff = "\n".join(f"  row {i}: shown {a!r}\n          expected {b!r}"
                                     for i, (a, b) in enumerate(zip(rows + [""] * 20, expected + [""] * 20))
                                     if a != b)
                    failures.append(f"golden_screens: {name} differs:\n{diff}")
                for row, column, face in FACES.get(name, []):
                    def cell():
                        cells = parse_capture(subprocess.run(
                            tmux + ["capture-pane", "-p", "-e", "-t", "0"], env=env,
                            capture_output=True, text=True, timeout=20).stdout)
                        return cells[row][column] if column < len(cells[row]) else None
                    shown = settled(cell, lambda shown: shown is not None and shown[1] == face)
                    if shown is None or shown[1] != face:
                        failures.append(f"golden_screens: {name}: cell {row},{column} is {shown}, "
                                        f"expected face {face}")
                if name in TITLES:
                    title = settled(lambda: subprocess.run(
                        tmux + ["display", "-p", "-t", "0", "#{pane_title}"], env=env,
                        capture_output=True, text=True, timeout=20).stdout.strip(),
                        lambda title: title == TITLES[name])
                    if title != TITLES[name]:
                        failures.append(f"golden_screens: {name}: title {title!r}, expected {TITLES[name]!r}")
                subprocess.run(tmux + ["send-keys", "-t", "0", "n"], env=env, check=True, timeout=20)
            wait_for(lambda: "ended" in open(log).read().splitlines(), f"{script_name}: the end")
            stderr = open(os.path.join(workdir, "stderr")).read()
            if stderr:
                failures.append(f"golden_screens: {script_name}: stderr {stderr[:2000]!r}")
        except Exception as error:
            failures.append(f"golden_screens: {script_name}: {error}")
        finally:
            end_tmux(tmux, env)
            shutil.rmtree(workdir, ignore_errors=True)
    if update:
        with open(SCREENS, "w") as out:
            out.write("Golden screens of tests/terminal_ui_test.py: each script's screens in a\n"
                      "60x16 terminal, rows between bars, trailing blanks dropped.\n\n"
                      + "\n".join(written))


@mode("hangup")
def killed_pane(pane):
    pane.wait_line("ready")
    pane.run("kill-pane", "-t", "0")
    line = wait_for(lambda: [l for l in pane.lines() if l.startswith("written after")],
                    f"the driver to notice the hang-up; log: {pane.lines()}")[0]
    if line != "written after the hang-up: drawing 0, end 0":
        failures.append(f"killed_pane: {line}")
    if pane.stderr():
        failures.append(f"killed_pane: stderr {pane.stderr()[:2000]!r}")


golden_screens()
options_in_a_pty()
frames_in_tmux("frames")
frames_in_tmux("frames-sync")
for test in (normal_run, failed_construction, restore_from_signal_handler, control_z,
             stop_signals_while_redrawing, killed_pane):
    case(test)

for failure in failures:
    print("FAIL:", failure)
print("terminal interface:", "failed" if failures else "all cases passed")
sys.exit(1 if failures else 0)
