#!/usr/bin/env bash
# Proves the Quick start on a machine that has none of the project's packages: a minimal Debian
# (debootstrap, no recommends) in a folder of its own, a clean clone of the committed HEAD, and then
# `make test` (or the command given) inside it, as root, with no display, exactly as a new user
# would run it. Only Node.js is carried over from this machine, because Debian 12's own is too old
# for the page's build tools and the machines we build on come with a newer one.
#
#   scripts/fresh_machine_check.sh [--release NAME] [ROOT] [-- COMMAND...]
#
# ROOT defaults to build/fresh-machine; NAME is the Debian release to build in (default bookworm,
# e.g. trixie). The package sources are this machine's own: its apt source files are copied into
# the new system (their suites moved to NAME) and debootstrap fetches from the first source's
# address, so the check works behind whatever mirror this machine uses.
#
# Debian only, as root. The folder is kept: a second run reuses the system and re-clones. The
# chroot's /dev, /proc and /sys are bound in a mount namespace of this script's own, so they
# vanish with it however it ends, and nothing outside it (`make clean`) ever sees them.
set -euo pipefail
if [[ ${1:-} != --in-private-mounts ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "fresh_machine_check: run as root (debootstrap, chroot)" >&2; exit 1; }
  exec unshare --mount --propagation private -- "$0" --in-private-mounts "$@"
fi
shift
cd "$(dirname "$0")/.."
repo=$PWD
release=bookworm
if [[ ${1:-} == --release ]]; then
  release=${2:?fresh_machine_check: --release needs a name}
  shift 2
fi
root=${1:-build/fresh-machine}
[[ $# -gt 0 ]] && shift
[[ "${1:-}" == -- ]] && shift
command=("$@")
((${#command[@]})) || command=(make test)
root=$(realpath -m "$root")
[[ $(id -u) -eq 0 ]] || { echo "fresh_machine_check: run as root (debootstrap, chroot)" >&2; exit 1; }

# The tools for the check itself (never needed by the build or the tests).
need=()
command -v debootstrap >/dev/null || need+=(debootstrap)
if ((${#need[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

mounts=(proc sys dev dev/pts dev/shm)
cleanup() {
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    mountpoint -q "$root/${mounts[i]}" && umount -l "$root/${mounts[i]}"
  done
  mountpoint -q "$root" && umount -l "$root"
  return 0
}
trap cleanup EXIT

# This machine's apt source files: the one-line list files and the deb822 ones, as apt reads them.
host_sources=()
[[ -f /etc/apt/sources.list ]] && host_sources+=(/etc/apt/sources.list)
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -f $f ]] && host_sources+=("$f")
done
((${#host_sources[@]})) || { echo "fresh_machine_check: this machine has no apt sources to copy" >&2; exit 1; }
host_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[[ -n $host_release ]] || { echo "fresh_machine_check: this machine's Debian release is unknown" >&2; exit 1; }

# Both kinds of source file in one reader: a one-line entry is "deb [options] URI SUITE
# COMPONENTS...", a deb822 stanza has "URIs:" and "Suites:" fields.
source_awk='
  function uri_field(   n) { n = 2; if ($n ~ /^\[/) { while ($n !~ /\]$/ && n < NF) n++; n++ } return n }
  function moved(suite) {
    if (suite == from || index(suite, from "-") == 1) return to substr(suite, length(from) + 1)
    return suite
  }
  /^[[:space:]]*deb[[:space:]]/ { entry = 1 } !/^[[:space:]]*deb[[:space:]]/ { entry = 0 }
'

# The address of the first source (of a "deb" entry; "deb-src" entries carry no packages).
first_source() {
  local f uri
  for f in "${host_sources[@]}"; do
    uri=$(awk "$source_awk"'
      entry { print $(uri_field()); exit }
      /^URIs:/ { uris = $2 } /^Types:/ { deb = ($0 ~ /[[:space:]]deb([[:space:]]|$)/) }
      /^[[:space:]]*$/ { if (deb && uris != "") { print uris; exit } uris = ""; deb = 0 }
      END { if (deb && uris != "") print uris }' "$f" | head -n1)
    [[ -n $uri ]] && { echo "$uri"; return 0; }
  done
  return 1
}

# Copies a source file with its suites moved from this machine's release to the one built
# (bookworm, bookworm-updates, bookworm-security -> trixie, trixie-updates, trixie-security).
copy_source() {
  awk -v from="$host_release" -v to="$release" "$source_awk"'
    /^Suites:/ { line = "Suites:"; for (i = 2; i <= NF; i++) line = line " " moved($i); print line; next }
    /^[[:space:]]*deb(-src)?[[:space:]]/ { n = uri_field() + 1; $n = moved($n); print; next }
    { print }' "$1" >"$2"
}

if [[ ! -x $root/usr/bin/apt-get ]]; then
  mirror=$(first_source) || { echo "fresh_machine_check: no source address in this machine's apt sources" >&2; exit 1; }
  mkdir -p "$root"
  debootstrap --variant=minbase "$release" "$root" "$mirror"
  rm -f "$root/etc/apt/sources.list" "$root"/etc/apt/sources.list.d/*
  for f in "${host_sources[@]}"; do
    if [[ $f == /etc/apt/sources.list ]]; then copy_source "$f" "$root/etc/apt/sources.list"
    else copy_source "$f" "$root/etc/apt/sources.list.d/$(basename "$f")"; fi
  done
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # What a new user types the Quick start with.
  chroot "$root" sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends make'
fi
if [[ ! -x $root/usr/bin/node ]]; then
  # Node.js and npm as the build machines have them (a binary that needs only the C and C++
  # runtimes, and npm's own folder).
  node=$(command -v node) npm_dir=$(dirname "$(realpath "$(command -v npm)")")/..
  install -D -m 0755 "$node" "$root/usr/bin/node"
  mkdir -p "$root/usr/lib/node_modules"
  cp -a "$(realpath "$npm_dir")" "$root/usr/lib/node_modules/npm"
  ln -sf ../lib/node_modules/npm/bin/npm-cli.js "$root/usr/bin/npm"
  ln -sf ../lib/node_modules/npm/bin/npx-cli.js "$root/usr/bin/npx"
fi

# The network's own certificate authorities, as the machines here have them (a proxy that
# re-signs the package registries' certificates); without them npm cannot reach its registry.
if [[ -d /usr/local/share/ca-certificates ]]; then
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  [[ -x $root/usr/sbin/update-ca-certificates ]] && chroot "$root" update-ca-certificates >/dev/null 2>&1
fi
pass_env=()
[[ -n ${NODE_EXTRA_CA_CERTS:-} ]] && pass_env+=("NODE_EXTRA_CA_CERTS=$NODE_EXTRA_CA_CERTS")

# The system's root is a mount point of its own, as a real machine's is: a chroot into a plain
# folder has none, and `unshare --propagation` (used by the tests) fails on it.
mountpoint -q "$root" || mount --bind "$root" "$root"
for m in "${mounts[@]}"; do
  mkdir -p "$root/$m"
  mountpoint -q "$root/$m" || mount --bind "/$m" "$root/$m"
done

rm -rf "$root/root/tarnik"
git clone -q "$repo" "$root/root/tarnik"
echo "fresh_machine_check: $(chroot "$root" dpkg-query -W -f='.\n' | wc -l) packages before; running: ${command[*]}"
status=0
chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  CI=true TERM=dumb "${pass_env[@]}" /bin/bash -c 'cd /root/tarnik && "$@"' bash "${command[@]}" || status=$?
echo "fresh_machine_check: ${command[*]} exited $status; $(chroot "$root" dpkg-query -W -f='.\n' | wc -l) packages after"
exit $status
