#!/usr/bin/env bash
# Instructions per pixel of the effect's own kernels, counted by callgrind on
# small renders whose every pixel is of one kind: beside the drag (the kernel
# leaves after one falloff), far behind it (after two), and inside the falloff
# at normal and high quality (the kernel samples; the host's sampler is counted
# apart). The host's own iterate loop per pixel is shown beside them.
#
# Usage: bench/callgrind-per-pixel.sh [BUILD_DIR]     (default: build/dev)
# The build must contain vresk_kernel_probe (built with the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
probe=$build/bin/vresk_kernel_probe
if [ ! -x "$probe" ]; then
  echo "callgrind-per-pixel: $probe not found; build the benchmarks first" >&2
  exit 1
fi
if ! command -v valgrind >/dev/null; then
  echo "callgrind-per-pixel: valgrind is not installed (scripts/deps.sh all)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Instructions executed inside functions matching $1 (patterns separated by |;
# and what they call), for one probe run with the remaining arguments.
count() {
  local toggles=()
  IFS='|' read -ra patterns <<<"$1"
  for p in "${patterns[@]}"; do toggles+=("--toggle-collect=$p"); done
  shift
  valgrind --tool=callgrind --collect-atstart=no "${toggles[@]}" \
    --callgrind-out-file="$work/out" "$probe" "$@" >"$work/pixels" 2>"$work/log" || {
    cat "$work/log" >&2
    exit 1
  }
  awk '/^(summary|totals):/ { print $2; exit }' "$work/out"
}

per() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN { printf "%.1f", (a - b) / n }'; }

printf '%-6s %-7s %-7s %14s %16s %18s\n' depth quality pixel "kernel Ir/px" "sampler Ir/call" "host iterate Ir/px"
for depth in 8 16 float; do
  case $depth in
    8) dtype=Depth8; ptype=Pixel8 ;;
    16) dtype=Depth16; ptype=Pixel16 ;;
    float) dtype=DepthFloat; ptype=PixelFloat ;;
  esac
  for row in "normal beside" "normal behind" "normal inside" "high inside"; do
    set -- $row
    quality=$1 kind=$2
    if [ "$quality" = high ]; then kernel="*QualityWarpKernel<vresk::$dtype>*" sampler="*areaSampleSse2<$ptype>*|*areaSampleAvx2<$ptype>*"
    else kernel="*FastWarpKernel<vresk::$dtype>*" sampler="*subpixelSample<$ptype,*"; fi
    withSampler=$(count "$kernel" "$kind" "$depth" "$quality")
    pixels=$(cat "$work/pixels")
    samples=0
    [ "$kind" = inside ] && samples=$(count "$sampler" "$kind" "$depth" "$quality")
    loop=$(count "*iterateBand<$ptype>*" "$kind" "$depth" "$quality")
    samplerPer=-
    [ "$samples" != 0 ] && samplerPer=$(per "$samples" 0 "$pixels")
    printf '%-6s %-7s %-7s %14s %16s %18s\n' "$depth" "$quality" "$kind" \
      "$(per "$withSampler" "$samples" "$pixels")" "$samplerPer" "$(per "$loop" "$withSampler" "$pixels")"
  done
done
