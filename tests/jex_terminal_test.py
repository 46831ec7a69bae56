#!/usr/bin/env python3
"""The jex program in a real terminal (tmux, 80x24, C.UTF-8): open a file,
type text, write it with :write and leave with :quit; :quit 3 gives status 3;
:quit on a modified buffer is refused with its message on the status line and
:quit! leaves; :kill 4 gives status 4; an error goes after the next key; the
command prompt and insert completion show their menus; a file opened through
:edit and Tab completion, a search previewed, cancelled and confirmed, the
buffer filtered through sort and written, a completed insertion repeated with
'.', and a shell expansion typed on the : line that completion and help
never run. Usage: jex_terminal_test.py JEX"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_processes  # noqa: E402  (marks what the tests start, before they start it)

JEX = os.path.abspath(sys.argv.pop(1))


class Terminal:
    def __init__(self, test, content):
        self.dir = tempfile.mkdtemp(prefix="jex-term-")
        test.addCleanup(self.close)
        for name in ("home", "runtime"):
            os.makedirs(os.path.join(self.dir, name))
        open(os.path.join(self.dir, "runtime", "jexrc"), "w").close()
        self.file = os.path.join(self.dir, "f")
        with open(self.file, "w") as f:
            f.write(content)
        self.status_file = os.path.join(self.dir, "status")
        self.tmux = ["tmux", "-S", os.path.join(self.dir, "tmux.sock")]
        env = dict(os.environ, TERM="xterm-256color", LC_ALL="C.UTF-8",
                   HOME=os.path.join(self.dir, "home"),
                   JEXMIRE_RUNTIME=os.path.join(self.dir, "runtime"))
        self.env = env
        script = (f"cd {shlex.quote(self.dir)}; {shlex.quote(JEX)} f; "
                  f"echo $? > status.tmp; mv status.tmp status; sleep 60")
        self.run("-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "24",
                 "sh -c " + shlex.quote(script))
        self.wait_screen(lambda screen: content.split("\n")[0] in screen, "the file's text")

    def run(self, *args):
        # tmux answers at once, unless the machine is starved: a bound for
        # hangs, not a measure (capture-pane took over 20 s at a load of 600).
        return subprocess.run(self.tmux + list(args), env=self.env, check=True, timeout=60,
                              capture_output=True, text=True).stdout

    def keys(self, *keys):
        self.run("send-keys", "-t", "0", *keys)

    def type(self, text):
        self.run("send-keys", "-t", "0", "-l", text)

    def screen(self):
        return self.run("capture-pane", "-p", "-t", "0")

    def styled_screen(self):
        return self.run("capture-pane", "-p", "-e", "-t", "0")

    def wait_screen(self, predicate, what, limit=20.0):
        deadline = time.monotonic() + limit
        screen = ""
        while time.monotonic() < deadline:
            screen = self.screen()
            if predicate(screen):
                return screen
            time.sleep(0.05)
        raise AssertionError(f"waited {limit}s for {what}; the screen shows:\n{screen}")

    def wait_styled(self, predicate, what, limit=20.0):
        """Waits for the screen with its colours: the predicate is given the
        rows as lists of (text, has a background) runs."""
        deadline = time.monotonic() + limit
        screen = ""
        while time.monotonic() < deadline:
            screen = self.styled_screen()
            if predicate([runs(row) for row in screen.rstrip("\n").split("\n")]):
                return screen
            time.sleep(0.05)
        raise AssertionError(f"waited {limit}s for {what}; the screen shows:\n"
                             + self.screen() + "\nwith colours:\n" + repr(screen))

    def wait_file(self, expected, what, limit=20.0, path=None):
        """Waits until the file (by default the one the editor opened) holds
        exactly `expected`."""
        deadline = time.monotonic() + limit
        content = None
        while time.monotonic() < deadline:
            try:
                with open(path or self.file) as f:
                    content = f.read()
            except FileNotFoundError:
                content = None
            if content == expected:
                return
            time.sleep(0.05)
        raise AssertionError(f"waited {limit}s for {what}: {expected!r}; the file holds "
                             f"{content!r}; the screen shows:\n" + self.screen())

    def escape(self):
        """Escape, then a wait until the mode line shows normal mode again
        (the selection count, without "insert" or a menu's "enter key"): an
        Escape read together with the next key is that key with Alt."""
        self.keys("Escape")
        self.wait_screen(lambda screen: re.search(r"\d+ sels?\b", last_row(screen))
                         and not re.search(r"\binsert \d+ sels?\b", last_row(screen)),
                         "the mode line of normal mode after Escape")

    def leave_insert(self):
        self.escape()

    def command(self, text):
        self.type(":")
        self.wait_screen(lambda screen: screen.rstrip("\n").split("\n")[-1].startswith(":"),
                         "the : prompt")
        self.type(text)
        self.keys("Enter")

    def status(self, limit=20.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if os.path.exists(self.status_file):
                with open(self.status_file) as f:
                    return int(f.read())
            time.sleep(0.05)
        raise AssertionError(f"jex still running after {limit}s; the screen shows:\n"
                             + self.screen())

    def read(self):
        with open(self.file) as f:
            return f.read()

    def close(self):
        # Killed rather than hung up: an editor that the closing terminal
        # hangs up still runs its exit checks (a sanitizer's leak check can
        # spin for minutes), and nobody would read what they print.
        test_processes.end_all(grace=0)
        subprocess.run(self.tmux + ["kill-server"], env=self.env, capture_output=True,
                       timeout=20)
        shutil.rmtree(self.dir, ignore_errors=True)


SGR = re.compile(r"\x1b\[([0-9;]*)m")


def runs(row):
    """A row captured with its escapes as (text, has a background) runs."""
    result = []
    background = False
    pos = 0
    for match in SGR.finditer(row):
        if match.start() > pos:
            result.append((row[pos:match.start()], background))
        params = match.group(1).split(";") if match.group(1) else ["0"]
        i = 0
        while i < len(params):
            code = int(params[i] or 0)
            if code in (38, 48, 58):
                # An extended colour: 5;N or 2;R;G;B follow.
                if code == 48:
                    background = True
                i += 3 if params[i + 1:i + 2] == ["5"] else 5
                continue
            if code == 0 or code == 49:
                background = False
            elif 40 <= code <= 47 or 100 <= code <= 107:
                background = True
            i += 1
        pos = match.end()
    if pos < len(row):
        result.append((row[pos:], background))
    return result


def plain(row_runs):
    return "".join(text for text, _ in row_runs)


def highlighted(row_runs):
    """The text of a row drawn on a background: selections and cursors."""
    return "".join(text for text, background in row_runs if background)


class EditWriteQuit(unittest.TestCase):
    def test_type_write_quit(self):
        term = Terminal(self, "world\n")
        term.keys("i")
        term.type("hello ")
        term.wait_screen(lambda screen: "hello world" in screen, "the typed text")
        term.leave_insert()
        term.command("write")
        term.command("quit")
        self.assertEqual(term.status(), 0)
        self.assertEqual(term.read(), "hello world\n")

    def test_quit_with_a_status(self):
        term = Terminal(self, "text\n")
        term.command("quit 3")
        self.assertEqual(term.status(), 3)

    def test_quit_refused_on_a_modified_buffer(self):
        term = Terminal(self, "text\n")
        term.keys("i")
        term.type("x")
        term.wait_screen(lambda screen: "xtext" in screen, "the typed text")
        term.leave_insert()
        term.command("quit")
        term.wait_screen(lambda screen: "1 modified buffers remaining: [f]" in screen,
                         "the refusal")
        term.command("quit!")
        self.assertEqual(term.status(), 0)
        self.assertEqual(term.read(), "text\n")

    def test_kill_with_a_status(self):
        term = Terminal(self, "text\n")
        term.command("kill 4")
        self.assertEqual(term.status(), 4)


class ClientDisplay(unittest.TestCase):
    def test_error_cleared_after_the_next_key(self):
        term = Terminal(self, "text\n")
        term.command("nonexistent")
        term.wait_screen(lambda screen: "no such command" in screen, "the error message")
        term.keys("l")
        term.wait_screen(lambda screen: "no such command" not in screen,
                         "the error to go after a key")

    def test_command_prompt_shows_its_completion_menu(self):
        term = Terminal(self, "text\n")
        term.type(":")
        term.wait_screen(lambda screen: screen.rstrip("\n").split("\n")[-1].startswith(":"),
                         "the : prompt")
        term.type("write-")
        term.wait_screen(lambda screen: "write-all" in screen and "write-quit" in screen,
                         "the completion menu")
        term.keys("Escape")
        term.wait_screen(lambda screen: "write-all" not in screen, "the menu to go")
        term.command("quit")
        self.assertEqual(term.status(), 0)

    def test_insert_completion_menu(self):
        term = Terminal(self, "banana\n")
        term.keys("o")
        term.type("ba")
        # Chosen at once, before or after the idle completion: the menu
        # stays under the completed word either way.
        term.keys("C-n")
        term.wait_screen(lambda screen: screen.split("\n")[1].startswith("banana")
                         and screen.split("\n")[2].startswith("banana"),
                         "the completed word with the menu under it")
        term.keys("Escape")
        term.wait_screen(lambda screen: screen.split("\n")[2].startswith("~"),
                         "the menu to go")


def last_row(screen):
    return screen.rstrip("\n").split("\n")[-1]


class PromptsAndCompletion(unittest.TestCase):
    def test_edit_a_file_picked_by_tab(self):
        term = Terminal(self, "text\n")
        with open(os.path.join(term.dir, "other file.txt"), "w") as f:
            f.write("other content\n")
        term.type(":")
        term.wait_screen(lambda screen: last_row(screen).startswith(":"), "the : prompt")
        term.type("ed")
        term.keys("Tab")
        # The menu takes as many rows above the prompt as the candidates need.
        term.wait_screen(lambda screen: last_row(screen).startswith(":edit")
                         and "edit!" in "\n".join(screen.rstrip("\n").split("\n")[-5:-1]),
                         "the command completed and its candidates above the prompt")
        term.type(" oth")
        term.keys("Tab")
        term.wait_screen(lambda screen: "other file.txt" in last_row(screen),
                         "the file name completed on the prompt")
        term.keys("Enter")
        term.wait_screen(lambda screen: screen.startswith("other content\n")
                         and not last_row(screen).startswith(":"),
                         "the picked file opened in place of f")
        term.command("quit")
        self.assertEqual(term.status(), 0)

    def test_typing_a_shell_expansion_runs_no_shell(self):
        term = Terminal(self, "text\n")
        marker = os.path.join(term.dir, "P")
        line = "nop %sh{touch P}"
        term.type(":")
        term.wait_screen(lambda screen: last_row(screen).startswith(":"), "the : prompt")
        for end in range(1, len(line) + 1):
            term.type(line[end - 1])
            # The capture drops trailing blanks.
            term.wait_screen(lambda screen: last_row(screen).startswith(":" + line[:end].rstrip()),
                             f"{line[:end]!r} on the prompt")
            # Room for the idle pass to complete and show help for this
            # text; the check below holds however many passes ran.
            time.sleep(0.06)
        term.keys("Tab")
        term.keys("Escape")
        term.wait_screen(lambda screen: not last_row(screen).startswith(":"), "the prompt to go")
        self.assertFalse(os.path.exists(marker), "completing or describing the line ran it")
        # Run for real, the same line does make the file.
        term.command(line)
        deadline = time.monotonic() + 20
        while not os.path.exists(marker) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(marker), "the line run with Return made no file; screen:\n"
                        + term.screen())
        term.command("quit")
        self.assertEqual(term.status(), 0)

    def test_search_previews_restores_and_keeps(self):
        term = Terminal(self, "".join(f"line {i}\n" for i in range(1, 60))
                        + "the target here\nend\n")
        target = lambda rows: next((row for row in rows if plain(row) == "the target here"), None)
        term.type("/")
        term.wait_screen(lambda screen: last_row(screen).startswith("search:"), "the / prompt")
        term.type("targ")
        # While the prompt is open the view scrolls to the match and the
        # selection covers it.
        term.wait_styled(lambda rows: plain(rows[-1]).startswith("search:targ")
                         and target(rows) is not None and highlighted(target(rows)) == "targ",
                         "the previewed match selected while typing")
        term.keys("Escape")
        term.wait_styled(lambda rows: plain(rows[0]) == "line 1" and highlighted(rows[0]) == "l"
                         and not plain(rows[-1]).startswith("search:"),
                         "the first line in view with its selection back after Escape")
        term.type("/")
        term.wait_screen(lambda screen: last_row(screen).startswith("search:"), "the / prompt")
        term.type("targ")
        term.keys("Enter")
        term.wait_styled(lambda rows: not plain(rows[-1]).startswith("search:")
                         and target(rows) is not None and highlighted(target(rows)) == "targ",
                         "the match kept selected after Return")
        term.command("quit")
        self.assertEqual(term.status(), 0)

    def test_buffer_filtered_through_sort_and_written(self):
        content = ("pear\n'quoted' \"double\" \\back\n$(touch P)\n\tindented\n\u00c9clair\n"
                   "apple\npear\n\nZebra\n\u65e5\u672c\n")
        term = Terminal(self, content)
        expected = subprocess.run(["sort"], input=content.encode(), capture_output=True,
                                  check=True, timeout=20,
                                  env=dict(os.environ, LC_ALL="C.UTF-8")).stdout.decode()
        self.assertNotEqual(expected, content)
        term.type("%|")
        term.wait_screen(lambda screen: last_row(screen).startswith("pipe:"), "the | prompt")
        term.type("sort")
        term.keys("Enter")
        first = expected.split("\n")[0]
        term.wait_screen(lambda screen: screen.split("\n")[0] == first
                         and not last_row(screen).startswith("pipe:"),
                         f"the sorted text, {first!r} first")
        term.command("write")
        term.wait_file(expected, "the sorted text written")
        term.command("quit")
        self.assertEqual(term.status(), 0)
        self.assertFalse(os.path.exists(os.path.join(term.dir, "P")))

    def test_completed_insertion_repeated_elsewhere(self):
        term = Terminal(self, "foobar\nx\n")
        rows = lambda screen: screen.split("\n")
        term.keys("o")
        term.type("fo")
        term.keys("C-n")
        term.wait_screen(lambda screen: rows(screen)[1] == "foobar"
                         and rows(screen)[2].startswith("foobar"),
                         "the completed word with the menu under it")
        term.keys("Escape")
        term.wait_screen(lambda screen: rows(screen)[2] == "x", "the menu to go")
        term.keys("j", ".")
        term.wait_screen(lambda screen: rows(screen)[3] == "foobar",
                         "the insertion repeated on a new line under x")
        term.command("write")
        term.wait_file("foobar\nfoobar\nx\nfoobar\n", "the two insertions written")
        term.command("quit")
        self.assertEqual(term.status(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
