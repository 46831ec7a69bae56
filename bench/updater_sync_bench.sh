#!/usr/bin/env bash
# What making an ordinary update safe against a power cut costs: the real
# updater applies a 100-file update to a fresh installation (every new file
# flushed before it is renamed into place, the update's journal flushed before
# each rename, the directories flushed once), once with 100 "add" lines that
# replace existing 4 KiB files and once with 100 "patch" lines. Not run by CI.
# Usage: bench/updater_sync_bench.sh [BUILD_DIR [OTHER_BUILD_DIR]]
#   (default: build). With a second build tree (an older one, say) both
#   updaters run in turn, each with its own build's test signing key, and the
#   medians are compared on the same file system and load. The installation is
#   made under TMPDIR (default /tmp): its file system decides what a flush
#   costs. RUNS (default 7) runs of each.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILDS=("${1:-build}")
[ $# -ge 2 ] && BUILDS+=("$2")
RUNS=${RUNS:-7}
for b in "${BUILDS[@]}"; do
    [ -x "$b/updater/updater" ] || { echo "build $b/updater/updater first" >&2; exit 1; }
    [ -f "$b/updater/signing/key1.pem" ] || { echo "no test signing key in $b" >&2; exit 1; }
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
TIMES=$WORK/times
: > "$TIMES"

# One patch directory per build and kind, and the installation they apply to.
python3 - "$WORK" "${BUILDS[@]}" <<'PY'
import os, sys
sys.path.insert(0, "updater/tools")
import qzdiff_patch, upk_writer
work, builds = sys.argv[1], sys.argv[2:]
old = {"f%03d.bin" % i: (b"old %03d " % i) * 512 for i in range(100)}
new = {name: data.replace(b"old", b"new") for name, data in old.items()}
os.makedirs(os.path.join(work, "template/lib"))
for name, data in old.items():
    with open(os.path.join(work, "template/lib", name), "wb") as f:
        f.write(data)
with open(os.path.join(work, "template/update-settings.ini"), "w") as f:
    f.write("[Settings]\nACCEPTED_UPK_CHANNEL_IDS=release\n")
kinds = {
    "add": ("".join('add "lib/%s"\n' % n for n in old),
            [("lib/" + n, d, 0o644) for n, d in new.items()]),
    "patch": ("".join('patch "p%s" "lib/%s"\n' % (n, n) for n in old),
              [("p" + n, qzdiff_patch.replace(old[n], new[n]), 0o644) for n in old]),
}
for index, build in enumerate(builds):
    key = os.path.join(build, "updater/signing/key1.pem")
    for kind, (manifest, items) in kinds.items():
        patch = os.path.join(work, "%s-%d/patch" % (kind, index))
        os.makedirs(patch)
        with open(os.path.join(patch, "update.upk"), "wb") as f:
            f.write(upk_writer.build_archive([("updatev3.manifest", manifest.encode(), 0o644)]
                                             + items, [key]))
PY

# run LABEL BUILD KIND INDEX: one timed run on a fresh copy of the template.
run() {
    local dir=$WORK/$3-$4
    rm -rf "$dir/inst"
    cp -a "$WORK/template" "$dir/inst"
    sync -f "$dir/inst"
    python3 - "$1" env -u DISPLAY "$2/updater/updater" 1 "$dir/patch" "$dir/inst" "$dir/inst" \
        first >> "$TIMES" <<'PY'
import os, subprocess, sys, time
label, cmd = sys.argv[1], sys.argv[2:]
start = time.monotonic()
with open(os.devnull, "wb") as null:
    proc = subprocess.Popen(cmd, stdout=null, stderr=null)
    _, _, usage = os.wait4(proc.pid, 0)
print(label, "%.4f" % (time.monotonic() - start), "%.3f" % usage.ru_utime,
      "%.3f" % usage.ru_stime)
PY
    grep -q '^succeeded$' "$dir/patch/update.status" ||
        { echo "$3 run of $2 did not succeed: $(cat "$dir/patch/update.status")" >&2; exit 1; }
}

echo "100-file updates in $(df --output=fstype "$WORK" | tail -1) under ${TMPDIR:-/tmp};" \
     "$RUNS runs each"
for i in $(seq "$RUNS"); do
    for index in "${!BUILDS[@]}"; do
        for kind in add patch; do
            run "$kind-$index" "${BUILDS[$index]}" "$kind" "$index"
        done
    done
done

python3 - "$TIMES" "${BUILDS[@]}" <<'PY'
import statistics, sys
times, builds = sys.argv[1], sys.argv[2:]
runs = {}
for line in open(times):
    label, seconds, user, system = line.split()
    runs.setdefault(label, []).append((float(seconds), float(user), float(system)))
print("== medians")
for kind in ("add", "patch"):
    for index, build in enumerate(builds):
        r = runs["%s-%d" % (kind, index)]
        median = statistics.median(s for s, _, _ in r)
        text = "%-40s %8.4f s  cpu user %.3f s sys %.3f s  (runs: %s)" % (
            "100 %s lines, %s" % (kind, build), median, statistics.median(u for _, u, _ in r),
            statistics.median(s for _, _, s in r), " ".join("%.3f" % s for s, _, _ in r))
        if index:
            first = statistics.median(s for s, _, _ in runs["%s-0" % kind])
            text += "\n%-40s %8.2fx" % ("  ratio of %s to this" % builds[0], first / median)
        print(text)
PY
