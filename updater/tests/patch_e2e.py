#!/usr/bin/env python3
"""End-to-end tests of "patch" and "patch-if" through the real updater.

QZDIFF10 patches come from the bsdiff tool (converted by
tools/qzdiff_patch.py), Trellis patches from the engine's test writer
(TRELLIS_WRITER). The archives, trees and checks are those of updater_e2e.py.
Executable patches come from the real executables that the build makes for
the engine's tests (EXE_FIXTURE_DIR).
Environment: as updater_e2e.py, plus TRELLIS_WRITER and EXE_FIXTURE_DIR.
"""
import lzma
import os
import re
import struct
import subprocess
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from updater_e2e import UpdaterCase, snapshot, write_tree  # noqa: E402
import qzdiff_patch  # noqa: E402  (on the path through updater_e2e)

TRELLIS_WRITER = os.environ["TRELLIS_WRITER"]
EXE_FIXTURE_DIR = os.environ["EXE_FIXTURE_DIR"]
EXE_FIXTURES = ["elf_x64", "elf_x86", "elf_thumb2", "elf_arm", "elf_aarch64", "pe_x64.exe",
                "pe_x86.exe"]


def fixture(name, version):
    base, dot, ext = name.partition(".")
    with open(os.path.join(EXE_FIXTURE_DIR, f"{base}_v{version}{dot}{ext}"), "rb") as f:
        return f.read()


def varuint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def varint(value):
    return varuint(((value << 1) ^ (value >> 31)) & 0xFFFFFFFF)


def sized(data):
    return struct.pack("<I", len(data)) + data


def trellis_element(exe_type, old_length, new_length, equivalences, extra=b"",
                    reference_deltas=b""):
    """One element whose old and new ranges start at 0; equivalences are
    (src, dst, length) in stream order."""
    src = dst = lengths = b""
    prev_src = prev_dst = 0
    for s, d, n in equivalences:
        src += varint(s - prev_src)
        dst += varuint(d - prev_dst)
        lengths += varuint(n)
        prev_src, prev_dst = s + n, d + n
    return (struct.pack("<IIIII", 0, old_length, 0, new_length, exe_type) +
            struct.pack("<H", 1) + sized(src) + sized(dst) + sized(lengths) + sized(extra) +
            sized(b"") + sized(b"") + sized(reference_deltas) + struct.pack("<I", 0))


def trellis_patch(old, new_size, new_crc, elements):
    return (b"Trel" + struct.pack("<HHIIII", 2, 0, len(old), zlib.crc32(old), new_size, new_crc) +
            struct.pack("<I", len(elements)) + b"".join(elements))


def four_cc(code):
    return struct.unpack("<I", code.encode())[0]


def text_version(version, lines=2000):
    out = []
    for i in range(lines):
        if version == 2 and i % 89 == 3:
            continue
        line = f"line {i}: configuration value {i * 7 % 13}"
        if version == 2 and i % 37 == 0:
            line += " (changed in version 2)"
        out.append(line)
        if version == 2 and i % 301 == 0:
            out.append("a line that only version 2 has")
    return ("\n".join(out) + "\n").encode()


def program_pair():
    # Two related programs: the two halves of the bsdiff package.
    with open("/usr/bin/bsdiff", "rb") as a, open("/usr/bin/bspatch", "rb") as b:
        return a.read(), b.read()


