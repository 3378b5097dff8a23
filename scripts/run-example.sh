#!/usr/bin/env bash
# Builds the worker and shows what it can do.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build worker
./build/src/cmd/worker --help
