#!/usr/bin/env bash
# Builds the threading test with ThreadSanitizer and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${LQ_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLQ_SANITIZE=thread
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
cmake --build "$build" -j "$jobs" --target threading_test
# OpenCV and its TBB workers are not instrumented; keep OpenCV's own work on
# the calling thread so that every hand-over TSan sees is one of ours.
OPENCV_FOR_THREADS_NUM=1 \
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(pwd)/tests/sanitizer/tsan.supp ${TSAN_OPTIONS:-}" \
  "$build/tests/threading_test"
