# Sourced by the window tests (window_test.sh, window_close_test.sh): what
# they share about a brovik run in the background and its window.
#   fail TEXT             ends the test with "FAIL: TEXT"
#   brovik_pid            the run started in the background (set it after &),
#                         killed when the test ends while it still runs
#   wait_for_window OUT   waits up to 20 s for the window "Brovik" and sets
#                         window to its id; fails, showing brovik's output
#                         OUT, when the run ends first or no window appears
brovik_pid=
trap '[ -n "$brovik_pid" ] && kill "$brovik_pid" 2>/dev/null || true' EXIT
fail() { echo "FAIL: $*"; exit 1; }

wait_for_window() {
  local out=$1
  window=
  for _ in $(seq 200); do
    window=$(xdotool search --name '^Brovik$' 2>/dev/null | head -n1 || true)
    [ -n "$window" ] && break
    kill -0 "$brovik_pid" 2>/dev/null || { cat "$out"; fail "brovik ended before its window appeared"; }
    sleep 0.1
  done
  [ -n "$window" ] || fail "no window named Brovik"
}
