#!/usr/bin/env bash
# Installs the agent CLIs that the agent-runner drives, at the versions its
# back-ends were checked against, into .agent-clis/ (git-ignored). The
# agent-runner's tests run real turns through them against a local fake API
# server; see docs/agent-runner-internals.md.
#   scripts/install-agent-clis.sh          install what is missing
#   scripts/install-agent-clis.sh --force  reinstall
#   scripts/install-agent-clis.sh <package>@<version>...
#                                          install these instead of the pins
#                                          of the same packages
# ZUV_AGENT_CLIS_DIR names another folder, which the tests then use as well:
# a newer CLI is tried there without touching .agent-clis/ or this file.
# Such a folder that holds the three CLIs is left as it is unless versions
# are given or --force is.
#   ZUV_AGENT_CLIS_DIR=~/clis-next scripts/install-agent-clis.sh @openai/codex@latest
#   ZUV_AGENT_CLIS_DIR=~/clis-next node --test agent-runner/test/real-cli.test.mjs
set -euo pipefail
dir=$(realpath -m -- "${ZUV_AGENT_CLIS_DIR:-$(dirname "$0")/../.agent-clis}")
cd "$(dirname "$0")/.."
pins=(
  @anthropic-ai/claude-code@2.1.347
  @openai/codex@0.177.3
  @google/gemini-cli@0.61.0
)
force=
wanted=()
for arg in "$@"; do
  case "$arg" in
    --force) force=1 ;;
    ?*@*) wanted+=("$arg") ;;
    *) echo "usage: scripts/install-agent-clis.sh [--force] [<package>@<version>...]" >&2; exit 2 ;;
  esac
done
# A package given on the command line replaces its pin.
for w in ${wanted[@]+"${wanted[@]}"}; do
  for i in "${!pins[@]}"; do
    [ "${pins[$i]%@*}" = "${w%@*}" ] && pins[$i]=$w && continue 2
  done
  echo "$w is none of the agent CLIs: ${pins[*]}" >&2
  exit 2
done
stamp="$dir/.pins"
want=$(printf '%s\n' "${pins[@]}")
installed() {
  [ -x "$dir/node_modules/.bin/claude" ] && [ -x "$dir/node_modules/.bin/codex" ] &&
    [ -x "$dir/node_modules/.bin/gemini" ]
}
if [ -z "$force" ] && installed; then
  # .agent-clis/ follows the pins; a folder of one's own, asked for nothing
  # in particular, is used as it is, whatever versions it holds.
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && exit 0
  [ -n "${ZUV_AGENT_CLIS_DIR:-}" ] && [ ${#wanted[@]} -eq 0 ] && exit 0
fi
command -v npm >/dev/null || scripts/setup.sh npm
mkdir -p "$dir"
rm -f "$stamp"
echo "installing agent CLIs into $dir: ${pins[*]}" >&2
# No update checks, telemetry or funding notices from npm itself.
npm install --prefix "$dir" --no-save --no-audit --no-fund --no-update-notifier \
  --loglevel=error "${pins[@]}" >&2
printf '%s\n' "$want" >"$stamp"
