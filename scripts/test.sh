#!/usr/bin/env bash
# Builds the Linux and the Windows targets and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/deps.sh all

echo "== Linux build and tests"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

echo "== Windows build and tests (under Wine)"
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs"
ctest --test-dir build/mingw --output-on-failure -j "$jobs"
# The Linux file checks read the DLL just built, as a host on any system would.
VRESK_WINDOWS_MODULE=$PWD/build/mingw/bin/Vresk.kxfx \
  ctest --preset dev -R '^foundation\.ModuleFile\..*/Windows'
