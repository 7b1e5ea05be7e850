#!/usr/bin/env bash
# `make clean`: removes build/, but never through a file system mounted below it. A chroot's bound
# /dev, /proc or /sys left there by a killed script would otherwise be emptied on the host.
#
#   scripts/clean.sh [DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
[[ -e $dir || -L $dir ]] || exit 0
target=$(realpath "$dir")

# Every mount point at or below the folder.
mounted=()
if [[ -r /proc/self/mountinfo ]]; then
  # The fifth field is the mount point, with space, tab, newline and backslash as octal escapes.
  while read -r _ _ _ _ point _; do
    point=$(printf '%b' "${point//\\/\\0}")
    [[ $point == "$target" || $point == "$target"/* ]] && mounted+=("$point")
  done </proc/self/mountinfo
else
  # BSD and macOS: "DEVICE on PATH (TYPE, OPTIONS)".
  while IFS= read -r line; do
    point=${line#* on }
    point=${point% (*}
    [[ $point == "$target" || $point == "$target"/* ]] && mounted+=("$point")
  done < <(mount)
fi
if ((${#mounted[@]})); then
  echo "make clean: refusing to remove $dir/: something is mounted below it (${mounted[*]}); unmount it first (umount PATH)" >&2
  exit 1
fi

# Should something be mounted meanwhile, the removal still stays on the folder's own file system.
if rm --version >/dev/null 2>&1; then
  rm -rf --one-file-system -- "$dir"
else
  rm -rfx -- "$dir"
fi
