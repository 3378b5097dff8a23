#!/usr/bin/env bash
# Installs the agent CLIs that the agent-runner drives, at the versions its
# back-ends were checked against, into .agent-clis/ (git-ignored). The
# agent-runner's tests run real turns through them against a local fake API
# server; see docs/agent-runner-internals.md.
#   scripts/install-agent-clis.sh          install what is missing
#   scripts/install-agent-clis.sh --force  reinstall
set -euo pipefail
cd "$(dirname "$0")/.."
dir=.agent-clis
pins=(
  @anthropic-ai/claude-code@2.1.347
  @openai/codex@0.177.3
  @google/gemini-cli@0.61.0
)
stamp="$dir/.pins"
want=$(printf '%s\n' "${pins[@]}")
if [ "${1:-}" != --force ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] &&
   [ -x "$dir/node_modules/.bin/claude" ] && [ -x "$dir/node_modules/.bin/codex" ] &&
   [ -x "$dir/node_modules/.bin/gemini" ]; then
  exit 0
fi
command -v npm >/dev/null || scripts/setup.sh npm
mkdir -p "$dir"
rm -f "$stamp"
echo "installing agent CLIs into $dir: ${pins[*]}" >&2
# No update checks, telemetry or funding notices from npm itself.
npm install --prefix "$dir" --no-save --no-audit --no-fund --no-update-notifier \
  --loglevel=error "${pins[@]}" >&2
printf '%s\n' "$want" >"$stamp"
