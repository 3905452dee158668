#!/usr/bin/env bash
# Builds from scratch and runs the whole test suite: unit tests, the JNI tests
# in a JVM, the window test under Xvfb, then the threading test under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${LQ_BUILD_DIR:-build}
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
bash scripts/test-tsan.sh
