#!/usr/bin/env python3
"""The jex program run for real with -ui dummy under a time limit: the built-in
values read through %val{...} (written with echo -quoting jexmire -to-file so
that lists compare exactly) and through the jex_ variables of a real sh and
bash, a model of the cursor and selection values over random buffers, and the
script commands (buffer list, modules, registers, selections, echo, info,
prompt, on-key, directories, clients and sessions) step by step.
Usage: jex_values_test.py JEX"""
import os
import random
import shutil
import subprocess
import sys
import unicodedata
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jex_cli_test import JEX, LIMIT, Sandbox  # noqa: E402  (takes JEX from argv)


def parse_quoted(data):
    """The words of echo -quoting jexmire output: 'a' 'it''s' -> [a, it's]."""
    words, i = [], 0
    while i < len(data):
        if data[i:i + 1] == b" ":
            i += 1
            continue
        assert data[i:i + 1] == b"'", data
        i += 1
        word = bytearray()
        while True:
            j = data.index(b"'", i)
            word += data[i:j]
            if data[j + 1:j + 2] == b"'":
                word += b"'"
                i = j + 2
            else:
                i = j + 1
                break
        words.append(bytes(word))
    return words


def q(text):
    """Text as one quoted word of the command language."""
    return "'" + text.replace("'", "''") + "'"


class Box(Sandbox):
    def jex(self, *args, env=None, stdin=subprocess.DEVNULL):
        status, out, err = self.run("-n", "-ui", "dummy", *args, env=env, stdin=stdin)
        return status, out, err

    def guarded(self, script):
        """The script, its error written to the file script-error, then quit!."""
        target = self.path("script-error")
        if os.path.exists(target):
            os.remove(target)
        return (f"try %{{ {script} }} catch %{{ echo -to-file {q(target)} %val{{error}} }}; "
                "quit!")

    def check_script_error(self, test):
        target = self.path("script-error")
        if os.path.exists(target):
            with open(target) as f:
                test.fail("the script failed: " + f.read())

    def dump(self, name, target):
        """Commands writing %val{name} quoted to the file target."""
        return f"echo -quoting jexmire -to-file {q(self.path(target))} -- %val{{{name}}}"

    def values(self, target):
        with open(self.path(target), "rb") as f:
            return [w.decode("utf-8", "surrogateescape") for w in parse_quoted(f.read())]

    def read_bytes(self, target):
        with open(self.path(target), "rb") as f:
            return f.read()


