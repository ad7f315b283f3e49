#!/usr/bin/env bash
# setup/run-rig.sh as a user at a desktop meets it: with a display (a private Xvfb), in
# a private HOME, it starts the rig, says what runs and how to play, and the panel's and
# vantor's windows appear; closing vantor's window as a window manager does ends the
# programs it started, and the script ends with vantor's exit code.
#   run_rig_with_display_test.sh SOURCE_DIR XWINDOW
set -euo pipefail
src=$1
xwindow=$2
tmp=$(mktemp -d)
xvfb_pid=
rig_pid=
cleanup() {  # ends only what this test started, by its id
  local pid
  for pid in $rig_pid $xvfb_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- run-rig.sh said:"
  cat "$tmp/run.txt" 2>/dev/null || true
  show_logs
  exit 1
}

source "$(dirname "${BASH_SOURCE[0]}")/private_rig.sh"
unset RIG_HEADLESS QT_QPA_PLATFORM SDL_VIDEODRIVER RIG_UI_ANSWERS
# A JACK server name under which none runs: a user's JACK server is never touched.
export JACK_DEFAULT_SERVER="rigtest-no-server-$$"
# No sound card is needed: the looper plays into its non-real-time output.
export SDL_AUDIODRIVER=dummy RIG_AUDIO_OUTPUT=nrt

# The display: a private X server on a free number.
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 400); do [ -s "$tmp/display" ] && break; sleep 0.05; done
[ -s "$tmp/display" ] || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
export DISPLAY=":$(head -n1 "$tmp/display")"

"$src/setup/run-rig.sh" >"$tmp/run.txt" 2>&1 &
rig_pid=$!

# The windows appear, and the script tells what runs and how to play. On its first run
# vantor greets the user in a box before its window opens; the rest of the rig does not
# wait for the answer.
vantor_title="Vantor - live loopsystem"
panel_title="DM2 panel: virtual controller"
"$xwindow" wait "Vantor message" 120 >/dev/null || fail "vantor's welcome did not appear"
"$xwindow" wait "$panel_title" 120 >/dev/null || fail "the panel's window did not appear"
for _ in $(seq 1200); do grep -q "Close vantor to end the rig" "$tmp/run.txt" && break; sleep 0.05; done
for text in "The rig is running:" "controller  the virtual DM2 (dm2-panel)" "looper      vantor in $RIG_DIR" \
  "How to play:" "Close vantor to end the rig." "vantor shows a box (\"Vantor message\")"; do
  grep -qF -- "$text" "$tmp/run.txt" || fail "run-rig.sh did not say: $text"
done
grep -qF -- "has not opened" "$tmp/run.txt" && fail "run-rig.sh warned that vantor does not read the cable"
# The user closes the welcome (an OK box closed answers OK) and vantor's window opens.
"$xwindow" close "Vantor message" || fail "could not close vantor's welcome"
"$xwindow" wait "$vantor_title" 120 >/dev/null || fail "vantor's window did not appear"
for _ in $(seq 1200); do grep -q "opened 'Tandix NT:  1'" "$tmp/rig/logs/vantor.log" && break; sleep 0.05; done
grep -q "opened 'Tandix NT:  1'" "$tmp/rig/logs/vantor.log" || fail "vantor does not read the cable"
grep -qF -- "--headless" "$tmp/rig/logs/dm2-panel.log" && fail "the panel runs without its window"

# What the script started: its children, the programs among them.
children=$(ps -o pid= --ppid "$rig_pid" | tr -d ' ')
programs=()
for pid in $children; do
  comm=$(ps -o comm= -p "$pid" 2>/dev/null || true)
  case "$comm" in dm2-panel | korvex | vantor) programs+=("$pid:$comm") ;; esac
done
for want in dm2-panel korvex vantor; do
  printf '%s\n' "${programs[@]}" | grep -q ":$want\$" || fail "run-rig.sh is not running $want (children: $children)"
done

# Closing vantor's window ends the rig.
"$xwindow" close "$vantor_title" || fail "could not ask vantor's window to close"
status=0
for _ in $(seq 1200); do kill -0 "$rig_pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$rig_pid" 2>/dev/null && fail "run-rig.sh still runs a minute after vantor's window was closed"
wait "$rig_pid" || status=$?
rig_pid=
[ "$status" = 0 ] || fail "run-rig.sh exited with $status after vantor was closed"
grep -qF "vantor ended (exit code 0); the rig is stopped." "$tmp/run.txt" || fail "run-rig.sh did not say the rig stopped"
for entry in "${programs[@]}"; do
  kill -0 "${entry%%:*}" 2>/dev/null && fail "${entry#*:} (pid ${entry%%:*}) is left running"
done
echo "the rig started with its windows and ended when vantor's window was closed"
