#!/usr/bin/env python3
"""Prints the benchmark figures against their goals, as one table.

Reads the JSON that vxmetrics_bench writes with --benchmark_out. Where a
benchmark ran with repetitions its median is used, else its single run.
Times are wall-clock ("real_time"), in nanoseconds. The MQTT benchmarks
report their figures as counters: msgs_per_s (throughput), p50_us and p99_us
(hand-over latency, microseconds), bytes_per_msg and payload_bytes (memory
per buffered message, and the payload's size); the whole-process ones
cpu_us_per_msg (the process's user and system time per message) and the
relay's memory run peak_rss_bytes; the scaling benchmarks sends_per_s, with
the number of sending threads as sender_threads. The text benchmarks report
text_units, the UTF-16 units they go through, from which ns_per_unit is taken.

Usage: goal_table.py results.json [more-results.json ...]
"""

import json
import re
import sys

TO_NANOSECONDS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

# Counters taken from a run besides its time.
COUNTERS = ("allocs_per_op", "msgs_per_s", "p50_us", "p99_us", "sends_per_s", "sender_threads", "bytes_per_msg",
            "payload_bytes", "wakeups_30s", "cpu_us_per_msg", "peak_rss_bytes", "max_us", "texts")

# What Google Benchmark appends to a name for a fixed iteration or repetition count, a
# thread count or a manual timer.
RUN_SUFFIXES = re.compile(r"/(iterations:\d+|repeats:\d+|threads:\d+|manual_time|real_time)")


def load_figures(path):
    """Maps each benchmark's name to its time (ns) and counters."""
    with open(path, encoding="utf-8") as results:
        runs = json.load(results)["benchmarks"]
    chosen = {}
    for run in runs:
        name = RUN_SUFFIXES.sub("", run.get("run_name", run["name"]))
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
        for counter in COUNTERS[1:]:
            figure[counter] = run.get(counter)
        if run.get("text_units"):
            figure["ns_per_unit"] = figure["time"] / run["text_units"]
        chosen[name] = (rank, figure)
    return {name: figure for name, (_, figure) in chosen.items()}


class Row:
    """One figure, the peer or floor it is put against, and its goal.

    measure:  "time", "allocs", "msgs_per_s", "sends_per_s", "p50_us", "p99_us",
              "bytes_per_msg", "ns_per_unit", "wakeups_30s", "cpu_us_per_msg" or
              "peak_rss_bytes"
    peer:     a benchmark's name, or a tuple of names whose figures are added
              up (a floor made of two measured parts)
    ratio:    "speedup" (peer / value), "rate" (peer / value of times: the
              figure's rate against the peer's), "multiple" (value / peer) or "added"
              (value - peer, which a "value" goal then bounds)
    goal:     None for a figure shown for information, else
              (what, operator, limit) with what in {"ratio", "value"} and
              operator one of >=, <=, >, <
    per:      a counter of the figure's benchmark that the goal's limit is
              multiplied by (the limit is then per unit of it), or None
    peer_measure: what is taken of the peer, when not the same as measure
              (e.g. a counter of the figure's own benchmark, "payload_bytes")
    """

    def __init__(self, figure, benchmark, measure, peer_label=None, peer=None, ratio="multiple", goal=None,
                 per=None, peer_measure=None):
        self.figure = figure
        self.benchmark = benchmark
        self.measure = measure
        self.peer_label = peer_label
        self.peer = peer
        self.ratio = ratio
        self.goal = goal
        self.per = per
        self.peer_measure = peer_measure or measure


