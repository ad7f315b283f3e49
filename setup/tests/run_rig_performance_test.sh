#!/usr/bin/env bash
# setup/run-rig.sh without a display plays the rig's own performance, and what it writes
# tells the truth: the mix never clips; each event stands where the looper's sound
# changes (deck A's start at the recording's start, deck B's arpeggio where its Play
# stands, the last Stop at the recording's end) and the recording lasts as long as the
# performance; the screenshots are of each window alone, taken while the rig played.
#   run_rig_performance_test.sh SOURCE_DIR SOUND_OFFSET
set -euo pipefail
src=$1
sound_offset=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/private_rig.sh"
unset DISPLAY RIG_PERFORMANCE_SCRIPT
export JACK_DEFAULT_SERVER="rigtest-no-server-$$"

status=0
timeout 400 "$src/setup/run-rig.sh" >"$tmp/run.txt" 2>&1 || status=$?
[ "$status" = 0 ] || { cat "$tmp/run.txt"; show_logs; fail "run-rig.sh exited with $status"; }
perf="$RIG_DIR/performance"
wav="$perf/performance.wav"
events="$perf/events.txt"
echo "--- events"
cat "$events"

# No clipped sample: none at full scale in the 16-bit mix.
clipped=$(sox "$wav" -t s16 - | od -An -v -td2 -w2 | awk '$1 >= 32767 || $1 <= -32767 { n++ } END { print n + 0 }')
echo "clipped samples: $clipped"
[ "$clipped" = 0 ] || fail "the mix has $clipped clipped samples"

rate=$(soxi -r "$wav")
length=$(soxi -D "$wav")
event_time() {  # event_time LABEL first|last: the seconds of that event
  awk -v label="$1" -v which="$2" '{ l = $0; sub(/^[^ ]+ [^ ]+ /, "", l) }
    l == label { t = $1; if (which == "first") { print t; exit } } END { if (which == "last" && t != "") print t }' "$events"
}
within_10ms() {  # within_10ms WHAT EVENT SOUND
  awk -v a="$2" -v b="$3" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d <= 0.010) }' ||
    fail "$1: the event is at $2 s, the sound changes at $3 s"
  echo "$1: event $2 s, sound $3 s"
}

# Deck A's Play: the looper records from the moment a deck plays, so its sound starts
# the recording, and the first audible sample is where the event stands.
play_a=$(event_time "Play deck A" first)
[ -n "$play_a" ] || fail "no Play of deck A among the events"
first_sound=$(sox "$wav" -t raw -e float -b 32 -c 1 - | od -An -v -tf4 -w4 |
  awk -v rate="$rate" '!found && ($1 > 0.001 || $1 < -0.001) { printf "%.4f\n", (NR - 1) / rate; found = 1 }')
within_10ms "deck A's Play" "$play_a" "$first_sound"

# Deck B's Play: its arpeggio (the first bar, from the track's start) joins the mix.
play_b=$(event_time "Play deck B" first)
[ -n "$play_b" ] || fail "no Play of deck B among the events"
sox "$wav" -t raw -e float -b 32 -c 1 "$tmp/mix.f32"
sox "$RIG_DIR/decks/B/arp.wav" -t raw -e float -b 32 -c 1 "$tmp/arp.f32"
read -r arp_at score < <("$sound_offset" "$tmp/mix.f32" "$tmp/arp.f32" "$rate" \
  "$(awk -v t="$play_b" 'BEGIN { print t - 0.3 }')" "$(awk -v t="$play_b" 'BEGIN { print t + 0.3 }')" 2.0)
awk -v s="$score" 'BEGIN { exit !(s > 0.4) }' || fail "deck B's arpeggio is not heard near its Play (best match $score)"
within_10ms "deck B's Play" "$play_b" "$arp_at"

# The last Stop: no deck plays any more, and the recording ends.
stop_last=$(event_time "Stop deck B" last)
[ -n "$stop_last" ] || fail "no Stop of deck B among the events"
within_10ms "the last Stop" "$stop_last" "$length"

# The recording keeps the performance's time: from deck A's Play to the last Stop it
# lasts as long as those two steps lay apart on the wall clock (within 2 %), with one
# deck playing or both (the looper mixes the next 10 ms of it every 10 ms, on a grid
# that does not fall behind).
panel_log="$RIG_DIR/logs/dm2-panel.log"
wall_ms=$(awk '$4 == "tap" && $5 == "play" && !p { p = substr($1, 2) }
  $4 == "tap" && $5 == "stop" { s = substr($1, 2) } END { if (p != "" && s != "") print s - p }' "$panel_log")
[ -n "$wall_ms" ] || fail "no times of the first Play and the last Stop in $panel_log"
awk -v wall="$wall_ms" -v a="$play_a" -v b="$stop_last" 'BEGIN { r = (b - a) * 1000; exit !(r > 0.98 * wall && r < 1.02 * wall) }' ||
  fail "deck A's Play to the last Stop lasts $(awk -v a="$play_a" -v b="$stop_last" 'BEGIN { print b - a }') s in the recording and ${wall_ms} ms in the performance"
echo "the recording keeps the performance's time: $play_a to $stop_last s in it, ${wall_ms} ms played"

# The screenshots: each window alone. vantor's corners show its background picture, as
# the looper draws it, with nothing over them.
for f in vantor.png korvex.png; do [ -s "$perf/$f" ] || fail "no $f"; done
[ "$(identify -format '%wx%h' "$perf/vantor.png")" = 800x600 ] || fail "vantor.png is not the looper's 800x600 window"
pixel() { convert "$1" -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info:; }
for at in "4 4" "795 4" "4 595" "795 595" "10 90" "100 10" "10 170"; do
  read -r x y <<<"$at"
  shot=$(pixel "$perf/vantor.png" "$x" "$y")
  drawn=$(pixel "$RIG_DIR/vantor.gif" "$x" "$y")
  awk -v a="$shot" -v b="$drawn" 'BEGIN { split(a, p); split(b, q)
      for (i = 1; i <= 3; i++) { d = p[i] - q[i]; if (d < -6 || d > 6) exit 1 } }' ||
    fail "vantor.png at $x,$y is $shot where the looper's background is $drawn: something covers the window"
done
# Taken while the rig played: before the performance's last step, with the controller
# still there.
shot_ms=$(sed -n 's/^@\([0-9]*\) korvex.png .*/\1/p' "$RIG_DIR/logs/screenshots.log" | tail -n1)
last_step_ms=$(sed -n 's/^@\([0-9]*\) line .*/\1/p' "$RIG_DIR/logs/dm2-panel.log" | tail -n1)
[ -n "$shot_ms" ] && [ -n "$last_step_ms" ] || fail "no time of the screenshots or of the performance's steps"
((shot_ms < last_step_ms)) || fail "the screenshots were taken after the performance had ended"
echo "the mix does not clip, the events stand where the sound changes, the screenshots show each window alone"
