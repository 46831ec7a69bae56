#!/usr/bin/env python3
"""The configuration commands run for real by jex -ui dummy with the fixture
start-up script tests/config_commands.jexrc, a temporary HOME and runtime
directory and a time limit on every run: what the script set up, observed
through its "log" command and the debug listings; bad input reported with
its position and changing nothing; recursion ending with a depth error.
Usage: config_commands_test.py JEX"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jex_cli_test  # noqa: E402  (takes JEX from the command line)
from jex_cli_test import Sandbox  # noqa: E402

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "config_commands.jexrc")


def fixture():
    with open(FIXTURE) as f:
        return f.read()


class ConfigBox(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(fixture())
        self.addCleanup(self.box.cleanup)

    def run_jex(self, commands, *args, early=None):
        """Runs `commands` in the client, then writes *debug* to out and
        quits; returns the log lines and the debug buffer."""
        extra = ["-E", early] if early else []
        status, out, err = self.box.run(
            "-ui", "dummy", *args, *extra, "-e",
            commands + "\nedit *debug*; write out; quit!")
        self.assertEqual((status, err), (0, ""), f"run of {commands!r}")
        log = self.box.read("log.txt").splitlines() if os.path.exists(
            self.box.file("log.txt")) else []
        return log, self.box.read("out")


class Fixture(ConfigBox):
    def test_every_command_of_the_fixture(self):
        log, debug = self.run_jex(
            "update-option current o_lines\n"
            "upto-two a b; two-or-more a b c; exactly-one x; write-all\n"
            "selfdef; selfdef\n"
            "e via-e\n"
            "try q catch %{ log %val{error} }\n"
            "trigger-user-hook ping; trigger-user-hook ping\n"
            "eval -no-hooks trigger-user-hook quiet\n"
            "trigger-user-hook selfrm; trigger-user-hook selfrm\n"
            "exec -with-maps <F2><F2>\n"
            "exec ':enter-user-mode testmode<ret>l'\n"
            "exec -with-maps <space>z\n"
            "try %{ upto-two a b c } catch %{ log %val{error} }\n"
            "try %{ exactly-one } catch %{ log %val{error} }\n"
            "log o_int %opt{o_int} o_strs %opt{o_strs} o_map %opt{o_map}\n"
            "eval -buffer *debug* %{ log debug-int %opt{o_int} debug-str %opt{o_str} }\n",
            early="debug options; debug faces; debug mappings")
        self.assertEqual(log, [
            "created *scratch*",
            "upto-two a b",
            "two-or-more a b c",
            "exactly-one x",
            "write-all-overridden",
            "selfdef-first",
            "selfdef-second",
            "via-e",
            "1:1: 'q': no such command",
            "ping-grp ping",
            "ping-once",
            "ping-grp ping",
            "quiet-always",
            "selfrm-ran",
            "f2-ran",
            "user-mode-key",
            "user-z",
            "1:2: 'upto-two': wrong argument count",
            "1:2: 'exactly-one': wrong argument count",
            "o_int 10 o_strs a b c o_map k=v x=y",
            "debug-int 42 debug-str hello",
        ])
        for line in [
            ' * o_int "[int]": 10',
            ' * o_bool "[bool]": true',
            " * o_str \"[str]\": 'hello'",
            " * o_regex \"[regex]\": 'b*'",
            ' * o_ints "[int-list]": 2',
            " * o_strs \"[str-list]\": 'a' 'b' 'c'",
            " * o_compl \"[completions]\": '1.1@0' 'a|b|c'",
            " * o_lines \"[line-specs]\": 0 '1|x'",
            " * o_ranges \"[range-specs]\": 0 '1.1,1.1|Error'",
            " * o_map \"[str-to-str-map]\": 'k=v' 'x=y'",
            " * o_hidden \"[str] - not offered\" (hidden): 'secret'",
            " * TestBase: red,blue,default+b",
            " * TestDerived: yellow,default,default",
            " * normal <F2>: ':unmap<space>global<space>normal<space><lt>F2<gt><ret>"
            ":log<space>f2<minus>ran<ret>'  ",
            " * user z: ':log<space>user<minus>z<ret>' (atomic) ",
            " * testmode l: ':log<space>user<minus>mode<minus>key<ret>'  log from the test mode",
        ]:
            self.assertIn(line + "\n", debug)
        self.assertNotIn("TestAlias", debug)
        self.assertNotIn("error while parsing jexrc", debug)

    def test_jexrc_error_is_reported_with_its_position_and_start_up_goes_on(self):
        self.box.write(os.path.join(self.box.runtime, "jexrc"),
                       fixture() + "set-option global o_int x\n")
        log, debug = self.run_jex("log still-running %opt{o_int}")
        self.assertEqual(log, ["created *scratch*", "still-running 10"])
        line = fixture().count("\n") + 1
        self.assertIn(f"jexrc:{line}:1: 'set-option': x is not a number\n", debug)

    def test_hook_parameters_are_data(self):
        self.box.file("a%sh{touch p}", "text\n")
        log, _ = self.run_jex("nop", "a%sh{touch p}")
        self.assertIn(f"created {os.path.realpath(self.box.work)}/a%sh{{touch p}}", log)
        self.assertFalse(os.path.exists(self.box.file("p")))
        self.assertFalse(os.path.exists(self.box.path("p")))


# Each bad command with the error it must raise (after its "1:N: 'cmd': "
# prefix) and a check showing that nothing changed.
BAD_INPUT = [
    ("set-option global o_int x", "'set-option': x is not a number", "%opt{o_int}", "10"),
    ("set-option global o_bool maybe", "'set-option': boolean values are either true, yes, "
     "false or no", "%opt{o_bool}", "true"),
    ("set-option global o_regex (", None, "%opt{o_regex}", "b*"),
    ("set-option -add -remove global nosuch 1", "'set-option': cannot add and remove at the "
     "same time", "%opt{o_int}", "10"),
    ("unset-option global o_int", "'unset-option': cannot unset options in global scope",
     "%opt{o_int}", "10"),
    ("declare-option nosuchtype o_new", "'declare-option': no such option type: 'nosuchtype'",
     "%opt{o_int}", "10"),
    ("declare-option str o_int", "'declare-option': option 'o_int' already declared with "
     "different type or flags", "%opt{o_int}", "10"),
    ("declare-option -docstring %{\n  a\n b} str o_doc", "'declare-option': inconsistent "
     "indentation in the string", "%sh{echo $jex_opt_o_doc}", ""),
    ("hook global BufCreate [ nop", None, "x", "x"),
    ("hook -group 'a b' global BufCreate .* nop", "'hook': invalid group name 'a b'", "x", "x"),
    ("hook global bufcreate .* nop", "'hook': no such hook: 'bufcreate'", "x", "x"),
    ("set-face global TestBase red+q", "'set-face': no such face attribute: 'q'", "x", "x"),
    ("set-face global 'bad name' red", "'set-face': invalid face name: 'bad name'", "x", "x"),
    ("set-face global TestBase TestDerived", "'set-face': face cycle detected", "x", "x"),
    ("map global normal <nosuchkey> x", None, "x", "x"),
    ("map global normal ab x", "'map': only a single key can be mapped", "x", "x"),
    ("map global nosuchmode a x", "'map': no such keymap mode: 'nosuchmode'", "x", "x"),
    ("add-highlighter window/x nosuchtype", "'add-highlighter': no such highlighter type: "
     "'nosuchtype'", "x", "x"),
    ("add-highlighter window/x number-lines -bogus", "'add-highlighter': unknown option "
     "'-bogus'", "x", "x"),
    ("add-highlighter window fill Error", "'add-highlighter': no parent in path", "x", "x"),
    ("add-highlighter nosuch/x fill Error", "'add-highlighter': no such scope: 'nosuch'", "x",
     "x"),
    ("add-highlighter global/ws fill Error", "'add-highlighter': duplicate id: 'ws'", "x", "x"),
    ("add-highlighter shared/sg/fill/x fill Error", "'add-highlighter': this highlighter does "
     "not hold children", "x", "x"),
    ("remove-highlighter window/nosuch", "'remove-highlighter': no such id: 'nosuch'", "x", "x"),
    ("define-command 'a b' nop", "'define-command': invalid command name: 'a b'", "x", "x"),
    ("define-command log nop", "'define-command': command 'log' already defined", "x", "x"),
    ("define-command -params abc x nop", "'define-command': abc is not a number", "x", "x"),
    ("define-command -menu x nop", "'define-command': menu switch requires a completion switch",
     "x", "x"),
    ("define-command -docstring %{\n  a\n b} x nop", "'define-command': inconsistent "
     "indentation in the string", "x", "x"),
    ("complete-command log bogus", "'complete-command': invalid command completion type "
     "'bogus'", "x", "x"),
    ("alias global ee 'edit -scratch'", "'alias': no such command: 'edit -scratch'", "x", "x"),
    ("debug nosuch", "'debug': no such debug command: 'nosuch'", "x", "x"),
    ("debug regex", "'debug': expected a regex", "x", "x"),
    ("enter-user-mode -register é testmode", "'enter-user-mode': no such register: 'é'", "x",
     "x"),
    ("declare-user-mode normal", "'declare-user-mode': 'normal' is already a regular mode",
     "x", "x"),
]


class BadInput(ConfigBox):
    def test_bad_input_reports_its_error_and_changes_nothing(self):
        commands = []
        for i, (command, _, probe, _) in enumerate(BAD_INPUT):
            commands.append(f"try %{{ {command} }} catch %{{ log {i} %val{{error}} }}")
            commands.append(f"log {i} probe {probe}")
        commands.append("debug faces; debug mappings")
        log, debug = self.run_jex("\n".join(commands))
        log = log[1:]  # the scratch buffer's creation
        self.assertEqual(len(log), 2 * len(BAD_INPUT), log)
        for i, (command, error, _, expected) in enumerate(BAD_INPUT):
            with self.subTest(command=command):
                self.assertTrue(log[2 * i].startswith(f"{i} 1:"), log[2 * i])
                if error:
                    self.assertTrue(log[2 * i].endswith(": " + error), log[2 * i])
                self.assertEqual(log[2 * i + 1].rstrip(), f"{i} probe {expected}".rstrip())
        self.assertNotIn("nosuchkey", debug)


class UserModes(ConfigBox):
    def test_user_modes_end_at_the_last_mode_number(self):
        # Mode numbers are 8 bits: 246 user modes after the built-in ones,
        # the fixture's among them. Further ones would take the numbers of
        # None, normal and insert.
        before = fixture().count("\ndeclare-user-mode ")
        names = [f"u{i}" for i in range(246 - before)]
        refused = [f"u{i}" for i in range(len(names), len(names) + 3)]
        as_normal = refused[1]
        log, debug = self.run_jex(
            "".join(f"declare-user-mode {name}\n" for name in names)
            + "".join(f"try %{{ declare-user-mode {name} }} catch %{{ log %val{{error}} }}\n"
                      for name in refused)
            + f"try %{{ map global {as_normal} <c-b> ':log normal-fired<ret>' }} "
            "catch %{ log %val{error} }\n"
            f"map global {names[-1]} <c-b> ':log last-fired<ret>'\n"
            "exec -with-maps <c-b>\n"
            f"exec -with-maps ':enter-user-mode {names[-1]}<ret><c-b>'\n"
            "log modes %val{user_modes}\n"
            "debug mappings")
        self.assertEqual(log[1:], [
            f"1:2: 'declare-user-mode': cannot declare user mode '{name}': at most 246 user "
            "modes" for name in refused] + [
            f"1:2: 'map': no such keymap mode: '{as_normal}'",
            "last-fired",
            "modes testmode " + " ".join(names),
        ])
        self.assertEqual(debug.count("<c-b>"), 1, debug)
        self.assertIn(f" * {names[-1]} <c-b>: ':log<space>last<minus>fired<ret>'", debug)


# Recursion that must end with a depth error caught by try, or written to
# *debug* by the hook that met it.
RECURSION = """
define-command rec %{ rec }
try rec catch %{ log rec %val{error} }
define-command ev %{ evaluate-commands ev }
try ev catch %{ log ev %val{error} }
define-command al1 %{ al2 }
define-command al2x %{ al1 }
alias global al2 al2x
try al1 catch %{ log alias %val{error} }
hook global User again %{ trigger-user-hook again }
trigger-user-hook again
hook global User n.* %{ trigger-user-hook "n%val{hook_param}" }
trigger-user-hook n
declare-option int counter
hook global GlobalSetOption counter=.* %{ set-option -add global counter 1 }
set-option global counter 1
log counter %opt{counter}
map global normal x ':exec -with-maps x<ret>'
try %{ exec -with-maps x } catch %{ log mapx %val{error} }
declare-user-mode um
map global um a 'ix<esc>:enter-user-mode um<ret>a'
try %{ exec ':enter-user-mode um<ret>a' } catch %{ log um %val{error} }
write -force um.txt
exec u
write -force um-undone.txt
map global user a 'iy<esc><space>a'
try %{ exec '<space>a' } catch %{ log space %val{error} }
write -force space.txt
exec u
write -force space-undone.txt
log next-command-runs
"""


class Recursion(ConfigBox):
    def test_recursion_ends_with_a_depth_error(self):
        self.box.file("f", "text\n")
        log, debug = self.run_jex(RECURSION, "f")
        log = log[1:]
        by_name = {line.split(" ")[0]: line for line in log}
        for name in ("rec", "ev", "alias", "mapx"):
            self.assertTrue(by_name[name].endswith(": maximum nested command depth hit"),
                            by_name[name])
        for name in ("um", "space"):
            self.assertTrue(by_name[name].endswith(": maximum nested key handling depth hit"),
                            by_name[name])
        self.assertIn("counter", by_name)
        self.assertIn("next-command-runs", by_name)
        self.assertIn("recursive call of hook User/again, not executing\n", debug)
        self.assertIn("error running hook User(nnnn", debug)
        self.assertIn("error running hook GlobalSetOption(counter=101)/: hooks nested more "
                      "than 100 deep, not executing\n", debug)
        # The replays' edits stay, and leave as one undo step.
        for name, char in (("um", "x"), ("space", "y")):
            content = self.box.read(name + ".txt")
            self.assertRegex(content, f"^{char}{{50,}}text\n$")
            self.assertEqual(self.box.read(name + "-undone.txt"), "text\n")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=1)
