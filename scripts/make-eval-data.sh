#!/usr/bin/env bash
# Generates the measurement data of the evaluator's clip and face-free modes,
# outside the repository:
#
#   bash scripts/make-eval-data.sh [OUT]        (OUT defaults to /work/data-gen)
#
#   OUT/motion-clips/helen-train/NAME/  24 moving-face clips, 120 frames each,
#   OUT/motion-clips/afw/NAME/          12 more, made only from validation faces
#                                       (NAME/%04d.jpg and NAME/gt.txt)
#   OUT/motion-clips-all/helen-train/   one clip for every validation face
#   OUT/motion-clips-all/afw/           (174 and 67): the larger measurement
#   OUT/multi-face-clips/NAME/          15 clips of 2, 3 or 4 moving validation faces in one
#                                       960x540 picture (NAME/%04d.jpg, NAME/gt-faces.txt)
#   OUT/face-free/photo-strips/         640x480 frames without faces (%04d.png;
#   OUT/face-free/video-strips/         manifest.tsv says where each came from):
#   OUT/face-free/pictures/             from the photos, the videos, Debian's pictures
#   OUT/face-free/clips/NAME/           face-free image sequences (%04d.png)
#   OUT/MANIFEST.md                     what went in, and how to measure with it
#
# OUT/motion-clips, OUT/motion-clips-all, OUT/multi-face-clips and OUT/face-free are made afresh on every run (whatever
# they held is removed); nothing else in OUT is touched. The shared data is
# read from LQ_DATA_DIR (default ../shared/data beside the repository).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-/work/data-gen}
data=${LQ_DATA_DIR:-$root/../shared/data}
tools=${LQ_TOOLS_DIR:-$root/../shared/tools}
helenClips=24; afwClips=12; clipFrames=120

mkdir -p "$out"
out=$(cd "$out" && pwd -P)
case "$out/" in
  "$(pwd -P)/"*) echo "make-eval-data: $out lies inside the repository; give a folder outside it" >&2; exit 1 ;;
esac
for need in "$data/faces/helen-train" "$data/faces/afw" "$data/video" "$tools/make_motion_clips.py"; do
  [ -e "$need" ] || { echo "make-eval-data: $need is missing" >&2; exit 1; }
done

# python3-opencv and python3-numpy for the clip maker (Debian's python3 only);
# dlib to keep faces out of the face-free set; the face-free pictures come from
# opencv-doc, gnome-backgrounds, desktop-base and dlib's examples.
bash scripts/install-deps.sh python3-opencv python3-numpy libdlib-dev libdlib-data \
  opencv-doc gnome-backgrounds desktop-base

