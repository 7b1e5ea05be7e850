#!/usr/bin/env bash
# Publishes a built launcher bundle to an update folder, laid out as the update host serves it:
#
#   OUT/launcher/<Name>-<version>[-linux].tar.gz          the bundle, Name.app at the archive's top level
#   OUT/launcher/<Name>-<version>[-linux].tar.gz.sha256   its SHA-256 digest
#   OUT/launcher/<Name>-<version>[-linux].tar.gz.minisig  its minisign signature (pre-hashed)
#   OUT/launcher/portable-latest.json                     the manifest the launcher reads
#
# Usage:
#   tools/release/make_release.sh --bundle build/debug/TARNIK.app --key build/devkeys/minisign.key \
#       --base-url http://127.0.0.1:47611/launcher/ --out build/update-site [--version 0.1.112] \
#       [--platform mac|linux] [--sign-identity "Developer ID Application: …" --notary-profile NAME | --ad-hoc] \
#       [--rollout-hours H [--rollout-start 2027-01-02T16:00:00Z]] [--notes DIR] [--expires-days 14] [--deltas 3]
#   tools/release/make_release.sh --pause|--resume --key KEY --out build/update-site [--version 0.1.112] [--expires-days 14]
#   tools/release/make_release.sh --resign --key KEY --out build/update-site [--expires-days 14]
#
# The manifest is signed too: OUT/launcher/portable-latest.json.minisig is the pre-hashed minisign
# signature of the manifest's exact bytes, made with --key, and the manifest carries an "expires"
# member (RFC 3339, UTC; --expires-days after publication, 14 by default). Launchers refuse a
# manifest without a signature by a key they trust, and install nothing from one whose expiry has
# passed: a stale cache or a frozen mirror cannot keep them on an old version. A channel must
# therefore be signed again before its expiry, even when nothing new is published: --resign signs
# the current manifest again with a new expiry and touches nothing else (run it from a scheduled
# job, say weekly with the default of 14 days). --pause and --resume sign the manifest they write.
# The signature's trusted comment only tells people what was signed; launchers read nothing from it.
#
# Deltas (--deltas N, 3 by default, 0 for none): beside the full archive, a delta from each of the
# N newest earlier versions of the same platform whose full archive lies in OUT/launcher
# (<Name>-<version>[-linux]-from-<old>.delta, with its .sha256 and .minisig; make_delta.py). A
# launcher of such a version downloads the delta, rebuilds the new bundle from its own files and
# checks every file against the delta's signed listing, and falls back to the full archive when
# anything on that way fails. The manifest lists them as "macDeltas" or "linuxDeltas":
# [{"from", "url", "sha256", "signature"}]; each signature's trusted comment names the version,
# the delta's file and the version it is made from ("version:0.1.112 file:… from:0.1.111").
#
# A staged rollout (--rollout-hours H): launchers take the version on their own over H hours from
# its publication (or from --rollout-start, an RFC 3339 time in UTC), each install at a place in
# line it drew at random and keeps to itself; a press on the pill takes it at any time. Without it,
# or with H = 0, every launcher takes the version at its next check. --pause stops launchers that
# have not taken the published version yet from taking it on their own (the pill still does), and
# --resume lets the rollout go on where it stands; both only rewrite the manifest in OUT (--version
# names the version meant, and is refused when the manifest publishes another). A pause is undone
# by --resume, or by publishing a newer version.
#
# Release notes (--notes DIR): one file per locale of the page (ko.txt, en.txt, ja.txt, zh-tw.txt,
# zh-cn.txt, vi.txt, th.txt, id.txt, ms.txt), plain UTF-8 text of at most 2,000 characters each
# (release_notes.py). Publishing the other platform of the same version keeps the rollout and the
# notes already in the manifest unless they are given again.
#
# Nothing is published that could not update itself: the key the bundle verifies updates with
# (read from its launcher executable, update_key.py) must be the public half of --key. A bundle
# built without a key, or with another one, would install and then refuse every release after it.
#
# Nothing is published that would not start: the bundle is checked first (check_bundle.py: on
# macOS every library loads from inside the bundle or from macOS itself, each has an arm64 slice
# and needs no newer macOS than LSMinimumSystemVersion, and on a Mac the signature verifies; on
# Linux every library the executables need is found on this system). A refusal names the file and
# the reason. On a Mac a macOS bundle is first made self-contained and signed, in a copy
# (macos_bundle.sh).
#
# A macOS release for users is signed with --sign-identity (a Developer ID Application identity in
# the keychain), with the hardened runtime and a secure time stamp, notarized with --notary-profile
# (keychain credentials of `xcrun notarytool store-credentials`) and stapled; it is then checked as
# Gatekeeper will check it after a download (`codesign --verify --deep --strict`, `spctl --assess
# --type execute`, `xcrun stapler validate`) and nothing is published if any check fails.
# Gatekeeper refuses to open a downloaded app that is signed ad hoc, or by a Developer ID without
# notarization, so a macOS bundle is published without both only when --ad-hoc asks for it by
# name, for testing; the tool then warns that the release will not open on other Macs. (On Linux
# nothing can sign: a macOS bundle goes out as linked, and only with --ad-hoc.)
#
# One manifest serves both platforms: a macOS bundle is published as "mac", "macSha256" and
# "macSignature", a Linux bundle as "linux", "linuxSha256" and "linuxSignature" (its archive name
# ends in "-linux"). The platform is read from the bundle's launcher executable (Mach-O or ELF)
# unless --platform names it. The other platform's members of a manifest already in OUT are kept,
# so publish both platforms with the same version; the tool warns when the other platform's
# archive is signed for another version.
#
# --base-url is where the archive will be downloaded from (the manifest's member is that URL
# followed by the archive's name). The version is the one the bundle was built as: its launcher
# executable carries it as a mark ("TARNIK-VERSION:0.1.112" and a NUL), and on macOS Info.plist's
# CFBundleShortVersionString, when there is one, must say the same. --version, when given, must
# be that version too: a launcher installed from a bundle published under another version reports
# its own, and would take the release for an update again at every check. A bundle without the
# mark is refused. Only plain MAJOR.MINOR.PATCH versions are published (digits, no leading zeros):
# the launcher compares versions number by number and counts "0.2.0-beta" as 0.2.0.0, so
# pre-release and build suffixes would not be ordered as they read. An archive smaller than the
# launcher accepts (1,000,000 bytes for macOS, 100,000 for Linux) is refused too.
#
# The signature's trusted comment names the version and the archive ("version:0.1.112
# file:TARNIK-0.1.112.tar.gz"); the launcher refuses an archive signed for another version than the
# manifest names. The secret key's password, if it has one, is asked by minisign. When a public key
# lies beside the secret key (minisign.pub next to minisign.key), the signature is checked with it
# before publishing.
set -euo pipefail
tools_dir=$(cd "$(dirname "$0")" && pwd)

