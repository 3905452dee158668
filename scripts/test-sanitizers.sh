#!/usr/bin/env bash
# Sanitizer builds of the test suite, each in a build directory of its own:
#   address: AddressSanitizer + UndefinedBehaviorSanitizer, every test but
#            those that need a JVM (label "jni"; the JVM does not run under
#            ASan) and the long runs (label "long"), in build-address;
#   thread:  ThreadSanitizer on the threading tests (scripts/test-tsan.sh,
#            which scripts/test.sh already runs), in build-tsan.
#   LQ_SANITIZERS  which builds to run (default "address")
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

for sanitizer in ${LQ_SANITIZERS:-address}; do
  case $sanitizer in
    address)
      build=build-address
      echo "== AddressSanitizer + UndefinedBehaviorSanitizer build in $build"
      # gcc's "undefined" leaves out float-to-int conversions that overflow
      # (NaN or huge coordinates turned into pixels): asked for as well.
      cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLQ_SANITIZE=address \
        -DCMAKE_CXX_FLAGS="-fsanitize=float-cast-overflow" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=float-cast-overflow" \
        -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=float-cast-overflow" >/dev/null
      cmake --build "$build" -j "$jobs"
      # Full stacks at allocations, so that the suppressions of leaks inside
      # system libraries can match.
      ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:fast_unwind_on_malloc=0 \
      LSAN_OPTIONS=suppressions=$(pwd)/tests/sanitizer/lsan.supp:print_suppressions=0 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE 'jni|long' ;;
    thread)
      bash scripts/test-tsan.sh ;;
    *)
      echo "unknown sanitizer $sanitizer" >&2; exit 2 ;;
  esac
done
