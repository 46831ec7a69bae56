#!/usr/bin/env python3
"""End-to-end tests of the real updater after a run that was killed.

The kill lands at an exact step: strace makes the first rename that names a
chosen path deliver SIGKILL before the rename does anything, which is what a
kill or a power cut between two steps leaves. Then a request runs again on
what is left, and nothing of the installation may be missing. Every run is
bounded by RUN_LIMIT seconds, and each test ends whatever it started. The
archives, trees and checks are those of updater_e2e.py.
Environment: as updater_e2e.py.
"""
import os
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ["UPDATER_SOURCE_DIR"], "tests"))
import test_processes  # noqa: E402  (marks what the tests start, before they start it)
from updater_e2e import UPDATER, UpdaterCase, snapshot, write_tree  # noqa: E402
import qzdiff_patch  # noqa: E402  (on the path through updater_e2e)

RUN_LIMIT = 60  # seconds; every run here takes a second or two, sanitized or not
RENAMES = "rename,renameat,renameat2"


class InterruptedCase(UpdaterCase):
    def setUp(self):
        super().setUp()
        self.addCleanup(test_processes.end_all, grace=0)
        try:
            probe = subprocess.run(["strace", "-f", "-o", os.devnull, "true"],
                                   capture_output=True, text=True, timeout=30)
            why = probe.returncode and probe.stderr.strip()
        except OSError as error:
            why = str(error)
        if why:
            self.skipTest("strace cannot trace here: %s" % why)

    def run_bounded(self, args, env):
        try:
            return subprocess.run(args, env=env, capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            path = os.path.join(self.patch, "update.status")
            status = self.status() if os.path.exists(path) else None
            self.fail("%s was still running after %d s (killed); status file: %r"
                      % (args, RUN_LIMIT, status))

    def updater_args(self, extra, working):
        return [UPDATER, "1", self.patch, self.inst, working or self.inst, "first"] + list(extra)

    def run_again(self, *extra, working=None):
        return self.run_bounded(self.updater_args(extra, working), self.env)

    def run_traced(self, path, inject, *extra, working=None):
        """Runs the updater with the first rename naming path tampered with:
        inject is strace's "signal=SIGKILL" or "error=...". """
        env = dict(self.env)
        # A sanitized build's leak check cannot run under a tracer.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                     "detect_leaks=0"]))
        trace = os.path.join(self.tmp, "trace")
        r = self.run_bounded(["strace", "-f", "-qq", "-o", trace, "-P", path,
                              "-e", "trace=" + RENAMES,
                              "-e", "inject=%s:%s:when=1" % (RENAMES, inject)]
                             + self.updater_args(extra, working), env)
        with open(trace) as f:
            self.trace = f.read()
        return r

    def kill_at(self, path, *extra, working=None):
        r = self.run_traced(path, "signal=SIGKILL", *extra, working=working)
        self.assertEqual(r.returncode, -signal.SIGKILL,
                         "the updater was not killed at the rename of %s\n--- trace:\n%s"
                         "\n--- stderr:\n%s" % (path, self.trace, r.stderr))


class InterruptedReplace(InterruptedCase):
    """A replace request cut off between moving the installation aside and
    moving the new one in."""

    def setUp(self):
        super().setUp()
        self.bak = self.inst + ".bak"
        write_tree(self.inst, {"a.txt": "old", "updates/last-update.log": "old-log",
                               "updated/a.txt": "new", "updated/b.txt": "b",
                               "updated/updates/last-update.log": "x"})
        self.old_tree = {k: v for k, v in snapshot(self.inst).items()
                         if not k.startswith("updated")}
        self.new_tree = {k: v for k, v in snapshot(os.path.join(self.inst, "updated")).items()}
        self.new_tree["updates/last-update.log"] = self.old_tree["updates/last-update.log"]
        self.working = os.path.join(self.inst, "updated")
        self.kill_at(os.path.join(self.bak, "updated"), "0/replace", working=self.working)
        self.assertFalse(os.path.lexists(self.inst), self.trace)
        self.assertTrue(os.path.isdir(os.path.join(self.bak, "updated")), self.trace)

    def test_the_same_request_again_finishes_the_move(self):
        r = self.run_again("0/replace", working=self.working)
        self.assertEqual((r.returncode, self.status()), (0, "succeeded\n"), self.log())
        after = snapshot(self.inst)
        after.pop("update_telemetry.json")
        self.assertEqual(after, self.new_tree)
        self.assertFalse(os.path.lexists(self.bak))
        self.assertIn(": destDir is missing, moving tmpDir (%s) back to destDir (%s)\n"
                      % (self.bak, self.inst), self.log())

    def test_without_the_new_tree_the_old_one_comes_back(self):
        shutil.rmtree(os.path.join(self.bak, "updated"))
        r = self.run_again("0/replace", working=self.working)
        self.assertEqual((r.returncode, self.status()), (1, "pending"), self.log())
        self.assertEqual(snapshot(self.inst), self.old_tree)
        self.assertIn("Moving newDir to destDir failed, err: 6", self.log())

    def test_a_failing_move_back_keeps_the_old_tree(self):
        # The set-aside tree named as the working directory is never removed,
        # not even when it cannot be moved back.
        before = snapshot(self.bak)
        r = self.run_traced(self.bak, "error=EACCES", "0/replace", working=self.bak)
        self.assertEqual((r.returncode, self.status()), (1, "pending"), self.log())
        self.assertIn("Moving tmpDir back to destDir failed, err: 7", self.log())
        self.assertEqual(snapshot(self.bak), before)
        # Once it can, the request goes through.
        r = self.run_again("0/replace", working=self.working)
        self.assertEqual((r.returncode, self.status()), (0, "succeeded\n"), self.log())


class InterruptedUpdate(InterruptedCase):
    """An update killed in its Execute step, between moving a file aside and
    putting its new version in place."""

    OLD = [b"old contents of f000\n" * 40, b"old f001\n"]
    NEW = [b"new contents of f000, patched\n" * 40, b"new f001\n"]
    MANIFEST = 'patch "p0" "d0/f000.bin"\nadd "d0/f001.bin"\n'

    def setUp(self):
        super().setUp()
        write_tree(self.inst, {"d0/f000.bin": self.OLD[0], "d0/f001.bin": self.OLD[1]})
        self.before = snapshot(self.inst)
        self.items = [("p0", qzdiff_patch.replace(self.OLD[0], self.NEW[0]), 0o644),
                      ("d0/f001.bin", self.NEW[1], 0o644)]
        self.archive(self.MANIFEST, self.items)

    def file(self, rel):
        return os.path.join(self.inst, rel)

    def kill_at_commit(self, rel):
        self.kill_at(self.file(rel + ".vtl-draft"))
        self.assertFalse(os.path.lexists(self.file(rel)), self.trace)
        self.assertTrue(os.path.lexists(self.file(rel + ".vtl-backup")), self.trace)

    def without_drafts(self, tree):
        """The tree without what the killed run built and a run that fails
        before its manifest leaves alone: drafts and the working area."""
        return {k: v for k, v in tree.items()
                if not k.endswith(".vtl-draft") and k.split("/")[0] != "updating"}

    def test_the_same_update_again_applies(self):
        self.kill_at_commit("d0/f000.bin")
        r = self.run_again()
        self.assertEqual((r.returncode, self.status()), (0, "succeeded\n"), self.log())
        after = snapshot(self.inst)
        after.pop("update_telemetry.json")
        self.assertEqual(after, {"update-settings.ini": self.before["update-settings.ini"],
                                 "d0": ("dir", 0o755),
                                 "d0/f000.bin": ("file", 0o644, self.NEW[0]),
                                 "d0/f001.bin": ("file", 0o644, self.NEW[1])})
        self.assertIn(": restoring a backup left by an interrupted update: d0/f000.bin\n",
                      self.log())

    def test_a_failing_run_still_puts_the_file_back(self):
        # Killed at the first commit, or at the second (the first file then
        # holds its new version, which the update's journal takes back: the
        # old tree is whole again, however the run ends).
        for killed in ("d0/f000.bin", "d0/f001.bin"):
            with self.subTest(killed=killed):
                shutil.rmtree(os.path.join(self.inst, "d0"))
                write_tree(self.inst, {"d0/f000.bin": self.OLD[0], "d0/f001.bin": self.OLD[1]})
                self.archive(self.MANIFEST, self.items)
                self.kill_at_commit(killed)
                self.archive(self.MANIFEST, self.items, corrupt="item")
                r = self.run_again()
                self.assertEqual((r.returncode, self.status()), (1, "failed: 19\n"),
                                 self.log())
                self.assertEqual(self.without_drafts(snapshot(self.inst)), self.before)
                self.assertIn(": restoring a backup left by an interrupted update: %s\n"
                              % killed, self.log())

    def test_a_failed_replace_request_puts_the_file_back(self):
        # No new tree waits in "updated": the request fails and the
        # installation stays, whole.
        self.kill_at_commit("d0/f000.bin")
        r = self.run_again("0/replace", working=os.path.join(self.inst, "updated"))
        self.assertEqual((r.returncode, self.status()), (1, "pending"), self.log())
        self.assertEqual(self.without_drafts(snapshot(self.inst)), self.before)

    def test_a_staged_run_puts_the_file_back_and_copies_it(self):
        self.kill_at_commit("d0/f000.bin")
        work = os.path.join(self.tmp, "work")
        r = self.run_again("-1", working=work)
        self.assertEqual((r.returncode, self.status()), (0, "applied\n"), self.log())
        self.assertEqual(self.without_drafts(snapshot(self.inst)), self.before)
        self.assertEqual(snapshot(work)["d0/f000.bin"], ("file", 0o644, self.NEW[0]))


class KilledAtEveryStep(InterruptedCase):
    """One ordinary update with every kind of action, killed at each call of
    each file-changing system call in turn, then run again: the second run
    must end "succeeded" with exactly the new tree and nothing of either run
    left over."""

    # Per system call: strace counts each call on its own, in each thread.
    CALLS = ["rename", "renameat2", "unlink", "rmdir"]

    OLD = {"a.bin": b"old a\n" * 10, "b.bin": b"old b\n" * 10, "sub/c.bin": b"old c\n" * 10,
           "keep.txt": b"keep", "repl.txt": b"v1", "gone.txt": b"gone", "empty/": None,
           "tree/x/y.txt": b"y", "tree/z.txt": b"z",
           # A user's file that merely looks like a temporary one of the updater,
           # and a backup no run of this update made (its file is there): the
           # update replaces it, a rollback never puts it back.
           "temp.Ab12Cd": b"mine", "b.bin.vtl-backup": b"stale"}
    NEW = {"a.bin": b"new a!\n" * 12, "b.bin": b"new b!\n" * 12, "sub/c.bin": b"new c!\n" * 12}
    MANIFEST = "\n".join([
        'patch "p1" "a.bin"', 'add "repl.txt"', 'remove "gone.txt"', 'patch "p2" "b.bin"',
        'add "new/dir/n.txt"', 'rmrfdir "tree/"', 'patch "p3" "sub/c.bin"',
        'remove "gone-link"', 'rmdir "empty/"']) + "\n"

    def setUp(self):
        super().setUp()
        self.items = [("p%d" % i, qzdiff_patch.replace(self.OLD[name], self.NEW[name]), 0o644)
                      for i, name in enumerate(("a.bin", "b.bin", "sub/c.bin"), 1)]
        self.items += [("repl.txt", b"v2", 0o640), ("new/dir/n.txt", b"n", 0o600)]
        self.archive(self.MANIFEST, self.items)
        self.plant_old_tree()
        old = snapshot(self.inst)
        self.expected = {k: v for k, v in old.items()
                         if k.split("/")[0] not in ("gone.txt", "gone-link", "empty", "tree",
                                                    "b.bin.vtl-backup")}
        for name, data in self.NEW.items():
            self.expected[name] = (old[name][0], old[name][1], data)
        self.expected.update({"repl.txt": ("file", 0o640, b"v2"), "new": ("dir", 0o755),
                              "new/dir": ("dir", 0o755), "new/dir/n.txt": ("file", 0o600, b"n")})

    def plant_old_tree(self):
        shutil.rmtree(self.inst)
        write_tree(self.inst, self.OLD)
        write_tree(self.inst, {"update-settings.ini":
                               "[Settings]\nACCEPTED_UPK_CHANNEL_IDS=beta, release\n"})
        os.chmod(os.path.join(self.inst, "sub/c.bin"), 0o750)
        os.chmod(os.path.join(self.inst, "temp.Ab12Cd"), 0o600)
        os.symlink("keep.txt", os.path.join(self.inst, "keep-link"))
        os.symlink("keep.txt", os.path.join(self.inst, "gone-link"))
        for name in ("update.status", "update.log"):
            if os.path.exists(os.path.join(self.patch, name)):
                os.unlink(os.path.join(self.patch, name))

    def kill_at_call(self, call, n):
        """Runs the update killed at the n-th call of one system call; False
        when the run ended before there was an n-th call."""
        env = dict(self.env)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                     "detect_leaks=0"]))
        trace = os.path.join(self.tmp, "trace")
        r = self.run_bounded(["strace", "-f", "-qq", "-o", trace, "-e", "trace=" + call,
                              "-e", "inject=%s:signal=SIGKILL:when=%d" % (call, n)]
                             + self.updater_args((), None), env)
        with open(trace) as f:
            self.trace = f.read()
        if r.returncode == -signal.SIGKILL:
            return True
        self.assertEqual((r.returncode, self.status()), (0, "succeeded\n"),
                         "the run past the last %s failed\n--- trace:\n%s\n--- log:\n%s"
                         % (call, self.trace, self.log()))
        return False

    def test_the_next_run_completes_the_update(self):
        points = 0
        for call in self.CALLS:
            for n in range(1, 200):
                self.plant_old_tree()
                if not self.kill_at_call(call, n):
                    break
                points += 1
                where = "killed at %s #%d\n--- trace:\n%s" % (call, n, self.trace)
                r = self.run_again()
                self.assertEqual((r.returncode, self.status()), (0, "succeeded\n"),
                                 "%s\n--- log:\n%s" % (where, self.log()))
                after = snapshot(self.inst)
                after.pop("update_telemetry.json", None)
                self.assertEqual(after, self.expected, where)
            else:
                self.fail("the update still made a %s call after 200" % call)
        # Each call is made several times by the update: the loop really ran.
        self.assertGreater(points, 30)


