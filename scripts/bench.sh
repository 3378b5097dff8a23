#!/usr/bin/env bash
# Builds a release build in build-bench/ and measures the speed and memory
# goals, each beside its floor in the same run, printing one table.
#   scripts/bench.sh            every row
#   scripts/bench.sh 2 4        only rows 2 and 4
# Ratios are of medians over several runs, so a busy machine moves both
# sides alike; the whole run takes a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
# jq and tsort are floors, find another; flock serialises the git script's
# config writes; column draws the table.
scripts/setup.sh jq coreutils findutils util-linux bsdextrautils
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DWORKER_BENCH=ON >/dev/null
ninja -C build-bench worker orchestration_bench snapshot_bench dag_bench dag_check \
  events_bench startup_bench output_bench report_bench pool_bench resume_bench launcher_bench \
  sandbox_bench schedule_bench deps_bench >/dev/null

rows=("$@")
[ ${#rows[@]} -gt 0 ] || rows=(1 2 3 4 5 6 7 8 9 10 11 12 13)
bin=build-bench/bench
worker=build-bench/src/cmd/worker
out=$(mktemp)
trap 'rm -f "$out"' EXIT

for row in "${rows[@]}"; do
  echo "row $row…" >&2
  case "$row" in
    1) "$bin/orchestration_bench" "$worker" ;;
    2) "$bin/snapshot_bench" ;;
    3) "$bin/dag_bench" "$bin/dag_check" 1000000 3 ;;
    4) "$bin/events_bench" ;;
    5) "$bin/startup_bench" "$worker" ;;
    6) "$bin/output_bench" "$worker" ;;
    7) "$bin/report_bench" "$worker" ;;
    8) "$bin/pool_bench" "${POOL_BENCH_FILES:-100000}" ;;
    9) "$bin/resume_bench" "$worker" ;;
    10) "$bin/launcher_bench" "$worker" ;;
    11) "$bin/sandbox_bench" "$worker" ;;
    12) "$bin/schedule_bench" ;;
    13) "$bin/deps_bench" "$worker" ;;
    # The real agent CLIs against the fake model API; rows only for the CLIs
    # scripts/install-agent-clis.sh installed.
    14) node bench/resume_tokens/bench.mjs "$worker" ;;
    *) echo "no row $row" >&2; exit 2 ;;
  esac >>"$out"
done

model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo
echo "$(date -u +%Y-%m-%d), $(nproc) CPUs, $model"
{
  printf 'row\tcompared\tworker\tfloor\tratio\tgoal\tresult\n'
  cat "$out"
} | column -t -s $'\t'
