#!/usr/bin/env python3
"""End-to-end runs of the real updater on archives that are not regular files.

The archive is opened without following a final link and without blocking: a
fifo, a link (even to a good archive) and a directory in its place fail the
update at once as an unopenable archive does ("failed: 6"). Each run is under
a timeout. Environment as for updater_e2e.py.
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from updater_e2e import UpdaterCase, snapshot  # noqa: E402


class ArchiveKinds(UpdaterCase):
    def test_only_a_regular_file_is_read_as_the_archive(self):
        self.archive('add "a.txt"\n', [("a.txt", "A", 0o644)])
        upk = os.path.join(self.patch, "update.upk")
        good = os.path.join(self.tmp, "good.upk")
        os.rename(upk, good)
        before = snapshot(self.inst)
        cases = [
            ("missing", lambda: None),
            ("fifo", lambda: os.mkfifo(upk)),
            ("link to a good archive", lambda: os.symlink(good, upk)),
            ("dangling link", lambda: os.symlink(os.path.join(self.tmp, "none"), upk)),
            ("link to a fifo", lambda: (os.mkfifo(os.path.join(self.tmp, "f")),
                                        os.symlink(os.path.join(self.tmp, "f"), upk))),
            ("directory", lambda: os.mkdir(upk)),
        ]
        for name, make in cases:
            with self.subTest(archive=name):
                make()
                try:
                    r = self.run_updater()
                except subprocess.TimeoutExpired:
                    self.fail("the updater was still running after 60 s with a %s as archive"
                              % name)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(self.status(), "failed: 6\n")
                self.assertIn("ERROR: could not open file in upk_open()", r.stderr)
                self.assertEqual(snapshot(self.inst), before)
                for path in (upk, os.path.join(self.tmp, "f")):
                    if os.path.isdir(path) and not os.path.islink(path):
                        os.rmdir(path)
                    elif os.path.lexists(path):
                        os.unlink(path)
        # The same archive as a regular file applies.
        os.rename(good, upk)
        r = self.run_updater()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.status(), "succeeded\n")


if __name__ == "__main__":
    unittest.main()