ROWS = [
    # The goals.
    Row("rendering, against libxml2's writer", "render/RenderMetricDocument", "time",
        "xmlTextWriter, same bytes", "render/xmlTextWriter", "speedup", ("ratio", ">=", 10)),
    Row("rendering, against the copy floor", "render/RenderMetricDocument", "time",
        "copy of the finished doc", "render/CopyFinishedDocument", "multiple", ("ratio", "<=", 3)),
    Row("heap allocations per send, clock date-time", "send/SendMetricsValueClockDateTime", "allocs",
        "allocations per rendering", "render/RenderMetricDocument", "multiple", ("value", "<=", 2)),
    # The whole send, against libxml2's writer writing the same document.
    Row("send to memory, against libxml2's writer", "send/SendMetricsValueClockDateTime", "time",
        "xmlTextWriter, same bytes", "render/xmlTextWriter", "multiple", ("ratio", "<=", 0.1)),
    # Checking and rendering records whose data pairs hold 255-unit values,
    # per UTF-16 unit of the record's texts.
    Row("check and render, 5 long pairs", "text/CheckAndRender5Pairs", "ns_per_unit",
        goal=("value", "<=", 1)),
    Row("check and render, 50 long pairs", "text/CheckAndRender50Pairs", "ns_per_unit",
        goal=("value", "<=", 1)),
    # 100,000 sends to a local mosquitto, from the first send to the last
    # arrival at a subscriber, against the same payloads from a bare Paho
    # publisher that keeps the same in-flight window full (at QoS 1 from
    # Paho's callbacks, at QoS 0 from a publishing thread).
    Row("MQTT QoS 1 throughput, against bare Paho", "mqtt/SendMetricsValueQos1", "msgs_per_s",
        "bare Paho loop, QoS 1", "mqtt/PahoBareLoopQos1", "multiple", ("ratio", ">=", 0.8)),
    # 100,000 sends through amqp:// at its default window, until the broker
    # confirmed all, against a bare rabbitmq-c publisher keeping the same
    # window of unconfirmed persistent messages, to a quorum queue on the same
    # node of the same three-node cluster.
    Row("AMQP throughput, against a bare rabbitmq-c loop", "amqp/SendMetricsValue", "msgs_per_s",
        "bare rabbitmq-c loop, confirms", "amqp/RabbitBareLoop", "multiple", ("ratio", ">=", 0.9)),
    # Each SendMetricsValue timed alone, nothing listening on the port.
    Row("hand-over p99, broker down", "mqtt/HandOverBrokerDown", "p99_us",
        "hand-over p99, broker up", "mqtt/HandOverBrokerUp", "multiple", ("value", "<", 50)),
    # The caller's time per send with the broker up, in bursts of 5,000 that
    # never fill the buffer, against one loopback UDP sendto of the same bytes.
    Row("MQTT caller cost, against UDP sendto", "mqtt/CallerCostBrokerUp", "time",
        "loopback UDP sendto, same bytes", "mqtt/UdpSendTo", "multiple", ("ratio", "<=", 1)),
    # Sends that come one at a time, 20,000 a second, each SendMetricsValue
    # through mqtt:// (QoS 1, broker up) timed alone, against one
    # mosquitto_publish of the same bytes on a bare libmosquitto client whose
    # network loop runs on its own thread (mosquitto_loop_start).
    Row("paced MQTT send p50, against bare mosquitto_publish", "mqtt/PacedSendLibrary", "p50_us",
        "bare mosquitto_publish p50", "mqtt/PacedMosquittoBare", "multiple", ("ratio", "<", 1)),
    Row("paced MQTT send p99, against bare mosquitto_publish", "mqtt/PacedSendLibrary", "p99_us",
        "bare mosquitto_publish p99", "mqtt/PacedMosquittoBare", "multiple", ("ratio", "<", 1)),
    # Idle after one message (keepalive=60, heartbeat=60): the context
    # switches of the threads the client started, watched for 10 s and
    # scaled to 30 s, against a bare libmosquitto client (mosquitto_loop_start)
    # and a bare rabbitmq-c connection whose thread waits for frames.
    Row("MQTT idle wakeups in 30 s, against bare libmosquitto", "mqtt/IdleLibrary", "wakeups_30s",
        "bare libmosquitto loop thread", "mqtt/IdleMosquittoBare", "added", ("value", "<=", 2)),
    Row("AMQP idle wakeups in 30 s, against bare rabbitmq-c", "amqp/IdleLibrary", "wakeups_30s",
        "bare rabbitmq-c waiting thread", "amqp/IdleRabbitBare", "added", ("value", "<=", 2)),
    # The clock's date-time costs a reading and three digits: the calendar
    # and its text are made once a second per thread.
    Row("send with the clock's date-time, added time", "send/SendMetricsValueClockDateTime", "time",
        "send with a set date-time", "send/SendMetricsValue", "added", ("value", "<=", 50)),
    Row("send with the clock's date-time, added allocations", "send/SendMetricsValueClockDateTime", "allocs",
        "send with a set date-time", "send/SendMetricsValue", "added", ("value", "<=", 0)),
    # The builder of qel/metric.h makes the object's own setter calls from
    # UTF-8: at most one conversion a text more than those calls from UTF-16
    # literals (25 ns for each of its 15 texts, pair keys and values
    # included), and no allocation more (the converted text takes the place
    # of the string each literal makes). Against a constructor given the
    # fields, for information.
    Row("builder fill and send, added time per text", "send/BuilderFillAndSend", "time",
        "object's setters from UTF-16", "send/ObjectFillAndSend", "added", ("value", "<=", 25), per="texts"),
    Row("builder fill and send, added allocations", "send/BuilderFillAndSend", "allocs",
        "object's setters from UTF-16", "send/ObjectFillAndSend", "added", ("value", "<=", 0)),
    Row("builder fill and send, against a constructor", "send/BuilderFillAndSend", "time",
        "object constructed, UTF-16", "send/ObjectConstructAndSend", "multiple"),
    # Sends to file: against the disk's floor, in a scratch folder of /tmp:
    # one thread against a send to memory plus one write() of the same
    # document to a file opened O_APPEND (the two measured apart, added up);
    # T = min(hardware threads - 1, 14) threads of one process against T
    # threads appending the same bytes to one file.
    Row("SendMetricsValue to file:, 1 thread", "file/SendMetricsValue/single", "time",
        "send to memory + O_APPEND write()", ("send/SendMetricsValue", "file/BareAppend/single"), "multiple",
        ("ratio", "<=", 2)),
    Row("sends/s to file:, T threads, against bare appends", "file/SendMetricsValue/many", "time",
        "T threads' O_APPEND write()s", "file/BareAppend/many", "rate", ("ratio", ">=", 0.8)),
    # The same with fsync=1: one thread against a write() and an fdatasync()
    # per message; T threads against a bare group commit (T threads
    # appending, one fdatasync per batch, leader and followers).
    Row("SendMetricsValue to file:, fsync=1, 1 thread", "file/SendMetricsValueFsync/single", "time",
        "write() + fdatasync()", "file/BareFdatasync/single", "multiple", ("ratio", "<=", 1.3)),
    Row("sends/s to file:, fsync=1, T threads", "file/SendMetricsValueFsync/many", "time",
        "bare group commit, T threads", "file/GroupCommit/many", "rate", ("ratio", ">=", 0.7)),
    # A transport made afresh from the url, as by a new process, into a
    # spool of 1,000,000 messages stored through the library.
    Row("first send into 1,000,000 waiting", "file/FirstSendFull", "time",
        "first send into an empty spool", "file/FirstSendEmpty", "multiple", ("ratio", "<=", 1.2)),
    # Aggregate sends to memory from T threads, each with its own object,
    # against one thread: at least 0.6 T times as many.
    Row("sends from T threads, against one", "scaling/SendsManyThreads", "sends_per_s",
        "one sending thread", "scaling/SendsOneThread", "multiple", ("ratio", ">=", 0.6), per="sender_threads"),
    # Whole processes against mosquitto_pub -l, the client users already
    # have, with the same 714-byte payloads to the same local mosquitto, each
    # timed from its start to its end, with a subscriber counting them and
    # with none: a small program sending 200,000 metrics at QoS 1 (50,000 at
    # QoS 0) and ending once all are delivered, and vxmetrics-relay --once of
    # 100,000 messages stored through file: beforehand. The relay's processor
    # time (user and system, from wait4) per message against mosquitto_pub's.
    # mosquitto_pub -l (2.0.11) stops early, with status 0, past 65,535 lines
    # (its message ids wrap), so it is run on 50,000 lines at a time, one run
    # after the other, timed together.
    Row("process, 200,000 at QoS 1, against mosquitto_pub", "mqtt/ProcessLibraryQos1", "msgs_per_s",
        "mosquitto_pub -q 1 -l, 4 x 50,000", "mqtt/ProcessMosquittoPubQos1", "multiple", ("ratio", ">=", 0.9)),
    Row("process, 200,000 at QoS 1, no subscriber", "mqtt/ProcessLibraryQos1NoSubscriber", "msgs_per_s",
        "mosquitto_pub -q 1 -l, 4 x 50,000", "mqtt/ProcessMosquittoPubQos1NoSubscriber", "multiple", ("ratio", ">=", 0.9)),
    Row("process, 50,000 at QoS 0, against mosquitto_pub", "mqtt/ProcessLibraryQos0", "msgs_per_s",
        "mosquitto_pub -q 0 -l", "mqtt/ProcessMosquittoPubQos0", "multiple", ("ratio", ">=", 0.9)),
    Row("relay --once, 100,000, against mosquitto_pub", "mqtt/ProcessRelayOnce", "msgs_per_s",
        "mosquitto_pub -q 1 -l, 2 x 50,000", "mqtt/ProcessMosquittoPubRelay", "multiple", ("ratio", ">=", 1.0)),
    Row("relay --once, 100,000, no subscriber", "mqtt/ProcessRelayOnceNoSubscriber", "msgs_per_s",
        "mosquitto_pub -q 1 -l, 2 x 50,000", "mqtt/ProcessMosquittoPubRelayNoSubscriber", "multiple",
        ("ratio", ">=", 1.0)),
    Row("relay --once CPU per message", "mqtt/ProcessRelayOnce", "cpu_us_per_msg",
        "mosquitto_pub's CPU per message", "mqtt/ProcessMosquittoPubRelay", "multiple", ("ratio", "<=", 8)),
    Row("relay --once CPU per message, no subscriber", "mqtt/ProcessRelayOnceNoSubscriber", "cpu_us_per_msg",
        "mosquitto_pub's CPU per message", "mqtt/ProcessMosquittoPubRelayNoSubscriber", "multiple",
        ("ratio", "<=", 8)),
    # The relay's peak resident size (wait4's ru_maxrss of the relay alone)
    # while it delivers 1,000,000 waiting messages with --once.
    Row("relay peak memory, 1,000,000 waiting", "mqtt/RelayMemory", "peak_rss_bytes",
        goal=("value", "<=", 64 * 2**20)),
    # A metric sent to file: until a subscriber has it, through a relay that
    # follows the spool (its default options) to mosquitto, 100 metrics a
    # second for 3 s.
    Row("send to publish p99, following relay, 100/s", "relay/SendToPublishLatency", "p99_us",
        goal=("value", "<=", 50e3)),
    # The resident size's growth from 10,000 to 100,000 messages buffered
    # with the broker down, per message, in a process of its own.
    Row("memory per buffered message, broker down", "mqtt/BufferedMemory", "bytes_per_msg",
        "payload size", "mqtt/BufferedMemory", "added", ("value", "<=", 64), peer_measure="payload_bytes"),
    # A process that sent one metric to a broker whose port is closed, from
    # its start to its end, against the same program without the library:
    # the metric goes to the spool at once, not after the exit bound (2 s).
    Row("exit, MQTT broker down, added time", "exit/BrokerDownMqtt", "time",
        "the program without the library", "exit/WithoutLibrary", "added", ("value", "<=", 50e6)),
    Row("exit, AMQP broker down, added time", "exit/BrokerDownAmqp", "time",
        "the program without the library", "exit/WithoutLibrary", "added", ("value", "<=", 50e6)),
    # Whole processes that send one metric to file: and end, timed from just
    # before their spawn to their end, against the same program without the
    # library storing the same bytes by hand (O_EXCL in tmp/, write, close,
    # rename into new/); and each program ending as soon as main is reached.
    # The peer is a C++ program, linked with the C++ runtime that every
    # application of this C++ interface loads (an empty one: about 1.7 ms and
    # 2.5 MB resident here), so that the figure is what the library adds.
    # Nothing of the broker clients' libraries is loaded for file:.
    Row("process, one metric to file:, against C++ alone", "startup/LibraryFileSend", "time",
        "same bytes by hand, C++ runtime", "startup/BareFileWrite", "multiple", ("ratio", "<=", 1.3)),
    Row("process start to main, against C++ alone", "startup/LibraryMain", "time",
        "empty main, C++ runtime", "startup/BareMain", "multiple", ("ratio", "<=", 1.3)),
    # For information: no goal is set for these.
    # One file per message, written by hand as the spool once stored (O_EXCL
    # in tmp/, write, close, rename into new/), against the library and
    # against a bare append.
    Row("sends/s to file:, 1 thread, against file per msg", "file/SendMetricsValue/single", "time",
        "file per message by hand, 1 thread", "file/HandWritten/single", "rate"),
    Row("sends/s to file:, T threads, against file per msg", "file/SendMetricsValue/many", "time",
        "file per message by hand, T threads", "file/HandWritten/many", "rate"),
    Row("file per message by hand, against a bare append", "file/HandWritten/single", "time",
        "one O_APPEND write()", "file/BareAppend/single"),
    Row("send to publish p50, following relay, 100/s", "relay/SendToPublishLatency", "p50_us"),
    # The same start-up against a C program (the C library alone), which
    # cannot use this interface: the difference is mostly the C++ runtime.
    Row("process, one metric to file:, against libc alone", "startup/LibraryFileSend", "time",
        "same bytes by hand, libc alone", "startup/BareFileWriteLibc"),
    Row("process start to main, against libc alone", "startup/LibraryMain", "time",
        "empty main, libc alone", "startup/BareMainLibc"),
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
    Row("MQTT QoS 0 throughput, against bare Paho", "mqtt/SendMetricsValueQos0", "msgs_per_s",
        "bare Paho loop, QoS 0", "mqtt/PahoBareLoopQos0"),
    # The same bare publisher, but publishing from a thread of its own that
    # waits for room in the window.
    Row("MQTT QoS 1 throughput, against a Paho thread", "mqtt/SendMetricsValueQos1", "msgs_per_s",
        "Paho publishing thread, QoS 1", "mqtt/PahoThreadLoopQos1"),
    # The two client libraries, each bare, with the same payloads, broker,
    # window and subscriber (libmosquitto publishing from a thread of its own).
    Row("bare libmosquitto loop, QoS 1", "mqtt/MosquittoBareLoopQos1", "msgs_per_s",
        "bare Paho loop, QoS 1", "mqtt/PahoBareLoopQos1"),
    Row("bare libmosquitto loop, QoS 0", "mqtt/MosquittoBareLoopQos0", "msgs_per_s",
        "bare Paho loop, QoS 0", "mqtt/PahoBareLoopQos0"),
    Row("hand-over p50, broker down", "mqtt/HandOverBrokerDown", "p50_us",
        "hand-over p50, broker up", "mqtt/HandOverBrokerUp"),
    Row("heap allocations per send, set date-time", "send/SendMetricsValue", "allocs",
        "allocations per rendering", "render/RenderMetricDocument"),
    Row("checking 50 long pairs", "text/Check50Pairs", "ns_per_unit",
        "check and render", "text/CheckAndRender50Pairs"),
    Row("rendering 50 long pairs", "text/Render50Pairs", "ns_per_unit",
        "check and render", "text/CheckAndRender50Pairs"),
]

