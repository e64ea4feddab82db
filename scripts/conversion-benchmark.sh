#!/usr/bin/env bash
# Pages per second of the conversion per single-page format on A4 300 dpi pages, beside
# ImageMagick's convert doing the same conversion of the same pixels in the same run, and the
# ratio of the two. Uses the release build's benchmark program:
#   cmake --preset release && cmake --build --preset release --target quillet_benchmarks
#   scripts/conversion-benchmark.sh [build/release] [runs of convert per case, default 5]
# It ends with one table of every format and page beside every peer, whole process and in
# process, time and size, on 8 and on 2 cores (RUNS=n runs per figure, default 3): see there.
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

# ---- beside every peer: whole process and in process, time and size, 8 and 2 cores ----------
#
# Per format and page: quillet-scan taking the page from the virtual scanner as a whole process
# ("whole", milliseconds, the median of RUNS runs), the conversion benchmark's figure for the
# same page in process ("in", A4 300 dpi pages only), the file's size, and for JPEG its PSNR
# against the page; then the same for every peer that writes the format from the same pixels
# (tiffcp, tiff2pdf, cjpeg, ImageMagick, GraphicsMagick, vips; a peer that is not installed
# shows "-"). Sizes are bytes, times milliseconds. Pages: the benchmark's A4 300 dpi bitonal,
# grey and colour pages, a photograph on A4 (ImageMagick's plasma fractal) and the colour page
# at 600 dpi.
peer_runs=${RUNS:-3}
mkdir -p "$work/sources" "$work/home" "$work/pages" "$work/peers"
cp "$build/bin/twain/velmora-virtual.ds" "$work/sources/peers.ds"
/usr/bin/convert -size 2480x3508 -seed 7 plasma:fractal -blur 0x1 -depth 8 -type TrueColor \
    -density 300 -units PixelsPerInch -compress none "$work/photo.tif"
/usr/bin/convert "$work/colour.tif" -scale 200% -density 600 -units PixelsPerInch \
    -compress none "$work/colour600.tif"

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'; }
now() { date +%s%N; }

# Milliseconds of one command, the median of $peer_runs runs; the output file is $out.
timed() {
    local i start
    for ((i = 0; i < peer_runs; i++)); do
        rm -f "$out"
        start=$(now)
        "$@" >/dev/null 2>&1 || { echo -; return; }
        echo $((($(now) - start) / 1000000))
    done | median
}

