#!/usr/bin/env bash
# Installs the dependencies, builds the library and the simulator, starts the
# simulator on loopback and runs the demo against it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build_dir=${TAVI_LIDAR_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" --target example_demo tavi-lidar-sim

log=$(mktemp)
"$build_dir"/tools/simulator/tavi-lidar-sim --ip 127.0.0.1 --port 0 >"$log" 2>&1 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; rm -f "$log"' EXIT

# The simulator prints "tavi-lidar-sim listening: single port 127.0.0.1:<port>/udp".
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^tavi-lidar-sim listening: .*127\.0\.0\.1:\([0-9]*\)\/udp.*/\1/p' "$log" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "the simulator did not start:" >&2
  cat "$log" >&2
  exit 1
fi
echo "simulator on 127.0.0.1:$port"
"$build_dir"/examples/example_demo 127.0.0.1 "$port"
