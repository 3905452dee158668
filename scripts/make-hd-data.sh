#!/usr/bin/env bash
# Generates the measurement data at camera sizes above 640x480, outside the
# repository (scripts/make-hd-data.py does the scaling, with Debian's
# python3-opencv):
#
#   bash scripts/make-hd-data.sh [OUT]        (OUT defaults to /work/data-gen)
#
#   OUT/camera-sizes/face-d6-WxH.mp4        the first 300 frames of face-d6 at
#                                           320x240 ... 3840x2160 (H.264), the face
#                                           the same share of the picture's height
#   OUT/camera-sizes/face-d6-WxH-first.*    its first frame alone (mp4 and png)
#   OUT/motion-clips-1080p/SET/NAME/        the clips of OUT/motion-clips at 1920x1080
#   OUT/motion-clips-all-1080p/SET/NAME/    those of OUT/motion-clips-all (made by
#                                           scripts/make-eval-data.sh first)
#
# The folders above are made afresh; nothing else in OUT is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-/work/data-gen}
data=${LQ_DATA_DIR:-$root/../shared/data}

mkdir -p "$out"
out=$(cd "$out" && pwd -P)
case "$out/" in
  "$(pwd -P)/"*) echo "make-hd-data: $out lies inside the repository; give a folder outside it" >&2; exit 1 ;;
esac
for need in "$data/video/face-d6.mp4" "$out/motion-clips" "$out/motion-clips-all"; do
  [ -e "$need" ] || { echo "make-hd-data: $need is missing (scripts/make-eval-data.sh makes the clips)" >&2; exit 1; }
done
bash scripts/install-deps.sh python3-opencv python3-numpy

rm -rf "$out/camera-sizes" "$out/motion-clips-1080p" "$out/motion-clips-all-1080p"
/usr/bin/python3 scripts/make-hd-data.py videos "$data/video/face-d6.mp4" "$out/camera-sizes" 300
jobs=$(getconf _NPROCESSORS_ONLN); [ "$jobs" -gt 6 ] && jobs=6
for set in motion-clips motion-clips-all; do
  for part in helen-train afw; do
    echo "$set $part"
  done
done | xargs -P "$jobs" -n 2 sh -c \
  '/usr/bin/python3 scripts/make-hd-data.py clips "$0/$1/$2" "$0/$1-1080p/$2" 1920 1080' "$out"
echo "wrote $out/camera-sizes, $out/motion-clips-1080p and $out/motion-clips-all-1080p"
