#!/usr/bin/env bash
# setup/run-rig.sh with korvex settings that cannot play the rig, then Ctrl-C:
#   - korvex's last settings file was cleared (as File > Reset does): the script says the
#     controller will play korvex's default mapping and how to load the preset, and
#     leaves the setting as it is;
#   - korvex's stored output port does not exist: the script says korvex sends nowhere,
#     never that it sends to the cable;
#   - Ctrl-C at the terminal (SIGINT to the script's whole process group) ends the
#     programs before their X server: vantor ends as on a closed window and saves
#     vantor.ini.
#   run_rig_interrupted_test.sh SOURCE_DIR
set -euo pipefail
src=$1
tmp=$(mktemp -d)
rig_pid=
cleanup() {
  [ -z "$rig_pid" ] || kill -TERM -- "-$rig_pid" 2>/dev/null || true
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
unset DISPLAY
export JACK_DEFAULT_SERVER="rigtest-no-server-$$"
export RIG_PERFORMANCE_SCRIPT="$tmp/performance.txt"
printf 'wait-open 60000\nwait 120000\n' >"$RIG_PERFORMANCE_SCRIPT"

conf="$HOME/.config/halvik/korvex.conf"
mkdir -p "$(dirname "$conf")"
printf '[Settings]\nBPM=120\nMidi_in_port=\nMidi_out_port=Nowhere Port 9\nNoteOFF=0\nlastfile=\n' >"$conf"

# The script leads a process group of its own, as a command started at a terminal does.
# A shell starts a background command with Ctrl-C ignored; at a terminal it is not.
setsid env --default-signal=INT "$src/setup/run-rig.sh" >"$tmp/run.txt" 2>&1 &
rig_pid=$!
for _ in $(seq 1200); do grep -q "Playing the performance" "$tmp/run.txt" && break; sleep 0.05; done
grep -q "Playing the performance" "$tmp/run.txt" || fail "the performance did not begin"
for _ in $(seq 600); do grep -q "opened 'Tandix NT:  1'" "$RIG_DIR/logs/vantor.log" 2>/dev/null && break; sleep 0.05; done
grep -q "opened 'Tandix NT:  1'" "$RIG_DIR/logs/vantor.log" || fail "vantor did not start"
sleep 1

has() { grep -qF -- "$1" "$tmp/run.txt" || fail "run-rig.sh did not say: $1"; }
has "korvex will start with no settings file to load"
has "open $RIG_DIR/vantor.dm2 in korvex (File > Open...)"
has "korvex's stored MIDI output \"Nowhere Port 9\" does not exist here"
has "bridge      korvex, sending to nothing: its stored output \"Nowhere Port 9\" is not a MIDI output here"
grep -qF 'sending to "Tandix NT:  1"' "$tmp/run.txt" && fail "run-rig.sh says korvex sends to the cable"
grep -q '^lastfile=$' "$conf" || { cat "$conf"; fail "korvex's cleared last file was changed"; }

# Ctrl-C.
grep -q '^showhelp=0' "$RIG_DIR/vantor.ini" || fail "vantor.ini was saved before the end"
kill -INT -- "-$rig_pid"
status=0
for _ in $(seq 600); do kill -0 "$rig_pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$rig_pid" 2>/dev/null && fail "run-rig.sh still runs 30 s after Ctrl-C"
wait "$rig_pid" || status=$?
rig_pid=
[ "$status" = 130 ] || fail "run-rig.sh ended with $status after Ctrl-C, not 130"
grep -q '^showhelp=1' "$RIG_DIR/vantor.ini" || { cat "$RIG_DIR/vantor.ini"; fail "vantor did not save its settings"; }
grep -qiE 'x ?error|xio' "$RIG_DIR/logs/vantor.log" && fail "vantor lost its X server: $(cat "$RIG_DIR/logs/vantor.log")"
grep -q '^lastfile=$' "$conf" || { cat "$conf"; fail "korvex's cleared last file was changed"; }
echo "the script told what korvex will do, changed none of its settings, and Ctrl-C ended vantor with its settings saved"
