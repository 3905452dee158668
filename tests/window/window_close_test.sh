#!/usr/bin/env bash
# The preview window under a virtual X server, what brovik does beyond the
# keys: a clip plays at its recorded rate (25 frames a second), the close
# button (the window manager's close message) ends the run as ESC does, and
# a clip larger than the screen is shown scaled to fit it, its landmarks
# still in the clip's own pixels.
# Usage: window_close_test.sh BROVIK CLOSE_WINDOW CLIP BIG_CLIP WORKDIR [BROVIK OPTIONS...]
set -euo pipefail
brovik=$1 close_window=$2 clip=$3 big_clip=$4 work=$5
shift 5
mkdir -p "$work"
rm -f "$work"/*.png "$work"/*.csv "$work"/*.out

source "$(dirname "$0")/brovik_window.sh"

# Starts brovik on a clip and waits for its window; sets brovik_pid, window.
start() {
  local video=$1 name=$2
  shift 2
  "$brovik" --video "$video" --landmarks "$work/$name.csv" "$@" >"$work/$name.out" 2>&1 &
  brovik_pid=$!
  wait_for_window "$work/$name.out"
}

# Waits up to 3 s for brovik to end; sets status.
finish() {
  for _ in $(seq 30); do kill -0 "$brovik_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$brovik_pid" 2>/dev/null && fail "$1"
  status=0
  wait "$brovik_pid" || status=$?
  brovik_pid=
}

# 1. Recorded rate, then the close button.
# Timed from the start of brovik, so the rate comes out a little low.
started=$(date +%s.%N)
start "$clip" played "$@"
sleep 3
"$close_window" "$window" || fail "the close message could not be sent"
finish "closing the window did not end the run"
ended=$(date +%s.%N)
cat "$work/played.out"
[ "$status" -eq 0 ] || fail "brovik returned $status after the window was closed"
frames=$(($(wc -l <"$work/played.csv") - 1))
rate=$(awk -v f="$frames" -v a="$started" -v b="$ended" 'BEGIN { printf "%.1f", f / (b - a) }')
echo "frames shown before the close: $frames, $rate a second"
[ "$frames" -gt 0 ] || fail "no frame was shown"
# Unpaced, the loop would show a frame every 10 ms or so; the clip is made at 25.
awk -v r="$rate" 'BEGIN { exit !(r > 12 && r < 30) }' || fail "the clip did not play at its rate of 25 frames a second"

# 2. A clip larger than the screen.
screen=$(xdotool getdisplaygeometry 2>/dev/null | tr " " x || true)
start "$big_clip" big "$@"
sleep 1.5
geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: //p')
echo "screen ${screen:-unknown}, clip 1600x1200, window $geometry"
import -window root "$work/big-screen.png"
xdotool windowfocus --sync "$window"
xdotool key Escape
finish "ESC did not end the run of the large clip"
[ "$status" -eq 0 ] || fail "brovik returned $status after ESC"
# 1024x768: nine tenths of it, 921x691, with the clip's aspect.
[ "$geometry" = "921x691" ] || fail "window is $geometry, expected 921x691 on the 1024x768 screen"
# Tracking is that of the clip's own frames: the rows up to ESC are those of
# a run without the window.
"$brovik" --video "$big_clip" --nodisplay --landmarks "$work/big-nodisplay.csv" "$@" >"$work/big-nodisplay.out" 2>&1 ||
  fail "the run without the window failed"
shown=$(wc -l <"$work/big.csv")
tracked=$(grep -c ',tracked,' "$work/big.csv" || true)
echo "large clip: $((shown - 1)) frames before ESC, $tracked tracked"
[ "$tracked" -gt 0 ] || fail "no frame of the large clip was tracked"
head -n "$shown" "$work/big-nodisplay.csv" | cmp -s - "$work/big.csv" ||
  fail "the landmarks shown scaled differ from those of the run without the window"
echo "PASS (screenshot: $work/big-screen.png)"
