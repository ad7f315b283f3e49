#!/usr/bin/env bash
# Makes a Debian 12 machine ready to build, test and run the rig: installs every
# package in setup/packages.txt. Safe to run again; quiet unless something fails.
set -euo pipefail
if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
  cat <<'EOF'
Usage: setup/setup.sh
Installs every Debian package in setup/packages.txt that is missing (apt-get update
first, then apt-get install; as root, or through sudo). Safe to run again: it does
nothing when everything is there. Quiet unless something fails.
EOF
  exit 0
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mapfile -t packages < <(grep -v -e '^\s*#' -e '^\s*$' "$here/packages.txt")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
log=$(mktemp)
if ! { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "setup: installing ${missing[*]} failed" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"
