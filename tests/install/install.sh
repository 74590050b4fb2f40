#!/usr/bin/env bash
# Usage: install.sh prefix|package BUILD_DIR SCRATCH_DIR
set -euo pipefail
what=$1 build=$2 scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch"
fail() { echo "FAIL: $*" >&2; exit 1; }

# The pixel digest of a render, by the vresk given, of the PNG given.
digest() {
  "$1" render "$2" -o "$scratch/out.png" --from 30,20 --to 40,28 --radius 25 --quality high --stats 2>/dev/null |
    sed -n 's/.*"sha256": *"\([0-9a-f]*\)".*/\1/p'
}

case "$what" in
prefix)
  prefix=$scratch/usr
  cmake --install "$build" --prefix "$prefix" >/dev/null
  for f in bin/vresk lib/vresk/Vresk.kxfx lib/vresk/vresk-images.so; do
    [ -f "$prefix/$f" ] || fail "cmake --install put no $f under the prefix"
  done
  [ "$(find "$prefix" -type f | wc -l)" -eq 3 ] || fail "cmake --install put more than its three files: $(find "$prefix" -type f)"

  # Each finds the module of its own place, also through a link on the PATH.
  mkdir -p "$scratch/elsewhere"
  ln -s "$prefix/bin/vresk" "$scratch/elsewhere/vresk"
  for pair in "$build/bin/vresk:$build/bin/Vresk.kxfx" "$prefix/bin/vresk:$prefix/lib/vresk/Vresk.kxfx" \
              "$scratch/elsewhere/vresk:$prefix/lib/vresk/Vresk.kxfx"; do
    exe=${pair%%:*} module=${pair#*:}
    said=$("$exe" info) || fail "$exe info failed"
    grep -qxF "Module   $module" <<<"$said" || fail "$exe info did not read $module:
$said"
  done

  # The image module too: the installed vresk reads and writes files, with
  # the build's pixels.
  "$build/bin/vresk" render -o "$scratch/card.png" --size 96x64 2>/dev/null
  built=$(digest "$build/bin/vresk" "$scratch/card.png")
  installed=$(digest "$prefix/bin/vresk" "$scratch/card.png")
  [ -n "$built" ] && [ "$built" = "$installed" ] || fail "installed vresk rendered '$installed', the build '$built'"

  # A prefix missing its module says where it looked.
  rm "$prefix/lib/vresk/Vresk.kxfx"
  if said=$("$prefix/bin/vresk" info 2>&1); then fail "vresk info succeeded without its module"; fi
  grep -qF "$prefix/lib/vresk/Vresk.kxfx" <<<"$said" || fail "the error does not name the installed place: $said"
  # (PNG and EXR into their own format need no module: TIFF does.)
  rm "$prefix/lib/vresk/vresk-images.so"
  if said=$("$prefix/bin/vresk" render "$scratch/card.png" -o "$scratch/x.tif" --module "$build/bin/Vresk.kxfx" 2>&1); then
    fail "vresk wrote a TIFF without its image module"
  fi
  grep -qF "$prefix/lib/vresk/vresk-images.so" <<<"$said" || fail "the error does not name the installed image module: $said"
  ;;
package)
  cpack --config "$build/CPackConfig.cmake" -B "$scratch" >/dev/null
  debs=("$scratch"/vresk_*_amd64.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no vresk_VERSION_amd64.deb"
  version=$("$build/bin/vresk" --version | awk '{print $2}')
  [ "$(basename "${debs[0]}")" = "vresk_${version}_amd64.deb" ] || fail "the package is named $(basename "${debs[0]}")"
  files=$(dpkg-deb -c "${debs[0]}" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' ')
  [ "$files" = "./usr/bin/vresk ./usr/lib/vresk/Vresk.kxfx ./usr/lib/vresk/vresk-images.so " ] ||
    fail "the package holds: $files"
  depends=$(dpkg-deb -f "${debs[0]}" Depends)
  for lib in libc6 "libstdc\\+\\+6" "libopenimageio[0-9.]+" "libssl[0-9]+"; do
    grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "the package does not depend on $lib: $depends"
  done
  if grep -qE -- '-dev( |,|$)' <<<"$depends"; then fail "the package depends on development packages: $depends"; fi
  ;;
*) fail "unknown check $what" ;;
esac
echo "install $what: passed"
