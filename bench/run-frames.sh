#!/usr/bin/env bash
# Runs the frame benchmarks with repetitions and prints the medians as tables:
# every case against its baseline, high quality against normal, threads, size,
# and the performance targets met or missed.
#
# Usage: bench/run-frames.sh [BUILD_DIR] [REPETITIONS] [FILTER] [MIN_SECONDS]
#   defaults: build/dev, 5, every case, 0.5 (of frame time per repetition)
# The raw results stay in BUILD_DIR/frame-bench.json.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
reps=${2:-5}
filter=${3:-.}
minTime=${4:-0.5}
bench=$build/bin/vresk_frame_bench
if [ ! -x "$bench" ]; then
  echo "run-frames: $bench not found; build the benchmarks first" >&2
  exit 1
fi
out=$build/frame-bench.json
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
"$bench" --benchmark_filter="$filter" --benchmark_repetitions="$reps" --benchmark_min_time="$minTime" \
  --benchmark_report_aggregates_only=true --benchmark_out="$out" --benchmark_out_format=json >&2
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
python3 "$(dirname "$0")/frame-table.py" "$out"
