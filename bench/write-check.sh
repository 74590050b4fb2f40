#!/usr/bin/env bash
# What checking a written file costs: `vresk render` of a 3840 x 2160 frame to
# PNG 8-bit, PNG 16-bit and EXR half, with the write time vresk reports (--stats:
# encode, write, flush and the check of what was written), and the time to
# decode the same file again, which is what the check adds beyond its size.
# Given a second vresk (a build before the check), its write time beside.
#
# Usage: bench/write-check.sh [VRESK] [OLD_VRESK] [RUNS]   (default: build/dev/bin/vresk, none, 5)
set -euo pipefail
vresk=$(realpath "${1:-build/dev/bin/vresk}")
old=${2:-}
[ -z "$old" ] || old=$(realpath "$old")
runs=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

seconds() { python3 -c 'import json,sys; print(json.load(sys.stdin)["seconds"][sys.argv[1]])' "$1"; }
median() { python3 -c 'import statistics,sys; print("%.3f" % statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }

printf '%-10s | %12s | %12s | %14s\n' output "write (new)" "decode" "write (old)"
printf '%s\n' "-----------|--------------|--------------|---------------"
for case in "png8 png --depth 8" "png16 png --depth 16" "exr exr --depth float --type half"; do
  set -- $case
  name=$1 ext=$2
  shift 2
  w=() d=() o=()
  for _ in $(seq "$runs"); do
    w+=("$("$vresk" render --size 3840x2160 "$@" -o "f.$ext" --stats -q | seconds write)")
    d+=("$("$vresk" render "f.$ext" --reach 0 --stats -q | seconds read)")
    [ -z "$old" ] || o+=("$("$old" render --size 3840x2160 "$@" -o "g.$ext" --stats -q | seconds write)")
  done
  printf '%-10s | %11ss | %11ss | %14s\n' "$name" "$(median "${w[@]}")" "$(median "${d[@]}")" \
    "$([ -z "$old" ] && echo - || echo "$(median "${o[@]}")s")"
done
echo "(3840 x 2160 test card, median of $runs runs, $(nproc) cores)"
