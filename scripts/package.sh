#!/usr/bin/env bash
# Builds vresk, the effect module and the image module, packs them into a
# Debian package, out/vresk_VERSION_amd64.deb, and says where it went.
# Install it with: apt-get install ./out/vresk_VERSION_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh linux package

echo "== Building vresk and its modules" >&2
cmake --preset dev >/dev/null
cmake --build --preset dev --target vresk Vresk -j "$(nproc)"

echo "== Packing" >&2
# Packed in a folder of its own, and moved to out/ only when whole.
work=build/dev/package
rm -rf "$work"
cpack --config build/dev/CPackConfig.cmake -B "$work" >&2
shopt -s nullglob
debs=("$work"/vresk_*.deb)
if [ ${#debs[@]} -ne 1 ]; then
  echo "package: cpack made ${#debs[@]} packages in $work, not one" >&2
  exit 1
fi
mkdir -p out
mv -f "${debs[0]}" out/
echo "Packed vresk: $PWD/out/$(basename "${debs[0]}")"
