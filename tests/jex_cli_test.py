#!/usr/bin/env python3
"""The jex program run for real with -ui dummy, a temporary HOME and runtime
directory and a time limit on every process: the command-line table (usage,
version, bad switches, roles that exclude each other, cursor arguments), the
start-up script and -e/-E commands with their exit statuses, a headless
session without a terminal, quitting a modified buffer, the failing writes
with their exact errors, and filter mode's refusals, statuses and backups.
Usage: jex_cli_test.py JEX"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import test_processes  # marks what the tests start, before they start it

JEX = os.path.abspath(sys.argv.pop(1))
LIMIT = 30
ROOT = os.geteuid() == 0
UNPRIVILEGED = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
RUNTIME_JEXRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                             "share", "jex", "jexrc")


class Sandbox:
    """A directory holding home/, runtime/ (with its jexrc) and work/, the
    working directory of the runs."""

    def __init__(self, jexrc="", runtime_name="runtime"):
        self.dir = tempfile.mkdtemp(prefix="jex-cli-")
        os.chmod(self.dir, 0o755)
        self.home = self.path("home")
        self.runtime = self.path(runtime_name)
        self.work = self.path("work")
        for d in (self.home, self.runtime, self.work):
            os.makedirs(d)
        self.write(os.path.join(self.runtime, "jexrc"), jexrc)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def file(self, name, content=None):
        path = os.path.join(self.work, name)
        if content is not None:
            self.write(path, content)
        return path

    @staticmethod
    def write(path, content):
        with open(path, "w") as f:
            f.write(content)

    def read(self, name):
        with open(self.file(name)) as f:
            return f.read()

    def give_to_nobody(self):
        for base, dirs, files in os.walk(self.dir):
            for name in [base] + [os.path.join(base, n) for n in dirs + files]:
                os.chown(name, 65534, 65534)

    def run(self, *args, stdin=subprocess.DEVNULL, unprivileged=False, env=None, wrapper=()):
        """Runs jex with `args`, under the command `wrapper` when given."""
        environment = dict(os.environ, HOME=self.home, JEXMIRE_RUNTIME=self.runtime,
                           LC_ALL="C.UTF-8")
        if unprivileged and ROOT:
            # The drivers' session directory is root's; another user's
            # editor would say so on standard error.
            environment.pop("XDG_RUNTIME_DIR", None)
        environment.update(env or {})
        prefix = (UNPRIVILEGED if unprivileged and ROOT else []) + list(wrapper)
        try:
            result = subprocess.run(prefix + [JEX] + list(args), cwd=self.work, env=environment,
                                    stdin=stdin, capture_output=True, text=True, timeout=LIMIT)
        except subprocess.TimeoutExpired as timeout:
            raise AssertionError(f"jex {args} still running after {LIMIT}s; stderr so far: "
                                 f"{timeout.stderr!r}")
        return result.returncode, result.stdout, result.stderr

    def cleanup(self):
        # What outlived its run: a shell the editor started, say.
        test_processes.end_all()
        shutil.rmtree(self.dir, ignore_errors=True)


def end_process(proc):
    """Kills a process still running and reaps it, within the time limit."""
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout=LIMIT)
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        if pipe:
            pipe.close()


def mount_small_tmpfs(test, path, size):
    """Mounts a tmpfs of `size` at the directory `path` until the test ends;
    skips the test (or subtest) where no tmpfs can be mounted."""
    try:
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path],
                               capture_output=True, text=True, timeout=LIMIT)
    except subprocess.TimeoutExpired as timeout:
        raise AssertionError(f"mount of a small tmpfs still running after {LIMIT}s; "
                             f"stderr so far: {timeout.stderr!r}")
    if mount.returncode != 0:
        test.skipTest("no small tmpfs can be mounted here: " + mount.stderr.strip())
    test.addCleanup(subprocess.run, ["umount", "-l", path], capture_output=True, timeout=LIMIT)


def usage_text():
    return "Usage: " + JEX + " [options] [file]... [+<line>[:<col>]|+:]\n\nOptions:\n"


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()

    def tearDown(self):
        self.box.cleanup()

    def test_switch_table(self):
        switches = "Valid switches:\n-c <arg>"
        cases = [
            # args, status, stdout prefix, stderr prefix
            (["foo", "--help", "-x"], 0, usage_text(), ""),
            (["-x", "--help"], 0, usage_text(), ""),
            (["--", "--help"], 0, usage_text(), ""),
            (["-help"], 0, usage_text(), ""),
            (["-version"], 0, "Jexmire 20", ""),
            (["-x"], 255, "",
             "Error while parsing parameters: unknown option '-x'\n" + switches),
            (["-ui", "dummy", "-s"], 255, "",
             "Error while parsing parameters: missing value for option 's'\n" + switches),
            (["-ui", "bogus"], 255, "",
             "Error while parsing parameters: error: unknown ui type: 'bogus'\n" + switches),
            (["-s", "a", "-c", "b"], 255, "", "error: -s, -c and -C are mutually exclusive\n"),
            (["-p", "x", "-s", "a"], 255, "", "error: -s is incompatible with -p\n"),
            (["-f", "k", "-ro"], 255, "", "error: -ro is incompatible with -f\n"),
            (["-ui", "dummy", "-d"], 255, "",
             "-d needs a session name to be specified with -s\n"),
            (["-ui", "dummy", "-debug", "nosuch"], 255, "",
             "Fatal error: invalid flag value 'nosuch'\n"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                got_status, got_out, got_err = self.box.run(*args)
                self.assertEqual(got_status, status, got_err)
                self.assertTrue(got_out.startswith(out), got_out)
                self.assertTrue(got_err.startswith(err), got_err)
                if not err:
                    self.assertEqual(got_err, "")
                if out.startswith("Jexmire"):
                    self.assertRegex(got_out, r"^Jexmire \d{4}\.\d\d\.\d\d-\d+-g\w+\n$")
                if err and not err.startswith("Error while parsing"):
                    self.assertEqual(got_err, err)

    def test_cursor_arguments(self):
        text = "".join(f"line{n:02}\n" for n in range(1, 21))
        # The cursor is where the X lands.
        cases = [
            (["+12:5", "f", "g"], "f", 11, 4),
            (["+0", "f"], "f", 0, 0),
            (["+-3", "f"], "f", 0, 0),
            (["+7:x", "f"], "f", 6, 0),
            (["+-2147483648:-2147483648", "f"], "f", 0, 0),
            (["+2147483647:2147483647", "f"], "f", 19, 6),
            (["+3", "f", "+5:2"], "f", 4, 1),
        ]
        for args, name, line, column in cases:
            with self.subTest(args=args):
                self.box.file("f", text)
                self.box.file("g", "other\n")
                status, _, err = self.box.run("-n", "-ui", "dummy", *args, "-e",
                                              "exec iX<esc>; write; quit")
                self.assertEqual((status, err), (0, ""))
                lines = text.splitlines(True)
                lines[line] = lines[line][:column] + "X" + lines[line][column:]
                self.assertEqual(self.box.read(name), "".join(lines))
                self.assertEqual(self.box.read("g"), "other\n")

        for args, name in [(["+abc"], "+abc"), (["--", "-notes"], "-notes")]:
            with self.subTest(args=args):
                status, _, err = self.box.run("-n", "-ui", "dummy", "-e",
                                              "exec iX<esc>; write; quit", *args)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(self.box.read(name), "X\n")

    def test_edit_positions_never_overflow(self):
        self.box.file("f", "abc\ndef\n")
        status, _, err = self.box.run(
            "-n", "-ui", "dummy", "-e",
            "edit -- f -2147483648 -2147483648; exec iX<esc>; write; quit")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.box.read("f"), "Xabc\ndef\n")


class StartUp(unittest.TestCase):
    def sandbox(self, jexrc="", **kwargs):
        box = Sandbox(jexrc, **kwargs)
        self.addCleanup(box.cleanup)
        return box

    def test_jexrc_is_sourced_unless_n(self):
        box = self.sandbox()
        marker = box.path("sourced")
        box.write(os.path.join(box.runtime, "jexrc"),
                  f"nop %sh{{ echo \"$jex_source\" >> '{marker}' }}\n")
        self.assertEqual(box.run("-ui", "dummy", "-e", "quit"), (0, "", ""))
        with open(marker) as f:
            self.assertEqual(f.read(), os.path.realpath(box.runtime) + "/jexrc\n")
        self.assertEqual(box.run("-n", "-ui", "dummy", "-e", "quit"), (0, "", ""))
        with open(marker) as f:
            self.assertEqual(f.read().count("\n"), 1)

    def test_runtime_directory_name_is_never_read_as_commands(self):
        box = self.sandbox(runtime_name="a b;c'd")
        marker = box.path("sourced")
        stray = box.path("stray")
        box.write(os.path.join(box.runtime, "jexrc"), f"nop %sh{{ touch '{marker}' }}\n")
        # Were the name split, "c'd/jexrc" would be the start of a command.
        os.makedirs(box.path("work", "c'd"), exist_ok=True)
        box.write(box.path("work", "c'd", "jexrc"), f"nop %sh{{ touch '{stray}' }}\n")
        self.assertEqual(box.run("-ui", "dummy", "-e", "quit"), (0, "", ""))
        self.assertTrue(os.path.exists(marker))
        self.assertFalse(os.path.exists(stray))

    def test_errors_reach_the_debug_buffer_and_start_up_goes_on(self):
        box = self.sandbox("nosuchcommand\n")
        box.file("unreadable", "secret\n")
        os.chmod(box.file("unreadable"), 0)
        box.give_to_nobody()
        status, _, err = box.run("-ui", "dummy", "missing", "unreadable", "-E", "alsomissing",
                                 "-e", "edit *debug*; write out; quit", unprivileged=True)
        self.assertEqual((status, err), (0, ""))
        debug = box.read("out")
        self.assertIn("*** This is the debug buffer, where debug info will be written ***\n",
                      debug)
        self.assertIn(f"{os.path.realpath(box.runtime)}/jexrc:1:1: 'nosuchcommand': "
                      "no such command\nerror while parsing jexrc:\n    1:1: 'source': 1:1: "
                      "'nosuchcommand': no such command\n", debug)
        self.assertIn("error while running server init commands:\n    1:1: 'alsomissing': "
                      "no such command", debug)
        self.assertIn("error while opening file 'unreadable':\n    ", debug)
        self.assertIn("Permission denied", debug)
        self.assertNotIn("'missing'", debug)

    def test_the_users_jexrc_is_sourced_unless_n(self):
        with open(RUNTIME_JEXRC) as f:
            box = self.sandbox(f.read())
        config = box.path("con'fig \"dir")
        default = box.path("home", ".config", "jex")
        for directory in (config, default):
            os.makedirs(directory)
        given = {"JEXMIRE_CONFIG_DIR": config}
        # Empty means unset: the directory under HOME.
        unset = {"JEXMIRE_CONFIG_DIR": "", "XDG_CONFIG_HOME": ""}
        cases = [
            # directory holding the user's jexrc (or none), environment, switches, tabstop
            (None, given, [], "8"),
            (config, given, [], "3"),
            (config, given, ["-n"], "8"),
            (default, unset, [], "3"),
            (default, unset, ["-n"], "8"),
        ]
        for directory, env, switches, tabstop in cases:
            with self.subTest(directory=directory, env=env, switches=switches):
                for d in (config, default):
                    if os.path.exists(os.path.join(d, "jexrc")):
                        os.remove(os.path.join(d, "jexrc"))
                if directory:
                    box.write(os.path.join(directory, "jexrc"), "set-option global tabstop 3\n")
                status, _, err = box.run(*switches, "-ui", "dummy", "-e",
                                         "echo -to-file tabstop %opt{tabstop}; "
                                         "edit *debug*; write -force out; quit", env=env)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(box.read("tabstop"), tabstop)
                self.assertNotIn("error", box.read("out"))

        with self.subTest("an error in the user's jexrc"):
            box.write(os.path.join(config, "jexrc"),
                      "set-option global tabstop 3\n\n  nosuchcommand\n")
            status, _, err = box.run("-ui", "dummy", "-e",
                                     "echo -to-file tabstop %opt{tabstop}; "
                                     "edit *debug*; write -force out; quit", env=given)
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(box.read("tabstop"), "3")
            debug = box.read("out")
            self.assertIn(f"{config}/jexrc:3:3: 'nosuchcommand': no such command\n", debug)
            self.assertIn("error while parsing jexrc:\n    ", debug)
            self.assertIn("3:3: 'nosuchcommand': no such command", debug.split(
                "error while parsing jexrc:\n")[1])

    def test_server_init_runs_before_the_files_and_client_init_in_the_client(self):
        box = self.sandbox()
        box.file("f", "text\n")
        log = box.path("log")
        status, _, err = box.run(
            "-ui", "dummy", "f",
            "-E", f"nop %sh{{ echo \"E:$jex_buflist\" >> '{log}' }}",
            "-e", f"nop %sh{{ echo \"e:$jex_bufname:$jex_client\" >> '{log}' }}; quit")
        self.assertEqual((status, err), (0, ""))
        with open(log) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 2)
        self.assertTrue(lines[0].startswith("E:"))
        self.assertNotIn("f", lines[0][2:].split())
        self.assertTrue(lines[1].startswith("e:"))

    def test_exit_statuses(self):
        box = self.sandbox()
        cases = [
            (["-E", "kill 3"], 3),
            (["-e", "kill 4"], 4),
            (["-e", "quit 5"], 5),
            (["-e", "quit -1"], 255),
            (["-e", "quit! 6"], 6),
            (["-e", "try %{ quit x } catch %{ quit 7 }"], 7),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                self.assertEqual(box.run("-n", "-ui", "dummy", *args), (status, "", ""))

    def test_kill_while_sourcing_jexrc_ends_the_run_with_its_status(self):
        box = self.sandbox("kill 5\nnop %sh{ touch after }\n")
        box.file("f", "text\n")
        self.assertEqual(box.run("-ui", "dummy", "f", "-E", "quit 1", "-e", "quit 2"),
                         (5, "", ""))
        self.assertFalse(os.path.exists(box.file("after")))

    def test_quit_is_refused_on_a_modified_buffer(self):
        box = self.sandbox()
        box.file("f", "abc\n")
        err_file = box.path("err")
        status, _, err = box.run(
            "-n", "-ui", "dummy", "f", "-e",
            "exec iX<esc>; try %{quit} catch %{nop %sh{printf %s \"$jex_error\" >'"
            + err_file + "'}}; quit! 9")
        self.assertEqual((status, err), (9, ""))
        with open(err_file) as f:
            self.assertEqual(f.read(), "1:1: 'quit': 1 modified buffers remaining: [f]")
        self.assertEqual(box.read("f"), "abc\n")

    def test_read_only_files(self):
        box = self.sandbox()
        box.file("f", "abc\n")
        err_file = box.path("err")
        status, _, err = box.run(
            "-n", "-ro", "-ui", "dummy", "f", "-e",
            "try %{write} catch %{nop %sh{printf %s \"$jex_error\" >'"
            + err_file + "'}}; quit")
        self.assertEqual((status, err), (0, ""))
        with open(err_file) as f:
            self.assertEqual(f.read(),
                             "1:1: 'write': cannot overwrite the buffer when in readonly mode")

    def test_no_terminal_to_read_keys_from(self):
        box = self.sandbox()
        # Without a controlling terminal there is no keyboard beside the pipe.
        proc = subprocess.run(["setsid", "-w", JEX, "-n", "f"], cwd=box.work, input="x",
                              env=dict(os.environ, HOME=box.home, JEXMIRE_RUNTIME=box.runtime),
                              capture_output=True, text=True, timeout=LIMIT)
        self.assertEqual(proc.returncode, 255, proc.stderr)
        self.assertTrue(proc.stderr.startswith("Fatal error: "), proc.stderr)

    def test_headless_session_without_a_terminal(self):
        """-d started from a script: no controlling terminal, standard input
        /dev/null or a pipe. It serves until killed and makes no *stdin*."""
        box = self.sandbox()
        xdg = box.path("xdg")
        os.makedirs(xdg, mode=0o700)
        env = dict(os.environ, HOME=box.home, JEXMIRE_RUNTIME=box.runtime, XDG_RUNTIME_DIR=xdg,
                   LC_ALL="C.UTF-8")

        def jex(*args, stdin=""):
            try:
                return subprocess.run([JEX] + list(args), cwd=box.work, env=env, input=stdin,
                                      capture_output=True, text=True, timeout=LIMIT)
            except subprocess.TimeoutExpired as timeout:
                raise AssertionError(f"jex {args} still running after {LIMIT}s; stderr so far: "
                                     f"{timeout.stderr!r}")

        for name, piped in [("devnull", None), ("pipe", "piped text\n")]:
            with self.subTest(name):
                # start_new_session: setsid before exec, so no controlling terminal.
                server = subprocess.Popen(
                    [JEX, "-n", "-d", "-s", name], cwd=box.work, env=env,
                    stdin=subprocess.DEVNULL if piped is None else subprocess.PIPE,
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                    start_new_session=True)
                self.addCleanup(end_process, server)
                if piped is not None:
                    server.stdin.write(piped)
                    server.stdin.close()
                deadline = time.monotonic() + LIMIT
                listing = None
                while f"{name}\n" != listing:
                    if server.poll() is not None:
                        self.fail(f"the server ended with {server.returncode}: "
                                  f"{server.stderr.read()!r}")
                    if time.monotonic() > deadline:
                        self.fail(f"session {name} not listed after {LIMIT}s: {listing!r}")
                    time.sleep(0.05)
                    listing = jex("-l").stdout
                buffers = box.path(name + "-buffers")
                self.assertEqual(jex("-p", name, stdin=f"echo -to-file '{buffers}' "
                                                       "%val{buflist}; kill 3").returncode, 0)
                try:
                    self.assertEqual(server.wait(timeout=LIMIT), 3)
                except subprocess.TimeoutExpired:
                    self.fail(f"the server of {name} still running {LIMIT}s after kill")
                self.assertEqual(server.stderr.read(), "")
                with open(buffers) as f:
                    self.assertNotIn("*stdin*", f.read())


class FilterMode(unittest.TestCase):
    """-f on real files: what it refuses, its exit status, and its backups."""

    KEYS = "iX<esc>"

    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.cleanup)

    def test_only_regular_files_are_edited(self):
        # A fifo without a reader once made the write-back wait for ever.
        def fifo(path):
            os.mkfifo(path)

        def device_link(path):
            os.symlink("/dev/null", path)

        cases = [("fifo", fifo), ("directory", os.makedirs), ("device link", device_link)]
        other = self.box.file("other")
        for name, make in cases:
            with self.subTest(name):
                if os.path.isdir(other) and not os.path.islink(other):
                    os.rmdir(other)
                elif os.path.lexists(other):
                    os.remove(other)
                self.box.file("a", "a\n")
                self.box.file("b", "b\n")
                make(other)
                status, _, err = self.box.run("-f", self.KEYS, "a", "other", "b")
                self.assertEqual((status, err), (1, "error: other: not a regular file\n"))
                # The files around it are edited all the same.
                self.assertEqual((self.box.read("a"), self.box.read("b")), ("Xa\n", "Xb\n"))

        with self.subTest("fifo as the backup"):
            self.box.file("a", "a\n")
            self.box.file("b", "b\n")
            os.mkfifo(self.box.file("a.bak"))
            status, _, err = self.box.run("-f", self.KEYS, "-i", ".bak", "a", "b")
            self.assertEqual((status, err),
                             (1, f"error: {os.path.realpath(self.box.file('a.bak'))}: "
                                 "not a regular file\n"))
            # No backup, no edit; a failed write ends the run.
            self.assertEqual((self.box.read("a"), self.box.read("b")), ("a\n", "b\n"))

    def test_exit_status_says_whether_every_file_was_edited(self):
        cases = [
            # keys, files, status, error prefix, files edited, files left
            (self.KEYS, ["a", "b"], 0, "", ["a", "b"], []),
            # A key error leaves the buffer as the keys before it made it.
            (self.KEYS + "sxyz<ret>", ["a"], 0,
             "error while applying keys to buffer 'a': nothing selected\n", ["a"], []),
            ("<f13>", ["a"], 1, "error: ", [], ["a"]),
            (self.KEYS, ["a", "missing", "b"], 1, "error: missing: ", ["a"], ["b"]),
            (self.KEYS, ["a", "locked", "b"], 1, "error: ", ["a"], ["locked", "b"]),
        ]
        for keys, files, status, error, edited, left in cases:
            with self.subTest(keys=keys, files=files):
                for name in ("a", "b", "locked"):
                    self.box.file(name, name + "\n")
                os.chmod(self.box.file("locked"), 0o444)
                if ROOT:
                    self.box.give_to_nobody()
                got_status, _, err = self.box.run("-f", keys, *files, unprivileged=True)
                self.assertEqual(got_status, status, err)
                self.assertTrue(err.startswith(error) and (error or not err), err)
                for name in edited:
                    self.assertEqual(self.box.read(name), "X" + name + "\n")
                for name in left:
                    self.assertEqual(self.box.read(name), name + "\n")

    def test_backups_hold_the_text_from_before_the_run(self):
        # Named again through a link, a file is edited again: its backups
        # still hold it as it was before the run.
        cases = [
            ["a.txt", "l.txt"],
            ["l.txt", "a.txt"],
            ["a.txt", "h.txt", "l.txt"],
            ["h.txt", "l.txt", "a.txt"],
        ]
        for files in cases:
            with self.subTest(files=files):
                for name in os.listdir(self.box.work):
                    os.remove(self.box.file(name))
                self.box.file("a.txt", "text\n")
                os.symlink("a.txt", self.box.file("l.txt"))
                os.link(self.box.file("a.txt"), self.box.file("h.txt"))
                status, _, err = self.box.run("-f", self.KEYS, "-i", ".bak", *files)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(self.box.read("a.txt"), "X" * len(files) + "text\n")
                # A link's backup is its target's.
                self.assertFalse(os.path.lexists(self.box.file("l.txt.bak")))
                self.assertEqual(self.box.read("a.txt.bak"), "text\n")
                if "h.txt" in files:
                    self.assertEqual(self.box.read("h.txt.bak"), "text\n")

    def test_backups_are_whole_kept_private_and_replace_links(self):
        data = "".join(f"{n}\n" for n in range(1, 12001))  # 63 KiB
        cases = [
            # name, mode of the file, what stands at a.bak, size limit, status
            ("private file", 0o600, None, None, 0),
            ("shared file", 0o664, None, None, 0),
            ("link at the backup name", 0o644, "link", None, 0),
            ("no room for the backup", 0o644, "old backup\n", 50000, 1),
        ]
        for name, mode, at_backup, limit, expected in cases:
            with self.subTest(name):
                for entry in os.listdir(self.box.work):
                    os.remove(self.box.file(entry))
                a = self.box.file("a", data)
                os.chmod(a, mode)
                if ROOT:
                    os.chown(a, 65534, 65534)
                if at_backup == "link":
                    self.box.file("p", "p\n")
                    os.symlink("p", self.box.file("a.bak"))
                elif at_backup:
                    self.box.file("a.bak", at_backup)
                wrapper = ("prlimit", f"--fsize={limit}") if limit else ()
                status, _, err = self.box.run("-f", self.KEYS, "-i", ".bak", "a", wrapper=wrapper)
                backup = self.box.file("a.bak")
                if expected:
                    # The old backup stays whole, and so does the file.
                    self.assertEqual((status, err), (1, f"error: {os.path.realpath(a)}.bak: "
                                                        "File too large\n"))
                    self.assertEqual((self.box.read("a.bak"), self.box.read("a")),
                                     (at_backup, data))
                    self.assertEqual(sorted(os.listdir(self.box.work)), ["a", "a.bak"])
                    continue
                self.assertEqual((status, err), (0, ""))
                self.assertEqual((self.box.read("a.bak"), self.box.read("a")), (data, "X" + data))
                st = os.lstat(backup)
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)
                if ROOT:
                    self.assertEqual((st.st_uid, st.st_gid), (65534, 65534))
                if at_backup == "link":
                    self.assertEqual(self.box.read("p"), "p\n")


class Sourcing(unittest.TestCase):
    def test_parse_errors_of_a_sourced_file_give_line_and_column(self):
        box = Sandbox()
        self.addCleanup(box.cleanup)
        cases = [
            # third line of the file, the error after "parse error: "
            ("echo \"abc", "3:7: unterminated string \"...\""),
            ("echo 'abc", "3:7: unterminated string '...'"),
            ("echo %sh{abc", "3:10: unterminated string '%sh{...}'"),
            ("echo %nosuch{x}", "3:7: unknown expand 'nosuch'"),
            ("echo %shX{}", "3:9: expected a string delimiter after '%sh'"),
        ]
        for line, error in cases:
            with self.subTest(line=line):
                box.file("script", "nop\n\n" + line + "\n")
                box.file("err", "")
                status, _, err = box.run(
                    "-n", "-ui", "dummy", "-e",
                    "try %{ source script } catch %{ echo -to-file err %val{error} }; quit")
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(box.read("err"), "1:2: 'source': parse error: " + error)


class FailingWrites(unittest.TestCase):
    def test_failing_writes(self):
        box = Sandbox()
        self.addCleanup(box.cleanup)
        box.file("own", "own\n")
        box.file("other", "other\n")
        box.file("locked", "locked\n")
        os.chmod(box.file("locked"), 0o444)
        box.file("replace", "replace\n")
        os.chmod(box.file("replace"), 0o644)

        catch = "try %{{{}}} catch %{{nop %sh{{ printf %s \"$jex_error\" > '{}' }}}}"
        cases = [
            # file opened, commands before the write, write, expected error, target
            ("own", "write /dev/full", "'write': ", None),
            ("locked", "exec iX<esc>; write", "'write': ", "locked"),
            ("own", "exec iX<esc>; edit -readonly own; write",
             "'write': cannot overwrite the buffer when in readonly mode", "own"),
            ("own", "edit -scratch; write",
             "'write': cannot write a non file buffer without a filename", None),
            ("own", "write other", "'write': cannot overwrite existing file without -force",
             "other"),
            ("own", "write -method REPLACE", "'write': invalid writemethod 'REPLACE'", "own"),
        ]
        box.give_to_nobody()
        for name, commands, error, target in cases:
            with self.subTest(commands=commands):
                before = {n: (box.read(n), stat.S_IMODE(os.stat(box.file(n)).st_mode))
                          for n in ("own", "other", "locked")}
                err_file = box.path("err")
                if os.path.exists(err_file):
                    os.remove(err_file)
                script = catch.format(commands, err_file)
                status, _, err = box.run("-n", "-ui", "dummy", name, "-e",
                                         script + "; try %{ quit } catch %{ quit! 3 }",
                                         unprivileged=True)
                with open(err_file) as f:
                    message = f.read()
                # After the position of the write in the script.
                self.assertRegex(message, r"^1:\d+: ")
                self.assertIn(error, message)
                if target:
                    self.assertEqual(
                        (box.read(target), stat.S_IMODE(os.stat(box.file(target)).st_mode)),
                        before[target])
                self.assertEqual(status, 3 if "exec" in commands else 0, err)

        with self.subTest("write! keeps the mode"):
            status, _, err = box.run("-n", "-ui", "dummy", "locked", "-e",
                                     "exec iX<esc>; write!; quit", unprivileged=True)
            self.assertEqual((status, err), (0, ""))
            self.assertEqual(box.read("locked"), "Xlocked\n")
            self.assertEqual(stat.S_IMODE(os.stat(box.file("locked")).st_mode), 0o444)

    def test_writes_past_a_size_limit_keep_the_old_text(self):
        # The write fails part-way: the file keeps its old text, inode and
        # mode, the error names it, and the buffer stays modified.
        box = Sandbox()
        self.addCleanup(box.cleanup)
        err_file = box.path("err")
        editor = ["-n", "-ui", "dummy", "data.txt", "-e",
                  "exec '%yp'; try %{write} catch %{nop %sh{ printf %s \"$jex_error\" > '" +
                  err_file + "' }}; try %{quit} catch %{quit! 3}"]
        copy_refused = "cannot keep a copy of its text before the write, so it is left unchanged: "
        cases = [
            # name, lines of the file, arguments, status, error after the file name
            ("filter mode", 6000, ["-f", "yp", "data.txt"], 1, "File too large"),
            ("write", 6000, editor, 3, "File too large"),
            ("filter mode, no room for a copy", 12000, ["-f", "yp", "data.txt"], 1,
             copy_refused + "File too large"),
            ("write, no room for a copy", 12000, editor, 3, copy_refused + "File too large"),
        ]
        for name, lines, args, expected, error in cases:
            with self.subTest(name):
                for entry in os.listdir(box.work):
                    os.remove(box.file(entry))
                if os.path.exists(err_file):
                    os.remove(err_file)
                data = "".join(f"{n}\n" for n in range(1, lines + 1))
                path = box.file("data.txt", data)
                os.chmod(path, 0o640)
                before = os.stat(path)
                status, _, err = box.run(*args, wrapper=("prlimit", "--fsize=50000"))
                message = f"{os.path.realpath(path)}: {error}"
                if args[0] == "-f":
                    self.assertEqual((status, err), (expected, f"error: {message}\n"))
                else:
                    self.assertEqual((status, err), (expected, ""))
                    with open(err_file) as f:
                        self.assertRegex(f.read(), r"^1:\d+: 'write': " + re.escape(message) + "$")
                after = os.stat(path)
                self.assertEqual(box.read("data.txt"), data)
                self.assertEqual((after.st_ino, stat.S_IMODE(after.st_mode)),
                                 (before.st_ino, 0o640))
                self.assertEqual(os.listdir(box.work), ["data.txt"])

    def test_overwrite_in_a_directory_the_editor_may_not_write(self):
        # The old text cannot be kept beside the file: its copy goes to the
        # temporary directory, and the file is still written in place.
        if not ROOT:
            self.skipTest("needs another user's directory")
        box = Sandbox()
        self.addCleanup(box.cleanup)
        path = box.file("data.txt", "data\n")
        box.give_to_nobody()
        tmp = box.path("tmp")
        os.makedirs(tmp)
        os.chown(tmp, 65534, 65534)
        os.chown(box.work, 0, 0)
        os.chmod(box.work, 0o755)
        before = os.stat(path)
        status, _, err = box.run("-f", "iX<esc>", "data.txt", unprivileged=True,
                                 env={"TMPDIR": tmp})
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(box.read("data.txt"), "Xdata\n")
        self.assertEqual(os.stat(path).st_ino, before.st_ino)
        self.assertEqual((os.listdir(box.work), os.listdir(tmp)), (["data.txt"], []))

    def test_replace_write_on_a_full_filesystem(self):
        box = Sandbox()
        self.addCleanup(box.cleanup)
        small = box.file("small")
        os.makedirs(small)
        mount_small_tmpfs(self, small, "64k")
        target = os.path.join(small, "t")
        Sandbox.write(target, "t\n")
        try:
            with open(os.path.join(small, "fill"), "wb") as fill:
                while True:
                    fill.write(b"\0" * 4096)
                    fill.flush()
        except OSError:
            pass
        err_file = box.path("err")
        status, _, err = box.run(
            "-n", "-ui", "dummy", "small/t", "-e",
            "exec iX<esc>; try %{write -method replace} catch %{nop %sh{ printf %s "
            "\"$jex_error\" > '" + err_file + "' }}; try %{quit} catch %{quit! 3}")
        self.assertEqual((status, err), (3, ""))
        with open(err_file) as f:
            self.assertRegex(f.read(), r"^1:1: 'write': .")
        with open(target) as f:
            self.assertEqual(f.read(), "t\n")
        self.assertEqual(sorted(os.listdir(small)), ["fill", "t"])

    def test_names_up_to_the_longest_are_written(self):
        # The hidden copy's name is longer than the file's: it is cut to fit.
        names = [("80 CJK characters", "\u5b57" * 80), ("255 bytes", "n" * 255)]
        runs = [
            # name, arguments after the file name's, backup suffix
            ("write", ["-n", "-ui", "dummy", "-e", "exec iX<esc>; write; quit"], None),
            ("write -method replace",
             ["-n", "-ui", "dummy", "-e", "exec iX<esc>; write -method replace; quit"], None),
            ("filter mode", ["-f", "iX<esc>"], None),
            ("filter mode with a backup", ["-f", "iX<esc>", "-i", ".b"], ".b"),
        ]
        for name_kind, name in names:
            for run_kind, args, suffix in runs:
                if suffix and len((name + suffix).encode()) > 255:
                    continue
                with self.subTest(name=name_kind, run=run_kind):
                    box = Sandbox()
                    self.addCleanup(box.cleanup)
                    box.file(name, "text\n")
                    status, _, err = box.run(*args, name)
                    self.assertEqual((status, err), (0, ""))
                    self.assertEqual(box.read(name), "Xtext\n")
                    expected = [name] + ([name + suffix] if suffix else [])
                    self.assertEqual(sorted(os.listdir(box.work)), sorted(expected))
                    if suffix:
                        self.assertEqual(box.read(name + suffix), "text\n")

    def test_no_room_for_a_copy_says_what_to_do(self):
        box = Sandbox()
        self.addCleanup(box.cleanup)
        small = box.file("small")
        os.makedirs(small)
        mount_small_tmpfs(self, small, "1m")
        text = "".join(f"line {n:7}\n" for n in range(46000))
        path = os.path.join(small, "f.txt")
        Sandbox.write(path, text)
        refusal = (f"{os.path.realpath(path)}: cannot keep a copy of its text before the write, "
                   "so it is left unchanged: No space left on device: make room for a copy of "
                   f"the file ({len(text)} bytes), or write it with 'write -method replace', "
                   "which needs room for the new text only")
        status, _, err = box.run("-f", "cX<esc>", "small/f.txt")
        self.assertEqual((status, err), (1, f"error: {refusal}\n"))
        with open(path) as f:
            self.assertEqual(f.read(), text)
        self.assertEqual(os.listdir(small), ["f.txt"])

        # As it says, a replacement needs room for the new text only.
        err_file = box.path("err")
        status, _, err = box.run(
            "-n", "-ui", "dummy", "small/f.txt", "-e",
            "exec '%cX<esc>'; try %{write} catch %{nop %sh{ printf %s \"$jex_error\" > '" +
            err_file + "' }}; write -method replace; quit")
        self.assertEqual((status, err), (0, ""))
        with open(err_file) as f:
            self.assertRegex(f.read(), r"^1:\d+: 'write': " + re.escape(refusal) + "$")
        with open(path) as f:
            self.assertEqual(f.read(), "X\n")
        self.assertEqual(os.listdir(small), ["f.txt"])


class PrivateCopies(unittest.TestCase):
    """A filter mode backup and a replacement are readable by no one the file
    keeps out, its access ACL included."""

    def test_access_acl_is_carried(self):
        if not ROOT:
            self.skipTest("needs another user to read as")
        if not shutil.which("setfacl"):
            self.skipTest("no setfacl here")

        def facl(*args):
            try:
                result = subprocess.run(list(args), capture_output=True, text=True,
                                        timeout=LIMIT)
            except subprocess.TimeoutExpired as timeout:
                raise AssertionError(f"{args} still running after {LIMIT}s: {timeout.stderr!r}")
            return result

        def acl(path):
            got = facl("getfacl", "-c", "-p", path)
            self.assertEqual(got.returncode, 0, got.stderr)
            return got.stdout

        def nobody_reads(path):
            return facl(*UNPRIVILEGED, "cat", path).returncode == 0

        def access_acl(d, f):
            os.chown(f, 0, 65534)
            os.chmod(f, 0o640)
            return facl("setfacl", "-m", "u:1000:r,g::-,m::r", f)

        def default_acl(d, f):
            # The directory's default would give new files more than the file has.
            os.chmod(f, 0o600)
            made = facl("setfacl", "-d", "-m", "u:65534:r", d)
            return made if made.returncode else facl("setfacl", "-b", f)

        cases = [("access ACL", access_acl), ("default ACL of the directory", default_acl)]
        runs = [
            # name, arguments after the file name's, the file that must be private
            ("filter mode backup", ["-f", "iX<esc>", "-i", ".bak"], "secret.txt.bak"),
            ("replacement", ["-n", "-ui", "dummy", "-e", "exec iX<esc>; write -method replace; quit"],
             "secret.txt"),
        ]
        for case, set_up in cases:
            for run_kind, args, private in runs:
                with self.subTest(case=case, run=run_kind):
                    box = Sandbox()
                    self.addCleanup(box.cleanup)
                    path = box.file("secret.txt", "secret\n")
                    made = set_up(box.work, path)
                    if made.returncode:
                        self.skipTest("no ACLs on this file system: " + made.stderr.strip())
                    self.assertFalse(nobody_reads(path), "the original is readable to start with")
                    before = acl(path)
                    status, _, err = box.run(*args, "secret.txt")
                    self.assertEqual((status, err), (0, ""))
                    self.assertEqual(box.read("secret.txt"), "Xsecret\n")
                    self.assertFalse(nobody_reads(box.file(private)))
                    self.assertEqual(acl(box.file(private)), before)


class EmergencyBackups(unittest.TestCase):
    """SIGTERM ends a session with a modified buffer whose backup cannot go
    beside its file: it goes to the temporary directory, and standard error
    says where, or that none could be made."""

    def test_backup_that_cannot_go_beside_its_file(self):
        beside_gone = "beside the file, none can be made (No such file or directory)"
        cases = [
            # name, shell run before the signal, TMPDIR exists, run as another
            # user, size of a tmpfs at D, where the backup goes and why
            ("directory renamed", "mv D D2", True, False, None, beside_gone),
            ("directory removed", "rm -rf D", True, False, None, beside_gone),
            ("directory read-only", "chmod 555 D", True, True, None,
             "beside the file, none can be made (Permission denied)"),
            ("disk full", "true", True, False, "1m", "beside the file, one could not be written "
                                                "whole (No space left on device) and was removed"),
            ("no place at all", "rm -rf D", False, False, None, None),
        ]
        for name, shell, tmp_exists, unprivileged, tmpfs, reason in cases:
            with self.subTest(name):
                box = Sandbox()
                self.addCleanup(box.cleanup)
                d = box.file("D")
                os.makedirs(d)
                if tmpfs:
                    mount_small_tmpfs(self, d, tmpfs)
                # Larger than the room the tmpfs has left once it holds it.
                text = "".join(f"line {n:7}\n" for n in range(46000))
                Sandbox.write(os.path.join(d, "f.txt"), text)
                tmp = box.path("tmp")
                if tmp_exists:
                    os.makedirs(tmp)
                if unprivileged and ROOT:
                    box.give_to_nobody()
                real = os.path.join(os.path.realpath(d), "f.txt")
                status, _, err = box.run(
                    "-n", "-ui", "dummy", "-e",
                    f"execute-keys ggiNEW<esc>; nop %sh{{{shell}; kill -TERM $PPID}}; nop",
                    "D/f.txt", unprivileged=unprivileged, env={"TMPDIR": tmp})
                if reason is None:
                    self.assertEqual((status, err), (0, f"{real}: unsaved text not backed up: "
                                                        f"{beside_gone}; in '{tmp}', none can be "
                                                        "made (No such file or directory)\n"))
                    continue
                match = re.fullmatch(f"{re.escape(real)}: unsaved text backed up to "
                                     f"'({re.escape(tmp)}/\\.f\\.txt\\.jex\\.[A-Za-z0-9]{{6}})'; "
                                     f"{re.escape(reason)}\n", err)
                self.assertTrue(status == 0 and match, (status, err))
                backup = match.group(1)
                # (Another user's session directory may be there too.)
                self.assertEqual([n for n in os.listdir(tmp) if n.startswith(".f.txt")],
                                 [os.path.basename(backup)])
                with open(backup) as f:
                    self.assertEqual(f.read(), "NEW" + text)
                self.assertEqual(stat.S_IMODE(os.stat(backup).st_mode), 0o600)
                if os.path.isdir(d):
                    # Nothing beside the file, not even a part of a backup.
                    self.assertEqual(os.listdir(d), ["f.txt"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
