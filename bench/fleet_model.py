#!/usr/bin/python3
"""What the report server sees from a fleet of agents.

Every agent follows the agent's own schedule, cycle after cycle:

  1. the probe runs (its time drawn afresh each cycle, mean and spread as
     given, never below zero and never above mean + 5 spreads); with
     --mac-spread each Mac has a mean of its own, drawn once, as a slower
     or faster Mac would;
  2. the connection is attempted:
     - server up: it is made after the connection time and the report
       counts at that moment; the agent then sleeps 60 s;
     - server refusing: the attempt fails at once; the agent sleeps 15 s;
     - server silent: the attempt fails when the 2 s budget runs out; the
       agent sleeps 15 s.
  3. the next cycle starts.

Whether an attempt meets an outage is decided by the moment it starts.
Agents start spread evenly over the first minute, or all at one moment
(--start-at). The whole fleet advances one cycle per round, as numpy
arrays, so 100,000 agents over several hours take seconds.

It prints reports per second over time: the mean and the busiest second,
overall, before and after each outage, and how long after each outage
there are still crowded minutes (a minute whose busiest second carries
more than --crowded times the mean). --plot draws the same over time.

usage: bench/fleet_model.py [-n AGENTS] [--length T] [--outage START,LENGTH[,refused|silent]]...
                            [--plot FILE] [--minute T]... (see --help)
Times take a unit: 90s, 10m, 1h, 1h30m (plain numbers are seconds).
Needs numpy (Debian: python3-numpy) and, for --plot, matplotlib
(python3-matplotlib).
"""

import argparse
import re
import signal
import sys
from dataclasses import dataclass, field

import numpy as np

WAIT_AFTER_REPORT = 60.0  # seconds, after a cycle whose connection was made
WAIT_OTHERWISE = 15.0     # after a failed attempt
BUDGET = 2.0              # a silent server's attempt gives up after this
PROBE_TAIL = 5.0          # probe times are cut at mean + this many spreads

UP, REFUSED, SILENT = 0, 1, 2
KINDS = {"refused": REFUSED, "silent": SILENT}


@dataclass
class Outage:
    start: float
    length: float
    kind: int = REFUSED

    @property
    def end(self):
        return self.start + self.length

    def describe(self):
        name = "refused" if self.kind == REFUSED else "silent"
        return f"{clock(self.start)} for {duration(self.length)}, {name}"


@dataclass
class Fleet:
    agents: int = 100_000
    seconds: float = 4 * 3600.0
    probe_mean: float = 0.030
    probe_spread: float = 0.010
    mac_spread: float = 0.0  # of each Mac's own mean probe time
    connect: float = 0.020
    outages: list = field(default_factory=list)
    start_at: float = None  # None: spread over the first minute
    seed: int = 1

    def __post_init__(self):
        self.outages = sorted(self.outages, key=lambda o: o.start)

    def probe_bounds(self):
        return 0.0, self.probe_mean + PROBE_TAIL * (self.probe_spread + self.mac_spread)


def server_state(fleet, moments):
    """UP, REFUSED or SILENT for each moment an attempt starts."""
    state = np.full(moments.shape, UP, dtype=np.int8)
    for outage in fleet.outages:
        state[(moments >= outage.start) & (moments < outage.end)] = outage.kind
    return state


def simulate(fleet, keep_times=False):
    """Reports in each second of [0, fleet.seconds).

    With keep_times, also returns every report's moment, sorted."""
    rng = np.random.default_rng(fleet.seed)
    low, high = fleet.probe_bounds()
    if fleet.start_at is None:
        cycle_start = rng.uniform(0.0, WAIT_AFTER_REPORT, fleet.agents)
    else:
        cycle_start = np.full(fleet.agents, float(fleet.start_at))
    own_mean = np.maximum(rng.normal(fleet.probe_mean, fleet.mac_spread, fleet.agents), 0.0)
    active = np.arange(fleet.agents)
    bins = int(np.ceil(fleet.seconds))
    counts = np.zeros(bins, dtype=np.int64)
    times = []
    while cycle_start.size:
        probe = np.clip(rng.normal(own_mean[active], fleet.probe_spread), low, high)
        attempt = cycle_start + probe
        state = server_state(fleet, attempt)
        made = state == UP
        report = attempt[made] + fleet.connect
        report = report[report < fleet.seconds]
        counts += np.bincount(report.astype(np.int64), minlength=bins)[:bins]
        if keep_times:
            times.append(report)
        cycle_end = attempt + np.where(made, fleet.connect, np.where(state == SILENT, BUDGET, 0.0))
        cycle_start = cycle_end + np.where(made, WAIT_AFTER_REPORT, WAIT_OTHERWISE)
        running = cycle_start < fleet.seconds
        cycle_start, active = cycle_start[running], active[running]
    if keep_times:
        return counts, np.sort(np.concatenate(times)) if times else np.empty(0)
    return counts


