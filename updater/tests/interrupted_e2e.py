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
        # holds its new version, which the old one never replaces).
        cases = [("d0/f000.bin", {}),
                 ("d0/f001.bin", {"d0/f000.bin": ("file", 0o644, self.NEW[0]),
                                  "d0/f000.bin.vtl-backup": self.before["d0/f000.bin"]})]
        for killed, changed in cases:
            with self.subTest(killed=killed):
                shutil.rmtree(os.path.join(self.inst, "d0"))
                write_tree(self.inst, {"d0/f000.bin": self.OLD[0], "d0/f001.bin": self.OLD[1]})
                self.archive(self.MANIFEST, self.items)
                self.kill_at_commit(killed)
                self.archive(self.MANIFEST, self.items, corrupt="item")
                r = self.run_again()
                self.assertEqual((r.returncode, self.status()), (1, "failed: 19\n"),
                                 self.log())
                self.assertEqual(self.without_drafts(snapshot(self.inst)),
                                 dict(self.before, **changed))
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


if __name__ == "__main__":
    unittest.main()