die() { echo "make_release: $*" >&2; exit 1; }

# On a Mac, a macOS bundle is published as a self-contained, signed copy made in $1; prints the
# copy's path. Elsewhere nothing can sign it, so the bundle goes out as built (the checks below
# still refuse one that loads from outside itself).
prepare_mac_bundle() {
  local stage=$1/stage
  if [[ $(uname) != Darwin ]]; then
    [[ -z $sign_identity && -z $notary_profile ]] || die "signing and notarization need a Mac (codesign, notarytool)"
    echo "$bundle"
    return
  fi
  mkdir -p "$stage"
  ditto "$bundle" "$stage/$(basename "$bundle")"
  local args=(--bundle "$stage/$(basename "$bundle")")
  [[ -z $sign_identity ]] || args+=(--sign-identity "$sign_identity")
  [[ -z $notary_profile ]] || args+=(--notary-profile "$notary_profile")
  "$tools_dir/macos_bundle.sh" "${args[@]}" >&2 || die "could not make $bundle self-contained and signed; nothing was published"
  [[ $ad_hoc == 1 ]] || assess_like_gatekeeper "$stage/$(basename "$bundle")"
  echo "$stage/$(basename "$bundle")"
}

# The checks Gatekeeper makes of a downloaded app at its first open: the signature seals every
# file (strictly, nested code included), the system's policy accepts the app as a notarized
# Developer ID app, and the notarization ticket is stapled to it, so that the check holds offline.
assess_like_gatekeeper() {
  local app=$1 said
  said=$(codesign --verify --deep --strict --verbose=2 "$app" 2>&1) \
    || die "refused $app: its signature does not verify (codesign --verify --deep --strict): $said; nothing was published"
  said=$(spctl --assess --type execute --verbose=4 "$app" 2>&1) \
    || die "refused $app: Gatekeeper would not open it (spctl --assess --type execute): $said; nothing was published"
  said=$(xcrun stapler validate "$app" 2>&1) \
    || die "refused $app: no valid notarization ticket is stapled to it (stapler validate): $said; nothing was published"
  echo "make_release: $(basename "$app") passes Gatekeeper's checks (signature, assessment, stapled ticket)" >&2
}

