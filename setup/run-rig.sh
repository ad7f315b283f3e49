#!/usr/bin/env bash
# Sets up the machine, builds the rig, makes a demonstration rig folder in rig/ and
# starts the looper in it.
#
#   setup/run-rig.sh               # with a display: runs until the window is closed
#   RIG_HEADLESS_SECONDS=20 setup/run-rig.sh   # how long a run without display lasts
#
# The rig folder holds decks/A and decks/B (loops with markers, an MP3), FX (four
# samples), VST/1_filter.so and VST/2_zellotap.so (the filter and delay plug-ins),
# vantor.gif (the background), vantor.dm2 (load it in korvex to play the looper from
# the DM2) and, on the first run, a vantor.ini that points the decks at their folders.
# Delete rig/ to start again from scratch.
set -euo pipefail
if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
  cat <<'EOF'
Usage: setup/run-rig.sh
Sets up the machine (setup/setup.sh), builds the rig in build/default, makes the
demonstration rig folder rig/ and starts vantor in it. Without a display (DISPLAY and
WAYLAND_DISPLAY unset) vantor runs headless for RIG_HEADLESS_SECONDS seconds (10).
EOF
  exit 0
fi
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
"$top/setup/setup.sh"
cmake --preset default >/dev/null
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
cmake --build --preset default -j "$jobs" --target vantor vantor_rigdemo zellotap sweepfilter

build="$top/build/default"
rig="$top/rig"
"$build/looper/demo/vantor_rigdemo" "$rig"
cp "$top/looper/assets/vantor.gif" "$rig/vantor.gif"
cp "$build/filter/1_filter.so" "$rig/VST/1_filter.so"
cp "$build/delay/2_zellotap.so" "$rig/VST/2_zellotap.so"
cp "$top/bridge/presets/vantor.dm2" "$rig/vantor.dm2"  # the bridge's preset for the looper

cd "$rig"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "Starting vantor in $rig (F1 shows the keys; Escape or the close box ends it)."
  exec "$build/looper/app/vantor"
fi

# No display: the window, the dialogs and the boxes go to an offscreen surface and the
# standard error; sound goes to the sound card when there is one, else it is mixed and
# dropped. The run ends after a while with SIGTERM, which closes vantor as the close
# box does (settings saved, exit code 0).
seconds=${RIG_HEADLESS_SECONDS:-10}
echo "No display found (DISPLAY and WAYLAND_DISPLAY are unset): running vantor headless"
echo "in $rig for $seconds seconds. Run this on a desktop to see and play the rig."
status=0
SDL_VIDEODRIVER=offscreen QT_QPA_PLATFORM=offscreen \
  timeout --preserve-status -s TERM "$seconds" "$build/looper/app/vantor" || status=$?
echo "vantor ended with exit code $status."
exit "$status"
