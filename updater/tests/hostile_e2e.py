#!/usr/bin/env python3
"""End-to-end tests of the real updater on hostile trees.

Dangling symbolic links, write-protected files under a staged update, named
pipes and devices where the updater expects regular files, a full file
system, and the sync that must precede the final status. Every run is bounded
by RUN_LIMIT seconds and a run that outlives it fails the test. The archives,
trees and checks are those of updater_e2e.py.
Environment: as updater_e2e.py, plus TRELLIS_WRITER.
"""
import errno
import os
import re
import shutil
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from updater_e2e import UPDATER, UpdaterCase, snapshot, write_tree  # noqa: E402
import qzdiff_patch  # noqa: E402  (on the path through updater_e2e)

TRELLIS_WRITER = os.environ["TRELLIS_WRITER"]
RUN_LIMIT = 30  # seconds; every run here takes a second or two, sanitized or not


class HostileCase(UpdaterCase):
    def run_bounded(self, *extra, working=None, prefix=()):
        args = list(prefix) + [UPDATER, "1", self.patch, self.inst, working or self.inst,
                               "first"] + list(extra)
        try:
            return subprocess.run(args, env=self.env, capture_output=True, text=True,
                                  timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            path = os.path.join(self.patch, "update.status")
            status = self.status() if os.path.exists(path) else None
            self.fail("the updater was still running after %d s (killed); status file: %r"
                      % (RUN_LIMIT, status))

    def check_refused(self, status, *extra, working=None):
        """The run fails with status and leaves the installation as it was."""
        before = snapshot(self.inst)
        r = self.run_bounded(*extra, working=working)
        self.assertEqual(self.status(), status, self.log())
        self.assertEqual(r.returncode, 1)
        self.assertEqual(snapshot(self.inst), before)
        return r


class DanglingLinks(HostileCase):
    """Links whose targets do not exist are moved and removed as links."""

    def setUp(self):
        super().setUp()
        self.nowhere = os.path.join(self.outside, "missing")
        write_tree(self.inst, {"keep.txt": "k", "tree/a.txt": "a", "tree/sub/b.txt": "b"})
        os.symlink(self.nowhere, os.path.join(self.inst, "dangling"))
        os.symlink(self.nowhere, os.path.join(self.inst, "replaced"))
        os.symlink("no-such-file", os.path.join(self.inst, "tree", "sub", "dangling"))
        self.manifest = 'remove "dangling"\nadd "replaced"\nrmrfdir "tree/"\n'
        self.items = [("replaced", "new", 0o640)]

    def expected_after(self, before):
        expected = {k: v for k, v in before.items()
                    if k not in ("dangling", "replaced") and not k.startswith("tree")}
        expected["replaced"] = ("file", 0o640, b"new")
        return expected

    def test_links_are_removed_and_replaced_as_links(self):
        self.archive(self.manifest, self.items)
        before = snapshot(self.inst)
        r = self.run_bounded()
        self.assertEqual(self.status(), "succeeded\n", self.log())
        self.assertEqual(r.returncode, 0)
        after = snapshot(self.inst)
        after.pop("update_telemetry.json")
        self.assertEqual(after, self.expected_after(before))
        self.assertFalse(os.path.lexists(self.nowhere))

    def test_a_later_failure_puts_the_links_back(self):
        # The last removal fails in Execute: its backup name is taken by a
        # directory that cannot be removed.
        write_tree(self.inst, {"victim.txt": "v", "victim.txt.vtl-backup/blocker": "x"})
        self.archive(self.manifest + 'remove "victim.txt"\n', self.items)
        self.check_refused("failed: 62\n")
        self.assertEqual(os.readlink(os.path.join(self.inst, "dangling")), self.nowhere)
        self.assertFalse(os.path.lexists(self.nowhere))

    def test_staged_update_copies_and_removes_links(self):
        work = os.path.join(self.tmp, "work")
        self.archive(self.manifest, self.items)
        before = snapshot(self.inst)
        r = self.run_bounded("-1", working=work)
        self.assertEqual(self.status(), "applied\n", self.log())
        self.assertEqual(r.returncode, 0)
        self.assertEqual(snapshot(self.inst), before)
        self.assertEqual(snapshot(work), self.expected_after(before))


class StagedModes(HostileCase):
    """A staged update reads the installation and never changes it."""

    def test_staged_update_leaves_every_mode_as_it_was(self):
        write_tree(self.inst, {"ro.txt": "read only", "bin/tool": "#!/bin/sh\n",
                               "lib/data": "d", "a.txt": "a"})
        modes = {"ro.txt": 0o444, "bin/tool": 0o555, "lib/data": 0o400}
        for rel, mode in modes.items():
            os.chmod(os.path.join(self.inst, rel), mode)
        before = snapshot(self.inst)
        cases = [
            ("success", 'add "a.txt"\n', "applied\n"),
            ("failure", 'add "a.txt"\nadd "missing.txt"\n', "failed: 6\n"),
        ]
        for what, manifest, status in cases:
            with self.subTest(what):
                work = os.path.join(self.tmp, "work-" + what)
                self.archive(manifest, [("a.txt", "A", 0o644)])
                self.run_bounded("-1", working=work)
                self.assertEqual(self.status(), status, self.log())
                self.assertEqual(snapshot(self.inst), before)
                if what == "success":
                    staged = snapshot(work)
                    for rel, mode in modes.items():
                        self.assertEqual(staged[rel], before[rel])
                else:
                    self.assertFalse(os.path.exists(work))


class SpecialFiles(HostileCase):
    """Pipes and devices where regular files belong fail the update at once."""

    def make_special(self, path, kind):
        if kind == "pipe":
            os.mkfifo(path)
        elif kind == "device":
            try:
                os.mknod(path, stat.S_IFCHR | 0o644, os.makedev(1, 3))
            except PermissionError:
                self.skipTest("creating a device node is not permitted here")
        else:
            os.symlink(os.path.join(self.outside, "target.txt"), path)

    def test_special_file_in_the_installation_fails_a_staged_update(self):
        write_tree(self.outside, {"target.txt": "t"})
        write_tree(self.inst, {"a.txt": "a"})
        for kind in ("pipe", "device"):
            with self.subTest(kind):
                special = os.path.join(self.inst, kind)
                work = os.path.join(self.tmp, "work")
                self.make_special(special, kind)
                try:
                    self.archive('add "a.txt"\n', [("a.txt", "A", 0o644)])
                    self.check_refused("failed: 6\n", "-1", working=work)
                    self.assertFalse(os.path.exists(work))
                    self.assertIn("ensure_copy: failed to open the file for reading",
                                  self.log())
                finally:
                    os.unlink(special)

    def test_special_file_as_the_patch_target_fails(self):
        # A link is not followed either: the target must be the file itself.
        write_tree(self.outside, {"target.txt": "old"})
        write_tree(self.inst, {"b.txt": "b-old"})
        self.archive('add "b.txt"\npatch "a.patch" "a.bin"\n',
                     [("b.txt", "b-new", 0o644),
                      ("a.patch", qzdiff_patch.replace(b"old", b"new"), 0o644)])
        # One installation per kind, so that a failed case leaves no pipe behind.
        base = self.inst
        for kind in ("pipe", "device", "link"):
            with self.subTest(kind):
                self.inst = os.path.join(self.tmp, kind, "inst")
                shutil.copytree(base, self.inst)
                self.make_special(os.path.join(self.inst, "a.bin"), kind)
                self.check_refused("failed: 6\n")
                self.assertIn("unable to open destination file: a.bin", self.log())
        self.assertEqual(snapshot(self.outside)["target.txt"], ("file", 0o644, b"old"))

    def test_pipe_as_precomplete_fails(self):
        write_tree(self.inst, {"a.txt": "a"})
        os.mkfifo(os.path.join(self.inst, "precomplete"))
        self.archive('type "complete"\nadd "a.txt"\n', [("a.txt", "A", 0o644)])
        self.check_refused("failed: 6\n")

    def test_pipe_as_the_settings_file_fails(self):
        settings = os.path.join(self.inst, "update-settings.ini")
        os.unlink(settings)
        os.mkfifo(settings)
        self.archive('add "a.txt"\n', [("a.txt", "A", 0o644)])
        self.check_refused("failed: 38\n")


class FullFileSystem(HostileCase):
    """An installation on a small tmpfs that fills up during the update."""

    PAGE = os.sysconf("SC_PAGE_SIZE")

    def setUp(self):
        super().setUp()
        self.fs = os.path.join(self.tmp, "fs")
        os.makedirs(self.fs)
        try:
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs",
                                self.fs], capture_output=True, text=True, timeout=30)
            why = (r.stderr.strip() or "mount failed") if r.returncode else None
        except OSError as e:
            why = str(e)
        if why:
            super().tearDown()
            self.skipTest("cannot mount a small tmpfs for the full file system cases "
                          "(this needs root): " + why)
        self.inst = os.path.join(self.fs, "inst")
        os.makedirs(self.inst)
        write_tree(self.inst, {"update-settings.ini":
                               "[Settings]\nACCEPTED_UPK_CHANNEL_IDS=beta, release\n"})

    def tearDown(self):
        if os.path.ismount(self.fs):
            subprocess.run(["umount", self.fs], check=True, timeout=30)
        super().tearDown()

    def fill(self, free_pages):
        """Fills the file system so that exactly free_pages pages are left."""
        for name in os.listdir(self.fs):
            if name.startswith(("filler", "spare")):
                os.unlink(os.path.join(self.fs, name))
        spares = [os.path.join(self.fs, "spare%d" % i) for i in range(free_pages)]
        for spare in spares:
            with open(spare, "wb") as f:
                f.write(bytes(self.PAGE))
        fd = os.open(os.path.join(self.fs, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while True:
                os.write(fd, bytes(self.PAGE))
        except OSError as e:
            self.assertEqual(e.errno, errno.ENOSPC)
        finally:
            os.close(fd)
        for spare in spares:
            os.unlink(spare)
        st = os.statvfs(self.fs)
        self.assertEqual(st.f_bavail * st.f_frsize, free_pages * self.PAGE)

    def pages(self, size):
        return (size + self.PAGE - 1) // self.PAGE

    def trellis(self, old, new):
        scratch = os.path.join(self.tmp, "pair")
        os.makedirs(scratch, exist_ok=True)
        paths = [os.path.join(scratch, n) for n in ("old", "new", "patch")]
        for path, data in zip(paths, (old, new)):
            with open(path, "wb") as f:
                f.write(data)
        subprocess.run([TRELLIS_WRITER] + paths + ["1"], check=True, timeout=60)
        with open(paths[2], "rb") as f:
            return f.read()

    def test_writes_that_do_not_fit_fail_and_roll_back(self):
        old = b"old contents\n"
        new = bytes(range(256)) * 31  # just under two pages
        qz = qzdiff_patch.replace(old, new)
        tr = self.trellis(old, new)
        # The manifest, extracted first, takes one page of what is left; the
        # draft of b.txt takes one more before the patch is applied.
        patch = 'add "b.txt"\npatch "p" "a.bin"\n'
        cases = [
            # A small file sits in the stream's buffer until the final close.
            ("added file", 'add "b.txt"\n', [("b.txt", "b-new", 0o644)], 1, 70,
             "### draft failed"),
            # A small extracted patch too, until it is read back.
            ("extracted patch", 'patch "p" "a.bin"\n',
             [("p", qzdiff_patch.replace(old, b"new"), 0o644)], 1, 70,
             "unable to write the patch file"),
            ("QZDIFF10 result", patch, [("b.txt", "b-new", 0o644), ("p", qz, 0o644)],
             1 + self.pages(len(qz)) + 2, 64, "### draft failed"),
            ("Trellis result", patch, [("b.txt", "b-new", 0o644), ("p", tr, 0o644)],
             1 + self.pages(len(tr)) + 2, 7, "Error with new file: "),
        ]
        write_tree(self.inst, {"a.bin": old, "b.txt": "b-old"})
        for what, manifest, items, free_pages, status, line in cases:
            with self.subTest(what):
                self.archive(manifest, items)
                self.fill(free_pages)
                self.check_refused("failed: %d\n" % status)
                self.assertIn(line, self.log())

    def test_a_staged_copy_that_does_not_fit_fails(self):
        outside_inst = self.inst
        self.inst = os.path.join(self.tmp, "inst")
        write_tree(self.inst, {"a.txt": "a"})
        work = os.path.join(self.fs, "work")
        self.archive('add "a.txt"\n', [("a.txt", "A", 0o644)])
        self.fill(0)
        self.check_refused("failed: 61\n", "-1", working=work)
        self.assertFalse(os.path.exists(work))
        self.assertTrue(os.path.isdir(outside_inst))


class Durability(HostileCase):
    """What the update wrote is flushed before the final status claims it."""

    def test_files_are_synced_before_the_final_status(self):
        probe = subprocess.run(["strace", "-f", "-o", os.devnull, "true"], capture_output=True,
                               text=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("strace cannot trace here: " + probe.stderr.strip())
        # The leak check of a sanitized build cannot run under a tracer.
        self.env["ASAN_OPTIONS"] = ":".join(
            filter(None, [self.env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        work = os.path.join(self.tmp, "work")
        self.archive('add "a.txt"\npatch "p" "b.bin"\n',
                     [("a.txt", "new", 0o644), ("p", qzdiff_patch.replace(b"b", b"new b"), 0o644)])
        for what, extra, status, base in [("update", (), "succeeded\n", self.inst),
                                          ("staged", ("-1",), "applied\n", work)]:
            with self.subTest(what):
                write_tree(self.inst, {"a.txt": "old", "b.bin": "b"})
                trace = os.path.join(self.tmp, "trace-" + what)
                self.run_bounded(*extra, working=base,
                                 prefix=["strace", "-f", "-qq", "-y", "-o", trace, "-e",
                                         "trace=/^(syncfs|rename(at2?)?|f(data)?sync)$"])
                self.assertEqual(self.status(), status, self.log())
                with open(trace) as f:
                    calls = f.read().splitlines()

                def last(pattern):
                    found = [i for i, c in enumerate(calls) if re.search(pattern, c)]
                    self.assertTrue(found, "no call matching %r in:\n%s"
                                    % (pattern, "\n".join(calls)))
                    return found[-1]
                synced = last(r"syncfs\(\d+<%s>\) = 0" % re.escape(base))
                status_written = last(r"rename.*/update\.status\"")
                self.assertLess(synced, status_written, "\n".join(calls))
                if what == "update":
                    committed = last(r"rename.*a\.txt\.vtl-draft\"")
                    self.assertLess(committed, synced)
                    # The new file is on the disk before it is renamed into
                    # place, and its directory entry before the final status.
                    for name in ("a.txt", "b.bin"):
                        draft = re.escape(os.path.join(base, name + ".vtl-draft"))
                        self.assertLess(last(r"fsync\(\d+<%s>\) = 0" % draft),
                                        last(r"rename.*%s\"" % draft), "\n".join(calls))
                    self.assertLess(committed, last(r"fsync\(\d+<%s>\) = 0" % re.escape(base)),
                                    "\n".join(calls))


if __name__ == "__main__":
    unittest.main()
