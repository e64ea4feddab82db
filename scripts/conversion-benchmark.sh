#!/usr/bin/env bash
# Pages per second of the conversion per single-page format on A4 300 dpi pages, beside
# ImageMagick's convert doing the same conversion of the same pixels in the same run, and the
# ratio of the two. Uses the release build's benchmark program:
#   cmake --preset release && cmake --build --preset release --target quillet_benchmarks
#   scripts/conversion-benchmark.sh [build/release] [runs of convert per case, default 5]
set -euo pipefail

build=${1:-build/release}
runs=${2:-5}
bench="$build/benchmarks/quillet_benchmarks"
convert=/usr/bin/convert
[[ -x $bench ]] || { echo "no $bench: build the release preset first" >&2; exit 1; }
[[ -x $convert ]] || { echo "no ImageMagick at $convert" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Our figures; the benchmark leaves the same page buffers in $work as TIFF files.
QUILLET_CONVERSION_PAGES=$work "$bench" --benchmark_filter='^Conversion/' \
    --benchmark_format=csv 2>/dev/null >"$work/ours.csv"

# The same conversion with ImageMagick: arguments per format and depth.
magick_args() { # format depth
    case $1/$2 in
    BMP/*) echo "bmp:" ;;
    TIFF/bitonal) echo "-compress Group4 tif:" ;;
    TIFF/*) echo "-compress LZW tif:" ;;
    JPEG/*) echo "-quality 50 jpg:" ;;
    GIF/*) echo "gif:" ;;
    PDF/bitonal) echo "-compress Group4 pdf:" ;;
    PDF/*) echo "-compress JPEG -quality 50 pdf:" ;;
    esac
}

# The "pages/s" counter is the last column of our CSV rows.
pages_per_second() { # format/depth
    awk -F, -v name="\"Conversion/$1/" 'index($0, name) == 1 { print $NF; exit }' "$work/ours.csv"
}

printf '%-8s %-8s %12s %12s %8s\n' format depth "quillet p/s" "convert p/s" ratio
for format in BMP TIFF JPEG GIF PDF; do
    for depth in bitonal grey colour; do
        read -r -a args <<<"$(magick_args "$format" "$depth")"
        out="${args[-1]}$work/out"
        unset 'args[-1]'
        # A format the machine's ImageMagick policy refuses (PDF, often) gets no figure.
        theirs=-
        refused=0
        start=$(date +%s%N)
        # Each run writes a file of its own, as each page of a scan is (ours too).
        for ((i = 0; i < runs; i++)); do
            "$convert" "$work/$depth.tif" "${args[@]}" "$out$i" 2>/dev/null || { refused=1; break; }
        done
        rm -f "$work"/out*
        end=$(date +%s%N)
        if ((!refused)); then
            theirs=$(awk -v n="$runs" -v ns="$((end - start))" 'BEGIN { printf "%.2f", n / (ns / 1e9) }')
        fi
        ours=$(pages_per_second "$format/$depth")
        ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
        printf '%-8s %-8s %12.2f %12s %8s\n' "$format" "$depth" "$ours" "$theirs" "$ratio"
    done
done
# TIFF LZW beside libtiff's own tiffcp on the same pages (-c lzw:2, the horizontal predictor
# ours writes too): the whole conversion (with its input file), the encoder alone (the codec
# benchmark, page in memory to file) and the encoder with the pool held to 2 threads.
"$bench" --benchmark_filter='^(ours|oursOnThreads)/tiff_lzw_(grey|colour)' \
    --benchmark_format=csv 2>/dev/null >"$work/codec.csv"
codec_ms() { # benchmark name
    awk -F, -v name="\"$1\"" '$1 == name { print $3; exit }' "$work/codec.csv"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
printf '\n%-6s %9s %9s %9s %9s %10s %9s %9s\n' depth "conv p/s" "enc p/s" "2thr p/s" \
    "tiffcp" "conv/tcp" "enc/tcp" "2thr/tcp"
for depth in grey colour; do
    start=$(date +%s%N)
    for ((i = 0; i < runs; i++)); do
        tiffcp -c lzw:2 "$work/$depth.tif" "$work/tiffcp$i.tif"
    done
    rm -f "$work"/tiffcp*.tif
    end=$(date +%s%N)
    theirs=$(awk -v n="$runs" -v ns="$((end - start))" 'BEGIN { printf "%.2f", n / (ns / 1e9) }')
    conv=$(pages_per_second "TIFF/$depth")
    enc=$(awk -v ms="$(codec_ms "ours/tiff_lzw_$depth")" 'BEGIN { printf "%.2f", 1000 / ms }')
    two=$(awk -v ms="$(codec_ms "oursOnThreads/tiff_lzw_${depth}_2threads")" \
        'BEGIN { printf "%.2f", 1000 / ms }')
    printf '%-6s %9.2f %9.2f %9.2f %9.2f %10s %9s %9s\n' "$depth" "$conv" "$enc" "$two" \
        "$theirs" "$(ratio "$conv" "$theirs")" "$(ratio "$enc" "$theirs")" \
        "$(ratio "$two" "$theirs")"
done
echo
# Multi-page formats, ours only (one document grown page by page).
for format in MTIFF MPDF; do
    for depth in bitonal grey colour; do
        printf '%-8s %-8s %12.2f %12s %8s\n' "$format" "$depth" "$(pages_per_second "$format/$depth")" - -
    done
done
