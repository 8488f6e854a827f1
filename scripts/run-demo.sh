#!/usr/bin/env bash
# The demo: installs what is missing, builds the library, the simulator, the
# tavi-lidar tool, the examples and the Python module, starts the simulator on
# 127.0.0.1 and drives it with tavi-lidar: identity, a few seconds of live
# streaming, an MCAP recording and a picture of one revolution. Build output
# goes to a log file; what you see is the tool's own output. The build tree is
# the one the README's next steps use (build/tools, build/examples,
# build/python); tests and benchmarks are left to scripts/run-tests.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${TAVI_LIDAR_BUILD_DIR:-build}
out_dir=${TAVI_LIDAR_DEMO_DIR:-demo-output}
mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)
build_log="$out_dir/build.log"

step() { printf '\n== %s\n' "$*"; }
quietly() {
  if ! "$@" >>"$build_log" 2>&1; then
    echo "failed: $* (last lines of $build_log):" >&2
    tail -n 30 "$build_log" >&2
    exit 1
  fi
}

: >"$build_log"
step "dependencies and build (log: $build_log)"
quietly bash scripts/install-deps.sh
quietly cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVI_LIDAR_BUILD_PYTHON=ON
# One target per program of examples/ (example_<name>), as examples/CMakeLists.txt makes them.
targets=(tavi-lidar tavi-lidar-sim tavi_lidar_python)
for source in examples/*.cpp; do
  name=${source##*/}
  targets+=("example_${name%.cpp}")
done
quietly cmake --build "$build_dir" --target "${targets[@]}"
echo "built $build_dir/tools/cli/tavi-lidar, $build_dir/tools/simulator/tavi-lidar-sim,"
echo "      the examples in $build_dir/examples and the Python module in $build_dir/python"

sim_log="$out_dir/simulator.log"
"$build_dir"/tools/simulator/tavi-lidar-sim --ip 127.0.0.1 --port 0 >"$sim_log" 2>&1 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT

# The simulator prints "tavi-lidar-sim listening: single port 127.0.0.1:<port>/udp".
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^tavi-lidar-sim listening: .*127\.0\.0\.1:\([0-9]*\)\/udp.*/\1/p' "$sim_log" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "the simulator did not start:" >&2
  cat "$sim_log" >&2
  exit 1
fi

cli=("$build_dir"/tools/cli/tavi-lidar)
device=(--ip 127.0.0.1 --port "$port")

step "simulated lidar on 127.0.0.1:$port: tavi-lidar info"
"${cli[@]}" info "${device[@]}"

step "tavi-lidar stream --duration 3"
"${cli[@]}" stream --duration 3 "${device[@]}"

step "tavi-lidar record $out_dir/scans.mcap --duration 3"
"${cli[@]}" record "$out_dir/scans.mcap" --duration 3 "${device[@]}"

step "tavi-lidar scan --png $out_dir/scan.png"
"${cli[@]}" scan --png "$out_dir/scan.png" "${device[@]}"

kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
trap - EXIT

step "done; the simulator is stopped"
echo "recording: $out_dir/scans.mcap (open it in an MCAP viewer)"
echo "picture:   $out_dir/scan.png"
echo "logs:      $build_log, $sim_log"
echo "next, with a simulator of your own ($build_dir/tools/simulator/tavi-lidar-sim --port 2401):"
echo "      $build_dir/tools/cli/tavi-lidar info --ip 127.0.0.1"
echo "      $build_dir/examples/example_stream_callback"
echo "      PYTHONPATH=$build_dir/python /usr/bin/python3 examples/python/stream_print.py 127.0.0.1 2401"
echo "      (README.md, \"After the demo\")"
