#!/usr/bin/env bash
# The Debian package as a user gets it: built by CPack from the build tree, checked by lintian
# (-I --pedantic: no error, no warning, and only the information tags README.md explains),
# unpacked with dpkg-deb -x into a temporary root (nothing is installed into the machine), and
# run from there by an unprivileged user with a home and XDG folders of the test's own:
#
#   - the layout: program folder usr/lib/quillet (with the manager's helper twaindsm-identity
#     beside it), data sources in usr/lib/twain (the virtual scanner, the SANE driver with its
#     Setup module and INI), bin/ links, the manager as libtwaindsm.so in the library folder with
#     the sources as real files in twain/
#   - every binary hardened: bound at start (BIND_NOW), read-only relocations, no .comment
#   - no run path into the build tree, and ldd of every binary resolves inside the root or the
#     system
#   - desktop entry, AppStream metainfo and icons pass desktop-file-validate, appstreamcli and
#     identify
#   - quillet-scan --list lists the installed virtual scanner, read by the manager's helper, also
#     with the manager loaded through the library folder's link; a batch writes its files; the settings are read from
#     $XDG_CONFIG_HOME/VmQuillet/; nothing is written under the unpacked root
#   - a network scanner: a loopback eSCL server (tests/support/escl-server.py) reached through
#     SANE's real airscan backend is listed through the installed SANE driver, with no device
#     named in its INI, and a page scanned from it has the very pixels the server sent
#
#   package-test.sh BUILD_FOLDER VERSION
set -euo pipefail

build=$(cd "$1" && pwd)
version=$2
source_tree=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
scanner="Velmora VS-1000 Virtual"

