#!/usr/bin/env bash
# Builds from scratch and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${LQ_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
