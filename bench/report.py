#!/usr/bin/env python3
"""Prints the benchmark table from the JSON results in one folder.

Every figure is a ratio to a floor measured in the same run, as absolute
times drift on a shared machine. Google Benchmark results give the median
of their repetitions; start-up results give the median of their runs.
"""
import json
import re
import statistics
import sys
from pathlib import Path

TYPICAL_INPUTS = ["12", "  -5", "$380", "0x7FF", "2147483647", "-2147483648", "$FFFFFFFF"]


def benchmark_times(path):
    """Name -> (real time in ns, items per second) for one benchmark program."""
    if not path.exists():
        return None
    results = {}
    for run in json.loads(path.read_text())["benchmarks"]:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        if run.get("error_occurred"):
            raise SystemExit(f"{path.name}: {run['name']} failed: {run.get('error_message')}")
        name = run.get("run_name", run["name"])
        unit = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
        results[name] = (run["real_time"] * unit, run.get("items_per_second"))
    return results


def duration(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.1f} ns"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, measure, value, floor, floor_value, ratio, goal="", met=""):
        self.rows.append((measure, value, floor, floor_value, ratio, goal, met))

    def ratio(self, measure, value, floor, floor_value, show=duration, goal=None):
        ratio = value / floor_value
        met = "" if goal is None else ("yes" if ratio <= goal else "NO")
        self.add(measure, show(value), floor, show(floor_value), f"{ratio:.2f}",
                 "" if goal is None else f"<= {goal:.2f}", met)

    def print(self):
        header = ("Measure", "Value", "Floor", "Floor value", "Ratio", "Goal", "Met")
        widths = [max(len(str(row[i])) for row in self.rows + [header]) for i in range(len(header))]
        line = "  ".join("{:<%d}" % w for w in widths)
        print(line.format(*header))
        print("  ".join("-" * w for w in widths))
        for row in self.rows:
            print(line.format(*row))


def text_rows(table, times):
    strtol = times["StrtolTable"][0]
    table.ratio("IntegerFromText, 7 typical inputs", times["IntegerFromTextTable"][0],
                "strtol", strtol, goal=1.0)
    table.ratio("TryIntegerFromText, 7 typical inputs", times["TryIntegerFromTextTable"][0],
                "strtol", strtol, goal=1.0)
    for i, text in enumerate(TYPICAL_INPUTS):
        table.ratio(f"  IntegerFromText \"{text}\"", times[f"IntegerFromTextInput/{i}"][0],
                    "strtol", times[f"StrtolInput/{i}"][0])


def handler_rows(table, times):
    def share(part, whole):
        return f"{100 * times[part][0] / times[whole][0]:.0f}% of it"

    table.add("WriteClick, 8 data tokens", duration(times["WriteClick"][0]), "", "", "")
    table.add("  conversion (IntegerFromText + FillMessageData)", duration(times["WriteConversion"][0]),
              "", "", share("WriteConversion", "WriteClick"))
    table.add("  reading the controls (text(), isChecked)", duration(times["WriteControlReads"][0]),
              "", "", share("WriteControlReads", "WriteClick"))
    table.add("ReadClick", duration(times["ReadClick"][0]), "", "", "")
    table.add("  conversion (FormatModuleID + FormatDataBytes)", duration(times["ReadConversion"][0]),
              "", "", share("ReadConversion", "ReadClick"))
    table.add("  control updates (setText, setChecked)", duration(times["ReadControlUpdates"][0]),
              "", "", share("ReadControlUpdates", "ReadClick"))
    table.add("ReadClick with the repaint it causes", duration(times["ReadClickRepainted"][0]), "", "", "")


def tcp_rows(table, times):
    for count in (0, 8):
        library = times[f"LibraryRoundTrip/{count}"][0]
        plain_slcan = times[f"PlainSlcanRoundTrip/{count}"][0]
        table.ratio(f"WriteMsg + ReadMsg echo, {count} data bytes", library,
                    "plain TCP ping-pong", times[f"PlainRoundTrip/{count}"][0], goal=1.3)
        table.ratio("  the library's share", library, "plain slcan client, same simulator", plain_slcan)
    library = times["LibraryStream"][1]
    plain = times["PlainSendStream"][1]
    table.add("WriteMsg stream, 8 data bytes", f"{library:,.0f} frames/s", "plain send()",
              f"{plain:,.0f} frames/s", f"{library / plain:.2f} (rate)", ">= 0.80",
              "yes" if library >= 0.8 * plain else "NO")
    if "LibraryFlood" in times:
        table.add("ReadMsg polled under a flood", f"{times['LibraryFlood'][1]:,.0f} frames/s", "", "", "")


def uml_times(table, folder, name, what):
    """A benchmark's times from inside the user-mode kernel, or a row saying why there are none."""
    times = benchmark_times(folder / f"{name}.json")
    skipped = folder / f"{name}-skipped.txt"
    if not times and skipped.exists():
        table.add(what, skipped.read_text().strip(), "", "", "")
    return times


def can_rows(table, folder):
    times = uml_times(table, folder, "can", "device library on a kernel CAN interface")
    if not times:
        return
    for count in (0, 8):
        table.ratio(f"WriteMsg + ReadMsg echo over vcan, {count} data bytes", times[f"LibraryRoundTrip/{count}/real_time"][0],
                    "raw CAN socket ping-pong", times[f"RawSocketRoundTrip/{count}/real_time"][0], goal=1.3)


