#!/usr/bin/env python3
"""The jex program in a real terminal (tmux, 80x24, C.UTF-8): open a file,
type text, write it with :write and leave with :quit; :quit 3 gives status 3;
:quit on a modified buffer is refused with its message on the status line and
:quit! leaves; :kill 4 gives status 4; an error goes after the next key; the
command prompt and insert completion show their menus. Usage: jex_terminal_test.py JEX"""
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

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
        return subprocess.run(self.tmux + list(args), env=self.env, check=True, timeout=20,
                              capture_output=True, text=True).stdout

    def keys(self, *keys):
        self.run("send-keys", "-t", "0", *keys)

    def type(self, text):
        self.run("send-keys", "-t", "0", "-l", text)

    def screen(self):
        return self.run("capture-pane", "-p", "-t", "0")

    def wait_screen(self, predicate, what, limit=20.0):
        deadline = time.monotonic() + limit
        screen = ""
        while time.monotonic() < deadline:
            screen = self.screen()
            if predicate(screen):
                return screen
            time.sleep(0.05)
        raise AssertionError(f"waited {limit}s for {what}; the screen shows:\n{screen}")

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
        subprocess.run(self.tmux + ["kill-server"], env=self.env, capture_output=True,
                       timeout=20)
        shutil.rmtree(self.dir, ignore_errors=True)


class EditWriteQuit(unittest.TestCase):
    def test_type_write_quit(self):
        term = Terminal(self, "world\n")
        term.keys("i")
        term.type("hello ")
        term.keys("Escape")
        term.wait_screen(lambda screen: "hello world" in screen, "the typed text")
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
        term.keys("Escape")
        term.wait_screen(lambda screen: "xtext" in screen, "the typed text")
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
        # The menu the idle completion opens first, then a candidate chosen
        # from it.
        term.wait_screen(lambda screen: screen.split("\n")[1].startswith("ba")
                         and screen.split("\n")[2].startswith("banana"),
                         "the completion menu under the typed word")
        term.keys("C-n")
        term.wait_screen(lambda screen: screen.split("\n")[1].startswith("banana")
                         and screen.split("\n")[2].startswith("banana"),
                         "the completed word with the menu under it")
        term.keys("Escape")
        term.wait_screen(lambda screen: screen.split("\n")[2].startswith("~"),
                         "the menu to go")


if __name__ == "__main__":
    unittest.main(verbosity=2)
