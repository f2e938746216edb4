#!/usr/bin/env python3
"""Prints the benchmark figures against their goals, as one table.

Reads the JSON that vxmetrics_bench writes with --benchmark_out. Where a
benchmark ran with repetitions its median is used, else its single run.
Times are wall-clock ("real_time"), in nanoseconds.

Usage: goal_table.py results.json
"""

import json
import sys

TO_NANOSECONDS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_figures(path):
    """Maps each benchmark's name to its time (ns) and allocations per op."""
    with open(path, encoding="utf-8") as results:
        runs = json.load(results)["benchmarks"]
    chosen = {}
    for run in runs:
        name = run.get("run_name", run["name"])
        if run.get("error_occurred"):
            chosen[name] = (0, {"error": run.get("error_message", "failed")})
            continue
        if run.get("run_type") == "aggregate":
            rank = {"median": 2, "mean": 1}.get(run.get("aggregate_name"), -1)
        else:
            rank = 0
        if rank < 0 or (name in chosen and chosen[name][0] >= rank):
            continue
        figure = {
            "time": run["real_time"] * TO_NANOSECONDS[run.get("time_unit", "ns")],
            "allocs": run.get("allocs_per_op"),
        }
        chosen[name] = (rank, figure)
    return {name: figure for name, (_, figure) in chosen.items()}


class Row:
    """One figure, the peer or floor it is put against, and its goal.

    measure:  "time" or "allocs"
    ratio:    "speedup" (peer / value) or "multiple" (value / peer)
    goal:     None for a figure shown for information, else
              (what, operator, limit) with what in {"ratio", "value"}
    """

    def __init__(self, figure, benchmark, measure, peer_label=None, peer=None, ratio="multiple", goal=None):
        self.figure = figure
        self.benchmark = benchmark
        self.measure = measure
        self.peer_label = peer_label
        self.peer = peer
        self.ratio = ratio
        self.goal = goal


ROWS = [
    # The goals.
    Row("rendering, against libxml2's writer", "render/RenderMetricDocument", "time",
        "xmlTextWriter, same bytes", "render/xmlTextWriter", "speedup", ("ratio", ">=", 10)),
    Row("rendering, against the copy floor", "render/RenderMetricDocument", "time",
        "copy of the finished doc", "render/CopyFinishedDocument", "multiple", ("ratio", "<=", 3)),
    Row("heap allocations per send to memory", "send/SendMetricsValue", "allocs",
        "allocations per rendering", "render/RenderMetricDocument", "multiple", ("value", "<=", 3)),
    # For information: no goal is set for these.
    Row("SendMetricsValue to memory", "send/SendMetricsValue", "time",
        "rendering alone", "render/RenderMetricDocument"),
    Row("static SendMetrics to memory", "send/SendMetricsStatic", "time",
        "SendMetricsValue", "send/SendMetricsValue"),
    Row("heap allocations per rendering", "render/RenderMetricDocument", "allocs",
        "xmlTextWriter allocations", "render/xmlTextWriter"),
    Row("heap allocations per static send", "send/SendMetricsStatic", "allocs",
        "per SendMetricsValue", "send/SendMetricsValue"),
    Row("SendMetricsValue to file:, no fsync", "send/FileSpool", "time",
        "send to memory", "send/SendMetricsValue"),
    Row("SendMetricsValue to file:, fsync=1", "send/FileSpoolFsync", "time",
        "send without fsync", "send/FileSpool"),
    # ------------------------------------------------------------------
    # Rows still to come, once their transports exist (fill in the
    # benchmark names and goals when the benchmarks are written):
    #
    # Row("MQTT throughput (msg/s)", "send/MqttThroughput", "time",
    #     "bare Paho publish loop", "send/PahoBareLoop", "multiple", GOAL),
    # Row("hand-over p99, broker down", "send/HandOverBrokerDownP99", "time",
    #     "hand-over p99, broker up", "send/HandOverP99", "multiple", GOAL),
    # ------------------------------------------------------------------
]


def show(measure, value):
    if value is None:
        return "-"
    if measure == "allocs":
        return f"{value:.2f}"
    if value >= 1e6:
        return f"{value / 1e6:.2f} ms"
    if value >= 1e3:
        return f"{value / 1e3:.2f} us"
    return f"{value:.1f} ns"


def goal_text(row):
    if row.goal is None:
        return "-"
    what, operator, limit = row.goal
    unit = "x" if what == "ratio" else (" allocs" if row.measure == "allocs" else " ns")
    return f"{what} {operator} {limit:g}{unit}"


def evaluate(row, figures):
    """The cells of one row, and whether its goal was met (None: no goal)."""
    mine = figures.get(row.benchmark)
    theirs = figures.get(row.peer) if row.peer else None
    if mine is None or "error" in mine:
        why = "not run" if mine is None else "failed"
        return [row.figure, why, row.peer_label or "-", "-", "-", goal_text(row), why], False
    value = mine[row.measure]
    peer_value = theirs[row.measure] if theirs and "error" not in theirs else None
    ratio = None
    if value is not None and peer_value is not None:
        if row.ratio == "speedup":
            ratio = peer_value / value if value else None
        else:
            ratio = value / peer_value if peer_value else None
    met = None
    if row.goal is not None:
        what, operator, limit = row.goal
        subject = ratio if what == "ratio" else value
        if subject is None:
            met = False
        else:
            met = subject >= limit if operator == ">=" else subject <= limit
    if ratio is None:
        ratio_text = "-"
    elif row.ratio == "speedup":
        ratio_text = f"{ratio:.1f}x faster"
    else:
        ratio_text = f"{ratio:.1f}x" if ratio >= 0.1 else f"{ratio:.3f}x"
    result = "info" if met is None else ("met" if met else "MISSED")
    cells = [row.figure, show(row.measure, value), row.peer_label or "-", show(row.measure, peer_value),
             ratio_text, goal_text(row), result]
    return cells, met


def main(arguments):
    if len(arguments) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    figures = load_figures(arguments[1])
    header = ["figure", "value", "peer or floor", "peer value", "ratio", "goal", "result"]
    table = [header]
    verdicts = []
    for row in ROWS:
        cells, met = evaluate(row, figures)
        table.append(cells)
        if row.goal is not None:
            verdicts.append(met)
    widths = [max(len(line[column]) for line in table) for column in range(len(header))]
    rule = "-+-".join("-" * width for width in widths)
    print()
    for index, line in enumerate(table):
        print(" | ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip())
        if index == 0:
            print(rule)
    print(f"\ngoals met: {sum(1 for met in verdicts if met)} of {len(verdicts)}"
          f" (times are medians of the repetitions, wall clock)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
