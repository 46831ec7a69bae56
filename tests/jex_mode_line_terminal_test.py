#!/usr/bin/env python3
"""The mode line and the script prompts of jex in a real terminal (tmux, 80x24,
C.UTF-8): the default mode line of `jex f` and its flags, buffer names with
braces shown literally, a prompt whose candidates come from a shell script
as it prints them, the busy message of a slow echo -to-file and of a slow
shell in the mode line itself, which runs once per draw, a redraw that the
mode line's shell asks for following the running one, and control-c
ending an echo -to-file to a fifo that nobody reads.
Usage: jex_mode_line_terminal_test.py JEX"""
import os
import re
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jex_terminal_test import Terminal  # noqa: E402  (takes JEX from argv)


def last_row(screen):
    return screen.rstrip("\n").split("\n")[-1]


class ModeLine(unittest.TestCase):
    def wait_mode_line(self, term, pattern, what):
        return term.wait_screen(lambda screen: re.search(pattern, last_row(screen)), what)

    def test_default_mode_line_and_flags(self):
        term = Terminal(self, "text\n")
        self.wait_mode_line(term, r"f 1:1 +1 sel - client\d*@\[\d+\]$", "the default mode line")
        term.keys("i")
        term.type("x")
        term.wait_screen(lambda screen: "xtext" in screen, "the typed text")
        term.leave_insert()
        self.wait_mode_line(term, r"f 1:2 \[\+\] 1 sel - ", "the modified flag")
        term.keys("Q")
        self.wait_mode_line(term, r"\[\+\]\[recording \(@\)\] ", "the recording flag")
        term.keys("Q")
        self.wait_mode_line(term, r"f 1:2 \[\+\] 1 sel", "the recording flag to go")
        term.command("edit -scratch s")
        self.wait_mode_line(term, r"s 1:1 \[scratch\] 1 sel", "the scratch flag")
        term.command("buffer *debug*")
        self.wait_mode_line(term, r"\*debug\* \d+:1 \[debug\]\[readonly\] 1 sel",
                            "the debug buffer's flags")
        term.command("buffer s")
        term.command("rename-buffer a{Error}b\\{c")
        self.wait_mode_line(term, r"a\{Error\}b\\\{c 1:1 \[scratch\] ", "the name as it is")

    def test_prompt_candidates_from_a_script(self):
        term = Terminal(self, "text\n")
        flag = os.path.join(term.dir, "go")
        term.command("prompt -menu -shell-script-candidates %{ printf 'apple\\ncherry\\n'; "
                     f"while [ ! -e {flag} ]; do sleep 0.05; done; echo banana }} "
                     "pick: %{ echo -to-file picked %val{text} }")
        term.wait_screen(lambda screen: "apple" in screen and "cherry" in screen,
                         "the first candidates")
        self.assertNotIn("banana", term.screen())
        open(flag, "w").close()
        term.wait_screen(lambda screen: "banana" in screen, "the late candidate")
        term.type("ch")
        term.wait_screen(lambda screen: "cherry" in screen and "apple" not in screen
                         and "banana" not in screen, "the menu to narrow")
        term.keys("Enter")
        # The file exists before its text is written: wait for the text.
        term.wait_file("cherry", "the picked candidate", path=os.path.join(term.dir, "picked"))

    def test_slow_echo_to_a_fifo_shows_its_busy_message(self):
        term = Terminal(self, "text\n")
        fifo = os.path.join(term.dir, "fifo")
        os.mkfifo(fifo)
        term.command("echo -to-file fifo hello")
        # Nobody reads the fifo until the message is on screen, however slow
        # the editor is to show it.
        term.wait_screen(lambda screen: "waiting while writing to 'fifo' (1s)" in screen,
                         "the busy message")
        received = []

        def reader():
            with open(fifo) as f:
                received.append(f.read())

        thread = threading.Thread(target=reader, daemon=True)
        thread.start()
        thread.join(timeout=20)
        self.assertEqual(received, ["hello"], "the fifo's reader still waits after 20s")
        term.wait_screen(lambda screen: "waiting" not in screen and " 1 sel - " in screen,
                         "the status as it was, beside the mode line")

    def test_slow_mode_line_shell_runs_once_per_draw(self):
        """The busy message of the mode line's own shell is shown without
        drawing the mode line again, which would start that shell again under
        the waiting one, without end."""
        term = Terminal(self, "text\n")
        count = os.path.join(term.dir, "ml.count")

        def runs():
            try:
                with open(count) as f:
                    return f.read().count("run")
            except FileNotFoundError:
                return 0
        # Each run waits for the test's go file (30 s at most).
        term.command("set-option global modelinefmt %{%sh{ echo run >> ml.count; i=0; "
                     "while [ ! -e go ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; "
                     "echo ML }}")
        try:
            term.wait_screen(lambda s: "waiting for shell command to finish (2s)" in s,
                             "the busy message of the mode line's shell")
        except AssertionError as error:
            raise AssertionError(f"{error}\nthe shell ran {runs()} times") from None
        self.assertEqual(runs(), 1, "the mode line's shell started under its own wait")
        open(os.path.join(term.dir, "go"), "w").close()
        term.wait_screen(lambda s: last_row(s).endswith("ML") and "waiting" not in s,
                         "the mode line drawn and the busy message gone")
        settled = runs()
        # Keys and :quit! are still served; each key's draw runs the shell
        # once: ':' and the five letters (Enter ends the client).
        term.command("quit!")
        self.assertEqual(term.status(), 0)
        self.assertLessEqual(runs() - settled, 6, "mode line shells beyond one per draw")

    def test_mode_line_shell_asking_for_a_redraw(self):
        """The redraw that the mode line's shell asks for follows the running
        one instead of starting under it, where it would run the shell again
        while it waits; keys are served between the redraws. A shell started
        while another holds the lock directory notes it in the file nested;
        the first one waits 2 s for such a shell."""
        term = Terminal(self, "text\n")
        runs = os.path.join(term.dir, "runs")
        term.command("set-option global modelinefmt %{%sh{ echo run >> runs; "
                     "if mkdir lk 2>/dev/null; then "
                     "echo \"execute-keys <c-l>\" > \"$jex_command_fifo\"; "
                     "if [ ! -e waited ]; then touch waited; i=0; "
                     "while [ ! -e nested ] && [ $i -lt 40 ]; do sleep 0.05; i=$((i+1)); done; "
                     "fi; rmdir lk; else touch nested; fi; echo ML }}")

        def count():
            try:
                with open(runs) as f:
                    return f.read().count("run")
            except FileNotFoundError:
                return 0
        deadline = time.monotonic() + 20
        while count() < 3:
            self.assertLess(time.monotonic(), deadline, "three redraws, each asked for by the last")
            time.sleep(0.05)
        term.command("quit!")
        self.assertEqual(term.status(), 0)
        self.assertFalse(os.path.exists(os.path.join(term.dir, "nested")),
                         "a redraw started under the running one")

    def test_control_c_cancels_echo_to_a_fifo_nobody_reads(self):
        term = Terminal(self, "text\n")
        fifo = os.path.join(term.dir, "fifo")
        os.mkfifo(fifo)
        # Should the write be stuck, a reader opened now lets it end.
        self.addCleanup(lambda: os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)))
        term.command("echo -to-file fifo hello")
        term.wait_screen(lambda screen: "waiting while writing to 'fifo' (1s)" in screen,
                         "the busy message")
        term.keys("C-c")
        term.wait_screen(lambda screen: "'echo': cancellation requested" in last_row(screen),
                         "the command's error")
        term.command("echo still here")
        term.wait_screen(lambda screen: last_row(screen).startswith("still here"),
                         "the session going on")


