#!/usr/bin/env bash
# Builds the worker and runs the example job for real: a small shell project
# in a fresh git repository with a local bare origin, a diamond of four nodes
# with verification commands and a reviewer, carried out by the scripted
# agent-runner in examples/ (no agent account needed). Prints the outcome.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/setup.sh
# A first build takes minutes on a small machine: ninja shows how far it is.
if [ -x build/src/cmd/worker ]; then
  echo "building the worker (bringing build/ up to date)" >&2
else
  echo "building the worker in build/ (a first build takes several minutes)" >&2
fi
cmake -S . -B build -G Ninja >/dev/null
ninja -C build worker >&2

work=$(mktemp -d "${TMPDIR:-/tmp}/worker-example-XXXXXX")
git init -q --bare -b main "$work/origin.git"
cp -R examples/hello/project "$work/hello"
cd "$work/hello"
git init -q -b main
git config user.name "Example" && git config user.email "example@example.com"
git add -A && git commit -q -m "hello: start"
git remote add origin "$work/origin.git" && git push -q -u origin main

echo "running the example job in $work/hello (events: $work/events.ndjson)"
ZUV_AGENT_RUNNER="$here/examples/scripted-runner/index.mjs" \
  "$here/build/src/cmd/worker" run --repo "$work/hello" --dag "$here/examples/hello/dag.json" \
  --no-pr --max-parallel 2 >"$work/events.ndjson"
node "$here/examples/show-run.mjs" "$work/events.ndjson" "$work/hello"
"$here/build/src/cmd/worker" report --out "$work/report.html" "$work/events.ndjson"
echo "report: $work/report.html"
