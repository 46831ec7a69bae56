#!/usr/bin/env python3
"""Highlighters whose shell sends commands back while the window draws, in a
real terminal (tmux, 80x24, C.UTF-8): an edit of the drawn buffer is refused
(with its reason in *debug*) while j and k go on; a highlighter that removes
itself leaves its sibling drawn and its removal is drawn at once; a shell
slower than the busy message's second shows that message without drawing the
window again under the running highlighter.
Usage: jex_highlight_terminal_test.py JEX"""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jex_terminal_test import Terminal  # noqa: E402  (takes JEX from argv)

C_FILE = """#include <stdio.h>
static const char* s = "hello";
int main(void)
{
    int a = 1;
    int b = 2;
    printf("%d\\n", a + b);
    return 0;
}
"""

YELLOW = r"\x1b\[[0-9;]*33[0-9;]*m"
GREEN = r"\x1b\[[0-9;]*32[0-9;]*m"


def last_row(screen):
    return screen.rstrip("\n").split("\n")[-1]


def source(term, text):
    """Runs the commands of `text` from a file: one redraw follows them all."""
    with open(os.path.join(term.dir, "hl.jex"), "w") as f:
        f.write(text)
    term.command("source hl.jex")


def coloured(styled_row, pattern, text):
    """Whether `text` follows the colour escape `pattern` in the row."""
    return re.search(pattern + re.escape(text), styled_row) is not None


def wait_row(term, index, predicate, what, limit=20.0):
    """Waits for the row `index` of the screen, with its colour escapes."""
    deadline = time.monotonic() + limit
    row = ""
    while time.monotonic() < deadline:
        row = term.styled_screen().split("\n")[index]
        if predicate(row):
            return row
        time.sleep(0.05)
    raise AssertionError(f"waited {limit}s for {what}; the row shows {row!r}")


class CommandsFromDrawingShells(unittest.TestCase):
    def test_edit_of_the_drawn_buffer_is_refused(self):
        term = Terminal(self, C_FILE)
        source(term, "add-highlighter window/r regions\n"
                     "add-highlighter window/r/s region %{\"} %{\"} dynregex "
                     "%{%sh{ echo \"execute-keys -draft %{gjxd}\" > \"$jex_command_fifo\"; "
                     "echo l }} 0:yellow\n")
        for key, line in (("j", 2), ("j", 3), ("k", 2), ("j", 3), ("k", 2), ("k", 1)):
            term.keys(key)
            term.wait_screen(lambda s, line=line: re.search(rf" f {line}:1 ", last_row(s)),
                             f"the cursor on line {line}")
        self.assertEqual(term.screen().split("\n")[8], "}",
                         "the last line, deleted under the drawing")
        wait_row(term, 1, lambda row: coloured(row, YELLOW, "ll"), "the string's l's in yellow")
        term.command("buffer *debug*")
        # Cut at the window's 80 columns.
        term.wait_screen(lambda s: "shell: 1:1: 'execute-keys': buffer cannot change while i"
                         in s, "the refusal in *debug*")

    def test_highlighter_removing_itself(self):
        term = Terminal(self, "foo bar baz\n")
        source(term, "add-highlighter window/d dynregex %{%sh{ echo \"remove-highlighter "
                     "window/d\" > \"$jex_command_fifo\"; echo baz }} 0:yellow\n"
                     "add-highlighter window/b regex bar 0:green\n")
        # No key after the removal: the redraw it asks for comes by itself.
        wait_row(term, 0, lambda row: coloured(row, GREEN, "bar") and not re.search(YELLOW, row),
                 "bar in green and baz no longer yellow")

    def test_busy_message_while_a_highlighter_waits(self):
        term = Terminal(self, "hello\n")
        go = os.path.join(term.dir, "go")
        runs = os.path.join(term.dir, "runs")
        # The shell waits for the test to see the busy message (30 s at most).
        source(term, "add-highlighter window/d dynregex %{%sh{ echo run >> runs; i=0; "
                     "while [ ! -e go ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; "
                     "echo l }} 0:yellow\n")
        term.wait_screen(lambda s: "waiting for shell command to finish (1s)" in s,
                         "the busy message of the highlighter's shell")
        with open(runs) as f:
            self.assertEqual(f.read(), "run\n", "the window drawn again under the highlighter")
        open(go, "w").close()
        wait_row(term, 0, lambda row: coloured(row, YELLOW, "ll"), "the l's in yellow")
        term.wait_screen(lambda s: "waiting" not in s, "the busy message to go")


if __name__ == "__main__":
    unittest.main(verbosity=2)