# A macOS release is either made for users (a Developer ID and notarization) or asked for by name
# as an ad hoc one for testing, which Gatekeeper refuses on every Mac it is downloaded to.
choose_mac_signing() {
  if [[ $ad_hoc == 1 ]]; then
    [[ -z $sign_identity && -z $notary_profile ]] || die "--ad-hoc cannot be combined with --sign-identity or --notary-profile"
    echo "make_release: warning: this macOS release is signed ad hoc, for testing: macOS will refuse to open it on any other Mac it is downloaded to (Gatekeeper accepts only Developer ID apps that Apple has notarized). Publish it only on a test channel." >&2
    return
  fi
  [[ -n $sign_identity && -n $notary_profile ]] && return
  if [[ -n $sign_identity ]]; then
    die "refused: a macOS release signed by a Developer ID must also be notarized (--notary-profile NAME, credentials stored with \`xcrun notarytool store-credentials NAME\`): Gatekeeper refuses to open an app that is not; nothing was published"
  fi
  die "refused: a macOS release for users needs --sign-identity \"Developer ID Application: …\" and --notary-profile NAME (see README, \"Releasing for macOS\"); for testing only, ask for an ad hoc release with --ad-hoc, which will not open on other Macs; nothing was published"
}

# Refuses a version that is not plain MAJOR.MINOR.PATCH. The launcher splits a version at ".", "-"
# and "+" and compares the pieces as numbers, a piece that is not one counting as 0: "0.2.0-beta"
# is 0.2.0.0 to it, newer than 0.1.112 yet no older than 0.2.0, so a launcher on a pre-release
# would never take the release that follows it.
require_plain_version() {
  local shown=$1
  [[ $1 =~ ^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$ ]] && return
  [[ $1 =~ ^[[:graph:]]+$ ]] || shown=$(printf %q "$1")
  die "refused version $shown: only plain MAJOR.MINOR.PATCH versions are published (digits, no leading zeros, no \"v\", no pre-release or build suffix). The launcher compares versions number by number and would not order any other form as it reads (it counts 0.2.0-beta as 0.2.0.0, so 0.2.0 would not count as newer than 0.2.0-beta), so pre-releases are not published on this channel; nothing was published"
}

# Refuses, naming each file and reason, a bundle that would not start; publishes nothing then.
check_bundle_starts() {
  local rc=0
  python3 "$tools_dir/check_bundle.py" --platform "$platform" "$bundle" || rc=$?
  case $rc in
    0) ;;
    1) die "refused $bundle: it would not start (see above); nothing was published" ;;
    *) die "could not check $bundle (see above); nothing was published" ;;
  esac
}

bundle= key= base_url= out= version= platform= sign_identity= notary_profile= ad_hoc=0
rollout_hours= rollout_start= notes_dir= pause= resign=0 expires_days=14 delta_count=3
while (($#)); do
  case $1 in
    --rollout-hours) rollout_hours=${2:?}; shift 2 ;;
    --rollout-start) rollout_start=${2:?}; shift 2 ;;
    --notes) notes_dir=${2:?}; shift 2 ;;
    --pause) pause=true; shift ;;
    --resign) resign=1; shift ;;
    --expires-days) expires_days=${2:?}; shift 2 ;;
    --deltas) delta_count=${2:?}; shift 2 ;;
    --resume) pause=false; shift ;;
    --ad-hoc) ad_hoc=1; shift ;;
    --sign-identity) sign_identity=${2:?}; shift 2 ;;
    --notary-profile) notary_profile=${2:?}; shift 2 ;;
    --bundle) bundle=${2:?}; shift 2 ;;
    --key) key=${2:?}; shift 2 ;;
    --base-url) base_url=${2:?}; shift 2 ;;
    --out) out=${2:?}; shift 2 ;;
    --version) version=${2:?}; shift 2 ;;
    --platform) platform=${2:?}; shift 2 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done
[[ $expires_days =~ ^[1-9][0-9]{0,3}$ ]] \
  || die "refused --expires-days $(printf %q "$expires_days"): give a whole number of days from 1 up, such as 14"
[[ $delta_count =~ ^[0-9]{1,2}$ ]] || die "refused --deltas $(printf %q "$delta_count"): give a number of versions, such as 3 (0 for none)"