class Patches(UpdaterCase):
    def pair_files(self, name, old, new):
        scratch = os.path.join(self.tmp, "pairs", name)
        os.makedirs(scratch, exist_ok=True)
        old_path, new_path = os.path.join(scratch, "old"), os.path.join(scratch, "new")
        for path, data in ((old_path, old), (new_path, new)):
            with open(path, "wb") as f:
                f.write(data)
        return old_path, new_path

    def qzdiff(self, name, old, new):
        return qzdiff_patch.diff_files(*self.pair_files(name, old, new))

    def trellis(self, name, old, new, elements=1, raw=False):
        old_path, new_path = self.pair_files(name, old, new)
        out = os.path.join(self.tmp, "pairs", name, "patch.trellis")
        subprocess.run([TRELLIS_WRITER] + (["--raw"] if raw else []) +
                       [old_path, new_path, out, str(elements)], check=True, timeout=120)
        with open(out, "rb") as f:
            return f.read()

    def assert_clean(self, root):
        leftovers = [p for p in snapshot(root) if p.endswith((".vtl-draft", ".vtl-backup"))]
        self.assertEqual(leftovers, [])

    def test_patches_in_both_formats_apply(self):
        prog_old, prog_new = program_pair()
        text_old, text_new = text_version(1), text_version(2)
        table_old = bytes(range(256)) * 64
        table_new = bytearray(table_old)
        table_new[5000:5010] = b"0123456789"
        table_new = bytes(table_new) + b"appended by version 2"
        write_tree(self.inst, {"bin/prog": prog_old, "doc/readme.txt": text_old,
                               "lib/table.dat": table_old, "lib/notes.txt": text_old,
                               "cond/present": "", "optional.txt": "untouched"})
        os.chmod(os.path.join(self.inst, "bin/prog"), 0o755)
        os.chmod(os.path.join(self.inst, "lib/table.dat"), 0o600)
        manifest = "\n".join([
            'patch "p/prog.qz" "bin/prog"',
            'patch "p/table.trellis" "lib/table.dat"',
            'patch-if "cond/present" "p/readme.qz" "doc/readme.txt"',
            'patch-if "cond/present" "p/notes.trellis" "lib/notes.txt"',
            # Never extracted: the item is not even in the archive.
            'patch-if "cond/missing" "p/not-there" "optional.txt"',
            'add "new.txt"',
        ]) + "\n"
        self.archive(manifest, [
            ("p/prog.qz", self.qzdiff("prog", prog_old, prog_new), 0o644),
            ("p/table.trellis", self.trellis("table", table_old, table_new), 0o644),
            ("p/readme.qz", self.qzdiff("readme", text_old, text_new), 0o644),
            ("p/notes.trellis", self.trellis("notes", text_old, text_new, 3), 0o644),
            ("new.txt", "new", 0o644),
        ])
        r = self.run_updater()
        self.assertEqual(r.returncode, 0, self.log())
        self.assertEqual(self.status(), "succeeded\n")
        after = snapshot(self.inst)
        self.assertEqual(after["bin/prog"], ("file", 0o755, prog_new))
        self.assertEqual(after["lib/table.dat"], ("file", 0o600, table_new))
        self.assertEqual(after["doc/readme.txt"], ("file", 0o644, text_new))
        self.assertEqual(after["lib/notes.txt"], ("file", 0o644, text_new))
        self.assertEqual(after["optional.txt"], ("file", 0o644, b"untouched"))
        self.assert_clean(self.inst)
        log = self.log()
        for line in ("PREPARE PATCH bin/prog", "DRAFT PATCH lib/table.dat",
                     "EXECUTE PATCH doc/readme.txt", "FINISH PATCH lib/notes.txt"):
            self.assertIn(line, log)
        self.assertNotIn("PATCH optional.txt", log)

    def check_refused(self, installed, patch, status, *log_lines):
        """The patch of a.bin fails in Draft; the tree stays as it was."""
        write_tree(self.inst, {"a.bin": installed, "b.txt": "b-old", "c.txt": "c"})
        manifest = 'add "b.txt"\nremove "c.txt"\npatch "a.patch" "a.bin"\n'
        self.archive(manifest, [("b.txt", "b-new", 0o644), ("a.patch", patch, 0o644)])
        before = snapshot(self.inst)
        r = self.run_updater()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.status(), f"failed: {status}\n")
        self.assertEqual(snapshot(self.inst), before)
        log = self.log()
        for line in log_lines:
            self.assertIn(line, log)

    def test_a_source_that_does_not_match_fails_and_changes_nothing(self):
        old, new = text_version(1), text_version(2)
        other = bytearray(old)
        other[100] ^= 1
        cases = [
            ("qzdiff wrong crc", bytes(other), self.qzdiff("q1", old, new), 4,
             "does not match expected crc"),
            ("qzdiff wrong size", old + b"x", self.qzdiff("q2", old, new), 2,
             f"LoadSourceFile: destination file size {len(old) + 1} does not match "
             f"expected size {len(old)}"),
            ("trellis wrong crc", bytes(other), self.trellis("t1", old, new), 4,
             "does not match expected crc"),
            ("trellis wrong size", old[:-1], self.trellis("t2", old, new), 2,
             "does not match expected size"),
        ]
        for what, installed, patch, status, line in cases:
            with self.subTest(what):
                self.check_refused(installed, patch, status, line, "LoadSourceFile failed")

    def test_a_result_shorter_than_announced_is_an_error(self):
        old = text_version(1)
        triples = [(len(old), 0, 0)]
        patch = qzdiff_patch.build(old, triples, bytes(len(old)), b"", new_size=len(old) + 100)
        self.check_refused(old, patch, 41)

    def test_a_patch_of_neither_format_fails(self):
        not_a_patch = b"neither a QZDIFF10 nor a Trellis patch, just text\n" * 4
        self.check_refused(b"old", not_a_patch, 6,
                           "Patch contains invalid magic.", "Error reading patch header.",
                           "FromTrellisStatus: encountered trellis error 4, "
                           "converting to updater error 6")

    def test_executable_patches_of_every_type_apply(self):
        tree, items, lines, expected = {}, [], [], {}
        for name in EXE_FIXTURES:
            old, new = fixture(name, 1), fixture(name, 2)
            tree[f"bin/{name}"] = old
            patch = self.trellis(name, old, new)
            raw = self.trellis(name + "-raw", old, new, raw=True)
            self.assertNotEqual(patch, raw, name)
            # Compared as an archive carries them: the reference deltas must
            # earn more than they cost.
            packed = [len(lzma.compress(p, preset=9 | lzma.PRESET_EXTREME)) for p in (patch, raw)]
            self.assertLess(packed[0], packed[1], f"{name}: executable-aware vs --raw, xz bytes")
            items.append((f"p/{name}.trellis", patch, 0o644))
            lines.append(f'patch "p/{name}.trellis" "bin/{name}"')
            expected[f"bin/{name}"] = new
        write_tree(self.inst, tree)
        self.archive("\n".join(lines) + "\n", items)
        r = self.run_updater()
        self.assertEqual(r.returncode, 0, self.log())
        self.assertEqual(self.status(), "succeeded\n")
        after = snapshot(self.inst)
        for path, data in expected.items():
            self.assertEqual(after[path][2], data, path)
        self.assert_clean(self.inst)

    def test_an_executable_type_over_a_file_of_another_kind_fails(self):
        old = text_version(1)
        element = trellis_element(four_cc("Ex64"), len(old), len(old), [(0, 0, len(old))])
        patch = trellis_patch(old, len(old), zlib.crc32(old), [element])
        self.check_refused(old, patch, 41, "Failed to create Disassembler")

    def call_field(self, path):
        """File offset of the displacement of a call from .text into .text."""
        sections = subprocess.run(["readelf", "-SW", path], capture_output=True, text=True,
                                  check=True, timeout=60).stdout
        match = re.search(r"\.text\s+PROGBITS\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)",
                          sections)
        text_address, text_offset, text_size = (int(match.group(i), 16) for i in (1, 2, 3))
        code = subprocess.run(["objdump", "-d", "--no-show-raw-insn", path], capture_output=True,
                              text=True, check=True, timeout=60).stdout
        for line in code.splitlines():
            call = re.match(r"\s*([0-9a-f]+):\s+call\s+([0-9a-f]+)\b", line)
            if call and 0 <= int(call.group(2), 16) - text_address < text_size:
                return int(call.group(1), 16) - text_address + text_offset + 1
        self.fail("no call between functions of .text")

    def test_a_branch_field_past_the_element_end_fails_and_restores(self):
        # The last equivalence copies the first three bytes of a call's field
        # to the last three bytes of the new element: its correction would
        # write one byte past the end. The writer refuses it with an ERROR
        # line and the wrong CRC ends the update, cleanly.
        path = os.path.join(EXE_FIXTURE_DIR, "elf_x64_v1")
        old = fixture("elf_x64", 1)
        field, size = self.call_field(path), len(old)
        element = trellis_element(four_cc("Ex64"), size, size,
                                  [(0, 0, size - 3), (field, size - 3, 3)],
                                  reference_deltas=bytes(100000))
        patch = trellis_patch(old, size, zlib.crc32(old) ^ 1, [element])
        self.check_refused(old, patch, 41, "Reference field outside image at %08X." % (size - 3))

    def test_a_later_failure_restores_every_patched_file(self):
        prog_old, prog_new = program_pair()
        text_old, text_new = text_version(1), text_version(2)
        write_tree(self.inst, {"bin/prog": prog_old, "doc/readme.txt": text_old,
                               "victim.txt": "v", "victim.txt.vtl-backup/blocker": "x"})
        manifest = ('patch "p1" "bin/prog"\npatch "p2" "doc/readme.txt"\n'
                    'remove "victim.txt"\n')
        self.archive(manifest, [("p1", self.qzdiff("prog", prog_old, prog_new), 0o644),
                                ("p2", self.trellis("readme", text_old, text_new), 0o644)])
        before = snapshot(self.inst)
        r = self.run_updater()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.status(), "failed: 62\n")
        self.assertEqual(snapshot(self.inst), before)
        self.assertIn("EXECUTE PATCH doc/readme.txt", self.log())

    def test_staged_update_patches_the_copy_in_place(self):
        work = os.path.join(self.tmp, "work")
        old, new = text_version(1), text_version(2)
        write_tree(self.inst, {"doc/readme.txt": old, "lib/notes.txt": old})
        os.chmod(os.path.join(self.inst, "doc/readme.txt"), 0o640)
        self.archive('patch "p1" "doc/readme.txt"\npatch "p2" "lib/notes.txt"\n',
                     [("p1", self.qzdiff("q", old, new), 0o644),
                      ("p2", self.trellis("t", old, new), 0o644)])
        before = snapshot(self.inst)
        r = self.run_updater("-1", working=work)
        self.assertEqual(r.returncode, 0, self.log())
        self.assertEqual(self.status(), "applied\n")
        self.assertEqual(snapshot(self.inst), before)
        staged = snapshot(work)
        self.assertEqual(staged["doc/readme.txt"], ("file", 0o640, new))
        self.assertEqual(staged["lib/notes.txt"], ("file", 0o644, new))
        self.assert_clean(work)

    def test_failed_staged_patch_removes_the_working_directory(self):
        work = os.path.join(self.tmp, "work")
        old, new = text_version(1), text_version(2)
        write_tree(self.inst, {"doc/readme.txt": old[:-1]})
        self.archive('patch "p1" "doc/readme.txt"\n', [("p1", self.qzdiff("q", old, new), 0o644)])
        r = self.run_updater("-1", working=work)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.status(), "failed: 2\n")
        self.assertFalse(os.path.exists(work))


if __name__ == "__main__":
    unittest.main()
