#!/usr/bin/env bash
# Builds the vresk command and the effect module, then renders the built-in test
# card with a visible drag into out/vresk-demo.png and says where it went.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh linux

echo "== Building vresk and the effect module" >&2
cmake --preset dev >/dev/null
cmake --build --preset dev --target vresk Vresk -j "$(nproc)"

mkdir -p out
out="$PWD/out/vresk-demo.png"
# The centre marker of the card is dragged up and to the right.
build/dev/bin/vresk render -o "$out" --from 320,240 --to 420,200 --reach 100 --radius 150 --quality high
echo "Rendered the test card through QN Vresk: $out"
