#!/usr/bin/env bash
# The fault matrix of the batch tool: every fault key of the virtual scanner at the first, a
# middle and the last page (and, for the strip faults, strip), every output format, bitonal,
# grey and colour pages, uncompressed and compressed, and pairs of faults in one batch. Each
# case is one quillet-scan run into a folder that already holds files of an earlier run; it
# passes when
#   - every page the source delivered whole is in a file (single-page formats) or in a
#     document (MTIFF, MPDF), every file is read back whole by an outside tool (identify,
#     tiffinfo, qpdf --check), and no file is empty,
#   - the pages left are those of a run without the fault, pixel for pixel, in order,
#   - every page that was given up is named on stderr once, by its own number ("page N was
#     not saved: ..."), and the exit status is 3 (0 when none was),
#   - the files of the earlier run are byte for byte as they were.
#
#   scripts/fault-matrix.sh [PRESET] [JOBS]      (defaults: debug, 8)
#
# Prints one line per failing case and a summary; exits 1 when any case failed.

set -uo pipefail

preset=${1:-debug}
jobs=${2:-8}
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/$preset/bin"
[ -x "$bin/quillet-scan" ] || { echo "build the $preset preset first ($bin/quillet-scan)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quillet-fault-matrix-XXXXXX")
trap 'rm -rf "$work"' EXIT

export QFM_BIN=$bin QFM_WORK=$work