build=${LQ_BUILD_DIR:-build-bench}
jobs=$(getconf _NPROCESSORS_ONLN); [ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF > /dev/null
cmake --build "$build" -j "$jobs" --target lindquaver-evaldata > /dev/null
evaldata=$build/tools/evaldata/lindquaver-evaldata

rm -rf "$out/motion-clips" "$out/motion-clips-all" "$out/multi-face-clips" "$out/face-free"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== moving-face clips from validation faces"
for set in helen-train afw; do
  count=$helenClips; [ "$set" = afw ] && count=$afwClips
  mkdir -p "$work/$set"
  # Links to the validation faces only, so the clip maker sees nothing else.
  "$evaldata" validation-faces "$data/faces/$set" | while read -r photo; do
    ln -s "$(realpath "$photo")" "$work/$set/"
    ln -s "$(realpath "${photo%.jpg}.pts")" "$work/$set/"
  done
  /usr/bin/python3 "$tools/make_motion_clips.py" "$work/$set" "$out/motion-clips/$set" "$count" "$clipFrames"
  # Every validation face once more: the clip maker draws the clips' paths in
  # turn from one seed, so a face moves here otherwise than in its clip above.
  faces=$(find "$work/$set" -name '*.jpg' | wc -l)
  /usr/bin/python3 "$tools/make_motion_clips.py" "$work/$set" "$out/motion-clips-all/$set" "$faces" "$clipFrames"
done

echo "== multi-face clips from validation faces"
# The same links to the validation faces, both folders together.
/usr/bin/python3 tools/clips/make_multiface_clips.py "$out/multi-face-clips" "$work/helen-train" "$work/afw" \
  | tee "$work/multi-face.txt"

echo "== face-free frames"
ocv=/usr/share/doc/opencv-doc/examples/data
dlibex=/usr/share/doc/libdlib19.1/examples
gnome=/usr/share/backgrounds/gnome
# Checked by eye: pictures without a face (no people, animals, drawn or
# modelled faces); the street picture only where no pedestrian is. (OpenCV's
# sudoku.png is not among them: dlib's detector found the printed face in its
# corner that the eye had missed; box_in_scene.png neither: a book cover in it
# shows a drawn person; HappyFish.jpg a cartoon face.)
pictures=()
for p in aero1.jpg aero3.jpg aloeL.jpg apple.jpg blox.jpg board.jpg box.png \
         building.jpg butterfly.jpg cards.png ela_original.jpg fruits.jpg home.jpg \
         left.jpg leuvenA.jpg leuvenB.jpg licenseplate_motion.jpg orange.jpg rubberwhale1.png \
         smarties.png starry_night.jpg stuff.jpg; do
  pictures+=(--picture "$ocv/$p")
done
for p in adwaita-d grid-l licorice-l pixels-d symbolic-l truchet-d wood-l; do
  pictures+=(--picture "$gnome/$p.webp")
done
for theme in futureprototype joy lines moonlight softwaves; do
  pictures+=(--picture "/usr/share/desktop-base/$theme-theme/grub/grub-4x3.png")
done
pictures+=(--picture "$dlibex/mmod_cars_test_image2.jpg@0,0,690,614"
           --picture "$dlibex/mmod_cars_test_image2.jpg@1150,0,1332,614"
           --picture "$dlibex/video_frames/frame_000100.jpg"
           --picture "$dlibex/video_frames/frame_000200.jpg")
videos=()
for v in "$data"/video/face-*.mp4; do videos+=(--video "$v"); done
# The stage video shows the audience before frame 80 and after 215.
videos+=(--video "$data/video/small-face-stage.mp4@90-210")
mkdir -p "$out/face-free"
# Photos whose strip below the face shows part of another face (checked by eye).
skip=(--skip helen-train/2091477588_1 --skip helen-train/2210716757_1)
# One folder per kind of source, so that the evaluator reports each apart.
"$evaldata" face-free "$out/face-free/photo-strips" --faces "$data/faces/helen-train" --faces "$data/faces/afw" \
  "${skip[@]}" --threads 6 | tee "$work/face-free.txt"
"$evaldata" face-free "$out/face-free/video-strips" "${videos[@]}" --every 20 --threads 6 | tee -a "$work/face-free.txt"
"$evaldata" face-free "$out/face-free/pictures" "${pictures[@]}" --threads 6 | tee -a "$work/face-free.txt"

echo "== face-free clips"
clips=$out/face-free/clips
"$evaldata" pan-clip "$clips/street" "$dlibex/mmod_cars_test_image2.jpg@1150,0,1332,614" --frames 150 | tee "$work/street.txt"
"$evaldata" pan-clip "$clips/buildings" "$ocv/leuvenA.jpg" --frames 150 | tee "$work/buildings.txt"
# dlib's tracking example: a desk in an office, 320x240 grey, doubled to 640x480.
mkdir -p "$clips/desk"
k=0
for f in "$dlibex"/video_frames/frame_*.jpg; do
  convert "$f" -resize 640x480 "$clips/desk/$(printf %04d $k).png"
  k=$((k + 1))
done

{
  echo "# Measurement data made by scripts/make-eval-data.sh"
  echo
  echo "Made $(date -u '+%Y-%m-%d %H:%M UTC') from commit $(git rev-parse --short HEAD 2>/dev/null || echo ?), data $data."
  echo
  echo "## motion-clips/"
  echo
  echo "$clipFrames frames each, by \`make_motion_clips.py\` from links to the validation faces"
  echo "(every fifth face of each folder in name order, index % 5 == 4, as the model builder"
  echo "holds them out; \`lindquaver-evaldata validation-faces DIR\` lists them). The clip maker"
  echo "takes every k-th of those faces. Clip = face:"
  echo
  for set in helen-train afw; do
    echo "- $set: $(ls "$out/motion-clips/$set" | wc -l) clips: $(ls "$out/motion-clips/$set" | tr '\n' ' ')"
  done
  echo
  echo "## motion-clips-all/"
  echo
  echo "The same kind of clip for every validation face ($(ls "$out/motion-clips-all/helen-train" | wc -l) of helen-train,"
  echo "$(ls "$out/motion-clips-all/afw" | wc -l) of afw), the larger measurement: the clip maker draws the paths in turn"
  echo "from one seed, so a face of the set above moves otherwise here."
  echo
  echo "## multi-face-clips/"
  echo
  echo "By \`tools/clips/make_multiface_clips.py\` from the same links to the validation faces:"
  echo "2, 3 or 4 faces in one 960x540 picture, each with its own path, in every other clip one"
  echo "face leaves the picture and comes back; ground truth per frame and face in gt-faces.txt"
  echo "(docs/measurement-data.md gives the format)."
  echo
  sed 's/^/    /' "$work/multi-face.txt"
  echo
  echo "## face-free/photo-strips/, video-strips/, pictures/"
  echo
  sed 's/^/    /' "$work/face-free.txt"
  echo
  echo "The strip of each validation photo below the annotated face (the landmarks' box grown"
  echo "by 25% of its width on each side, 60% of its height above, 30% below; away from any other"
  echo "face dlib's detector finds in the photo; beside and above the face the photos' half face"
  echo "of margin holds cheeks, ears and neighbours' faces cut by the edge; two photos whose strip"
  echo "shows part of another face are left out, checked by eye), regions of every 20th frame of the shared videos beside"
  echo "the face that dlib's detector and predictor find (grown by 35%, 70%, 35%; frames where"
  echo "dlib finds no face are skipped; small-face-stage only frames 90-210, the rest shows"
  echo "the audience), and face-free pictures shipped by Debian packages (opencv-doc,"
  echo "gnome-backgrounds, desktop-base, dlib's examples; chosen by eye: no people, animals,"
  echo "drawings or models of faces), each whole, in quarters and its centre. Every frame"
  echo "was checked with dlib's detector on the doubled frame; frames where it found a face"
  echo "were left out (left-out.tsv in each folder names them). Per frame: manifest.tsv in each folder."
  echo
  echo "## face-free/clips/"
  echo
  echo "- street: $(cat "$work/street.txt")"
  echo "  (pan and zoom over the right part of dlib's mmod_cars_test_image2.jpg, parked cars)"
  echo "- buildings: $(cat "$work/buildings.txt")"
  echo "  (pan and zoom over OpenCV's leuvenA.jpg, a street of houses)"
  echo "- desk: $k frames, dlib's video_frames (a desk in an office) doubled to 640x480"
  echo
  echo "## Measuring"
  echo
  echo "    build/tools/evaluate/lindquaver-evaluate --clips $out/motion-clips/helen-train --clips $out/motion-clips/afw"
  echo "    build/tools/evaluate/lindquaver-evaluate --clips $out/motion-clips-all/helen-train --clips $out/motion-clips-all/afw"
  echo "    build/tools/evaluate/lindquaver-evaluate --face-free $out/face-free/photo-strips --face-free $out/face-free/video-strips \\"
  echo "        --face-free $out/face-free/pictures --face-free $out/face-free/clips"
  echo "    build/bin/brovik --video $out/multi-face-clips/faces3-1/%04d.jpg --nodisplay --landmarks faces3-1.csv"
  echo "    build/bin/brovik --video $out/face-free/clips/street/%04d.png --nodisplay --check --landmarks street.csv"
} > "$out/MANIFEST.md"
echo "wrote $out/MANIFEST.md"
