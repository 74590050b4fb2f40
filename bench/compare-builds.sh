#!/usr/bin/env bash
# The frame benchmarks of two builds in one sitting: rounds alternate between the
# builds (one repetition of every chosen case each), so that whatever else the
# machine does falls on both alike; the table gives each case's medians before
# and after, with the issue's targets met or missed.
#
# Usage: bench/compare-builds.sh BEFORE_BUILD AFTER_BUILD [ROUNDS] [FILTER] [MIN_SECONDS]
#   defaults: 9 rounds, the cases of the targets, 0.2 s per case and round
# BEFORE_BUILD is a build folder of the unchanged tree (e.g. a clone's build/dev).
set -euo pipefail
cd "$(dirname "$0")/.."
before=${1:?usage: compare-builds.sh BEFORE_BUILD AFTER_BUILD [ROUNDS] [FILTER] [MIN_SECONDS]}
after=${2:?usage: compare-builds.sh BEFORE_BUILD AFTER_BUILD [ROUNDS] [FILTER] [MIN_SECONDS]}
rounds=${3:-9}
filter=${4:-'^(Frame/3840x2160/(8bit|16bit|float)/(normal|high)/radius:(500|4000)/threads:(all|1)/plain|Threads/)'}
minTime=${5:-0.2}
for b in "$before" "$after"; do
  if [ ! -x "$b/bin/vresk_frame_bench" ]; then
    echo "compare-builds: $b/bin/vresk_frame_bench not found; build the benchmarks first" >&2
    exit 1
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for r in $(seq 1 "$rounds"); do
  for side in before after; do
    build=$before
    [ "$side" = after ] && build=$after
    "$build/bin/vresk_frame_bench" --benchmark_filter="$filter" --benchmark_min_time="$minTime" --benchmark_min_warmup_time=0.1 \
      --benchmark_out="$work/$side.$r.json" --benchmark_out_format=json >/dev/null
  done
  echo "round $r of $rounds done" >&2
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
python3 "$(dirname "$0")/compare-table.py" "$work"
