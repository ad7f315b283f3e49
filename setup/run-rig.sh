#!/usr/bin/env bash
# Sets up the machine, builds the rig and starts it.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
"$top/setup/setup.sh"
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
echo "The rig is built in build/default; its programs are not written yet."
