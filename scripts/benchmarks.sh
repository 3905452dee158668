#!/usr/bin/env bash
# Builds the benchmarks and the evaluator (Release, in build-bench/), runs them
# against dlib's 68-point predictor and writes the measured parts of
# docs/benchmarks.md (the regions between its "begin generated: NAME" and
# "end generated: NAME" markers; the prose around them is the page's own) and
# its plot docs/benchmarks-stills.png.
#
#   bash scripts/benchmarks.sh [--quick]
#
# --quick measures fewer frames (for trying the script, not for the page).
# Environment: LQ_DATA_DIR (default ../shared/data beside the repository),
# LQ_MODEL (default lib/face2.tracker.data), LQ_DLIB_SPLIT_MODEL (dlib's
# predictor trained on our training split; default build-bench/dlib-our-split.dat,
# trained by lindquaver-dlibtrain when it is missing, about 20 minutes on 8 threads),
# LQ_MULTI_CLIPS (the clips of several faces, default ../data-gen/multi-face-clips
# beside the repository, as scripts/make-eval-data.sh writes them; without them
# the several-faces table has the one-face rows alone).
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
cmake --build "$build" -j "$jobs" --target lq-bench-compare lq-bench-stages lq-bench-stills lq-bench-faces lindquaver-evaluate \
  lindquaver-dlibtrain lq-bench-sizes lq-bench-process brovik
split=${LQ_DLIB_SPLIT_MODEL:-$root/$build/dlib-our-split.dat}
if [ ! -f "$split" ]; then
  echo "== dlib's trainer on our training split (once; kept in $split)"
  "$build/tools/dlibtrain/lindquaver-dlibtrain" --faces "$data/faces/helen-train" --faces "$data/faces/afw" \
    --out "$split" --threads "$jobs" > "$build/dlib-our-split.log"
fi

mkdir -p docs
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
compareFrames=300; detectionEvery=4; videoFrames=0; stageTime=2; sizeFrames=150; processRuns=10
if [ "$quick" = 1 ]; then compareFrames=30; detectionEvery=1; videoFrames=60; stageTime=0.2; sizeFrames=30; processRuns=2; fi
# brovik as a process is timed on one core (its threads would spread otherwise).
core=${LQ_BENCH_CORE:-$(( $(getconf _NPROCESSORS_ONLN) - 1 ))}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

echo "== per-frame comparison"
"$build/bench/lq-bench-compare" --model "$model" --videos "$data/video" \
  --max-frames "$compareFrames" --detection-every "$detectionEvery" --out "$out/compare.md" > /dev/null
echo "== several faces"
multi=${LQ_MULTI_CLIPS:-$root/../data-gen/multi-face-clips}
multiArgs=()
[ -d "$multi" ] && multiArgs=(--multi-clips "$multi")
"$build/bench/lq-bench-faces" --model "$model" --videos "$data/video" --max-frames "$compareFrames" \
  "${multiArgs[@]}" --repeats 3 --out "$out/faces.md" > /dev/null
echo "== stage microbenchmarks"
"$build/bench/lq-bench-stages" --model "$model" --video "$data/video/face-d3.mp4" \
  --benchmark_min_time="$stageTime" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv > "$out/stages.csv" 2> /dev/null
echo "== camera and face sizes"
"$build/bench/lq-bench-sizes" --model "$model" --video "$data/video/face-d6.mp4" \
  --face-video "$data/video/face-d0.mp4" --frames "$sizeFrames" --out "$out/sizes.md" > /dev/null 2>&1
echo "== brovik as a process: start-up and peak memory (core $core)"
taskset -c "$core" "$build/bench/lq-bench-process" --brovik "$build/bin/brovik" --model "$model" \
  --video "$data/video/face-d6.mp4" --runs "$processRuns" --out "$out/process.md" > /dev/null 2>&1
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

# The regions of the page, each written to $out/NAME.md.
cat > "$out/run.md" <<EOF
Run: commit \`$commit\`, model \`$(basename "$model")\` (sha256 \`$modelsum…\`),
$(date -u '+%Y-%m-%d %H:%M UTC'). The per-frame comparison takes the first $compareFrames frames of
each video and a detection frame on one in $detectionEvery of them.
EOF
cat > "$out/machine.md" <<EOF
- CPU: $cpu, $cores logical CPUs ($caches).
- Load average (1, 5, 15 min) before and after the run: $load_before and $load_after.
- $compiler, OpenCV $opencv, dlib $dlibv.
EOF
{
  echo "| stage | µs |"
  echo "|---|---|"
  echo "$stages"
} > "$out/stages.md"

# Replaces every generated region of the page by its file.
page=docs/benchmarks.md
awk -v dir="$out" '
  /^<!-- begin generated: [a-z]+ -->$/ {
    print; name = $4; file = dir "/" name ".md"
    while ((getline line < file) > 0) print line
    close(file); skipping = 1; next
  }
  /^<!-- end generated: [a-z]+ -->$/ { skipping = 0 }
  !skipping { print }' "$page" > "$out/page.md"
for name in run machine compare faces stages sizes process videos stills; do
  grep -q "^<!-- begin generated: $name -->$" "$out/page.md" || { echo "no region $name in $page" >&2; exit 1; }
done
cp "$out/page.md" "$page"
echo "wrote the measured parts of $page and docs/benchmarks-stills.png"
