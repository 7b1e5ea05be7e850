#!/usr/bin/env bash
# `make clean` with a small file system mounted below build/: it refuses with a clear line and
# removes nothing, neither in build/ nor in the mounted file system; once that is unmounted it
# removes build/. Runs on a copy of the Makefile and the clean script in a scratch folder, so the
# real build/ is never touched. Needs root (mount); skipped without it.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null; then
  echo "make_clean_test: skipped (needs root and unshare)"
  exit 0
fi
scratch=$(mktemp -d)
trap 'rm -rf --one-file-system "$scratch"' EXIT
mkdir -p "$scratch/scripts" "$scratch/build/debug/sub/mnt"
cp "$repo/Makefile" "$scratch/"
cp "$repo/scripts/clean.sh" "$scratch/scripts/"
echo keep >"$scratch/build/debug/kept"

# The mount lives in a private mount namespace of this test, so it can never outlive it.
export scratch
unshare --mount --propagation private -- bash -euo pipefail -c '
  fail() { echo "make_clean_test: FAILED: $*" >&2; exit 1; }
  mnt=$scratch/build/debug/sub/mnt
  mount -t tmpfs -o size=1m tarnik-clean-test "$mnt"
  echo "on the mounted file system" >"$mnt/precious"
  status=0
  out=$(make -s -C "$scratch" clean 2>&1) || status=$?
  [[ $status -ne 0 ]] || fail "make clean succeeded while $mnt was mounted"
  grep -q "make clean: refusing to remove build/: something is mounted below it ($mnt)" <<<"$out" ||
    fail "no clear line: $out"
  [[ -f $mnt/precious ]] || fail "the mounted file system was emptied"
  [[ -f $scratch/build/debug/kept ]] || fail "build/ was partly removed"
  umount "$mnt"
  make -s -C "$scratch" clean || fail "make clean failed with nothing mounted"
  [[ ! -e $scratch/build ]] || fail "build/ is still there"
'
echo "make_clean_test: passed"
