#!/usr/bin/env bash
# Installs the dependencies, builds everything from scratch in build-tests/ and
# runs the whole test suite. Fails when a test fails or when no test ran.
set -euo pipefail
cd "$(dirname "$0")/.."

#
#   TAVI_LIDAR_BUILD_DIR    build directory (default build-tests)
#   TAVI_LIDAR_LINE_TABLES  1: debug information of line tables only (-g1):
#                           the same -O2 code, a fifth less compile time,
#                           stack traces keep their lines (CI)
bash scripts/install-deps.sh
build_dir=${TAVI_LIDAR_BUILD_DIR:-build-tests}
flags=()
if [ "${TAVI_LIDAR_LINE_TABLES:-0}" = 1 ]; then
  flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
fi
# The Python bindings are required here, so that their pytest suite runs
# (registered with CTest) instead of being left out when pybind11 is missing.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVI_LIDAR_BUILD_PYTHON=ON \
  "${flags[@]}"
cmake --build "$build_dir"
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$(nproc)"