# The pixels of each page of the files in $1 other than the earlier run's ($2...), files in
# name order: identify's signature, or for PDF the checksum of each image pdfimages takes out.
page_signatures() {
    local folder=$1 file d
    shift
    for file in "$folder"/*; do
        [[ " $* " == *" $(basename "$file") "* ]] && continue
        case $file in
        *.pdf)
            d=$(mktemp -d) && pdfimages "$file" "$d/page" 2>/dev/null && md5sum "$d"/* | cut -d' ' -f1
            rm -rf "$d"
            ;;
        *) identify -format '%#\n' "$file" 2>/dev/null ;;
        esac
    done
}
export -f page_signatures

# One run of the tool in the case folder $1 with the [Faults] line $5; stdout and stderr in
# $1/stdout and $1/stderr, its status the function's.
run_tool() {
    local dir=$1 format=$2 scan=$3 out=$4 fault=$5
    printf '[Identity]\nProductName=Matrix\n[Scan]\n%b[Faults]\n%b\n' "$scan" "$fault" \
        >"$dir/src/matrix.ini"
    env HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_RUNTIME_DIR= \
        TWAIN_DS_PATH="$dir/src" "$QFM_BIN/quillet-scan" --driver Matrix --format "$format" \
        --output "$out/Image" >"$dir/stdout" 2>"$dir/stderr"
}
export -f run_tool

# One case: $1 name, $2 format, $3 [Scan] lines (\n as \\n), $4 [Faults] lines (\\n
# between them), $5 the pages expected kept, $6 the pages expected reported lost (lists; "-"
# for none, since read joins empty fields).
run_case() {
    local name=$1 format=$2 scan=$3 fault=$4 kept=${5#-} lostPages=${6#-}
    local written lost
    written=$(wc -w <<<"$kept")
    lost=$(wc -w <<<"$lostPages")
    local dir="$QFM_WORK/${name//:/-}" # TWAIN_DS_PATH is split at colons
    mkdir -p "$dir/src" "$dir/home/My Scan" "$dir/home/Clean"
    cp "$QFM_BIN/twain/velmora-virtual.ds" "$dir/src/matrix.ds"
    local out="$dir/home/My Scan"
    # The pages as a run without the fault writes them.
    run_tool "$dir" "$format" "$scan" "$dir/home/Clean" "None=0"
    local clean=() page
    mapfile -t clean < <(page_signatures "$dir/home/Clean")
    local expected=()
    for page in $kept; do expected+=("${clean[page - 1]}"); done
    # An earlier run's files under the names this run would compute first.
    local ext
    case $format in BMP) ext=bmp ;; TIFF | MTIFF) ext=tif ;; JPEG) ext=jpg ;; GIF) ext=gif ;; *) ext=pdf ;; esac
    local earlier=("Image_00001.$ext" "Image1_00001.$ext")
    [ "$ext" = tif ] || earlier+=(Image_00002.tif)
    [ "$ext" = jpg ] || earlier+=(Image_00001.jpg)
    local f
    for f in "${earlier[@]}"; do
        printf 'earlier run %s\n' "$f" >"$out/$f"
    done
    local before
    before=$(cd "$out" && sha256sum -- * | sort)

    run_tool "$dir" "$format" "$scan" "$out" "$fault"
    local status=$? problems=()

    local expected_status=0
    [ "$lost" -gt 0 ] && expected_status=3
    [ "$status" -eq "$expected_status" ] || problems+=("exit $status, not $expected_status")
    local reported
    reported=$(sed -n 's/^quillet-scan: page \([0-9]*\) was not saved: .*/\1/p' "$dir/stderr" |
        sort -n | tr '\n' ' ')
    [ "$reported" = "$(tr ' ' '\n' <<<"$lostPages" | grep . | sort -n | tr '\n' ' ')" ] ||
        problems+=("pages reported lost: ${reported:-none}, not ${lostPages:-none}")

    # The earlier files, untouched.
    local after
    after=$(cd "$out" && for f in "${earlier[@]}"; do
        sha256sum -- "$f" 2>/dev/null || echo "missing $f"
    done | sort)
    [ "$after" = "$before" ] || problems+=("a file of the earlier run changed")

    # Every new file read back, its pages counted.
    local pages=0 file n
    for file in "$out"/*; do
        [[ " ${earlier[*]} " == *" $(basename "$file") "* ]] && continue
        [ -s "$file" ] || { problems+=("empty or odd file $(basename "$file")"); continue; }
        case $file in
        *.pdf)
            qpdf --check "$file" >/dev/null 2>&1 || problems+=("qpdf rejects $(basename "$file")")
            n=$(qpdf --show-npages "$file" 2>/dev/null || echo 0)
            ;;
        *.tif)
            tiffinfo -D "$file" 2>&1 | grep -qi 'error' && problems+=("tiffinfo rejects $(basename "$file")")
            n=$(tiffinfo "$file" 2>/dev/null | grep -c 'TIFF Directory')
            ;;
        *)
            n=$(identify "$file" 2>/dev/null | wc -l)
            [ "$n" -ge 1 ] || problems+=("identify rejects $(basename "$file")")
            ;;
        esac
        pages=$((pages + n))
    done
    [ "$pages" -eq "$written" ] || problems+=("$pages pages written, not $written")
    local left=()
    mapfile -t left < <(page_signatures "$out" "${earlier[@]}")
    [ "${left[*]}" = "${expected[*]}" ] || problems+=("the pages left differ from the pages $kept")

    if [ ${#problems[@]} -eq 0 ]; then
        echo "PASS $name"
    else
        local IFS=';'
        echo "FAIL $name: ${problems[*]} [stderr: $(head -c 300 "$dir/stderr" | tr '\n' ' ')]"
    fi
    rm -rf "$dir"
}
export -f run_case

# The cases. Uncompressed pages are 64 x 64 (bitonal 128 x 64) and come in 4 strips; compressed
# pages in strips of 256 bytes, of which the first and the second are spoilt (Group 4 pages of
# 64 x 64 are a single strip, which cannot end early; those of 512 x 512 take about 18, and end
# early at the first or the second).
cases() {
    local pages=3 kinds=(
        "bw|PixelType=bw\\nPreferredBuffer=256\\nWidth=128\\n|1 2 4|1 2"
        "gray|PixelType=gray\\nPreferredBuffer=1024\\n|1 2 4|1 2"
        "rgb|PixelType=rgb\\nPreferredBuffer=3072\\n|1 2 4|1 2"
        "group4|PixelType=bw\\nCompression=group4\\nPreferredBuffer=256\\n|1|"
        "group4long|PixelType=bw\\nCompression=group4\\nPreferredBuffer=256\\nWidth=512\\nHeight=512\\n|1|1 2"
        "grayjpeg|PixelType=gray\\nCompression=jpeg\\nPreferredBuffer=256\\n|1 2|1 2"
        "rgbjpeg|PixelType=rgb\\nCompression=jpeg\\nPreferredBuffer=256\\n|1 2|1 2"
    )
    # Pairs of faults in one batch: the faults, the pages kept, the pages lost.
    local pairs=(
        "ImageInfoFailsAt=1\\nCancelAt=2:1|3|1 2"
        "ImageInfoFailsAt=2\\nFailAt=3:1|1|2 3"
        "ImageInfoFailsAt=1\\nEndsEarlyAt=3:1|2|1 3"
        "EndsEarlyAt=1:1\\nCancelAt=2:1|3|1 2"
        "EndsEarlyAt=1:1, 2:2|3|1 2"
        "SetupMemXferFailsAt=1\\nImageInfoFailsAt=3|2|1 3"
    )
    local all="1 2 3"
    local format kind label scan strips early page strip key pair faults kept lost
    for format in ${QFM_FORMATS:-BMP TIFF JPEG GIF PDF MTIFF MPDF}; do
        for kind in "${kinds[@]}"; do
            IFS='|' read -r label scan strips early <<<"$kind"
            scan="${scan}Width=64\\nHeight=64\\nResolution=100\\nPages=$pages\\n"
            echo "$format-$label-clean|$format|$scan|None=0|$all|-"
            for page in 1 2 3; do
                kept=$(tr ' ' '\n' <<<"$all" | grep -vx "$page" | tr '\n' ' ')
                for key in CancelAt FailAt EmptyStripAt OversizedStripAt; do
                    for strip in $strips; do
                        echo "$format-$label-$key-$page:$strip|$format|$scan|$key=$page:$strip|$kept|$page"
                    done
                done
                for strip in $early; do
                    echo "$format-$label-EndsEarlyAt-$page:$strip|$format|$scan|EndsEarlyAt=$page:$strip|$kept|$page"
                done
                for key in ImageInfoFailsAt SetupMemXferFailsAt FourBitInfoAt PackBitsInfoAt; do
                    echo "$format-$label-$key-$page|$format|$scan|$key=$page|$kept|$page"
                done
                # A jam stops the feeder: the sheets behind it are never scanned.
                echo "$format-$label-JamAt-$page|$format|$scan|JamAt=$page|-$(seq -s ' ' 1 $((page - 1)))|$page"
            done
            for pair in "${pairs[@]}"; do
                IFS='|' read -r faults kept lost <<<"$pair"
                [ "$label" = group4 ] && [[ $faults == *EndsEarlyAt* ]] && continue
                echo "$format-$label-${faults//\\\\n/+}|$format|$scan|$faults|$kept|$lost"
            done
        done
    done
}

# Each case is read back by its line number, so no text of it passes through xargs.
run_line() {
    local name format scan fault kept lost
    IFS=$'\t' read -r name format scan fault kept lost < <(sed -n "${1}p" "$QFM_WORK/cases")
    run_case "$name" "$format" "$scan" "$fault" "$kept" "$lost"
}
export -f run_line

results="$work/results"
cases | tr '|' '\t' >"$work/cases"
seq 1 "$(wc -l <"$work/cases")" | xargs -P "$jobs" -I{} bash -c 'run_line {}' >"$results"
total=$(wc -l <"$results")
failed=$(grep -c '^FAIL' "$results")
grep '^FAIL' "$results" | sort
echo "fault matrix ($preset): $total cases, $((total - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
