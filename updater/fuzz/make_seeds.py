#!/usr/bin/env python3
"""Writes the small seed archives of the archive_fuzz corpus.

Run from anywhere; rewrites updater/fuzz/corpus/archive_fuzz/*.upk. The
seeds carry dummy signatures (no key is needed): the fuzzer explores the
reader and the signature block parsing, not RSA.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import upk_writer  # noqa: E402

MANIFEST = b'type "partial"\nadd "a.txt"\nremove "b.txt"\nrmdir "d/"\n'


def main():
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
