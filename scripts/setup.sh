#!/usr/bin/env bash
# Installs the packages the build and the tests need, only those missing.
set -euo pipefail
pkgs=(g++ cmake ninja-build pkg-config git nodejs libgtest-dev libgmock-dev
      nlohmann-json3-dev libfmt-dev)
pkgs+=("$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
