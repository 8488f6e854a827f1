#!/usr/bin/env bash
# Builds and runs the tests under a sanitizer.
#
#   run-sanitized-tests.sh address   AddressSanitizer + UndefinedBehaviorSanitizer,
#                                    the whole suite (build-asan/)
#   run-sanitized-tests.sh thread    ThreadSanitizer, the areas with threads:
#                                    transport (and the shared fleet transport),
#                                    device, delivery, discovery,
#                                    manager, recorder and the Foxglove
#                                    server of serve (build-tsan/)
#
#   TAVI_LIDAR_JOBS  build and test parallelism (default: nproc)
#   TAVI_LIDAR_SANITIZE_BUILD_DIR  build directory (default build-asan or build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

start=$SECONDS
kind=${1:?usage: run-sanitized-tests.sh address|thread}
jobs=${TAVI_LIDAR_JOBS:-$(nproc)}
areas=(network_comm fleet device streaming discovery device_manager recorder serve)

case "$kind" in
  address)
    build_dir=${TAVI_LIDAR_SANITIZE_BUILD_DIR:-build-asan}
    sanitize=address,undefined
    targets=(all)
    label_regex=.
    # Leaks are findings; a report stops the test with a failure.
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  thread)
    build_dir=${TAVI_LIDAR_SANITIZE_BUILD_DIR:-build-tsan}
    sanitize=thread
    targets=()
    for area in "${areas[@]}"; do targets+=("test_$area"); done
    label_regex="^($(IFS='|'; echo "${areas[*]}"))\$"
    # second_deadlock_stack: both stacks of a lock-order report.
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
    ;;
  *)
    echo "run-sanitized-tests: unknown sanitizer '$kind' (address or thread)" >&2
    exit 2
    ;;
esac

# -O1 -g1: half the compile time of -O2 -g, with the line tables that the
# sanitizers' stack traces need.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DTAVI_LIDAR_SANITIZE="$sanitize" -DTAVI_LIDAR_BUILD_BENCHMARKS=OFF -DTAVI_LIDAR_BUILD_EXAMPLES=OFF
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"
echo "run-sanitized-tests: built in $((SECONDS - start)) s"
ctest --test-dir "$build_dir" -L "$label_regex" --output-on-failure --no-tests=error -j "$jobs"
