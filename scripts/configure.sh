#!/usr/bin/env bash
# Configures a build with its preset. Local builds get development update keys of their own
# (made once, never committed), so the local update host can publish signed releases that this
# build trusts: minisign.key, the channel's key, and minisign-next.key, the key a channel moving
# to a new signing key would sign with next. Local builds trust both, as a real build does while
# the channel moves from one key to the next (README, "Moving to a new update key").
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-debug}
build=build/$preset
keys=build/devkeys
extra=()
if [[ "$preset" != release ]]; then
  for name in minisign minisign-next; do
    if [[ ! -f $keys/$name.pub ]]; then
      mkdir -p "$keys"
      minisign -G -W -f -p "$keys/$name.pub" -s "$keys/$name.key" >/dev/null
    fi
  done
  extra+=("-DTARNIK_UPDATE_PUBLIC_KEY=$(sed -n 2p "$keys/minisign.pub"),$(sed -n 2p "$keys/minisign-next.pub")")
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
