#!/usr/bin/env python3
"""The configuration commands in a real terminal (tmux, 80x24, C.UTF-8) with
the fixture start-up script tests/config_commands.jexrc: a face and the
whitespace highlighter drawn, then gone after :remove-highlighter; the help
and completion of :set-option; a locked user mode's help after the idle
time; a user mapping replaying itself shows its depth error and editing goes
on. Usage: config_commands_terminal_test.py JEX"""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jex_terminal_test  # noqa: E402  (takes JEX from the command line)
from jex_terminal_test import Terminal  # noqa: E402

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "config_commands.jexrc")


class FixtureTerminal(Terminal):
    """A terminal whose jex sources the fixture; `extra` is appended."""

    def __init__(self, test, content, extra=""):
        self.fixture = FIXTURE
        self.extra = extra
        super().__init__(test, content)

    def run(self, *args):
        # The fixture goes in place before tmux starts jex.
        if args and args[0] == "-f" and "new-session" in args:
            with open(FIXTURE) as f, \
                    open(os.path.join(self.dir, "runtime", "jexrc"), "w") as out:
                out.write(f.read() + self.extra)
        return super().run(*args)


def last_row(screen):
    return screen.rstrip("\n").split("\n")[-1]


class Display(unittest.TestCase):
    def test_whitespace_and_face_highlighters_then_removed(self):
        extra = "add-highlighter global/red fill TestBase\n"
        term = FixtureTerminal(self, "x\n\ty\n", extra)
        # The tab shows as '>' (the global show-whitespaces -tab), the text on
        # TestBase's red foreground (31) and blue background (44).
        term.wait_screen(lambda s: s.split("\n")[1].startswith(">"), "the tab drawn as '>'")
        # tmux writes a colour once and keeps it for the cells after it.
        styled = term.styled_screen().split("\n")
        self.assertRegex(styled[0], r"\x1b\[[0-9;]*44[0-9;]*m", styled)
        self.assertRegex(styled[1], r"\x1b\[[0-9;]*31[0-9;]*m", styled)
        term.command("remove-highlighter global/ws")
        term.wait_screen(lambda s: s.split("\n")[1].startswith(" "), "the tab drawn blank again")
        term.command("remove-highlighter global/red")
        deadline = time.monotonic() + 20
        while re.search(r"\x1b\[[0-9;]*31[0-9;]*m", "".join(term.styled_screen().split("\n")[:2])):
            self.assertLess(time.monotonic(), deadline, "TestBase's red still drawn")
            time.sleep(0.05)


class Prompt(unittest.TestCase):
    def test_set_option_help_names_then_value(self):
        term = FixtureTerminal(self, "text\n")
        term.type(":")
        term.wait_screen(lambda s: last_row(s).startswith(":"), "the : prompt")
        term.type("set-option global tabstop ")
        term.wait_screen(lambda s: "size of a tab character" in s, "tabstop's help")
        term.keys("C-u")
        term.type("set-option global o_st")
        term.keys("Tab")
        term.wait_screen(lambda s: "o_str" in last_row(s) or "o_strs" in last_row(s),
                         "the option names offered")
        term.escape()
        term.type(":")
        term.wait_screen(lambda s: last_row(s).startswith(":"), "the : prompt")
        term.type("set-option global o_int ")
        term.keys("Tab")
        term.wait_screen(lambda s: re.search(r"o_int '?10'?", last_row(s)), "o_int's value")
        term.keys("Escape")


class UserModes(unittest.TestCase):
    def test_locked_user_mode_shows_its_docstrings(self):
        term = FixtureTerminal(self, "text\n")
        term.command("enter-user-mode -lock testmode")
        term.wait_screen(lambda s: "log from the test mode" in s and "testmode (lock)" in s,
                         "the locked mode's help")
        term.keys("Escape")
        term.wait_screen(lambda s: "log from the test mode" not in s, "the help gone")

    def test_a_self_replaying_mapping_stops_with_its_error(self):
        term = FixtureTerminal(self, "text\n", "map global user a '<space>a'\n")
        term.keys("Space")
        term.keys("a")
        term.wait_screen(lambda s: "maximum nested key handling depth hit" in s,
                         "the depth error")
        term.type("iok")
        term.leave_insert()
        term.command("write")
        term.wait_file("oktext\n", "the text typed after the error")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=1)