def serve_rows(table, folder):
    times = uml_times(table, folder, "serve", "vesk32 serve of a vcan")
    if not times:
        return
    for count in (0, 8):
        serve = times[f"ServeRoundTrip/{count}/real_time"][0]
        table.ratio(f"host to vesk32 serve of a vcan and back, {count} data bytes", serve,
                    "the relay answering z as slcan does", times[f"AcknowledgingRelayRoundTrip/{count}/real_time"][0],
                    goal=1.15)
        table.ratio("  the same", serve, "plain TCP to raw CAN relay", times[f"RelayRoundTrip/{count}/real_time"][0],
                    goal=1.3)
    serve_syscall_rows(table, folder)


def serve_syscall_rows(table, folder):
    """System calls per round trip of each server, from the run under strace -c -f."""
    traced = folder / "serve-strace"
    if not (traced / "trips.txt").exists():
        return
    trips = {name: int(count) for name, count in
             (line.split() for line in (traced / "trips.txt").read_text().splitlines())}
    calls = {}
    for name in trips:
        total = re.search(r"^100\.00\s.*?(\d+)\s+(?:\d+\s+)?total$", (traced / f"{name}.txt").read_text(), re.M)
        if total and trips[name]:
            calls[name] = int(total.group(1)) / trips[name]
    if len(calls) == 3:
        per_trip = lambda value: f"{value:.1f}"  # noqa: E731
        table.ratio("system calls per round trip: serve", calls["serve"], "the acknowledging relay",
                    calls["acknowledging-relay"], show=per_trip)
        table.ratio("  the same", calls["serve"], "the plain relay", calls["relay"], show=per_trip)


def cli_idle_rows(table, path):
    if not path.exists():
        return
    idle = json.loads(path.read_text())
    percent = idle["dump_idle_percent"]
    table.add(f"vesk32 dump, idle bus, CPU over {idle['seconds']:.0f} s", f"{percent:.3f} % of a core",
              "20 ms sleeper", f"{idle['floor_idle_percent']:.3f} %",
              f"{percent / idle['floor_idle_percent']:.2f}", "< 1 % of a core", "yes" if percent < 1 else "NO")
    if "dump_wake_ups" in idle:
        table.add(f"vesk32 dump, idle bus, wake-ups over {idle['seconds']:.0f} s", str(idle["dump_wake_ups"]),
                  "20 ms sleeper", str(idle["floor_wake_ups"]), "", "none of its own",
                  "yes" if idle["dump_wake_ups"] == 0 else "NO")
    if "arrival_to_line_ns" in idle:
        table.add(f"vesk32 dump -L, frame arrival to its line, median of {idle['frames']}",
                  duration(idle["arrival_to_line_ns"]), "", "", "")
        table.ratio("vesk32 dump -L, frame sent to its line read (via vesk32-sim)", idle["send_to_line_ns"],
                    "raw TCP reader of the same bus", idle["floor_send_to_read_ns"])


def startup_rows(table, path, platform):
    if not path.exists():
        return
    runs = json.loads(path.read_text())
    program, bare = runs["vesk32t"], runs["bare_window"]
    count = len(program["milliseconds"])
    table.ratio(f"start-up to window shown, {platform} (median of {count})",
                statistics.median(program["milliseconds"]), "bare Qt window",
                statistics.median(bare["milliseconds"]), show=lambda ms: f"{ms:.1f} ms", goal=1.15)
    table.ratio(f"peak memory to window shown, {platform}", statistics.median(program["peak_kib"]),
                "bare Qt window", statistics.median(bare["peak_kib"]),
                show=lambda kib: f"{kib / 1024:.1f} MiB", goal=1.10)


def cachegrind_instructions(path):
    """The instruction count of a cachegrind output file, or None."""
    if not path.exists():
        return None
    for line in path.read_text().splitlines():
        if line.startswith("summary:"):
            return int(line.split()[1])
    return None


def startup_instruction_rows(table, folder):
    program = cachegrind_instructions(folder / "startup-vesk32t.cachegrind")
    bare = cachegrind_instructions(folder / "startup-bare_window.cachegrind")
    if program and bare:
        table.ratio("start-up instructions to window shown, offscreen (cachegrind)", program, "bare Qt window", bare,
                    show=lambda count: f"{count / 1e6:.1f} M", goal=1.05)


def main():
    folder = Path(sys.argv[1])
    table = Table()
    text_rows(table, benchmark_times(folder / "text.json"))
    handler_rows(table, benchmark_times(folder / "handlers.json"))
    tcp = benchmark_times(folder / "tcp.json")
    if tcp:
        tcp_rows(table, tcp)
    else:
        table.add("device library over TCP", "not built (no vesk32-sim)", "", "", "")
    can_rows(table, folder)
    serve_rows(table, folder)
    cli_idle_rows(table, folder / "cli-idle.json")
    startup_rows(table, folder / "startup-offscreen.json", "offscreen")
    startup_instruction_rows(table, folder)
    startup_rows(table, folder / "startup-xvfb.json", "Xvfb")
    table.print()


if __name__ == "__main__":
    main()
