#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer included), runs every seed and regression input
# once, then fuzzes each target for a fixed time. Any crash, hang, leak or
# sanitizer report fails. A failing input is left in <build>/artifacts/: keep
# it as tests/fuzz/regressions/<target>/<name> after fixing the fault.
#
#   TAVI_LIDAR_FUZZ_SECONDS  time per target (default 20)
#   TAVI_LIDAR_FUZZ_BUILD_DIR build directory (default build-fuzz)
#   TAVI_LIDAR_JOBS           build parallelism and targets fuzzed at once
#                             (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${TAVI_LIDAR_FUZZ_SECONDS:-20}
build_dir=${TAVI_LIDAR_FUZZ_BUILD_DIR:-build-fuzz}
jobs=${TAVI_LIDAR_JOBS:-$(nproc)}

# Line tables only: a crash's stack trace keeps its lines, the build is
# faster than with full debug information.
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DTAVI_LIDAR_BUILD_FUZZERS=ON -DTAVI_LIDAR_BUILD_TESTS=OFF -DTAVI_LIDAR_BUILD_BENCHMARKS=OFF \
  -DTAVI_LIDAR_BUILD_EXAMPLES=OFF -DTAVI_LIDAR_BUILD_TOOLS=OFF
cmake --build "$build_dir" -j "$jobs"

# The regression pass: every kept input once.
ctest --test-dir "$build_dir" -L fuzz --output-on-failure --no-tests=error -j "$jobs"

artifacts="$build_dir/artifacts"
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Fuzzes one target for the set time in a scratch corpus of its own, so that
# the inputs found here never change the kept seeds. Writes its figures and
# its exit status beside the corpus.
fuzz_one() {
  local name=$1
  local work="$scratch/$name"
  mkdir -p "$work"
  cp tests/fuzz/corpus/"$name"/* "$work"/
  if [ -d tests/fuzz/regressions/"$name" ]; then
    cp tests/fuzz/regressions/"$name"/* "$work"/
  fi
  # -close_fd_mask=3: the library's own error text on standard output and
  # error is noise at this speed; sanitizer and libFuzzer reports still show.
  # -malloc_limit_mb=512: one allocation that large for an input of a few
  # kilobytes is a size field taken on trust.
  local log="$build_dir/fuzz_$name.log"
  local rc=0
  "$build_dir/tests/fuzz/fuzz_$name" "$work" -max_total_time="$seconds" -timeout=10 \
    -malloc_limit_mb=512 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$artifacts/${name}-" >"$log" 2>&1 ||
    rc=$?
  {
    echo "run-fuzzers: fuzz_$name for ${seconds}s"
    grep -E "^stat::number_of_executed_units|ERROR|SUMMARY" "$log" || true
    if [ "$rc" -ne 0 ]; then
      tail -n 60 "$log"
      echo "run-fuzzers: fuzz_$name FAILED; input kept in $artifacts (log: $log)"
    fi
  } >"$work.report"
  echo "$rc" >"$work.rc"
}

# The targets run side by side, `jobs` at a time (each fuzzes on one core);
# their reports are printed in name order.
names=()
for source in tests/fuzz/*_fuzz.cpp; do
  names+=("$(basename "$source" _fuzz.cpp)")
done
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  fuzz_one "$name" &
done
wait
status=0
for name in "${names[@]}"; do
  cat "$scratch/$name.report"
  if [ "$(cat "$scratch/$name.rc" 2>/dev/null)" != 0 ]; then
    status=1
  fi
done
exit $status
