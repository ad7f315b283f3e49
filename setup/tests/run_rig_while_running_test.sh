#!/usr/bin/env bash
# setup/run-rig.sh never harms a rig that runs:
#   - two runs started together on a fresh machine: one plays the rig, the other says
#     the rig is already running and ends (no false failure of the cable's install);
#   - a run while the rig plays: it says so and leaves it alone; the playing looper
#     lives on and ends cleanly;
#   - a rig file that differs is replaced by a new file renamed over it (a process that
#     has the old one open keeps its bytes); one that is the same is not touched.
#   run_rig_while_running_test.sh SOURCE_DIR
set -euo pipefail
src=$1
tmp=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  exec 3<&- 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$tmp"/run*.txt; do echo "--- $f"; cat "$f"; done; show_logs; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/private_rig.sh"
unset DISPLAY
export JACK_DEFAULT_SERVER="rigtest-no-server-$$"
export RIG_PERFORMANCE_SCRIPT="$tmp/performance.txt"
# Deck A plays for a while.
cat >"$RIG_PERFORMANCE_SCRIPT" <<'SCRIPT'
wait-open 60000
wait-reads 20 20000
tap a
tap play
wait 6000
tap stop
SCRIPT

# Two runs together on a fresh machine.
timeout 300 "$src/setup/run-rig.sh" >"$tmp/run1.txt" 2>&1 &
p1=$!
timeout 300 "$src/setup/run-rig.sh" >"$tmp/run2.txt" 2>&1 &
p2=$!
pids=("$p1" "$p2")
s1=0 s2=0
wait "$p1" || s1=$?
wait "$p2" || s2=$?
pids=()
cat "$tmp/run1.txt" "$tmp/run2.txt" | grep -q "installing the cable failed" && fail "a run said the cable's install failed"
if [ "$s1" = 0 ] && [ "$s2" = 1 ]; then played=1 refused=2
elif [ "$s1" = 1 ] && [ "$s2" = 0 ]; then played=2 refused=1
else fail "two runs together ended with $s1 and $s2, not one played and one refused"
fi
grep -qF "the rig is already running in $RIG_DIR" "$tmp/run$refused.txt" || fail "run $refused did not say the rig runs"
grep -qF "The performance is in $RIG_DIR/performance" "$tmp/run$played.txt" || fail "run $played did not play"

# A rig file that differs from the build's (an older plug-in, say), open in a process.
plugin="$RIG_DIR/VST/2_zellotap.so"
same="$RIG_DIR/decks/A/groove.wav"
printf 'an older build' >>"$plugin"
cp "$plugin" "$tmp/old-plugin"
exec 3<"$plugin"
same_id=$(stat -c '%i %Y' "$same")
sleep 1.1   # a rewrite would change the time stamp

timeout 300 "$src/setup/run-rig.sh" >"$tmp/run3.txt" 2>&1 &
p3=$!
pids=("$p3")
for _ in $(seq 1200); do grep -q "Playing the performance" "$tmp/run3.txt" && break; sleep 0.05; done
grep -q "Playing the performance" "$tmp/run3.txt" || fail "the third run did not begin its performance"
cmp -s /proc/self/fd/3 "$tmp/old-plugin" || fail "the plug-in was written into, not replaced: an open copy changed"
cmp -s "$plugin" "$src/build/default/delay/2_zellotap.so" || fail "the plug-in was not replaced by the build's"
[ "$(stat -c '%i %Y' "$same")" = "$same_id" ] || fail "an unchanged track was written again"
vantor_pid=$(ps -o pid=,comm= --ppid "$p3" | awk '$2 == "vantor" { print $1 }')
[ -n "$vantor_pid" ] || vantor_pid=$(pgrep -P "$(pgrep -P "$p3" | head -n1)" -x vantor || true)
[ -n "$vantor_pid" ] || fail "the third run's vantor is not there"
sums=$(cd "$RIG_DIR" && md5sum VST/* decks/*/* FX/*)
ids=$(cd "$RIG_DIR" && stat -c '%n %i' VST/* decks/*/* FX/*)

# A fourth run while it plays.
s4=0
timeout 60 "$src/setup/run-rig.sh" >"$tmp/run4.txt" 2>&1 || s4=$?
[ "$s4" = 1 ] || fail "a run while the rig plays ended with $s4, not 1"
grep -qF "the rig is already running in $RIG_DIR" "$tmp/run4.txt" || fail "the run while the rig plays did not say so"
[ "$sums" = "$(cd "$RIG_DIR" && md5sum VST/* decks/*/* FX/*)" ] || fail "the run while the rig plays changed a rig file"
[ "$ids" = "$(cd "$RIG_DIR" && stat -c '%n %i' VST/* decks/*/* FX/*)" ] || fail "the run while the rig plays replaced a rig file"
sleep 1
kill -0 "$vantor_pid" 2>/dev/null || fail "the playing looper died"

s3=0
wait "$p3" || s3=$?
pids=()
[ "$s3" = 0 ] || fail "the playing run ended with $s3"
grep -q "vantor ended with exit code" "$tmp/run3.txt" && fail "the playing looper did not end cleanly"
grep -qF "The performance is in $RIG_DIR/performance" "$tmp/run3.txt" || fail "the playing run did not finish its performance"
echo "one run at a time; a run while the rig plays leaves it alone; changed files replaced by rename, others untouched"
