#!/usr/bin/env bash
# One page as a whole process: quillet-scan over the virtual scanner (an empty feeder, and one
# A4 300 dpi page per format and pixel type) beside the fastest peer for the same output on the
# same pixels: tiffcp for Group 4 and LZW, cjpeg for JPEG, tiff2pdf for PDF. Every figure is the
# median of RUNS interleaved runs (each command once per round, in turn), all pinned to the
# same cores; read them as ratios within one run.
#
# Part of a page's time is not ours: the virtual scanner drawing the page and the process
# starting. So each page case is also run with --no-save (start-up, drawing and transfer, no
# file), and "conv" is after minus that: what the conversion adds, beside the peer's whole
# run; "start" is the empty feeder's figure.
#
#   scripts/startup-benchmark.sh [program folder] [runs]     (default build/release/bin, 21)
#   BASE=/tmp/base/build/release/bin scripts/startup-benchmark.sh    (adds a column "before")
#   CPUS=0-1 ...      (the cores, for taskset; default 0-7)
#   CASES='JPEG' ...  (only the cases whose names match this extended regular expression)
#   NAMED=1 ...       (our runs name their source, --driver "Velmora VS-1000 Virtual", as the
#                      peers are given their input by name: the source is opened without
#                      listing the others; by default the run lists them and takes the first)
#
# The program folder's twain/velmora-virtual.ini is replaced for each case and removed after.
# SANE is given a configuration without backends (the tests' own), so the unconfigured SANE
# source beside the virtual scanner finds no device quickly: with the machine's /etc/sane.d,
# its look for local and network devices costs what SANE takes for that, at every listing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=$(cd "${1:-$here/build/release/bin}" && pwd)
runs=${2:-21}
cpus=${CPUS:-0-7}
base=${BASE:+$(cd "$BASE" && pwd)}
for tool in tiffcp cjpeg tiff2pdf convert taskset; do
    command -v "$tool" >/dev/null || { echo "no $tool" >&2; exit 1; }
done

work=$(mktemp -d)
cleanup() {
    rm -rf "$work"
    rm -f "$bin/twain/velmora-virtual.ini"
    [[ -n $base ]] && rm -f "$base/twain/velmora-virtual.ini"
    return 0
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/out"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/cache
export SANE_CONFIG_DIR=$here/tests/support/sane-config

configure() { # [Scan] lines
    for folder in "$bin" ${base:+"$base"}; do
        printf '[Scan]\n%b\n' "$1" >"$folder/twain/velmora-virtual.ini"
    done
}

# The peers' input: the virtual scanner's pages, written once by our BMP output.
for type in bw gray rgb; do
    configure "Pages=1\nPixelType=$type"
    "$bin/quillet-scan" --format BMP --output "$work/page-$type" >/dev/null
    convert "$work/page-${type}_00001.bmp" -compress none "$work/$type.tif"
    [[ $type = bw ]] || convert "$work/page-${type}_00001.bmp" "$work/$type.pnm"
done
tiffcp -c g4 "$work/bw.tif" "$work/bw-g4.tif"

# Median milliseconds of each command of a case, run in turns: prints one figure per command.
# The output folder is emptied after each command, outside its time.
measure() { # command...
    local -a times
    local i c start end
    for ((i = 0; i < runs; i++)); do
        for ((c = 1; c <= $#; c++)); do
            start=$EPOCHREALTIME
            taskset -c "$cpus" bash -c "${!c}" >/dev/null 2>&1
            end=$EPOCHREALTIME
            rm -f "$work/out/"* # untimed: every command starts on an empty folder
            times[c]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) * 1000 }') "
        done
    done
    for ((c = 1; c <= $#; c++)); do
        tr ' ' '\n' <<<"${times[c]}" | sed '/^$/d' | sort -n |
            awk '{ v[NR] = $1 } END { printf "%.1f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
    done
}

named=""
if [[ -n ${NAMED:-} ]]; then
    named="--driver 'Velmora VS-1000 Virtual'"
fi
scan() { # program folder, format[, more options]
    echo "'$1/quillet-scan' $named --format $2 ${3:-} --output '$work/out/Image'"
}

printf '%-16s %9s %9s %9s %-9s %8s %8s %7s %9s\n' case before after peer "" after/peer \
    no-save conv conv/peer
# name | [Scan] lines | format | peer command ("" for none)
cases=(
    "empty feeder|Pages=0|JPEG|"
    "bw TIFF (G4)|Pages=1\nPixelType=bw|TIFF|tiffcp -c g4 '$work/bw.tif' '$work/out/p.tif'"
    "gray TIFF (LZW)|Pages=1\nPixelType=gray|TIFF|tiffcp -c lzw:2 '$work/gray.tif' '$work/out/p.tif'"
    "rgb TIFF (LZW)|Pages=1\nPixelType=rgb|TIFF|tiffcp -c lzw:2 '$work/rgb.tif' '$work/out/p.tif'"
    "gray JPEG|Pages=1\nPixelType=gray|JPEG|cjpeg -quality 50 -outfile '$work/out/p.jpg' '$work/gray.pnm'"
    "rgb JPEG|Pages=1\nPixelType=rgb|JPEG|cjpeg -quality 50 -outfile '$work/out/p.jpg' '$work/rgb.pnm'"
    "bw PDF|Pages=1\nPixelType=bw|PDF|tiff2pdf -o '$work/out/p.pdf' '$work/bw-g4.tif'"
    "gray PDF|Pages=1\nPixelType=gray|PDF|tiff2pdf -j -q 50 -o '$work/out/p.pdf' '$work/gray.tif'"
    "rgb PDF|Pages=1\nPixelType=rgb|PDF|tiff2pdf -j -q 50 -o '$work/out/p.pdf' '$work/rgb.tif'"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name ini format peer <<<"$entry"
    [[ -z ${CASES:-} ]] || grep -qE -- "$CASES" <<<"$name" || continue
    configure "$ini"
    commands=("$(scan "$bin" "$format")")
    [[ -n $base ]] && commands+=("$(scan "$base" "$format")")
    [[ -n $peer ]] && commands+=("$peer" "$(scan "$bin" "$format" --no-save)")
    mapfile -t figures < <(measure "${commands[@]}")
    after=${figures[0]}
    before=-
    theirs=-
    unsaved=-
    next=1
    [[ -n $base ]] && { before=${figures[next]}; next=$((next + 1)); }
    [[ -n $peer ]] && { theirs=${figures[next]}; unsaved=${figures[next + 1]}; }
    tool=${peer%% *}
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
    conv=$(awk -v a="$after" -v b="$unsaved" 'BEGIN { if (b > 0) printf "%.1f", a - b; else print "-" }')
    printf '%-16s %9s %9s %9s %-9s %8s %8s %7s %9s\n' "$name" "$before" "$after" "$theirs" \
        "${tool:-}" "$(ratio "$after" "$theirs")" "$unsaved" "$conv" "$(ratio "$conv" "$theirs")"
done