OPERATORS = {
    ">=": lambda subject, limit: subject >= limit,
    "<=": lambda subject, limit: subject <= limit,
    ">": lambda subject, limit: subject > limit,
    "<": lambda subject, limit: subject < limit,
}


def show(measure, value):
    if value is None:
        return "-"
    if measure == "allocs":
        return f"{value:.2f}"
    if measure == "msgs_per_s":
        return f"{value / 1e3:.1f}k msg/s"
    if measure == "sends_per_s":
        return f"{value / 1e6:.2f}M sends/s"
    if measure == "bytes_per_msg":
        return f"{value:.0f} B/msg"
    if measure == "peak_rss_bytes":
        return f"{value / 2**20:.1f} MiB"
    if measure == "cpu_us_per_msg":
        return f"{value:.2f} us CPU/msg"
    if measure.endswith("_us") and value >= 1e4:
        return f"{value / 1e3:.1f} ms"
    if measure.endswith("_us"):
        return f"{value:.1f} us"
    if measure == "ns_per_unit":
        return f"{value:.2f} ns/unit"
    if measure == "wakeups_30s":
        return f"{value:.1f} wakeups"
    if value >= 1e6:
        return f"{value / 1e6:.2f} ms"
    if value >= 1e3:
        return f"{value / 1e3:.2f} us"
    return f"{value:.1f} ns"