class Values(unittest.TestCase):
    def setUp(self):
        self.box = Box()
        self.addCleanup(self.box.cleanup)

    def run_script(self, script, *files, env=None):
        status, out, err = self.box.jex(*files, "-e", self.box.guarded(script), env=env)
        self.assertEqual((status, err), (0, ""), script)
        self.box.check_script_error(self)

    def collect(self, names, setup="", files=(), env=None):
        script = "; ".join([setup] + [self.box.dump(n, f"v{i}") for i, n in enumerate(names)])
        self.run_script(script.strip("; "), *files, env=env)
        return {n: self.box.values(f"v{i}") for i, n in enumerate(names)}

    def failing(self, name, setup="", files=()):
        """The error of requesting a value, as try reports it."""
        target = self.box.path("err")
        if os.path.exists(target):
            os.remove(target)
        self.run_script(
            f"{setup}; try %{{ echo %val{{{name}}} }} catch "
            f"%{{ echo -to-file {q(target)} %val{{error}} }}".strip("; "), *files)
        with open(target) as f:
            return f.read()

    def test_the_table(self):
        box = self.box
        box.file("a", "abc\nd\u00e9f\n\tghi\n")
        box.file("b", "other\n")
        work = os.path.realpath(box.work)
        names = ["bufname", "buffile", "buflist", "buf_line_count", "timestamp", "history_id",
                 "selection", "selections", "runtime", "config", "version", "opt_tabstop",
                 "main_reg_a", "reg_a", "client_env_JEX_TEST_VALUE", "session", "client",
                 "client_pid", "client_list", "modified", "cursor_line", "cursor_column",
                 "cursor_char_value", "cursor_char_column", "cursor_display_column",
                 "cursor_byte_offset", "recording_register", "selection_desc",
                 "selections_desc", "selections_char_desc", "selections_display_column_desc",
                 "selection_length", "selections_length", "selection_count", "window_width",
                 "window_height", "user_modes", "window_range", "history", "history_since_0", "history_since_1",
                 "uncommitted_modifications", "history_since_-1",
                 "history_since_2147483647", "history_since_-2", "opt_indentwidth",
                 "reg_dquote", "client_env_NOT_SET_ANYWHERE"]
        setup = ("buffer a; set-register a x y; exec -draft iZ<esc>; "
                 "select 2.4,2.2 3.2,3.3 1.1,1.1")
        got = self.collect(names, setup, files=("a", "b"),
                           env={"JEX_TEST_VALUE": "v'\"$x", "JEXMIRE_CONFIG_DIR": "/cfg"})
        # Main selection first in the descriptions, buffer order elsewhere.
        expected = {
            "bufname": ["a"], "buffile": [work + "/a"], "buflist": ["*debug*", "a", "b"],
            "buf_line_count": ["3"], "timestamp": ["2"], "history_id": ["1"],
            "selection": ["\u00e9f"], "selections": ["Z", "\u00e9f", "gh"],
            "runtime": [box.runtime], "config": ["/cfg"], "opt_tabstop": ["8"],
            "main_reg_a": ["y"], "reg_a": ["x", "y"],
            "client_env_JEX_TEST_VALUE": ["v'\"$x"], "session": [got["session"][0]],
            "client": [got["client"][0]], "client_list": [got["client"][0]],
            "modified": ["true"], "cursor_line": ["2"], "cursor_column": ["2"],
            "cursor_char_value": [str(ord("\u00e9"))], "cursor_char_column": ["2"],
            "cursor_display_column": ["2"], "cursor_byte_offset": ["6"],
            "recording_register": [""], "selection_desc": ["2.4,2.2"],
            "selections_desc": ["2.4,2.2", "3.2,3.3", "1.1,1.1"],
            "selections_char_desc": ["2.3,2.2", "3.2,3.3", "1.1,1.1"],
            "selections_display_column_desc": ["2.3,2.2", "3.9,3.10", "1.1,1.1"],
            "selection_length": ["2"], "selections_length": ["1", "2", "2"],
            "selection_count": ["3"], "window_width": ["80"], "window_height": ["24"],
            "user_modes": [], "history_since_1": [],
            "history_since_2147483647": [], "history_since_-2": [],
            "opt_indentwidth": ["4"], "reg_dquote": [""],
            "client_env_NOT_SET_ANYWHERE": [""],
        }
        for name, value in expected.items():
            with self.subTest(name=name):
                self.assertEqual(got[name], value)
        self.assertRegex(got["version"][0], r"^\d{4}\.\d\d\.\d\d-\d+-g\w+$")
        self.assertRegex(got["client_pid"][0], r"^\d+$")
        self.assertEqual(len(got["window_range"]), 4)
        self.assertEqual(got["history_since_-1"], got["history"])
        # Per node: parent, time, redo child, then the modifications.
        self.assertEqual(got["history_since_0"], got["history"][3:])
        self.assertEqual(got["history_since_0"][0], "0")
        self.assertEqual(got["history_since_0"][2:], ["-", "+0.0|Z"])
        self.assertTrue(got["history"])
        self.assertEqual(got["uncommitted_modifications"], [])

    def test_cursor_char_value_at_the_end_and_bad_names(self):
        self.box.file("a", "abc\n")
        got = self.collect(["cursor_char_value"], "select 1.9,1.9", files=("a",))
        self.assertEqual(got["cursor_char_value"], [str(ord("\n"))])
        cases = [
            ("bufnames", "no such variable: bufnames"),
            ("opt_", "option not found: ''"),
            ("opt_nosuchoption", "option not found: 'nosuchoption'"),
            ("reg_nosuch", "no such register: 'nosuch'"),
            ("history_since_x", "x is not a number"),
        ]
        for name, message in cases:
            with self.subTest(name=name):
                self.assertIn(message, self.failing(name, files=("a",)))

    def test_buffile_is_empty_without_a_file(self):
        """bufname and buffile, also as $jex_buffile, of buffers with and
        without a file."""
        self.box.file("a", "abc\n")
        work = os.path.realpath(self.box.work)
        shell = self.box.path("shell")
        cases = [
            # setup, bufname, buffile
            ("buffer a", "a", work + "/a"),
            ("edit -scratch myscratch", "myscratch", ""),
            ("buffer *debug*", "*debug*", ""),
            ("edit -scratch; rename-buffer renamed", "renamed", ""),
        ]
        for setup, bufname, buffile in cases:
            with self.subTest(setup=setup):
                got = self.collect(
                    ["bufname", "buffile"],
                    f"{setup}; nop %sh{{ printf %s \"$jex_buffile\" > {q(shell)[1:-1]} }}",
                    files=("a",))
                self.assertEqual((got["bufname"], got["buffile"]), ([bufname], [buffile]))
                with open(shell) as f:
                    self.assertEqual(f.read(), buffile)

    def test_client_values_in_server_and_client_commands(self):
        box = self.box
        e_file, big_e_file = box.path("e"), box.path("E")
        status, _, err = box.jex(
            "-E", f"echo -quoting jexmire -to-file {q(big_e_file)} %val{{client}} "
            "%sh{ printf %s \"${jex_client_pid-unset}\" }",
            "-e", f"echo -quoting jexmire -to-file {q(e_file)} %val{{client}} "
            "%val{client_pid}; quit")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(box.values("E"), ["", "unset"])
        client, pid = box.values("e")
        self.assertNotEqual(client, "")
        self.assertRegex(pid, r"^[1-9]\d*$")
        self.assertIn("no client in context", self.failing_in_server("client_pid"))

    def failing_in_server(self, name):
        target = self.box.path("err")
        status, _, err = self.box.jex(
            "-E", f"try %{{ echo %val{{{name}}} }} catch "
            f"%{{ echo -to-file {q(target)} %val{{error}} }}", "-e", "quit")
        self.assertEqual((status, err), (0, ""))
        with open(target) as f:
            return f.read()

    def test_config_from_its_three_sources(self):
        box = self.box
        cases = [
            ({"JEXMIRE_CONFIG_DIR": "/a", "XDG_CONFIG_HOME": "/b"}, "/a"),
            ({"JEXMIRE_CONFIG_DIR": "", "XDG_CONFIG_HOME": "/b"}, "/b/jex"),
            ({"JEXMIRE_CONFIG_DIR": "", "XDG_CONFIG_HOME": ""}, box.home + "/.config/jex"),
        ]
        for env, value in cases:
            with self.subTest(env=env):
                self.assertEqual(self.collect(["config"], env=env)["config"], [value])


