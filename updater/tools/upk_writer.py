#!/usr/bin/env python3
"""Writes update archives (".upk") for tests, fuzz seeds and benchmarks.

Layout (all integers big-endian): "UPK1", index offset, an 8-byte field,
signature count and entries, additional blocks (the first one the product
information), xz-compressed items, then the index. Signatures are made with
the openssl command over the signed bytes: the whole archive except the
signature bytes themselves. Options damage chosen regions after signing, so
that tests can check every refusal.

Usable as a module (build_archive) or from the command line (see --help).
"""
import argparse
import lzma
import os
import struct
import subprocess
import sys
import tempfile

FILTERS = {
    "none": None,
    "x86": lzma.FILTER_X86,
    "arm": lzma.FILTER_ARM,
    "armthumb": lzma.FILTER_ARMTHUMB,
    "powerpc": lzma.FILTER_POWERPC,
    "ia64": lzma.FILTER_IA64,
    "sparc": lzma.FILTER_SPARC,
}
CHECKS = {
    "none": lzma.CHECK_NONE,
    "crc32": lzma.CHECK_CRC32,
    "crc64": lzma.CHECK_CRC64,
    "sha256": lzma.CHECK_SHA256,
}
# Regions that corrupt= can damage after signing; each changes one byte.
REGIONS = ("magic", "field8", "sig-algorithm", "sig-length", "signature", "block-count",
           "product-info", "index", "item")


def xz(data, filt="none", check="crc64", preset=6):
    filters = []
    if FILTERS[filt] is not None:
        filters.append({"id": FILTERS[filt]})
    filters.append({"id": lzma.FILTER_LZMA2, "preset": preset})
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=CHECKS[check], filters=filters)


def sign(key_path, data):
    """RSA PKCS #1 v1.5 signature with SHA-384; key None gives a small dummy
    signature (for fuzz seeds, which must stay small)."""
    if key_path is None:
        return bytes(16)
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        return subprocess.run(["openssl", "dgst", "-sha384", "-sign", key_path, f.name],
                              check=True, stdout=subprocess.PIPE, timeout=60).stdout


_SIGNATURE_LENGTHS = {}


def signature_length(key_path):
    if key_path not in _SIGNATURE_LENGTHS:
        _SIGNATURE_LENGTHS[key_path] = len(sign(key_path, b"probe"))
    return _SIGNATURE_LENGTHS[key_path]


def build_archive(items, keys, channel="release", version="159.0", algorithm=2,
                  field8=0, corrupt=None, truncate=None, raw_items=None, filt="none",
                  check="crc64", extra_blocks=(), product_payload=None, block_count=None,
                  signature_lengths=None):
    """Returns the archive bytes.

    items: list of (name, bytes, mode) compressed with xz; raw_items: list of
    (name, bytes, mode) stored as they are. keys: private key files, one
    signature each (an empty list writes no signature).
    """
    sig_lengths = signature_lengths or [signature_length(k) for k in keys]
    payload = product_payload
    if payload is None:
        payload = channel.encode() + b"\0" + version.encode() + b"\0"
    blocks = [struct.pack(">II", 8 + len(payload), 1) + payload]
    for block_id, data in extra_blocks:
        blocks.append(struct.pack(">II", 8 + len(data), block_id) + data)
    n_blocks = len(blocks) if block_count is None else block_count

    sig_block_len = sum(8 + n for n in sig_lengths)
    data_start = 20 + sig_block_len + 4 + sum(len(b) for b in blocks)

    body = bytearray()
    index = bytearray()
    stored = [(name, xz(data, filt, check), mode) for name, data, mode in items]
    stored += list(raw_items or [])
    for name, data, mode in stored:
        offset = data_start + len(body)
        body += data
        index += struct.pack(">III", offset, len(data), mode) + name.encode() + b"\0"
    index_offset = data_start + len(body)

    header = b"UPK1" + struct.pack(">IQI", index_offset, field8, len(sig_lengths))
    tail = (struct.pack(">I", n_blocks) + b"".join(blocks) + bytes(body) +
            struct.pack(">I", len(index)) + bytes(index))
    signed = bytearray(header)
    for n in sig_lengths:
        signed += struct.pack(">II", algorithm, n)
    signed += tail
    sigs = [sign(k, bytes(signed)) for k in keys]

    out = bytearray(header)
    for sig, n in zip(sigs, sig_lengths):
        out += struct.pack(">II", algorithm, n) + sig[:n].ljust(n, b"\0")
    out += tail

    if corrupt == "all":
        # Signed once, damaged in every region: {region: bytes}, None = intact.
        variants = {None: bytes(out)}
        for region in REGIONS:
            variants[region] = build_damaged(out, region, sig_block_len, index_offset,
                                             data_start)
        return variants
    if corrupt:
        out = bytearray(build_damaged(out, corrupt, sig_block_len, index_offset, data_start))
    if truncate is not None:
        out = out[:truncate]
    return bytes(out)


def build_damaged(data, corrupt, sig_block_len, index_offset, data_start):
    """data with one byte of the region changed."""
    first_sig = 20
    positions = {
        "magic": 0,
        "field8": 8,
        "sig-algorithm": first_sig + 3,
        "sig-length": first_sig + 7,
        "signature": first_sig + 8 + 10,
        "block-count": 20 + sig_block_len + 3,
        "product-info": 20 + sig_block_len + 4 + 8,
        "index": index_offset + 4 + 1,
        "item": data_start + 1,
    }
    out = bytearray(data)
    out[positions[corrupt]] ^= 0x01
    return bytes(out)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("output")
    p.add_argument("--key", action="append", default=[], help="private key (PEM) to sign with")
    p.add_argument("--channel", default="release")
    p.add_argument("--version", default="159.0")
    p.add_argument("--item", action="append", default=[],
                   help="NAME=FILE[:MODE] (octal mode, default 644)")
    p.add_argument("--algorithm", type=int, default=2)
    p.add_argument("--filter", default="none", choices=sorted(FILTERS))
    p.add_argument("--check", default="crc64", choices=sorted(CHECKS))
    p.add_argument("--corrupt", choices=REGIONS + ("all",),
                   help="damage one region after signing; all: write OUTPUT.<region> "
                        "for every region besides the intact OUTPUT")
    p.add_argument("--truncate", type=int)
    args = p.parse_args(argv)
    items = []
    for entry in args.item:
        name, _, rest = entry.partition("=")
        path, _, mode = rest.partition(":")
        with open(path, "rb") as f:
            items.append((name, f.read(), int(mode or "644", 8)))
    data = build_archive(items, args.key, args.channel, args.version, args.algorithm,
                         corrupt=args.corrupt, truncate=args.truncate, filt=args.filter,
                         check=args.check)
    if args.corrupt == "all":
        for region, damaged in data.items():
            with open(args.output + ("." + region if region else ""), "wb") as f:
                f.write(damaged)
        return
    with open(args.output, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1:])
