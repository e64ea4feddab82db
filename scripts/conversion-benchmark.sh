#!/usr/bin/env bash
# The conversion beside its peers, in one table: per output format and page, our batch tool as a
# whole process and our conversion in process, time and file size, beside every peer that writes
# that format from the same pixels (tiffcp, tiff2pdf, cjpeg, img2pdf, ImageMagick's convert,
# GraphicsMagick, vips), on 8 cores and on 2 (taskset -c 0-7 and 0-1), with the ratio to the
# fastest peer and whether each target is met. Uses the release build:
#   cmake --preset release && cmake --build --preset release
#   scripts/conversion-benchmark.sh [build/release]
#   QUICK=1 scripts/conversion-benchmark.sh     (A4 300 dpi pages only, batches of 20 pages,
#                                                 one in-process run per figure: a few minutes;
#                                                 its 2c<=1t verdicts are single runs, a first
#                                                 look: judge the target on a full run)
#   RUNS=n (runs per figure, default 3)   PAGES=n (pages of a batch, default 50)
#   ROWS='TIFF/grey/grey MPDF/bitonal/batch' ...   (only those rows: FORMAT/DEPTH/PAGE)
#
# Pages: the conversion benchmark's A4 300 dpi bitonal, grey and colour pages (the same buffers
# it converts in process), a photograph on A4 (ImageMagick's plasma fractal) and the colour page
# at 600 dpi; batches are PAGES bitonal text pages of the virtual scanner, stored uncompressed,
# which our batch tool reads back through the virtual scanner's Images folder and the peers read
# as files.
#
# Columns:
#   whole  milliseconds of the whole process: our quillet-scan taking the page (or the batch)
#          from the virtual scanner and writing the file; each peer's command on the same page
#          file (a Group 4 PDF peer first codes the page with tiffcp, as the page arrives
#          uncompressed; cjpeg reads the page as PNM, made beforehand). Every command runs as
#          `taskset -c CORES sh -c COMMAND`, ours too. "failed": the peer refused (ImageMagick's
#          policy refuses PDF on Debian).
#   1c     our whole process on one core (taskset -c 0), in the turns of the 2-core rows.
#   in     milliseconds of our conversion of the page in process (ConversionBenchmark; "-" for
#          pages it does not have); for a batch the batch benchmark's text page (ConvertA4Page,
#          the virtual scanner's first page) times the pages.
#   in/1t  the same on one core (taskset -c 0) with the encoder pool held to one thread
#          (QUILLET_ENCODER_THREADS=1): the single-core library, the yardstick of the 2-core
#          target (the grey JPEG encoder's library sizes its own threads to the processors the
#          process may run on: the variable alone would leave it on two). 2-core rows only.
#   size   bytes written (a batch: all of its files); psnr  dB against the page, JPEG only
#          (GraphicsMagick's compare).
#   best   the fastest peer and ours / its whole time.
#   targets
#     1.5x    one page as a whole process within 1.5 x of the fastest peer;
#     2c<=1t  on 2 cores, in process no slower than the single-core library (3 % allowed for
#             the noise of medians on a shared machine; the ratio is shown);
#     batch   a bitonal batch on 2 cores at least as fast as tiffcp (+ tiff2pdf for PDF);
#     2c<=1c  a batch as a whole process on 2 cores no slower than on one (3 % allowed);
#     lzw     an LZW file no larger than the smallest of ImageMagick's, GraphicsMagick's and
#             vips' for the same pixels;
#     jpeg    a JPEG file no larger than ImageMagick's at the same PSNR (ImageMagick's smallest
#             file of the qualities 30 to 70 whose PSNR is at least ours; the size ratio and
#             that quality are shown).
# Every figure is the median of RUNS runs; the runs of one row take turns (ours, then each peer,
# then again), the in-process runs take turns between the core counts. Figures are wall-clock on
# whatever else the machine runs: compare them within one run, and read the load printed first.
#
# Whole-process runs set SANE_CONFIG_DIR to tests/support/sane-config (no SANE backends):
# Debian's stock SANE configuration makes every listing of the sources wait on a network lookup
# of about 3.3 s, which is the machine's, not the conversion's.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build/release}
quick=${QUICK:-0}
runs=${RUNS:-3}
pages=${PAGES:-$( ((quick)) && echo 20 || echo 50)}
in_runs=$( ((quick)) && echo 1 || echo "$runs")
bench=$build/benchmarks/quillet_benchmarks
scan=$build/bin/quillet-scan
magick=/usr/bin/convert # the real ImageMagick, whatever stands in front of it on PATH
[[ -x $bench && -x $scan ]] || { echo "no $bench or $scan: build the release preset" >&2; exit 1; }
for tool in "$magick" tiffcp gm; do
    command -v "$tool" >/dev/null || { echo "no $tool (scripts/dev.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sources" "$work/home" "$work/images" "$work/out" "$work/batch"
cp "$build/bin/twain/velmora-virtual.ds" "$work/sources/peers.ds"
export SANE_CONFIG_DIR=$here/tests/support/sane-config
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache
export TWAIN_DS_PATH=$work/sources

core_sets=(0-7 0-1)
cores_of() { echo $((${1#0-} + 1)); }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors; runs per figure: $runs"

# ---- the pages ----------------------------------------------------------------------------
# The benchmark leaves its page buffers as TIFF files (bitonal.tif, grey.tif, colour.tif).
QUILLET_CONVERSION_PAGES=$work "$bench" --benchmark_filter='^$' >/dev/null 2>&1 || true
page_list=(bitonal grey colour)
if ((!quick)); then
    "$magick" -size 2480x3508 -seed 7 plasma:fractal -blur 0x1 -depth 8 -type TrueColor \
        -density 300 -units PixelsPerInch -compress none "$work/photo.tif"
    "$magick" "$work/colour.tif" -scale 200% -density 600 -units PixelsPerInch \
        -compress none "$work/colour600.tif"
    page_list+=(photo colour600)
fi
for page in "${page_list[@]}"; do
    "$magick" "$work/$page.tif" "$work/$page.pnm" # cjpeg's input (PGM or PPM)
done
# The batch: the virtual scanner's text pages, stored uncompressed.
printf '[Identity]\nProductName=Peers\n[Scan]\nPages=%s\nPixelType=bw\n' "$pages" \
    >"$work/sources/peers.ini"
"$scan" --driver Peers --format TIFF --output "$work/home/made/Image" >/dev/null
for file in "$work/home/made"/*.tif; do
    tiffcp -c none "$file" "$work/batch/$(basename "$file")"
done
rm -rf "$work/home/made"

# ---- in process ---------------------------------------------------------------------------
# Milliseconds per page of one configuration, as "LABEL FORMAT/DEPTH ms" lines: the conversion
# benchmark's pages, and the batch's text page (BatchConversionBenchmark) as "FORMAT/batch".
in_process_run() { # label cores threads run
    # Two runs: the CSV of one run must have the same counters in every row.
    local filter
    for filter in '^Conversion/(TIFF|JPEG|GIF|PDF)/' '^ConvertA4Page/format:[1456]/kind:0'; do
        QUILLET_ENCODER_THREADS=$3 taskset -c "$2" "$bench" --benchmark_format=csv \
            --benchmark_filter="$filter" 2>/dev/null
    done | awk -F, -v label="$1" '
            BEGIN { split("TIFF JPEG GIF PDF MTIFF MPDF", formats, " ") }
            index($1, "\"Conversion/") == 1 {
                split($1, name, "/"); printf "%s %s/%s %s\n", label, name[2], name[3], $3 }
            index($1, "\"ConvertA4Page/") == 1 { # the batch page: format:N/kind:0
                split($1, name, /[:\/]/); printf "%s %s/batch %s\n", label, formats[name[3]], $3 }' \
            >>"$work/in.txt"
}
: >"$work/in.txt"
for ((run = 0; run < in_runs; run++)); do
    in_process_run 8 0-7 ""
    in_process_run 2 0-1 ""
    in_process_run 1t 0 1
done
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'; }
in_ms() { # label format/depth
    awk -v label="$1" -v name="$2" '$1 == label && $2 == name { printf "%.1f\n", $3 }' "$work/in.txt" | median
}

# ---- whole process ------------------------------------------------------------------------
# A row: FORMAT DEPTH PAGE; PAGE "batch" is the batch. Its commands: "name|command" lines, the
# command run by sh with $in (the page, no suffix: $in.tif, $in.pnm), $batch (the batch's
# folder) and $o (an empty folder for the output) set. Ours is always first.
# shellcheck disable=SC2016 # the commands' variables are sh's, set by run_once
ours_command() { # format pixel-type
    printf 'ours|%q --driver Peers --format %s --output "$o/Image"\n' "$scan" "$1"
}
# shellcheck disable=SC2016
peers_of() { # format depth page
    local g4='tiffcp -c g4 "$in.tif" "$o/p.tif"'
    case $1/$2/$3 in
    TIFF/*/batch)
        echo 'tiffcp|for f in "$batch"/*.tif; do tiffcp -c g4 "$f" "$o/${f##*/}"; done' ;;
    MTIFF/*/batch)
        echo 'tiffcp|tiffcp -c g4 "$batch"/*.tif "$o/all.tif"' ;;
    PDF/*/batch)
        echo 'tiffcp+tiff2pdf|for f in "$batch"/*.tif; do n=${f##*/}; tiffcp -c g4 "$f" "$o/t" && tiff2pdf -o "$o/${n%.tif}.pdf" "$o/t"; done; rm -f "$o/t"'
        echo 'tiffcp+img2pdf|for f in "$batch"/*.tif; do n=${f##*/}; tiffcp -c g4 "$f" "$o/t" && img2pdf -o "$o/${n%.tif}.pdf" "$o/t" 2>/dev/null; done; rm -f "$o/t"' ;;
    MPDF/*/batch)
        echo 'tiffcp+tiff2pdf|tiffcp -c g4 "$batch"/*.tif "$o/t" && tiff2pdf -o "$o/all.pdf" "$o/t" && rm "$o/t"'
        echo 'tiffcp+img2pdf|tiffcp -c g4 "$batch"/*.tif "$o/t" && img2pdf -o "$o/all.pdf" "$o/t" 2>/dev/null && rm "$o/t"' ;;
    TIFF/bitonal/*)
        echo "tiffcp|$g4"
        echo "convert|$magick"' "$in.tif" -compress Group4 "$o/p.tif"'
        echo 'gm|gm convert "$in.tif" -compress Group4 "$o/p.tif"'
        echo 'vips|vips tiffsave "$in.tif" "$o/p.tif" --compression ccittfax4 --bitdepth 1' ;;
    TIFF/*)
        echo 'tiffcp|tiffcp -c lzw:2 "$in.tif" "$o/p.tif"'
        echo "convert|$magick"' "$in.tif" -compress LZW "$o/p.tif"'
        echo 'gm|gm convert "$in.tif" -compress LZW "$o/p.tif"'
        echo 'vips|vips tiffsave "$in.tif" "$o/p.tif" --compression lzw --predictor horizontal' ;;
    JPEG/*)
        echo 'cjpeg|cjpeg -quality 50 -outfile "$o/p.jpg" "$in.pnm"'
        echo 'cjpeg-opt|cjpeg -quality 50 -optimize -outfile "$o/p.jpg" "$in.pnm"'
        echo "convert|$magick"' "$in.tif" -quality 50 "$o/p.jpg"'
        echo 'gm|gm convert "$in.tif" -quality 50 "$o/p.jpg"'
        echo 'vips|vips jpegsave "$in.tif" "$o/p.jpg" --Q 50' ;;
    GIF/*)
        echo "convert|$magick"' "$in.tif" "$o/p.gif"'
        echo 'gm|gm convert "$in.tif" "$o/p.gif"'
        echo 'vips|vips gifsave "$in.tif" "$o/p.gif"' ;;
    PDF/bitonal/*)
        echo "tiffcp+tiff2pdf|$g4"' && tiff2pdf -o "$o/p.pdf" "$o/p.tif" && rm "$o/p.tif"'
        echo "tiffcp+img2pdf|$g4"' && img2pdf -o "$o/p.pdf" "$o/p.tif" 2>/dev/null && rm "$o/p.tif"'
        echo "convert|$magick"' "$in.tif" -compress Group4 "$o/p.pdf"'
        echo 'gm|gm convert "$in.tif" -compress Group4 "$o/p.pdf"' ;;
    PDF/*)
        echo 'tiff2pdf|tiff2pdf -j -q 50 -o "$o/p.pdf" "$in.tif"'
        echo 'cjpeg+img2pdf|cjpeg -quality 50 -outfile "$o/p.jpg" "$in.pnm" && img2pdf -o "$o/p.pdf" "$o/p.jpg" && rm "$o/p.jpg"'
        echo "convert|$magick"' "$in.tif" -compress JPEG -quality 50 "$o/p.pdf"'
        echo 'gm|gm convert "$in.tif" -compress JPEG -quality 50 "$o/p.pdf"' ;;
    esac
}

# Runs one command of a row in a fresh $o: CORES COMMAND; prints milliseconds, or "-".
run_once() {
    rm -rf "$work/out" && mkdir "$work/out"
    local start end
    start=$(date +%s%N)
    o=$work/out in=$in batch=$work/batch taskset -c "$1" sh -c "$2" >/dev/null 2>&1 ||
        { echo -; return; }
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
}
size_of_out() { find "$work/out" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
psnr_of() { # file page.tif
    gm compare -metric PSNR "$1" "$2" 2>/dev/null | awk '$1 == "Total:" { printf "%.2f", $2 }'
}
# Whether every peer tool that a command names is installed.
available() { # command
    local tool
    while read -r tool; do
        command -v "$tool" >/dev/null || return 1
    done < <(grep -oE '\b(tiffcp|tiff2pdf|img2pdf|cjpeg|gm|vips)\b' <<<"$1")
}

# ImageMagick's JPEG at the PSNR of ours: its smallest file, over the qualities 30 to 70, whose
# PSNR is at least `psnr`; prints "quality bytes" ("- -" when none is). Every quality is tried:
# the PSNR does not always grow with the quality (on the 600 dpi page quality 44 has a higher
# PSNR than 50).
declare -A magick_at
magick_at_psnr() { # page psnr; sets magick_best (not in a subshell, which would lose it)
    local key="$1/$2" q p size best="- -"
    if [[ -z ${magick_at[$key]:-} ]]; then
        for ((q = 30; q <= 70; q++)); do
            "$magick" "$work/$1.tif" -quality "$q" "$work/m.jpg"
            p=$(psnr_of "$work/m.jpg" "$work/$1.tif")
            size=$(stat -c %s "$work/m.jpg")
            if awk -v a="$p" -v b="$2" 'BEGIN { exit !(a >= b) }' &&
                { [[ $best == "- -" ]] || ((size < ${best#* })); }; then
                best="$q $size"
            fi
        done
        magick_at[$key]=$best
    fi
    magick_best=${magick_at[$key]}
}

ratio() { # a b [decimals, default 2]
    awk -v a="$1" -v b="$2" -v d="${3:-2}" \
        'BEGIN { if (a != "-" && b > 0) printf "%.*f", d, a / b; else print "-" }'
}
at_most() { awk -v r="$1" -v m="$2" 'BEGIN { exit !(r != "-" && r <= m) }'; }
verdict() { # ratio limit label
    if [[ $1 == - ]]; then echo "$3:-"; elif at_most "$1" "$2"; then echo "$3:yes($1)"; else echo "$3:NO($1)"; fi
}

rows=(TIFF/bitonal/bitonal TIFF/grey/grey TIFF/colour/colour JPEG/grey/grey JPEG/colour/colour
    GIF/grey/grey GIF/colour/colour PDF/bitonal/bitonal PDF/grey/grey PDF/colour/colour)
((quick)) || rows+=(TIFF/colour/photo TIFF/colour/colour600 JPEG/colour/photo JPEG/colour/colour600)
rows+=(TIFF/bitonal/batch MTIFF/bitonal/batch PDF/bitonal/batch MPDF/bitonal/batch)
[[ -n ${ROWS:-} ]] && read -r -a rows <<<"$ROWS"

printf '\n%-2s %-5s %-7s %-9s %6s %6s %7s %7s %9s %6s %-22s %-38s %s\n' cores fmt pixels page whole \
    1c in in/1t size psnr "best peer (ours/it)" targets "peers: whole ms/size[/psnr]"
for cores in "${core_sets[@]}"; do
    n=$(cores_of "$cores")
    for row in "${rows[@]}"; do
        IFS=/ read -r format depth page <<<"$row"
        pixel=$(case $depth in bitonal) echo BW ;; grey) echo Gray ;; *) echo RGB ;; esac)
        rm -rf "$work/images" && mkdir "$work/images"
        if [[ $page == batch ]]; then
            in=$work/batch/none
            ln -s "$work/batch"/*.tif "$work/images/"
            label="$pages pages"
        else
            in=$work/$page
            ln -s "$in.tif" "$work/images/page.tif"
            label=$page
        fi
        printf '[Identity]\nProductName=Peers\n[Scan]\nPixelType=%s\nImages=%s\n' "$pixel" \
            "$work/images" >"$work/sources/peers.ini"
        names=() commands=()
        while IFS='|' read -r name command; do
            available "$command" || continue
            names+=("$name") commands+=("$command")
        done < <(ours_command "$format" "$pixel"; peers_of "$format" "$depth" "$page")
        # The runs in turns; then each command once more for its file.
        declare -A times=()
        one_core=""
        for ((run = 0; run < runs; run++)); do
            for i in "${!commands[@]}"; do
                times[$i]+="$(run_once "$cores" "${commands[$i]}") "
            done
            ((n == 2)) && one_core+="$(run_once 0 "${commands[0]}") "
        done
        whole1=$(tr ' ' '\n' <<<"$one_core" | awk '$1 != "-" && $1 != ""' | median)
        ((n == 2)) || whole1=-
        peers="" best="" best_ms="" ours_ms="" ours_size="" ours_psnr=- sizes=()
        for i in "${!commands[@]}"; do
            ms=$(tr ' ' '\n' <<<"${times[$i]}" | awk '$1 != "-" && $1 != ""' | median)
            run_once "$cores" "${commands[$i]}" >/dev/null
            size=$(size_of_out)
            psnr=
            if [[ $format == JPEG ]]; then
                psnr=$(psnr_of "$(find "$work/out" -type f | head -1)" "$in.tif")
            fi
            if ((i == 0)); then
                ours_ms=$ms ours_size=$size ours_psnr=${psnr:--}
                continue
            fi
            sizes+=("${names[$i]}=$size")
            if [[ $ms == - ]]; then
                peers+=" ${names[$i]} failed"
                continue
            fi
            peers+=" ${names[$i]} $ms/$size${psnr:+/$psnr}"
            if [[ $ms != - ]] && { [[ -z $best_ms ]] || ((ms < best_ms)); }; then
                best=${names[$i]} best_ms=$ms
            fi
        done
        unset times
        # In process, per page (a batch: times the pages).
        key=$format/$([[ $page == batch ]] && echo batch || echo "$depth")
        in8=$(in_ms "$n" "$key") in1=-
        ((n == 2)) && in1=$(in_ms 1t "$key")
        if [[ $page == batch ]]; then
            in8=$(awk -v ms="$in8" -v n="$pages" 'BEGIN { if (ms == "-") print "-"; else printf "%.0f", ms * n }')
            [[ $in1 == - ]] || in1=$(awk -v ms="$in1" -v n="$pages" 'BEGIN { printf "%.0f", ms * n }')
        elif [[ $page != "$depth" ]]; then
            in8=- in1=-
        fi
        # The targets of this row.
        targets=()
        [[ $page != batch ]] && targets+=("$(verdict "$(ratio "$ours_ms" "$best_ms")" 1.5 1.5x)")
        if ((n == 2)) && [[ $in8 != - && $in1 != - ]]; then
            targets+=("$(verdict "$(ratio "$in8" "$in1")" 1.03 2c\<=1t)")
        fi
        if ((n == 2)) && [[ $page == batch ]]; then
            peer_ms=$(awk -v s="$peers" 'BEGIN { n = split(s, w, " "); for (i = 1; i < n; i += 2) if (w[i] ~ /^tiffcp(\+tiff2pdf)?$/) { split(w[i + 1], f, "/"); print f[1]; exit } }')
            targets+=("$(verdict "$(ratio "$ours_ms" "$peer_ms")" 1.00 batch)")
            targets+=("$(verdict "$(ratio "$ours_ms" "$whole1")" 1.03 2c\<=1c)")
        fi
        if [[ $format == TIFF && $depth != bitonal ]]; then
            smallest=$(printf '%s\n' "${sizes[@]}" | awk -F= '$1 ~ /^(convert|gm|vips)$/ { print $2 }' | sort -n | head -1)
            targets+=("$(verdict "$(ratio "$ours_size" "$smallest" 3)" 1.00 lzw)")
        fi
        if [[ $format == JPEG && $ours_psnr != - ]]; then
            magick_at_psnr "$page" "$ours_psnr"
            read -r quality bytes <<<"$magick_best"
            targets+=("$(verdict "$(ratio "$ours_size" "$bytes" 3)" 1.00 jpeg)@q$quality")
        fi
        printf '%-2s %-5s %-7s %-9s %6s %6s %7s %7s %9s %6s %-22s %-38s%s\n' "$n" "$format" "$depth" \
            "$label" "$ours_ms" "$whole1" "$in8" "$in1" "$ours_size" "$ours_psnr" \
            "${best:--} $(ratio "$ours_ms" "$best_ms")" "${targets[*]}" "$peers"
    done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
