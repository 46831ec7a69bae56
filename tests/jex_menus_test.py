#!/usr/bin/env python3
"""The goto and view menus and marks in a real terminal (tmux, 80x24,
C.UTF-8, a 100-line file): the "goto" help box after the idle time, closed
silently by Escape; gj, gk and ge; ga back from a file opened with :edit; gf
on a name in the text; Vjjj then Escape, and Vx which reports its error and
stays open; Z, a line inserted above, then z one line lower; "aZ, :edit g,
then "az back in f. Usage: jex_menus_test.py JEX"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Takes the jex path off the command line.
from jex_terminal_test import Terminal, highlighted, plain  # noqa: E402

LINES = "".join(f"line {i}\n" for i in range(1, 101))


def rows_of(screen):
    return screen.split("\n")


def cursor_row(rows):
    """The index of the first row drawing a selection, or None."""
    return next((i for i, row in enumerate(rows) if highlighted(row)), None)


class GotoMenu(unittest.TestCase):
    def test_help_box_after_the_idle_time_closed_by_escape(self):
        term = Terminal(self, LINES)
        term.type("g")
        screen = term.wait_screen(lambda screen: "buffer top" in screen
                                  and "last buffer change" in screen, "the goto help box")
        self.assertIn("goto", screen)
        # The box closes with the mode, and an error would show with it.
        term.escape()
        screen = term.wait_screen(lambda screen: "buffer top" not in screen, "the box to close")
        self.assertNotIn("key not mapped", screen)
        # The menu is gone: j moves down.
        term.type("j")
        term.wait_styled(lambda rows: cursor_row(rows) == 1, "the cursor on the second line")
        term.command("quit")
        self.assertEqual(term.status(), 0)

    def test_buffer_ends(self):
        term = Terminal(self, LINES)
        term.type("gj")
        term.wait_styled(lambda rows: cursor_row(rows) is not None
                         and plain(rows[cursor_row(rows)]) == "line 100",
                         "the cursor on the last line")
        term.type("gk")
        term.wait_styled(lambda rows: cursor_row(rows) == 0 and plain(rows[0]) == "line 1",
                         "the cursor back on the first line")
        # ge is the last line's end of line: what is inserted there ends it.
        term.type("gei")
        term.type("X")
        term.wait_screen(lambda screen: "line 100X" in screen, "the text typed at the end")
        term.leave_insert()
        term.command("quit!")
        self.assertEqual(term.status(), 0)

    def test_last_buffer_and_file_under_the_selection(self):
        term = Terminal(self, "target.txt\n" + LINES)
        with open(os.path.join(term.dir, "g"), "w") as f:
            f.write("gee\n")
        with open(os.path.join(term.dir, "target.txt"), "w") as f:
            f.write("the target file\n")
        term.command("edit g")
        term.wait_screen(lambda screen: screen.startswith("gee\n"), "the file g")
        term.type("ga")
        term.wait_screen(lambda screen: screen.startswith("target.txt\nline 1\n"), "f again")
        term.keys("M-l")
        term.type("gf")
        term.wait_screen(lambda screen: screen.startswith("the target file\n"),
                         "the file named in the text")
        term.command("quit")
        self.assertEqual(term.status(), 0)


class ViewMenu(unittest.TestCase):
    def test_locked_menu(self):
        term = Terminal(self, LINES)
        term.type("Vjjj")
        term.wait_screen(lambda screen: screen.startswith("line 4\n"), "three lines scrolled")
        term.escape()
        # Closed: j moves the cursor, which the view follows again.
        term.type("j")
        term.wait_styled(lambda rows: cursor_row(rows) is not None
                         and plain(rows[cursor_row(rows)]) == "line 2",
                         "the cursor on line 2 in view")
        term.type("Vx")
        term.wait_screen(lambda screen: "key not mapped" in screen, "the error")
        term.type("jj")
        term.wait_screen(lambda screen: screen.startswith("line 4\n"),
                         "the menu still open after the error")
        term.escape()
        term.command("quit")
        self.assertEqual(term.status(), 0)


class Marks(unittest.TestCase):
    def test_restored_one_line_lower(self):
        term = Terminal(self, LINES)
        term.type("jZ")
        term.wait_screen(lambda screen: "Saved 1 selections to register '^'" in screen,
                         "the save reported")
        term.type("ggO")
        term.type("new")
        term.leave_insert()
        term.wait_screen(lambda screen: screen.startswith("new\nline 1\nline 2\n"),
                         "the line inserted above")
        term.type("z")
        term.wait_styled(lambda rows: "Restored 1 selections from register '^'" in plain(rows[-1])
                         and cursor_row(rows) == 2 and plain(rows[2]) == "line 2",
                         "the selection restored on line 2, now the third row")
        term.command("quit!")
        self.assertEqual(term.status(), 0)

    def test_named_mark_brings_back_its_buffer(self):
        term = Terminal(self, LINES)
        with open(os.path.join(term.dir, "g"), "w") as f:
            f.write("gee\n")
        term.type("jj\"aZ")
        term.wait_screen(lambda screen: "Saved 1 selections to register 'a'" in screen,
                         "the save reported")
        term.command("edit g")
        term.wait_screen(lambda screen: screen.startswith("gee\n"), "the file g")
        term.type("\"az")
        term.wait_styled(lambda rows: plain(rows[0]) == "line 1" and cursor_row(rows) == 2
                         and "Restored 1 selections from register 'a'" in plain(rows[-1]),
                         "f again with the selection on line 3")
        term.command("quit")
        self.assertEqual(term.status(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
