#!/usr/bin/env python3
"""Makes QZDIFF10 patches for tests and benchmarks.

A QZDIFF10 patch is a 32-byte big-endian header ("QZDIFF10", source size,
source CRC-32/BZIP2, result size, control, diff and extra block lengths)
followed by the three raw blocks. Patches come from explicit control triples,
from a simple whole-file replacement, or from the output of the `bsdiff` tool
(BSDIFF40: 64-bit sign-magnitude numbers, bzip2-compressed blocks), which
this tool rewrites; `to-bsdiff` goes the other way so that `bspatch` can apply
the same edits.

Usage:
  qzdiff_patch.py from-bsdiff OLD BSDIFF_PATCH OUT
  qzdiff_patch.py diff OLD NEW OUT          (runs bsdiff, then converts)
  qzdiff_patch.py replace OLD NEW OUT       (one triple: insert all of NEW)
  qzdiff_patch.py to-bsdiff QZDIFF_PATCH OUT
  qzdiff_patch.py apply OLD PATCH OUT       (slow reference applier)
"""

import binascii
import bz2
import os
import struct
import subprocess
import sys
import tempfile

MAGIC = b"QZDIFF10"
HEADER = struct.Struct(">8s6I")
TRIPLE = struct.Struct(">IIi")

_BIT_REVERSED = bytes(int(f"{b:08b}"[::-1], 2) for b in range(256))


def crc32_bzip2(data):
    """CRC-32 most-significant bit first; the reflected CRC over bit-reversed
    bytes, reversed back, is the same number and runs at C speed."""
    reflected = binascii.crc32(bytes(data).translate(_BIT_REVERSED)) & 0xFFFFFFFF
    return int(f"{reflected:032b}"[::-1], 2)


def build(old, triples, diff, extra, new_size=None, source_crc=None, source_size=None):
    """Returns the patch bytes for explicit triples (x, y, z) and blocks."""
    control = b"".join(TRIPLE.pack(x, y, z) for x, y, z in triples)
    if new_size is None:
        new_size = sum(x + y for x, y, _ in triples)
    header = HEADER.pack(
        MAGIC,
        len(old) if source_size is None else source_size,
        crc32_bzip2(old) if source_crc is None else source_crc,
        new_size,
        len(control),
        len(diff),
        len(extra),
    )
    return header + control + bytes(diff) + bytes(extra)


def replace(old, new):
    return build(old, [(0, len(new), 0)] if new else [], b"", new)


def parse(patch):
    """Returns (header fields, triples, diff, extra) of a QZDIFF10 patch."""
    magic, slen, scrc, dlen, cblen, difflen, extralen = HEADER.unpack_from(patch)
    if magic != MAGIC or cblen % 12 or HEADER.size + cblen + difflen + extralen != len(patch):
        raise ValueError("not a well-formed QZDIFF10 patch")
    control = patch[HEADER.size:HEADER.size + cblen]
    diff = patch[HEADER.size + cblen:HEADER.size + cblen + difflen]
    extra = patch[HEADER.size + cblen + difflen:]
    triples = [TRIPLE.unpack_from(control, i) for i in range(0, cblen, 12)]
    return (slen, scrc, dlen), triples, diff, extra


def apply(old, patch):
    """Slow reference applier with the updater's bounds; raises ValueError."""
    (slen, scrc, dlen), triples, diff, extra = parse(patch)
    if slen != len(old) or scrc != crc32_bzip2(old):
        raise ValueError("source does not match")
    out = bytearray()
    pos = dpos = epos = 0
    for x, y, z in triples:
        if x > len(old) - pos or x > len(diff) - dpos or y > len(extra) - epos:
            raise ValueError("control entry out of bounds")
        out += bytes((a + b) & 0xFF for a, b in zip(old[pos:pos + x], diff[dpos:dpos + x]))
        out += extra[epos:epos + y]
        pos += x + z
        if not 0 <= pos <= len(old):
            raise ValueError("seek out of bounds")
        dpos += x
        epos += y
    if len(out) != dlen:
        raise ValueError("result size differs from header")
    return bytes(out)


def _offtin(buf, at):
    value = int.from_bytes(buf[at:at + 8], "little")
    magnitude = value & 0x7FFFFFFFFFFFFFFF
    return -magnitude if value >> 63 else magnitude


def _offtout(value):
    magnitude = abs(value)
    return (magnitude | (1 << 63 if value < 0 else 0)).to_bytes(8, "little")


def from_bsdiff(old, bsdiff_patch):
    """Rewrites a BSDIFF40 patch made against old as a QZDIFF10 patch."""
    if bsdiff_patch[:8] != b"BSDIFF40" or len(bsdiff_patch) < 32:
        raise ValueError("not a BSDIFF40 patch")
    ctrl_len = _offtin(bsdiff_patch, 8)
    data_len = _offtin(bsdiff_patch, 16)
    new_size = _offtin(bsdiff_patch, 24)
    ctrl = bz2.decompress(bsdiff_patch[32:32 + ctrl_len])
    diff = bz2.decompress(bsdiff_patch[32 + ctrl_len:32 + ctrl_len + data_len])
    extra = bz2.decompress(bsdiff_patch[32 + ctrl_len + data_len:])
    triples = []
    for i in range(0, len(ctrl), 24):
        x, y, z = _offtin(ctrl, i), _offtin(ctrl, i + 8), _offtin(ctrl, i + 16)
        if not (0 <= x < 2**32 and 0 <= y < 2**32 and -2**31 <= z < 2**31):
            raise ValueError("control entry does not fit in 32 bits")
        triples.append((x, y, z))
    return build(old, triples, diff, extra, new_size=new_size)


def to_bsdiff(patch):
    """Rewrites a QZDIFF10 patch as a BSDIFF40 patch for the same edits."""
    (_, _, dlen), triples, diff, extra = parse(patch)
    ctrl = b"".join(_offtout(x) + _offtout(y) + _offtout(z) for x, y, z in triples)
    bz_ctrl, bz_diff, bz_extra = (bz2.compress(bytes(b), 9) for b in (ctrl, diff, extra))
    header = b"BSDIFF40" + _offtout(len(bz_ctrl)) + _offtout(len(bz_diff)) + _offtout(dlen)
    return header + bz_ctrl + bz_diff + bz_extra


def diff_files(old_path, new_path):
    """Runs bsdiff on the pair and returns the converted patch."""
    with tempfile.TemporaryDirectory() as scratch:
        raw = os.path.join(scratch, "patch.bsdiff")
        subprocess.run(["bsdiff", old_path, new_path, raw], check=True, timeout=120)
        with open(old_path, "rb") as f_old, open(raw, "rb") as f_raw:
            return from_bsdiff(f_old.read(), f_raw.read())


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    command, args = argv[1], argv[2:]
    if command == "from-bsdiff" and len(args) == 3:
        _write(args[2], from_bsdiff(_read(args[0]), _read(args[1])))
    elif command == "diff" and len(args) == 3:
        _write(args[2], diff_files(args[0], args[1]))
    elif command == "replace" and len(args) == 3:
        _write(args[2], replace(_read(args[0]), _read(args[1])))
    elif command == "to-bsdiff" and len(args) == 2:
        _write(args[1], to_bsdiff(_read(args[0])))
    elif command == "apply" and len(args) == 3:
        _write(args[2], apply(_read(args[0]), _read(args[1])))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
