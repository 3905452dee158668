#!/usr/bin/env bash
# Builds the test suite twice more, each into a build directory of its own, and
# runs it: with AddressSanitizer + UndefinedBehaviorSanitizer (every test but
# those that need a JVM, label "jni", and the long runs, label "long"), and with
# ThreadSanitizer (the tests labelled "threads").
#   LQ_SANITIZERS  which builds to run (default "address thread")
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

for sanitizer in ${LQ_SANITIZERS:-address thread}; do
  build=build-${sanitizer}
  echo "== $sanitizer sanitizer build in $build"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLQ_SANITIZE="$sanitizer" >/dev/null
  cmake --build "$build" -j "$jobs"
  case $sanitizer in
    address)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE 'jni|long' ;;
    thread)
      # OpenCV's own worker threads are not instrumented: keep it on one thread.
      OPENCV_FOR_THREADS_NUM=1 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --test-dir "$build" --output-on-failure -j "$jobs" -L threads ;;
  esac
done
