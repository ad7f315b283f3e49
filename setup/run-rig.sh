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
# settings, vantor.ini). A file of the rig folder is replaced only when its content
# differs, by renaming a finished copy over it, and never while the rig runs: one run
# at a time holds the rig folder's lock, and a second one leaves the running rig alone.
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
Closing vantor ends the others, as does Ctrl-C (vantor first, so that it saves its
settings). Logs go to rig/logs. While a rig runs in the rig folder, another run says so
and leaves it alone (exit code 1).

It checks korvex's settings and says what korvex will send to, and when korvex's last
settings file is not the rig's preset (the controller then plays korvex's default
mapping); it changes nothing of them.

Without a display (DISPLAY and WAYLAND_DISPLAY unset), or with RIG_HEADLESS=1, the rig
plays a scripted performance (about 20 s) on a private X server (Xvfb) and writes, in
rig/performance: performance.wav (the mix), performance.png (its waveform with the pad
presses in red and the other MIDI the looper took in blue, each where the looper took
it on the recording's own timeline), vantor.png and korvex.png (screenshots of the two
windows while both decks play).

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

say() { echo "run-rig: $*"; }

# --- one run at a time ----------------------------------------------------------------
# The lock is held as long as this run or any program it started lives (they inherit
# it): a second run while the rig plays would replace files the looper has loaded.
lockfile="$rig/.run-rig.lock"
exec 9>>"$lockfile"
if ! flock -n 9; then
  holder=$(head -n1 "$lockfile" 2>/dev/null || true)
  say "the rig is already running in $rig${holder:+ (started by run-rig.sh, process $holder)};" \
    "this run leaves it alone. Close vantor (or press Ctrl-C where it runs) to end it." >&2
  exit 1
fi
echo "$$" >"$lockfile"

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

