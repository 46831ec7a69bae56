#!/usr/bin/env bash
# Patch size between two builds of a real multi-MB program: the Trellis
# writer's executable-aware patch and its raw (--raw) patch, beside bsdiff's
# patch as written and converted to QZDIFF10 (updater/tools/qzdiff_patch.py),
# each also through `xz -9e`, as an update archive carries it. Not run by CI.
# Usage: bench/trellis_exe_bench.sh [BUILD_DIR [PAIR_DIR]]
#   (default build and a temporary directory; needs the target
#   patch_trellis_writer; bench/jex_pair.sh builds the pair into PAIR_DIR
#   unless it already holds jex-old and jex-new)
# The input is hard because a rebuild moves code: every call, jump and pointer
# whose target moved changes, though its instruction did not; a byte differ
# sees thousands of scattered small changes, which the executable-aware patch
# should rebuild from the moved targets instead. Aims: the aware patch (xz) at
# most 0.5x the raw Trellis patch and at most the smaller bsdiff figure.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
WRITER=$BUILD/updater/tests/patch_trellis_writer
[ -x "$WRITER" ] || { echo "build $WRITER first" >&2; exit 1; }
command -v bsdiff > /dev/null || { echo "bsdiff is missing" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
PAIR=${2:-$WORK/pair}
bench/jex_pair.sh "$PAIR"
OLD=$PAIR/jex-old
NEW=$PAIR/jex-new

# timed LABEL COMMAND...: runs the command, records its wall time.
timed() {
    local label=$1 start end
    shift
    start=$(date +%s.%N)
    "$@" 2> "$WORK/$label.log" > /dev/null || { cat "$WORK/$label.log" >&2; exit 1; }
    end=$(date +%s.%N)
    echo "$label $(echo "$end - $start" | bc)" >> "$WORK/times"
}
timed aware "$WRITER" "$OLD" "$NEW" "$WORK/aware.trellis"
timed raw "$WRITER" --raw "$OLD" "$NEW" "$WORK/raw.trellis"
timed bsdiff bsdiff "$OLD" "$NEW" "$WORK/patch.bsdiff"
timed qzdiff python3 updater/tools/qzdiff_patch.py from-bsdiff "$OLD" "$WORK/patch.bsdiff" \
    "$WORK/patch.qzdiff"
# bsdiff's own blocks are bzip2-compressed; xz sees them as they are written.
for f in aware.trellis raw.trellis patch.bsdiff patch.qzdiff; do
    xz -9e -k -c "$WORK/$f" > "$WORK/$f.xz"
done

python3 - "$WORK" "$OLD" "$NEW" <<'PY'
import os, sys
work, old, new = sys.argv[1:4]
size = lambda name: os.path.getsize(os.path.join(work, name))
times = dict(line.split() for line in open(os.path.join(work, "times")))
print("old %d bytes, new %d bytes" % (os.path.getsize(old), os.path.getsize(new)))
rows = [("aware.trellis", "Trellis, executable-aware", "aware"),
        ("raw.trellis", "Trellis, --raw", "raw"),
        ("patch.bsdiff", "bsdiff, as written", "bsdiff"),
        ("patch.qzdiff", "bsdiff, converted to QZDIFF10", "qzdiff")]
print("%-32s %10s %10s %9s" % ("patch", "bytes", "xz -9e", "writer s"))
for name, label, key in rows:
    print("%-32s %10d %10d %9.2f" % (label, size(name), size(name + ".xz"), float(times[key])))
aware = size("aware.trellis.xz")
raw = size("raw.trellis.xz")
best_bsdiff = min(size("patch.bsdiff.xz"), size("patch.qzdiff.xz"))
print("aware / raw Trellis (xz):    %.3fx  (aim: at most 0.5x)  %s"
      % (aware / raw, "met" if aware <= 0.5 * raw else "MISSED"))
print("aware / smaller bsdiff (xz): %.3fx  (aim: at most 1x)    %s"
      % (aware / best_bsdiff, "met" if aware <= best_bsdiff else "MISSED"))
PY
