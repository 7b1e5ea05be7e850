#!/usr/bin/env bash
# Turns a built macOS bundle into one that starts on any Mac of its minimum macOS: refuses one
# whose executables load a library from outside macOS, copies any library they load by run path
# into Contents/Frameworks and re-points the load paths (cmake/bundle_macos.cmake), then signs from
# the inside out, and with a Developer ID also notarizes and staples. Works on the bundle in place:
# make_release.sh hands it a copy.
#
#   tools/release/macos_bundle.sh --bundle STAGED/TARNIK.app [--sign-identity "Developer ID Application: …"]
#       [--notary-profile NAME]
#
# Without --sign-identity the bundle is signed ad hoc: Apple silicon runs no unsigned code, and an
# ad-hoc signature is what the linker gives a local build. With a Developer ID every piece is
# signed with the hardened runtime and a secure timestamp, as notarization requires.
# --notary-profile names credentials stored in the keychain with
# `xcrun notarytool store-credentials NAME`, so no password or key passes through the command line;
# the bundle is submitted, and the ticket stapled to it once Apple accepts it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

die() { echo "macos_bundle: $*" >&2; exit 1; }

bundle= identity= notary_profile=
while (($#)); do
  case $1 in
    --bundle) bundle=${2:?}; shift 2 ;;
    --sign-identity) identity=${2:?}; shift 2 ;;
    --notary-profile) notary_profile=${2:?}; shift 2 ;;
    *) die "unknown argument: $1" ;;
  esac
done
bundle=${bundle%/}
[[ -d $bundle/Contents/MacOS ]] || die "not a bundle: $bundle"
[[ $(uname) == Darwin ]] || die "signing needs a Mac (codesign)"
[[ -z $notary_profile || -n $identity ]] || die "notarization needs a Developer ID (--sign-identity)"

# The libraries are linked in statically (vcpkg), so the executables load only macOS's own. One
# that loads a library from anywhere else on this Mac (a package manager's prefix) was built
# against the build machine and is refused: copying that library in would ship a build for this
# Mac's macOS, not for the bundle's minimum.
for exe in "$bundle"/Contents/MacOS/*; do
  [[ -f $exe ]] || continue
  outside=$(otool -L "$exe" | tail -n +2 | awk '{ print $1 }' | grep -vE '^(/usr/lib/|/System/Library/|@rpath/|@executable_path/|@loader_path/)' || true)
  [[ -z $outside ]] || die "refused $bundle: $(basename "$exe") loads $(paste -sd' ' <<<"$outside"), which is not part of macOS (build with vcpkg's static libraries)"
done
cmake -DBUNDLE="$bundle" -DSEARCH_DIRS="" -P "$root/cmake/bundle_macos.cmake"

# Signing, innermost first: each library, then each helper executable, then the bundle, whose
# signature covers the main executable and seals everything else. (Signing with --deep is not
# used: it would apply one set of options to every piece.)
sign_args=(--force --sign "${identity:--}")
if [[ -n $identity ]]; then sign_args+=(--options runtime --timestamp); fi
is_macho() { [[ $(od -An -tx1 -N4 "$1" | tr -d ' \n') =~ ^(cffaedfe|cefaedfe|feedfacf|feedface|cafebabe|bebafeca)$ ]]; }
if [[ -d $bundle/Contents/Frameworks ]]; then
  while IFS= read -r -d '' lib; do
    if is_macho "$lib"; then codesign "${sign_args[@]}" "$lib"; fi
  done < <(find "$bundle/Contents/Frameworks" -type f -print0)
fi
main=$(/usr/libexec/PlistBuddy -c 'Print :CFBundleExecutable' "$bundle/Contents/Info.plist")
for exe in "$bundle"/Contents/MacOS/*; do
  if [[ -f $exe && $(basename "$exe") != "$main" ]] && is_macho "$exe"; then codesign "${sign_args[@]}" "$exe"; fi
done
codesign "${sign_args[@]}" "$bundle"
codesign --verify --strict --deep --verbose=2 "$bundle"

if [[ -n $notary_profile ]]; then
  zip=$(mktemp -d)/$(basename "$bundle" .app).zip
  ditto -c -k --keepParent "$bundle" "$zip"
  result=$(xcrun notarytool submit "$zip" --keychain-profile "$notary_profile" --wait 2>&1) \
    || die "notarization failed: $result"
  grep -q 'status: Accepted' <<<"$result" || die "notarization did not accept the bundle: $result"
  rm -rf "$(dirname "$zip")"
  xcrun stapler staple "$bundle"
  xcrun stapler validate "$bundle"
fi
signed_by="ad hoc"
[[ -z $identity ]] || signed_by="by $identity"
echo "macos_bundle: $(basename "$bundle") is self-contained and signed $signed_by${notary_profile:+, notarized}"
