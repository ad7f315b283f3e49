# Sourced by the run command's tests, after `tmp` names the test's temporary folder.
# Moves everything the rig keeps (home, registry, cable objects, DM2 sockets, the rig
# folder) under it, so a test never touches the user's settings or a rig that runs
# beside it, and uses the build as it stands.
export HOME="$tmp/home" RIG_REGISTRY_DIR="$tmp/reg" RIG_RUNTIME_DIR="$tmp/run" RIG_DM2_DIR="$tmp/dm2"
mkdir -m 700 "$HOME" "$RIG_REGISTRY_DIR" "$RIG_RUNTIME_DIR" "$RIG_DM2_DIR"
unset XDG_CONFIG_HOME WAYLAND_DISPLAY
export RIG_NO_BUILD=1 RIG_DIR="$tmp/rig"

show_logs() {  # the end of each program's log, for a run that failed
  local f
  for f in "$tmp"/rig/logs/*.log; do
    [ -f "$f" ] || continue
    echo "--- $(basename "$f") (last lines)"
    tail -n 15 "$f"
  done
}
