#!/usr/bin/env bash
# Installs the Debian packages the build needs, quietly when they are all present.
# Usage: scripts/deps.sh [linux|windows|package|fresh|all|bench]...   (default: all)
# bench: OpenCV, for bench/opencv-compare.sh only; fresh: CI's fresh-machine stage;
# neither is part of all.
set -euo pipefail
[ $# -gt 0 ] || set -- all

# libpng-dev: the image tests write their PNG fixtures with libpng, not through
# the code they test. libspng-dev: vresk's own PNG reader; libtiff-dev its TIFF
# reader and writer, libtiff-tools the TIFF tests' fixtures and checks.
linux=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
       libopenimageio-dev openimageio-tools libopenexr-dev libpng-dev libspng-dev libtiff-dev libtiff-tools libcli11-dev libssl-dev
       libcpp-httplib-dev nlohmann-json3-dev)
# The Windows vresk's image files: header-only stb and tinyexr, on mingw's zlib;
# patch applies Debian's patches to the libjpeg-turbo source the build fetches.
windows=(g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64 googletest libstb-dev libtinyexr-dev
         libz-mingw-w64-dev patch)
# The farm tests run a one-node Slurm (scripts/slurm-local.sh).
extra=(clang libclang-rt-14-dev valgrind python3 imagemagick chromium nodejs
       slurmctld slurmd slurm-client munge slurm-wlm-doc)
# cpack's Debian package: dpkg-shlibdeps finds its run-time dependencies, and
# file tells it which files are binaries.
package=(dpkg-dev file)
# CI's fresh-machine stage (scripts/fresh-machine.sh) makes a minimal Debian.
fresh=(mmdebstrap)
bench=(libopencv-dev)

want=()
for what in "$@"; do
  case "$what" in
    linux) want+=("${linux[@]}") ;;
    windows) want+=("${windows[@]}") ;;
    package) want+=("${package[@]}") ;;
    fresh) want+=("${fresh[@]}") ;;
    all) want+=("${linux[@]}" "${windows[@]}" "${package[@]}" "${extra[@]}") ;;
    bench) want+=("${bench[@]}") ;;
    *) echo "usage: $0 [linux|windows|package|fresh|all|bench]..." >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The browser test's client comes from npm: Debian's package, unless the nodejs
# installed already brings its own.
if [[ " $* " == *" all "* ]] && ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "deps: missing Debian packages: ${missing[*]}" >&2
  echo "deps: run as root (or: sudo apt-get install ${missing[*]})" >&2
  exit 1
fi
echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq "${missing[@]}" >/dev/null
