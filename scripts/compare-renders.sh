#!/usr/bin/env bash
# Renders a fixed set of settings with two builds of vresk and compares what the
# host saw: the SHA-256 of the pixels and the full call log of every render.
# A change that is meant to keep behaviour (a refactor, a faster kernel) must
# leave both the same.
#
#   scripts/compare-renders.sh OLD/bin/vresk NEW/bin/vresk [work folder]
#
# Each vresk renders with the module beside it, on one thread so that the call
# logs come out in one order. Exits 1 and names the settings on any difference.
set -euo pipefail
if [[ $# -lt 2 ]]; then
    echo "usage: $0 OLD_VRESK NEW_VRESK [WORK_FOLDER]" >&2
    exit 2
fi
old=$1
new=$2
work=${3:-$(mktemp -d)}
mkdir -p "$work"

# Settings that reach every host table: a drag with the area sampler in reach,
# controls keyframed so that the parameter values change between frames.
controls=(--from 320,240 --to 0:420,200 --to 1:380,260 --radius 150 --reach 80 --frames 0-1)

# One digest per frame, joined by spaces.
digest() { python3 -c 'import json,sys; print(" ".join(json.load(sys.stdin)["sha256"]))'; }

compared=0
failed=0
for depth in 8 16 float; do
    for quality in normal high; do
        for path in plain smart; do
            for scale in 1 2; do
                name="d${depth}-${quality}-${path}-x${scale}"
                for side in old new; do
                    bin=${!side}
                    "$bin" render -o "$work/$name-$side.%04d.png" --depth "$depth" --quality "$quality" \
                        --path "$path" --downsample "$scale" --threads 1 --quiet --stats \
                        --trace "$work/$name-$side.trace" "${controls[@]}" \
                        >"$work/$name-$side.stats"
                done
                a=$(digest <"$work/$name-old.stats")
                b=$(digest <"$work/$name-new.stats")
                if [[ "$a" != "$b" ]]; then
                    echo "DIFFERENT pixels: $name ($a / $b)"
                    failed=1
                fi
                if ! cmp -s "$work/$name-old.trace" "$work/$name-new.trace"; then
                    echo "DIFFERENT call log: $name (diff $work/$name-old.trace $work/$name-new.trace)"
                    failed=1
                fi
                lines=$(wc -l <"$work/$name-new.trace")
                echo "$name: sha256 $b, $lines calls"
                # The logs run to hundreds of megabytes; only differing ones are kept.
                [[ $failed -ne 0 ]] || rm -f "$work/$name"-{old,new}.{trace,stats} "$work/$name"-{old,new}.*.png
                compared=$((compared + 1))
            done
        done
    done
done
if [[ $failed -ne 0 ]]; then
    echo "$compared settings compared; differences above (files in $work)"
    exit 1
fi
echo "$compared settings compared: same pixels and call logs"
