#!/usr/bin/env bash
# cmake --install into a fresh prefix, then an application outside the tree
# built against it twice, through find_package(Lindquaver) and through
# pkg-config, each tracking a video with the installed model files.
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

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
models=$(pkg-config --variable=modeldir lindquaver)
[ "$models" = "$prefix/share/lindquaver" ] || fail "pkg-config modeldir is $models"
# shellcheck disable=SC2046
g++ -std=c++17 -O1 -o "$work/pc-consumer" "$work/src/main.cpp" -DMODEL_DIR="\"$models\"" \
  $(pkg-config --cflags --libs lindquaver) || fail "building the application with pkg-config"
(cd "$work" && LD_LIBRARY_PATH=$prefix/lib "$work/pc-consumer" "$video") || fail "the application built with pkg-config"
echo PASS