# Signs the manifest at $1 (in a folder of the site) as it will be published: its "expires" member
# set --expires-days from now, the exact bytes signed with --key into $1.minisig, that signature
# checked with the public key beside --key when there is one. Then both take their place as
# portable-latest.json and its .minisig in $2, the signature first: a launcher that reads between
# the two moves sees a pair that does not match, refuses it like any unsigned manifest, and takes
# the new one at its next check.
sign_and_place_manifest() {
  local file=$1 dest=$2 expires told version_told
  told=$(python3 - "$file" "$expires_days" <<'PY'
import datetime, json, os, sys
path, days = sys.argv[1], int(sys.argv[2])
with open(path, encoding="utf-8") as f:
    manifest = json.load(f)
expires = (datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
           + datetime.timedelta(days=days)).strftime("%Y-%m-%dT%H:%M:%SZ")
manifest["expires"] = expires
with open(path, "w", encoding="utf-8") as f:
    json.dump(manifest, f, indent=2, ensure_ascii=False)
    f.write("\n")
os.chmod(path, 0o644)
print(expires, manifest.get("version", "?"))
PY
) || die "could not set the expiry of the manifest; nothing was changed"
  read -r expires version_told <<<"$told"
  minisign -S -s "$key" -m "$file" -x "$file.minisig" \
    -t "portable-latest.json of version $version_told, good until $expires" >/dev/null \
    || die "could not sign the manifest with $key; nothing was changed"
  local algorithm
  algorithm=$(sed -n 2p "$file.minisig" | base64 -d 2>/dev/null | head -c 2)
  [[ $algorithm == ED ]] || die "minisign made a legacy signature of the manifest; a pre-hashed one is needed (minisign 0.10 or newer)"
  local pub_beside
  pub_beside="$(dirname "$key")/$(basename "$key" .key).pub"
  if [[ -f $pub_beside ]]; then
    minisign -V -H -q -p "$pub_beside" -m "$file" -x "$file.minisig" \
      || die "the manifest's signature does not verify with $pub_beside; nothing was changed"
  fi
  mv -f "$file.minisig" "$dest/portable-latest.json.minisig"
  mv -f "$file" "$dest/portable-latest.json"
  echo "$expires"
}

# --pause, --resume and --resign change the published manifest only: nothing is built, signed or
# uploaded but the manifest and its signature, which replace the old ones at once.
if [[ -n $pause || $resign == 1 ]]; then
  [[ -n $out && -n $key ]] || die "--out and --key are required (see --help)"
  [[ -z $pause || $resign == 0 ]] || die "--resign cannot be combined with --pause or --resume"
  [[ -z $bundle && -z $base_url && -z $rollout_hours && -z $rollout_start && -z $notes_dir ]] \
    || die "--pause, --resume and --resign take only --key, --out, --version and --expires-days"
  [[ -f $key ]] || die "no secret key file: $key"
  command -v minisign >/dev/null || die "minisign is not installed (scripts/setup.sh installs it)"
  manifest_file="$out/launcher/portable-latest.json"
  [[ -f $manifest_file ]] || die "no manifest to change: $manifest_file"
  staged=$(mktemp "$out/launcher/.portable-latest.XXXXXX")
  trap 'rm -f "$staged" "$staged.minisig"' EXIT
  told_version=$(python3 - "$manifest_file" "${pause:-keep}" "$version" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$staged" <<'PY'

import json, sys
path, pause, meant, now, staged = sys.argv[1:]
try:
    with open(path, encoding="utf-8") as f:
        manifest = json.load(f)
except (OSError, ValueError) as e:
    sys.exit(f"make_release: cannot read the manifest {path}: {e}")
if not isinstance(manifest, dict) or not isinstance(manifest.get("version"), str):
    sys.exit(f"make_release: {path} is not a manifest (no version)")
version = manifest["version"]
if meant and meant != version:
    sys.exit(f"make_release: refused: {path} publishes {version}, not {meant}; nothing was changed")
if pause != "keep":
    paused = pause == "true"
    rollout = manifest.get("rollout")
    if rollout is None:
        if not paused:
            sys.exit(f"make_release: {version} is not paused; nothing was changed")
        # A version published without a rollout is paused as one that reached everyone at once.
        rollout = {"start": now, "hours": 0}
    elif not isinstance(rollout, dict):
        sys.exit(f"make_release: the rollout in {path} is not an object; nothing was changed")
    elif not paused and not rollout.get("paused"):
        sys.exit(f"make_release: {version} is not paused; nothing was changed")
    rollout["paused"] = paused
    manifest["rollout"] = rollout
with open(staged, "w", encoding="utf-8") as f:
    json.dump(manifest, f, indent=2, ensure_ascii=False)
    f.write("\n")
print(version)
PY
) || exit 1
  expires=$(sign_and_place_manifest "$staged" "$out/launcher")
  case ${pause:-resign} in
    true) echo "make_release: paused the rollout of $told_version in $manifest_file (signed, good until $expires)" ;;
    false) echo "make_release: resumed the rollout of $told_version in $manifest_file (signed, good until $expires)" ;;
    *) echo "make_release: signed $manifest_file ($told_version) again, good until $expires" ;;
  esac
  exit 0
fi

