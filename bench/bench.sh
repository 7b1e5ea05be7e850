#!/usr/bin/env bash
# make bench: builds the release preset with the local stand-in settings into build/bench (with
# the benchmarks and a signing key of its own for the update benchmarks), then runs
# bench/run_bench.py. Arguments are passed on to run_bench.py (e.g. --runs 11 --only start idle).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
keys=$build/keys
if [[ ! -f $keys/minisign.pub ]]; then
  mkdir -p "$keys"
  minisign -G -W -f -p "$keys/minisign.pub" -s "$keys/minisign.key" >/dev/null
fi
# The release build, pointed at the stand-ins on 127.0.0.1 as the debug preset is.
cmake --preset release -B "$build" -DTARNIK_BUILD_TESTS=OFF -DTARNIK_BUILD_BENCH=ON \
  -DTARNIK_AUTH_BASE_URL=http://127.0.0.1:47610 \
  -DTARNIK_GOOGLE_AUTH_ENDPOINT=http://127.0.0.1:47610/o/oauth2/v2/auth \
  -DTARNIK_GOOGLE_CLIENT_ID=tarnik-dev-client \
  -DTARNIK_UPDATE_MANIFEST_URL=http://127.0.0.1:47611/launcher/portable-latest.json \
  -DTARNIK_UPDATE_PUBLIC_KEY="$(sed -n 2p "$keys/minisign.pub")" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target tarnik-launcher halvorin-desk \
  bench_engine_lines bench_update_verify bare-reference bench_shim xping
# A network namespace of its own, so that the servers of the benchmarks (and the launcher's
# fixed update port) meet nobody else's. Without the rights for one, the host's loopback is used.
if [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec /usr/bin/python3 bench/run_bench.py --build "$0" "$@"' "$build" "$@"
fi
echo "bench: no private network namespace (not root); using the host's loopback" >&2
exec /usr/bin/python3 bench/run_bench.py --build "$build" "$@"