def goal_limit(row, figure):
    """The goal's limit for this run (None: the counter it is per is missing)."""
    limit = row.goal[2]
    if row.per is None:
        return limit
    units = figure.get(row.per) if figure else None
    return limit * units if units is not None else None


def goal_text(row, figure=None):
    if row.goal is None:
        return "-"
    what, operator, limit = row.goal
    if row.per is not None:
        units = figure.get(row.per) if figure else None
        scaled = f" = {limit * units:g}" if units is not None else ""
        return f"{what} {operator} {limit:g} x {row.per}{scaled}"
    if what == "ratio":
        unit = "x"
    elif row.measure == "allocs":
        unit = " allocs"
    elif row.measure == "msgs_per_s":
        unit = " msg/s"
    elif row.measure == "sends_per_s":
        unit = " sends/s"
    elif row.measure == "bytes_per_msg":
        unit = " B/msg above the payload" if row.ratio == "added" else " B/msg"
    elif row.measure == "peak_rss_bytes":
        return f"{what} {operator} {limit / 2**20:g} MiB"
    elif row.measure.endswith("_us") and limit >= 1e3:
        # Microseconds of a millisecond or more, shown as milliseconds.
        return f"{what} {operator} {limit / 1e3:g} ms"
    elif row.measure.endswith("_us"):
        unit = " us"
    elif row.measure == "ns_per_unit":
        unit = " ns/unit"
    elif row.measure == "wakeups_30s":
        unit = " wakeups"
    elif limit >= 1e6:
        # A time of milliseconds, shown as one.
        return f"{what} {operator} {limit / 1e6:g} ms"
    else:
        unit = " ns"
    return f"{what} {operator} {limit:g}{unit}"


