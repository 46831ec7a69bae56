#!/usr/bin/env python3
"""End-to-end tests of the real updater program on temporary trees.

Each test builds an installation directory and a patch directory holding a
signed archive (made by tools/upk_writer.py with the build's test keys),
runs the updater binary and compares the resulting trees, status file and
log. Environment: UPDATER_BIN, UPDATER_KEYS (two PEM files separated by
":"), UPDATER_SOURCE_DIR.
"""
import errno
import os
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE_DIR = os.environ["UPDATER_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE_DIR, "updater", "tools"))
import qzdiff_patch  # noqa: E402
import upk_writer  # noqa: E402

UPDATER = os.environ["UPDATER_BIN"]
KEYS = os.environ["UPDATER_KEYS"].split(":")


def snapshot(root):
    """Every entry beneath root: kind, permission bits and contents."""
    result = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                result[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                result[rel] = ("dir", stat.S_IMODE(st.st_mode))
            elif not stat.S_ISREG(st.st_mode):
                # Pipes and devices are never opened: reading one could block.
                result[rel] = ("special", stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode))
            else:
                with open(path, "rb") as f:
                    result[rel] = ("file", stat.S_IMODE(st.st_mode), f.read())
    return result


def write_tree(root, files):
    for rel, content in files.items():
        path = os.path.join(root, rel)
        if rel.endswith("/"):
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())


class UpdaterCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="updater-e2e-")
        self.patch = os.path.join(self.tmp, "patch")
        self.inst = os.path.join(self.tmp, "inst")
        self.outside = os.path.join(self.tmp, "outside")
        for d in (self.patch, self.inst, self.outside):
            os.makedirs(d)
        write_tree(self.inst, {"update-settings.ini":
                               "[Settings]\nACCEPTED_UPK_CHANNEL_IDS=beta, release\n"})
        self.env = dict(os.environ)
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)

    def tearDown(self):
        for dirpath, dirnames, _ in os.walk(self.tmp):
            for d in dirnames:
                p = os.path.join(dirpath, d)
                if not os.path.islink(p):
                    os.chmod(p, 0o755)
        shutil.rmtree(self.tmp)

    def archive(self, manifest, items=(), key=0, **kw):
        entries = [("updatev3.manifest", manifest.encode(), 0o644)]
        entries += [(n, d if isinstance(d, bytes) else d.encode(), m) for n, d, m in items]
        data = upk_writer.build_archive(entries, [KEYS[key]], **kw)
        with open(os.path.join(self.patch, "update.upk"), "wb") as f:
            f.write(data)

    def run_program(self, args, seconds=60, **kw):
        """Runs a program to its end, for at most the given time; a program
        still running then is killed and the test fails with what it wrote."""
        try:
            return subprocess.run(args, env=self.env, capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, timeout=seconds, **kw)
        except subprocess.TimeoutExpired as error:
            def text(data):
                if data is None:
                    return ""
                return data.decode(errors="replace") if isinstance(data, bytes) else data
            self.fail("%s did not end within %d s\n--- stdout:\n%s\n--- stderr:\n%s"
                      % (args, seconds, text(error.stdout), text(error.stderr)))

    def run_updater(self, *extra, working=None, program=None):
        args = [program or UPDATER, "1", self.patch, self.inst, working or self.inst, "first"]
        return self.run_program(args + list(extra))

    def status(self):
        with open(os.path.join(self.patch, "update.status")) as f:
            return f.read()

    def log(self, name="update.log"):
        with open(os.path.join(self.patch, name)) as f:
            return f.read()


