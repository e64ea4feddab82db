#!/usr/bin/env bash
# The whole batch against its parts: quillet-scan takes an A4 300 dpi batch from the virtual
# scanner at full speed, per format, and reports
#   - pages per second of the whole batch (transfer, thumbnails and conversion beside it);
#   - the transfer alone: a batch with --no-save (every page received and previewed, nothing
#     converted), plus the thumbnail that a saving batch's transfer makes of every page before
#     it queues it and that --no-save leaves out (ThumbnailOfA4PageBuffer in quillet_benchmarks,
#     per page, times the pages);
#   - the conversion alone: as many pages converted one after the other, in one run, by the
#     conversion benchmark (ConvertA4Pages in quillet_benchmarks); the ratio
#     whole / max(transfer, conversion) is at most 1.15 when the conversion really runs beside
#     the transfer;
#   - peak memory (maximum resident set) of 100 and of 400 pages: bounded by the queue, it must
#     not grow with the batch.
#
#   scripts/batch-benchmark.sh [program folder]    (default build/release/bin)
#   ROWS='BMP/gray TIFF/rgb' scripts/batch-benchmark.sh    (only those rows)
#   PAGES=200 LARGE_PAGES=400 REPEAT=5 ...    (batch sizes; runs per figure, median)
#
# Figures are wall-clock on whatever else the machine runs: compare them within one run. Every
# time is the median of REPEAT runs (transfer alone, conversion alone, transfer alone, whole
# batch, in turns, each after a pause of SETTLE seconds, default 3), every peak the largest.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${1:-$here/build/release/bin}
benchmarks=${BENCHMARKS:-$here/build/release/benchmarks/quillet_benchmarks}
pages=${PAGES:-100}
large=${LARGE_PAGES:-400}
repeat=${REPEAT:-3} # every figure is the median of this many runs

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sources" "$work/home"
cp "$bin/twain/velmora-virtual.ds" "$work/sources/bench.ds"
scanner="Velmora Bench Scanner"

configure() { # pages pixel-type compression
    printf '[Identity]\nProductName=%s\n[Scan]\nPages=%s\nPixelType=%s\nCompression=%s\n' \
        "$scanner" "$1" "$2" "$3" >"$work/sources/bench.ini"
}

# Every measurement starts from the same state of the machine's memory: on a virtual machine
# with free page reporting the memory freed by the run before goes back to the host after a
# delay (two seconds by default), a few hundred megabytes every two seconds, and whatever
# touches it next pays for it again. The conversion alone and the whole batch each free up to
# 1.7 GB of files at their end, so each of them is measured equally long after the other's
# (a pause, a transfer alone that frees nothing, a pause), not one after three seconds and the
# other after six.
settle() { sleep "${SETTLE:-3}"; }

# Runs one batch; sets seconds and peak (MiB).
measure() {
    settle
    env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" TWAIN_DS_PATH="$work/sources" \
        /usr/bin/time -f '%e %M' -o "$work/time" \
        "$bin/quillet-scan" --driver "$scanner" --output "$work/home/My Scan/Image" "$@" \
        >"$work/out"
    read -r seconds kib <"$work/time"
    peak=$((kib / 1024))
    # Gone before the next measurement, which then does not run beside a batch's files in the
    # page cache (up to 1.7 GB of them for grey bitmaps), and starts with no output folder.
    rm -rf "$work/home/My Scan"
}

median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Milliseconds per page of the conversion alone.
conversion_ms() { # format code, kind code
    settle
    QUILLET_BENCH_BATCH_PAGES=$pages "$benchmarks" \
        --benchmark_filter="ConvertA4Pages/format:$1/kind:$2/" --benchmark_format=csv 2>/dev/null |
        awk -F, '/ConvertA4Page/ { print $3 }'
}

# Sets thumbnail to the milliseconds of the thumbnail of one page buffer of the kind, measured
# once per kind (not in a subshell, which would lose what it measured).
declare -A thumbnails
measure_thumbnail() { # kind code
    if [[ -z ${thumbnails[$1]:-} ]]; then
        thumbnails[$1]=$("$benchmarks" --benchmark_filter="ThumbnailOfA4PageBuffer/kind:$1\$" \
            --benchmark_repetitions=5 --benchmark_format=csv 2>/dev/null |
            awk -F, '/_median/ { print $3 }')
    fi
    thumbnail=${thumbnails[$1]}
}

printf '%-6s %-5s %8s %9s %9s %9s %6s %9s %9s\n' format pixel "pages/s" "whole s" "xfer s" \
    "conv s" ratio "peak MiB" "peak@$large"
for row in "BMP gray 0 1" "TIFF bw 1 0" "TIFF gray 1 1" "TIFF rgb 1 2" "JPEG gray 2 1" \
    "JPEG rgb 2 2" "GIF gray 3 1" "PDF bw 4 0" "PDF gray 4 1" "MPDF bw 6 0" "MTIFF bw 5 0"; do
    read -r format pixel code kind <<<"$row"
    if [[ -n ${ROWS:-} && " $ROWS " != *" $format/$pixel "* ]]; then
        continue
    fi
    comp=none
    configure "$pages" "$pixel" "$comp"
    conversions=() transfers=() wholes=() whole_peak=0
    for ((run = 0; run < repeat; run++)); do # the measurements in turns
        # A transfer alone before the conversion alone and before the whole batch: each of the
        # two then starts the same time after the files of the other were removed (6 s, in two
        # pauses), with the same share of that memory handed back meanwhile.
        measure --format "$format" --no-save
        transfers+=("$seconds")
        conversions+=("$(conversion_ms "$code" "$kind")")
        measure --format "$format" --no-save
        transfers+=("$seconds")
        measure --format "$format"
        wholes+=("$seconds")
        ((peak > whole_peak)) && whole_peak=$peak
    done
    per_page=$(echo "${conversions[*]}" | median)
    measure_thumbnail "$kind"
    transfer=$(echo "${transfers[*]}" | median | awk -v ms="$thumbnail" -v n="$pages" \
        '{ printf "%.3f", $1 + ms * n / 1000 }')
    whole=$(echo "${wholes[*]}" | median)
    configure "$large" "$pixel" "$comp"
    measure --format "$format"
    large_peak=$peak
    awk -v f="$format" -v p="$pixel" -v n="$pages" -v w="$whole" -v t="$transfer" \
        -v ms="$per_page" -v m="$whole_peak" -v l="$large_peak" 'BEGIN {
            conv = ms * n / 1000; slower = (t > conv) ? t : conv;
            printf "%-6s %-5s %8.1f %9.2f %9.2f %9.2f %6.2f %9d %9d\n", f, p, n / w, w, t,
                conv, w / slower, m, l }'
done
