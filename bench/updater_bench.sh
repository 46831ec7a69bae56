#!/usr/bin/env bash
# Benchmarks of the updater against the standard tools, on the same bytes, in
# one run, reporting medians and ratios. Not run by CI.
# Usage: bench/updater_bench.sh [BUILD_DIR]   (default: build; needs bsdiff and the
# targets updater, qzdiff_apply_bench and trellis_apply_bench)
#
# 1. Verification: a 500 MiB archive (one stored, incompressible item, and an
#    empty manifest, so the run stops right after the checks) is loaded and
#    verified by the updater, beside `openssl dgst -sha384 -verify` over the
#    same signed bytes.
# 2. Decoding: an archive whose one item decodes to 400 MiB is applied by the
#    real updater (verify + decode + write), beside `xz -dc` of the same xz
#    stream to a file (and to /dev/null, for reference).
# 3. Patching 100 MiB files: the QZDIFF10 patch action, its handler alone and
#    the handler's parts (read, CRC, add loop, write), and the Trellis patch
#    action, beside bspatch (bench/qzdiff_apply.cc, bench/trellis_apply.cc).
# 4. Patching a real executable: two stripped builds of jex ten commits apart
#    (bench/jex_pair.sh; JEX_PAIR_DIR reuses a pair already built there), the
#    Trellis patch action on the executable-aware patch beside bspatch on the
#    bsdiff patch of the same pair. Hard because most changed bytes are
#    branch and pointer fields that moved with their targets, which the
#    Trellis apply rebuilds (disassembly, projection, reference writers) while
#    bspatch only adds bytes. Sizes of these patches: bench/trellis_exe_bench.sh.
# The peers and the updater alternate, RUNS times (default 5; the patch
# benchmarks PATCH_RUNS times, default 3, each of 3 iterations), and the
# medians are compared. The machine may be shared: run it when it is quiet.
# Sizes can be lowered for a quick run: DECODE_MIB=40 VERIFY_MIB=50
# PATCH_BENCH_MIB=10.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
UPDATER=$BUILD/updater/updater
KEY=$BUILD/updater/signing/key1.pem
DECODE_MIB=${DECODE_MIB:-400}
VERIFY_MIB=${VERIFY_MIB:-500}
RUNS=${RUNS:-5}
PATCH_RUNS=${PATCH_RUNS:-3}
for f in "$UPDATER" "$BUILD/bench/qzdiff_apply_bench" "$BUILD/bench/trellis_apply_bench"; do
    [ -x "$f" ] || { echo "build $f first" >&2; exit 1; }