class ReplaceKilledAfterTheMoves(InterruptedCase):
    """A replace request killed once the new tree is in place: the next one
    finishes it without moving the installation again."""

    def test_the_next_request_reports_it_done(self):
        bak = self.inst + ".bak"
        working = os.path.join(self.inst, "updated")
        cases = [("removing the old tree", "unlink", os.path.join(bak, "a.txt")),
                 ("flushing the new tree, before the status", "syncfs", None)]
        for what, calls, path in cases:
            with self.subTest(what):
                for d in (self.inst, bak):
                    shutil.rmtree(d, ignore_errors=True)
                write_tree(self.inst, {"a.txt": "old", "updated/a.txt": "new",
                                       "updated/b.txt": "b"})
                new_tree = snapshot(working)
                env = dict(self.env)
                env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                             "detect_leaks=0"]))
                trace = os.path.join(self.tmp, "trace")
                r = self.run_bounded(["strace", "-f", "-qq", "-o", trace]
                                     + (["-P", path] if path else [])
                                     + ["-e", "trace=" + calls,
                                      "-e", "inject=%s:signal=SIGKILL:when=1" % calls]
                                     + self.updater_args(("0/replace",), working), env)
                with open(trace) as f:
                    self.trace = f.read()
                self.assertEqual(r.returncode, -signal.SIGKILL,
                                 "not killed at %s %s\n--- trace:\n%s"
                                 % (calls, path, self.trace))
                r = self.run_again("0/replace", working=working)
                self.assertEqual((r.returncode, self.status()), (0, "succeeded\n"), self.log())
                after = snapshot(self.inst)
                after.pop("update_telemetry.json")
                self.assertEqual(after, new_tree)
                self.assertFalse(os.path.lexists(bak))
                self.assertNotIn("Begin moving destDir", self.log())


class PlantedReplaceLink(InterruptedCase):
    """A link planted as the replace request's old-tree directory, with the
    installation missing: the request uses nothing through it."""

    def test_a_link_is_not_taken_for_the_old_tree(self):
        shutil.rmtree(self.inst)
        bak = self.inst + ".bak"
        write_tree(self.outside, {"notes.vtl-backup": "outside notes",
                                  "updated/a.txt": "new"})
        os.symlink(self.outside, bak)
        before = snapshot(self.outside)
        r = self.run_again("0/replace", working=os.path.join(self.inst, "updated"))
        self.assertEqual((r.returncode, self.status()), (1, "pending"), self.log())
        self.assertEqual(snapshot(self.outside), before)
        self.assertFalse(os.path.lexists(self.inst))
        self.assertEqual(os.readlink(bak), self.outside)
        self.assertNotIn("destDir is missing", self.log())


if __name__ == "__main__":
    unittest.main()
