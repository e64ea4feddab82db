#!/usr/bin/env bash
# The clean-up's cost in a whole batch: quillet-scan takes the same A4 300 dpi grey pages of
# text drawn here (a quarter of them 3 degrees askew, a quarter upside down, a quarter blank
# with specks of dust) from the virtual scanner at full speed, per format, once without and
# once with --skip-blank --deskew --auto-rotate, and reports both times (the median of REPEAT
# runs, in turns) and their ratio. Target: within 1.10 x on a machine of 16 cores.
#
#   scripts/cleanup-benchmark.sh [BUILD] [PAGES]      e.g. build/release 100
#   FORMATS='MPDF TIFF' REPEAT=5 scripts/cleanup-benchmark.sh
#   STEPS='--skip-blank' scripts/cleanup-benchmark.sh    (only those steps)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build/release}
pages=${2:-100}
repeat=${REPEAT:-3}
formats=${FORMATS:-MPDF PDF TIFF JPEG}
read -r -a steps <<<"${STEPS:---skip-blank --deskew --auto-rotate}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pages" "$work/sources" "$work/home"
cp "$build/bin/twain/velmora-virtual.ds" "$work/sources/bench.ds"
scanner="Velmora Clean-up Bench"

# Four kinds of page, drawn once each and copied: the scanner reads them one file a sheet.
lines=$(seq -f 'Quillet cleans pages: blank backs left out, skew straightened, turned upright %g' 0 36)
convert -size 2480x3508 xc:white -depth 8 -font DejaVu-Sans -pointsize 34 -fill black \
    -interline-spacing 40 -annotate +200+300 "$lines" "$work/upright.pgm"
convert "$work/upright.pgm" -virtual-pixel white -distort SRT 3 -depth 8 "$work/askew.pgm"
convert "$work/upright.pgm" -rotate 180 -depth 8 "$work/upside-down.pgm"
dust=()
for i in $(seq 1 60); do
    x=$(((i * 7919) % 2300 + 90))
    y=$(((i * 104729) % 3300 + 100))
    dust+=(-draw "rectangle $x,$y $((x + i % 5 + 1)),$((y + i % 4 + 1))")
done
convert -size 2480x3508 xc:white -depth 8 -fill black "${dust[@]}" "$work/blank.pgm"
kinds=(askew upside-down blank upright)
for ((i = 0; i < pages; i++)); do
    cp "$work/${kinds[i % 4]}.pgm" "$work/pages/page$(printf '%04d' "$i").pgm"
done
printf '[Identity]\nProductName=%s\n[Scan]\nImages=%s\nPixelType=gray\nResolution=300\n' \
    "$scanner" "$work/pages" >"$work/sources/bench.ini"

# Runs one batch; prints its seconds.
batch() {
    sleep "${SETTLE:-2}"
    local start end
    start=$(date +%s.%N)
    env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" TWAIN_DS_PATH="$work/sources" \
        "$build/bin/quillet-scan" --driver "$scanner" --output "$work/home/out/Image" "$@" \
        >"$work/out"
    end=$(date +%s.%N)
    rm -rf "$work/home/out"
    echo "$end - $start" | bc
}

median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf 'pages %d (a quarter each askew, upside down, blank, upright), %d cores, %s\n' \
    "$pages" "$(nproc)" "${steps[*]}"
printf '%-6s %10s %10s %7s\n' format "plain s" "cleaned s" ratio
if [[ -n ${TRANSFER:-} ]]; then
    for ((run = 0; run < repeat; run++)); do batch --format MPDF --no-save; done
    exit 0
fi
for format in $formats; do
    plain=() cleaned=()
    for ((run = 0; run < repeat; run++)); do
        plain+=("$(batch --format "$format")")
        cleaned+=("$(batch --format "$format" "${steps[@]}")")
    done
    p=$(echo "${plain[*]}" | median)
    c=$(echo "${cleaned[*]}" | median)
    awk -v f="$format" -v p="$p" -v c="$c" 'BEGIN { printf "%-6s %10.2f %10.2f %7.2f\n", f, p, c, c / p }'
done
