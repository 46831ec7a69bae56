#!/usr/bin/env python3
"""Text objects in a real terminal (tmux, 80x24, C.UTF-8): the object menu's
help box, an inner parenthesis block erased, a word with its blank changed,
a custom pair typed at its prompt, the error when nothing is found, then the
file written and checked. Usage: jex_objects_terminal_test.py JEX"""
import os
import sys
import unittest

# The terminal driver of the editor's terminal tests reads JEX from argv.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jex_terminal_test as terminal  # noqa: E402


def highlighted_on(row):
    """The selected text the screen's row shows."""
    return lambda rows: terminal.highlighted(rows[row]) if row < len(rows) else ""


class ObjectMenu(unittest.TestCase):
    def test_objects_edit_the_file(self):
        term = terminal.Terminal(self, 'f(a, (b c), "x\\"y")\nnaïve 中文 (z)\n')

        def search(text, row):
            term.type("/" + text)
            term.keys("Enter")
            term.wait_styled(lambda rows: highlighted_on(row)(rows) == text,
                             f"{text!r} selected on row {row}")

        search("b", 0)
        term.keys("M-i")
        term.wait_screen(lambda screen: "select inner surrounding object" in screen
                         and "parenthesis block" in screen, "the object menu's help box")
        term.type("b")
        term.wait_styled(lambda rows: highlighted_on(0)(rows) == "b c", "the inner block")
        term.type("d")
        term.wait_screen(lambda screen: 'f(a, (), "x\\"y")' in screen, "the block erased")

        search("中", 1)
        term.keys("M-a")
        term.type("w")
        term.wait_styled(lambda rows: highlighted_on(1)(rows) == "中文 ", "the word and its blank")
        term.type("cX")
        term.wait_screen(lambda screen: "naïve X(z)" in screen, "the word changed")
        term.leave_insert()

        search("z", 1)
        term.keys("M-i")
        term.wait_screen(lambda screen: "parenthesis block" in screen, "the object menu")
        term.type("c")
        term.wait_screen(lambda screen: "object desc:" in screen, "the custom object prompt")
        term.type("\\(,\\)")
        term.keys("Enter")
        term.type("d")
        term.wait_screen(lambda screen: "naïve X()" in screen, "the custom pair's inside erased")

        term.keys("M-i")
        term.wait_screen(lambda screen: "parenthesis block" in screen, "the object menu")
        term.type("b")
        term.wait_screen(lambda screen: "no selections remaining" in screen, "the error")

        term.command("write")
        term.command("quit")
        self.assertEqual(term.status(), 0)
        self.assertEqual(term.read(), 'f(a, (), "x\\"y")\nnaïve X()\n')


if __name__ == "__main__":
    unittest.main()