# --- the processes this run starts, ended in reverse order when it ends -------------
started=()
names=()
# Each in a session of its own: Ctrl-C at the terminal reaches this script alone, which
# then ends the programs before the X server they draw on.
start() {  # start NAME LOG COMMAND...: runs COMMAND in the background
  local name=$1 log=$2
  shift 2
  setsid "$@" >"$log" 2>&1 &
  started+=($!)
  names+=("$name")
}
declare -A ended=()  # exit code by name, of the programs stop_all ended
stop_all() {
  local i pid status
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    pid=${started[i]}
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
    status=0
    wait "$pid" 2>/dev/null || status=$?
    ended[${names[i]}]=$status
  done
  started=()
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# --- the rig folder ------------------------------------------------------------------
# A file the looper may have loaded (a plug-in, a track) is never written into: a
# changed one is replaced by renaming a finished copy over it, and an unchanged one is
# left as it is.
put() {  # put SOURCE TARGET: TARGET gets SOURCE's content
  local from=$1 to=$2
  cmp -s "$from" "$to" && return 0
  cp "$from" "$to.new.$$" && mv -f "$to.new.$$" "$to"
}
fresh_ini=0
[ -f "$rig/vantor.ini" ] || fresh_ini=1
mkdir -p "$rig/VST" "$logs"
made=$(mktemp -d "$rig/.made.XXXXXX")
"$build/looper/demo/vantor_rigdemo" "$made" >/dev/null || { rm -rf "$made"; say "making the demo material failed" >&2; exit 1; }
(cd "$made" && find . -type f ! -name vantor.ini) | while read -r f; do
  mkdir -p "$(dirname "$rig/$f")"
  put "$made/$f" "$rig/$f" || exit 1
done
[ "$fresh_ini" = 1 ] && mv "$made/vantor.ini" "$rig/vantor.ini"
rm -rf "$made"
put "$top/looper/assets/vantor.gif" "$rig/vantor.gif"
put "$build/delay/2_zellotap.so" "$rig/VST/2_zellotap.so"
[ -f "$build/filter/1_filter.so" ] && put "$build/filter/1_filter.so" "$rig/VST/1_filter.so"
[ -f "$top/bridge/presets/vantor.dm2" ] && put "$top/bridge/presets/vantor.dm2" "$rig/vantor.dm2"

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

# What korvex will do with its settings as they stand; nothing of them is changed.
conf_value() {  # conf_value KEY: KEY's value in the group [Settings] of korvex's settings
  local v
  v=$(awk -v key="$1" '
    /^\[/ { group = $0; next }
    group == "[Settings]" && index($0, key "=") == 1 { print substr($0, length(key) + 2); exit }' \
    "$korvex_conf" 2>/dev/null || true)
  v=${v%$'\r'}
  if [ "${#v}" -ge 2 ] && [ "${v:0:1}" = '"' ] && [ "${v: -1}" = '"' ]; then
    v=${v:1:${#v}-2}
    v=${v//\\\"/\"}
    v=${v//\\\\/\\}
  fi
  printf '%s' "$v"
}
lastfile=$(conf_value lastfile)
if [ -f "$rig/vantor.dm2" ] && ! [ "$lastfile" -ef "$rig/vantor.dm2" ] &&
  ! { [ -n "$lastfile" ] && cmp -s "$lastfile" "$rig/vantor.dm2"; }; then
  if [ -z "$lastfile" ]; then
    what="no settings file to load (its last one was cleared, as File > Reset does)"
  else
    what="\"$lastfile\", not the rig's preset"
  fi
  say "korvex will start with $what: the controller then plays korvex's default mapping" \
    "and no deck starts. To play the rig, open $rig/vantor.dm2 in korvex (File > Open...);" \
    "korvex remembers it. Your korvex settings are left as they are." >&2
fi
# korvex opens its output by name, letters' case aside, the last match winning.
korvex_out=$(conf_value Midi_out_port)
out_port_exists() {
  "$miditool" list 2>/dev/null | awk -F'\t' -v name="$1" '$1 == "out" && tolower($3) == tolower(name) { found = 1 }
    END { exit !found }'
}
if [ -z "$korvex_out" ]; then
  korvex_sends="nothing yet: no output port is stored, so korvex asks for one (Options > MIDI Settings...)"
  say "korvex has no MIDI output stored; choose \"$port\" in its MIDI settings" >&2
elif out_port_exists "$korvex_out"; then
  korvex_sends="\"$korvex_out\""
  [ "${korvex_out,,}" = "${port,,}" ] ||
    say "korvex sends to \"$korvex_out\", not to \"$port\" that vantor reads: the controller will not reach the looper unless something joins the two" >&2
else
  korvex_sends="nothing: its stored output \"$korvex_out\" is not a MIDI output here (miditool list)"
  say "korvex's stored MIDI output \"$korvex_out\" does not exist here, so korvex sends nowhere;" \
    "choose \"$port\" in korvex (Options > MIDI Settings...)" >&2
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
    # Wide enough that vantor, which centres its window, and korvex, at the top left
    # (no window manager places them), do not overlap: each screenshot shows its window
    # alone.
    start Xvfb "$logs/xvfb.log" Xvfb -displayfd 3 -screen 0 2000x1000x24 -nolisten tcp 3>"$displayfile"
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
(cd "$rig" && exec setsid env "${vantor_env[@]}" "$vantor") >"$logs/vantor.log" 2>&1 &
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
echo "  bridge      korvex, sending to $korvex_sends (its settings: $korvex_conf)"
# What korvex itself said of its output by now, when it said something.
korvex_said=$(grep -m1 -i '^korvex:.*output' "$logs/korvex.log" 2>/dev/null || true)
[ -z "$korvex_said" ] || echo "              ($korvex_said)"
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

# The looper's own account of the performance: on its non-real-time output it logs each
# MIDI message it takes with the frame its recording has reached ("vantor: MIDI 90 01
# 7f taken at frame 44100"; the recording moves on only while a deck plays, so the wall
# clock cannot place anything on it). `timeline playing` says how many decks play now;
# `timeline events RATE` writes the events for the picture, in seconds of the recording.
timeline() {
  awk -v mode="$1" -v rate="${2:-44100}" '
    function hex(s,   i, v) {
      v = 0
      for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return v
    }
    function event(kind, label) { if (mode == "events") printf "%.3f %s %s\n", frame / rate, kind, label }
    function took(st, d1, d2,   name) {
      if (st == 144 && d2 > 0) {
        if (d1 == 38 || d1 == 39) { sel = d1 - 38; event("step", "deck " deck[sel]) }
        else if (d1 == 1) { playing[sel] = 1; event("step", "Play deck " deck[sel]) }
        else if (d1 == 0) { playing[sel] = 0; event("step", "Stop deck " deck[sel]) }
        else if (d1 >= 40 && d1 <= 43) event("step", "FX " (d1 - 39))
        else if (d1 >= 60 && d1 <= 67) event("press", "deck A loop point " (d1 - 59))
        else if (d1 >= 68 && d1 <= 75) event("press", "deck B loop point " (d1 - 67))
        else event("step", "note " d1)
      } else if (st == 176) {
        # A knob or a ring sends a run of values: one event where the run begins.
        if (!(d1 in last) || frame - last[d1] > rate / 4) {
          name = (d1 in control) ? control[d1] : "controller " d1
          event("step", name " " d2)
        }
        last[d1] = frame
      }
    }
    BEGIN {
      deck[0] = "A"; deck[1] = "B"
      control[1] = "filter A"; control[2] = "filter A+B"; control[3] = "filter B"
      control[7] = "delay A"; control[8] = "delay A+B"; control[9] = "delay B"
      control[10] = "delay time"; control[12] = "jog A"; control[13] = "jog B"
    }
    {
      line = tolower($0)
      while (match(line, /vantor: midi [0-9a-f][0-9a-f]( [0-9a-f][0-9a-f])* taken at frame [0-9]+/)) {
        n = split(substr(line, RSTART, RLENGTH), w, " ")
        line = substr(line, RSTART + RLENGTH)
        frame = w[n] + 0
        if (n == 9) took(hex(w[3]), hex(w[4]), hex(w[5]))
      }
    }
    END { if (mode == "playing") print playing[0] + playing[1] }' "$logs/vantor.log"
}

# A window by its title on the private server; `import` is never left to wait for a
# click when the window is not there.
window_id() {
  xwininfo -root -tree 2>/dev/null | awk -v t="\"$1" 'index($0, t) { print $1; exit }'
}
window_box() {  # window_box ID: "X Y WIDTH HEIGHT" when the window is shown, else nothing
  xwininfo -id "$1" 2>/dev/null | awk '/Absolute upper-left X:/ { x = $NF } /Absolute upper-left Y:/ { y = $NF }
    /^ *Width:/ { w = $NF } /^ *Height:/ { h = $NF } /Map State:/ { m = $NF }
    END { if (m == "IsViewable") print x, y, w, h }'
}
overlapping() {  # overlapping ID: the shown top-level windows that overlap window ID
  local box other obox
  box=$(window_box "$1")
  [ -n "$box" ] || return 0
  read -r x y w h <<<"$box"
  for other in $(xwininfo -root -children 2>/dev/null | awk '/^ +0x/ { print $1 }'); do
    [ "$other" = "$1" ] && continue
    obox=$(window_box "$other")
    [ -n "$obox" ] || continue
    read -r ox oy ow oh <<<"$obox"
    if ((ox < x + w && x < ox + ow && oy < y + h && y < oy + oh)); then
      xwininfo -id "$other" 2>/dev/null | awk -F'"' '/xwininfo: Window id/ { print $2 }'
    fi
  done
}
shoot() {  # shoot TITLE-START FILE
  local id over
  id=$(window_id "$1")
  if [ -z "$id" ]; then
    say "no window \"$1\" to take a screenshot of" >&2
    return
  fi
  over=$(overlapping "$id")
  [ -z "$over" ] || say "the window \"$1\" overlaps \"$over\": its screenshot may show part of it" >&2
  echo "@$(date +%s%3N) $(basename "$2") of window $id" >>"$logs/screenshots.log"
  import -window "$id" "$2" 2>>"$logs/screenshots.log" || say "no screenshot of \"$1\"" >&2
}
: >"$logs/screenshots.log"
shots_taken=0
take_screenshots() {
  shoot "Vantor - live loopsystem" "$out/vantor.png"
  shoot "Korvex" "$out/korvex.png"
  shots_taken=1
}

steps=$(grep -cv -e '^\s*#' -e '^\s*$' "$script" || true)
echo "Playing the performance ($script, $steps steps):"
both_since=
while kill -0 "$panel_pid" 2>/dev/null; do
  done_steps=$(grep -c ' line ' "$logs/dm2-panel.log" 2>/dev/null || true)
  printf '\r  step %d of %d' "$done_steps" "$steps"
  kill -0 "$vantor_pid" 2>/dev/null || break
  # The screenshots show the rig playing: both decks, a moment after the second began.
  if [ "$screenshots" = 1 ] && [ "$shots_taken" = 0 ] && [ "$(timeline playing)" = 2 ]; then
    now=$(date +%s%3N)
    [ -n "$both_since" ] || both_since=$now
    ((now - both_since < 1500)) || take_screenshots
  fi
  sleep 0.2
done
panel_status=0
wait "$panel_pid" || panel_status=$?
printf '\r  step %d of %d\n' "$(grep -c ' line ' "$logs/dm2-panel.log" || true)" "$steps"
if [ "$panel_status" != 0 ]; then
  tail -n 5 "$logs/dm2-panel.log" >&2
  say "the performance stopped early (dm2-panel exit code $panel_status)" >&2
fi
if [ "$screenshots" = 1 ] && [ "$shots_taken" = 0 ]; then
  say "the two decks never played together: the screenshots are of the rig after the performance" >&2
  take_screenshots
fi
stop_all
# vantor ends on TERM as on a closed window, saving its settings, with exit code 0.
if [ "${ended[vantor]:-0}" != 0 ]; then
  say "vantor ended with exit code ${ended[vantor]} during the performance (see $logs/vantor.log)" >&2
  panel_status=1
fi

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
  # The looper's timeline is deck A's system's; a second system's recording begins
  # when deck B first plays, so its place in this mix is close, not exact.
  sox -m "${wavs[@]}" "$out/performance.wav"
fi
rm -rf "$out/audio"

seconds=$(soxi -D "$out/performance.wav")
timeline events "$(soxi -r "$out/performance.wav")" >"$out/events.txt"
"$build/tools/performance-picture/performance-picture" "$out/performance.wav" "$out/events.txt" \
  "$out/performance.ppm" >/dev/null
convert "$out/performance.ppm" "$out/performance.png" && rm -f "$out/performance.ppm"

echo "The performance is in $out:"
echo "  performance.wav   the mix ($seconds s)"
echo "  performance.png   its waveform; red lines: pad presses, blue: the other MIDI the looper took (events.txt)"
[ -f "$out/vantor.png" ] && echo "  vantor.png        the looper's screen"
[ -f "$out/korvex.png" ] && echo "  korvex.png        the bridge's window"
exit "$panel_status"