done
[ -f "$KEY" ] || { echo "no test signing key in $BUILD" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
TIMES=$WORK/times
: > "$TIMES"

# measure LABEL COMMAND...: appends "LABEL seconds peak_KiB user sys" to
# $TIMES (the CPU seconds show where the time goes: the updater's system time
# is mostly the first touch of the fresh memory that holds the archive).
measure() {
    python3 - "$@" >> "$TIMES" <<'PY'
import os, subprocess, sys, time
label, cmd = sys.argv[1], sys.argv[2:]
start = time.monotonic()
with open(os.devnull, "wb") as null:
    proc = subprocess.Popen(cmd, stdout=null, stderr=null)
    _, _, usage = os.wait4(proc.pid, 0)
print(label, "%.4f" % (time.monotonic() - start), usage.ru_maxrss,
      "%.3f" % usage.ru_utime, "%.3f" % usage.ru_stime)
PY
}

python3 - "$WORK" "$KEY" "$DECODE_MIB" "$VERIFY_MIB" <<'PY'
import os, sys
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
del big
# Verification: incompressible bytes stored as they are, up to 500 MiB.
os.makedirs(os.path.join(work, "verify/patch"))
room = verify_mib * 1024 * 1024 - 4096
data = upk_writer.build_archive([("updatev3.manifest", b"# nothing\n", 0o644)], [key],
                                raw_items=[("blob", os.urandom(room), 0o644)])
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
openssl dgst -sha384 -verify "$WORK/pub.pem" -signature "$WORK/sig.bin" "$WORK/signed.bin" \
    > /dev/null || { echo "openssl refuses the signature" >&2; exit 1; }
settings() {
    rm -rf "$WORK/$1/inst"
    mkdir -p "$WORK/$1/inst"
    printf '[Settings]\nACCEPTED_UPK_CHANNEL_IDS=release\n' > "$WORK/$1/inst/update-settings.ini"
}

echo "verification: $(stat -c %s "$WORK/verify/patch/update.upk")-byte archive;" \
     "decoding: ${DECODE_MIB} MiB from a $(stat -c %s "$WORK/item.xz")-byte stream; $RUNS runs"
for run in $(seq "$RUNS"); do
    measure openssl_verify openssl dgst -sha384 -verify "$WORK/pub.pem" \
        -signature "$WORK/sig.bin" "$WORK/signed.bin"
    settings verify
    measure updater_verify env -u DISPLAY "$UPDATER" 1 "$WORK/verify/patch" \
        "$WORK/verify/inst" "$WORK/verify/inst" first
    grep -q '^failed: 1$' "$WORK/verify/patch/update.status" ||
        { echo "verification run: $(cat "$WORK/verify/patch/update.status")" >&2; exit 1; }
    measure xz_to_null sh -c "xz -dc '$WORK/item.xz' > /dev/null"
    rm -f "$WORK/xz.out"
    measure xz_to_file sh -c "xz -dc '$WORK/item.xz' > '$WORK/xz.out'"
    settings decode
    measure updater_decode env -u DISPLAY "$UPDATER" 1 "$WORK/decode/patch" \
        "$WORK/decode/inst" "$WORK/decode/inst" first
    grep -q '^succeeded$' "$WORK/decode/patch/update.status" ||
        { echo "decoding run did not succeed" >&2; exit 1; }
    cmp -s "$WORK/xz.out" "$WORK/decode/inst/big.bin" || { echo "decoded bytes differ" >&2; exit 1; }
done

command -v bsdiff > /dev/null || { echo "bsdiff is missing" >&2; exit 1; }
PAIR=${JEX_PAIR_DIR:-$WORK/pair}
bench/jex_pair.sh "$PAIR"
export TRELLIS_BENCH_OLD_EXE=$PAIR/jex-old TRELLIS_BENCH_NEW_EXE=$PAIR/jex-new

echo "patching: $PATCH_RUNS runs of each patch benchmark"
for run in $(seq "$PATCH_RUNS"); do
    "$BUILD/bench/qzdiff_apply_bench" --benchmark_format=json \
        --benchmark_out="$WORK/qzdiff.$run.json" > /dev/null 2>&1
    "$BUILD/bench/trellis_apply_bench" --benchmark_format=json \
        --benchmark_out="$WORK/trellis.$run.json" > /dev/null 2>&1
done

python3 - "$TIMES" "$WORK" "$PATCH_RUNS" <<'PY'
import glob, json, os, statistics, sys
times, work = sys.argv[1], sys.argv[2]
seconds, peaks, cpu = {}, {}, {}
for line in open(times):
    label, s, kib, user, system = line.split()
    seconds.setdefault(label, []).append(float(s))
    peaks[label] = max(peaks.get(label, 0), int(kib))
    cpu.setdefault(label, []).append((float(user), float(system)))
for path in sorted(glob.glob(work + "/*.json")):
    for b in json.load(open(path))["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit("%s failed: %s" % (b["name"], b.get("error_message")))
        label = b["name"].split("/")[0].replace("BM_", "")
        seconds.setdefault(label, []).append(b["real_time"] / 1000.0)
        if "peak_rss_MiB" in b:
            peaks[label] = max(peaks.get(label, 0), int(b["peak_rss_MiB"] * 1024))
med = {k: statistics.median(v) for k, v in seconds.items()}

def row(label, name, peer=None):
    text = "%-44s %9.4f s  (runs: %s)" % (name, med[label],
                                          " ".join("%.4f" % s for s in seconds[label]))
    if label in peaks:
        text += "  peak %.0f MiB" % (peaks[label] / 1024)
    if label in cpu:
        text += "  cpu user %.3f s sys %.3f s" % (statistics.median(u for u, _ in cpu[label]),
                                                 statistics.median(s for _, s in cpu[label]))
    if peer:
        text += "\n%-44s %9.2fx" % ("  ratio to " + peer[1], med[label] / med[peer[0]])
    print(text)

print("== verification (medians)")
row("openssl_verify", "openssl dgst -sha384 -verify")
row("updater_verify", "updater load + verify", ("openssl_verify", "openssl"))
print("== decoding (medians)")
row("xz_to_null", "xz -dc > /dev/null")
row("xz_to_file", "xz -dc > file")
row("updater_decode", "updater verify + decode + write", ("xz_to_file", "xz -dc > file"))
print("== patching 100 MiB (medians)")
row("Bspatch", "bspatch")
row("QzdiffPatchAction", "QZDIFF10 patch action", ("Bspatch", "bspatch"))
row("QzdiffHandler", "QZDIFF10 handler alone", ("Bspatch", "bspatch"))
for part, name in [("QzdiffPartReadPatch", "read the patch"), ("QzdiffPartCrc", "CRC of the old file"),
                   ("QzdiffPartAddLoop", "add loop"), ("QzdiffPartWrite", "write the new file")]:
    row(part, "  handler part: " + name)
row("TrellisPatchAction", "Trellis patch action", ("Bspatch", "bspatch"))
row("TrellisEngineApply", "Trellis engine alone, into memory", ("Bspatch", "bspatch"))
print("== patching a %d-byte jex build into the next (medians)"
      % os.path.getsize(os.environ["TRELLIS_BENCH_NEW_EXE"]))
row("ExeBspatch", "bspatch")
row("TrellisExePatchAction", "Trellis patch action, executable-aware",
    ("ExeBspatch", "bspatch"))
PY
