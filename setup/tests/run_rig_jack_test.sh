#!/usr/bin/env bash
# setup/run-rig.sh with a JACK server running: headless, in a private HOME, with a short
# performance and a private dummy jackd that the script finds through
# JACK_DEFAULT_SERVER. The script starts the cable's JACK mirror and says so; the
# mirror's ports for the cable are in that server while the rig runs; what korvex
# plays into the cable during the performance comes out of the mirror's "port 1 out",
# message for message as the cable's own readers get it; and when the script ends the
# mirror has ended with the others.
#   run_rig_jack_test.sh SOURCE_DIR JACK_MIDI_PROBE
set -euo pipefail
src=$1
probe_program=$2
miditool="$src/build/default/tools/miditool/miditool"
tmp=$(mktemp -d)
fail() { echo "FAIL: $*" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/private_rig.sh"
unset DISPLAY
export RIG_PERFORMANCE_SCRIPT="$tmp/performance.txt"
# Deck A selected and started, two of its loop points chosen, the filter knob moved.
cat >"$RIG_PERFORMANCE_SCRIPT" <<'SCRIPT'
wait-open 60000
wait-reads 20 20000
tap a
tap play
wait 600
tap l-left
wait 600
tap l-upper
wait 600
axis joyy 200
wait 200
axis joyy 127
wait 300
SCRIPT

# --- the private server -------------------------------------------------------------
# Ended with SIGTERM only: a killed jackd leaves its entry in JACK's registry of
# servers, which holds a few, and later servers would not start.
export JACK_DEFAULT_SERVER="rigtest-run-rig-$$" JACK_NO_AUDIO_RESERVATION=1
pids=()
our_mirrors() {  # the tandixnt-jack processes that mirror into this test's server
  local env pid
  for env in /proc/[0-9]*/environ; do
    pid=${env#/proc/}
    pid=${pid%/environ}
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tandixnt-jack ] || continue
    tr '\0' '\n' <"$env" 2>/dev/null | grep -qxF "JACK_DEFAULT_SERVER=$JACK_DEFAULT_SERVER" && echo "$pid"
  done
  return 0
}
cleanup() {
  local i
  pids+=($(our_mirrors))  # a mirror the script left behind is ended first
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
jackd --no-realtime --sync -t 10000 -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >"$tmp/jackd.log" 2>&1 &
pids+=($!)
jackd_pid=$!
for _ in $(seq 1200); do
  jack_lsp >/dev/null 2>&1 && break
  kill -0 "$jackd_pid" 2>/dev/null || { cat "$tmp/jackd.log"; fail "jackd ended"; }
  sleep 0.05
done
jack_lsp >/dev/null 2>&1 || fail "jackd did not answer within a minute"

# --- the rig, watched from JACK ------------------------------------------------------
# The probe connects the mirror's output as soon as it appears, before the
# performance begins (the script waits for the mirror before it lets the panel play).
"$probe_program" --name rig-probe --from "tandixnt:port 1 out" >"$tmp/jack-midi.txt" 2>&1 &
pids+=($!)
probe_pid=$!
timeout 300 "$src/setup/run-rig.sh" >"$tmp/run.txt" 2>&1 &
rig_pid=$!

# While the rig runs: the cable's port 1 as a reader of the cable gets it (from when
# the run has installed the cable), and the mirror's ports as JACK lists them.
: >"$tmp/ports.txt"
cable_dump_pid=
while kill -0 "$rig_pid" 2>/dev/null; do
  if [ -z "$cable_dump_pid" ] && grep -q -e "installed the cable into" -e "the cable is installed" "$tmp/run.txt"; then
    "$miditool" dump "Tandix NT:  1" >"$tmp/cable-midi.txt" 2>"$tmp/cable-dump.log" &
    pids+=($!)
    cable_dump_pid=$!
  fi
  if [ ! -s "$tmp/ports.txt" ]; then
    jack_lsp 2>/dev/null | grep '^tandixnt:' >"$tmp/ports.txt" || true
  fi
  grep -q "^The rig is running" "$tmp/run.txt" 2>/dev/null && [ -s "$tmp/ports.txt" ] && break
  sleep 0.05
done
[ -s "$tmp/ports.txt" ] || jack_lsp 2>/dev/null | grep '^tandixnt:' >"$tmp/ports.txt" || true
status=0
wait "$rig_pid" || status=$?

said_and_logs() {  # what the script said and the end of each log
  cat "$tmp/run.txt"
  show_logs
}
[ "$status" = 0 ] || { said_and_logs; fail "run-rig.sh exited with $status"; }

# It said that the mirror runs, and the mirror said so too.
grep -qF "the cable's JACK mirror runs" "$tmp/run.txt" || { said_and_logs; fail "the script did not say that the mirror runs"; }
grep -qF 'mirroring as JACK client "tandixnt"' "$tmp/rig/logs/tandixnt-jack.log" ||
  { said_and_logs; fail "the mirror did not mirror as \"tandixnt\""; }

# The cable's ports were in the server while the rig ran.
for p in "tandixnt:port 1 out" "tandixnt:port 1 in"; do
  grep -qxF "$p" "$tmp/ports.txt" || { cat "$tmp/ports.txt"; fail "JACK did not list \"$p\" while the rig ran"; }
done

# The performance came out of "port 1 out": the pads' notes and the joystick's
# controller, each message as the cable's reader got it. MIDI clock (F8) and active
# sensing (FE) are left aside: they run all the time.
kill -TERM "$probe_pid" "$cable_dump_pid" 2>/dev/null || true
wait "$probe_pid" "$cable_dump_pid" 2>/dev/null || true
grep -qF "jack-midi-probe: connected tandixnt:port 1 out" "$tmp/jack-midi.txt" ||
  { cat "$tmp/jack-midi.txt"; fail "the probe never saw the mirror's \"port 1 out\""; }
sed -n 's/^midi //p' "$tmp/jack-midi.txt" | grep -v -e '^f8$' -e '^fe$' >"$tmp/jack.msgs" || true
cut -f2- "$tmp/cable-midi.txt" | tr 'A-F' 'a-f' | grep -v -e '^f8$' -e '^fe$' >"$tmp/cable.msgs" || true
grep -q '^9[0-9a-f] [0-7][0-9a-f] [0-7][0-9a-f]$' "$tmp/jack.msgs" || { cat "$tmp/jack-midi.txt"; fail "no note reached JACK"; }
grep -q '^b[0-9a-f] ' "$tmp/jack.msgs" || { cat "$tmp/jack-midi.txt"; fail "no controller reached JACK"; }
# Each side may have begun listening a little before the other: the one that began
# later must have seen the tail of what the other saw, message for message.
ends_with() {  # ends_with LONG SHORT: SHORT is the last lines of LONG
  local n
  n=$(wc -l <"$2")
  [ "$n" -gt 0 ] && tail -n "$n" "$1" | cmp -s - "$2"
}
grep -q '^9[0-9a-f] ' "$tmp/cable.msgs" || { cat "$tmp/cable-midi.txt" "$tmp/cable-dump.log"; fail "the cable's reader got no note"; }
ends_with "$tmp/jack.msgs" "$tmp/cable.msgs" || ends_with "$tmp/cable.msgs" "$tmp/jack.msgs" ||
  { diff "$tmp/cable.msgs" "$tmp/jack.msgs" | head -n 40; fail "JACK's \"port 1 out\" did not carry what the cable carried (cable <, JACK >)"; }

# The mirror ended with the rig: no mirror of this server is left running, its client
# left the server, and it ended on the script's signal, saying what it carried.
left=$(our_mirrors)
[ -z "$left" ] || fail "tandixnt-jack (process $left) is still running after the script ended"
for _ in $(seq 200); do
  jack_lsp 2>/dev/null | grep -q '^tandixnt:' || break
  sleep 0.05
done
! jack_lsp 2>/dev/null | grep -q '^tandixnt:' || { jack_lsp; fail "the mirror's ports stayed in the server"; }
grep -q "tandixnt-jack: ended; [1-9][0-9]* messages to JACK" "$tmp/rig/logs/tandixnt-jack.log" ||
  { cat "$tmp/rig/logs/tandixnt-jack.log"; fail "the mirror did not end on the script's signal, or carried nothing"; }
echo "the mirror ran with the rig, carried the performance into JACK and ended with it"
