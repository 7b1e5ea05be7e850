#!/usr/bin/env bash
# Installs what building, running and testing need, and only what is missing: Debian packages
# with apt-get, Homebrew formulae on macOS (vcpkg builds the libraries there at configure time),
# the page's npm packages with `npm ci`.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(
  build-essential cmake pkg-config git python3 ccache
  libwxgtk-webview3.2-dev libgtk-3-dev libssl-dev libsodium-dev
  nlohmann-json3-dev libsimdjson-dev libcpp-httplib-dev libbrotli-dev libgtest-dev zlib1g-dev
  # The launcher's HTTPS goes through the libsoup WebKitGTK links (its package is chosen below),
  # with GIO's TLS from glib-networking; its digests come from libgcrypt, which WebKitGTK loads.
  glib-networking libgcrypt20-dev
  # Update deltas: the launcher decodes them with libzstd, the release tool makes them with zstd.
  libzstd-dev zstd
  nodejs npm
  # The launcher's HTTPS requests (sign-in back end, update host) trust the system's certificate
  # authorities; a minimal system has none.
  ca-certificates
  minisign
  xvfb xauth openbox trayer xdotool wmctrl x11-utils imagemagick dbus-x11 at-spi2-core
  # The launcher's notifications are shown by a real notification server under the test display.
  dunst
  python3-pytest python3-pytest-timeout chromium fonts-noto-cjk fonts-thai-tlwg
  # The user-flow tests read the page through the accessibility bus and give the stand-ins a
  # network of their own (unshare and nsenter come with util-linux).
  python3-gi gir1.2-atspi-2.0 iproute2
  # The desktop entry is checked with desktop-file-validate and started as the application grid
  # does (gtk-launch), the autostart entry as a session's autostart does (dex); the window is also
  # tried under Wayland, in Weston's headless back end.
  desktop-file-utils libgtk-3-bin dex weston
  # make bench times the update check against the openssl program (and coreutils' b2sum).
  openssl
  # The HTTP client takes the system's proxy settings from libproxy. Its tests run tinyproxy and
  # write GNOME's proxy settings with gsettings into dconf, on a session bus of their own.
  # (libproxy's plugins, where the release has them as packages, are added below on Debian.)
  libproxy-dev tinyproxy-bin gsettings-desktop-schemas libglib2.0-bin dconf-gsettings-backend dconf-service dbus-daemon
  # The fuzz build (libFuzzer): clang 14 cannot compile libstdc++'s std::expected, clang 16 can.
  # The release tool reads macOS bundles with llvm's otool and lipo; its tests build Mach-O files
  # with clang and ld64.lld and re-point them with llvm-install-name-tool.
  # (clang, libclang-rt, lld and llvm of one version, added below on Debian.)
)
# On a Mac Homebrew gives only programs for the build and the tests; every library comes from
# vcpkg (vcpkg.json), built for the bundle's minimum macOS, at configure time.
brew_formulae=(cmake pkgconf node minisign zstd)

