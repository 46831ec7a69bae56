#!/usr/bin/env bash
# Benchmarks of the updater against the standard tools, on the same bytes.
# Not run by CI. Usage: bench/updater_bench.sh [BUILD_DIR]   (default: build)
#
# 1. Decoding: an archive whose one item decodes to 400 MiB is applied by the
#    real updater (verify + decode + write), beside `xz -dc` of the same xz
#    stream to /dev/null and to a file.
# 2. Verification: a 500 MiB archive (one stored, incompressible item, and an
#    empty manifest, so the run stops right after the checks) is verified by
#    the updater, beside `openssl dgst -sha384 -verify` over the same signed
#    bytes.
# Sizes can be lowered for a quick run: DECODE_MIB=40 VERIFY_MIB=50.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
UPDATER=$BUILD/updater/updater
KEY=$BUILD/updater/signing/key1.pem
DECODE_MIB=${DECODE_MIB:-400}
VERIFY_MIB=${VERIFY_MIB:-500}
[ -x "$UPDATER" ] && [ -f "$KEY" ] || { echo "build the updater in $BUILD first" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

timeit() { # label command...
    local start end
    start=$(date +%s.%N)
    "${@:2}" > /dev/null 2>&1 || true
    end=$(date +%s.%N)
    awk -v l="$1" -v s="$start" -v e="$end" 'BEGIN { printf "%-44s %8.3f s\n", l, e - s }'
}

python3 - "$WORK" "$KEY" "$DECODE_MIB" "$VERIFY_MIB" <<'PY'
import os, subprocess, sys
sys.path.insert(0, "updater/tools")
import upk_writer
work, key, decode_mib, verify_mib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
# Decoding: text-like data that compresses well, so the stream stays small.
line = b"".join(b"%08d the quick brown fox jumps over the lazy dog\n" % i for i in range(4096))
big = (line * (decode_mib * 1024 * 1024 // len(line) + 1))[:decode_mib * 1024 * 1024]
stream = upk_writer.xz(big, "none", "crc64", preset=1)
with open(os.path.join(work, "item.xz"), "wb") as f:
    f.write(stream)
os.makedirs(os.path.join(work, "decode/patch"))
with open(os.path.join(work, "decode/patch/update.upk"), "wb") as f:
    f.write(upk_writer.build_archive(
        [("updatev3.manifest", b'add "big.bin"\n', 0o644)], [key],
        raw_items=[("big.bin", stream, 0o644)]))
# Verification: incompressible bytes stored as they are, up to 500 MiB.
os.makedirs(os.path.join(work, "verify/patch"))
room = verify_mib * 1024 * 1024 - 4096
raw = os.urandom(room)
data = upk_writer.build_archive([("updatev3.manifest", b"# nothing\n", 0o644)], [key],
                                raw_items=[("blob", raw, 0o644)])
with open(os.path.join(work, "verify/patch/update.upk"), "wb") as f:
    f.write(data)
# The signed bytes and the signature, as the updater feeds and checks them.
n = int.from_bytes(data[24:28], "big")
with open(os.path.join(work, "signed.bin"), "wb") as f:
    f.write(data[:28] + data[28 + n:])
with open(os.path.join(work, "sig.bin"), "wb") as f:
    f.write(data[28:28 + n])
PY
openssl pkey -in "$KEY" -pubout -out "$WORK/pub.pem" 2>/dev/null
for d in decode verify; do
    mkdir -p "$WORK/$d/inst"
    printf '[Settings]\nACCEPTED_UPK_CHANNEL_IDS=release\n' > "$WORK/$d/inst/update-settings.ini"
done

echo "== decoding ${DECODE_MIB} MiB (stream $(stat -c %s "$WORK/item.xz") bytes)"
timeit "xz -dc > /dev/null" sh -c "xz -dc '$WORK/item.xz' > /dev/null"
timeit "xz -dc > file" sh -c "xz -dc '$WORK/item.xz' > '$WORK/xz.out'"
timeit "updater (verify + decode + write)" env -u DISPLAY "$UPDATER" 1 "$WORK/decode/patch" \
    "$WORK/decode/inst" "$WORK/decode/inst" first
cmp "$WORK/xz.out" "$WORK/decode/inst/big.bin" && echo "outputs identical"
grep -q '^succeeded$' "$WORK/decode/patch/update.status" || echo "update did not succeed" >&2

echo "== verifying a $(stat -c %s "$WORK/verify/patch/update.upk")-byte archive"
timeit "openssl dgst -sha384 -verify" openssl dgst -sha384 -verify "$WORK/pub.pem" \
    -signature "$WORK/sig.bin" "$WORK/signed.bin"
openssl dgst -sha384 -verify "$WORK/pub.pem" -signature "$WORK/sig.bin" "$WORK/signed.bin"
timeit "updater (load + verify, empty manifest)" env -u DISPLAY "$UPDATER" 1 \
    "$WORK/verify/patch" "$WORK/verify/inst" "$WORK/verify/inst" first
cat "$WORK/verify/patch/update.status"
