#!/usr/bin/env bash
# Publishes a built launcher bundle to an update folder, laid out as the update host serves it:
#
#   OUT/launcher/<Name>-<version>.tar.gz          the bundle, with Name.app at the archive's top level
#   OUT/launcher/<Name>-<version>.tar.gz.sha256   its SHA-256 digest
#   OUT/launcher/<Name>-<version>.tar.gz.minisig  its minisign signature (pre-hashed)
#   OUT/launcher/portable-latest.json             the manifest the launcher reads
#
# Usage:
#   tools/release/make_release.sh --bundle build/debug/TARNIK.app --key build/devkeys/minisign.key \
#       --base-url http://127.0.0.1:47611/launcher/ --out build/update-site [--version 0.1.112]
#
# --base-url is where the archive will be downloaded from (the manifest's "mac" is that URL
# followed by the archive's name). Without --version, the version is the TARNIK_VERSION the
# bundle was built with (read from the CMakeCache.txt beside the bundle). The secret key's
# password, if it has one, is asked by minisign. When a public key lies beside the secret key
# (minisign.pub next to minisign.key), the signature is checked with it before publishing.
set -euo pipefail

die() { echo "make_release: $*" >&2; exit 1; }

bundle= key= base_url= out= version=
while (($#)); do
  case $1 in
    --bundle) bundle=${2:?}; shift 2 ;;
    --key) key=${2:?}; shift 2 ;;
    --base-url) base_url=${2:?}; shift 2 ;;
    --out) out=${2:?}; shift 2 ;;
    --version) version=${2:?}; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done
[[ -n $bundle && -n $key && -n $base_url && -n $out ]] || die "--bundle, --key, --base-url and --out are required (see --help)"
bundle=${bundle%/}
[[ -d $bundle && $bundle == *.app ]] || die "not a bundle folder ending in .app: $bundle"
[[ -f $key ]] || die "no secret key file: $key"
command -v minisign >/dev/null || die "minisign is not installed (scripts/setup.sh installs it)"

if [[ -z $version ]]; then
  cache="$(dirname "$bundle")/CMakeCache.txt"
  [[ -f $cache ]] || die "no --version given and no $cache to read it from"
  version=$(sed -n 's/^TARNIK_VERSION:[A-Z]*=//p' "$cache")
  [[ -n $version ]] || die "no TARNIK_VERSION in $cache"
fi
[[ $version =~ ^[0-9A-Za-z.+-]+$ ]] || die "unexpected version text: $version"

name=$(basename "$bundle")
archive_name="${name%.app}-$version.tar.gz"
dest="$out/launcher"
mkdir -p "$dest"
work=$(mktemp -d "$dest/.release.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The bundle at the archive's top level, owned by nobody in particular.
tar_owner=(--owner=0 --group=0 --numeric-owner)
tar --version 2>/dev/null | grep -q GNU || tar_owner=(--uid 0 --gid 0)
tar -C "$(dirname "$bundle")" "${tar_owner[@]}" -czf "$work/$archive_name" "$name"

if command -v sha256sum >/dev/null; then
  digest=$(sha256sum "$work/$archive_name" | cut -d' ' -f1)
else
  digest=$(shasum -a 256 "$work/$archive_name" | cut -d' ' -f1)
fi
echo "$digest  $archive_name" >"$work/$archive_name.sha256"

minisign -S -s "$key" -m "$work/$archive_name" -x "$work/$archive_name.minisig" >/dev/null
# The launcher accepts only signatures over the archive's digest ("ED"), never legacy ones.
algorithm=$(sed -n 2p "$work/$archive_name.minisig" | base64 -d 2>/dev/null | head -c 2)
[[ $algorithm == ED ]] || die "minisign made a legacy signature; a pre-hashed one is needed (minisign 0.10 or newer)"
pub="$(dirname "$key")/$(basename "$key" .key).pub"
if [[ -f $pub ]]; then
  minisign -V -H -q -p "$pub" -m "$work/$archive_name" -x "$work/$archive_name.minisig" \
    || die "the signature does not verify with $pub"
fi

signature_b64=$(base64 <"$work/$archive_name.minisig" | tr -d '\n')
url="${base_url%/}/$archive_name"
python3 - "$version" "$url" "$digest" "$signature_b64" >"$work/portable-latest.json" <<'PY'
import json, sys
version, url, digest, signature = sys.argv[1:]
json.dump({"version": version, "mac": url, "macSha256": digest, "macSignature": signature}, sys.stdout, indent=2)
sys.stdout.write("\n")
PY

# The archive first, the manifest last: the manifest never names an archive that is not there.
for f in "$archive_name" "$archive_name.sha256" "$archive_name.minisig"; do mv -f "$work/$f" "$dest/$f"; done
mv -f "$work/portable-latest.json" "$dest/portable-latest.json"
echo "make_release: published $version as $dest/$archive_name ($url)"
