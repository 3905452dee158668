#!/usr/bin/env bash
# The preview window under a virtual X server: brovik plays a clip, the
# window "Brovik" appears at the scaled size with the picture and the rate
# read-out, d is taken without ending the run, ESC ends it with 0. A second
# run is ended by SIGINT: exit code 7, window gone, landmarks file whole.
# Usage: window_test.sh BROVIK CLIP WORKDIR [BROVIK OPTIONS...] (with DISPLAY
# set, see with_xvfb.sh); the options name the model files.
set -euo pipefail
brovik=$1 clip=$2 work=$3
shift 3
mkdir -p "$work"
rm -f "$work"/*.png "$work"/*.csv "$work"/brovik.out

source "$(dirname "$0")/brovik_window.sh"

"$brovik" --video "$clip" -s 0.5 --landmarks "$work/landmarks.csv" "$@" >"$work/brovik.out" 2>&1 &
brovik_pid=$!
wait_for_window "$work/brovik.out"
echo "window $window found"
sleep 1 # let the rate read-out show a measured value

geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
echo "window geometry $geometry"
[ "$geometry" = "320x240" ] || fail "window is $geometry, expected 320x240 (640x480 at -s 0.5)"
position=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p')
read -r wx wy <<<"$position"

import -window root "$work/screen.png"
convert "$work/screen.png" -crop "320x240+$wx+$wy" +repage "$work/window.png"
spread=$(convert "$work/window.png" -colorspace gray -format '%[fx:standard_deviation]' info:)
echo "picture spread $spread"
awk -v s="$spread" 'BEGIN { exit !(s > 0.05) }' || fail "the window shows no picture"
# The read-out is white text in the band y 6..22 from x 10; the clip has no white there.
white=$(convert "$work/window.png" -crop 150x18+10+6 +repage -fx '(r>0.9 && g>0.9 && b>0.9) ? 1 : 0' -format '%[fx:mean]' info:)
echo "white share in the read-out band $white"
awk -v w="$white" 'BEGIN { exit !(w > 0.03) }' || fail "no rate read-out in the window"

xdotool windowfocus --sync "$window"
xdotool key d
sleep 0.5
kill -0 "$brovik_pid" 2>/dev/null || fail "d ended the run"
xdotool key Escape
status=0
for _ in $(seq 100); do kill -0 "$brovik_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$brovik_pid" 2>/dev/null && fail "ESC did not end the run"
wait "$brovik_pid" || status=$?
brovik_pid=
cat "$work/brovik.out"
[ "$status" -eq 0 ] || fail "brovik returned $status after ESC"
frames=$(($(wc -l <"$work/landmarks.csv") - 1))
echo "frames processed before ESC: $frames"
[ "$frames" -gt 0 ] && [ "$frames" -lt 1000 ] || fail "the run did not end by ESC before the clip's end"
grep -q '^Hot keys: $' "$work/brovik.out" || fail "no hot keys printed"

# Ctrl-C during a window run (job control on, so that the background run
# takes SIGINT as a foreground one would).
set -m
"$brovik" --video "$clip" --landmarks "$work/interrupted.csv" "$@" >"$work/interrupted.out" 2>&1 &
brovik_pid=$!
set +m
wait_for_window "$work/interrupted.out"
sleep 0.5
kill -INT "$brovik_pid"
status=0
wait "$brovik_pid" || status=$?
brovik_pid=
cat "$work/interrupted.out"
[ "$status" -eq 7 ] || fail "brovik returned $status after SIGINT, expected 7"
grep -q '^Tracker interrupted.$' "$work/interrupted.out" || fail "no 'Tracker interrupted.' after SIGINT"
[ -z "$(tail -c 1 "$work/interrupted.csv")" ] || fail "the landmarks file ends in the middle of a line"
echo "PASS (screenshot: $work/window.png)"
