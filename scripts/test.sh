#!/usr/bin/env bash
# Runs every test of a build: unit tests, the page's tests and the tests of the built bundle.
set -euo pipefail
build=${1:-build/debug}
cd "$(dirname "$0")/.."
ctest --test-dir "$build" --output-on-failure --timeout 900 -j "$(nproc 2>/dev/null || echo 2)"
