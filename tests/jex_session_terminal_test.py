#!/usr/bin/env python3
"""Sessions seen from a real terminal (tmux running an interactive bash, 80x24):
control-z beside a second client hands the session to a background server and
leaves a stopped client that `fg` brings back on the same buffer; alone it
suspends; a local `quit 3` beside a remote client ends only the foreground
process; piped input reaches a client's session as *stdin-0*; SIGTERM or
SIGINT ends a server normally, its unsaved text backed up; SIGTERM ends a
client at once with the terminal restored.
Usage: jex_session_terminal_test.py JEX"""
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
JEX = os.path.abspath(sys.argv[1])
import jex_session_test as sessions  # noqa: E402  (takes its JEX from argv too)

LIMIT = 20.0


class Terminal:
    """tmux running an interactive bash, or the shell command `script`."""

    def __init__(self, test, box, script=None):
        self.box = box
        self.tmux = ["tmux", "-S", os.path.join(box.dir, "tmux.sock")]
        self.env = dict(box.env, TERM="xterm-256color", PS1="$ ", JEX=JEX)
        test.addCleanup(self.close)
        self.run("-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24", "-c", box.work,
                 script or "env PS1='$ ' bash --norc --noprofile -i")
        if not script:
            self.wait_screen(lambda screen: "$" in screen, "the shell prompt")

    def close(self):
        # Killed rather than hung up: an editor that the closing terminal
        # hangs up still runs its exit checks, which nobody would read.
        sessions.test_processes.end_all(grace=0)
        subprocess.run(self.tmux + ["kill-server"], env=self.env, capture_output=True,
                       timeout=LIMIT)

    def run(self, *args):
        # A bound for hangs: tmux answers at once unless the machine is starved.
        return subprocess.run(self.tmux + list(args), env=self.env, check=True, timeout=60,
                              capture_output=True, text=True).stdout

    def keys(self, *keys):
        self.run("send-keys", "-t", "0", *keys)

    def type(self, text):
        self.run("send-keys", "-t", "0", "-l", text)

    def shell(self, line):
        self.type(line)
        self.keys("Enter")

    def screen(self):
        return self.run("capture-pane", "-p", "-t", "0")

    def wait_screen(self, predicate, what, limit=LIMIT):
        deadline = time.monotonic() + limit
        screen = ""
        while time.monotonic() < deadline:
            screen = self.screen()
            if predicate(screen):
                return screen
            time.sleep(0.05)
        raise AssertionError(f"waited {limit}s for {what}; the screen shows:\n{screen}")

    def wait_text(self, text, what=None):
        return self.wait_screen(lambda screen: text in screen, what or repr(text))

    def command(self, text):
        """Types a command once the prompt shows, and Enter once it shows the text."""
        self.type(":")
        self.wait_screen(lambda screen: screen.rstrip("\n").split("\n")[-1].startswith(":"),
                         "the : prompt")
        self.type(text)
        self.wait_screen(lambda screen: screen.rstrip("\n").split("\n")[-1].startswith(":" + text),
                         f"the command line {text!r}")
        self.keys("Enter")

    def wait_status(self, status):
        """The last command's status, once the shell's prompt is back."""
        self.wait_screen(lambda screen: screen.rstrip().endswith("$"), "the shell prompt")
        self.shell('echo "status=$?"')
        self.wait_text(f"status={status}")


