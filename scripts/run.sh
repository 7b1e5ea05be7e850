#!/usr/bin/env bash
# `make run`: starts the local stand-ins (sign-in, Google's authorisation page, update host) and
# the launcher built with its settings pointed at them, with the reference engine beside it.
# Without a display (a server, CI) it starts a virtual one with a window manager and a tray.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
bundle=$build/TARNIK.app
launcher=$bundle/Contents/MacOS/tarnik-launcher
devstack=$build/tools/devstack/tarnik-devstack
updates=$build/devstack-updates
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

if [[ "$(uname)" != Darwin && -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
  export DISPLAY=$display
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  openbox >/dev/null 2>&1 & pids+=($!)
  trayer --edge top --align right --widthtype request --height 32 >/dev/null 2>&1 & pids+=($!)
  echo "run: no display here; started a virtual one at $DISPLAY (screenshot: import -display $DISPLAY -window root shot.png)"
  # No browser can show a page there: the virtual desktop's opener is the stand-in browser, which
  # goes through the stand-in Google page as a person would (choosing its first demo account) and
  # back to the launcher. A real desktop keeps its own browser.
  export PATH="$PWD/tools/devstack/session:$PATH"
  echo "run: the Google button signs in through the stand-in browser (tools/devstack/stand-in-browser)"
fi

# The update host publishes this very build, so the launcher finds itself up to date. To try an
# update, publish a newer build into the same folder (see "Making a signed release" in README.md).
manifest=$updates/launcher/portable-latest.json
if [[ ! -f $manifest || $launcher -nt $manifest ]]; then
  tools/release/make_release.sh --bundle "$bundle" --key build/devkeys/minisign.key \
    --base-url http://127.0.0.1:47611/launcher/ --out "$updates" >/dev/null
else
  # The manifest is signed with an expiry, as a real channel's: signed afresh at every start.
  tools/release/make_release.sh --resign --key build/devkeys/minisign.key --out "$updates" >/dev/null
fi
"$devstack" --update-dir "$updates" &
pids+=($!)
sleep 0.3
echo "run: sign-in and update stand-ins on http://127.0.0.1:47610 and http://127.0.0.1:47611"

echo "run: after the first sign-in this build opens at login; the tray's \"로그인 시 열기\" switches it off"
echo "run: starting $launcher"
"$launcher"