def peer_figure(row, figures):
    """The peer's value: one benchmark's, or the sum of several (None if one is missing)."""
    if not row.peer:
        return None
    names = row.peer if isinstance(row.peer, tuple) else (row.peer,)
    total = 0.0
    for name in names:
        theirs = figures.get(name)
        part = theirs.get(row.peer_measure) if theirs and "error" not in theirs else None
        if part is None:
            return None
        total += part
    return total


def evaluate(row, figures):
    """The cells of one row, and whether its goal was met (None: no goal)."""
    mine = figures.get(row.benchmark)
    if mine is None or "error" in mine:
        why = "not run" if mine is None else "failed"
        return [row.figure, why, row.peer_label or "-", "-", "-", goal_text(row, mine), why], False
    value = mine.get(row.measure)
    peer_value = peer_figure(row, figures)
    ratio = None
    if value is not None and peer_value is not None:
        if row.ratio in ("speedup", "rate"):
            ratio = peer_value / value if value else None
        elif row.ratio == "added":
            ratio = value - peer_value
            ratio = 0.0 if abs(ratio) < 1e-6 else ratio
        else:
            ratio = value / peer_value if peer_value else None
    met = None
    if row.goal is not None:
        what, operator, _ = row.goal
        limit = goal_limit(row, mine)
        # For an "added" row the goal bounds what it adds to its peer.
        subject = ratio if what == "ratio" or row.ratio == "added" else value
        if subject is None or limit is None:
            met = False
        else:
            met = OPERATORS[operator](subject, limit)
    if ratio is None:
        ratio_text = "-"
    elif row.ratio == "added":
        ratio_text = ("+" if ratio >= 0 else "-") + show(row.measure, abs(ratio))
    elif row.ratio == "speedup":
        ratio_text = f"{ratio:.1f}x faster"
    elif ratio < 0.1:
        ratio_text = f"{ratio:.3f}x"
    else:
        ratio_text = f"{ratio:.2f}x" if ratio < 2 else f"{ratio:.1f}x"
    result = "info" if met is None else ("met" if met else "MISSED")
    cells = [row.figure, show(row.measure, value), row.peer_label or "-", show(row.measure, peer_value),
             ratio_text, goal_text(row, mine), result]
    return cells, met


def main(arguments):
    if len(arguments) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    # Several result files (runs of parts of the benchmarks) make one table.
    figures = {}
    for path in arguments[1:]:
        figures.update(load_figures(path))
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