def window_figures(counts, start, end):
    """Mean and busiest second of per-second counts over [start, end)."""
    part = counts[int(start):int(end)]
    if part.size == 0:
        return 0.0, 0
    return float(part.mean()), int(part.max())


def ratio(peak, mean):
    """Peak-to-mean as printed; a dash where almost nothing came."""
    return f"{peak / mean:.2f}" if mean >= 1 else "-"


def crowded_until(counts, start, end, limit):
    """End of the last whole minute in [start, end) whose busiest second
    exceeds limit, or None when there is none."""
    last = None
    minute = int(start)
    while minute + 60 <= int(end):
        if counts[minute:minute + 60].max() > limit:
            last = minute + 60
        minute += 60
    return last


@dataclass
class Window:
    name: str
    start: float
    end: float
    mean: float = 0.0
    peak: int = 0

    @property
    def peak_to_mean(self):
        return ratio(self.peak, self.mean)


def windows(fleet):
    """The run cut at each outage: before the first (after the start-up
    minute), then after each until the next begins or the run ends."""
    if not fleet.outages:
        return []
    settled = WAIT_AFTER_REPORT if fleet.start_at is None else fleet.start_at + WAIT_AFTER_REPORT
    edges = [Window("before outage 1", min(settled, fleet.seconds), fleet.outages[0].start)]
    ends = [outage.start for outage in fleet.outages[1:]] + [fleet.seconds]
    for number, (outage, until) in enumerate(zip(fleet.outages, ends), 1):
        edges.append(Window(f"after outage {number}", outage.end, until))
    for window in edges:
        window.end = max(window.start, window.end)
    return edges


def report(fleet, counts, crowded=1.5, minutes=(), out=None):
    out = out or sys.stdout
    low, high = fleet.probe_bounds()
    mean = counts.mean()
    print(f"fleet of {fleet.agents:,} agents over {duration(fleet.seconds)}, seed {fleet.seed}", file=out)
    macs = f", each Mac's own mean spread {fleet.mac_spread * 1000:g} ms" if fleet.mac_spread else ""
    print(f"probe {fleet.probe_mean * 1000:g} ms, spread {fleet.probe_spread * 1000:g} ms{macs} "
          f"(cut at {high * 1000:g} ms); connection {fleet.connect * 1000:g} ms", file=out)
    start = "spread over the first minute" if fleet.start_at is None else f"all at {clock(fleet.start_at)}"
    print(f"agents start {start}", file=out)
    for number, outage in enumerate(fleet.outages, 1):
        print(f"outage {number}: {outage.describe()}", file=out)
    print(file=out)
    print(f"{'reports a second':<20}{'from':>9}{'to':>9}{'mean':>9}{'peak':>8}{'peak/mean':>11}", file=out)
    rows = [Window("whole run", 0, fleet.seconds)] + windows(fleet)
    for row in rows:
        row.mean, row.peak = window_figures(counts, row.start, row.end)
        print(f"{row.name:<20}{clock(row.start):>9}{clock(row.end):>9}{row.mean:>9.0f}{row.peak:>8}{row.peak_to_mean:>11}",
              file=out)
    limit = crowded * mean
    if fleet.outages:
        print(f"\ncrowded minute: its busiest second above {crowded:g} x the mean ({limit:.0f} a second)", file=out)
    for row in rows[2:]:
        last = crowded_until(counts, row.start, row.end, limit)
        if last is None:
            text = "none"
        elif last + 60 > row.end:
            text = f"to the end of the window, {duration(last - row.start)} after it ended at least"
        else:
            text = f"until {duration(last - row.start)} after it ended"
        print(f"{row.name}: crowded minutes {text}", file=out)
    print(file=out)
    step = 600 if fleet.seconds <= 6 * 3600 else 3600
    print(f"every {duration(step)}:{'':<3}{'mean':>9}{'peak':>8}{'peak/mean':>11}", file=out)
    for begin in np.arange(0, fleet.seconds, step):
        part_mean, part_peak = window_figures(counts, begin, min(begin + step, fleet.seconds))
        print(f"{clock(begin):>12}{part_mean:>12.0f}{part_peak:>8}{ratio(part_peak, part_mean):>11}", file=out)
    for moment in minutes:
        print(file=out)
        print(f"the minute from {clock(moment)}, reports in each second:", file=out)
        part = counts[int(moment):int(moment) + 60]
        for first in range(0, part.size, 15):
            print("  " + " ".join(f"{n:>5}" for n in part[first:first + 15]), file=out)


