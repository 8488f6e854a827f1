#!/usr/bin/env bash
# Installs the library into a temporary prefix and builds a host project
# against it twice: with find_package(tavi_lidar) and with pkg-config. Also
# checks that the shared library exports no symbol of a third-party library.
#
#   TAVI_LIDAR_INSTALL_BUILD_DIR build directory (default build-install); one
#                                that is configured already is used as it is
#                                (CI installs from the test build)
#   TAVI_LIDAR_JOBS              build parallelism (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${TAVI_LIDAR_INSTALL_BUILD_DIR:-build-install}
jobs=${TAVI_LIDAR_JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  # The library alone, as a packager builds it.
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVI_LIDAR_BUILD_TESTS=OFF \
    -DTAVI_LIDAR_BUILD_BENCHMARKS=OFF -DTAVI_LIDAR_BUILD_EXAMPLES=OFF -DTAVI_LIDAR_BUILD_TOOLS=OFF
fi
cmake --build "$build_dir" -j "$jobs"
cmake --install "$build_dir" --prefix "$prefix"

library=$(find "$prefix" -name 'libtavi_lidar.so.*.*' | head -n 1)
if nm -D --defined-only -C "$library" |
    grep -E 'spdlog|fmt::|nlohmann|toml::|foonathan|google::|foxglove::| uv_| ZSTD_'; then
  echo "check-install: the shared library exports the third-party symbols above"
  exit 1
fi
echo "check-install: no third-party symbols exported ($(nm -D --defined-only "$library" | wc -l) symbols)"

# find_package
cmake -S tests/consumer -B "$work/cmake-consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$work/cmake-consumer"
"$work/cmake-consumer/consumer"

# pkg-config (the library is found at run time through LD_LIBRARY_PATH, as an
# uninstalled prefix needs)
pc_dir=$(dirname "$(find "$prefix" -name tavi_lidar.pc | head -n 1)")
read -r -a flags <<<"$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs tavi_lidar)"
c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror tests/consumer/consumer.cpp "${flags[@]}" \
  -o "$work/pkg-consumer"
LD_LIBRARY_PATH="$(dirname "$library")" "$work/pkg-consumer"
echo "check-install: find_package and pkg-config consumers built and ran"