[[ -n $bundle && -n $key && -n $base_url && -n $out ]] || die "--bundle, --key, --base-url and --out are required (see --help)"
# The rollout and the notes are checked before anything is built or signed.
if [[ -n $rollout_start && -z $rollout_hours ]]; then die "--rollout-start needs --rollout-hours"; fi
if [[ -n $rollout_hours ]]; then
  [[ $rollout_hours =~ ^(0|[1-9][0-9]{0,5})(\.[0-9]{1,3})?$ ]] \
    || die "refused --rollout-hours $(printf %q "$rollout_hours"): give the hours as a number from 0 up, such as 24 or 1.5"
  if [[ -z $rollout_start ]]; then rollout_start=$(date -u +%Y-%m-%dT%H:%M:%SZ); fi
  python3 - "$rollout_start" <<'PY' || die "refused --rollout-start $(printf %q "$rollout_start"): give an RFC 3339 time in UTC, such as 2027-01-02T16:00:00Z"
import datetime, re, sys
t = sys.argv[1]
m = re.fullmatch(r"(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|\+00:00)", t)
if not m:
    sys.exit(1)
try:
    datetime.datetime(*map(int, m.groups()[:6]))
except ValueError:
    sys.exit(1)
PY
fi
if [[ -n $notes_dir ]]; then
  python3 "$tools_dir/release_notes.py" "$notes_dir" >/dev/null \
    || die "refused the release notes in $notes_dir (see above); nothing was published"
fi
bundle=${bundle%/}
[[ -d $bundle && $bundle == *.app ]] || die "not a bundle folder ending in .app: $bundle"
[[ -f $key ]] || die "no secret key file: $key"
command -v minisign >/dev/null || die "minisign is not installed (scripts/setup.sh installs it)"

if [[ -n $version ]]; then require_plain_version "$version"; fi

executable="$bundle/Contents/MacOS/tarnik-launcher"
if [[ -z $platform ]]; then
  [[ -f $executable ]] || die "no $executable to tell the platform from; give --platform mac or linux"
  magic=$(od -An -tx1 -N4 "$executable" | tr -d ' \n')
  case $magic in
    7f454c46) platform=linux ;;
    cffaedfe|cefaedfe|feedfacf|feedface|cafebabe|bebafeca) platform=mac ;;
    *) die "$executable is neither a Mach-O nor an ELF executable; give --platform mac or linux" ;;
  esac
fi
# The size floor is the launcher's own (kMinMacArchiveSize and kMinLinuxArchiveSize in
# src/update/download.hpp): it takes anything smaller for an error page or a cut-off download.
case $platform in
  mac) member=mac other=linux suffix= floor=1000000 ;;
  linux) member=linux other=mac suffix=-linux floor=100000 ;;
  *) die "unknown platform: $platform (mac or linux)" ;;
esac

# The version the bundle was built as, before anything of it is touched.
[[ -f $executable ]] || die "refused $bundle: it has no launcher executable ($executable) to tell its version from; nothing was published"
plist=
if [[ $platform == mac && -f $bundle/Contents/Info.plist ]]; then plist="$bundle/Contents/Info.plist"; fi
# One line "mark V" for each distinct mark in the launcher (a universal executable holds one per
# architecture), and "plist V" when Info.plist gives a CFBundleShortVersionString. A mark is the
# prefix, a version's characters and a NUL, so nothing else in the executable passes for one.
told=$(python3 - "$executable" "$plist" <<'PY'
import plistlib, re, sys
executable, plist = sys.argv[1:]
with open(executable, "rb") as f:
    data = f.read()
for mark in sorted({m.group(1).decode() for m in re.finditer(rb"TARNIK-VERSION:([0-9A-Za-z.+-]{1,64})\0", data)}):
    print("mark", mark)
if plist:
    try:
        with open(plist, "rb") as f:
            info = plistlib.load(f)
    except (OSError, ValueError, plistlib.InvalidFileException):
        info = None  # check_bundle.py refuses an unreadable Info.plist, naming it
    if isinstance(info, dict) and "CFBundleShortVersionString" in info:
        given = info["CFBundleShortVersionString"]
        safe = isinstance(given, str) and re.fullmatch(r"[0-9A-Za-z.+-]{1,64}", given)
        print("plist", given if safe else ascii(given))
PY
) || die "could not read the version mark of $executable (see above); nothing was published"
marks=$(sed -n 's/^mark //p' <<<"$told")
case $(grep -c . <<<"$marks" || true) in
  0) die "refused $bundle: its launcher ($executable) carries no version mark (TARNIK-VERSION:), so the version it was built as cannot be told; build it again from these sources; nothing was published" ;;
  1) built_as=$marks ;;
  *) die "refused $bundle: its launcher ($executable) carries several version marks ($(paste -sd' ' <<<"$marks")); nothing was published" ;;
