#!/usr/bin/env python3
"""Before-and-after table from compare-builds.sh's rounds of Google Benchmark JSON.

Usage: compare-table.py FOLDER   (holding before.N.json and after.N.json)
"""
import glob
import json
import os
import statistics
import sys


def rounds(folder, side):
    cases = {}
    for path in sorted(glob.glob(os.path.join(folder, f"{side}.*.json"))):
        with open(path) as f:
            data = json.load(f)
        for b in data["benchmarks"]:
            if b.get("run_type") == "aggregate":
                continue
            name = b["run_name"].removesuffix("/manual_time")
            ms = b["real_time"] if b.get("time_unit") == "ms" else b["real_time"] / 1e6
            c = cases.setdefault(name, {"ms": [], "base": [], "ratio": []})
            c["ms"].append(ms)
            c["base"].append(b.get("baseline_ms", 0.0))
            c["ratio"].append(b.get("ratio", 0.0))
    return {n: {k: statistics.median(v) for k, v in c.items()} | {"n": len(c["ms"])} for n, c in cases.items()}


def table(head, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(head, *rows)] if rows else [len(h) for h in head]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    return "\n".join([line(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"] + [line(r) for r in rows])


def main():
    folder = sys.argv[1]
    before, after = rounds(folder, "before"), rounds(folder, "after")
    names = [n for n in after if n in before]
    print(f"Medians of {min((after[n]['n'] for n in names), default=0)} interleaved rounds; "
          "ratio = frame / clear+copy baseline measured in the same iterations")
    print()
    rows = []
    for n in names:
        b, a = before[n], after[n]
        rows.append([n, f"{b['ms']:.2f}", f"{b['base']:.2f}", f"{b['ratio']:.2f}", f"{a['ms']:.2f}",
                     f"{a['base']:.2f}", f"{a['ratio']:.2f}", f"{b['ms'] / a['ms']:.2f}x"])
    print(table(["case", "before ms", "base ms", "ratio", "after ms", "base ms", "ratio", "speed-up"], rows))
    print()

    def get(side, name):
        return side.get(name)

    def frame(q="normal", depth="8bit", radius=500, threads="all"):
        return f"Frame/3840x2160/{depth}/{q}/radius:{radius}/threads:{threads}/plain"

    targets = []

    def ratio_target(label, name, limit):
        c = get(after, name)
        if c:
            targets.append([label, f"<= {limit}", f"{c['ratio']:.2f}", "met" if c["ratio"] <= limit else "missed"])

    ratio_target("8-bit normal R500 all threads", frame(), 3.0)
    ratio_target("8-bit normal R500 1 thread", frame(threads=1), 10.0)
    ratio_target("16-bit normal R500 all threads", frame(depth="16bit"), 2.5)
    ratio_target("float normal R500 all threads", frame(depth="float"), 2.0)
    ratio_target("8-bit normal R4000 all threads", frame(radius=4000), 8.0)
    hq, nq = get(after, frame(q="high")), get(after, frame())
    if hq and nq:
        r = hq["ms"] / nq["ms"]
        targets.append(["high / normal, 8-bit R500 all", "<= 1.6", f"{r:.2f}", "met" if r <= 1.6 else "missed"])
    one, full = get(after, frame(radius=4000, threads=1)), get(after, frame(radius=4000))
    if one and full:
        s = one["ms"] / full["ms"]
        targets.append(["R4000 1 thread / all threads", ">= 12", f"{s:.1f}", "met" if s >= 12 else "missed"])
    if targets:
        print("Targets (after):")
        print()
        print(table(["target", "limit", "measured", ""], targets))
        print()

    threads = [n for n in names if n.startswith("Threads/")]
    if threads:
        rows = []
        for radius in ("500", "4000"):
            group = [n for n in threads if f"radius:{radius}/" in n]
            one_b = next((before[n]["ms"] for n in group if "/threads:1/" in n), None)
            one_a = next((after[n]["ms"] for n in group if "/threads:1/" in n), None)
            for n in group:
                t = n.split("/threads:")[1].split("/")[0]
                rows.append([f"R{radius}", t, f"{before[n]['ms']:.2f}", f"{one_b / before[n]['ms']:.1f}x" if one_b else "",
                             f"{after[n]['ms']:.2f}", f"{one_a / after[n]['ms']:.1f}x" if one_a else ""])
        print("Threads (8-bit normal, 3840 x 2160, plain): frame ms and speed-up over 1 thread")
        print()
        print(table(["drag", "threads", "before ms", "before speed-up", "after ms", "after speed-up"], rows))


if __name__ == "__main__":
    main()