def display_width(char):
    if char == "\t":
        raise AssertionError("tabs are handled by the caller")
    return 2 if unicodedata.east_asian_width(char) in "WF" else 1


class Model:
    """Rows 21-26 and 28-34 of the value table computed from the text."""

    def __init__(self, lines, sels, main):
        self.lines, self.sels, self.main = lines, sels, main

    def byte_col(self, line, char):
        return len(self.lines[line][:char].encode())

    def display_col(self, line, char):
        col = 0
        for c in self.lines[line][:char]:
            col = (col // 8 + 1) * 8 if c == "\t" else col + display_width(c)
        return col

    def desc(self, sel, unit):
        (al, ac), (cl, cc) = sel
        conv = {"byte": self.byte_col, "char": lambda l, c: c, "display": self.display_col}[unit]
        return f"{al + 1}.{conv(al, ac) + 1},{cl + 1}.{conv(cl, cc) + 1}"

    def text(self, sel):
        (al, ac), (cl, cc) = sorted(sel)
        if al == cl:
            return self.lines[al][ac:cc + 1]
        return self.lines[al][ac:] + "".join(self.lines[al + 1:cl]) + self.lines[cl][:cc + 1]

    def values(self):
        main = self.sels[self.main]
        line, char = main[1]
        order = self.sels[self.main:] + self.sels[:self.main]
        return {
            "cursor_line": [str(line + 1)],
            "cursor_column": [str(self.byte_col(line, char) + 1)],
            "cursor_char_value": [str(ord(self.lines[line][char]))],
            "cursor_char_column": [str(char + 1)],
            "cursor_display_column": [str(self.display_col(line, char) + 1)],
            "cursor_byte_offset": [str(sum(len(l.encode()) for l in self.lines[:line])
                                       + self.byte_col(line, char))],
            "selection_desc": [self.desc(main, "byte")],
            "selections_desc": [self.desc(s, "byte") for s in order],
            "selections_char_desc": [self.desc(s, "char") for s in order],
            "selections_display_column_desc": [self.desc(s, "display") for s in order],
            "selection_length": [str(len(self.text(main)))],
            "selections_length": [str(len(self.text(s))) for s in self.sels],
            "selection_count": [str(len(self.sels))],
        }


class ValueModel(unittest.TestCase):
    def test_random_buffers_and_selections(self):
        box = Box()
        self.addCleanup(box.cleanup)
        rng = random.Random(1234)
        alphabet = "ab \t\u00e9\u00df\u4e2d\u6587x"
        names = ["cursor_line", "cursor_column", "cursor_char_value", "cursor_char_column",
                 "cursor_display_column", "cursor_byte_offset", "selection_desc",
                 "selections_desc", "selections_char_desc", "selections_display_column_desc",
                 "selection_length", "selections_length", "selection_count"]
        cases, script = [], []
        for n in range(40):
            lines = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 12))) + "\n"
                     for _ in range(rng.randint(1, 5))]
            box.file(f"m{n}", "".join(lines))
            positions = [(l, c) for l, line in enumerate(lines) for c in range(len(line))]
            # Distinct selections with a gap between them, so none merge.
            count = rng.randint(1, min(4, (len(positions) + 1) // 2))
            starts = sorted(rng.sample(range(0, len(positions), 2), count)
                            if len(positions) > 1 else [0])
            sels = []
            for i, start in enumerate(starts):
                limit = (starts[i + 1] - 2) if i + 1 < len(starts) else len(positions) - 1
                end = rng.randint(start, max(start, limit))
                a, c = positions[start], positions[end]
                sels.append((c, a) if rng.random() < 0.3 else (a, c))
            main = rng.randrange(len(sels))
            model = Model(lines, sels, main)
            order = [main] + [i for i in range(len(sels)) if i != main]
            descs = " ".join(model.desc(sels[i], "byte") for i in order)
            words = " ".join(f"@@{name} %val{{{name}}}" for name in names)
            script.append(f"edit m{n}; select {descs}; "
                          f"echo -quoting jexmire -to-file {q(box.path(f'o{n}'))} {words}")
            cases.append(model)
        status, _, err = box.jex("-e", "; ".join(script) + "; quit!")
        self.assertEqual((status, err), (0, ""))
        for n, model in enumerate(cases):
            words = box.values(f"o{n}")
            got, current = {}, None
            for word in words:
                if word.startswith("@@"):
                    current = word[2:]
                    got[current] = []
                else:
                    got[current].append(word)
            with self.subTest(case=n, lines=model.lines, sels=model.sels, main=model.main):
                self.assertEqual(got, model.values())


NASTY = ["it's", 'dq"', "back\\slash", "new\nline", "$(touch X)", "`touch X`", "-lead",
         "tab\there", "; touch X", "\\'", "x\xff\xfey"]


class Shells(unittest.TestCase):
    """Values read by a real shell equal the %val strings; nothing in them runs."""

    def shells(self):
        found = []
        for shell in ("/bin/sh", shutil.which("bash")):
            if shell and os.path.exists(shell):
                found.append(shell)
        self.assertTrue(found)
        return found

    def test_values_reach_the_shell_as_data(self):
        for shell in self.shells():
            with self.subTest(shell=shell):
                box = Box()
                self.addCleanup(box.cleanup)
                box.file("a", "".join(v + "\n" for v in NASTY[:4]))
                regs = " ".join(q(v) for v in NASTY)
                sel_out, quoted_out, reg_out, val_out = (
                    box.path("sel"), box.path("quoted"), box.path("reg"), box.path("val"))
                script = (
                    f"set-register a {regs}; "
                    "exec '%<a-s>H'; "
                    f"nop %sh{{ printf '%s\\0' \"$jex_selection\" > {q(sel_out)[1:-1]} }}; "
                    f"nop %sh{{ eval \"set -- $jex_quoted_selections\"; printf '%s\\0' \"$@\" "
                    f"> {q(quoted_out)[1:-1]} }}; "
                    f"nop %sh{{ eval \"set -- $jex_quoted_reg_a\"; printf '%s\\0' \"$@\" "
                    f"> {q(reg_out)[1:-1]} }}; "
                    f"echo -quoting jexmire -to-file {q(val_out)} %val{{selections}}; "
                    f"echo -quoting jexmire -to-file {q(box.path('main'))} %val{{selection}}; "
                    f"nop %sh{{ printf %s \"${{jex_nosuchvalue-unset}}${{jex_opt_nosuch-unset}}\" "
                    f"> {q(box.path('unset'))[1:-1]} }}")
                args = [a.encode("utf-8", "surrogateescape") for a in
                        ["-n", "-ui", "dummy", "a", "-e", script + "; quit!"]]
                env = dict(os.environ, HOME=box.home, JEXMIRE_RUNTIME=box.runtime,
                           LC_ALL="C.UTF-8", JEXMIRE_POSIX_SHELL=shell)
                proc = subprocess.run([JEX.encode()] + args, cwd=box.work, env=env,
                                      stdin=subprocess.DEVNULL, capture_output=True,
                                      timeout=LIMIT)
                self.assertEqual((proc.returncode, proc.stderr), (0, b""))
                selections = parse_quoted(box.read_bytes("val"))
                self.assertEqual(len(selections), 5)
                self.assertEqual(box.read_bytes("quoted").split(b"\0")[:-1], selections)
                self.assertEqual(box.read_bytes("sel").split(b"\0")[:-1],
                                 parse_quoted(box.read_bytes("main")))
                self.assertEqual(box.read_bytes("reg").split(b"\0")[:-1],
                                 [v.encode("utf-8", "surrogateescape") for v in NASTY])
                self.assertEqual(box.read_bytes("unset"), b"unsetunset")
                self.assertFalse(os.path.exists(box.file("X")))


class Commands(unittest.TestCase):
    """Each step runs under try; after it the error (or "ok") and the values
    named are recorded, all in one run of jex."""

    def setUp(self):
        self.box = Box()
        self.addCleanup(self.box.cleanup)

    def steps(self, steps, files=("a", "b", "c"), values=("bufname", "buflist"), env=None,
              server=""):
        box = self.box
        for name in files:
            if not os.path.exists(box.file(name)):
                box.file(name, name + "\n")
        script = []
        for i, step in enumerate(steps):
            err = q(box.path(f"e{i}"))
            words = " ".join(f"@@{v} %val{{{v}}}" for v in values)
            script.append(f"try %{{ {step}\n echo -to-file {err} ok }} catch "
                          f"%{{ echo -to-file {err} %val{{error}} }}; "
                          f"echo -quoting jexmire -to-file {q(box.path(f's{i}'))} -- {words}")
        args = list(files) + ["-e", box.guarded("; ".join(script))]
        if server:
            args = ["-E", server] + args
        status, _, err = box.jex(*args, env=env)
        self.assertEqual((status, err), (0, ""))
        box.check_script_error(self)
        results = []
        for i in range(len(steps)):
            with open(box.path(f"e{i}")) as f:
                error = f.read()
            got, current = {}, None
            for word in box.values(f"s{i}"):
                if word.startswith("@@"):
                    current = word[2:]
                    got[current] = []
                else:
                    got[current].append(word)
            results.append((error, got))
        return results

    def check(self, table, **kwargs):
        """table: (step, "ok" or a part of the error, {value: expected})."""
        results = self.steps([step for step, _, _ in table], **kwargs)
        for (step, error, expected), (got_error, got) in zip(table, results):
            with self.subTest(step=step):
                if error == "ok":
                    self.assertEqual(got_error, "ok")
                else:
                    self.assertNotEqual(got_error, "ok")
                    self.assertIn(error, got_error)
                for name, value in expected.items():
                    self.assertEqual(got[name], value, name)

    def test_buffer_list_commands(self):
        all4 = ["*debug*", "a", "b", "c"]
        self.check([
            ("nop", "ok", {"bufname": ["a"], "buflist": all4}),
            ("buffer c", "ok", {"bufname": ["c"]}),
            ("buffer-next", "ok", {"bufname": ["a"]}),
            ("buffer-previous", "ok", {"bufname": ["c"]}),
            ("buffer-previous", "ok", {"bufname": ["b"]}),
            ("buffer -matching c", "no buffer found", {"bufname": ["b"]}),
            ("buffer -matching .*c", "ok", {"bufname": ["c"]}),
            ("buffer -matching (", "", {"bufname": ["c"]}),
            ("buffer nosuch", "no such buffer 'nosuch'", {"bufname": ["c"]}),
            ("buffer a b", "wrong argument count", {}),
            ("buffer-next x", "wrong argument count", {}),
            ("arrange-buffers -back b a", "ok", {"buflist": ["*debug*", "c", "b", "a"]}),
            ("arrange-buffers a", "ok", {"buflist": ["a", "*debug*", "c", "b"]}),
            ("arrange-buffers a a", "buffer 'a' appears more than once", {}),
            ("arrange-buffers x", "no such buffer 'x'", {}),
            ("rename-buffer -scratch -file x", "scratch and file are incompatible switches",
             {"bufname": ["c"]}),
            ("rename-buffer a", "unable to change buffer name to 'a': a buffer with this name "
             "already exists", {"bufname": ["c"]}),
            ("rename-buffer -scratch s", "ok", {"bufname": ["s"], "buflist":
                                                ["a", "*debug*", "s", "b"]}),
            # Back to the buffer of the last jump.
            ("exec ix<esc>; delete-buffer", "ok", {"bufname": ["b"],
                                                  "buflist": ["a", "*debug*", "b"]}),
            ("exec ix<esc>; delete-buffer", "buffer 'b' is modified", {"bufname": ["b"]}),
            ("delete-buffer! b", "ok", {"bufname": ["a"], "buflist": ["a", "*debug*"]}),
            ("delete-buffer a", "ok", {"bufname": ["*scratch*"],
                                       "buflist": ["*debug*", "*scratch*"]}),
            ("delete-buffer nosuch", "no such buffer 'nosuch'", {}),
            ("buffer-next; buffer-previous", "ok", {"bufname": ["*scratch*"]}),
            ("rename-buffer -file newfile", "ok", {"bufname": ["newfile"]}),
        ])
        self.assertFalse(os.path.exists(self.box.file("newfile")))

    def test_failed_rename_changes_nothing(self):
        box = self.box
        box.file("a", "a\n")
        err = box.path("err")
        status, _, out = box.jex(
            "a", "-e", "edit -scratch b; buffer a; exec ix<esc>; "
            f"try %{{ rename-buffer -scratch b }} catch %{{ echo -to-file {q(err)} %val{{error}} }}; "
            "try %{ quit } catch %{ quit! 7 }")
        self.assertEqual((status, out), (7, ""))
        with open(err) as f:
            self.assertIn("a buffer with this name already exists", f.read())
        self.assertEqual(box.read("a"), "a\n")

    def test_modules(self):
        self.check([
            ("provide-module m %{ set-register a loaded %reg{a} }", "ok", {}),
            ("provide-module m nop", "module 'm' already defined", {}),
            ("provide-module -override m %{ set-register a once %reg{a} }", "ok", {}),
            ("require-module m; require-module m", "ok", {"reg_a": ["once", ""]}),
            ("provide-module -override m nop", "module already loaded: 'm'", {}),
            ("provide-module a.b nop", "invalid module name: 'a.b'", {}),
            ("provide-module 'a b' nop", "invalid module name: 'a b'", {}),
            ("provide-module \u00e9 nop", "invalid module name: '\u00e9'", {}),
            ("provide-module ok_-9 nop", "ok", {}),
            ("require-module nosuch", "no such module: 'nosuch'", {}),
            ("provide-module r %{ require-module r }; require-module r",
             "module 'r' loaded recursively", {}),
            ("provide-module -override r nop; require-module r", "ok", {}),
            ("provide-module buf %{ select 1.1,1.1 }; require-module buf",
             "no buffer in context", {}),
            # A module without a buffer deletes one and succeeds.
            ("edit -scratch s; buffer a; provide-module del %{ delete-buffer s }; "
             "require-module del", "ok", {"buflist": ["*debug*", "a", "b", "c"]}),
        ], values=("reg_a", "buflist"))

    def test_registers_and_selections(self):
        box = self.box
        box.file("a", "abc\ndef\n")
        box.file("u", "a\u00e9b\n")
        self.check([
            ("set-register a -lead x", "ok", {"reg_a": ["-lead", "x"]}),
            ("set-register a", "ok", {"reg_a": [""]}),
            ("set-register slash abc; set-register b %reg{/}", "ok", {"reg_b": ["abc"]}),
            ("set-register \u00e9 x", "no such register: '\u00e9'", {}),
            ("set-register", "wrong argument count", {}),
            ("select 1.1,1.1", "ok", {"selections_desc": ["1.1,1.1"]}),
            ("select 2.1,2.2 1.2,1.3 1.3,2.1", "ok", {"selections_desc": ["1.2,2.2"]}),
            ("select 9.9,9.9", "ok", {"selections_desc": ["2.4,2.4"]}),
            ("select 1.1,1.1 -codepoint", "'-codepoint' does not follow "
             "<line>.<column>,<line>.<column> format", {"selections_desc": ["2.4,2.4"]}),
            ("select -timestamp x 1.2,1.2", "ok", {"selections_desc": ["1.2,1.2"]}),
            ("select -timestamp 999 1.2,1.2", "invalid timestamp '999'", {}),
            ("select -codepoint 9.1,9.1", "coordinate 9.1 does not exist in buffer", {}),
            ("select junk", "'junk' does not follow <line>.<column>,<line>.<column> format", {}),
            ("set-register t %val{timestamp}; select 1.1,1.1; exec iXY<esc>; "
             "select -timestamp %reg{t} 1.2,1.3", "ok", {"selections_desc": ["1.4,1.5"]}),
            ("select -codepoint -timestamp %reg{t} 1.2,1.3", "invalid timestamp", {}),
            ("buffer u; select -codepoint 1.3,1.2", "ok", {"selections_desc": ["1.4,1.2"]}),
            ("select -display-column 1.3,1.3", "ok", {"selections_desc": ["1.4,1.4"]}),
        ], files=("a", "u"), values=("reg_a", "reg_b", "selections_desc"))

    def test_echo_and_info(self):
        box = self.box
        out = box.path("out")
        self.check([
            (f"echo -quoting jexmire -to-file {q(out)} a it's", "ok", {}),
            (f"echo -quoting nope -to-file {q(out)} a", "invalid enum value 'nope'", {}),
            ("echo", "ok", {}),
            ("echo x -markup", "ok", {}),
            ("info -anchor 3.5 text", "ok", {}),
            ("info -anchor 0.0 text", "ok", {}),
            ("info -anchor 99999999999.1 text", "99999999999 is not a number", {}),
            ("info -anchor 35 text", "expected <line>.<column> for anchor", {}),
            ("info -style sideways text", "invalid style: 'sideways'", {}),
            ("info a b", "wrong argument count", {}),
            ("info -style modal -title t -markup '{Error}x'; info; info -style modal", "ok", {}),
            (f"echo -debug -end-of-line -to-file {q(out + '2')} x", "ok", {}),
            ("echo -debug -markup -end-of-line '{Error}marked'", "ok", {}),
            (f"echo -to-shell-script %{{cat > {q(out + '3')[1:-1]}}} '$(touch X)' '`touch X`'",
             "ok", {}),
            ("edit *debug*; write debug-copy", "ok", {}),
        ], files=("a",), server="echo -markup x; info x; echo -to-file /dev/null x")
        with open(out) as f:
            self.assertEqual(f.read(), "'a' 'it''s'")
        with open(out + "2") as f:
            self.assertEqual(f.read(), "x\n")
        with open(out + "3") as f:
            self.assertEqual(f.read(), "$(touch X) `touch X`")
        self.assertFalse(os.path.exists(box.file("X")))
        debug = box.read("debug-copy")
        self.assertIn("\n{Error}marked\n\n", debug)
        self.assertNotIn("\nx\n", debug)

    def prompt_results(self, steps):
        box = self.box
        out = box.path("out")
        results = []
        for step in steps:
            if os.path.exists(out):
                os.remove(out)
            self.check([(step, "ok", {})], files=("a",))
            with open(out) if os.path.exists(out) else open(os.devnull) as f:
                results.append(f.read())
        return results

    def test_prompt_callbacks_see_the_text(self):
        out = q(self.box.path("out"))
        got = self.prompt_results([
            f"prompt -init abc p: %{{ echo -to-file {out} %val{{text}} }}; exec <ret>",
            f"prompt p: nop -on-abort %{{ echo -to-file {out} \"a:%val{{text}}\" }}; "
            "exec z<esc>",
            f"prompt p: nop; exec z<esc>",
            f"prompt p: %{{ nop %sh{{ printf %s \"$jex_text\" > {out[1:-1]} }} }}; "
            "exec '$(touch<space>X)`touch<space>X`<ret>'",
            f"on-key %{{ echo -to-file {out} %val{{key}} }}; exec <ret>",
            f"on-key -mode-name x %{{ echo -to-file {out} %val{{key}} }}; exec <a-x>",
            # The command's parameters outlive it.
            f"define-command -params 1 t %{{ prompt p: %{{ echo -to-file {out} %arg{{1}} }} }}; "
            "t kept; exec <ret>",
        ])
        self.assertEqual(got, ["abc", "a:z", "", "$(touch X)`touch X`", "<ret>",
                               "<a-x>", "kept"])
        self.assertFalse(os.path.exists(self.box.file("X")))

    def test_change_directory(self):
        box = self.box
        real = box.path("real")
        os.makedirs(os.path.join(real, "sub"))
        os.symlink(real, box.path("link"))
        Sandbox.write(os.path.join(real, "sub", "f"), "f\n")
        home = os.path.realpath(box.home)
        self.check([
            (f"edit {q(os.path.join(real, 'sub', 'f'))}", "ok", {}),
            (f"cd {q(box.path('link'))}", "ok", {"bufname": ["sub/f"]}),
            ("cd nosuchdir", "unable to change to directory: 'nosuchdir'",
             {"bufname": ["sub/f"]}),
            ("cd", "ok", {"bufname": [os.path.join(real, "sub", "f").replace(home, "~")]}),
            ("cd a b", "wrong argument count", {}),
        ], files=("a",))


if __name__ == "__main__":
    unittest.main(verbosity=2)