esac
if grep -q '^plist ' <<<"$told"; then
  plist_version=$(sed -n 's/^plist //p' <<<"$told")
  [[ $plist_version == "$built_as" ]] \
    || die "refused $bundle: its Info.plist gives CFBundleShortVersionString $plist_version, but its launcher was built as $built_as; nothing was published"
fi
if [[ -z $version ]]; then
  version=$built_as
  require_plain_version "$version"
elif [[ $version != "$built_as" ]]; then
  die "refused --version $version: $bundle was built as $built_as (the version mark in its launcher), which is the version it reports once installed; nothing was published"
fi

# The key the bundle verifies its own updates with, as its launcher was built with it. A bundle
# whose key is not the public half of the signing key (or that has none) would install, and then
# refuse every release after it: its users would be left on it for good.
told_keys=$(python3 "$tools_dir/update_key.py" "$executable") \
  || die "refused $bundle: the update key of its launcher ($executable) cannot be read (see above); nothing was published"
compiled_keys=$(awk '{print $2}' <<<"$told_keys" | sort -u)
pub="$(dirname "$key")/$(basename "$key" .key).pub"
signing_public=
if [[ -f $pub ]]; then signing_public=$(sed -n 2p "$pub"); fi
build_with="build it again with -DTARNIK_UPDATE_PUBLIC_KEY=\"${signing_public:-<the public key of $key>}\""
case $compiled_keys in
  *\?*) die "refused $bundle: its launcher ($executable) carries no update key section, so the key it verifies updates with cannot be told; $build_with from these sources; nothing was published" ;;
  -) die "refused $bundle: it was built without an update key (TARNIK_UPDATE_PUBLIC_KEY was empty), so it could never verify an update: its users would stay on this release for good; $build_with; nothing was published" ;;
esac
[[ $(grep -c . <<<"$compiled_keys") == 1 ]] \
  || die "refused $bundle: the slices of its launcher ($executable) carry different update keys ($(paste -sd' ' <<<"$compiled_keys")); nothing was published"
compiled_key=$compiled_keys
# A launcher may trust several keys (while the channel moves from one signing key to the next);
# the one this release is signed with must be among them.
IFS=, read -r -a trusted_keys <<<"$compiled_key"
refuse_other_key() {
  die "refused $bundle: it was built to verify updates with the key(s) $compiled_key, none of which is the public half of $key: it could never verify the release after it; $build_with; nothing was published"
}
trusts_signing_key() {
  local k
  for k in "${trusted_keys[@]}"; do [[ $k == "$1" ]] && return 0; done
  return 1
}
if [[ -n $signing_public ]] && ! trusts_signing_key "$signing_public"; then refuse_other_key; fi
# Verifies $2 (a .minisig) of $1 with one of the trusted keys.
verifies_with_trusted_key() {
  local k
  for k in "${trusted_keys[@]}"; do
    minisign -V -H -q -P "$k" -m "$1" -x "$2" >/dev/null 2>&1 && return 0
  done
  return 1
}

