#!/usr/bin/env bash
# Builds and runs the tests under a sanitizer, on the areas whose code reads
# outside input into buffers or runs threads; each builds only the test
# programs of its areas (and what they run).
#
#   run-sanitized-tests.sh address   AddressSanitizer + UndefinedBehaviorSanitizer
#                                    (build-asan/): the parsers (protocol,
#                                    configuration, options, frames, model),
#                                    transport and the fleet transport,
#                                    device, delivery, discovery, manager,
#                                    health, logger, recorder, replay, the
#                                    Foxglove server of serve, the viewer's
#                                    server, the DDS publisher and the time
#                                    stamps (receive times, the clock model)
#   run-sanitized-tests.sh thread    ThreadSanitizer, the areas with threads:
#                                    transport (and the shared fleet transport),
#                                    device, delivery, discovery,
#                                    manager, recorder, the Foxglove server
#                                    of serve and the time stamps
#                                    (build-tsan/)
#
# Left to the plain suite: the command-line tests (the tool itself runs
# under the sanitizer in the serve, recorder and replay tests), the
# simulator's own tests, the host-schema check, and the Python tests (a
# sanitizer build's module cannot be imported by the plain interpreter).
#
#   TAVI_LIDAR_JOBS  build and test parallelism (default: nproc)
#   TAVI_LIDAR_SANITIZE_BUILD_DIR  build directory (default build-asan or build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

start=$SECONDS
kind=${1:?usage: run-sanitized-tests.sh address|thread}
jobs=${TAVI_LIDAR_JOBS:-$(nproc)}
thread_areas=(network_comm fleet device streaming discovery device_manager recorder serve time)
address_areas=("${thread_areas[@]}" protocol config option_utils frame model health logger replay
  viewer dds)

case "$kind" in
  address)
    build_dir=${TAVI_LIDAR_SANITIZE_BUILD_DIR:-build-asan}
    sanitize=address,undefined
    areas=("${address_areas[@]}")
    # Leaks are findings; a report stops the test with a failure.
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  thread)
    build_dir=${TAVI_LIDAR_SANITIZE_BUILD_DIR:-build-tsan}
    sanitize=thread
    areas=("${thread_areas[@]}")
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
# The test programs of the areas that this build has (the DDS component's
# only when Cyclone DDS was found).
mapfile -t known < <(ninja -C "$build_dir" -t targets all | sed -n 's/^\(test_[a-z_]*\): phony$/\1/p')
targets=()
for area in "${areas[@]}"; do
  for program in "test_$area" "test_${area}_two_hosts"; do
    if printf '%s\n' "${known[@]}" | grep -qx "$program"; then
      targets+=("$program")
    fi
  done
done
label_regex="^($(IFS='|'; echo "${areas[*]}"))\$"
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"
echo "run-sanitized-tests: built in $((SECONDS - start)) s"
ctest --test-dir "$build_dir" -L "$label_regex" --output-on-failure --no-tests=error -j "$jobs"
