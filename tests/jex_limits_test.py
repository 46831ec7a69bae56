#!/usr/bin/env python3
"""The jex program run for real with -ui dummy under a time limit, against its
limits: an edit too large for a buffer, or for the memory the process may
have (an address-space limit set by prlimit on the child), fails alone with
an error and leaves the buffer and the session as they were (or, for a command
that made part of its edits, a consistent buffer whose undo takes them back);
drawing a line costs what the window shows, and a draw that runs out of
memory fails alone; a fatal signal backs up the whole buffer; a tab stop so
wide that display columns could no longer be counted is refused, and columns
are right at the widest one accepted.
Usage: jex_limits_test.py JEX"""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jex_cli_test import Sandbox  # noqa: E402  (takes JEX from the command line)

# The sanitizers reserve far more address space than any limit below.
SANITIZED = os.environ.get("JEX_SANITIZED") == "1"
ADDRESS_SPACE = 1_000_000_000


def q(text):
    """Text as one quoted word of the command language."""
    return "'" + text.replace("'", "''") + "'"


class Box(Sandbox):
    def script_error(self, commands):
        """Runs commands; returns the error they raised, caught by try."""
        target = self.path("err")
        return (f"try %{{ {commands} }} catch %{{ echo -to-file {q(target)} %val{{error}} }}",
                target)


class OutOfMemory(unittest.TestCase):
    def setUp(self):
        if SANITIZED:
            self.skipTest("an address-space limit leaves a sanitizer build no room to start")
        self.box = Box()
        self.addCleanup(self.box.cleanup)

    def test_a_command_too_large_for_memory_fails_alone(self):
        cases = [
            # lines, indentwidth, keys, error
            (8, 400000000, "%>", "indentation too wide for the buffer"),
            (1000, 4, "%1000000>", "indentation too wide for the buffer"),
            # Within what a buffer holds, beyond what the process may allocate.
            (1, 1500000000, ">", "out of memory"),
        ]
        for lines, width, keys, error in cases:
            with self.subTest(keys=keys, indentwidth=width):
                text = "".join(f"line {n}\n" for n in range(lines))
                self.box.file("f", text)
                attempt, err_file = self.box.script_error(f"exec {q(keys)}")
                self.box.write(err_file, "")
                status, out, err = self.box.run(
                    "-n", "-ui", "dummy", "f", "-e",
                    f"set-option global indentwidth {width}; {attempt}; "
                    "exec ggiok<esc>; write; quit",
                    wrapper=["prlimit", f"--as={ADDRESS_SPACE}", "--"])
                self.assertEqual((status, out, err), (0, "", ""))
                with open(err_file) as f:
                    message = f.read()
                self.assertRegex(message, r"^1:\d+: 'exec': " + error + "$")
                self.assertEqual(self.box.read("f"), "ok" + text)


    # A paste of 100 copies of 2 MB runs out of memory part way: the copies
    # made stay in the buffer, as one undo step.
    PASTE = ("exec ggiIMPORTANT<space><esc>; "
             "set-register a %sh{ head -c 2000000 /dev/zero | tr '\\0' x }; ")

    def run_limited(self, commands, address_space=100_000_000):
        return self.box.run("-n", "-ui", "dummy", "f", "-e", commands,
                            wrapper=["prlimit", f"--as={address_space}", "--core=0", "--"])

    def backups(self):
        return [n for n in os.listdir(self.box.work) if n.startswith(".f.jex.")]

    def test_undo_takes_back_what_an_out_of_memory_paste_did(self):
        self.box.file("f", "hello\n")
        attempt, err_file = self.box.script_error("""exec '"a100p'""")
        self.box.write(err_file, "")
        status, _, err = self.run_limited(self.PASTE + attempt + "; exec u; write; quit")
        self.assertEqual((status, err), (0, ""))
        with open(err_file) as f:
            self.assertEqual(f.read(), "1:2: 'exec': out of memory")
        self.assertEqual(self.box.read("f"), "IMPORTANT hello\n")
        self.assertEqual(self.backups(), [])

    def test_a_fatal_signal_out_of_memory_backs_up_the_whole_buffer(self):
        # The session ends on SIGQUIT while the buffer holds what the paste
        # made of its memory.
        self.box.file("f", "hello\n")
        attempt, _ = self.box.script_error("""exec '"a100p'""")
        status, _, err = self.run_limited(self.PASTE + attempt +
                                          "; nop %sh{ kill -QUIT $PPID }; quit!")
        self.assertEqual(status, -signal.SIGABRT, err)
        self.assertTrue(err.startswith("Received SIGQUIT, exiting.\n"), err)
        self.assertEqual(len(self.backups()), 1, os.listdir(self.box.work))
        backup = self.box.read(self.backups()[0])
        pasted = backup[len("IMPORTANT h"):-len("ello\n")]
        self.assertEqual((backup[:11], backup[-5:]), ("IMPORTANT h", "ello\n"))
        self.assertTrue(0 < len(pasted) < 100 * 2000000 and len(pasted) % 2000000 == 0,
                        len(pasted))
        self.assertEqual(pasted.count("x"), len(pasted))
        self.assertEqual(self.box.read("f"), "hello\n")

    def test_drawing_a_long_line_of_wide_tabs_within_the_limit(self):
        # Expanded whole, the line's tabs would take about 120 MB of spaces:
        # only what the window shows is expanded, at either end of the line
        # (<c-l> draws). With soft wrap and the cursor at the line's end, the
        # rows before the cursor are expanded and the draw runs out of
        # memory: it fails alone and the session goes on.
        text = "\t" * 120000 + "x\n"
        self.box.file("f", text)
        debug = self.box.path("debug")
        status, out, err = self.run_limited(
            "set-option global tabstop 1024; exec <c-l>gl<c-l>gh<c-l>; "
            "add-highlighter window/ wrap; exec gl<c-l>gh<c-l>; exec iX<esc>; write; "
            f"evaluate-commands -buffer *debug* %{{ write {q(debug)} }}; quit")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.box.read("f"), "X" + text)
        with open(debug) as f:
            self.assertEqual(f.read().count("error while drawing 'f': out of memory\n"), 1)
        self.assertEqual(self.backups(), [])