# A Linux bundle carries what the desktop needs, as the build lays it out in Contents/Resources/linux:
# the desktop entry, the icon set in the hicolor sizes, and the per-user install script that puts
# the bundle under the user's data folder and the entry and icons under ~/.local/share. Put in
# from the sources here, so that no Linux release goes out without them.
add_linux_desktop_files() {
  local source dest icon size
  source="$(cd "$(dirname "$0")/../.." && pwd)/config"
  dest="$1/Contents/Resources/linux"
  mkdir -p "$dest"
  cp "$source/linux/tarnik-launcher.desktop" "$dest/tarnik-launcher.desktop"
  cp "$source/linux/install.sh" "$dest/install.sh"
  chmod 755 "$dest/install.sh"
  for icon in "$source"/icons/hicolor/*/apps/tarnik-launcher.png; do
    size=$(basename "$(dirname "$(dirname "$icon")")")
    mkdir -p "$dest/icons/hicolor/$size/apps"
    cp "$icon" "$dest/icons/hicolor/$size/apps/tarnik-launcher.png"
  done
}
if [[ $platform == linux ]]; then add_linux_desktop_files "$bundle"; fi

name=$(basename "$bundle")
archive_name="${name%.app}-$version$suffix.tar.gz"
dest="$out/launcher"
mkdir -p "$dest"
work=$(mktemp -d "$dest/.release.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [[ $platform == mac ]]; then
  choose_mac_signing
  bundle=$(prepare_mac_bundle "$work")
elif [[ $ad_hoc == 1 || -n $sign_identity || -n $notary_profile ]]; then
  die "--ad-hoc, --sign-identity and --notary-profile are for macOS bundles; $bundle is a $platform one"
fi
check_bundle_starts

# The bundle at the archive's top level, owned by nobody in particular.
tar_owner=(--owner=0 --group=0 --numeric-owner)
tar --version 2>/dev/null | grep -q GNU || tar_owner=(--uid 0 --gid 0)
# macOS's tar would add an AppleDouble file (._Name) beside each file with extended attributes; the
# launcher refuses an archive with anything but the bundle at its top.
COPYFILE_DISABLE=1 tar -C "$(dirname "$bundle")" "${tar_owner[@]}" -czf "$work/$archive_name" "$name"
size=$(wc -c <"$work/$archive_name" | tr -d ' ')
((size >= floor)) || die "refused $archive_name: it is $size bytes, under the $floor bytes a $platform launcher accepts (anything smaller is taken for an error page or a cut-off download); nothing was published"
# The launcher refuses an archive whose files add up to more than four times its own size (and
# more than 4 GiB in any case): that is how it tells a compression bomb.
unpacked=$(python3 -c '
import os, stat, sys
total = 0
for top, dirs, files in os.walk(sys.argv[1]):
    for name in files:
        st = os.lstat(os.path.join(top, name))
        if stat.S_ISREG(st.st_mode):
            total += st.st_size
print(total)' "$bundle")
cap=$((4 * size < 4294967296 ? 4 * size : 4294967296))
((unpacked <= cap)) || die "refused $archive_name: its files add up to $unpacked bytes, more than the $cap bytes (four times the archive, at most 4 GiB) a launcher unpacks; nothing was published"

# The SHA-256 of file $1, in lower-case hexadecimal (coreutils on Linux, shasum on a Mac).
sha256_of() {
  if command -v sha256sum >/dev/null; then sha256sum "$1" | cut -d' ' -f1; else shasum -a 256 "$1" | cut -d' ' -f1; fi
}
digest=$(sha256_of "$work/$archive_name")
echo "$digest  $archive_name" >"$work/$archive_name.sha256"

# The trusted comment is covered by the global signature: the launcher reads the version from it
# and refuses the archive when the manifest names another one.
minisign -S -s "$key" -m "$work/$archive_name" -x "$work/$archive_name.minisig" \
  -t "version:$version file:$archive_name" >/dev/null
# The launcher accepts only signatures over the archive's digest ("ED"), never legacy ones.
algorithm=$(sed -n 2p "$work/$archive_name.minisig" | base64 -d 2>/dev/null | head -c 2)
[[ $algorithm == ED ]] || die "minisign made a legacy signature; a pre-hashed one is needed (minisign 0.10 or newer)"
if [[ -f $pub ]]; then
  minisign -V -H -q -p "$pub" -m "$work/$archive_name" -x "$work/$archive_name.minisig" \
    || die "the signature does not verify with $pub"
fi
# Whatever lies beside the secret key: the signature must verify with the key the bundle has.
verifies_with_trusted_key "$work/$archive_name" "$work/$archive_name.minisig" || refuse_other_key

# The deltas from the newest earlier versions of this platform whose full archives were published
# here. Each is signed like the archive, its trusted comment naming the version it is made from.
deltas_file="$work/deltas.json"
echo "[]" >"$deltas_file"
if ((delta_count > 0)); then
  earlier=$(python3 - "$dest" "${name%.app}" "$suffix" "$version" "$delta_count" <<'PY'
import os, re, sys
folder, stem, suffix, version, count = sys.argv[1:]
pattern = re.compile(re.escape(stem) + r"-((?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*))" + re.escape(suffix) + r"\.tar\.gz")
key = lambda v: tuple(int(p) for p in v.split("."))
found = [m.group(1) for f in os.listdir(folder) if (m := pattern.fullmatch(f))]
older = sorted((v for v in found if key(v) < key(version)), key=key, reverse=True)[: int(count)]
print("\n".join(older))
PY
)
  for old in $earlier; do
    delta_name="${name%.app}-$version$suffix-from-$old.delta"
    python3 "$tools_dir/make_delta.py" --old-archive "$dest/${name%.app}-$old$suffix.tar.gz" \
      --new-archive "$work/$archive_name" --from "$old" --version "$version" --out "$work/$delta_name" \
      || die "could not make the delta from $old (see above); nothing was published"
    delta_digest=$(sha256_of "$work/$delta_name")
    echo "$delta_digest  $delta_name" >"$work/$delta_name.sha256"
    minisign -S -s "$key" -m "$work/$delta_name" -x "$work/$delta_name.minisig" \
      -t "version:$version file:$delta_name from:$old" >/dev/null
    verifies_with_trusted_key "$work/$delta_name" "$work/$delta_name.minisig" || refuse_other_key
    python3 - "$deltas_file" "$old" "${base_url%/}/$delta_name" "$delta_digest" \
      "$(base64 <"$work/$delta_name.minisig" | tr -d '\n')" <<'PY'
import json, sys
path, old, url, digest, signature = sys.argv[1:]
with open(path) as f:
    deltas = json.load(f)
deltas.append({"from": old, "url": url, "sha256": digest, "signature": signature})
with open(path, "w") as f:
    json.dump(deltas, f)
PY
  done
fi

signature_b64=$(base64 <"$work/$archive_name.minisig" | tr -d '\n')
url="${base_url%/}/$archive_name"
previous="$dest/portable-latest.json"
[[ -f $previous ]] || previous=
notes_file=
if [[ -n $notes_dir ]]; then
  notes_file="$work/notes.json"
  python3 "$tools_dir/release_notes.py" "$notes_dir" >"$notes_file" 2>/dev/null \
    || die "refused the release notes in $notes_dir; nothing was published"
fi
python3 - "$version" "$member" "$other" "$url" "$digest" "$signature_b64" "$previous" "$bundle" \
  "$rollout_hours" "$rollout_start" "$notes_file" "$deltas_file" >"$work/portable-latest.json" <<'PY'
import base64, binascii, json, os, plistlib, sys
version, member, other, url, digest, signature, previous, bundle, hours, start, notes_file, deltas_file = sys.argv[1:]
manifest = {"version": version, member: url, member + "Sha256": digest, member + "Signature": signature}
with open(deltas_file) as f:
    deltas = json.load(f)
if deltas:
    manifest[member + "Deltas"] = deltas
if hours:
    manifest["rollout"] = {"start": start, "hours": float(hours) if "." in hours else int(hours), "paused": False}
if notes_file:
    with open(notes_file, encoding="utf-8") as f:
        manifest["notes"] = json.load(f)
# A Mac older than the bundle's minimum is offered nothing for this version (it could not open
# it), before it downloads anything.
if member == "mac":
    try:
        with open(os.path.join(bundle, "Contents", "Info.plist"), "rb") as f:
            minimum = plistlib.load(f).get("LSMinimumSystemVersion")
    except (OSError, ValueError, plistlib.InvalidFileException) as e:
        sys.exit(f"make_release: cannot read the bundle's Info.plist: {e}")
    if isinstance(minimum, str) and minimum:
        manifest["macMinimumSystemVersion"] = minimum
if previous:
    try:
        with open(previous, encoding="utf-8") as f:
            earlier = json.load(f)
    except (OSError, ValueError) as e:
        sys.exit(f"make_release: cannot read the manifest already published ({previous}): {e}")
    other_members = (other, other + "Sha256", other + "Signature") + (("macMinimumSystemVersion",) if other == "mac" else ())
    kept = [k for k in other_members if isinstance(earlier.get(k), str)]
    for k in kept:
        manifest[k] = earlier[k]
    # The other platform's deltas lead to its archive of the same version only.
    if earlier.get("version") == version and isinstance(earlier.get(other + "Deltas"), list):
        manifest[other + "Deltas"] = earlier[other + "Deltas"]
    # The same version's rollout and notes, published with the other platform, stay unless given
    # again: both platforms' launchers take the version by the same rollout.
    if earlier.get("version") == version:
        for k in ("rollout", "notes"):
            if k not in manifest and k in earlier:
                manifest[k] = earlier[k]
    # Which version the other platform's archive was signed for, when its trusted comment says.
    signed_for = None
    try:
        lines = base64.b64decode(earlier.get(other + "Signature") or "", validate=True).decode().splitlines()
        comment = lines[2].removeprefix("trusted comment: ") if len(lines) > 2 else ""
        signed_for = next((t[len("version:"):] for t in comment.split() if t.startswith("version:")), None)
    except (binascii.Error, UnicodeDecodeError):
        pass
    if signed_for is not None and signed_for != version:
        print(f"make_release: warning: the {other} archive in the manifest is signed for version {signed_for}; "
              f"{other} launchers refuse it under version {version} until the {other} bundle of {version} is "
              f"published too", file=sys.stderr)
json.dump(manifest, sys.stdout, indent=2, ensure_ascii=False)
sys.stdout.write("\n")
PY

# The archive and the deltas first, the manifest last: the manifest never names a file that is not there.
for f in "$archive_name" "$archive_name.sha256" "$archive_name.minisig"; do mv -f "$work/$f" "$dest/$f"; done
for f in "$work"/*.delta "$work"/*.delta.sha256 "$work"/*.delta.minisig; do
  [[ -e $f ]] && mv -f "$f" "$dest/$(basename "$f")"
done
expires=$(sign_and_place_manifest "$work/portable-latest.json" "$dest")
echo "make_release: published $version for $platform as $dest/$archive_name ($url), the manifest signed and good until $expires"
