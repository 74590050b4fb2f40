#!/usr/bin/env bash
# Wall time of a keyframed sequence rendered on the local one-node Slurm (one task
# per chunk) against the same frames rendered by one vresk on this machine, with
# the frames compared file by file.
#   scripts/farm-timing.sh [SIZE] [FRAMES] [CHUNK] [QUALITY]   (default 64x64 48 8 normal)
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-64x64}
frames=${2:-48}
chunk=${3:-8}
quality=${4:-normal}
vresk=$PWD/build/dev/bin/vresk
[ -x "$vresk" ] || { echo "build first: cmake --preset dev && cmake --build --preset dev" >&2; exit 1; }

work=$(mktemp -d)
cleanup() { bash scripts/slurm-local.sh stop "$work/slurm" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
slurm_env=$(bash scripts/slurm-local.sh start "$work/slurm")
eval "$slurm_env"

w=${size%x*}
h=${size#*x}
last=$((frames - 1))
shot=(--frames "0-$last" --size "$size" --quality "$quality"
      --from "0:$((w / 3)),$((h / 3))" --from "$last:$((w / 2)),$((h / 2))"
      --to "0:$((w / 2)),$((h / 2))" --to "$last:$((w * 3 / 4)),$((h / 4))"
      --reach 0:40 --reach "$last:100" --radius "0:$((w / 4))" --radius "$last:$((w / 2))")

seconds() { local start=$1; echo "$(( ($(date +%s%N) - start) / 1000000 ))" | awk '{ printf "%.2f", $1 / 1000 }'; }

mkdir -p "$work/serial1" "$work/serial" "$work/farm"
start=$(date +%s%N)
(cd "$work/serial1" && "$vresk" render -q -o 'shot.%04d.png' --threads 1 "${shot[@]}")
one_thread=$(seconds "$start")
start=$(date +%s%N)
(cd "$work/serial" && "$vresk" render -q -o 'shot.%04d.png' "${shot[@]}")
all_cores=$(seconds "$start")
# Two figures: when the last frame is there (files polled every 50 ms), and when
# submit --wait returns, which is bound to sbatch --wait's poll every 2 seconds.
start=$(date +%s%N)
(cd "$work/farm" && "$vresk" farm submit --chunk "$chunk" --wait -- -o 'shot.%04d.png' "${shot[@]}" >/dev/null) &
waiter=$!
while [ "$(find "$work/farm" -maxdepth 1 -name 'shot.*.png' | wc -l)" -lt "$frames" ]; do
  kill -0 "$waiter" 2>/dev/null || break
  sleep 0.05
done
frames_there=$(seconds "$start")
wait "$waiter"
farm=$(seconds "$start")

for f in "$work/serial1"/shot.*.png; do
  cmp -s "$f" "$work/farm/$(basename "$f")" || { echo "frame $(basename "$f") differs" >&2; exit 1; }
done
echo "$frames frames of $size, quality $quality, chunks of $chunk, on $(nproc) cores:"
echo "  one vresk, one thread:      $one_thread s"
echo "  one vresk, all cores:       $all_cores s"
echo "  local Slurm, one task per chunk: every frame there after $frames_there s, submit --wait back after $farm s"
echo "every frame the same, file for file"
