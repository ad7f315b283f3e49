#!/usr/bin/env bash
# Installs the build into a temporary prefix (under DESTDIR, so nothing outside it is
# touched), checks the installed tree, that every installed program answers --help,
# and that the installed vantor starts on a rig folder made by the installed demo rig
# maker and ends cleanly.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$tmp/root" cmake --install "$build" --prefix /opt/liveloop >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; fail "cmake --install failed"; }
prefix="$tmp/root/opt/liveloop"
for f in bin/vantor bin/korvex bin/dm2-panel bin/miditool bin/tandixnt-jack bin/vantor_rigdemo bin/liveloop-demo-rig \
         lib/liveloop-rig/libtandixnt.so lib/liveloop-rig/libtandixnt_dialog.so lib/liveloop-rig/VST/2_zellotap.so \
         lib/liveloop-rig/VST/1_filter.so share/liveloop-rig/vantor.gif share/liveloop-rig/vantor.dm2 \
         share/applications/vantor.desktop share/applications/korvex.desktop share/applications/dm2-panel.desktop \
         share/icons/hicolor/scalable/apps/vantor.svg share/icons/hicolor/scalable/apps/korvex.svg; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
[ -e "$tmp/root/etc/udev/rules.d/70-liveloop-dm2.rules" ] || fail "the DM2's udev rule is not installed"
for d in "$prefix"/share/applications/*.desktop; do
  exec_line=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$d")
  [ -x "$prefix/bin/$exec_line" ] || fail "$(basename "$d") starts \"$exec_line\", which is not installed"
done

# Private folders for everything a program may touch.
export HOME="$tmp/home" RIG_REGISTRY_DIR="$tmp/reg" RIG_RUNTIME_DIR="$tmp/run" RIG_DM2_DIR="$tmp/dm2"
mkdir -m 700 "$HOME" "$RIG_REGISTRY_DIR" "$RIG_RUNTIME_DIR" "$RIG_DM2_DIR"
export QT_QPA_PLATFORM=offscreen SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy RIG_AUDIO_OUTPUT=null
unset DISPLAY WAYLAND_DISPLAY

for p in vantor korvex dm2-panel miditool tandixnt-jack vantor_rigdemo performance-picture liveloop-demo-rig; do
  "$prefix/bin/$p" --help >"$tmp/help.txt" 2>&1 || fail "$p --help exited with $?"
  grep -qi "usage" "$tmp/help.txt" || { cat "$tmp/help.txt"; fail "$p --help says no usage"; }
done

# The installed cable installs from the prefix and shows its ports.
"$prefix/bin/miditool" install "$prefix/lib/liveloop-rig/libtandixnt.so" >/dev/null
"$prefix/bin/miditool" list | grep -q $'\tTandix NT:  1\t' || fail "the installed cable shows no ports"

# The installed vantor starts on a rig folder made from the installed tree.
"$prefix/bin/liveloop-demo-rig" "$tmp/rig" >/dev/null
for f in vantor.gif vantor.dm2 VST/2_zellotap.so VST/1_filter.so decks/A FX vantor.ini; do
  [ -e "$tmp/rig/$f" ] || fail "the demo rig lacks $f"
done
cd "$tmp/rig"
"$prefix/bin/vantor" >"$tmp/vantor.log" 2>&1 &
pid=$!
for _ in $(seq 400); do grep -q "opened .Tandix NT:  1." "$tmp/vantor.log" && break; kill -0 $pid 2>/dev/null || break; sleep 0.05; done
kill -0 $pid 2>/dev/null || { cat "$tmp/vantor.log"; fail "the installed vantor ended by itself"; }
grep -q "opened .Tandix NT:  1." "$tmp/vantor.log" || { cat "$tmp/vantor.log"; fail "the installed vantor did not open the cable"; }
kill -TERM $pid
status=0
wait $pid || status=$?
[ "$status" = 0 ] || { cat "$tmp/vantor.log"; fail "vantor ended with $status on SIGTERM"; }
echo "installed tree complete; programs answer --help; the installed vantor ran on $tmp/rig"