if [[ "$(uname)" == "Darwin" ]]; then
  # The compiler and the macOS SDK come with Apple's Command Line Tools, everything else from Homebrew.
  xcode-select -p >/dev/null 2>&1 || { echo "setup: install Apple's Command Line Tools first: xcode-select --install" >&2; exit 1; }
  command -v brew >/dev/null 2>&1 || { echo "setup: install Homebrew first" >&2; exit 1; }
  missing=()
  for f in "${brew_formulae[@]}"; do
    # Node.js may come from elsewhere (a CI runner's own, linked over Homebrew's paths): a working
    # node of its own is enough, and Homebrew's would fail to link over it.
    if [[ $f == node ]] && command -v node >/dev/null 2>&1 && ! brew list --formula node >/dev/null 2>&1; then continue; fi
    brew list --formula "$f" >/dev/null 2>&1 || missing+=("$f")
  done
  if ((${#missing[@]})); then brew install "${missing[@]}"; fi
  vcpkg_root=${VCPKG_ROOT:-${VCPKG_INSTALLATION_ROOT:-}}
  if [[ -z $vcpkg_root || ! -x $vcpkg_root/vcpkg ]]; then
    echo "setup: the macOS build takes its libraries from vcpkg: clone vcpkg (with its history, which" >&2
    echo "       vcpkg.json's baseline needs), run its bootstrap-vcpkg.sh, and set VCPKG_ROOT to the clone" >&2
    exit 1
  fi
else
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  apt_install() {
    echo "setup: installing $*"
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$@"
  }
  # LLVM comes in versioned packages: 16 where the system has it (Debian 12), else the newest of
  # 19, 18 and 17 (Debian 13 has no 16). One already installed is kept. CMake and
  # scripts/configure.sh look for the versioned programs in the same order.
  llvm=""
  for v in 16 19 18 17; do
    if dpkg-query -W -f='${Status}' "clang-$v" 2>/dev/null | grep -q "install ok installed"; then llvm=$v; break; fi
  done
  llvm_candidate() {
    for v in 16 19 18 17; do
      if [[ -n $(apt-cache policy "clang-$v" 2>/dev/null | awk '/Candidate:/ && $2 != "(none)"') ]]; then llvm=$v; return; fi
    done
  }
  [[ -n $llvm ]] || llvm_candidate
  # A new machine may not have read its package lists yet.
  [[ -n $llvm ]] || { "${sudo_cmd[@]}" apt-get update -qq && llvm_candidate; }
  # On Debian 12 these are clang-16 libclang-rt-16-dev lld-16 llvm-16 clang-format-16 clang-tidy-16.
  # clang-format and clang-tidy of the same version check the layout and code of what a change
  # touches (tools/ci/check_style.sh).
  debian_packages+=("clang-${llvm:-16}" "libclang-rt-${llvm:-16}-dev" "lld-${llvm:-16}" "llvm-${llvm:-16}"
                    "clang-format-${llvm:-16}" "clang-tidy-${llvm:-16}")
  # libproxy 0.4 (Debian 12) reads GNOME's settings and runs PAC scripts (with WebKit's
  # JavaScriptCore, its only PAC runner there) through plugin packages; 0.5 (Debian 13) has both
  # built in (Duktape), and its plugin packages are empty transitional ones.
  libproxy_candidate() { apt-cache policy libproxy1v5 2>/dev/null | awk '/Candidate:/ && $2 != "(none)" { print $2 }'; }
  libproxy=$(libproxy_candidate)
  [[ -n $libproxy ]] || { "${sudo_cmd[@]}" apt-get update -qq && libproxy=$(libproxy_candidate); }
  if [[ $libproxy == 0.4.* ]]; then debian_packages+=(libproxy1-plugin-gsettings libproxy1-plugin-webkit); fi
  missing=()
  for p in "${debian_packages[@]}"; do
    # Node.js may come from elsewhere (the machine image); a working node and npm is enough.
    if [[ "$p" == nodejs || "$p" == npm ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then continue; fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then apt_install "${missing[@]}"; fi
  # WebKitGTK's headers: those of the WebKitGTK that wxWidgets' web view links (4.1 on Debian 13
  # and Ubuntu 24.04: libwebkit2gtk-4.1-dev; 4.0 on Debian 12: libwebkit2gtk-4.0-dev), read off the
  # installed web view package's dependencies.
  # Building against the other one would load both into the launcher.
  wx_webview=$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' 'libwxgtk-webview3.2-[0-9]*' 2>/dev/null |
    awk '$1 == "installed" { print $2; exit }' || true)
  webkit=$(dpkg-query -W -f='${Depends}' "$wx_webview" 2>/dev/null | grep -o 'libwebkit2gtk-4\.[01]' | head -1 || true)
  webkit_dev="${webkit:-libwebkit2gtk-4.1}-dev"
  # The HTTP client uses the libsoup of that WebKitGTK: 2.4 with 4.0, 3 with 4.1.
  soup_dev=libsoup-3.0-dev
  [[ $webkit_dev == libwebkit2gtk-4.0-dev ]] && soup_dev=libsoup2.4-dev
  missing=()
  for p in "$webkit_dev" "$soup_dev"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then apt_install "${missing[@]}"; fi
fi

# The page's build tools (Vite) need Node.js 20.19 or newer.
node_ok=$(node -e 'const [a,b]=process.versions.node.split(".").map(Number); console.log(a>20||(a===20&&b>=19)?1:0)' 2>/dev/null || echo 0)
if [[ "$node_ok" != 1 ]]; then
  echo "setup: Node.js 20.19 or newer is needed to build the page (found: $(node --version 2>/dev/null || echo none))." >&2
  exit 1
fi

# The page's packages, and the workflow linter's (tools/ci), each reinstalled only when its lock
# file changed.
for dir in ui tools/ci; do
  if [[ -f $dir/package-lock.json ]]; then
    if [[ ! -f $dir/node_modules/.package-lock.json || $dir/package-lock.json -nt $dir/node_modules/.package-lock.json ]]; then
      (cd "$dir" && npm ci --no-audit --no-fund)
    fi
  fi
done
