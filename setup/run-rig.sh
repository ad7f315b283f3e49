#!/usr/bin/env bash
# Sets up the machine, builds the rig and starts the whole of it, wired together:
# the cable (installed once), the virtual DM2 (unless a DM2 is there), korvex playing
# "vantor.dm2" into "Tandix NT:  1", and vantor on the demonstration rig in rig/
# reading that port. Closing vantor ends the others this script started.
#
# Without a display it plays a scripted performance through all of them on a private
# X server and writes the mix as a WAV, a picture of its waveform with the pad presses,
# and screenshots of the looper and the bridge.
#
# Everything it prepares is prepared once: a second run installs nothing again and
# overwrites no setting (the cable's driver entry, the DM2 calibration, korvex's
# settings, vantor.ini).
set -euo pipefail
if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
  cat <<'EOF'
Usage: setup/run-rig.sh
Sets up the machine (setup/setup.sh), builds the rig in build/default, makes the
demonstration rig folder rig/ and starts the rig:
  - installs the cable into the user's MIDI drivers, unless its ports are there;
  - starts the virtual DM2 (dm2-panel) unless a DM2 is present; the panel stores its
    calibration only when none is stored;
  - starts korvex; on its first run only, its settings are prepared: output port
    "Tandix NT:  1" and the preset rig/vantor.dm2;
  - starts the cable's JACK mirror (tandixnt-jack) when a JACK server runs;
  - starts vantor in rig/, reading "Tandix NT:  1" (set in vantor.ini when it is made).
Closing vantor ends the others. Logs go to rig/logs.

Without a display (DISPLAY and WAYLAND_DISPLAY unset), or with RIG_HEADLESS=1, the rig
plays a scripted performance (about 20 s) on a private X server (Xvfb) and writes, in
rig/performance: performance.wav (the mix), performance.png (its waveform with the pad
presses in red and the other steps in blue), vantor.png and korvex.png (screenshots).

