#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
#   scripts/test.sh            plain build in build/
#   scripts/test.sh asan       AddressSanitizer + UBSan build in build-asan/
#   scripts/test.sh tsan [re]  ThreadSanitizer build in build-tsan/, tests matching the regex
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
mode=${1:-plain}
filter=${2:-}
case "$mode" in
  plain) dir=build; san="" ;;
  asan) dir=build-asan; san=address ;;
  tsan) dir=build-tsan; san=thread ;;
  *) echo "usage: scripts/test.sh [plain|asan|tsan [regex]]" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja -DWORKER_SANITIZE="$san" >/dev/null
ninja -C "$dir"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
args=(--test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300)
[ -n "$filter" ] && args+=(-R "$filter")
ctest "${args[@]}"
if [ "$mode" = plain ] && [ -z "$filter" ]; then
  # The agent-runner's own tests, its end-to-end test driving this build.
  ZUV_REQUIRE_WORKER=1 ZUV_WORKER_BIN="$PWD/$dir/src/cmd/worker" node --test agent-runner/test/
fi
