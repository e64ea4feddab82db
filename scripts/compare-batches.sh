#!/usr/bin/env bash
# Runs the same batches with the batch tool of two builds and compares what they leave: the
# lines on stdout (the seconds of the summary masked), stderr, the exit status, every file
# written (byte for byte) and the diagnostic logs (time stamps masked). For changes that must
# not change what the program does.
#
#   scripts/compare-batches.sh BUILD_A BUILD_B      e.g. /tmp/base/build/release build/release
#
# Each build's program folder (bin/) must hold quillet-scan, the manager, the maker libraries
# and the virtual scanner; its velmora-virtual.ini is replaced for each case and removed after.
set -euo pipefail
a=$1
b=$2
work=$(mktemp -d)
trap 'rm -rf "$work"; rm -f "$a/bin/twain/velmora-virtual.ini" "$b/bin/twain/velmora-virtual.ini"' EXIT

# name | [Scan] and [Faults] lines (\n between) | options
cases=(
    "bw-pages|Pages=3\nPixelType=bw|"
    "gray-pages|Pages=2\nPixelType=gray|"
    "rgb-pages|Pages=2\nPixelType=rgb|"
    "gray-jpeg|Pages=2\nPixelType=gray\nCompression=jpeg|"
    "bw-group4|Pages=2\nPixelType=bw\nCompression=group4|"
    "rgb-600dpi|Pages=1\nPixelType=rgb\nResolution=600|"
    "fail-and-cancel|Pages=4\nPixelType=gray\n[Faults]\nFailAt=2:1\nCancelAt=3:2|"
    "jam|Pages=4\nPixelType=bw\n[Faults]\nJamAt=3|"
    "image-info|Pages=3\nPixelType=rgb\n[Faults]\nImageInfoFailsAt=2|"
    "no-save|Pages=2\nPixelType=gray|--no-save"
    "empty-feeder|Pages=0|"
)
formats=(BMP JPEG GIF PDF MPDF TIFF MTIFF)
differ=0
run() { # build home case options...
    local build=$1 home=$2
    shift 2
    mkdir -p "$home/out"
    set +e
    # The manager's cache of the sources' identities is its own, not something a batch leaves.
    HOME=$home XDG_CONFIG_HOME=$home/.config XDG_CACHE_HOME=$work/cache-$side \
        "$build/bin/quillet-scan" --timeout 20 "$@" \
        >"$home/stdout" 2>"$home/stderr"
    echo $? >"$home/status"
    set -e
    sed -i -E 's/, [0-9]+\.[0-9] seconds$/, N seconds/' "$home/stdout"
    for log in "$home"/vmqt_*.log; do
        # Time stamps and timings differ from run to run, and so do the ends of the worker's
        # runs ("Leave t_ip()", "Into t_ip()"): whether the worker found the queue empty
        # between two pages depends on which thread was faster.
        [ -e "$log" ] && sed -i -E -e 's/^[0-9]{2}\.[0-9]{2}\.[0-9]{2}\.[0-9]{3}\t//' \
            -e 's/^(Jpeg encode Time: )[0-9]+/\1N/' -e '/^(Leave|Into) t_ip\(\)/d' "$log"
    done
    return 0
}
for entry in "${cases[@]}"; do
    IFS='|' read -r name ini options <<<"$entry"
    for format in "${formats[@]}"; do
        [ "$name" = no-save ] && [ "$format" != JPEG ] && continue
        for build in "$a" "$b"; do
            printf '[Scan]\n%b\n' "$ini" >"$build/bin/twain/velmora-virtual.ini"
        done
        # Both run in the same home, one after the other, so that the paths they print and
        # log are the same.
        for side in a b; do
            home=$work/$name-$format
            mkdir -p "$home"
            printf '[debug]\nmode=1\n' >"$home/vmqt.ini"
            build=$a
            [ $side = b ] && build=$b
            # shellcheck disable=SC2086
            run "$build" "$home" --format "$format" --output "$home/out/Image" $options
            mv "$home" "$home-$side"
        done
        if ! diff -r "$work/$name-$format-a" "$work/$name-$format-b" >"$work/diff" 2>&1; then
            echo "DIFFER: $name $format"
            head -20 "$work/diff"
            differ=1
            continue
        fi
        echo "same:   $name $format ($(cat "$work/$name-$format-a/status"), $(ls "$work/$name-$format-a/out" | wc -l) files)"
    done
done
exit $differ
