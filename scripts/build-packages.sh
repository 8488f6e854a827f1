#!/usr/bin/env bash
# Builds the Debian packages (libtavi-lidar, libtavi-lidar-dev,
# tavi-lidar-tools, python3-tavi-lidar) with CPack from a Release build of
# only what ships: no tests, benchmarks, examples or fuzzers.
#
#   TAVI_LIDAR_PACKAGE_BUILD_DIR build directory (default build-packages)
#   TAVI_LIDAR_PACKAGE_REUSE     1: the build directory is configured already
#                                (CI: the test build, RelWithDebInfo at the
#                                same -O2) and is packed from as it is, with
#                                only the install locations set; CPack strips
#                                the debug information either way
#   TAVI_LIDAR_JOBS              build parallelism (default: nproc)
# The .deb files land in <build dir>/packages/.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${TAVI_LIDAR_PACKAGE_BUILD_DIR:-build-packages}
jobs=${TAVI_LIDAR_JOBS:-$(nproc)}
install_locations=(-DCMAKE_INSTALL_PREFIX=/usr
  -DTAVI_LIDAR_PYTHON_INSTALL_DIR:STRING=lib/python3/dist-packages)

if [ "${TAVI_LIDAR_PACKAGE_REUSE:-0}" = 1 ]; then
  cache="$build_dir/CMakeCache.txt"
  for option in TAVI_LIDAR_BUILD_TOOLS TAVI_LIDAR_BUILD_PYTHON; do
    if ! grep -Eq "^$option:BOOL=(ON|TRUE|1)$" "$cache"; then
      echo "build-packages: $build_dir is not configured with $option on"
      exit 1
    fi
  done
  if grep -Eq '^TAVI_LIDAR_SANITIZE:STRING=.+' "$cache"; then
    echo "build-packages: $build_dir is a sanitizer build"
    exit 1
  fi
  cmake -S . -B "$build_dir" "${install_locations[@]}"
  # Built already: only what the new install locations change.
  cmake --build "$build_dir" -j "$jobs"
else
  # -O2 rather than CMake's -O3: g++ 12 reports false string-overflow
  # warnings at -O3 in the tools, and warnings are errors.
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" "${install_locations[@]}" \
    -DTAVI_LIDAR_BUILD_TESTS=OFF -DTAVI_LIDAR_BUILD_BENCHMARKS=OFF -DTAVI_LIDAR_BUILD_EXAMPLES=OFF \
    -DTAVI_LIDAR_BUILD_FUZZERS=OFF -DTAVI_LIDAR_BUILD_TOOLS=ON -DTAVI_LIDAR_BUILD_PYTHON=ON
  cmake --build "$build_dir" -j "$jobs"
fi
rm -rf "$build_dir/packages"
(cd "$build_dir" && cpack -G DEB -B "$PWD/packages")
rm -rf "$build_dir/packages/_CPack_Packages"
ls -l "$build_dir"/packages/*.deb
