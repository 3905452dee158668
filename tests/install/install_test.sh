#!/usr/bin/env bash
# cmake --install into a fresh prefix, then an application outside the tree
# built against it twice, through find_package(Lindquaver) and through
# pkg-config, each tracking a video with the installed model files; where
# the build has the Python module, the installed package, imported by
# Debian's Python from the prefix alone, tracks the video too.
# Usage: install_test.sh BUILD_DIR WORK_DIR VIDEO
set -euo pipefail
build=$1 work=$2 video=$3
source_dir=$(cd "$(dirname "$0")" && pwd)
if [ ! -f "$video" ]; then
  echo "SKIP: the shared video $video is not there"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
for f in include/lindquaver/Tracker.h lib/liblindquaver.so lib/cmake/Lindquaver/LindquaverConfig.cmake \
         lib/pkgconfig/lindquaver.pc share/lindquaver/face2.tracker.data; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
# Nothing of the project's own headers beyond the public one.
[ "$(find "$prefix/include" -type f | wc -l)" -eq 1 ] || fail "more than the public header installed"

# The application's sources are copied out, so that nothing of the tree is near.
cp -r "$source_dir/consumer" "$work/src"
cmake -S "$work/src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configuring the application"; }
cmake --build "$work/cmake-build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "building the application"; }
(cd "$work" && "$work/cmake-build/consumer" "$video") || fail "the application built with find_package"
"$work/cmake-build/core-consumer" "$prefix/share/lindquaver" || fail "the application built with Lindquaver::lindquaver"
# Lindquaver::lindquaver names OpenCV's core alone, as its header needs.
grep -q 'INTERFACE_LINK_LIBRARIES "opencv_core"' "$prefix/lib/cmake/Lindquaver/LindquaverTargets.cmake" ||
  fail "Lindquaver::lindquaver names more or less than opencv_core"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
models=$(pkg-config --variable=modeldir lindquaver)
[ "$models" = "$prefix/share/lindquaver" ] || fail "pkg-config modeldir is $models"
# shellcheck disable=SC2046
g++ -std=c++17 -O1 -o "$work/pc-consumer" "$work/src/main.cpp" -DMODEL_DIR="\"$models\"" \
  $(pkg-config --cflags --libs lindquaver) || fail "building the application with pkg-config"
(cd "$work" && LD_LIBRARY_PATH=$prefix/lib "$work/pc-consumer" "$video") || fail "the application built with pkg-config"

if compgen -G "$build/python/lindquaver/_lindquaver*.so" >/dev/null; then
  packages=$(find "$prefix/lib" -maxdepth 3 -type d -path '*/python3*/dist-packages' | head -1)
  [ -n "$packages" ] || fail "the Python package is not installed into PREFIX/lib/python3.X/dist-packages"
  for f in __init__.py face2.tracker.data face.con.data face.tri.data; do
    [ -f "$packages/lindquaver/$f" ] || fail "lindquaver/$f not installed"
  done
  (cd "$work" && PYTHONPATH=$packages /usr/bin/python3 - "$video" "$packages/lindquaver" <<'PY') || fail "the installed Python module"
import sys, cv2, lindquaver
video, installed = sys.argv[1:]
assert lindquaver.model_dir == installed, lindquaver.model_dir
tracker, capture, tracked = lindquaver.Tracker(), cv2.VideoCapture(video), 0
while True:
    ok, frame = capture.read()
    if not ok:
        break
    tracked += len(tracker.track(frame))
assert tracked > 10, tracked
print("installed Python module:", tracked, "faces tracked")
PY
fi
echo PASS
