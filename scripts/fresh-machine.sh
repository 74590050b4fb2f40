#!/usr/bin/env bash
# A commit on the machine a newcomer has: a minimal Debian 12 root with nothing
# of this project installed, given this machine's package access only (apt
# sources, CA certificates, npm settings). There, the commit is cloned and the
# README's first command runs as written; vresk renders a PNG and an EXR made
# there; the Debian package is built. A second such root installs the package
# with apt alone and renders the same pixels with the installed vresk.
# Usage (as root): scripts/fresh-machine.sh [COMMIT]   (default: HEAD)
# Kept between runs, in VRESK_FRESH_CACHE (default /var/cache/vresk-fresh): the
# bootstrapped base as a tarball and the .debs apt downloaded. The roots
# themselves are made new each run, under VRESK_FRESH_WORK (default /var/tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
commit=$(git rev-parse --verify "${1:-HEAD}^{commit}")
started=$(date +%s)
say() { echo "== fresh machine: $* ($(( $(date +%s) - started )) s)" >&2; }
fail() { echo "fresh machine: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "run as root: it makes chroots and mounts in them"
bash scripts/deps.sh fresh

cache=${VRESK_FRESH_CACHE:-/var/cache/vresk-fresh}
work=${VRESK_FRESH_WORK:-/var/tmp}
mkdir -p "$cache/archives" "$work"

# ---- Roots, and their removal on every way out -----------------------------

roots=()

# Processes whose root is ROOT: only what this script started in it.
root_pids() {
  local p r
  for p in /proc/[0-9]*; do
    r=$(readlink "$p/root" 2>/dev/null) || continue
    [ "$r" = "$1" ] && echo "${p#/proc/}"
  done
  return 0
}

mounts_below() { awk -v r="$1/" 'index($5, r) == 1 { print $5 }' /proc/self/mountinfo | sort -r; }

release_root() {
  local root=$1 pids m
  pids=$(root_pids "$root")
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    for _ in $(seq 50); do
      pids=$(root_pids "$root")
      [ -z "$pids" ] && break
      sleep 0.1
    done
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  fi
  # Deepest first; a mount still busy is detached rather than left behind.
  for m in $(mounts_below "$root"); do
    umount "$m" 2>/dev/null || umount -l "$m" || true
  done
  if [ -n "$(mounts_below "$root")" ]; then
    echo "fresh machine: $root still has mounts below it; left in place:" >&2
    mounts_below "$root" >&2
    return 1
  fi
  # What apt downloaded there serves the next run (hard links: apt renames
  # whole files into archives/ and never writes them again).
  cp -nl "$root"/var/cache/apt/archives/*.deb "$cache/archives/" 2>/dev/null || true
  # --one-file-system: never into anything mounted there after all.
  rm -rf --one-file-system "$root"
}

cleanup() {
  local status=$? root job
  trap - EXIT INT TERM HUP
  # Our own children first: a chroot or the bootstrap still running.
  for job in $(jobs -p); do kill -TERM "$job" 2>/dev/null || true; done
  [ ${#roots[@]} -eq 0 ] || say "removing the roots"
  for root in "${roots[@]}"; do release_root "$root" || status=1; done
  [ ${#roots[@]} -eq 0 ] || say "removed"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command in ROOT as a fresh login would: a clean environment. In the
# background, so that a signal to this script is handled at once.
in_root() {
  local root=$1
  shift
  env -i HOME=/root USER=root LOGNAME=root TERM="${TERM:-dumb}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    chroot "$root" "$@" &
  wait $!
}

in_root_sh() {
  local root=$1
  shift
  in_root "$root" bash -c "set -euo pipefail; $*"
}

# ---- The base: a minimal Debian, made once and kept as a tarball ------------

# The image's own packages, plus git (to clone) and ca-certificates (to reach
# https), as on any machine someone set up to fetch a project. The key changes
# with what goes into it.
suite=bookworm
include=ca-certificates,git
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  if [ -s "$f" ]; then sources+=("$f"); fi
done
[ ${#sources[@]} -gt 0 ] || fail "this machine has no apt sources to give the root"
# Of apt's settings, those about reaching the archive (validity of a snapshot,
# proxies): the machine's package access, and nothing else of its apt.
aptopts=()
for f in /etc/apt/apt.conf.d/*; do
  if grep -qE '^[[:space:]]*Acquire::' "$f" 2>/dev/null; then aptopts+=("$f"); fi
done
key=$( { echo "$suite apt $include"; cat "${sources[@]}" "${aptopts[@]}"; } | sha256sum | cut -c1-16)
base=$cache/base-$suite-$key.tar
(
  flock 9
  if [ ! -s "$base" ]; then
    say "bootstrapping a minimal Debian $suite (kept in $cache)"
    part=$cache/.base-$key-$BASHPID.tar
    trap 'rm -f "$part"' EXIT
    trap 'exit 143' TERM
    args=(--quiet --variant=apt --include="$include")
    for f in "${aptopts[@]}"; do args+=(--aptopt="$f"); done
    mmdebstrap "${args[@]}" "$suite" "$part" "${sources[@]}"
    mv -f "$part" "$base"
  fi
) 9>"$cache/lock" &
wait $!

# A new root from the base, with the machine's package access, its name
# resolution and the system's own file systems; its path goes to $root.
make_root() {
  root=$(mktemp -d "$work/vresk-fresh.XXXXXX")
  root=$(realpath "$root")
  roots+=("$root")
  tar -xf "$base" -C "$root" --numeric-owner
  chmod 755 "$root"
  # A root that lives for one run need not survive a crash: dpkg without its
  # fsyncs unpacks the build's packages in two thirds of the time.
  echo force-unsafe-io > "$root/etc/dpkg/dpkg.cfg.d/vresk-fresh-unsafe-io"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  cp -L /etc/hosts "$root/etc/hosts"
  if compgen -G '/usr/local/share/ca-certificates/*' >/dev/null; then
    cp -rL /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  fi
  if [ -f /etc/npmrc ]; then cp -L /etc/npmrc "$root/etc/npmrc"; fi
  mount --bind /proc "$root/proc"
  # Recursively: Slurm's cgroups live below /sys, Chromium's /dev/shm below
  # /dev. Slaves, so that unmounting them here never reaches the machine's.
  mount --rbind /sys "$root/sys"
  mount --make-rslave "$root/sys"
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  # The downloads of earlier runs, as hard links (copies across file systems).
  if compgen -G "$cache/archives/*.deb" >/dev/null; then
    cp -l "$cache"/archives/*.deb "$root/var/cache/apt/archives/" 2>/dev/null ||
      cp "$cache"/archives/*.deb "$root/var/cache/apt/archives/"
  fi
  local said
  said=$(in_root "$root" update-ca-certificates 2>&1) || fail "update-ca-certificates failed in the root: $said"
}

# The same renders, by the vresk given, of the PNG and the EXR in /root/renders;
# each render's pixel digest goes to /root/renders/digests, on one line.
renders() {
  local vresk=$1
  cat <<EOF
cd /root/renders
for input in plate.png plate.exr; do
  $vresk render "\$input" -o "drag-\$input" --from 160,120 --to 210,95 --radius 90 --quality high --stats > "\$input.stats"
  [ -s "drag-\$input" ] || { echo "no output for \$input" >&2; exit 1; }
done
for input in plate.png plate.exr; do sed -n 's/.*"sha256": *"\([0-9a-f]*\)".*/\1/p' "\$input.stats"; done | tr '\n' ' ' > digests
EOF
}

# ---- The machine a newcomer has ----------------------------------------------

say "making the root"
make_root
build_root=$root
clone=/root/vresk
git clone -q --no-hardlinks --no-checkout "$repo" "$build_root$clone"
git -C "$build_root$clone" checkout -q --detach "$commit"
git -C "$build_root$clone" remote remove origin

# The README's first command, as written there at this commit.
first=$(awk '/^## Two commands/ { on = 1; next } on && /^## / { exit }
             on && /^    [^ ]/ { sub(/^    /, ""); print; exit }' "$build_root$clone/README.md")
[ -n "$first" ] || fail "README.md at $commit has no first command under 'Two commands'"
say "$first"
in_root_sh "$build_root" "cd $clone && $first"
card=$build_root$clone/out/vresk-demo.png
[ "$(head -c 8 "$card" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
  fail "the README's first command left no PNG at out/vresk-demo.png"

say "vresk render on a PNG and an EXR made by oiiotool"
in_root_sh "$build_root" 'mkdir -p /root/renders && cd /root/renders &&
  oiiotool --pattern checker:width=20:height=20:color1=0.9,0.5,0.1:color2=0.1,0.2,0.6 320x240 3 -d uint8 -o plate.png &&
  oiiotool --pattern fill:topleft=0,0,0,1:topright=1,0,0,1:bottomleft=0,1,0,1:bottomright=0,0,1,0.5 320x240 4 \
    -d half --compression zip -o plate.exr'
in_root_sh "$build_root" "$(renders "$clone/build/dev/bin/vresk")"
built=$(cat "$build_root/root/renders/digests")

say "bash scripts/package.sh"
in_root_sh "$build_root" "cd $clone && bash scripts/package.sh"
shopt -s nullglob
debs=("$build_root$clone"/out/vresk_*_amd64.deb)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] || fail "scripts/package.sh left ${#debs[@]} packages out/vresk_*_amd64.deb, not one"
deb=$(basename "${debs[0]}")

# ---- The package on a root that gets nothing else ----------------------------

say "installing $deb with apt on a second fresh root"
make_root
install_root=$root
cp "${debs[0]}" "$install_root/root/"
# The same plates: the installed vresk has no oiiotool beside it.
mkdir -p "$install_root/root/renders"
cp "$build_root"/root/renders/plate.{png,exr} "$install_root/root/renders/"
in_root_sh "$install_root" "cd /root && export DEBIAN_FRONTEND=noninteractive && apt-get update -qq >/dev/null &&
  apt-get install -y -qq ./$deb >/dev/null"
# shellcheck disable=SC2016
dev=$(in_root "$install_root" dpkg-query -W -f '${Package}\n' | grep -E -- '-dev(:|$)' || true)
[ -z "$dev" ] || fail "installing $deb brought development packages: $(echo "$dev" | tr '\n' ' ')"
in_root "$install_root" vresk --version
info=$(in_root "$install_root" vresk info)
grep -q '^Module   /usr/lib/vresk/Vresk.kxfx$' <<<"$info" ||
  fail "the installed vresk info did not read /usr/lib/vresk/Vresk.kxfx:
$info"
in_root_sh "$install_root" "$(renders vresk)"
installed=$(cat "$install_root/root/renders/digests")
if [ -z "$built" ] || [ "$built" != "$installed" ]; then
  fail "the installed vresk rendered other pixels than the built one: '$installed' against '$built'"
fi

say "passed: the README's first command, renders of a PNG and an EXR, $deb installed and rendering (pixel digests $built)"