def plot(fleet, counts, path, minutes=()):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = 1 + (1 if minutes else 0)
    figure = plt.figure(figsize=(8, 2.8 * panels), dpi=90)
    top = figure.add_subplot(panels, 1, 1)
    hours = np.arange(counts.size) / 3600.0
    top.plot(hours, counts, linewidth=0.3, color="tab:blue")
    top.axhline(counts.mean(), color="black", linewidth=0.8, linestyle="--",
                label=f"mean over the run, {counts.mean():,.0f}/s")
    for number, outage in enumerate(fleet.outages):
        top.axvspan(outage.start / 3600, outage.end / 3600, color="tab:red", alpha=0.25,
                    label="outage" if number == 0 else None)
    top.set_xlabel("hours into the run")
    top.set_ylabel("reports a second")
    top.set_xlim(0, fleet.seconds / 3600)
    top.set_ylim(0, counts.max() * 1.2)  # room for the legend
    top.set_title(f"{fleet.agents:,} agents: reports a second, second by second")
    top.legend(loc="upper left", fontsize="small", ncol=2)
    if minutes:
        bottom = figure.add_subplot(panels, 1, 2)
        width = 0.8 / len(minutes)
        for index, moment in enumerate(minutes):
            part = counts[int(moment):int(moment) + 60]
            bottom.bar(np.arange(part.size) + index * width, part, width=width, label=f"the minute from {clock(moment)}")
        bottom.set_title("the same, minutes picked out")
        bottom.set_xlabel("second of the minute")
        bottom.set_ylabel("reports a second")
        bottom.set_xlim(-0.5, 60)
        bottom.legend(loc="upper right", fontsize="small")
    figure.tight_layout()
    figure.savefig(path)


def seconds(text):
    """'90', '90s', '10m', '1h30m' -> seconds."""
    parts = re.fullmatch(r"(?:(\d+(?:\.\d*)?)h)?(?:(\d+(?:\.\d*)?)m)?(?:(\d+(?:\.\d*)?)s?)?", text.strip())
    if not text.strip() or not parts:
        raise argparse.ArgumentTypeError(f"not a time: {text!r} (try 90s, 10m, 1h30m)")
    h, m, s = (float(p) if p else 0.0 for p in parts.groups())
    return h * 3600 + m * 60 + s


def outage(text):
    fields = text.split(",")
    if len(fields) not in (2, 3) or (len(fields) == 3 and fields[2] not in KINDS):
        raise argparse.ArgumentTypeError(f"not an outage: {text!r} (START,LENGTH[,refused|silent])")
    return Outage(seconds(fields[0]), seconds(fields[1]), KINDS[fields[2]] if len(fields) == 3 else REFUSED)


def clock(t):
    t = int(round(t))
    return f"{t // 3600}:{t // 60 % 60:02d}:{t % 60:02d}"


def duration(t):
    t = int(round(t))
    h, m, s = t // 3600, t // 60 % 60, t % 60
    return "".join(f"{v}{u}" for v, u in ((h, "h"), (m, "m"), (s, "s")) if v) or "0s"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-n", "--agents", type=int, default=100_000)
    parser.add_argument("--length", type=seconds, default=seconds("4h"), help="simulated time (default 4h)")
    parser.add_argument("--probe", type=float, default=30, help="mean probe time, ms (default 30)")
    parser.add_argument("--probe-spread", type=float, default=10, help="its standard deviation, ms (default 10)")
    parser.add_argument("--mac-spread", type=float, default=0,
                        help="standard deviation of each Mac's own mean probe time, ms (default 0: all alike)")
    parser.add_argument("--connect", type=float, default=20, help="time to make a connection, ms (default 20)")
    parser.add_argument("--outage", type=outage, action="append", default=[],
                        help="START,LENGTH[,refused|silent] (default refused); may be repeated")
    parser.add_argument("--start-at", type=seconds, help="all agents start at this moment (default: spread over the first minute)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--crowded", type=float, default=1.5,
                        help="a minute is crowded when its busiest second exceeds this times the mean (default 1.5)")
    parser.add_argument("--minute", type=seconds, action="append", default=[],
                        help="also print (and plot) the reports in each second of the minute from this moment")
    parser.add_argument("--plot", metavar="FILE", help="draw reports a second over time into FILE (PNG)")
    args = parser.parse_args(argv)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quietly, when piped into head
    fleet = Fleet(agents=args.agents, seconds=args.length, probe_mean=args.probe / 1000,
                  probe_spread=args.probe_spread / 1000, mac_spread=args.mac_spread / 1000, connect=args.connect / 1000,
                  outages=args.outage, start_at=args.start_at, seed=args.seed)
    counts = simulate(fleet)
    report(fleet, counts, crowded=args.crowded, minutes=args.minute)
    if args.plot:
        plot(fleet, counts, args.plot, minutes=args.minute)


if __name__ == "__main__":
    main()