class SessionTerminal(unittest.TestCase):
    def setUp(self):
        self.box = sessions.Box()
        self.addCleanup(self.box.cleanup)
        self.term = Terminal(self, self.box)

    def start_editor(self, text="first line", name="f", redirect=""):
        with open(os.path.join(self.box.work, name), "w") as f:
            f.write(text + "\n")
        self.term.shell('"$JEX" -n -s S ' + shlex.quote(name) + redirect)
        self.term.wait_text(text, "the editor")
        for _ in sessions.deadline_loop("session S to be listed"):
            if "S\n" in self.box.listing():
                break

    def test_suspend_beside_another_client_converts(self):
        self.convert("f")

    def test_converting_never_runs_a_file_name(self):
        self.convert("x'^; nop %sh{touch P}")
        self.assertFalse(os.path.exists(os.path.join(self.box.work, "P")))

    def test_suspend_after_lone_suspends_still_converts(self):
        self.convert("f", lone_suspends=2)

    def convert(self, name, lone_suspends=0):
        # The background server's note goes to a file: on the terminal it may
        # land while the new client shows its own screen, and go with it.
        errors = os.path.join(self.box.work, "errors")
        self.start_editor(name=name, redirect=" 2>" + shlex.quote(errors))
        for _ in range(lone_suspends):
            self.term.keys("C-z")
            self.term.wait_text("Stopped", "the shell's job report")
            self.term.shell("clear; fg")
            self.term.wait_screen(lambda screen: screen.startswith("first line"),
                                  "the editor again after fg")
        other = self.box.client("-c", "S", "-ui", "json")
        other.wait_for(lambda m: m["method"] == "draw", "the other client's first draw")
        # The local client's selection: the word "line".
        self.term.type("wl")
        self.term.keys("C-z")
        self.term.wait_text("Stopped", "the shell's job report")

        def errors_text():
            with open(errors) as f:
                return f.read()
        sessions.poll("the background server's note", errors_text,
                      lambda text: "Jexmire forked server to background (" in text)
        other.keys("ifrom other <esc>")
        other.wait_for_text("from other first line")
        self.term.shell("fg")
        self.term.wait_text("from other first line", "the same buffer after fg")
        self.term.command("quit 7")
        self.term.wait_status(7)
        self.assertEqual(self.box.listing(), "S\n")
        self.box.send("S", "kill!")
        self.assertEqual(other.wait_exit(), 0)

    def test_suspend_alone_stops_the_process(self):
        self.start_editor()
        self.term.keys("C-z")
        self.term.wait_text("Stopped", "the shell's job report")
        self.term.shell("fg")
        self.term.wait_text("first line", "the editor again")
        self.term.command("quit 2")
        self.term.wait_status(2)

    def test_local_quit_beside_a_remote_client(self):
        # The background server's note may land after the shell's prompt.
        self.start_editor(redirect=" 2>" + shlex.quote(os.path.join(self.box.work, "errors")))
        other = self.box.client("-c", "S", "-ui", "json")
        other.wait_for(lambda m: m["method"] == "draw", "the other client's first draw")
        self.term.command("quit 3")
        self.term.wait_status(3)
        other.keys("istill here <esc>")
        other.wait_for_text("still here first line")
        self.box.send("S", "kill! 1")
        self.assertEqual(other.wait_exit(), 1)

    def test_piped_input_reaches_the_session(self):
        self.box.start_daemon("S")
        # The command line must not hold the text itself: its echo would pass
        # for the client's drawing, and keys typed before the client set up
        # the terminal reach it as one cooked line.
        self.term.shell('printf "piped %s\\n" text | "$JEX" -c S')
        self.term.wait_screen(lambda screen: screen.split("\n")[0] == "piped text",
                              "the piped text on the client's first line")
        # The session keeps serving commands while that client is attached.
        out = os.path.join(self.box.work, "out")
        self.box.send("S", "evaluate-commands -buffer *stdin-0* %%{write %s}" % shlex.quote(out))
        text = None
        try:
            for _ in sessions.deadline_loop("*stdin-0* written with the piped text"):
                if os.path.exists(out):
                    with open(out) as f:
                        text = f.read()
                    # The stream, then the empty last line a growing buffer keeps.
                    if text == "piped text\n\n":
                        break
        except AssertionError as error:
            raise AssertionError(f"{error}; the file holds {text!r}") from None
        self.term.command("quit 4")
        self.term.wait_status(4)
        self.box.send("S", "kill")

    def test_signals_to_end_keep_modified_buffers(self):
        """A server with its terminal client ends normally on SIGTERM or
        SIGINT, its terminal restored, its unsaved text backed up; also while
        it waits for a shell, which goes with it."""
        for sig, shell in ((signal.SIGTERM, False), (signal.SIGINT, False), (signal.SIGTERM, True)):
            with self.subTest(signal=sig.name, shell=shell):
                name = sig.name.lower() + ("-shell" if shell else "")
                with open(os.path.join(self.box.work, name), "w") as f:
                    f.write("text\n")
                pid_file = os.path.join(self.box.work, name + ".pid")
                self.term.shell(f"sh -c 'echo $$ > {name}.part && mv {name}.part {name}.pid && "
                                f"exec \"$JEX\" -n -s {name} {name}'")
                sessions.poll("the server's process id", lambda: os.path.exists(pid_file), bool)
                self.term.wait_text("text", "the editor")
                self.term.type("imodified")
                self.term.keys("Escape")
                self.term.wait_text("modifiedtext", "the edit")
                if shell:
                    started = os.path.join(self.box.work, name + ".shell")
                    status, _, err = self.box.send(
                        name, f"nop %sh{{ echo $$ > '{started}.part'; "
                              f"mv '{started}.part' '{started}'; sleep 600 }}")
                    self.assertEqual(status, 0, err)
                    shell_pid = int(sessions.poll("the shell's process id",
                                                  lambda: os.path.exists(started) and
                                                  open(started).read(), bool))
                with open(pid_file) as f:
                    os.kill(int(f.read()), sig)
                self.term.wait_status(0)
                if shell:
                    self.assertIsNone(sessions.process_state(shell_pid),
                                      "the shell outlived its session")
                self.assertEqual(self.term.run("display-message", "-p", "-t", "0",
                                               "#{alternate_on}"), "0\n")
                self.assertFalse(os.path.exists(self.box.socket_path(name)))
                backups = [entry for entry in os.listdir(self.box.work)
                           if entry.startswith(f".{name}.jex.")]
                self.assertEqual(len(backups), 1, os.listdir(self.box.work))
                with open(os.path.join(self.box.work, backups[0])) as f:
                    self.assertEqual(f.read(), "modifiedtext\n")

    def test_a_long_piped_line_is_read_while_the_session_serves(self):
        self.box.start_daemon("S")
        # One line of 8 MiB from a file, which never makes the reader wait:
        # read a few KiB at a time into the growing line, it took minutes.
        # The limits only catch a hang: a sanitizer build on a loaded machine
        # takes seconds.
        line = "x" * (8 << 20) + "\n"
        with open(os.path.join(self.box.work, "long"), "w") as f:
            f.write(line)
        self.term.shell('"$JEX" -c S < long')
        self.term.wait_screen(lambda screen: screen.startswith("xxxxxxxx"),
                              "the long line on the client's first line", limit=3 * LIMIT)
        # Every command sent meanwhile is answered; the buffer is written
        # afresh until it holds the whole line.
        for _ in sessions.deadline_loop("*stdin-0* to hold the whole line", 3 * LIMIT):
            text = self.box.fetch("S", lambda path: "evaluate-commands -buffer *stdin-0* "
                                                    "%%{write %s}" % shlex.quote(path), "*stdin-0*")
            # The stream, then the empty last line a growing buffer keeps.
            if text == line + "\n":
                break
            self.assertLess(len(text), len(line) + 1, "*stdin-0* holds more than was sent")
        self.term.command("quit 4")
        self.term.wait_status(4)
        self.box.send("S", "kill")


