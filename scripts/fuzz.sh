#!/usr/bin/env bash
# Builds the libFuzzer programs (the `fuzz` preset, clang) and runs each one on its seed corpus.
#
#   scripts/fuzz.sh [seconds] [cores] [target...]
#
# seconds: how long each target runs (default 10); cores: libFuzzer workers per target (default
# 1). Targets are named without "_fuzzer" (default: all of tests/fuzz/CMakeLists.txt). Each
# target starts from a copy of tests/fuzz/corpus/<corpus> in build/fuzz/corpus/<target>, so the
# seeds in the repository stay as they are and a longer run grows its own corpus. A crash
# leaves its input in build/fuzz/crashes/<target>/ and makes the script fail.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

seconds=${1:-10}
cores=${2:-1}
shift $(($# > 2 ? 2 : $#))

# target name and seed folder, as the fuzz CMakeLists declares them
mapfile -t declared < <(sed -n 's/^quillet_fuzz_target(\([a-z_0-9]*\) [^ ]* [^ ]* \([a-z_0-9]*\)).*/\1 \2/p' \
    tests/fuzz/CMakeLists.txt)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target quillet_fuzzers --parallel "$(nproc)"

failed=0
for entry in "${declared[@]}"; do
    read -r target corpus <<<"$entry"
    if [ $# -gt 0 ] && [[ " $* " != *" $target "* ]]; then
        continue
    fi
    work=build/fuzz/corpus/$target
    crashes=build/fuzz/crashes/$target
    mkdir -p "$work" "$crashes"
    find "tests/fuzz/corpus/$corpus" -maxdepth 1 -type f ! -name README.md -exec cp -n {} "$work/" \;
    echo "== $target: ${seconds}s on $cores core(s)"
    options=(-max_total_time="$seconds" -artifact_prefix="$crashes/" -print_final_stats=1)
    if [ "$cores" -gt 1 ]; then
        options+=(-fork="$cores" -ignore_crashes=0)
    fi
    if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
        "build/fuzz/tests/fuzz/${target}_fuzzer" "${options[@]}" "$work" \
        >"build/fuzz/$target.log" 2>&1; then
        echo "$target failed; its log is build/fuzz/$target.log" >&2
        tail -n 40 "build/fuzz/$target.log" >&2
        failed=1
    fi
    grep -E '^#[0-9]+ *(DONE|INITED)|stat::number_of_executed_units' "build/fuzz/$target.log" |
        tail -n 2 || true
done
exit "$failed"
