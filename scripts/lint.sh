#!/usr/bin/env bash
# Checks every source the build compiles (the program, its tests, the
# benchmarks and the fuzz targets) against .clang-tidy: identifier names in
# one style. Fails when any name is out of style, showing each with the name
# it should have; `run-clang-tidy-19 -p build-lint -fix` renames them.
#
#   scripts/lint.sh [file-regex]     default: every file under src/, bench/ and fuzz/
set -euo pipefail
cd "$(dirname "$0")/.."
# The checker must understand C++23 and this standard library's <expected>;
# configuring the fuzz targets needs libFuzzer's runtime.
scripts/setup.sh clang-tidy-19 libclang-rt-14-dev
build=build-lint
# The compiler's own warnings are the build's business, not this check's.
cmake -S . -B "$build" -G Ninja -DWORKER_BENCH=ON -DWORKER_FUZZ=ON -DWORKER_WERROR=OFF >/dev/null
files=${1:-"$PWD/(src|bench|fuzz)/"}
run-clang-tidy-19 -p "$build" -quiet -j "$(nproc)" "$files" >"$build/lint.log" 2>&1 || {
  grep -E -A3 'error: ' "$build/lint.log" | head -200 >&2
  echo "lint: names out of style (whole log: $build/lint.log)" >&2
  exit 1
}
echo "lint: names in style" >&2
