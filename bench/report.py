#!/usr/bin/env python3
"""Turns the rows the benchmark programs wrote into bench/results/latest.md
and the data file the ratio plot is drawn from.

usage: report.py ROWS.tsv NOTES.md OUT.md OUT.dat

Each row: group, figure, fieldkit, baseline, unit, baseline name, goal,
target (tab-separated; see bench/common/bench_common.h).
"""
import math
import sys

GROUP_TITLES = {
    "sio": "Serial library (sio) on simulated ports (real ptys)",
    "preload": "devsim preload, for reference",
    "dio": "DI event monitor on the simulated control driver",
    "pinpanel": "pinpanel.cgi and pinstate.cgi through busybox httpd",
    "rxtally": "rxtally on 127.0.0.1",
    "flashvars": "Configuration store (flashvars)",
    "footprint": "Footprint",
}


def fmt(v):
    if v is None or math.isnan(v):
        return "-"
    a = abs(v)
    if a >= 100:
        return f"{v:.0f}"
    if a >= 10:
        return f"{v:.1f}"
    if a >= 1:
        return f"{v:.2f}"
    return f"{v:.3f}"


def judge(goal, fk, base, target, ratio):
    """(ratio, target text, verdict) for one row."""
    if math.isnan(ratio):
        ratio = fk / base if base else float("nan")
    if goal == "ratio_at_most":
        return ratio, f"<= {target:g}", "ok" if ratio <= target else "MISS"
    if goal == "ratio_at_least":
        return ratio, f">= {target:g}", "ok" if ratio >= target else "MISS"
    if goal == "diff_at_most":
        return ratio, f"within {target:g} of baseline", "ok" if fk - base <= target else "MISS"
    return ratio, "-", "info"


def main():
    rows_path, notes_path, out_md, out_dat = sys.argv[1:5]
    rows = []
    with open(rows_path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 8:
                parts.append("nan")
            if len(parts) != 9:
                continue
            group, figure, fk, base, unit, base_name, goal, target, ratio = parts
            rows.append((group, figure, float(fk), float(base), unit, base_name, goal, float(target), float(ratio)))

    order = list(GROUP_TITLES)
    rows.sort(key=lambda r: order.index(r[0]) if r[0] in order else len(order))

    out = []
    out.append("| figure | fieldkit | baseline | ratio | target | result |")
    out.append("|---|---|---|---|---|---|")
    dat = []
    group = None
    misses = []
    for r in rows:
        g, figure, fk, base, unit, base_name, goal, target, given_ratio = r
        if g != group:
            group = g
            out.append(f"| **{GROUP_TITLES.get(g, g)}** | | | | | |")
        ratio, target_text, verdict = judge(goal, fk, base, target, given_ratio)
        if goal == "diff_at_most":
            target_text = f"within {fmt(target)} {unit} of baseline"
        out.append(
            f"| {figure} | {fmt(fk)} {unit} | {fmt(base)} {unit} ({base_name}) | {ratio:.3f}{'*' if not math.isnan(given_ratio) else ''} | {target_text} | {verdict} |"
        )
        if verdict == "MISS":
            misses.append(figure)
        if not math.isnan(ratio) and goal != "diff_at_most":
            t = target if goal in ("ratio_at_most", "ratio_at_least") else float("nan")
            dat.append((figure, ratio, t, verdict))

    with open(notes_path) as f:
        notes = f.read()

    with open(out_md, "w") as f:
        f.write("# Benchmark results\n\n")
        f.write(
            "Each figure is the piece against the bare system call or program doing the\n"
            "same work, measured in the same run (medians over repeated runs, the variants\n"
            "interleaved). Made by `scripts/bench.sh`; the plot is [ratios.png](ratios.png).\n\n"
        )
        f.write("\n".join(out) + "\n\n")
        f.write(
            "\\* the median of the ratios of neighbouring measurements (each batch, turn or\n"
            "round of one variant next to one of the other), which cancels the drift of a\n"
            "shared machine; the two medians beside it are over all measurements.\n\n"
        )
        if misses:
            f.write("Missed targets: " + "; ".join(misses) + ".\n\n")
        else:
            f.write("Every figure with a target meets it.\n\n")
        f.write(notes)

    with open(out_dat, "w") as f:
        f.write("# index ratio target color label\n")
        colors = {"ok": "0x2e8b57", "MISS": "0xc0392b", "info": "0x7f8c8d"}
        for i, (figure, ratio, t, verdict) in enumerate(dat):
            label = figure.replace('"', "'")
            tt = "NaN" if math.isnan(t) else f"{t:g}"
            f.write(f'{i} {ratio:.6g} {tt} {colors[verdict]} "{label}"\n')
    return 0


if __name__ == "__main__":
    sys.exit(main())
