#!/usr/bin/env bash
# Checks the C++ files a change touches: their layout with clang-format (.clang-format) and their
# code with clang-tidy (.clang-tidy), both of LLVM 16 (else the newest of 19, 18 and 17, as
# scripts/setup.sh installs them). A change is what the work tree holds beyond HEAD and what HEAD
# holds beyond its upstream branch; when HEAD is not ahead of one (a fresh clone in CI), the last
# commit; in a clone of one commit, every file.
#
#   tools/ci/check_style.sh BUILD_DIR     (BUILD_DIR holds compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: check_style.sh BUILD_DIR}

tool() {
  local v
  for v in 16 19 18 17; do
    if command -v "$1-$v" >/dev/null; then echo "$1-$v"; return; fi
  done
  echo "check_style: $1 (16, or 19, 18 or 17) is missing; run scripts/setup.sh" >&2
  exit 2
}
format=$(tool clang-format)
tidy=$(tool clang-tidy)

if ! git rev-parse --git-dir >/dev/null 2>&1; then
  echo "check_style: not a git work tree; nothing to compare with"
  exit 0
fi
# The upstream when HEAD is ahead of it; else the last commit (a fresh clone, as in CI, is level
# with its upstream); else nothing to compare with.
base=$(git rev-parse -q --verify '@{upstream}' 2>/dev/null || true)
if [[ -z $base || $(git rev-list --count "$base..HEAD" 2>/dev/null || echo 0) == 0 ]]; then
  base=$(git rev-parse -q --verify HEAD~1 2>/dev/null || true)
fi
if [[ -n $base ]]; then
  changed=$( { git diff --name-only --diff-filter=ACMR "$base" HEAD; git diff --name-only --diff-filter=ACMR HEAD; } |
    grep -E '\.(cpp|hpp|mm)$' | sort -u || true)
else
  # A clone with one commit and no upstream (a shallow CI checkout) cannot tell what changed:
  # every file is checked.
  changed=$(git ls-files '*.cpp' '*.hpp' '*.mm')
fi
status=0
for f in $changed; do
  [[ -f $f ]] || continue
  if ! "$format" --dry-run -Werror --style=file "$f" 2>/dev/null; then
    echo "check_style: $f is not laid out as .clang-format says ($format -i $f)"
    status=1
  fi
done
# clang-tidy reads a file as the build compiles it; headers are checked through the files that
# include them, and Objective-C++ is left to the Mac's compiler.
sources=$(grep -E '\.cpp$' <<<"$changed" || true)
# The build's flags are GCC's: clang 16 names C++23 "c++2b", and with libstdc++ 12 it offers
# std::expected only when told that it has C++20's concepts (it reports an older value).
tidy_args=(--extra-arg=-std=c++2b)
if [[ $tidy == clang-tidy-16 ]]; then
  tidy_args+=(--extra-arg=-D__cpp_concepts=202002L --extra-arg=-Wno-builtin-macro-redefined --extra-arg=-Wno-macro-redefined)
fi
# The files the build compiles, checked side by side; each one's findings are printed whole.
compiled=()
for f in $sources; do
  [[ -f $f ]] || continue
  grep -q "\"file\": \"$PWD/$f\"" "$build/compile_commands.json" 2>/dev/null && compiled+=("$f")
done
if ((${#compiled[@]})); then
  export tidy build
  export tidy_joined="${tidy_args[*]}"
  printf '%s\0' "${compiled[@]}" | xargs -0 -n 1 -P "$(nproc 2>/dev/null || echo 2)" bash -c '
    read -r -a args <<<"$tidy_joined"
    if ! out=$("$tidy" -p "$build" --quiet "${args[@]}" "$0" 2>&1); then
      printf "%s\ncheck_style: clang-tidy finds faults in %s\n" "$out" "$0"
      exit 1
    fi' || status=1
fi
exit "$status"
