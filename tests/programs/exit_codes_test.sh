#!/usr/bin/env bash
# The measuring and training programs on arguments and inputs a user gets
# wrong: each ends with its documented exit code and a line that says what,
# never with a crash. Each case is: expected code, a text the output must
# hold, the command.
# Usage: exit_codes_test.sh DATA_DIR WORK_DIR NAME=PATH...
#   the programs built (a case of one not named is left out, and said so).
set -uo pipefail
data=$1 work=$2; shift 2
declare -A path
for named in "$@"; do path[${named%%=*}]=${named#*=}; done
rm -rf "$work" && mkdir -p "$work/empty" || exit 1
failures=0
# case CODE TEXT PROGRAM ARG...
case_() {
  local code=$1 text=$2 program=$3; shift 3
  if [ -z "${path[$program]:-}" ]; then echo "left out (not built): $program $*"; return; fi
  "${path[$program]}" "$@" > "$work/out.txt" 2>&1
  local got=$?
  if [ "$got" != "$code" ] || ! grep -qF -- "$text" "$work/out.txt"; then
    echo "FAIL: $program $*: exit code $got (expected $code), output:"; cat "$work/out.txt"
    failures=$((failures + 1))
  fi
}

for program in lindquaver-train lindquaver-evaluate lindquaver-evaldata lindquaver-dlibtrain \
               lindquaver-facegate lindquaver-refinebench lindquaver-patchbench; do
  case_ 0 "Exit codes" "$program" --help
done
case_ 2 "box or pose" lindquaver-evaluate --model lib/face2.tracker.data --start pos --faces "$work/empty"
case_ 2 "no annotated photos (NAME.jpg with NAME.pts) in $work/empty" lindquaver-evaluate --model lib/face2.tracker.data --faces "$work/empty"
# A folder without photos: said so, before any training.
case_ 2 "no annotated photos in $work/empty" lindquaver-patchbench --faces "$work/empty"
case_ 2 "no annotated photos in $work/empty" lindquaver-refinebench --faces "$work/empty"
# An output that cannot be written is found before hours of training.
case_ 4 "cannot write $work/missing/predictor.dat" lindquaver-dlibtrain --faces "$work/empty" \
  --out "$work/missing/predictor.dat"
photo=$data/faces/afw/442651885_1.jpg
if [ -f "$photo" ]; then
  # A name OpenCV has no writer for.
  case_ 1 "could not write $work/figure.unknown" lindquaver-posefigure "$work/figure.unknown" "$photo"
  case_ 1 "could not write $work/missing/figure.png" lindquaver-posefigure "$work/missing/figure.png" "$photo"
else
  echo "left out (no face data at $data): lindquaver-posefigure's output cases"
fi
case_ 3 "Failed opening file $work/empty/face2.tracker.data" lindquaver-posefigure "$work/figure.png" -m "$work/empty" "$work/none.jpg"
[ "$failures" = 0 ] || { echo "$failures cases failed"; exit 1; }
echo "all cases passed"
