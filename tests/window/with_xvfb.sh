#!/usr/bin/env bash
# Runs a command with DISPLAY set to a virtual X server of its own.
# Usage: with_xvfb.sh WORKDIR COMMAND [ARGS...]
set -euo pipefail
work=$1; shift
mkdir -p "$work"
rm -f "$work/display.txt"
# The server picks a free display and reports it on descriptor 3. Without
# -noreset it resets whenever its last client disconnects, and a program
# that connects during the reset (the next brovik of a test) is refused.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display.txt" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$work/display.txt" ] && break; sleep 0.1; done
[ -s "$work/display.txt" ] || { echo "FAIL: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display.txt")"
echo "virtual display $DISPLAY"
status=0
"$@" || status=$?
exit "$status"
