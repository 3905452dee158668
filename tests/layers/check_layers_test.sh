#!/usr/bin/env bash
# scripts/check-layers.sh on a small made-up core: it passes a tree whose
# includes point down and reports each kind of wrong include.
# Usage: check_layers_test.sh SCRIPT WORK_DIR
set -euo pipefail
script=$1 work=$2
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$work"
# header FILE [INCLUDE...]: a file of the made-up core with these includes.
header() {
  local file=$work/src/lib/$1; shift
  mkdir -p "$(dirname "$file")"; : > "$file"
  local target; for target in "$@"; do printf '#include "%s"\n' "$target" >> "$file"; done
}

header IO.h
header simd/KernelChoice.h
header model/ShapeModel.h IO.h
header fit/Patch.h model/ShapeModel.h simd/KernelChoice.h
header fit/Patch.cpp fit/Patch.h
header track/Tracker.cpp lindquaver/Tracker.h fit/Patch.h IO.h
bash "$script" "$work" > "$work/clean.txt" || { cat "$work/clean.txt"; fail "a clean tree is refused"; }

header fit/Patch.cpp fit/Patch.h lindquaver/Tracker.h
header detect/FaceSearch.h fit/Patch.h
header model/Rotations.cpp model/ShapeModel.h Patch.h
header extra/Thing.h IO.h
if bash "$script" "$work" > "$work/broken.txt"; then fail "a broken tree passes"; fi
expect() { grep -qF -- "$1" "$work/broken.txt" || { cat "$work/broken.txt"; fail "not reported: $1"; }; }
expect 'src/lib/fit/Patch.cpp:2: "lindquaver/Tracker.h" points from fit (layer 2) to track (layer 4)'
expect 'src/lib/detect/FaceSearch.h:1: "fit/Patch.h" points from detect (layer 2) to fit (layer 2)'
expect 'src/lib/model/Rotations.cpp:2: "Patch.h" is no header of src/lib written from src/lib'
expect 'src/lib/extra/Thing.h: folder extra has no layer'
[ "$(wc -l < "$work/broken.txt")" = 4 ] || { cat "$work/broken.txt"; fail "more than the four wrong includes reported"; }
echo "ok"
