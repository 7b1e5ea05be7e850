#!/bin/sh
# Installs TARNIK for the user who runs it, without root: the bundle this script came in goes to
# the user's data folder (${XDG_DATA_HOME:-~/.local/share}/tarnik/TARNIK.app), and the desktop
# entry and the icons beside it under applications/ and icons/hicolor/ there, so that the
# launcher starts from the application grid. Updates replace the bundle where it is, so the
# entry stays right. Run it again to install a newer bundle over the old one; --uninstall removes
# all three again.
#
# Usage: TARNIK.app/Contents/Resources/linux/install.sh [--uninstall]
set -eu

die() { echo "install: $*" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd -P)
source_bundle=$(cd "$here/../../.." && pwd -P)
data=${XDG_DATA_HOME:-}
[ -n "$data" ] || { [ -n "${HOME:-}" ] || die "HOME is not set"; data=$HOME/.local/share; }
case $data in /*) ;; *) die "the data folder must be an absolute path: $data" ;; esac
target_dir=$data/tarnik
target=$target_dir/TARNIK.app
entry=$data/applications/tarnik-launcher.desktop
icons=$data/icons/hicolor

refresh_caches() {
  if command -v update-desktop-database >/dev/null 2>&1; then update-desktop-database -q "$data/applications" || true; fi
}

if [ "${1:-}" = --uninstall ]; then
  rm -f "$entry"
  for icon in "$icons"/*/apps/tarnik-launcher.png; do [ -e "$icon" ] && rm -f "$icon"; done
  rm -rf "$target"
  rmdir "$target_dir" 2>/dev/null || true
  refresh_caches
  echo "install: removed TARNIK from $data"
  exit 0
fi
[ $# -eq 0 ] || die "unknown argument: $1 (the only one is --uninstall)"
[ -x "$source_bundle/Contents/MacOS/tarnik-launcher" ] || die "no launcher in $source_bundle"
# The entry names the launcher by its path, which a line break would cut; and a percent sign,
# though the entry's syntax allows it doubled, makes GLib's launchers (GNOME's among them) reject
# the entry as naming a program that does not exist.
case $target in
  *"
"*) die "the data folder's path holds a line break: $data" ;;
  *%*) die "the data folder's path holds a percent sign, which desktop entries cannot name: $data" ;;
esac

# The bundle: copied next to its place, then swapped in, so a failed copy leaves the old one whole.
if [ "$source_bundle" != "$(cd "$target" 2>/dev/null && pwd -P)" ]; then
  mkdir -p "$target_dir"
  staging=$(mktemp -d "$target_dir/.install.XXXXXX")
  trap 'rm -rf "$staging"' EXIT
  cp -R "$source_bundle" "$staging/TARNIK.app"
  if [ -e "$target" ]; then mv "$target" "$staging/old"; fi
  mv "$staging/TARNIK.app" "$target"
fi

for icon in "$target"/Contents/Resources/linux/icons/hicolor/*/apps/tarnik-launcher.png; do
  size=$(basename "$(dirname "$(dirname "$icon")")")
  mkdir -p "$icons/$size/apps"
  cp "$icon" "$icons/$size/apps/tarnik-launcher.png"
done

# Exec takes the launcher's absolute path in double quotes: inside them \ " ` $ are escaped with a
# backslash, and every backslash of that is doubled again for the entry's string syntax.
exec_path=$(printf '%s\n' "$target/Contents/MacOS/tarnik-launcher" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g')
mkdir -p "$data/applications"
sed -e "/^Exec=/d" -e "/^TryExec=/d" "$target/Contents/Resources/linux/tarnik-launcher.desktop" >"$entry.new"
printf 'Exec="%s"\n' "$exec_path" >>"$entry.new"
mv "$entry.new" "$entry"
refresh_caches
echo "install: TARNIK is installed in $target; it starts from the application grid"
