#!/usr/bin/env python3
"""Writes the small seed archives of the archive_fuzz corpus and the patch
descriptions of the qzdiff_fuzz corpus.

Run from anywhere; rewrites updater/fuzz/corpus/archive_fuzz/*.upk and
updater/fuzz/corpus/qzdiff_fuzz/*. The archive seeds carry dummy signatures
(no key is needed): the fuzzer explores the reader and the signature block
parsing, not RSA. The qzdiff seeds follow the input layout described at the
top of qzdiff_fuzz.cc.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import upk_writer  # noqa: E402

MANIFEST = b'type "partial"\nadd "a.txt"\nremove "b.txt"\nrmdir "d/"\n'


def qzdiff_description(form, slen, triples, deltas=(0, 0, 0, 0), limit=0, wide=False):
    """One qzdiff_fuzz input: form flags, source size, control triples, the
    four size deltas, the output limit, then the diff and extra bytes."""
    out = bytes([form]) + struct.pack(">HB", slen, len(triples))
    for x, y, z in triples:
        out += struct.pack(">IIi", x, y, z) if wide else struct.pack(">BBb", x, y, z)
    out += struct.pack(">bbbbH", *deltas, limit)
    # Small differences to the source, then readable inserted text; a huge
    # length (wide numbers) gets a few bytes, and the fuzzer zeros for the rest.
    copied = min(sum(t[0] for t in triples), 64)
    inserted = min(sum(t[1] for t in triples), 64)
    diff = bytes(i % 3 for i in range(copied))
    extra = (b"inserted text " * (inserted // 14 + 1))[:inserted]
    return out + diff + extra


def qzdiff_seeds():
    out = os.path.join(HERE, "corpus", "qzdiff_fuzz")
    os.makedirs(out, exist_ok=True)
    triples = [(16, 4, 8), (8, 0, -30), (20, 10, 0)]
    seeds = {
        "copy_insert_seek": qzdiff_description(0, 64, triples),
        "empty_result": qzdiff_description(0, 0, []),
        "wrong_tag": qzdiff_description(0x01, 64, triples),
        "result_size_short": qzdiff_description(0x02, 64, triples, deltas=(-3, 0, 0, 0)),
        "file_size_long": qzdiff_description(0x04, 64, triples, deltas=(0, 5, 0, 0)),
        "ragged_control": qzdiff_description(0x08, 64, triples, deltas=(2, 0, 0, 0)),
        "wide_copy_past_source": qzdiff_description(0x10, 64, [(0xFFFFFFF0, 1, 0)], wide=True),
        "wide_seek_before_start": qzdiff_description(0x10, 64, [(4, 0, -5)], wide=True),
        "blocks_short": qzdiff_description(0x20, 64, triples, deltas=(0, 0, -2, -1)),
        "output_full_unbuffered": qzdiff_description(0x40, 64, triples, limit=0x8000 | 30),
        "output_full_buffered": qzdiff_description(0x40, 64, triples, limit=30),
        # Form 0x80: the patch file as it is.
        "raw_header_and_text": b"\x80QZDIFF10 a copy with add, an insert and a seek: "
                               b"control text follows\n",
        "raw_header_of_blanks": b"\x80QZDIFF10" + b" " * 24,
        "raw_tag_only": b"\x80QZDIFF10",
    }
    for old in os.listdir(out):
        os.unlink(os.path.join(out, old))
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


def main():
    qzdiff_seeds()
    out = os.path.join(HERE, "corpus", "archive_fuzz")
    os.makedirs(out, exist_ok=True)
    seeds = {
        "plain.upk": dict(items=[("updatev3.manifest", MANIFEST, 0o644),
                                 ("a.txt", b"hello\n", 0o644)], keys=[None]),
        "x86-crc32.upk": dict(items=[("updatev3.manifest", MANIFEST, 0o644)], keys=[None],
                              filt="x86", check="crc32"),
        "two-signatures.upk": dict(items=[("a", b"a", 0o600)], keys=[None, None]),
        "no-signature.upk": dict(items=[("a", b"", 0o600)], keys=[], channel="beta",
                                 version="160.0b1"),
        "raw-overlap.upk": dict(items=[], keys=[None],
                                raw_items=[("x", b"0123", 0o644), ("y", b"45", 0o644)]),
    }
    for name, kw in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(upk_writer.build_archive(**kw))


if __name__ == "__main__":
    main()
