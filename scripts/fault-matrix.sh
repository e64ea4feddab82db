#!/usr/bin/env bash
# The fault matrix of the batch tool: every fault key of the virtual scanner at the first, a
# middle and the last page (and, for the strip faults, strip), every output format, bitonal,
# grey and colour pages, uncompressed and compressed. Each case is one quillet-scan run into a
# folder that already holds files of an earlier run; it passes when
#   - every page the source delivered whole is in a file (single-page formats) or in a
#     document (MTIFF, MPDF), and every file is read back whole by an outside tool
#     (identify, tiffinfo, qpdf --check),
#   - every page that was given up is named on stderr ("page N was not saved: ...") and the
#     exit status is 3 (0 when none was),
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

# One case: $1 name, $2 format, $3 [Scan] lines (\n as \\n), $4 [Faults] line, $5 pages
# expected written, $6 pages expected reported.
run_case() {
    local name=$1 format=$2 scan=$3 fault=$4 written=$5 lost=$6
    local dir="$QFM_WORK/${name//:/-}" # TWAIN_DS_PATH is split at colons
    mkdir -p "$dir/src" "$dir/home/My Scan"
    cp "$QFM_BIN/twain/velmora-virtual.ds" "$dir/src/matrix.ds"
    printf '[Identity]\nProductName=Matrix\n[Scan]\n%b[Faults]\n%s\n' "$scan" "$fault" \
        >"$dir/src/matrix.ini"
    local out="$dir/home/My Scan"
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

    env HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_RUNTIME_DIR= \
        TWAIN_DS_PATH="$dir/src" "$QFM_BIN/quillet-scan" --driver Matrix --format "$format" \
        --output "$out/Image" >"$dir/stdout" 2>"$dir/stderr"
    local status=$? problems=()

    local expected_status=0
    [ "$lost" -gt 0 ] && expected_status=3
    [ "$status" -eq "$expected_status" ] || problems+=("exit $status, not $expected_status")
    local reported
    reported=$(grep -c '^quillet-scan: page [0-9]* was not saved: ' "$dir/stderr")
    [ "$reported" -eq "$lost" ] || problems+=("$reported pages reported lost, not $lost")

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

    if [ ${#problems[@]} -eq 0 ]; then
        echo "PASS $name"
    else
        local IFS=';'
        echo "FAIL $name: ${problems[*]} [stderr: $(head -c 300 "$dir/stderr" | tr '\n' ' ')]"
    fi
    rm -rf "$dir"
}
export -f run_case

# The cases. Uncompressed pages are 64 x 64 (bitonal 128 x 64) and come in 4 strips; compressed pages in strips
# of 256 bytes, of which the first and the second are spoilt.
cases() {
    local pages=3 kinds=(
        "bw|PixelType=bw\\nPreferredBuffer=256\\nWidth=128\\n|1 2 4"
        "gray|PixelType=gray\\nPreferredBuffer=1024\\n|1 2 4"
        "rgb|PixelType=rgb\\nPreferredBuffer=3072\\n|1 2 4"
        "group4|PixelType=bw\\nCompression=group4\\nPreferredBuffer=256\\n|1"
        "grayjpeg|PixelType=gray\\nCompression=jpeg\\nPreferredBuffer=256\\n|1 2"
        "rgbjpeg|PixelType=rgb\\nCompression=jpeg\\nPreferredBuffer=256\\n|1 2"
    )
    local format kind label scan strips page strip key
    for format in ${QFM_FORMATS:-BMP TIFF JPEG GIF PDF MTIFF MPDF}; do
        for kind in "${kinds[@]}"; do
            IFS='|' read -r label scan strips <<<"$kind"
            scan="${scan}Width=64\\nHeight=64\\nResolution=100\\nPages=$pages\\n"
            echo "$format-$label-clean|$format|$scan|None=0|$pages|0"
            for page in 1 2 3; do
                for key in CancelAt FailAt EmptyStripAt OversizedStripAt; do
                    for strip in $strips; do
                        echo "$format-$label-$key-$page:$strip|$format|$scan|$key=$page:$strip|$((pages - 1))|1"
                    done
                done
                for key in ImageInfoFailsAt SetupMemXferFailsAt FourBitInfoAt PackBitsInfoAt; do
                    echo "$format-$label-$key-$page|$format|$scan|$key=$page|$((pages - 1))|1"
                done
                # A jam stops the feeder: the sheets behind it are never scanned.
                echo "$format-$label-JamAt-$page|$format|$scan|JamAt=$page|$((page - 1))|1"
            done
        done
    done
}

# Each case is read back by its line number, so no text of it passes through xargs.
run_line() {
    local name format scan fault written lost
    IFS=$'\t' read -r name format scan fault written lost < <(sed -n "${1}p" "$QFM_WORK/cases")
    run_case "$name" "$format" "$scan" "$fault" "$written" "$lost"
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
