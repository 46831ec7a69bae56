#!/usr/bin/env bash
# Runs every fuzz target of a build tree for a fixed time from its committed
# seed corpus, JOBS targets at once: `make fuzz` (and CI) use it.
#   fuzz/run_targets.sh BUILD_DIR SECONDS JOBS [NAME_PATTERN]
# New inputs go to a temporary corpus, never to the committed seeds. A target
# that fails prints the end of its log and keeps its reproducer in
# BUILD_DIR/fuzz-artifacts/; the script then exits non-zero. Each input may
# run for at most 30 s (libFuzzer's own default is 20 minutes), so a hang
# fails the run instead of stretching it.
set -uo pipefail

build=$(cd "$1" && pwd)
seconds=$2
jobs=$3
pattern=${4:-*_fuzz}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
artifacts=$build/fuzz-artifacts
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
mkdir -p "$artifacts"

run_one() {
    local target=$1 name seeds corpus status
    name=$(basename "$target")
    seeds=$(find "$source_dir/fuzz" "$source_dir/updater" -type d -path "*corpus/$name" | head -1)
    corpus=$(mktemp -d)
    "$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
        "$corpus" ${seeds:+"$seeds"} > "$logs/$name.log" 2>&1
    status=$?
    rm -rf "$corpus"
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$name.log")
    # One write per target, so that parallel reports do not interleave.
    local report
    if [ "$status" = 0 ]; then
        report="== $name: ${seconds}s, ${runs:-?} runs, $(grep -aE '^#[0-9]+' "$logs/$name.log" | tail -1 | grep -oE 'cov: [0-9]+' || echo 'cov: ?')"
    else
        report="== $name: FAILED (status $status); the end of its log:
$(tail -60 "$logs/$name.log")
== reproducer (if any): $(ls "$artifacts/$name-"* 2>/dev/null | tr '\n' ' ')
== run it again: $target <reproducer>"
    fi
    printf '%s\n' "$report"
    return "$status"
}
export -f run_one
export seconds logs artifacts source_dir

targets=$(find "$build" -type f -name "$pattern" -name '*_fuzz' -perm -u+x | sort)
if [ -z "$targets" ]; then
    echo "no fuzz targets in $build" >&2
    exit 1
fi
count=$(echo "$targets" | wc -l)
echo "fuzzing $count targets for ${seconds}s each, $jobs at once"
echo "$targets" | xargs -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}
status=$?
[ "$status" = 0 ] && echo "fuzz: $count targets ran clean" || echo "fuzz: at least one target failed"
exit "$status"
