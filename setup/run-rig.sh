#!/usr/bin/env bash
# Sets up the machine, builds the rig and starts it.
set -euo pipefail
if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
  cat <<'EOF'
Usage: setup/run-rig.sh
Sets up the machine (setup/setup.sh), builds the rig in build/default and starts it.
EOF
  exit 0
fi
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
"$top/setup/setup.sh"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
# Until the looper plays, the rig's sound comes from the delay plug-in: a short demo
# sound rendered through it with the host tool.
demo="$top/rig/demo"
mkdir -p "$demo"
sox -n -r 44100 -c 2 -b 16 "$demo/pluck.wav" synth 0.3 pluck 440 fade 0 0.3 0.2
build/default/tools/vsthost/vsthost info build/default/delay/2_zellotap.so
build/default/tools/vsthost/vsthost render build/default/delay/2_zellotap.so \
  "$demo/pluck.wav" "$demo/pluck-zellotap.wav" --param 1=0.6 --param 7=0.25 --tail 3
echo "The rig is built in build/default; the delay plug-in is build/default/delay/2_zellotap.so."
echo "Listen to $demo/pluck-zellotap.wav (the looper, bridge and cable are not written yet)."
