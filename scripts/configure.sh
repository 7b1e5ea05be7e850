#!/usr/bin/env bash
# Configures a build with its preset. Local builds get a development update key of their own
# (made once per build folder, never committed), so the local update host can publish signed
# releases that this build trusts.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-debug}
build=build/$preset
keys=build/devkeys
extra=()
if [[ "$preset" != release ]]; then
  if [[ ! -f $keys/minisign.pub ]]; then
    mkdir -p "$keys"
    minisign -G -W -f -p "$keys/minisign.pub" -s "$keys/minisign.key" >/dev/null
  fi
  extra+=("-DTARNIK_UPDATE_PUBLIC_KEY=$(sed -n 2p "$keys/minisign.pub")")
fi
# The fuzz preset names clang-16; where the system has no clang 16 (Debian 13), the newest of
# 19, 18 and 17, as scripts/setup.sh installs it.
if [[ "$preset" == fuzz ]] && ! command -v clang-16 >/dev/null; then
  for v in 19 18 17; do
    if command -v "clang-$v" >/dev/null; then
      extra+=("-DCMAKE_C_COMPILER=clang-$v" "-DCMAKE_CXX_COMPILER=clang++-$v")
      break
    fi
  done
fi
if [[ ! -f $build/CMakeCache.txt ]] || ((${#extra[@]})); then
  cmake --preset "$preset" "${extra[@]}" >/dev/null
fi
