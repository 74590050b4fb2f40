#!/usr/bin/env bash
# End to end on image files: `vresk render IN -o OUT` with a real drag, side by
# side with the plain transcode of the same files by OpenImageIO's oiiotool and
# ImageMagick's convert, at 3840 x 2160 for PNG 8-bit and 16-bit, TIFF 16-bit
# and EXR half (zip and DWAA); then a 64 x 64 PNG, and a sequence of half EXRs
# at 1920 x 1080 against oiiotool's transcode of the same sequence.
# Prints the median wall time of each (and the output sizes) as a table.
#
# Usage: bench/io.sh [VRESK] [RUNS] [FRAMES]
#        (default: build/dev/bin/vresk, 5 runs, a sequence of 100 frames; 0 frames: no sequence)
# Needs openimageio-tools, imagemagick and python3 (scripts/deps.sh all).
set -euo pipefail
vresk=$(realpath "${1:-build/dev/bin/vresk}")
runs=${2:-5}
frames=${3:-100}
for tool in oiiotool convert python3; do
  command -v "$tool" >/dev/null || { echo "io.sh: $tool is missing (bash scripts/deps.sh all)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A plate: the test card with a little film grain, opaque, as a camera gives it;
# and the card itself, flat colours that compress well, as graphics are.
"$vresk" render --size 3840x2160 --reach 0 --canvas input -q -o card.png
oiiotool card.png --ch R,G,B,A=1.0 \
  --pattern noise:type=gaussian:mean=0:stddev=0.01 3840x2160 4 --add --ch R,G,B,A=1.0 \
  -d float -o plate.exr
oiiotool plate.exr -d uint8 -o png8.png
oiiotool plate.exr -d uint16 -o png16.png
oiiotool plate.exr -d half --compression zip -o half.exr
oiiotool plate.exr -d half --compression dwaa -o dwaa.exr
oiiotool plate.exr -d uint16 --compression zip -o tif16.tif
oiiotool png8.png --resize 64x64 -o small.png

drag=(--from 1920,1080 --to 2020,1130 --radius 400 -q)
# Wall time of one run, in seconds.
timed() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l 2>/dev/null || python3 -c "print($end - $start)"
}
median() { python3 -c 'import statistics,sys; print("%.3f" % statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }
megabytes() { python3 -c 'import os,sys; print("%.1f" % (os.path.getsize(sys.argv[1]) / 1e6))' "$1"; }

printf '%-9s | %12s | %9s | %9s | %15s | %s\n' input "vresk render" oiiotool convert "vresk / faster" "output MB (vresk, oiiotool, convert)"
printf '%s\n' "----------|--------------|-----------|-----------|-----------------|-------------------------------------"
oiiotool card.png --ch R,G,B,A=1.0 -d uint8 -o flat8.png
for input in flat8.png png8.png png16.png tif16.tif half.exr dwaa.exr small.png; do
  ext=${input##*.}
  v=() o=() c=()
  moves=("${drag[@]}")
  [ "$input" = small.png ] && moves=(--from 32,32 --to 40,36 --radius 20 -q)
  for _ in $(seq "$runs"); do
    v+=("$(timed "$vresk" render "$input" -o "v.$ext" "${moves[@]}")")
    o+=("$(timed oiiotool "$input" -o "o.$ext")")
    c+=("$(timed convert "$input" "c.$ext")")
  done
  mv=$(median "${v[@]}") mo=$(median "${o[@]}") mc=$(median "${c[@]}")
  ratio=$(python3 -c "print('%.2f' % ($mv / min($mo, $mc)))")
  printf '%-9s | %10ss | %8ss | %8ss | %15s | %s, %s, %s\n' "$input" "$mv" "$mo" "$mc" "$ratio" \
    "$(megabytes "v.$ext")" "$(megabytes "o.$ext")" "$(megabytes "c.$ext")"
done
echo "(3840 x 2160 but small.png 64 x 64, median of $runs runs, $(nproc) cores; flat8: the test card, the others"
echo " with film grain; vresk drags ${drag[*]:0:6})"

[ "$frames" -gt 0 ] || exit 0
# A sequence: the grainy plate at 1920 x 1080 in half EXR (zip), every frame
# its own file, with a drag keyframed across it.
mkdir seq
oiiotool plate.exr --resize 1920x1080 -d half --compression zip -o seq/in.0001.exr
for f in $(seq 2 "$frames"); do cp seq/in.0001.exr "seq/in.$(printf %04d "$f").exr"; done
v=() o=()
for _ in $(seq "$runs"); do
  rm -f seq/v.*.exr seq/o.*.exr
  v+=("$(timed "$vresk" render seq/in.####.exr -o seq/v.####.exr --frames "1-$frames" \
        --from 960,540 --to "1:960,540" --to "$frames:1060,590" --radius 300 -q)")
  o+=("$(timed oiiotool --frames "1-$frames" seq/in.#.exr -o seq/o.#.exr)")
done
mv=$(median "${v[@]}") mo=$(median "${o[@]}")
python3 -c "
n = $frames; v = $mv; o = $mo
print('sequence  | %d frames 1920x1080 half EXR zip: vresk %.3fs (%.1f fps), oiiotool %.3fs (%.1f fps): %.2fx oiiotool\'s fps'
      % (n, v, n / v, o, n / o, o / v))"
