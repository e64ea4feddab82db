#!/usr/bin/env bash
# Figures of searchable PDF: OCR alone (tesseract's own command, one process per page, as many
# at once as the pool has engines) against quillet-scan's whole MPDF batch with --ocr, on the
# same A4 300 dpi pages of text drawn here, and the memory of the batch (peak resident size).
#
#   scripts/ocr-benchmark.sh BUILD [PAGES]      e.g. build/release 32
set -euo pipefail
build=$1
pages=${2:-32}
work=$(mktemp -d)
trap 'rm -rf "$work"; rm -f "$build/bin/twain/velmora-virtual.ini"' EXIT
mkdir -p "$work/pages" "$work/out" "$work/home"
words="Quillet scans pages into searchable archival documents with every word in its place"
for i in $(seq -w 1 "$pages"); do
    draw=()
    for line in $(seq 0 40); do
        draw+=(-draw "text 150,$((200 + line * 80)) '$words $i $line'")
    done
    convert -size 2480x3508 xc:white -depth 8 -font DejaVu-Sans -pointsize 36 -fill black \
        "${draw[@]}" "$work/pages/page$i.pgm"
done
engines=$(($(nproc) > 1 ? $(nproc) - 1 : 1))
printf '[Scan]\nImages=%s\nPixelType=gray\nResolution=300\n' "$work/pages" \
    >"$build/bin/twain/velmora-virtual.ini"

start=$(date +%s.%N)
ls "$work/pages"/*.pgm | OMP_THREAD_LIMIT=1 xargs -P "$engines" -I{} tesseract {} - >/dev/null 2>&1
alone=$(echo "$(date +%s.%N) - $start" | bc)

start=$(date +%s.%N)
HOME=$work/home XDG_CONFIG_HOME=$work/home/.config /usr/bin/time -f '%M' -o "$work/rss" \
    "$build/bin/quillet-scan" --format MPDF --ocr eng --output "$work/out/Doc" >/dev/null
batch=$(echo "$(date +%s.%N) - $start" | bc)
found=$(pdftotext "$work/out/Doc_00001.pdf" - | wc -w)

printf 'pages %d, engines %d\n' "$pages" "$engines"
printf 'OCR alone (tesseract, %d at once): %.2f s, %.2f pages/s\n' "$engines" "$alone" \
    "$(echo "$pages / $alone" | bc -l)"
printf 'quillet-scan MPDF --ocr eng:        %.2f s, %.2f pages/s (%.2f x OCR alone), %d words\n' \
    "$batch" "$(echo "$pages / $batch" | bc -l)" "$(echo "$batch / $alone" | bc -l)" "$found"
printf 'peak resident memory of the batch: %d MiB, %.0f MiB per engine\n' \
    "$(($(cat "$work/rss") / 1024))" "$(echo "$(cat "$work/rss") / 1024 / $engines" | bc -l)"