class Actions(UpdaterCase):
    def test_every_action_kind_applies(self):
        write_tree(self.inst, {
            "keep.txt": "keep", "old.txt": "old", "repl.txt": "v1", "empty/": None,
            "tree/a/b.txt": "b", "tree/c.txt": "c", "cond/exists.txt": "x",
        })
        os.chmod(os.path.join(self.inst, "repl.txt"), 0o444)
        manifest = "\n".join([
            "# a comment",
            'type "partial"',
            'add "new/dir/file.bin"',
            'add "repl.txt"',
            'add-if "cond/exists.txt" "cond/added_if.txt"',
            'add-if "cond/missing.txt" "cond/not_added.txt"',
            'add-if-not "cond/missing.txt" "cond/added_if_not.txt"',
            'add-if-not "cond/exists.txt" "cond/not_added2.txt"',
            'remove "old.txt"',
            'remove "absent.txt"',
            'rmdir "empty/"',
            'rmrfdir "tree/"',
            'rmrfdir "nonexistent/"',
        ]) + "\n"
        binary = bytes(range(256)) * 64
        self.archive(manifest, [
            ("new/dir/file.bin", binary, 0o755), ("repl.txt", "v2", 0o644),
            ("cond/added_if.txt", "if", 0o600), ("cond/not_added.txt", "no", 0o644),
            ("cond/added_if_not.txt", "ifnot", 0o644), ("cond/not_added2.txt", "no", 0o644),
        ], filt="x86", check="crc32")
        before = snapshot(self.inst)
        r = self.run_updater()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.status(), "succeeded\n")
        after = snapshot(self.inst)
        expected = dict(before)
        for gone in ("old.txt", "empty", "tree", "tree/a", "tree/a/b.txt", "tree/c.txt"):
            del expected[gone]
        expected.update({
            "new": ("dir", 0o755), "new/dir": ("dir", 0o755),
            "new/dir/file.bin": ("file", 0o755, binary),
            "repl.txt": ("file", 0o644, b"v2"),
            "cond/added_if.txt": ("file", 0o600, b"if"),
            "cond/added_if_not.txt": ("file", 0o644, b"ifnot"),
        })
        tele = after.pop("update_telemetry.json")
        self.assertRegex(tele[2].decode(), r'^\{"install_timestamp":"\d{13,}"\}$')
        self.assertEqual(after, expected)
        log = self.log()
        for line in ("UPDATE TYPE partial", "PREPARE ADD new/dir/file.bin",
                     "EXECUTE REMOVEFILE old.txt", "FINISH REMOVEDIR empty/",
                     "FINISH REMOVEDIR tree/a/", "FINISH REMOVEDIR tree/",
                     "Writing status to file: applying", "succeeded",
                     "calling QuitProgressUI",
                     "No callback arg. Skipping LaunchWinPostProcess and LaunchCallbackApp"):
            self.assertIn(": " + line + "\n", log)
        self.assertNotIn("cond/not_added", log)
        self.assertRegex(log.splitlines()[0],
                         r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d{4}: "
                         r"sElevationType == ElevationType::ElevatedByQSV=false$")

    def test_failure_in_execute_restores_the_installation(self):
        write_tree(self.inst, {
            "a.txt": "a-old", "sub/b.txt": "b-old", "sub/c.txt": "c-old", "d.txt": "d",
            "victim.txt": "v", "victim.txt.vtl-backup/blocker": "x",
        })
        os.chmod(os.path.join(self.inst, "sub/b.txt"), 0o400)
        manifest = ('add "a.txt"\nadd "sub/b.txt"\nadd "sub/new.txt"\nremove "sub/c.txt"\n'
                    'remove "d.txt"\nremove "victim.txt"\n')
        self.archive(manifest, [("a.txt", "a-new", 0o644), ("sub/b.txt", "b-new", 0o644),
                                ("sub/new.txt", "n", 0o644)])
        before = snapshot(self.inst)
        r = self.run_updater()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.status(), "failed: 62\n")
        self.assertEqual(snapshot(self.inst), before)
        log = self.log()
        self.assertIn("### execution failed", log)
        self.assertLess(log.index("FINISH REMOVEFILE d.txt"), log.index("FINISH ADD a.txt"))

    def test_failure_in_draft_restores_and_keeps_new_directories(self):
        write_tree(self.inst, {"a.txt": "a-old"})
        self.archive('add "a.txt"\nadd "deep/x/new.txt"\nadd "missing-item.txt"\n',
                     [("a.txt", "a-new", 0o644), ("deep/x/new.txt", "n", 0o644)])
        before = snapshot(self.inst)
        r = self.run_updater()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.status(), "failed: 6\n")
        after = snapshot(self.inst)
        self.assertEqual(after.pop("deep"), ("dir", 0o755))
        self.assertEqual(after.pop("deep/x"), ("dir", 0o755))
        self.assertEqual(after, before)
        self.assertIn("### draft failed", self.log())

    def test_prepare_failure_changes_nothing(self):
        write_tree(self.inst, {"a.txt": "a", "d/": None})
        self.archive('add "a.txt"\nremove "d"\n', [("a.txt", "new", 0o644)])
        before = snapshot(self.inst)
        r = self.run_updater()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.status(), "failed: 47\n")
        self.assertEqual(snapshot(self.inst), before)
        self.assertNotIn("FINISH", self.log())

    def test_refusals_before_any_change(self):
        cases = [
            (dict(corrupt="item"), "failed: 19\n"),
            (dict(channel="nightly"), "failed: 22\n"),
            (dict(version="158.0.1"), "failed: 23\n"),
            (dict(version="159.0b2"), "failed: 23\n"),
        ]
        write_tree(self.inst, {"a.txt": "a"})
        for kw, status in cases:
            with self.subTest(kw=kw):
                self.archive('add "a.txt"\n', [("a.txt", "new", 0o644)], **kw)
                before = snapshot(self.inst)
                r = self.run_updater()
                self.assertEqual(r.returncode, 1)
                self.assertEqual(self.status(), status)
                self.assertEqual(snapshot(self.inst), before)

    def test_second_certificate_and_newer_version_pass(self):
        self.archive('add "a.txt"\n', [("a.txt", "new", 0o644)], key=1, version="159.0.1")
        r = self.run_updater()
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.status(), "succeeded\n")
        # The first certificate's refusal is still reported.
        self.assertIn("ERROR: Error verifying signature.\n", r.stderr)

    def test_empty_action_list_and_syntax_errors(self):
        for manifest, status in [('type "partial"\n# nothing\n', "failed: 1\n"),
                                 ('add "a.txt"\ntype "complete"\n', "failed: 5\n"),
                                 ('   # not a comment\n', "failed: 5\n"),
                                 ('add "/abs.txt"\n', "failed: 5\n"),
                                 ('add "a/../b"\n', "failed: 5\n"),
                                 ('patch "p" "a.txt"\n', "failed: 6\n")]:
            with self.subTest(manifest=manifest):
                self.archive(manifest, [("a.txt", "x", 0o644)])
                r = self.run_updater()
                self.assertEqual(r.returncode, 1)
                self.assertEqual(self.status(), status)

    def test_a_path_named_twice_is_restored_after_a_failure(self):
        # Only the first action that changes a path keeps the user's file;
        # later ones on the same path never take its backup's place.
        user, v1, v2 = b"the user's text\n", b"first patch's output\n", b"second one\n"
        items = [("p1", qzdiff_patch.replace(user, v1), 0o644),
                 ("p2", qzdiff_patch.replace(user, v2), 0o644),
                 ("a.txt", "added", 0o644)]
        blocker = 'remove "z"\n'  # fails in Execute: its backup name is a full directory
        cases = [
            ('patch "p1" "a.txt"\npatch "p2" "a.txt"\n', "failed: 6\n"),
            ('add "a.txt"\npatch "p2" "a.txt"\n', "failed: 6\n"),
            ('patch "p2" "a.txt"\nadd "a.txt"\n', "failed: 6\n"),
            ('add "a.txt"\nremove "a.txt"\n' + blocker, "failed: 62\n"),
            ('add "a.txt"\npatch "p2" ".//a.txt"\n', "failed: 6\n"),
            ('remove "a.txt"\nadd "a.txt"\n' + blocker, "failed: 62\n"),
        ]
        tree = {"a.txt": user, "z": "z", "z.vtl-backup/blocker": "x"}
        write_tree(self.inst, tree)
        before = snapshot(self.inst)
        for manifest, status in cases:
            with self.subTest(manifest=manifest):
                write_tree(self.inst, tree)  # what a failed case left is put right
                for rel in set(snapshot(self.inst)) - set(before):
                    os.unlink(os.path.join(self.inst, rel))
                self.archive(manifest, items)
                r = self.run_updater()
                self.assertEqual((r.returncode, self.status()), (1, status), self.log())
                self.assertEqual(snapshot(self.inst), before, self.log())

    def test_a_path_named_twice_applies_in_order(self):
        # The form a complete update takes: "precomplete" removes, the
        # manifest adds back; and an added file removed again.
        write_tree(self.inst, {"a.txt": "old", "b.txt": "b",
                               "precomplete": 'remove "a.txt"\n'})
        self.archive('type "complete"\nadd "a.txt"\nadd "b.txt"\nremove "b.txt"\n',
                     [("a.txt", "new", 0o644), ("b.txt", "b2", 0o644)])
        r = self.run_updater()
        self.assertEqual((r.returncode, self.status()), (0, "succeeded\n"), self.log())
        after = snapshot(self.inst)
        self.assertEqual(after["a.txt"], ("file", 0o644, b"new"))
        self.assertEqual([k for k in after if k.startswith("b.txt") or "vtl-" in k], [])

    def test_complete_update_reads_precomplete(self):
        write_tree(self.inst, {"precomplete": 'remove "gone.txt"\nremove-cc "x"\nrmdir "d/"\n',
                               "gone.txt": "g", "d/": None})
        self.archive('# first\ntype "complete"\nadd "a.txt"\n', [("a.txt", "A", 0o644)])
        r = self.run_updater()
        self.assertEqual(r.returncode, 0, self.log())
        self.assertFalse(os.path.exists(os.path.join(self.inst, "gone.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.inst, "d")))
        self.assertIn("UPDATE TYPE complete", self.log())


class Invocation(UpdaterCase):
    def test_callback_gets_arguments_and_environment(self):
        record = os.path.join(self.outside, "record")
        write_tree(self.inst, {"bin/cb.sh": '#!/bin/sh\n{ echo "$VTL_LAUNCHED_CHILD"; pwd; '
                               'for a in "$@"; do echo "[$a]"; done; } > "%s"\n' % record})
        os.chmod(os.path.join(self.inst, "bin/cb.sh"), 0o755)
        self.archive('add "a.txt"\n', [("a.txt", "A", 0o644)])
        r = self.run_updater("4242", self.outside, os.path.join(self.inst, "bin/cb.sh"),
                             "one two", "--backgroundtask")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(record) as f:
            self.assertEqual(f.read().splitlines(),
                             ["1", self.outside, "[one two]", "[--backgroundtask]"])
        self.assertEqual(self.status(), "succeeded\n")
        self.assertIn("sUpdateSilently=true", self.log())

    def test_command_line_refusals(self):
        app = os.path.join(self.tmp, "app")
        cases = [
            ([self.patch, self.inst + "/..", self.inst, "first"], "failed: 75\n",
             "The install directory path is not valid for this application (%s)\n"
             % (self.inst + "/..")),
            ([self.patch, self.inst, "relative", "first"], "failed: 76\n",
             "The working directory path is not valid for this application (relative)\n"),
            ([self.patch, app, app, "first", "1", "/", app + "ication/run"], "failed: 78\n",
             "The callback file must be located in the installation directory (%s)\n"
             % (app + "ication/run")),
            ([self.patch, self.inst, self.inst, "first", "1", "/", "x/run"], "failed: 77\n",
             "The callback file path is not valid for this application (x/run)\n"),
            # A staged update never deletes the installation or the patch directory.
            ([self.patch, self.inst, self.inst, "first", "-1"], "failed: 76\n", None),
            ([self.patch, self.inst, self.inst + "/work", "first", "-1"], "failed: 76\n", None),
            ([self.patch, self.inst, self.tmp, "first", "-1"], "failed: 76\n", None),
            ([self.patch, self.inst, self.patch + "/w", "first", "-1"], "failed: 76\n", None),
        ]
        write_tree(self.inst, {"a.txt": "a"})
        for args, status, message in cases:
            with self.subTest(args=args):
                before = snapshot(self.tmp)
                r = self.run_program([UPDATER, "1"] + args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(self.status(), status)
                os.unlink(os.path.join(self.patch, "update.status"))
                if message:
                    self.assertEqual(r.stderr, message)
                self.assertEqual(snapshot(self.tmp), before)
        r = self.run_program([UPDATER, "1", "/tmp/../x", self.inst, self.inst, "first"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr,
                         "The patch directory path is not valid for this application "
                         "(/tmp/../x)\n")
        r = self.run_program([UPDATER, "1", self.patch, self.inst, self.inst, "third"])
        self.assertEqual((r.returncode, r.stderr), (1, "Error invocation of updater.exe\n"))
        r = self.run_program([UPDATER, "1", self.patch])
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("Usage: updater arg-version patch-dir"))

    def test_staged_update_applies_to_a_copy(self):
        work = os.path.join(self.tmp, "work")
        write_tree(self.inst, {"a.txt": "a", "gone.txt": "g", "updated/x": "skip",
                               "keep/k.txt": "k", "x.vtl-draft": "d"})
        os.symlink("a.txt", os.path.join(self.inst, "alink"))
        self.archive('add "a.txt"\nremove "gone.txt"\n', [("a.txt", "A2", 0o640)])
        before = snapshot(self.inst)
        r = self.run_updater("-1", working=work)
        self.assertEqual(r.returncode, 0, self.log())
        self.assertEqual(self.status(), "applied\n")
        self.assertIn("Performing a staged update", self.log())
        self.assertEqual(snapshot(self.inst), before)
        staged = snapshot(work)
        self.assertEqual(staged["a.txt"], ("file", 0o640, b"A2"))
        self.assertEqual(staged["alink"], ("link", "a.txt"))
        for absent in ("gone.txt", "updated", "x.vtl-draft", "updating",
                       "update_telemetry.json"):
            self.assertNotIn(absent, staged)
        self.assertEqual(staged["keep/k.txt"], ("file", 0o644, b"k"))

    def test_staged_update_in_the_installations_updated_directory(self):
        # The one place inside the installation where staging is allowed; a
        # failure removes only that directory.
        work = os.path.join(self.inst, "updated")
        write_tree(self.inst, {"a.txt": "a"})
        self.archive('add "a.txt"\n', [("a.txt", "A2", 0o644)])
        before = snapshot(self.inst)
        r = self.run_updater("-1", working=work)
        self.assertEqual(r.returncode, 0, self.log())
        self.assertEqual(self.status(), "applied\n")
        self.assertEqual(snapshot(work)["a.txt"], ("file", 0o644, b"A2"))
        shutil.rmtree(work)
        self.assertEqual(snapshot(self.inst), before)
        self.archive('add "a.txt"\nadd "missing.txt"\n', [("a.txt", "A2", 0o644)])
        r = self.run_updater("-1", working=work)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.status(), "failed: 6\n")
        self.assertFalse(os.path.exists(work))
        self.assertEqual(snapshot(self.inst), before)

    def test_failed_staged_update_removes_the_working_directory(self):
        work = os.path.join(self.tmp, "work")
        write_tree(self.inst, {"a.txt": "a"})
        self.archive('add "a.txt"\nadd "missing.txt"\n', [("a.txt", "A2", 0o644)])
        r = self.run_updater("-1", working=work)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.status(), "failed: 6\n")
        self.assertFalse(os.path.exists(work))

    def test_replace_request(self):
        # The new installation waits in "updated" inside the old one; the old
        # one's update log is carried over.
        write_tree(self.inst, {"a.txt": "old", "updates/last-update.log": "old-log",
                               "updated/a.txt": "new", "updated/updates/last-update.log": "x"})
        write_tree(self.inst + ".bak", {"stale.txt": "stale"})
        r = self.run_updater("0/replace")
        self.assertEqual(r.returncode, 0, self.log())
        self.assertEqual(self.status(), "succeeded\n")
        after = snapshot(self.inst)
        self.assertIn("update_telemetry.json", after)
        del after["update_telemetry.json"]
        self.assertEqual(after, {
            "a.txt": ("file", 0o644, b"new"), "updates": ("dir", 0o755),
            "updates/last-update.log": ("file", 0o644, b"old-log")})
        self.assertFalse(os.path.exists(self.inst + ".bak"))
        self.assertIn("Performing a replace request", self.log())

    def test_failed_replace_request_keeps_the_installation(self):
        write_tree(self.inst, {"a.txt": "old"})
        before = snapshot(self.inst)
        r = self.run_updater("0/replace", working=os.path.join(self.tmp, "work"))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.status(), "pending")
        self.assertEqual(snapshot(self.inst), before)
        self.assertIn("Moving newDir to destDir failed, err: 6", self.log())

    def test_second_invocation_logs_elevated(self):
        self.archive('add "a.txt"\n', [("a.txt", "A", 0o644)])
        r = self.run_program([UPDATER, "1", self.patch, self.inst, self.inst, "second"])
        self.assertEqual(r.returncode, 0)
        self.assertIn("gInvocation=UpdaterInvocation::Second", self.log("update-elevated.log"))

    def test_channels_allowed_without_settings(self):
        r = self.run_program([UPDATER, "--channels-allowed"], cwd=self.tmp)
        if os.path.exists("/update-settings.ini"):
            self.skipTest("a settings file exists at the root")
        self.assertEqual((r.returncode, r.stdout), (1, "Error: 38\n"))


class Symlinks(UpdaterCase):
    """Links planted in the installation never let an action reach outside."""

    def setUp(self):
        super().setUp()
        write_tree(self.outside, {"f.txt": "outside", "ro.txt": "ro", "sub/g.txt": "g"})
        os.chmod(os.path.join(self.outside, "ro.txt"), 0o444)
        os.symlink(self.outside, os.path.join(self.inst, "linkdir"))
        os.symlink(os.path.join(self.outside, "f.txt"), os.path.join(self.inst, "linkfile"))
        os.symlink(os.path.join(self.outside, "ro.txt"), os.path.join(self.inst, "rolink"))
        write_tree(self.inst, {"tree/x.txt": "x"})
        os.symlink(self.outside, os.path.join(self.inst, "tree", "inner"))

    def test_links_are_never_followed(self):
        cases = [
            ('add "linkdir/evil.txt"\n', "failed: 5\n"),
            ('add "linkdir/sub/evil.txt"\n', "failed: 5\n"),
            ('remove "linkdir/f.txt"\n', "failed: 5\n"),
            ('rmdir "linkdir/sub/"\n', "failed: 5\n"),
            ('rmrfdir "linkdir/"\n', "failed: 5\n"),
            ('add-if "linkdir/f.txt" "a.txt"\n', "failed: 5\n"),
            ('add "linkfile"\n', "succeeded\n"),
            ('remove "linkfile"\nremove "rolink"\n', "succeeded\n"),
            ('rmrfdir "tree/"\n', "succeeded\n"),
        ]
        outside_before = snapshot(self.outside)
        for manifest, status in cases:
            with self.subTest(manifest=manifest):
                self.archive(manifest, [("linkdir/evil.txt", "evil", 0o644),
                                        ("linkdir/sub/evil.txt", "evil", 0o644),
                                        ("linkfile", "mine", 0o644), ("a.txt", "a", 0o644)])
                self.run_updater()
                self.assertEqual(self.status(), status, self.log())
                self.assertEqual(snapshot(self.outside), outside_before)
        inst = snapshot(self.inst)
        self.assertNotIn("linkfile", inst)
        self.assertNotIn("rolink", inst)
        self.assertNotIn("tree", inst)

    def test_precomplete_paths_through_links_are_refused(self):
        write_tree(self.inst, {"precomplete": 'remove "linkdir/f.txt"\n'})
        self.archive('type "complete"\nadd "a.txt"\n', [("a.txt", "a", 0o644)])
        outside_before = snapshot(self.outside)
        self.run_updater()
        self.assertEqual(self.status(), "failed: 5\n")
        self.assertEqual(snapshot(self.outside), outside_before)

    def test_manifest_is_never_extracted_through_a_link(self):
        # The manifest's working place "updating" planted as a link to a
        # directory outside: nothing there is removed or written.
        write_tree(self.outside, {"update.manifest": "outside manifest"})
        os.symlink(self.outside, os.path.join(self.inst, "updating"))
        self.archive('add "a.txt"\n', [("a.txt", "a", 0o644)])
        outside_before = snapshot(self.outside)
        r = self.run_updater()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.status(), "failed: 7\n")
        self.assertIn("DoUpdate: error extracting manifest file", self.log())
        self.assertEqual(snapshot(self.outside), outside_before)
        self.assertFalse(os.path.lexists(os.path.join(self.inst, "a.txt")))
        # The failed run removed the planted link, so the next one applies.
        self.assertFalse(os.path.lexists(os.path.join(self.inst, "updating")))
        r = self.run_updater()
        self.assertEqual(self.status(), "succeeded\n", self.log())

    def test_replace_request_moves_no_log_through_a_link(self):
        # The new installation's "updates" is a link to a directory outside:
        # the old log neither replaces nor lands in anything there.
        write_tree(self.outside, {"logs/last-update.log": "outside log"})
        write_tree(self.inst, {"updates/last-update.log": "old-log", "updated/a.txt": "new"})
        os.symlink(os.path.join(self.outside, "logs"),
                   os.path.join(self.inst, "updated", "updates"))
        outside_before = snapshot(self.outside)
        r = self.run_updater("0/replace")
        self.assertEqual(r.returncode, 0, self.log())
        self.assertEqual(self.status(), "succeeded\n")
        self.assertEqual(snapshot(self.outside), outside_before)
        with open(os.path.join(self.inst, "a.txt")) as f:
            self.assertEqual(f.read(), "new")

    def test_staged_copy_keeps_links_as_links(self):
        work = os.path.join(self.tmp, "work")
        self.archive('rmrfdir "tree/"\n')
        outside_before = snapshot(self.outside)
        r = self.run_updater("-1", working=work)
        self.assertEqual(r.returncode, 0, self.log())
        self.assertEqual(os.readlink(os.path.join(work, "linkdir")), self.outside)
        self.assertEqual(snapshot(self.outside), outside_before)


