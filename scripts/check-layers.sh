#!/usr/bin/env bash
# Checks that every include in the tracking core points down a layer.
#
#   bash scripts/check-layers.sh [ROOT]      (ROOT: the repository, default this one)
#
# The core's folders and their layers (docs/architecture.md shows them):
# a file may include a header of its own folder or of a folder in a lower
# layer, never one of the same layer or above. Headers of the core are
# written from src/lib ("fit/Patch.h", "IO.h" for the top folder), the public
# header as "lindquaver/Tracker.h" (part of track). Prints every include that
# breaks the rule, or names no header of the core, and exits 1 if there is one.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
lib=$root/src/lib

# Layer of each folder; "top" is src/lib itself (what every stage uses).
declare -A layer=([top]=0 [simd]=0 [hash]=0 [model]=1 [detect]=2 [fit]=2 [check]=2 [refine]=3 [track]=4)

folderOf() { # path below src/lib -> its folder
  case $1 in */*) echo "${1%%/*}" ;; *) echo top ;; esac
}

bad=0
report() { echo "$1"; bad=1; }

while IFS= read -r file; do
  rel=${file#"$lib"/}
  from=$(folderOf "$rel")
  if [ -z "${layer[$from]+set}" ]; then
    report "src/lib/$rel: folder $from has no layer in scripts/check-layers.sh"
    continue
  fi
  while IFS=: read -r line target; do
    if [ "$target" = lindquaver/Tracker.h ]; then
      to=track
    elif [ -f "$lib/$target" ]; then
      to=$(folderOf "$target")
    else
      report "src/lib/$rel:$line: \"$target\" is no header of src/lib written from src/lib"
      continue
    fi
    [ "$to" = "$from" ] && continue
    if [ -z "${layer[$to]+set}" ]; then
      report "src/lib/$rel:$line: \"$target\": folder $to has no layer"
    elif [ "${layer[$to]}" -ge "${layer[$from]}" ]; then
      report "src/lib/$rel:$line: \"$target\" points from $from (layer ${layer[$from]}) to $to (layer ${layer[$to]})"
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
           sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/' || true)
done < <(find "$lib" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

[ "$bad" = 0 ] && echo "check-layers: every include of src/lib points down a layer"
exit "$bad"
