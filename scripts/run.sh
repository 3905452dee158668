#!/usr/bin/env bash
# Installs the dependencies, builds, and runs brovik from the repository root:
# the preview of camera 0, or of a video with --video FILE. All arguments go
# to brovik (see brovik --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target brovik lindquaver lindquaver_jar
exec build/bin/brovik "$@"
