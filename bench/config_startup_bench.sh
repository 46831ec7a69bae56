#!/usr/bin/env bash
# Start-up with a large configuration script, beside vim: a generated
# 2,000-line jexrc (500 options declared with a value, 500 hooks in 50 groups,
# 500 define-command with -params, 400 maps over four modes, 100 faces) and a
# vimrc of the same counts (let g:, autocmd in augroups, command!, the
# nnoremap/inoremap/cnoremap/onoremap family, highlight); no shell in either.
# `jex -ui dummy -e quit` against `vim -u vimrc -i NONE -es -c q`, and both
# with an empty script (`jex -n`, `vim -u NONE`) for the cost of the script
# alone. The runs alternate RUNS times (default 7); the medians of wall time
# (nanosecond clock) and peak RSS (/usr/bin/time -f '%M') are printed with the
# time added per 1,000 lines. Not run by CI.
# Usage: bench/config_startup_bench.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
JEX=$(realpath "$BUILD/jex")
RUNS=${RUNS:-7}
WORK=$(mktemp -d /tmp/jex-config-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# 100 single keys per mode, the same keys for both editors.
jex_keys=() vim_keys=()
for c in {a..z} {A..Z} {0..9}; do jex_keys+=("$c"); vim_keys+=("$c"); done
for c in {a..z}; do jex_keys+=("<a-$c>"); vim_keys+=("<M-$c>"); done
for c in {a..l}; do jex_keys+=("<c-$c>"); vim_keys+=("<C-$c>"); done

{
    for i in $(seq 0 499); do
        if [ $((i % 2)) = 0 ]; then echo "declare-option int opt_$i $i"
        else echo "declare-option str opt_$i value$i"; fi
    done
    for i in $(seq 0 499); do
        echo "hook -group group$((i % 50)) global User event$i %{ nop hook $i }"
    done
    for i in $(seq 0 499); do
        echo "define-command -params 0..2 -docstring 'command $i' cmd_$i %{ nop %arg{1} }"
    done
    modes=(normal insert prompt goto)
    for i in $(seq 0 399); do
        echo "map global ${modes[$((i % 4))]} ${jex_keys[$((i / 4))]} ':nop map $i<ret>'"
    done
    for i in $(seq 0 99); do
        echo "set-face global Face$i rgb:$(printf '%02x%02x%02x' $i $((i * 2 % 256)) $((255 - i)))+b"
    done
} > "$WORK/jexrc"

{
    for i in $(seq 0 499); do
        if [ $((i % 2)) = 0 ]; then echo "let g:opt_$i = $i"
        else echo "let g:opt_$i = 'value$i'"; fi
    done
    for g in $(seq 0 49); do
        echo "augroup group$g"
        for i in $(seq $((g * 10)) $((g * 10 + 9))); do
            echo "autocmd User event$i let g:hook_$i = 1"
        done
        echo "augroup END"
    done
    for i in $(seq 0 499); do
        echo "command! -nargs=* Cmd$i let g:cmd = <q-args>"
    done
    maps=(nnoremap inoremap cnoremap onoremap)
    for i in $(seq 0 399); do
        echo "${maps[$((i % 4))]} ${vim_keys[$((i / 4))]} :let g:map = $i<CR>"
    done
    for i in $(seq 0 99); do
        echo "highlight Face$i guifg=#$(printf '%02x%02x%02x' $i $((i * 2 % 256)) $((255 - i))) gui=bold"
    done
} > "$WORK/vimrc"

echo "jexrc: $(wc -l < "$WORK/jexrc") lines; vimrc: $(wc -l < "$WORK/vimrc") lines"

measure() { # appends "seconds kilobytes" to $1 (wall time to the nanosecond)
    local out=$1 start end; shift
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$WORK/time" "$@" > /dev/null 2>&1 < /dev/null || true
    end=$(date +%s%N)
    echo "$(echo "($end - $start) / 1000000000" | bc -l) $(cat "$WORK/time")" >> "$out"
}

export HOME=$WORK
mkdir -p "$WORK/runtime"
cp "$WORK/jexrc" "$WORK/runtime/jexrc"
export JEXMIRE_RUNTIME=$WORK/runtime
# The script must load without a single error for the figures to count.
"$JEX" -ui dummy -e 'edit *debug*; write '"$WORK"'/debug; quit' > /dev/null 2>&1 < /dev/null
if grep -q "error" "$WORK/debug"; then
    echo "the generated jexrc fails:" >&2; grep -m3 error "$WORK/debug" >&2; exit 1
fi

for i in $(seq "$RUNS"); do
    measure "$WORK/jex" "$JEX" -ui dummy -e quit
    measure "$WORK/vim" vim -u "$WORK/vimrc" -i NONE -es -c q
    measure "$WORK/jex0" "$JEX" -n -ui dummy -e quit
    measure "$WORK/vim0" vim -u NONE -i NONE -es -c q
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { cut -d' ' -f"$2" "$WORK/$1" | median; }
jt=$(col jex 1); jm=$(col jex 2); j0=$(col jex0 1)
vt=$(col vim 1); vm=$(col vim 2); v0=$(col vim0 1)
jl=$(wc -l < "$WORK/jexrc"); vl=$(wc -l < "$WORK/vimrc")
printf '%-6s %10s %14s %12s %18s\n' tool "wall (s)" "peak RSS (MB)" "empty (s)" "added s/1000 lines"
printf '%-6s %10.3f %14.1f %12.3f %18.3f\n' jex "$jt" "$(echo "$jm / 1024" | bc -l)" "$j0" \
    "$(echo "($jt - $j0) * 1000 / $jl" | bc -l)"
printf '%-6s %10.3f %14.1f %12.3f %18.3f\n' vim "$vt" "$(echo "$vm / 1024" | bc -l)" "$v0" \
    "$(echo "($vt - $v0) * 1000 / $vl" | bc -l)"
echo "($RUNS alternating runs each)"
