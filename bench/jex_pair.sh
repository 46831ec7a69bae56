#!/usr/bin/env bash
# Builds the executable pair of the Trellis benchmarks: `jex`, stripped, from
# two commits of this repository (default HEAD~10 and HEAD), into
# OUTDIR/jex-old and OUTDIR/jex-new; a pair already there is kept.
# Usage: bench/jex_pair.sh OUTDIR [OLD_COMMIT [NEW_COMMIT]]
# Two real builds ten commits apart are the hard input of an executable patch:
# a few functions change, and every call, jump and pointer that crosses them
# moves, across several MB of optimized code.
# One temporary worktree serves both builds, so the second one only compiles
# what changed. Source /work/ccache.env (or any compiler cache set-up) first
# for a faster run; JOBS (default 3) sets the build's parallelism.
set -euo pipefail
OUT=${1:?usage: bench/jex_pair.sh OUTDIR [OLD_COMMIT [NEW_COMMIT]]}
OLD=${2:-HEAD~10}
NEW=${3:-HEAD}
cd "$(dirname "$0")/.."
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
[ -s "$OUT/jex-old" ] && [ -s "$OUT/jex-new" ] && exit 0
OLD=$(git rev-parse --verify "$OLD^{commit}")
NEW=$(git rev-parse --verify "$NEW^{commit}")
TREE=$(mktemp -d)/src
trap 'git worktree remove --force "$TREE" 2>/dev/null || true; rm -rf "$(dirname "$TREE")"' EXIT
git worktree add -q --detach "$TREE" "$OLD"
build() {
    cmake -S "$TREE" -B "$TREE/b" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJEX_BENCH=OFF \
        > /dev/null
    cmake --build "$TREE/b" --target jex -j "${JOBS:-3}" > /dev/null
    strip -o "$1" "$TREE/b/jex"
}
build "$OUT/jex-old"
git -C "$TREE" checkout -q --detach "$NEW"
build "$OUT/jex-new"
echo "jex pair: $(git log -1 --format=%h "$OLD") ($(stat -c %s "$OUT/jex-old") bytes)" \
     "-> $(git log -1 --format=%h "$NEW") ($(stat -c %s "$OUT/jex-new") bytes)"