class XServer:
    """A virtual X server of the test's own. Xvfb picks a free display itself
    and writes its number to a pipe once it accepts connections (-displayfd),
    so no display number is guessed and no other server started at the same
    moment can take it. Every wait is bounded; the server's output is kept in
    a log for failure reports."""

    START_SECONDS = 30

    def __init__(self, directory):
        self.log_path = os.path.join(directory, "xvfb.log")
        self.proc = None
        self.display = None

    def start(self):
        read_end, write_end = os.pipe()
        try:
            with open(self.log_path, "wb") as log:
                self.proc = subprocess.Popen(
                    ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                     "-nolisten", "tcp"],
                    pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log,
                    stderr=subprocess.STDOUT)
            os.close(write_end)
            write_end = None
            self.display = ":" + self._read_display_number(read_end)
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)

    def _read_display_number(self, fd):
        deadline = time.monotonic() + self.START_SECONDS
        text = b""
        while not text.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("Xvfb named no display within %d s; its log:\n%s"
                                     % (self.START_SECONDS, self.log()))
            if not select.select([fd], [], [], left)[0]:
                continue
            chunk = os.read(fd, 64)
            if not chunk:
                try:
                    status = "ended with %s" % self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    status = "closed the pipe"
                raise AssertionError("Xvfb %s before naming a display; its log:\n%s"
                                     % (status, self.log()))
            text += chunk
        number = text.decode(errors="replace").strip()
        if not number.isdigit():
            raise AssertionError("Xvfb named the display %r; its log:\n%s"
                                 % (number, self.log()))
        return number

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def log(self):
        return read_tail(self.log_path)