class ClientSignals(unittest.TestCase):
    def setUp(self):
        self.box = sessions.Box()
        self.addCleanup(self.box.cleanup)

    def test_terminal_client_ends_on_sigterm(self):
        """The report names the signal; the client restores the terminal and
        ends at once, asking nothing. A plain sh runs it: an interactive
        bash would restore the terminal's modes itself."""
        self.box.start_daemon("S")
        work = self.box.work
        files = {name: os.path.join(work, name) for name in ("pid", "status", "before", "after")}
        script = ('stty -g > before; '
                  'sh -c \'echo $$ > pid.part && mv pid.part pid && exec "$JEX" -c S\'; '
                  'echo $? > status.part; stty -g > after; mv status.part status; exec sleep 600')
        term = Terminal(self, self.box, "sh -c " + shlex.quote(script))

        def read(name):
            with open(files[name]) as f:
                return f.read()

        sessions.poll("the client's process id", lambda: os.path.exists(files["pid"]), bool)
        pid = int(read("pid"))

        def end_client():
            if os.path.exists(files["status"]):
                return  # ended, and its id may be another process's now
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.addCleanup(end_client)
        term.wait_text("*scratch*", "the client's mode line")
        os.kill(pid, signal.SIGTERM)
        try:
            sessions.poll("the client to end", lambda: os.path.exists(files["status"]), bool)
        except AssertionError as error:
            raise AssertionError(f"{error}; the screen shows:\n{term.screen()}") from None
        # Ended by abort.
        self.assertEqual(read("status"), f"{128 + signal.SIGABRT}\n")
        self.assertEqual(read("after"), read("before"))
        self.assertEqual(term.run("display-message", "-p", "-t", "0", "#{alternate_on}"), "0\n")
        term.wait_text("Received SIGTERM, exiting.", "the report")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