def descendants(pid):
    """Every process below pid, as (pid, command) pairs."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append((int(entry), comm))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child[0])
    return found


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class EndlessScript(unittest.TestCase):
    def test_endless_candidates_script_leaves_the_editor_answering(self):
        term = Terminal(self, "text\n")
        pane_pid = int(term.run("display-message", "-p", "-t", "0", "#{pane_pid}").strip())
        jex = [pid for pid, comm in descendants(pane_pid) if comm == "jex"]
        self.assertEqual(len(jex), 1, descendants(pane_pid))
        jex = jex[0]
        term.command("prompt -shell-script-candidates yes pick: nop")
        term.wait_screen(lambda screen: last_row(screen).startswith("pick:"), "the prompt")
        term.type("y")
        term.wait_screen(lambda screen: last_row(screen).startswith("pick:y"), "the typed text")
        # About a second in a sanitizer build on a loaded machine; without a
        # bound on each read it never closes, which the usual limit tells.
        term.keys("Escape")
        term.wait_screen(lambda screen: not last_row(screen).startswith("pick:"),
                         "the prompt to close")
        deadline = time.monotonic() + 20
        while any(comm == "yes" for _, comm in descendants(jex)):
            self.assertLess(time.monotonic(), deadline, "a yes process is left")
            time.sleep(0.05)
        self.assertLess(rss_kib(jex), 512 * 1024)


if __name__ == "__main__":
    unittest.main(verbosity=2)