# One page through quillet-scan on $cores: FORMAT PIXELTYPE PAGE; the file lands as $out.
ours_whole() {
    rm -rf "$work/pages"/* "$work/home/out"
    cp "$3" "$work/pages/page.tif"
    printf '[Identity]\nProductName=Peers\n[Scan]\nPages=1\nPixelType=%s\nImages=%s\n' \
        "$2" "$work/pages" >"$work/sources/peers.ini"
    env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" TWAIN_DS_PATH="$work/sources" \
        taskset -c "$cores" "$build/bin/quillet-scan" --driver Peers --format "$1" --output "$work/home/out/Image" &&
        mv "$work/home/out"/Image_00001.* "$out"
}

size_of() { [[ -s $1 ]] && stat -c %s "$1" || echo -; }
# PSNR in dB by GraphicsMagick (ImageMagick's policy refuses pages of 600 dpi).
psnr_of() { # file page
    [[ -s $1 ]] && command -v gm >/dev/null || { echo -; return; }
    gm compare -metric PSNR "$1" "$2" 2>/dev/null | awk '$1 == "Total:" { printf "%.2f", $2 }'
}

# The peers of one format and depth: "name command..." lines, $in the page, $out the file.
peers_of() { # format depth
    case $1/$2 in
    TIFF/bitonal)
        echo 'tiffcp tiffcp -c g4 $in $out'
        echo 'convert /usr/bin/convert $in -compress Group4 $out'
        echo 'gm gm convert $in -compress Group4 $out'
        echo 'vips vips tiffsave $in $out --compression ccittfax4 --bitdepth 1' ;;
    TIFF/*)
        echo 'tiffcp tiffcp -c lzw:2 $in $out'
        echo 'convert /usr/bin/convert $in -compress LZW $out'
        echo 'gm gm convert $in -compress LZW $out'
        echo 'vips vips tiffsave $in $out --compression lzw --predictor horizontal' ;;
    JPEG/*)
        echo 'cjpeg cjpeg -quality 50 -outfile $out $in.ppm'
        echo 'cjpeg-opt cjpeg -quality 50 -optimize -outfile $out $in.ppm'
        echo 'convert /usr/bin/convert $in -quality 50 $out'
        echo 'gm gm convert $in -quality 50 $out'
        echo 'vips vips jpegsave $in $out --Q 50' ;;
    PDF/bitonal)
        echo 'tiff2pdf tiff2pdf -z -o $out $in.g4'
        echo 'convert /usr/bin/convert $in -compress Group4 $out' ;;
    PDF/*)
        echo 'tiff2pdf tiff2pdf -j -q 50 -o $out $in'
        echo 'convert /usr/bin/convert $in -compress JPEG -quality 50 $out' ;;
    esac
}

in_process() { # cores format depth
    awk -F, -v name="\"Conversion/$2/$3/" 'index($0, name) == 1 { printf "%.1f", 1000 / $NF; exit }' \
        "$work/in-$1.csv"
}

peer_table() {
    printf '%-5s %-4s %-9s %8s %7s %9s %6s |' cores fmt page whole in size psnr
    printf ' %s\n' "peer: whole ms / size / psnr ..."
    for cores in 0-7 0-1; do
        n=$((${cores#0-} + 1))
        QUILLET_CONVERSION_PAGES=$work taskset -c "$cores" "$bench" \
            --benchmark_filter='^Conversion/(TIFF|JPEG|PDF)/' --benchmark_format=csv \
            2>/dev/null >"$work/in-$n.csv"
        for row in TIFF/bitonal/bitonal TIFF/grey/grey TIFF/colour/colour TIFF/colour/photo \
            TIFF/colour/colour600 JPEG/grey/grey JPEG/colour/colour JPEG/colour/photo \
            JPEG/colour/colour600 PDF/bitonal/bitonal PDF/grey/grey PDF/colour/colour; do
            IFS=/ read -r format depth page <<<"$row"
            in=$work/$page.tif
            pixel=$([[ $depth == bitonal ]] && echo BW || { [[ $depth == grey ]] && echo Gray || echo RGB; })
            ext=$(tr '[:upper:]' '[:lower:]' <<<"$format")
            out=$work/peers/ours.$ext
            whole=$(timed ours_whole "$format" "$pixel" "$in")
            ours_whole "$format" "$pixel" "$in" >/dev/null 2>&1
            psnr=-
            [[ $format == JPEG ]] && psnr=$(psnr_of "$out" "$in")
            inp=$([[ $page == "$depth" ]] && in_process "$n" "$format" "$depth" || echo -)
            printf '%-5s %-4s %-9s %8s %7s %9s %6s |' "$n" "$format" "$page" "$whole" "${inp:--}" \
                "$(size_of "$out")" "$psnr"
            [[ -e $in.ppm ]] || /usr/bin/convert "$in" "$in.ppm"
            [[ -e $in.g4 ]] || tiffcp -c g4 "$in" "$in.g4" 2>/dev/null || true
            while read -r name command; do
                out=$work/peers/$name.$ext
                tool=${command%% *}
                if ! command -v "$tool" >/dev/null; then
                    printf ' %s -' "$name"
                    continue
                fi
                eval "argv=($command)"
                ms=$(timed taskset -c "$cores" "${argv[@]}")
                taskset -c "$cores" "${argv[@]}" >/dev/null 2>&1 || true
                psnr=
                [[ $format == JPEG ]] && psnr=/$(psnr_of "$out" "$in")
                printf ' %s %s/%s%s' "$name" "$ms" "$(size_of "$out")" "$psnr"
            done < <(peers_of "$format" "$depth")
            echo
        done
    done
}
echo
peer_table