def read_tail(path, limit=8000):
    """The end of a log file, or a note that there is none."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as error:
        return "(%s)" % error
    text = data[-limit:].decode(errors="replace")
    return text if text.strip() else "(empty)"


def feed_fifo(path, data, go, stop, limit):
    """Writes data into the named pipe at path once go is set, for a reader
    that opens it. Never blocks on the pipe itself while nobody reads it:
    the pipe is opened without blocking (retried while it has no reader), and
    the thread gives up when stop is set or after limit seconds; a reader that
    goes away ends a blocked write with a broken pipe."""
    deadline = time.monotonic() + limit
    fd = None
    while fd is None:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO:
                raise
            if stop.wait(0.05) or time.monotonic() > deadline:
                return
    try:
        while not go.wait(0.05):
            if stop.is_set() or time.monotonic() > deadline:
                return
        os.set_blocking(fd, True)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    except BrokenPipeError:
        pass  # the reader ended; its own result tells why
    finally:
        os.close(fd)


class Window(UpdaterCase):
    """The progress window, under an X server of the test's own."""

    # The first window of a new machine may wait for caches (fonts, icons)
    # to be built: it gets more time than the update itself, but never
    # unlimited time; ctest's limit for the whole test is 300 s.
    WINDOW_SECONDS = 120
    UPDATE_SECONDS = 60

    def window_list(self):
        try:
            r = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                               env=self.env, timeout=20)
        except subprocess.TimeoutExpired:
            return "(xwininfo gave no answer within 20 s)"
        return r.stdout + r.stderr

    def window_listed(self, title):
        return ('"%s"' % title) in self.window_list()

    def explain(self, what, proc, server):
        """A failure report: what was awaited, and what the test saw."""
        status = proc.poll()
        return "\n".join([
            what,
            "updater: " + ("still running" if status is None else "ended with %s" % status),
            "--- windows on %s:" % server.display, self.window_list(),
            "--- updater's stderr:", read_tail(self.updater_err),
            "--- updater's stdout:", read_tail(self.updater_out),
            "--- X server's log:", server.log(),
        ])

    def test_slow_update_shows_and_closes_the_window(self):
        server = XServer(self.tmp)
        self.addCleanup(server.stop)
        server.start()
        self.env["DISPLAY"] = server.display
        # No accessibility bus: GTK would wait for one that is not there.
        self.env["NO_AT_BRIDGE"] = "1"
        # A copy of the program with its ".ini" file beside it.
        program = os.path.join(self.tmp, "updater")
        shutil.copy(UPDATER, program)
        title = "Updating <b>Jex</b> & co"
        with open(program + ".ini", "w") as f:
            f.write("[Strings]\nTitle=%s\nInfo=Please wait while the update is applied\n"
                    % title)
        self.archive('add "a.txt"\n', [("a.txt", "A", 0o644)])
        # The archive is held back until the window was seen, so the update
        # is as slow as the test needs.
        updater_env = dict(self.env)
        window_seconds = self.WINDOW_SECONDS
        go, stop = threading.Event(), threading.Event()
        writer = None
        hold_shim = os.environ.get("UPDATER_OPEN_HOLD")
        if hold_shim:
            # A reader that takes regular files only: a preloaded shim holds
            # the archive's opening while a file exists, for 200 s at most,
            # so the window has to show within that time.
            hold = os.path.join(self.tmp, "hold")
            open(hold, "w").close()
            updater_env.update(LD_PRELOAD=hold_shim, UPDATER_HOLD_FILE=hold)
            release = lambda: os.unlink(hold)  # noqa: E731
            window_seconds = min(window_seconds, 190)
        else:
            # The archive arrives through a named pipe. The feeding thread
            # runs before anything can fail, and ends by itself.
            upk = os.path.join(self.patch, "update.upk")
            with open(upk, "rb") as f:
                data = f.read()
            os.unlink(upk)
            os.mkfifo(upk)
            writer = threading.Thread(
                target=feed_fifo, daemon=True,
                args=(upk, data, go, stop, window_seconds + self.UPDATE_SECONDS + 30))
            writer.start()
            release = go.set
        self.updater_out = os.path.join(self.tmp, "updater.out")
        self.updater_err = os.path.join(self.tmp, "updater.err")
        with open(self.updater_out, "wb") as out, open(self.updater_err, "wb") as err:
            proc = subprocess.Popen([program, "1", self.patch, self.inst, self.inst, "first"],
                                    env=updater_env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err)
        try:
            deadline = time.monotonic() + window_seconds
            while not self.window_listed(title):
                if proc.poll() is not None:
                    self.fail(self.explain("the updater ended before its window was listed",
                                           proc, server))
                if time.monotonic() > deadline:
                    self.fail(self.explain("the progress window %r was not listed within %d s"
                                           % (title, window_seconds), proc, server))
                time.sleep(0.1)
            shot = os.path.join(self.tmp, "window.png")
            try:
                subprocess.run(["import", "-window", "root", shot], check=True, env=self.env,
                               capture_output=True, timeout=60)
            except subprocess.SubprocessError as error:
                self.fail(self.explain("no screenshot: %s" % error, proc, server))
            self.assertGreater(os.path.getsize(shot), 0)
            if os.environ.get("UPDATER_SCREENSHOT"):
                shutil.copy(shot, os.environ["UPDATER_SCREENSHOT"])
            release()
            try:
                proc.wait(timeout=self.UPDATE_SECONDS)
            except subprocess.TimeoutExpired:
                self.fail(self.explain("the updater did not end within %d s of getting its "
                                       "archive" % self.UPDATE_SECONDS, proc, server))
            self.assertEqual(proc.returncode, 0,
                             self.explain("the updater failed", proc, server))
        finally:
            stop.set()
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
            if writer:
                writer.join(timeout=10)
        self.assertFalse(writer and writer.is_alive(), "the thread feeding the archive did not end")
        self.assertEqual(self.status(), "succeeded\n")
        self.assertFalse(self.window_listed(title),
                         self.explain("the window is still listed", proc, server))

    def test_without_display_no_window(self):
        self.archive('add "a.txt"\n', [("a.txt", "A", 0o644)])
        r = self.run_updater()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.status(), "succeeded\n")


if __name__ == "__main__":
    unittest.main()
