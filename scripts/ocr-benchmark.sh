#!/usr/bin/env bash
# Figures of searchable PDF, on A4 300 dpi pages of text drawn here, on all cores and on two
# (taskset -c 0,1), each in one run side by side:
#   - OCR alone: tesseract's own command, one process per page, as many at once as the pool
#     has engines, one per core (OpenMP off, as in the pool);
#   - quillet-scan's whole MPDF batch with --ocr eng (scanning, recognition, writing);
#   - OCRmyPDF (Debian ocrmypdf) with --jobs of the same number (its own default too: one job
#     per core) on the image-only MPDF that quillet-scan writes without --ocr, to a plain PDF
#     (--output-type pdf, as Quillet writes);
#   - the plain batch without OCR.
# Each is run ROUNDS times, taking turns, and the best time counts (the machine may be shared:
# the load average before each set is printed). Then the memory: the batch's peak resident
# size, and what one engine adds (one page with --ocr against one page without). Last, the
# append benchmark of the PDF writer: page 200 of a searchable MPDF against page 10.
#
#   scripts/ocr-benchmark.sh BUILD [PAGES] [ROUNDS] [PAGES_ON_TWO_CORES]
#   e.g. scripts/ocr-benchmark.sh build/release 32 3 8
set -euo pipefail
build=$(realpath "$1")
pages=${2:-32}
rounds=${3:-3}
twoCorePages=${4:-8}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"; rm -f "$build/bin/twain/velmora-virtual.ini"' EXIT
mkdir -p "$work/pages" "$work/home"
# The SANE source would look for network scanners on every start; no backends here.
export SANE_CONFIG_DIR=$here/../tests/support/sane-config
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config

words="Quillet scans pages into searchable archival documents with every word in its place"
for i in $(seq -w 1 "$pages"); do
    draw=()
    for line in $(seq 0 40); do
        draw+=(-draw "text 150,$((200 + line * 80)) '$words $i $line'")
    done
    convert -size 2480x3508 xc:white -depth 8 -font DejaVu-Sans -pointsize 36 -fill black \
        "${draw[@]}" "$work/pages/page$i.pgm" &
    if (($(jobs -r | wc -l) >= 4)); then wait -n; fi
done
wait

# seconds COMMAND...: runs it, prints its wall time.
seconds() {
    local start
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    echo "$(date +%s.%N) - $start" | bc
}
best() { printf '%s\n' "$@" | sort -g | head -1; }

alone() { # CPUS FOLDER ENGINES
    ls "$2"/*.pgm | OMP_THREAD_LIMIT=1 taskset -c "$1" xargs -P "$3" -I{} tesseract {} - \
        >/dev/null 2>&1
}
batch() { # CPUS FOLDER OUTPUT [OPTIONS...]
    local cpus=$1 folder=$2 out=$3
    shift 3
    rm -rf "$out"
    printf '[Scan]\nImages=%s\nPixelType=gray\nResolution=300\n' "$folder" \
        >"$build/bin/twain/velmora-virtual.ini"
    taskset -c "$cpus" "$build/bin/quillet-scan" --format MPDF --output "$out/Doc" "$@" \
        >/dev/null
}
ocrmypdf_() { # CPUS JOBS INPUT OUTPUT
    taskset -c "$1" ocrmypdf --jobs "$2" --output-type pdf --quiet "$3" "$4"
}

# figures CPUS COUNT: one set of runs on the cores CPUS with the first COUNT pages.
figures() {
    local cpus=$1 count=$2
    local cores engines folder=$work/set-$1
    cores=$(taskset -c "$cpus" nproc)
    engines=$cores
    rm -rf "$folder"
    mkdir -p "$folder"
    ls "$work/pages"/*.pgm | head -n "$count" | xargs -I{} ln -s {} "$folder/"
    batch "$cpus" "$folder" "$work/plain"
    local a=() q=() o=() p=()
    echo "cores $cpus ($cores), engines $engines, pages $count; load average before:" \
        "$(cut -d' ' -f1-3 /proc/loadavg)"
    for _ in $(seq "$rounds"); do
        a+=("$(seconds alone "$cpus" "$folder" "$engines")")
        q+=("$(seconds batch "$cpus" "$folder" "$work/ocr" --ocr eng)")
        o+=("$(seconds ocrmypdf_ "$cpus" "$engines" "$work/plain/Doc_00001.pdf" "$work/omp.pdf")")
        p+=("$(seconds batch "$cpus" "$folder" "$work/plain2")")
    done
    local ta tq to tp
    ta=$(best "${a[@]}") tq=$(best "${q[@]}") to=$(best "${o[@]}") tp=$(best "${p[@]}")
    printf '  %-40s %7.2f s %6.2f pages/s\n' "OCR alone (tesseract, $engines at once)" "$ta" \
        "$(echo "$count / $ta" | bc -l)"
    printf '  %-40s %7.2f s %6.2f pages/s  %.2f x OCR alone, %.2f x OCRmyPDF\n' \
        "quillet-scan MPDF --ocr eng" "$tq" "$(echo "$count / $tq" | bc -l)" \
        "$(echo "$tq / $ta" | bc -l)" "$(echo "$tq / $to" | bc -l)"
    printf '  %-40s %7.2f s %6.2f pages/s\n' "ocrmypdf --jobs $engines" "$to" \
        "$(echo "$count / $to" | bc -l)"
    printf '  %-40s %7.2f s\n' "quillet-scan MPDF without OCR" "$tp"
    printf '  words found: quillet-scan %d, OCRmyPDF %d\n' \
        "$(pdftotext "$work/ocr/Doc_00001.pdf" - | wc -w)" "$(pdftotext "$work/omp.pdf" - | wc -w)"
    echo "  runs (s): alone ${a[*]}; batch ${q[*]}; ocrmypdf ${o[*]}; plain ${p[*]};" \
        "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
}

all=0-$(($(nproc) - 1))
figures "$all" "$pages"
figures 0,1 "$twoCorePages"

# peak FOLDER OPTIONS...: the peak resident size in KB of one batch on all cores.
peak() {
    local folder=$1
    shift
    rm -rf "$work/m"
    printf '[Scan]\nImages=%s\nPixelType=gray\nResolution=300\n' "$folder" \
        >"$build/bin/twain/velmora-virtual.ini"
    /usr/bin/time -f '%M' -o "$work/rss" "$build/bin/quillet-scan" --format MPDF \
        --output "$work/m/Doc" "$@" >/dev/null
    cat "$work/rss"
}
mkdir -p "$work/one"
ln -sf "$work/pages/page$(printf '%0*d' ${#pages} 1).pgm" "$work/one/"
one=$(($(peak "$work/one" --ocr eng) - $(peak "$work/one")))
whole=$(peak "$work/set-$all" --ocr eng)
plain=$(peak "$work/set-$all")
echo "memory: one engine with its page $((one / 1024)) MiB; the batch of $pages pages with OCR" \
    "$((whole / 1024)) MiB at its peak, without $((plain / 1024)) MiB"

"$build/benchmarks/quillet_benchmarks" --benchmark_filter='appendSearchablePageN' 2>/dev/null |
    grep appendSearchable