Environment:
  RIG_HEADLESS=1           play the performance even with a display
  RIG_PERFORMANCE_SCRIPT   the dm2-panel script to play (tools/dm2-panel/examples/performance.txt)
  RIG_DIR                  the rig folder (rig/ in the source tree)
  RIG_NO_BUILD=1           use the build as it stands: no setup, no build
  RIG_REGISTRY_DIR, RIG_RUNTIME_DIR, RIG_DM2_DIR, XDG_CONFIG_HOME move the user's
                           registry, cable objects, DM2 sockets and korvex's settings
  JACK_DEFAULT_SERVER      the JACK server to mirror the cable into (JACK's default one)
EOF
  exit 0
fi
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
build="$top/build/default"
rig="${RIG_DIR:-$top/rig}"
mkdir -p "$rig"
rig=$(cd "$rig" && pwd)
logs="$rig/logs"

if [ "${RIG_NO_BUILD:-0}" != 1 ]; then
  "$top/setup/setup.sh"
  cmake --preset default >/dev/null
  jobs=$(nproc)
  [ "$jobs" -gt 4 ] && jobs=4
  targets=(vantor vantor_rigdemo zellotap tandixnt tandixnt_dialog miditool dm2-panel korvex tandixnt-jack
    performance-picture)
  [ -d "$top/filter" ] && targets+=(sweepfilter)
  cmake --build --preset default -j "$jobs" --target "${targets[@]}"
fi

miditool="$build/tools/miditool/miditool"
panel="$build/tools/dm2-panel/dm2-panel"
korvex="$build/bridge/ui/korvex"
vantor="$build/looper/app/vantor"
mirror="$build/cable/jack/tandixnt-jack"
port="Tandix NT:  1"

say() { echo "run-rig: $*"; }

# --- the processes this run starts, ended in reverse order when it ends -------------
started=()
names=()
start() {  # start NAME LOG COMMAND...: runs COMMAND in the background
  local name=$1 log=$2
  shift 2
  "$@" >"$log" 2>&1 &
  started+=($!)
  names+=("$name")
}
stop_all() {
  local i pid
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    pid=${started[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  started=()
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# --- the rig folder ------------------------------------------------------------------
fresh_ini=0
[ -f "$rig/vantor.ini" ] || fresh_ini=1
"$build/looper/demo/vantor_rigdemo" "$rig" >/dev/null
cp "$top/looper/assets/vantor.gif" "$rig/vantor.gif"
mkdir -p "$rig/VST" "$logs"
cp "$build/delay/2_zellotap.so" "$rig/VST/2_zellotap.so"
[ -f "$build/filter/1_filter.so" ] && cp "$build/filter/1_filter.so" "$rig/VST/1_filter.so"
[ -f "$top/bridge/presets/vantor.dm2" ] && cp "$top/bridge/presets/vantor.dm2" "$rig/vantor.dm2"

# --- the cable: installed once --------------------------------------------------------
port_index() {  # port_index in|out: the index of the cable's first port, empty if none
  "$miditool" list 2>/dev/null | awk -F'\t' -v dir="$1" -v name="$port" '$1 == dir && $3 == name { print $2; exit }'
}
if [ -n "$(port_index out)" ]; then
  say "the cable is installed (\"$port\" is there)"
else
  "$miditool" install "$build/cable/libtandixnt.so" >"$logs/cable-install.log" 2>&1 || {
    cat "$logs/cable-install.log" >&2
    say "installing the cable failed" >&2
    exit 1
  }
  [ -n "$(port_index out)" ] || { say "the cable is installed but \"$port\" does not appear" >&2; exit 1; }
  say "installed the cable into your MIDI drivers ($build/cable/libtandixnt.so)"
fi

# vantor.ini made by this run reads the cable's first port; one already there is kept.
if [ "$fresh_ini" = 1 ]; then
  index=$(port_index in)
  sed -i "s/^midiInDevice=.*/midiInDevice=$index/" "$rig/vantor.ini"
fi

# --- korvex's settings: prepared on the first run only -------------------------------
korvex_conf="${XDG_CONFIG_HOME:-$HOME/.config}/halvik/korvex.conf"
ini_quote() {  # a value in the settings file's quoted form
  local v=${1//\\/\\\\}
  printf '"%s"' "${v//\"/\\\"}"
}
if [ -e "$korvex_conf" ]; then
  say "korvex keeps its settings ($korvex_conf)"
else
  mkdir -p "$(dirname "$korvex_conf")"
  {
    echo "[Settings]"
    echo "Midi_out_port=$(ini_quote "$port")"
    [ -f "$rig/vantor.dm2" ] && echo "lastfile=$(ini_quote "$rig/vantor.dm2")"
  } >"$korvex_conf"
  chmod 600 "$korvex_conf"
  say "prepared korvex's first settings: output \"$port\"$([ -f "$rig/vantor.dm2" ] && echo ", preset $rig/vantor.dm2")"
fi

# --- the display --------------------------------------------------------------------
headless=0
if [ "${RIG_HEADLESS:-0}" = 1 ] || { [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; }; then
  headless=1
fi
screenshots=0
if [ "$headless" = 1 ]; then
  # Boxes are answered at once and logged; nobody is there to click them.
  export RIG_UI_ANSWERS=$(printf '1,%.0s' $(seq 50))1 RIG_UI_LOG="$logs/boxes.log"
  unset WAYLAND_DISPLAY
  if command -v Xvfb >/dev/null; then
    displayfile="$logs/xvfb.display"
    : >"$displayfile"
    start Xvfb "$logs/xvfb.log" Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$displayfile"
    for _ in $(seq 200); do [ -s "$displayfile" ] && break; sleep 0.05; done
    if [ -s "$displayfile" ]; then
      export DISPLAY=":$(head -n1 "$displayfile")"
      screenshots=1
    fi
  fi
  if [ "$screenshots" = 0 ]; then
    say "no X server for the performance: running without windows, so without screenshots"
    export QT_QPA_PLATFORM=offscreen SDL_VIDEODRIVER=offscreen
    unset DISPLAY
  fi
fi

# --- the looper first: the performance must not begin before it reads the cable ------
out="$rig/performance"
# With a display vantor may first ask the user something in a box (its welcome on the
# first run) and opens the port only once it is answered: the boxes it shows are logged
# here, so that the rest of the rig does not wait for the answer.
vantor_boxes="$logs/vantor-boxes.log"
rm -f "$vantor_boxes"
vantor_env=(RIG_UI_LOG="$vantor_boxes")
if [ "$headless" = 1 ]; then
  rm -rf "$out"
  mkdir -p "$out/audio"
  vantor_env=(RIG_AUDIO_OUTPUT=nrt RIG_AUDIO_RECORD_DIR="$out/audio")
fi
(cd "$rig" && exec env "${vantor_env[@]}" "$vantor") >"$logs/vantor.log" 2>&1 &
started+=($!)
names+=(vantor)
vantor_pid=$!
for _ in $(seq 400); do
  grep -q "opened '$port'" "$logs/vantor.log" 2>/dev/null && break
  kill -0 "$vantor_pid" 2>/dev/null || break
  [ -s "$vantor_boxes" ] && break
  sleep 0.05
done
if grep -q "opened '$port'" "$logs/vantor.log" 2>/dev/null; then
  :
elif [ -s "$vantor_boxes" ]; then
  say "vantor shows a box (\"$(head -n1 "$vantor_boxes" | cut -f1)\"): answer it, and vantor goes on to read \"$port\""
else
  say "vantor has not opened \"$port\" (see $logs/vantor.log); the controller will not reach it" >&2
fi

# --- the cable's JACK mirror ---------------------------------------------------------
# A reader of the cable like the looper, so it runs before the bridge begins to send.
# It is started only for a server that runs now (jack_lsp starts none; the server is
# JACK_DEFAULT_SERVER's, or the default one).
if command -v jack_lsp >/dev/null && jack_lsp >/dev/null 2>&1; then
  start tandixnt-jack "$logs/tandixnt-jack.log" "$mirror"
  mirror_pid=$!
  for _ in $(seq 1200); do
    grep -q "mirroring as JACK client" "$logs/tandixnt-jack.log" 2>/dev/null && break
    kill -0 "$mirror_pid" 2>/dev/null || break
    sleep 0.05
  done
  mirror_client=$(sed -n 's/^tandixnt-jack: mirroring as JACK client "\(.*\)"$/\1/p' "$logs/tandixnt-jack.log" | head -n1)
  if [ -n "$mirror_client" ]; then
    say "the cable's JACK mirror runs: cable port p is \"$mirror_client:port p out\" and \"$mirror_client:port p in\" in JACK"
    jack_note="  JACK        tandixnt-jack, mirroring the cable as JACK client \"$mirror_client\""
  else
    tail -n 5 "$logs/tandixnt-jack.log" >&2
    say "the cable's JACK mirror did not start mirroring (see $logs/tandixnt-jack.log); the rig runs without it" >&2
  fi
fi

# --- the controller ------------------------------------------------------------------
script="${RIG_PERFORMANCE_SCRIPT:-$top/tools/dm2-panel/examples/performance.txt}"
if [ "$headless" = 0 ] && "$panel" --present >/dev/null 2>&1; then
  controller="the DM2 that is present ($("$panel" --present | head -n1))"
else
  if "$panel" --present >/dev/null 2>&1; then
    say "a DM2 is present; the performance needs the virtual one, so it serves one beside it" >&2
  fi
  if [ "$headless" = 1 ]; then
    # The performance begins only once korvex plays its mapping (see below).
    go="$logs/performance.go"
    rm -f "$go"
    start dm2-panel "$logs/dm2-panel.log" "$panel" --headless --times --script "$script" --start-after "$go" \
      --name rig-performance
    panel_pid=$!
  else
    start dm2-panel "$logs/dm2-panel.log" "$panel"
  fi
  for _ in $(seq 200); do "$panel" --present >/dev/null 2>&1 && break; sleep 0.05; done
  "$panel" --present >/dev/null 2>&1 || { cat "$logs/dm2-panel.log" >&2; say "the virtual DM2 did not start" >&2; exit 1; }
  controller="the virtual DM2 (dm2-panel)"
fi

# --- the bridge -----------------------------------------------------------------------
start korvex "$logs/korvex.log" "$korvex"
korvex_pid=$!
# korvex loads its last settings file after it has begun reading the controller: a
# performance started earlier would be played through the default mapping.
if [ -n "${go:-}" ]; then
  for _ in $(seq 600); do
    grep -q "korvex: settings file loaded" "$logs/korvex.log" 2>/dev/null && break
    kill -0 "$korvex_pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q "korvex: settings file loaded" "$logs/korvex.log" 2>/dev/null ||
    say "korvex has loaded no settings file (see $logs/korvex.log); the performance plays its mapping as it stands" >&2
  : >"$go"
fi

echo
echo "The rig is running:"
echo "  controller  $controller"
echo "  bridge      korvex, sending to \"$port\" (its settings: $korvex_conf)"
echo "  looper      vantor in $rig, reading \"$port\""
[ -n "${jack_note:-}" ] && echo "$jack_note"
echo "Logs: $logs"

if [ "$headless" = 0 ]; then
  cat <<'EOF'
How to play: on the DM2 (or the panel: keys 1-8 and Q-I are the pads), A or B picks a
deck, Play starts it, the left ring's pads choose deck A's loop points and the right
ring's deck B's (they switch at the next marker); F1-F4 fire FX samples; the joystick
moves the filter (up-down) and the delay (left-right), the crossfader the delay time.
In vantor's window: F1 shows every key. Close vantor to end the rig.
EOF
  status=0
  wait "$vantor_pid" || status=$?
  stop_all
  echo "vantor ended (exit code $status); the rig is stopped."
  exit "$status"
fi

# --- headless: the performance --------------------------------------------------------

steps=$(grep -cv -e '^\s*#' -e '^\s*$' "$script" || true)
echo "Playing the performance ($script, $steps steps):"
while kill -0 "$panel_pid" 2>/dev/null; do
  done_steps=$(grep -c ' line ' "$logs/dm2-panel.log" 2>/dev/null || true)
  printf '\r  step %d of %d' "$done_steps" "$steps"
  kill -0 "$vantor_pid" 2>/dev/null || break
  sleep 0.2
done
panel_status=0
wait "$panel_pid" || panel_status=$?
printf '\r  step %d of %d\n' "$(grep -c ' line ' "$logs/dm2-panel.log" || true)" "$steps"
if [ "$panel_status" != 0 ]; then
  tail -n 5 "$logs/dm2-panel.log" >&2
  say "the performance stopped early (dm2-panel exit code $panel_status)" >&2
fi

# A window by its title on the private server; `import` is never left to wait for a
# click when the window is not there.
window_id() {
  xwininfo -root -tree 2>/dev/null | awk -v t="\"$1" 'index($0, t) { print $1; exit }'
}
shoot() {  # shoot TITLE-START FILE
  local id
  id=$(window_id "$1")
  if [ -n "$id" ]; then
    import -window "$id" "$2" 2>>"$logs/screenshots.log" || say "no screenshot of \"$1\"" >&2
  else
    say "no window \"$1\" to take a screenshot of" >&2
  fi
}
if [ "$screenshots" = 1 ]; then
  sleep 0.3  # one more frame of each window after the last step
  shoot "Vantor - live loopsystem" "$out/vantor.png"
  shoot "Korvex" "$out/korvex.png"
fi
stopped_ms=$(date +%s%3N)
stop_all

# One recording per playback system (each deck's); they are mixed into one file. The
# non-real-time output advances only while its deck plays.
wavs=()
for f in "$out"/audio/*.wav; do
  [ -f "$f" ] && [ "$(stat -c %s "$f")" -gt 44 ] && wavs+=("$f")
done
if [ ${#wavs[@]} = 0 ]; then
  say "vantor recorded no audio: no deck played (see $logs/vantor.log)" >&2
  rm -rf "$out/audio"
  exit 1
elif [ ${#wavs[@]} = 1 ]; then
  mv "${wavs[0]}" "$out/performance.wav"
else
  sox -m "${wavs[@]}" "$out/performance.wav"
fi
rm -rf "$out/audio"

# The recording ends when vantor stops: its seconds counted back from then place the
# panel's stamped steps on it.
seconds=$(soxi -D "$out/performance.wav")
awk -v end="$stopped_ms" -v len="$seconds" '
  /^@[0-9]+ line [0-9]+: / {
    t = (substr($1, 2) - end) / 1000 + len
    op = $4
    if (op ~ /^wait/ || op == "expect-lights" || op == "calibrate") next
    kind = ((op == "tap" || op == "press") && $5 ~ /^[lr]-/) ? "press" : "step"
    label = op; for (i = 5; i <= NF; i++) label = label " " $i
    printf "%.3f %s %s\n", t, kind, label
  }' "$logs/dm2-panel.log" >"$out/events.txt"
"$build/tools/performance-picture/performance-picture" "$out/performance.wav" "$out/events.txt" \
  "$out/performance.ppm" >/dev/null
convert "$out/performance.ppm" "$out/performance.png" && rm -f "$out/performance.ppm"

echo "The performance is in $out:"
echo "  performance.wav   the mix ($seconds s)"
echo "  performance.png   its waveform; red lines: pad presses, blue: the other steps (events.txt)"
[ -f "$out/vantor.png" ] && echo "  vantor.png        the looper's screen"
[ -f "$out/korvex.png" ] && echo "  korvex.png        the bridge's window"
exit "$panel_status"
