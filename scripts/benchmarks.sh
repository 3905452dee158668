#!/usr/bin/env bash
# Builds the benchmarks and the evaluator (Release, in build-bench/), runs them
# against dlib's 68-point predictor and writes docs/benchmarks.md with its
# plot docs/benchmarks-stills.png.
#
#   bash scripts/benchmarks.sh [--quick]
#
# --quick measures fewer frames (for trying the script, not for the page).
# Environment: LQ_DATA_DIR (default ../shared/data beside the repository),
# LQ_MODEL (default lib/face2.tracker.data), LQ_DLIB_SPLIT_MODEL (dlib's
# predictor trained on our training split; default build-bench/dlib-our-split.dat,
# trained by lindquaver-dlibtrain when it is missing, about 20 minutes on 8 threads).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

quick=0
[ "${1:-}" = "--quick" ] && quick=1

# dlib is only a measurement peer: its packages are needed here, not by the library.
bash scripts/install-deps.sh libdlib-dev libdlib-data libbenchmark-dev

data=${LQ_DATA_DIR:-$root/../shared/data}
model=${LQ_MODEL:-$root/lib/face2.tracker.data}
export LQ_DATA_DIR=$data
# One thread everywhere: the comparison is per core.
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1

build=build-bench
jobs=$(getconf _NPROCESSORS_ONLN); [ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF > /dev/null
cmake --build "$build" -j "$jobs" --target lq-bench-compare lq-bench-stages lq-bench-stills lindquaver-evaluate \
  lindquaver-dlibtrain
split=${LQ_DLIB_SPLIT_MODEL:-$root/$build/dlib-our-split.dat}
if [ ! -f "$split" ]; then
  echo "== dlib's trainer on our training split (once; kept in $split)"
  "$build/tools/dlibtrain/lindquaver-dlibtrain" --faces "$data/faces/helen-train" --faces "$data/faces/afw" \
    --out "$split" --threads "$jobs" > "$build/dlib-our-split.log"
fi

mkdir -p docs
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
compareFrames=300; detectionEvery=4; videoFrames=0; stageTime=2
if [ "$quick" = 1 ]; then compareFrames=30; detectionEvery=1; videoFrames=60; stageTime=0.2; fi
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

echo "== per-frame comparison"
"$build/bench/lq-bench-compare" --model "$model" --videos "$data/video" \
  --max-frames "$compareFrames" --detection-every "$detectionEvery" --out "$out/compare.md" > /dev/null
echo "== stage microbenchmarks"
"$build/bench/lq-bench-stages" --model "$model" --video "$data/video/face-d3.mp4" \
  --benchmark_min_time="$stageTime" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv > "$out/stages.csv" 2> /dev/null
echo "== videos"
"$build/tools/evaluate/lindquaver-evaluate" --model "$model" --videos "$data/video" \
  --max-frames "$videoFrames" --out "$out/videos.md" > /dev/null
echo "== stills"
"$build/bench/lq-bench-stills" --model "$model" --faces "$data/faces/helen-train" \
  --faces "$data/faces/afw" --dlib-split-model "$split" --out "$out/stills.md" \
  --plot docs/benchmarks-stills.png > /dev/null
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# Stage table from the CSV: the medians of the repetitions, in microseconds.
stages=$(awk -F, 'NR > 1 && $1 ~ /_median"?$/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name);
    label = $8; gsub(/"/, "", label);
    unit = $5; gsub(/"/, "", unit); t = $3;
    if (unit == "ms") t *= 1000; else if (unit == "ns") t /= 1000; else if (unit == "s") t *= 1e6;
    printf "| %s%s | %.1f |\n", name, (label != "" ? " (" label ")" : ""), t }' "$out/stages.csv")

cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
cores=$(getconf _NPROCESSORS_ONLN)
caches=$(lscpu | awk -F: '/^L[123][a-z]* cache/ { gsub(/^ +/, "", $2); printf "%s%s %s", sep, $1, $2; sep = ", " }')
opencv=$(pkg-config --modversion opencv4 2>/dev/null || echo "?")
dlibv=$(dpkg-query -W -f='${Version}' libdlib-dev 2>/dev/null || echo "?")
compiler=$(c++ --version | head -1)
modelsum=$(sha256sum "$model" | cut -c1-12)
commit=$(git rev-parse --short HEAD 2>/dev/null || echo "?")


{
cat <<EOF
# Benchmarks

Our tracker beside dlib's 68-point regression-tree predictor with dlib's HOG
face detector (Debian packages \`libdlib-dev\` and \`libdlib-data\`, model
\`/usr/share/dlib/shape_predictor_68_face_landmarks.dat\`), measured in one run,
on the same frames and photos, on one thread. dlib is a measurement peer only:
the library does not depend on it, and the benchmarks build it in only where it
is installed.

Regenerate everything on this page (it builds and runs all of it, about a
quarter of an hour):

    bash scripts/benchmarks.sh

Run: commit \`$commit\`, model \`$(basename "$model")\` (sha256 \`$modelsum…\`),
$(date -u '+%Y-%m-%d %H:%M UTC').

## Machine

- CPU: $cpu, $cores logical CPUs ($caches); every measurement runs on one thread
  (\`cv::setNumThreads(1)\`; dlib is single-threaded).
- Load average (1, 5, 15 min) before and after the run: $load_before and $load_after.
  On a shared machine other work competes for the cores; both trackers are
  measured interleaved frame by frame, so the ratios are fairer than the
  absolute times.
- $compiler, Release build (\`-O3\`, no \`-march\`), OpenCV $opencv, dlib $dlibv.

## Speed per frame

Where the model has a refiner (it does), the continued frame includes the
refinement of the fit and the frame policy's blend and steadiness, and a
second tracker without refinement runs beside it on the same frames, for
the cost of the refinement itself.

Frames: the shared videos (\`video/*.mp4\`), the first $compareFrames frames of each
(fewer where the video is shorter), each frame converted to grey, scaled down
when larger than 640x480 (the 512x512 videos to 480x480) and centred in a
black 640x480 picture. Per frame, in this order: our continued frame (the run
loop's tracker: template re-location and a fit at window 7; it is counted when
the frame continued from a tracked one), our detection frame (a second tracker
asked to detect, on every ${detectionEvery}th frame as it is slow: cascade detection,
placement, parameter estimation and a fit at windows 11, 9, 7; counted where
a face was found),
dlib's HOG detection (no upsampling) and prediction from the largest box, and
dlib's prediction alone from the box dlib found in the previous frame. No
failure check (the run loop's default).

EOF
cat "$out/compare.md"
cat <<EOF
Allocation sites: "ours" are allocations in our code or matrix storage our
code asked OpenCV for; "OpenCV" are temporaries inside the OpenCV operation
named, called from the function in brackets. Counted with an allocation
tracer linked into the benchmark program (it replaces malloc for the program
and records the call stack of each allocation).

## Stages of a continued frame

Google Benchmark, medians of 5 repetitions, on one face tracked through the
first 40 frames of \`face-d3.mp4\` (\`bench/stages_main.cpp\`):

| stage | µs |
|---|---|
$stages

ContinuedFrame is the whole continued frame; Fit7 the fit at window 7 (window
sampling, response maps, a rigid and a non-rigid pass); ResponseMaps the
response maps of all landmarks of the view; OptimizePass one pass of at most 5
iterations; Relocation the template search on the reduced frame;
FailureCheck the check of the fitted shape (not part of a frame without
\`--check\`); Detection the cascade detector alone.

### What made the continued frame faster

Measured once during that work (not regenerated by the script), with the
shipped model of 10:20 that day (three 9 x 9 experts per landmark, like the
model of this page), medians of CPU time over 3 repetitions of the
stage benchmarks, the code before (main at the time) and after, run one
after the other on the same loaded machine:

| stage | before µs | after µs |
|---|---|---|
| ContinuedFrame | 7744 | 3204 |
| Fit7 | 6753 | 1595 |
| ResponseMaps (3 experts per landmark) | 4034 | 798 |
| OptimizePass rigid | 339 | 163 |
| OptimizePass non-rigid | 1698 | 353 |
| Relocation | 1088 | 1077 |

- Patch responses: the normalised correlation coefficient of each expert over
  its small window is computed directly (blocks of placements whose sums stay
  in registers, with an AVX2 variant chosen at run time) instead of through
  \`cv::matchTemplate\`, whose transform-based matching and 29 allocations
  per call dominate on 15 x 15 windows. The normalisation is OpenCV's own
  (its template statistics, the correlation rounded to float, the window sums
  of \`cv::integral\` in its order), so the scores are OpenCV's bit for bit but
  for about one in 40000 binary-pattern scores that differ in the last place
  (OpenCV's correlation goes through a double-precision transform, ours is
  summed directly).
- Mean-shift step: the normal equations \`JᵀJ\` and \`Jᵀv\` are summed row by
  row in the order of a plain product (bit for bit \`cv::gemm\`'s values
  with Debian's reference BLAS, which \`cv::gemm\` called for these sizes);
  the Gaussian kernel is evaluated as the product of its two separable
  factors (2w instead of w² exponentials; equal up to rounding).
- No allocation from clearing regions of work matrices (\`setTo\` on a
  non-continuous region allocates).

Check: \`tests/tracker_landmarks_test.cpp\` tracks the first 40 frames of
\`face-d3.mp4\` with the shipped model and compares with landmarks recorded
by the code before the changes (\`tests/data/\`); the largest difference is
below 1e-6 px (the test allows 1e-3 px). The tracker reacts to the last bits
of its scores (a template cut on the 0.3 grid, a relocation, a view), so over
longer stretches a last-place score difference eventually sends it along a
slightly different path: with that model, over the first 300 frames (fewer
where shorter) of the eight face videos, before and after differ by 0.00% to 0.10% of the
eye-corner distance on average (largest single frame 0.9%, 4.5% in one frame
of \`face-d12\` with a hand in view), an order of magnitude below the
tracker's own frame-to-frame motion in calm frames (table below), with the
same tracked / lost status on every frame.

### Second round: re-location, shared work areas, the mean-shift solve

Measured once (not regenerated by the script) with the shipped model of
this page, stage benchmarks of main before the round and of the code
after it, run alternately three times on one otherwise idle core
(\`taskset\`); each figure is the median over the three runs of the fastest
of 12 repetitions (the machine is shared, medians of repetitions scatter
widely):

| stage | before µs | after µs |
|---|---|---|
| ContinuedFrame | 1633 | 1272 |
| Relocation | 636 | 426 |
| ResponseMaps (3 experts per landmark) | 469 | 352 |
| OptimizePass rigid | 99 | 86 |
| OptimizePass non-rigid | 213 | 192 |
| Fit7 | 988 | 803 |

- Re-location: on processors with AVX-512 VNNI (this one) the template's
  correlation with every placement is summed exactly in integers (bytes of
  four neighbouring pixels per lane, the template offset into signed bytes,
  four rows of placements per pass over the frame) instead of by
  \`cv::matchTemplate\`'s floating-point transform; window sums and squares
  slide along the frame in integers; the normalisation is OpenCV's (the
  correlation rounded to float, its variance rule). Scores differ from
  OpenCV's only by the rounding of its transform, the argmax rule is the
  same, and nothing is allocated (the matcher allocated 47 times a frame).
  Elsewhere \`cv::matchTemplate\` stays: without the byte
  multiply-accumulate the direct sums are slower than the transform.
- Patch responses: a template's mean and spread are derived once and kept
  while its values stay the same; all experts of a fitter share one small
  work area (it was one per patch, 1.4 MB of window sums in all, out of
  cache); integral rows four at a time with the sums in registers.
- Mean-shift step: the normal equations are solved by a Cholesky
  factorisation in place, column by column (\`cv::solve\` allocated five
  times a frame); the Jacobian reuses the 3D shape just computed.

Check: over the first 300 frames (fewer where shorter) of every shared
video the landmarks before and after are the same to nine significant
digits, tracked / lost status included; the landmark test passes
unchanged.

### Third round: window sampling, the fit's passes, vector finishing steps

Measured once (not regenerated by the script), stage benchmarks of main
before the round (commit \`b2e6a88\`) and of the code after it, run
alternately five times on one core (\`taskset\`); each figure is the median
of the five runs:

| stage | before µs | after µs |
|---|---|---|
| ContinuedFrame | 1215 | 960 |
| Relocation | 371 | 345 |
| ResponseMaps (3 experts per landmark) | 337 | 314 |
| OptimizePass rigid | 81 | 55 |
| OptimizePass non-rigid | 185 | 110 |
| Fit7 (window sampling included) | 746 | 528 |

- Window sampling: our own code instead of \`cvGetQuadrangleSubPix\`, with
  OpenCV's 8-bit to float arithmetic step by step (its bits on every pixel,
  held to it by tests over edge cases and random windows), eight window rows
  at a time in an AVX2 kernel; about 0.55 µs per 15 x 15 window, a quarter
  of OpenCV's time.
- Fit passes: the normal equations in register tiles of 4 x 8 and 4 x 12
  sums (AVX2), the Cholesky factor by blocks of four rows, the mean-shift
  sums of four landmarks at once (one per lane), the Jacobian rows in one
  vectorised call, and the rigid pass's 3D shape computed once per pass.
- Finishing steps of both correlations (patch experts and re-location):
  four placements at a time with the same operations as the scalar code;
  binary-pattern and gradient features written so that they vectorise.
- Every element of every variant is summed in the order of the plain code
  and no multiply-add is fused (\`-ffp-contract=off\`), so the results are
  those of the plain code bit for bit; tests compare each vector kernel
  with it (or with the OpenCV routine it replaces) exactly.
- Not kept: a faster exponential (one unit in the last place from
  \`std::exp\`): last-place differences in the responses eventually tip a
  discrete choice (a template cut, a re-location) and from frame 346 of
  \`face-d10\` the tracker went along a path up to 7 px away for about a
  hundred frames; integral rows by transposed
  blocks (slower than the four-chain rows); AVX-512 variants of the double
  kernels (slower on this processor, which splits 512-bit arithmetic).

Check: every frame of \`face-d3\`, \`face-d6\`, \`face-d10\` and \`face-d12\`
tracked before and after gives the same landmarks to nine significant
digits (the landmark test's recording format) and the same tracked / lost
status; the landmark test passes unchanged.

## Tracking videos

\`lindquaver-evaluate --videos DIR\`: every frame of each video (padded as
above), tracked as the run loop does; dlib detects and predicts on every
frame. *Tracked*: frames where our tracker reported success.
*Re-detections*: detections after the first frame (after each failure). *Motion*:
the mean frame-to-frame landmark movement over the outer-eye-corner distance
(points 36 and 45) — lower is steadier; taken over the frames where both
trackers have this and the previous frame, and over the calmest tenth of those
(the frames whose picture changes least from the previous one, mean absolute
grey-level difference), where the head barely moves and motion is mostly
jitter. *Ours vs dlib*: the mean distance between our and dlib's landmarks
over dlib's eye-corner distance, on frames where both have a shape. Without a
failure check our tracker reports every frame as tracked, also when it has
lost the face (\`small-face-stage.mp4\` shows no face before frame 80).

EOF
cat "$out/videos.md"
cat <<EOF

## Accuracy on photos

The validation split of \`faces/helen-train\` and \`faces/afw\`: every fifth
face of each folder in name order (index % 5 == 4), which the model builder
holds out of training. Ours: a still tracked as the run loop starts (detection
and windows 11, 9, 7, then two frames at window 7): the first and the third
frame. dlib: its HOG detector on the photo upsampled once (as in dlib's
examples; the photos are small), then the predictor on the largest box. NME:
mean landmark error over the outer-eye-corner distance. The stills are judged
by the faces found: mean and median NME over the faces found, the share found
(and how many of them lie off the annotated face: the shape's box does not
overlap the annotation's), and, over all faces, the mean with a missed face
counted as error 1.0 and the failure rate and AUC with a missed face counted
as a failure. Ours is given before refinement (the third frame's fit) and
after (what the host sees). Note that dlib's model was trained on the 300-W
training images, which include HELEN's training set and AFW: these photos
are probably part of its training data, so its figures here are optimistic.
A fairer peer is *dlib's trainer on our training split*: dlib's
\`shape_predictor_trainer\` with its default settings (10 cascade levels of
500 trees of depth 4, 20 starts per face), trained by
\`lindquaver-dlibtrain\` on exactly the photos our model is trained on (the
training split and its mirror images, dlib's detector boxes on the photo
doubled once; faces it finds no box for are left out), measured like dlib.

EOF
cat "$out/stills.md"
cat <<EOF

![Cumulative error curves on the validation faces: ours before and after refinement, dlib, and dlib's trainer on our split](benchmarks-stills.png)
EOF
} > docs/benchmarks.md
echo "wrote docs/benchmarks.md and docs/benchmarks-stills.png"
