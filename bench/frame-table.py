#!/usr/bin/env python3
"""Tables of the frame benchmarks' medians from Google Benchmark's JSON output.

Usage: frame-table.py frame-bench.json
"""
import json
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    cases = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"].removesuffix("/manual_time")
        cases[name] = {
            "ms": b["real_time"] if b.get("time_unit") == "ms" else b["real_time"] / 1e6,
            "base": b.get("baseline_ms", 0.0),
            "ratio": b.get("ratio", 0.0),
            "mps": b.get("MPps", 0.0),
            "peak": b.get("peakAddedMiB", float("nan")),
            "frame": b.get("frameMiB", 0.0),
        }
    return data.get("context", {}), cases


def row(cells, widths):
    return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"


def table(head, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(head, *rows)] if rows else [len(h) for h in head]
    lines = [row(head, widths), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += [row(r, widths) for r in rows]
    return "\n".join(lines)


def high_over_normal(get):
    """High quality's time over normal's, for every setting both were run at."""
    for depth in ("8bit", "16bit", "float"):
        for r in (80, 500, 4000):
            for t in ("all", "1"):
                for path in ("plain", "smart"):
                    n, h = get(depth=depth, r=r, t=t, path=path), get(depth=depth, q="high", r=r, t=t, path=path)
                    if n and h:
                        yield depth, r, t, path, h["ms"] / n["ms"]


def main():
    context, cases = load(sys.argv[1])
    print(f"host: {context.get('num_cpus')} CPUs at {context.get('mhz_per_cpu')} MHz, "
          f"load {context.get('load_avg')}, {context.get('date')}")
    print()
    print("Every case (medians): frame time, the clear-and-copy baseline measured beside it, their ratio, "
          "megapixels per second, memory added at the peak (the output frame included)")
    print()
    rows = []
    for name, c in cases.items():
        rows.append([name, f"{c['ms']:.1f}", f"{c['base']:.2f}", f"{c['ratio']:.2f}", f"{c['mps']:.0f}",
                     f"{c['peak']:.0f}", f"{c['frame']:.0f}"])
    print(table(["case", "ms", "baseline ms", "ratio", "MP/s", "peak added MiB", "frame MiB"], rows))

    def get(group="Frame", size="3840x2160", depth="8bit", q="normal", r=500, t="all", path="plain"):
        return cases.get(f"{group}/{size}/{depth}/{q}/radius:{r}/threads:{t}/{path}")

    print()
    print("High quality against normal (time ratio)")
    print()
    rows = [[depth, r, t, path, f"{v:.2f}"] for depth, r, t, path, v in high_over_normal(get)]
    print(table(["depth", "radius", "threads", "path", "high / normal"], rows))

    print()
    print("Threads (8-bit, normal, plain)")
    print()
    rows = []
    for r in (500, 4000):
        one = cases.get(f"Threads/3840x2160/8bit/normal/radius:{r}/threads:1/plain")
        for t in ("1", "2", "4", "8", "all"):
            c = cases.get(f"Threads/3840x2160/8bit/normal/radius:{r}/threads:{t}/plain")
            if c and one:
                rows.append([r, t, f"{c['ms']:.1f}", f"{one['ms'] / c['ms']:.2f}", f"{c['base']:.2f}",
                             f"{c['ratio']:.2f}"])
    print(table(["radius", "threads", "ms", "speed-up", "baseline ms", "ratio"], rows))

    print()
    print("Size (8-bit, normal, all threads, plain; radius and drag scaled with the frame: 500 and 200 at 3840)")
    print()
    rows = []

    def sized(size):
        return next((c for n, c in cases.items() if n.startswith(f"Size/{size}/")), None)

    ref = sized("3840x2160")
    for size in ("1920x1080", "3840x2160", "7680x4320"):
        c = sized(size)
        if c and ref:
            rows.append([size, f"{c['ms']:.1f}", f"{c['ms'] / ref['ms']:.2f}", f"{c['mps']:.0f}"])
    print(table(["size", "ms", "time / 3840x2160", "MP/s"], rows))

    print()
    print("Targets")
    print()
    checks = []

    def check(what, value, limit, at_most=True):
        if value is None:
            checks.append([what, "not run", limit, "-"])
            return
        ok = value <= limit if at_most else value >= limit
        checks.append([what, f"{value:.2f}", ("<= " if at_most else ">= ") + str(limit), "met" if ok else "missed"])

    def ratio(c):
        return c["ratio"] if c else None

    for path in ("plain", "smart"):
        check(f"8-bit normal r500 all threads {path}", ratio(get(path=path)), 2.2)
        check(f"8-bit normal r500 1 thread {path}", ratio(get(t="1", path=path)), 5)
        for depth in ("16bit", "float"):
            check(f"{depth} normal r500 all threads {path}", ratio(get(depth=depth, path=path)), 2.5)
        check(f"8-bit normal r4000 all threads {path}", ratio(get(r=4000, path=path)), 4)
        a, o = get(r=4000, path=path), get(r=4000, t="1", path=path)
        check(f"8-bit normal r4000 speed-up all / 1 thread {path}", o["ms"] / a["ms"] if a and o else None, 8,
              at_most=False)
    worst = None
    for depth, r, t, path, v in high_over_normal(get):
        if worst is None or v > worst[0]:
            worst = (v, f"{depth} r{r} threads {t} {path}")
    check("high / normal, worst case" + (f" ({worst[1]})" if worst else ""), worst[0] if worst else None, 2)
    big = sized("7680x4320")
    if big and ref:
        v = big["ms"] / (4 * ref["ms"])
        checks.append(["7680x4320 time / (4 x 3840x2160)", f"{v:.2f}", "0.9 to 1.1",
                       "met" if 0.9 <= v <= 1.1 else "missed"])
    else:
        checks.append(["7680x4320 time / (4 x 3840x2160)", "not run", "0.9 to 1.1", "-"])
    print(table(["target", "measured", "limit", ""], checks))


if __name__ == "__main__":
    main()
