#!/usr/bin/env bash
# setup/run-rig.sh run twice in a row in a private HOME, headless, with a short
# performance: the first run installs the cable, lets the panel store its calibration
# and prepares korvex's settings, and the performance reaches the looper (a recording,
# its picture); the second run installs nothing again and overwrites no setting, even
# ones the user changed in between.
#   run_rig_twice_test.sh SOURCE_DIR
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/private_rig.sh"
unset DISPLAY
export RIG_PERFORMANCE_SCRIPT="$tmp/performance.txt"
# A JACK server name under which none runs: a user's JACK server is never touched, and
# without a server the cable's JACK mirror is not started.
export JACK_DEFAULT_SERVER="rigtest-no-server-$$"
# Deck A selected and started, a loop point chosen, the filter knob moved.
cat >"$RIG_PERFORMANCE_SCRIPT" <<'SCRIPT'
wait-open 60000
wait-reads 20 20000
tap a
tap play
wait 600
tap l-left
wait 900
axis joyy 200
wait 200
axis joyy 127
SCRIPT

run() {  # run N: the whole script, its output in $tmp/runN.txt
  local status=0
  timeout 300 "$src/setup/run-rig.sh" >"$tmp/run$1.txt" 2>&1 || status=$?
  [ "$status" = 0 ] || { cat "$tmp/run$1.txt"; show_logs; fail "run $1 exited with $status"; }
}
has() { grep -qF -- "$2" "$tmp/run$1.txt" || { cat "$tmp/run$1.txt"; fail "run $1 did not say: $2"; }; }
hasnt() { ! grep -qF -- "$2" "$tmp/run$1.txt" || { cat "$tmp/run$1.txt"; fail "run $1 said: $2"; }; }

conf="$HOME/.config/halvik/korvex.conf"
run 1
has 1 "installed the cable into your MIDI drivers"
has 1 "prepared korvex's first settings: output \"Tandix NT:  1\", preset $tmp/rig/vantor.dm2"
has 1 "The performance is in $tmp/rig/performance"
grep -q 'Midi_out_port="\{0,1\}Tandix NT:  1' "$conf" || { cat "$conf"; fail "korvex's output port is not the cable"; }
grep -q "korvex: settings file loaded: $tmp/rig/vantor.dm2" "$tmp/rig/logs/korvex.log" ||
  { cat "$tmp/rig/logs/korvex.log"; fail "korvex did not load the preset"; }
grep -q "no calibration was stored; stored the panel's" "$tmp/rig/logs/dm2-panel.log" ||
  fail "the panel did not store its calibration on a fresh machine"
[ "$(stat -c %s "$tmp/rig/performance/performance.wav")" -gt 100000 ] || fail "the performance recorded (almost) nothing"
[ -s "$tmp/rig/performance/performance.png" ] || fail "no picture of the performance"
hasnt 1 "JACK mirror"
[ ! -e "$tmp/rig/logs/tandixnt-jack.log" ] || fail "the JACK mirror was started without a JACK server"
grep -q "press deck A loop point" "$tmp/rig/performance/events.txt" || fail "the pad press is not among the events"

# The user changes settings between the runs: korvex's tempo, the looper's buffer.
sed -i 's/^BPM=.*/BPM=99/' "$conf"
grep -q '^BPM=99' "$conf" || echo "BPM=99" >>"$conf"
echo "bufferlength=2048" >>"$tmp/rig/vantor.ini"
cp "$conf" "$tmp/korvex.before"
cp "$tmp/rig/vantor.ini" "$tmp/vantor.before"
cp "$RIG_REGISTRY_DIR/HKEY_LOCAL_MACHINE.hive" "$tmp/hklm.before"

run 2
has 2 "the cable is installed (\"Tandix NT:  1\" is there)"
has 2 "korvex keeps its settings"
hasnt 2 "installed the cable into"
hasnt 2 "prepared korvex"
grep -q "no calibration was stored" "$tmp/rig/logs/dm2-panel.log" && fail "the panel stored its calibration again"
cmp -s "$RIG_REGISTRY_DIR/HKEY_LOCAL_MACHINE.hive" "$tmp/hklm.before" ||
  fail "the second run changed the driver list or the calibration"
grep -q '^BPM=99' "$conf" || { cat "$conf"; fail "korvex's tempo was overwritten"; }
cmp -s "$tmp/rig/vantor.ini" "$tmp/vantor.before" || grep -q '^bufferlength=2048' "$tmp/rig/vantor.ini" ||
  { cat "$tmp/rig/vantor.ini"; fail "vantor.ini was overwritten"; }
[ "$("$src/build/default/tools/miditool/miditool" drivers | grep -c tandixnt)" = 1 ] ||
  fail "the cable is in the driver list more than once"
echo "second run: nothing installed again, no setting overwritten"