work=$(mktemp -d /tmp/quillet-package.XXXXXX)
cleanup() {
    chmod -R u+w "$work" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
chmod 0755 "$work"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
check() { # check DESCRIPTION COMMAND...: the command must succeed
    local what=$1
    shift
    "$@" || fail "$what"
}

# --- the package ---------------------------------------------------------------------------------
if ! (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    fail "cpack could not build the package"
    exit 1
fi
deb="$work/out/quillet_${version}_${arch}.deb"
[ -f "$deb" ] || { ls "$work/out" >&2; fail "no $(basename "$deb")"; exit 1; }

check "Section" test "$(dpkg-deb -f "$deb" Section)" = graphics
check "Description" test -n "$(dpkg-deb -f "$deb" Description | sed -n 2p)"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libtiff6 libjpeg62-turbo libgif7 qt6-qpa-plugins libqt6svg6 \
    libsane1; do
    # The name alone or with its version, as shlibdeps writes it.
    [[ ", $depends," == *", $library "* || ", $depends," == *", $library,"* ]] ||
        fail "Depends lacks $library: $depends"
done
check "Recommends" test "$(dpkg-deb -f "$deb" Recommends)" = "sane-airscan, ipp-usb"
check "no maintainer script calls ldconfig (the trigger does)" \
    test -z "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO --wildcards './post*' 2>/dev/null |
        grep ldconfig)"
lintian -I --pedantic "$deb" >"$work/lintian.log" 2>"$work/lintian.err" ||
    fail "lintian failed: $(cat "$work/lintian.err")"
# What README.md ("Installing") explains: the manager's links in the library folder lead into
# the program folder, and the only C library calls of two binaries that fortification could
# check take buffers of sizes known only at run time.
explained='^I: quillet: (ldconfig-escape usr/lib/quillet/libtwaindsm\.so\.[0-9.]+ \[usr/lib/[^/]+/libtwaindsm\.so(\.2)?\]|hardening-no-fortify-functions \[usr/lib/(quillet/libtwaindsm\.so\.[0-9.]+|([^/]+/)?twain/velmora-sane-setup\.so)\])$'
if grep -vE "$explained" "$work/lintian.log" | grep -qE '^[EWIPX]: '; then
    cat "$work/lintian.log" >&2
    fail "lintian tags beyond the ones explained"
fi

root="$work/root"
mkdir -m 0755 "$root"
dpkg-deb -x "$deb" "$root"

# --- the layout ----------------------------------------------------------------------------------
program="$root/usr/lib/quillet"
for file in quillet quillet-scan ZOZadiRavuvoz.so Ze2ZED.so VmQuillet_lng.ini libtwaindsm.so \
    twaindsm-identity; do
    check "program folder holds $file" test -f "$program/$file"
done
check "the manager's helper can be run" test -x "$program/twaindsm-identity"
check "the language file holds the English texts" grep -qx 'IDC_031=Not enough disk space' \
    "$program/VmQuillet_lng.ini"
for name in quillet quillet-scan; do
    check "bin/$name is a link" test -L "$root/usr/bin/$name"
    check "bin/$name leads into the program folder" \
        test "$(readlink -f "$root/usr/bin/$name")" = "$(readlink -f "$program/$name")"
done
for folder in "$root/usr/lib/twain" "$root/usr/lib/$multiarch/twain"; do
    for file in velmora-virtual.ds velmora-sane.ds velmora-sane-setup.so velmora-sane.ini; do
        check "$folder/$file is a real file" test -f "$folder/$file" -a ! -L "$folder/$file"
    done
    check "the SANE driver takes the first device SANE finds" \
        grep -qx 'Name=' "$folder/velmora-sane.ini"
done
for name in libtwaindsm.so libtwaindsm.so.2; do
    check "$name in the library folder is the program folder's manager" \
        test "$(readlink -f "$root/usr/lib/$multiarch/$name")" = \
        "$(readlink -f "$program/libtwaindsm.so")"
done
check "man pages" test -f "$root/usr/share/man/man1/quillet.1.gz" -a \
    -f "$root/usr/share/man/man1/quillet-scan.1.gz"

# --- the binaries: run paths and what they load ---------------------------------------------------
elves=()
while IFS= read -r -d '' file; do
    if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
        elves+=("$file")
    fi
done < <(find "$root" -type f -print0)
[ ${#elves[@]} -ge 12 ] || fail "only ${#elves[@]} binaries in the package"
for elf in "${elves[@]}"; do
    name=${elf#"$root"}
    readelf -d "$elf" | grep -qE '\(FLAGS(_1)?\).*NOW' || fail "$name is not bound at start"
    readelf -lW "$elf" | grep -q GNU_RELRO || fail "$name has no read-only relocations"
    ! readelf -SW "$elf" | grep -qE '\] \.comment |\] \.note ' || fail "$name keeps .comment or .note"
    while read -r path; do
        [ "$path" = '$ORIGIN' ] || fail "$name has the run path $path"
    done < <(readelf -d "$elf" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p' | tr ':' '\n')
    if ! ldd "$elf" >"$work/ldd.txt" 2>&1; then
        fail "ldd $name: $(cat "$work/ldd.txt")"
        continue
    fi
    while read -r line; do
        case "$line" in
        *"not found"*) fail "$name: $line" ;;
        *"=> $build"* | *"=> $source_tree"*) fail "$name loads from the build: $line" ;;
        *"=> /"*)
            target=$(sed 's/.*=> \([^ ]*\).*/\1/' <<<"$line")
            [[ "$target" == "$root"/* || -e "$target" ]] || fail "$name: $line"
            ;;
        esac
    done <"$work/ldd.txt"
done

# --- the desktop files ---------------------------------------------------------------------------
validate() { # validate DESCRIPTION COMMAND...: quiet unless it fails
    local what=$1
    shift
    "$@" >"$work/validate.txt" 2>&1 || { cat "$work/validate.txt" >&2; fail "$what"; }
}
validate "desktop-file-validate" desktop-file-validate \
    "$root/usr/share/applications/quillet.desktop"
validate "appstreamcli validate" appstreamcli validate --no-net \
    "$root"/usr/share/metainfo/*.metainfo.xml
for png in "$root"/usr/share/icons/hicolor/*/apps/quillet.png; do
    size=$(basename "$(dirname "$(dirname "$png")")")
    check "icon $size" test "$(identify -format '%wx%h %m' "$png")" = "$size PNG"
done
check "scalable icon" test -f "$root/usr/share/icons/hicolor/scalable/apps/quillet.svg"

# --- running it ----------------------------------------------------------------------------------
home="$work/home"
mkdir -p "$home/.config"
runner=()
if [ "$(id -u)" -eq 0 ]; then
    # The root user writes anywhere: run as nobody, for whom /usr is not writable.
    chown -R 65534:65534 "$home"
    runner=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
else
    chmod -R a-w "$root"
fi
# SANE with no backend at all, unless a command names a configuration of its own: the SANE
# driver then finds no device and is not listed.
mkdir "$work/sane-none"
: >"$work/sane-none/dll.conf"
run() { # run COMMAND...: in the test's own environment, as the runner
    "${runner[@]}" env -i PATH=/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/.config" \
        XDG_CONFIG_DIRS="$work/xdg" XDG_DATA_HOME="$home/.local/share" XDG_DATA_DIRS="$work/xdg" \
        XDG_RUNTIME_DIR= SANE_CONFIG_DIR="$work/sane-none" "$@"
}
if run test -w "$program"; then
    fail "the program folder can be written; nothing below proves the installed case"
fi
snapshot() { find "$root" -printf '%P %y %s %m %T@ %l\n' | sort; }
snapshot >"$work/before.txt"
scan="$root/usr/bin/quillet-scan"

check "--version" test "$(run "$scan" --version)" = "quillet-scan $version"
check "--help" run "$scan" --help >/dev/null
listed=$(run "$scan" --list 2>"$work/list-errors.txt") || fail "--list failed"
check "--list lists the installed virtual scanner: $listed" test "$listed" = "$scanner"
# The manager says so when it cannot run its helper, or a source fails.
check "--list without a word from the manager: $(cat "$work/list-errors.txt")" \
    test ! -s "$work/list-errors.txt"
# Another program's view: the manager loaded through the library folder's link.
linked=$(run LD_LIBRARY_PATH="$root/usr/lib/$multiarch" LD_DEBUG=libs "$scan" --list \
    2>"$work/ld-debug.txt") || fail "--list through the library folder failed"
check "--list through the library folder: $linked" test "$linked" = "$scanner"
check "the manager came through the library folder" \
    grep -q "calling init: $root/usr/lib/$multiarch/libtwaindsm.so\$" "$work/ld-debug.txt"
check "the manager through the library folder found its helper beside its real file" \
    test -z "$(grep '^twaindsm: ' "$work/ld-debug.txt")"

# A batch with the built-in defaults: the first source, JPEG, $HOME/My Scan/Image.
if run "$scan" >"$work/batch1.txt" 2>&1; then
    for n in 1 2 3; do
        file="$home/My Scan/Image_0000$n.jpg"
        check "$file is a JPEG" test "$(identify -format '%m' "$file" 2>/dev/null)" = JPEG
    done
else
    cat "$work/batch1.txt" >&2
    fail "the default batch failed"
fi

# A batch as the stored settings say (format 5, TIFF), with the logs switched on.
settings="$home/.config/VmQuillet/VmQuillet_lng.ini"
mkdir -p "$(dirname "$settings")" "$home/Batch" "$home/Network"
printf '[UI]\nIDC_FileFormat=5\nIDC_Path=%s/Batch/Page\nIDC_SaveFile=1\n' "$home" >"$settings"
printf '[debug]\nmode=1\n' >"$home/vmqt.ini"
[ ${#runner[@]} -eq 0 ] || chown -R 65534:65534 "$home"
cp "$settings" "$work/settings-before.ini"
if run "$scan" >"$work/batch2.txt" 2>&1; then
    check "the stored settings chose TIFF into Batch/Page" \
        test "$(find "$home/Batch" -type f -printf '%f\n' | sort | tr '\n' ' ')" = \
        "Page_00001.tif Page_00002.tif Page_00003.tif "
    check "tiffinfo reads the first page" tiffinfo "$home/Batch/Page_00001.tif" >/dev/null 2>&1
    check "the scan log lies in the home" test -s "$home/vmqt_scan.log"
else
    cat "$work/batch2.txt" >&2
    fail "the batch from the stored settings failed"
fi
check "the batch tool left the settings as they were" cmp -s "$settings" "$work/settings-before.ini"

# A network scanner: the loopback eSCL server, sane-airscan configured to reach it alone.
convert -size 120x90 gradient:navy-gold -fill white -draw 'rectangle 10,10 50,30' \
    -fill black -draw 'circle 90,60 100,70' PNG24:"$work/page.png"
python3 "$source_tree/tests/support/escl-server.py" "$work/page.png" "$work/escl-port" &
server=$!
trap 'kill $server 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 100); do
    [ -s "$work/escl-port" ] && break
    sleep 0.1
done
mkdir "$work/sane-net"
echo airscan >"$work/sane-net/dll.conf"
printf '[devices]\n"Quillet Loopback" = http://127.0.0.1:%s/eSCL, eSCL\n[options]\ndiscovery = disable\n' \
    "$(cat "$work/escl-port")" >"$work/sane-net/airscan.conf"
network="eSCL Quillet Loopback"
listed=$(run SANE_CONFIG_DIR="$work/sane-net" "$scan" --list) || fail "--list with the network failed"
check "--list lists the network scanner through the SANE driver: $listed" \
    grep -qxF "$network" <<<"$listed"
if run SANE_CONFIG_DIR="$work/sane-net" "$scan" --driver "$network" --format TIFF \
    --output "$home/Network/Page" >"$work/batch3.txt" 2>&1; then
    check "the network page has the pixels the server sent" \
        test "$(compare -metric AE "$work/page.png" "$home/Network/Page_00001.tif" null: 2>&1)" = 0
else
    cat "$work/batch3.txt" >&2
    fail "the batch from the network scanner failed"
fi
kill $server 2>/dev/null || true

snapshot >"$work/after.txt"
if ! cmp -s "$work/before.txt" "$work/after.txt"; then
    diff "$work/before.txt" "$work/after.txt" >&2 || true
    fail "something was written under the unpacked root"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures checks failed" >&2
    exit 1
fi
echo "the package $(basename "$deb") installs and runs from $root"
