#!/usr/bin/env bash
# pip install . into a fresh virtual environment (with the system's site
# packages, for NumPy), offline (--no-index: the backend needs nothing from
# PyPI), then from outside the source tree: the module and its stubs, python3
# -m tavi_lidar --version, the Python examples' imports, and a short stream of
# examples/python/stream_print.py against tavi-lidar-sim on 127.0.0.1.
#
#   TAVI_LIDAR_PIP_BUILD_DIR  the build directory the backend builds and packs
#                             (default build-packages, made by
#                             scripts/build-packages.sh when missing; CI reuses
#                             the package step's)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

export TAVI_LIDAR_PIP_BUILD_DIR=${TAVI_LIDAR_PIP_BUILD_DIR:-build-packages}
build_dir=$TAVI_LIDAR_PIP_BUILD_DIR
if [ ! -x "$build_dir/tools/simulator/tavi-lidar-sim" ]; then
  TAVI_LIDAR_PACKAGE_BUILD_DIR=$build_dir bash scripts/build-packages.sh
fi

work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 -m venv --system-site-packages "$work/venv"
python=$work/venv/bin/python
"$python" -m pip install --no-index --disable-pip-version-check -q "$source_dir"

cd "$work"
export PYTHONDONTWRITEBYTECODE=1
unset PYTHONPATH
"$python" -c 'import tavi_lidar, sys; assert tavi_lidar.__file__.startswith(sys.prefix), tavi_lidar.__file__; print("installed", tavi_lidar.__version__, "at", tavi_lidar.__file__)'
"$python" -m tavi_lidar --version
# The stubs against the installed module; the return-type case needs the
# suite's simulator fixture (conftest), so the plain suite runs it.
"$python" -m pytest -q -p no:cacheprovider --noconftest "$source_dir/tests/python/test_stubs.py" \
  -k "not test_stubbed_return_types_are_what_the_module_returns"
# The examples import (their main() runs only as a script).
for example in "$source_dir"/examples/python/*.py; do
  "$python" -c 'import importlib.util, sys
spec = importlib.util.spec_from_file_location("example", sys.argv[1])
spec.loader.exec_module(importlib.util.module_from_spec(spec))' "$example"
  echo "imported $(basename "$example")"
done

# A stream against the simulator on loopback (a free port of its choosing).
"$source_dir/$build_dir/tools/simulator/tavi-lidar-sim" --ip 127.0.0.1 --port 0 >"$work/sim.log" 2>&1 &
sim_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening: single port 127\.0\.0\.1:\([0-9]*\)\/udp.*/\1/p' "$work/sim.log")
  [ -n "$port" ] && break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "check-pip-install: the simulator did not start"
  cat "$work/sim.log"
  exit 1
fi
"$python" "$source_dir/examples/python/stream_print.py" 127.0.0.1 "$port" --seconds 1 | tee "$work/stream.log"
if ! grep -q "connected:" "$work/stream.log"; then
  echo "check-pip-install: the example did not connect"
  exit 1
fi
echo "check-pip-install: pip install . into a fresh environment works"
