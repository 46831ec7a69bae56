#!/usr/bin/env bash
# Start-up and exit of the editor on a large file, beside vim doing the same:
# `jex -n -ui dummy -e quit FILE` (read the file into a buffer, create the
# client and its window, run `quit`) and `vim -u NONE -es -c q FILE`, on a
# 100 MB, about 2.4M-line text made of the C headers on the machine (many
# short lines: the per-line cost dominates). The two alternate RUNS times
# (default 7); medians of wall time and peak RSS (/usr/bin/time -f '%e %M')
# and the jex/vim ratios are printed. Not run by CI.
# Usage: bench/startup_bench.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
JEX=$(realpath "$BUILD/jex")
RUNS=${RUNS:-7}
WORK=$(mktemp -d /tmp/jex-startup-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
TEXT=$WORK/text.h
MB=${MB:-100}

# The headers again and again until the size is reached, cut at a line end.
limit=$((MB * 1000 * 1000))
while [ ! -s "$TEXT" ] || [ "$(stat -c %s "$TEXT")" -lt "$limit" ]; do
    find /usr/include -name '*.h' -type f -print0 | sort -z | xargs -0 cat >> "$TEXT"
done
head -c "$limit" "$TEXT" > "$TEXT.cut" && mv "$TEXT.cut" "$TEXT"
printf '\n' >> "$TEXT"
echo "input: $(stat -c %s "$TEXT") bytes, $(wc -l < "$TEXT") lines of C headers"

measure() { # prints "seconds kilobytes"
    /usr/bin/time -f '%e %M' -o "$WORK/time" "$@" > /dev/null 2>&1 < /dev/null
    cat "$WORK/time"
}

export HOME=$WORK JEXMIRE_RUNTIME=$WORK
: > "$WORK/jexrc"
for i in $(seq "$RUNS"); do
    measure "$JEX" -n -ui dummy -e quit "$TEXT" >> "$WORK/jex"
    measure vim -u NONE -es -c q "$TEXT" >> "$WORK/vim"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
jt=$(cut -d' ' -f1 "$WORK/jex" | median); jm=$(cut -d' ' -f2 "$WORK/jex" | median)
vt=$(cut -d' ' -f1 "$WORK/vim" | median); vm=$(cut -d' ' -f2 "$WORK/vim" | median)
printf '%-6s %10s %14s\n' tool "wall (s)" "peak RSS (MB)"
printf '%-6s %10s %14.1f\n' jex "$jt" "$(echo "$jm / 1024" | bc -l)"
printf '%-6s %10s %14.1f\n' vim "$vt" "$(echo "$vm / 1024" | bc -l)"
printf 'ratio jex/vim: time %.2f, memory %.2f (%d paired runs)\n' \
    "$(echo "$jt / $vt" | bc -l)" "$(echo "$jm / $vm" | bc -l)" "$RUNS"
