#!/usr/bin/env bash
# Draws a track marked on the beat: the demo rig's drums and bass line, mixed, with half
# a second of silence before them and played twice, marked on every bar by
# `audiotool mark --every 1` (tempo and downbeat found in the audio), then drawn by
# performance-picture with a red line at each marker.
#   marked-track.sh BUILD_DIR OUT.png      (the README's docs/marked-track.png)
set -euo pipefail
build=$1
out=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$build/looper/demo/vantor_rigdemo" "$tmp/rig" >/dev/null
sox -m "$tmp/rig/decks/A/groove.wav" "$tmp/rig/decks/A/bassline.wav" "$tmp/mix.wav"
sox "$tmp/mix.wav" "$tmp/track.wav" repeat 1 pad 0.5 0
"$build/tools/audiotool/audiotool" mark "$tmp/track.wav" --every 1
rate=$(soxi -r "$tmp/track.wav")
"$build/tools/audiotool/audiotool" markers "$tmp/track.wav" |
  awk -F'\t' -v rate="$rate" '{ printf "%.6f %s %s\n", $4 / rate, (substr($2, 1, 1) == "_") ? "step" : "press", $2 }' \
  >"$tmp/markers.txt"
"$build/tools/performance-picture/performance-picture" "$tmp/track.wav" "$tmp/markers.txt" "$tmp/track.ppm" \
  --size 800x200 >/dev/null
convert "$tmp/track.ppm" "$out"
echo "drew $(wc -l <"$tmp/markers.txt") markers of a $(soxi -D "$tmp/track.wav") s track into $out"
