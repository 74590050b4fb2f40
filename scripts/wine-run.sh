#!/usr/bin/env bash
# Runs a Windows program under 64-bit Wine in a private prefix: quiet, no GUI.
# Usage: scripts/wine-run.sh [--prefix DIR] PROGRAM.exe [ARGS...]
# Without --prefix the prefix is "wine" beside the program's folder (the build
# tree); VRESK_WINEPREFIX overrides that default.
set -euo pipefail

prefix=
if [ "${1:-}" = --prefix ]; then
  [ $# -ge 2 ] || { echo "wine-run: --prefix needs a folder" >&2; exit 2; }
  prefix=$2
  shift 2
fi
[ $# -ge 1 ] || { echo "usage: $0 [--prefix DIR] PROGRAM.exe [ARGS...]" >&2; exit 2; }
[ -f "$1" ] || { echo "wine-run: no such program: $1" >&2; exit 2; }
if [ -z "$prefix" ]; then
  prefix=${VRESK_WINEPREFIX:-$(cd "$(dirname "$1")/.." && pwd)/wine}
fi

if command -v wine64 >/dev/null 2>&1; then
  wine=$(command -v wine64)
elif [ -x /usr/lib/wine/wine64 ]; then
  wine=/usr/lib/wine/wine64
else
  echo "wine-run: wine64 not found (Debian package wine64; scripts/deps.sh windows)" >&2
  exit 127
fi
wineserver=$(dirname "$(readlink -f "$wine")")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || echo wineserver)

export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installer dialogs, no desktop menu entries, no window.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$(dirname "$prefix")"
# Tests may start in parallel: one of them makes the prefix, the others wait.
(
  flock 9
  if [ ! -f "$prefix/.vresk-ready" ]; then
    echo "wine-run: setting up the Wine prefix $prefix (once)" >&2
    if ! "$wine" wineboot -i >"$prefix.log" 2>&1; then
      echo "wine-run: wineboot failed; see $prefix.log" >&2
      exit 1
    fi
    "$wineserver" -w || true
    touch "$prefix/.vresk-ready"
  fi
) 9>"$prefix.lock"

exec "$wine" "$@"
