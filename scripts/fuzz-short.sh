#!/usr/bin/env bash
# Builds the libFuzzer targets of the model-file readers (clang) and runs each
# for a fixed time. The seed corpus is put together here from tests/fuzz/seeds,
# the fuzz regressions and the model files the repository ships; nothing the
# fuzzer finds is kept. Exits non-zero on the first fault.
#   LQ_FUZZ_SECONDS   seconds per target (default 25)
#   LQ_FUZZ_BUILD_DIR build directory (default build-fuzz)
#   LQ_FUZZ_TARGETS   targets to run (default: all that were built)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${LQ_FUZZ_SECONDS:-25}
build=${LQ_FUZZ_BUILD_DIR:-build-fuzz}
cxx=$(command -v clang++ || command -v clang++-14)

cmake -S tests/fuzz -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Shipped files that seed a target, when they exist.
declare -A shipped=(
  [connectivity]="lib/face.con.data"
  [triangulation]="lib/face.tri.data"
  [tracker]="lib/face2.tracker.data"
)

targets=${LQ_FUZZ_TARGETS:-}
if [ -z "$targets" ]; then
  for exe in "$build"/fuzz_*; do [ -x "$exe" ] && targets+=" ${exe##*/fuzz_}"; done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
# One OpenCV thread: runs repeat exactly, and no pool threads come and go
# under the leak checker.
export OPENCV_FOR_THREADS_NUM=1
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
passed=0
failed=0
for t in $targets; do
  corpus="$work/$t"
  mkdir -p "$corpus"
  for dir in tests/fuzz/seeds/$t tests/fuzz/samples/$t tests/fuzz/regressions/$t; do
    [ -d "$dir" ] && cp "$dir"/* "$corpus"/ 2>/dev/null || true
  done
  for f in ${shipped[$t]:-}; do [ -f "$f" ] && cp "$f" "$corpus/shipped-${f##*/}"; done
  # Seeds that a target writes itself (for example a synthetic model file).
  LQ_FUZZ_WRITE_SEEDS="$corpus" "$build/fuzz_$t" >/dev/null 2>&1 || true
  echo "== fuzz_$t: ${seconds}s, $(ls "$corpus" | wc -l) seeds"
  log="$work/$t.log"
  if "$build/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
       -print_final_stats=1 -artifact_prefix="$work/$t-" "$corpus" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "fuzz_$t FAILED:"
    grep -v -E '^#[0-9]+' "$log" | tail -60
    for a in "$work/$t"-*; do
      [ -f "$a" ] && { echo "--- input $a (base64)"; base64 "$a" | head -c 2000; echo; }
    done
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
