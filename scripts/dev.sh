#!/usr/bin/env bash
# Sets up a fresh machine, builds Quillet and runs it or its tests.
#
#   scripts/dev.sh run [preset]    install what is missing, build, scan a batch from the virtual
#                                  scanner into $HOME/My Scan (quillet-scan)
#   scripts/dev.sh test [preset]   install what is missing, build, run the test suite
#   scripts/dev.sh bench           install what is missing, build (release), run the benchmarks
#
# The preset is one of CMakePresets.json (debug, release, asan, tsan); run defaults to release,
# test to debug. Set QUILLET_WERROR=ON to treat warnings as errors (CI does).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

packages=(
    cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
    libtiff-dev libjpeg62-turbo-dev libturbojpeg0-dev libgif-dev
    qt6-base-dev qt6-pdf-dev qt6-svg-dev # the window program
    xvfb xauth # the window tests run under a real X server
    libtiff-tools imagemagick qpdf poppler-utils # outside tools the tests check files with
    e2fsprogs # the small ext4 file systems of the full-disk tests (mkfs.ext4)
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
    # The virtual scanner in the program folder is the embedded default source; the settings
    # file (when there is one) chooses the format, the folder and the prefix as the window does.
    "build/$preset/bin/quillet-scan"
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
    ;;
*)
    echo "usage: $0 run|test|bench [preset]" >&2
    exit 2
    ;;
esac
