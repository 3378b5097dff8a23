#!/usr/bin/env bash
# Builds the fuzz targets and runs each for the given number of seconds
# (default 60), starting from its corpus in fuzz/corpus/<target>/. New
# inputs go to a scratch folder, not into the repository. Fails when a
# target crashes, leaks, trips a sanitizer or hangs; the input is kept in
# build-fuzz/artifacts/<target>/.
#
#   scripts/fuzz.sh [seconds] [target...]     targets: dag bridge agent_reply json
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(dag bridge agent_reply json)

# libFuzzer's runtime comes with clang's runtime libraries.
scripts/setup.sh libclang-rt-14-dev binutils

build=build-fuzz
cmake -S . -B "$build" -G Ninja -DWORKER_FUZZ=ON -DWORKER_SANITIZE=address \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

failed=()
for t in "${targets[@]}"; do
  work=$(mktemp -d)
  artifacts="$build/artifacts/$t"
  mkdir -p "$artifacts"
  echo "fuzz_$t: ${seconds}s from fuzz/corpus/$t" >&2
  log="$build/fuzz_$t.log"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  if "$build/fuzz/fuzz_$t" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$artifacts/" -print_final_stats=1 "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E "^#[0-9]+[[:space:]]+DONE" "$log" | tail -1 >&2 || true
  else
    failed+=("$t")
    tail -n 60 "$log" >&2
    echo "fuzz_$t failed; inputs in $artifacts:" >&2
    ls -l "$artifacts" >&2
  fi
  rm -rf "$work"
done

if ((${#failed[@]})); then
  echo "fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing: ${targets[*]} ran ${seconds}s each without a finding" >&2
