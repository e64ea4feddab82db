#!/usr/bin/env bash
# Sets up a fresh machine, builds Quillet and runs it or its tests.
#
#   scripts/dev.sh run [preset]    install what is missing, build, start the window (quillet)
#                                  when $DISPLAY is set, else scan a batch from the virtual
#                                  scanner into $HOME/My Scan (quillet-scan)
#   scripts/dev.sh test [preset]   install what is missing, build, run the test suite
#   scripts/dev.sh bench           install what is missing, build (release), run the benchmarks
#   scripts/dev.sh fuzz [seconds] [cores]
#                                  install what is missing, build the fuzz preset, run every fuzz
#                                  target on its seeds for that long (scripts/fuzz.sh)
#
# The preset is one of CMakePresets.json (debug, release, asan, tsan); run defaults to release,
# test to debug. Set QUILLET_WERROR=ON to treat warnings as errors (CI does).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

packages=(
    cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
    libtiff-dev libjpeg62-turbo-dev libturbojpeg0-dev libgif-dev
    libleptonica-dev # the clean-up of pages: blank pages, skew, orientation
    qt6-base-dev qt6-pdf-dev qt6-svg-dev libx11-dev # the window program
    xvfb xauth xdotool # the window tests run under a real X server and type into it
    libsane-dev libsane1 sane-utils # the SANE data source; its tests compare with scanimage
    sane-airscan python3 # the package test's network scanner: a loopback eSCL server
    groff-base # the man page test renders the page
    libtiff-tools imagemagick qpdf poppler-utils # outside tools the tests check files with
    libjpeg-turbo-progs qt6-image-formats-plugins # djpeg, jpegtran, and Qt's TIFF reader
    graphicsmagick libvips-tools img2pdf # peers of scripts/conversion-benchmark.sh
    libqpdf-dev # page editing rewrites PDFs with qpdf
    e2fsprogs # the small ext4 file systems of the full-disk tests (mkfs.ext4)
    libtesseract-dev libleptonica-dev tesseract-ocr tesseract-ocr-eng tesseract-ocr-osd # OCR
    icc-profiles-free # the sRGB output intent of PDF/A
    ocrmypdf time # scripts/ocr-benchmark.sh: OCRmyPDF beside the batch, peak memory
    libpdfbox2-java libactivation-java libjaxb-api-java # PDF/A checked by PDFBox Preflight
    librsvg2-bin # renders the program icon's PNGs
    dpkg-dev file lintian desktop-file-utils appstream # the Debian package and its checks
    clang libclang-rt-dev # the fuzz preset: clang with libFuzzer and the sanitizers
)

install_missing() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}"
        DEBIAN_FRONTEND=noninteractive apt-get update -q
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
    else
        echo "Quillet needs these Debian packages. Install them with:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
}

build() {
    cmake --preset "$1"
    cmake --build --preset "$1" --parallel "$(nproc)"
}

command=${1:-}
case "$command" in
run)
    preset=${2:-release}
    install_missing
    build "$preset"
    # SANE's backends keep memory at sane_exit; the suppressions name them (full stacks needed).
    if [ "$preset" = asan ]; then
        export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$here/tests/support/lsan.supp:fast_unwind_on_malloc=0}"
    fi
    # The virtual scanner in the program folder is the embedded default source. With a display
    # the window program starts; without one the batch tool scans, taking the format, the
    # folder and the prefix from the settings file (when there is one) as the window does.
    if [ -n "${DISPLAY:-}" ]; then
        "build/$preset/bin/quillet"
    else
        "build/$preset/bin/quillet-scan"
    fi
    ;;
test)
    preset=${2:-debug}
    install_missing
    build "$preset"
    runner=()
    # ThreadSanitizer cannot map its shadow memory on kernels with more address randomisation
    # than it expects; without randomisation it always can.
    if [ "$preset" = tsan ] && command -v setarch >/dev/null; then
        runner=(setarch "$(uname -m)" -R)
    fi
    "${runner[@]}" ctest --preset "$preset" --parallel "$(nproc)"
    ;;
bench)
    install_missing
    build release
    build/release/benchmarks/quillet_benchmarks
    # The window's benchmarks run on Qt's offscreen platform.
    if [ -x build/release/benchmarks/window/quillet_window_benchmarks ]; then
        build/release/benchmarks/window/quillet_window_benchmarks
    fi
    if [ -x build/release/benchmarks/quillet_view_benchmarks ]; then
        build/release/benchmarks/quillet_view_benchmarks
    fi
    ;;
fuzz)
    install_missing
    bash scripts/fuzz.sh "${2:-10}" "${3:-1}"
    ;;
*)
    echo "usage: $0 run|test|bench|fuzz [preset]" >&2
    exit 2
    ;;
esac