class TabStops(unittest.TestCase):
    def test_columns_at_the_widest_tab_stop(self):
        box = Box()
        self.addCleanup(box.cleanup)
        text = "\t\tx\n\t\tyz\n"
        cases = [
            # commands, selections afterwards (sorted)
            ("select 1.3,1.3; exec C", ["1.3,1.3", "2.3,2.3"]),
            ("select 2.3,2.3; exec <a-C>", ["1.3,1.3", "2.3,2.3"]),
            ("select 1.3,1.3; exec j", ["2.3,2.3"]),
            ("select 2.4,2.4; exec k", ["1.3,1.3"]),
            ("select 2.3,2.3; exec 3<a-C>", ["1.3,1.3", "2.3,2.3"]),
        ]
        out = box.path("out")
        for commands, selections in cases:
            with self.subTest(commands=commands):
                box.file("f", text)
                attempt, err_file = box.script_error(
                    f"set-option global tabstop 1024; {commands}; "
                    f"echo -to-file {q(out)} %val{{selections_desc}}")
                box.write(err_file, "")
                status, _, err = box.run("-n", "-ui", "dummy", "f", "-e", attempt + "; quit")
                self.assertEqual((status, err), (0, ""))
                with open(err_file) as f:
                    self.assertEqual(f.read(), "")
                with open(out) as f:
                    self.assertEqual(sorted(f.read().split()), selections)

        for tabstop in ("1025", "1073741824", "2147483647"):
            with self.subTest(tabstop=tabstop):
                attempt, err_file = box.script_error(f"set-option global tabstop {tabstop}")
                box.write(err_file, "")
                status, _, err = box.run(
                    "-n", "-ui", "dummy", "-e",
                    f"{attempt}; echo -to-file {q(out)} %opt{{tabstop}}; quit")
                self.assertEqual((status, err), (0, ""))
                with open(err_file) as f:
                    self.assertEqual(f.read(),
                                     "1:2: 'set-option': tabstop should be at most 1024")
                with open(out) as f:
                    self.assertEqual(f.read(), "8")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
