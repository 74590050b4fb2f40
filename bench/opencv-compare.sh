#!/usr/bin/env bash
# The headline frame (3840 x 2160, 8-bit, normal quality, Radius 500) through the
# effect in the simulated host and through a hand-built OpenCV pipeline (clear,
# copy, falloff map and bilinear remap over the drag's reach, or over the whole
# frame), in alternating rounds of one sitting; prints the medians and the
# effect's time over OpenCV's (target: at most 1.1 on all threads).
#
# Usage: bench/opencv-compare.sh [BUILD_DIR] [ROUNDS] [MIN_SECONDS]   (build/dev, 9, 0.2)
# Needs OpenCV (scripts/deps.sh bench) before the build is configured.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
rounds=${2:-9}
minTime=${3:-0.2}
ours=$build/bin/vresk_frame_bench
theirs=$build/bin/vresk_opencv_bench
if [ ! -x "$theirs" ]; then
  echo "opencv-compare: $theirs not found: install OpenCV (scripts/deps.sh bench), then configure and build again" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for r in $(seq 1 "$rounds"); do
  "$ours" --benchmark_filter='^Frame/3840x2160/8bit/normal/radius:500/threads:(all|1)/plain' \
    --benchmark_min_time="$minTime" --benchmark_min_warmup_time=0.1 --benchmark_out="$work/ours.$r.json" --benchmark_out_format=json >/dev/null
  "$theirs" --benchmark_min_time="$minTime" --benchmark_min_warmup_time=0.1 --benchmark_out="$work/opencv.$r.json" --benchmark_out_format=json >/dev/null
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
python3 - "$work" <<'PY'
import glob, json, os, statistics, sys
times = {}
for path in glob.glob(os.path.join(sys.argv[1], "*.json")):
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        ms = b["real_time"] if b.get("time_unit") == "ms" else b["real_time"] / 1e6
        times.setdefault(b["run_name"].removesuffix("/manual_time"), []).append(ms)
med = {n: statistics.median(v) for n, v in times.items()}
print(f"Medians of {min(len(v) for v in times.values())} alternating rounds, 3840 x 2160, 8-bit:")
print()
print("| pipeline | all threads ms | 1 thread ms |")
print("|---|---|---|")
rows = [("effect in the simulated host", "Frame/3840x2160/8bit/normal/radius:500/threads:{}/plain"),
        ("OpenCV, map and remap over the reach", "OpenCV/3840x2160/8bit/reach/radius:500/threads:{}"),
        ("OpenCV, map and remap over the frame", "OpenCV/3840x2160/8bit/wholeFrame/radius:500/threads:{}")]
for label, pattern in rows:
    print(f"| {label} | {med.get(pattern.format('all'), float('nan')):.2f} | {med.get(pattern.format(1), float('nan')):.2f} |")
ours = med.get(rows[0][1].format("all"))
theirs = med.get(rows[1][1].format("all"))
if ours and theirs:
    r = ours / theirs
    print()
    print(f"effect / OpenCV over the reach, all threads: {r:.2f} (target <= 1.1: {'met' if r <= 1.1 else 'missed'})")
PY
