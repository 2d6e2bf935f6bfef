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

That is the fixed schedule (--schedule fixed), the agent's before it
spread its reports. The agent's own (--schedule spread, the default)
differs after a report that followed a moment many Macs may have shared:
the agent's first report (Macs started together), the first report after
one or more failed attempts, or after a wait that ended at wake; the wait
after it is drawn in whole seconds between --spread-from (1 s) and 60 s
(--first-fixed: the wait after the first report is the fixed 60 s, as the
agent had it before). After an early cycle (below) that delivered, the
next cycle comes when the wait it cut short was due, unless that wait
followed a shared moment (then the wait is drawn; with --move-due it is
always drawn); after one that failed, the retry comes then too when that
is sooner than 15 s.

Macs can also get new addresses (--address-change): every Mac, or a share
of the fleet, at one moment or each at a moment of its own drawn evenly in
a window (as an office's Wi-Fi restarting would give). The agent then ends
its wait after a settle drawn evenly between 1 and 3 s (--settle) for each
Mac and change, and runs a cycle at once; not when a cycle has begun since
the change (it saw the new address), and never sooner than 15 s after the
Mac's last early cycle began. After the early cycle the usual wait runs
from its end. And Macs can sleep (--wake): asleep from --asleep before the
moment until each one's own wake, they run no cycle; a wait that fell due
while asleep ends at wake. With --network-back the network comes back that
long after the wake: attempts before it fail at once, and its return is an
address change like any other.

Agents start spread evenly over the first minute, or all at one moment
(--start-at). The whole fleet advances one cycle per round, as numpy
arrays, so 100,000 agents over several hours take seconds. The events
draw from a random stream of their own, so until the first of them the
cycles draw the same times as without any.

It prints reports per second over time: the mean and the busiest second,
overall, before the first event and after each one, how long after each
there are still crowded minutes (a minute whose busiest second carries
more than --crowded times the mean), and how few seconds of a minute carry
90% of its reports (the band a fleet falls into). --plot draws the same
over time. --compare prints the tables of docs/deployment.md instead: each
of the events it names under the fixed schedule, the agent's, and the
alternatives weighed against it.

usage: bench/fleet_model.py [-n AGENTS] [--length T] [--outage START,LENGTH[,refused|silent]]...
                            [--address-change T[,SPREAD[,SHARE]]]... [--settle LOW[,HIGH]]
                            [--wake T[,SPREAD[,SHARE]]]... [--asleep T] [--network-back T]
                            [--plot FILE] [--minute T]... [--schedule fixed|spread] [--spread-from T]
                            [--move-due] [--first-fixed] [--compare] (see --help)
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
EARLY_GAP = 15.0          # early cycles begin at least this far apart
SETTLE = (1.0, 3.0)       # an address change is acted on after a settle drawn in here
SPREAD_FROM = 1.0         # a drawn wait is whole seconds from this to WAIT_AFTER_REPORT
OVERDUE = 5.0             # a wait that ends this far past its deadline slept through it

FIXED, SPREAD = "fixed", "spread"  # the schedules: always 60 s after a report, or drawn after a shared moment

UP, REFUSED, SILENT = 0, 1, 2
KINDS = {"refused": REFUSED, "silent": SILENT}


@dataclass
class Outage:
    start: float
    length: float
    kind: int = REFUSED
    noun = "outage"
    since = "ended"  # its after-window starts when it has ended

    @property
    def end(self):
        return self.start + self.length

    @property
    def begins(self):
        return self.start

    @property
    def resume(self):
        return self.end

    def describe(self):
        name = "refused" if self.kind == REFUSED else "silent"
        return f"{clock(self.start)} for {duration(self.length)}, {name}"


@dataclass
class AddressChange:
    """Macs get a new routable address: each picked Mac at a moment of its
    own in [start, start + spread]."""
    start: float
    spread: float = 0.0
    share: float = 1.0
    noun = "address change"
    since = "began"

    @property
    def begins(self):
        return self.start

    @property
    def resume(self):
        return self.start

    def describe(self):
        return f"{clock(self.start)}, {which_macs(self.share)}, {when_each(self.spread)}"


@dataclass
class Wake:
    """Macs that went to sleep `asleep` before start wake, each picked Mac
    at a moment of its own in [start, start + spread]; each one's network
    comes back network_back after its wake."""
    start: float
    spread: float = 0.0
    share: float = 1.0
    asleep: float = 600.0
    network_back: float = 0.0
    noun = "wake"
    since = "began"

    @property
    def begins(self):
        return self.start - self.asleep

    @property
    def resume(self):
        return self.start

    def describe(self):
        network = f"network back {duration(self.network_back)} after each wake" if self.network_back else "network there at wake"
        return f"{clock(self.start)}, {which_macs(self.share)}, {when_each(self.spread)}; asleep from {clock(self.begins)}; {network}"


@dataclass
class Fleet:
    agents: int = 100_000
    seconds: float = 4 * 3600.0
    probe_mean: float = 0.030
    probe_spread: float = 0.010
    mac_spread: float = 0.0  # of each Mac's own mean probe time
    connect: float = 0.020
    outages: list = field(default_factory=list)
    address_changes: list = field(default_factory=list)
    wakes: list = field(default_factory=list)
    settle: tuple = SETTLE
    start_at: float = None  # None: spread over the first minute
    seed: int = 1
    schedule: str = SPREAD
    spread_from: float = SPREAD_FROM
    keep_due: bool = True  # after an early cycle that cut short a wait of the Mac's own rhythm, the next comes
                           # when that wait was due (a failed one's retry too, when sooner); drawn when False
    first_draws: bool = True  # the wait after each agent's first report is drawn; the fixed 60 s when False

    def __post_init__(self):
        self.outages = sorted(self.outages, key=lambda o: o.start)
        self.address_changes = sorted(self.address_changes, key=lambda c: c.start)
        self.wakes = sorted(self.wakes, key=lambda w: w.start)

    def probe_bounds(self):
        return 0.0, self.probe_mean + PROBE_TAIL * (self.probe_spread + self.mac_spread)

    def events(self):
        """Every outage, address change and wake, named and in order of
        when each begins."""
        named = []
        for kind in (self.outages, self.address_changes, self.wakes):
            named += [(f"{event.noun} {number}", event) for number, event in enumerate(kind, 1)]
        return sorted(named, key=lambda pair: pair[1].begins)


@dataclass
class Moments:
    """Each agent's own moments of the fleet's events: one row per event,
    one column per agent (so that a round takes whole rows); inf where an
    event passes the agent by."""
    changes: np.ndarray  # a new routable address, in order within each column
    settles: np.ndarray  # the settle after each of them
    asleep: np.ndarray   # asleep from,
    wake: np.ndarray     # until,
    back: np.ndarray     # and its network back at

    def __post_init__(self):
        finite = self.changes[np.isfinite(self.changes)]
        self.changes_within = (finite.min(), finite.max()) if finite.size else (np.inf, -np.inf)


def draw_moments(fleet):
    # A stream of its own: the cycles draw from theirs as if there were no
    # events, so a run with events matches one without until they begin.
    rng = np.random.default_rng([fleet.seed, 1])
    n = fleet.agents
    low, high = fleet.settle
    changes, settles, asleep, wake, back = [], [], [], [], []

    def picked(event):
        """Each picked agent's own moment of the event, inf for the rest."""
        chosen = rng.random(n) < event.share
        return np.where(chosen, event.start + rng.uniform(0.0, event.spread, n), np.inf)

    for change in fleet.address_changes:
        changes.append(picked(change))
        settles.append(rng.uniform(low, high, n))
    for event in fleet.wakes:
        woke = picked(event)
        asleep.append(np.where(np.isfinite(woke), event.begins, np.inf))
        wake.append(woke)
        back.append(woke + event.network_back)
        if event.network_back:
            changes.append(back[-1])
            settles.append(rng.uniform(low, high, n))

    def rows(arrays):
        return np.stack(arrays) if arrays else np.empty((0, n))

    changes, settles = rows(changes), rows(settles)
    order = np.argsort(changes, axis=0)
    return Moments(np.take_along_axis(changes, order, axis=0), np.take_along_axis(settles, order, axis=0),
                   rows(asleep), rows(wake), rows(back))


def server_state(fleet, moments):
    """UP, REFUSED or SILENT for each moment an attempt starts."""
    state = np.full(moments.shape, UP, dtype=np.int8)
    for outage in fleet.outages:
        state[(moments >= outage.start) & (moments < outage.end)] = outage.kind
    return state


def without_network(moments, active, attempt):
    """Agents woken whose network is not back yet at their attempt."""
    out = np.zeros(active.size, dtype=bool)
    for wake, back in zip(moments.wake, moments.back):
        out |= (attempt >= wake[active]) & (attempt < back[active])
    return out


def change_settled(moments, active, begun, next_start):
    """When the first address change after each agent's cycle began has
    settled; inf where there is none. A change at or before the cycle's
    start is one the cycle saw; one at or after the next start settles too
    late to matter, so a round with neither skips the work."""
    count, agents = moments.changes.shape
    first, last = moments.changes_within
    if last <= begun.min() or first >= next_start.max():
        return np.full(active.size, np.inf)
    seen = np.zeros(active.size, dtype=np.int64)
    for changes in moments.changes:
        seen += changes[active] <= begun
    at = np.minimum(seen, count - 1) * agents + active
    settled = moments.changes.ravel()[at] + moments.settles.ravel()[at]
    return np.where(seen < count, settled, np.inf)


def after_sleep(moments, active, start):
    """Cycle starts moved to the agent's wake where they fall while it
    sleeps, and which were moved."""
    moved = np.zeros(active.size, dtype=bool)
    for since, wake in zip(moments.asleep, moments.wake):
        woken = wake[active]
        asleep = (start >= since[active]) & (start < woken)
        start = np.where(asleep, woken, start)
        moved |= asleep
    return start, moved


@dataclass
class Reports:
    time: np.ndarray
    agent: np.ndarray
    begun: np.ndarray  # when the cycle that made it began
    early: np.ndarray  # made by a cycle an address change started


@dataclass
class Run:
    counts: np.ndarray  # reports in each second of [0, fleet.seconds)
    moments: Moments
    reports: Reports = None  # every report, in order of time, when traced
    longest_gap: float = 0.0  # between two reports of a Mac, with the server and the Mac's network there throughout
    drawn: int = 0  # waits drawn


def interrupted(fleet, moments, active, since, until):
    """Whether the server was away, or the Mac asleep or without its
    network, at some time in each (since, until)."""
    out = np.zeros(active.size, dtype=bool)
    for outage in fleet.outages:
        out |= (since < outage.end) & (until > outage.start)
    for asleep, back in zip(moments.asleep, moments.back):
        out |= (since < back[active]) & (until > asleep[active])
    return out


def run(fleet, trace=False):
    """The fleet's reports in each second, each agent's moments of the
    events and, with trace, every report."""
    rng = np.random.default_rng(fleet.seed)
    spread_rng = np.random.default_rng([fleet.seed, 2])  # the drawn waits: a stream of their own
    moments = draw_moments(fleet)
    low, high = fleet.probe_bounds()
    if fleet.start_at is None:
        cycle_start = rng.uniform(0.0, WAIT_AFTER_REPORT, fleet.agents)
    else:
        cycle_start = np.full(fleet.agents, float(fleet.start_at))
    own_mean = np.maximum(rng.normal(fleet.probe_mean, fleet.mac_spread, fleet.agents), 0.0)
    active = np.arange(fleet.agents)
    early = np.zeros(fleet.agents, dtype=bool)         # this cycle was started by an address change
    last_early = np.full(fleet.agents, -np.inf)       # when the agent's last early cycle began
    # Its next report may come at a moment shared with many Macs: the first
    # may (Macs started together).
    shared = np.full(fleet.agents, fleet.first_draws, dtype=bool)
    due = np.full(fleet.agents, np.inf)                # when the wait an early cycle cut short would have ended
    last_report = np.full(fleet.agents, np.nan)        # each agent's last report, by agent
    longest_gap, drawn = 0.0, 0
    bins = int(np.ceil(fleet.seconds))
    counts = np.zeros(bins, dtype=np.int64)
    traced = []
    while cycle_start.size:
        probe = np.clip(rng.normal(own_mean[active], fleet.probe_spread), low, high)
        attempt = cycle_start + probe
        state = server_state(fleet, attempt)
        state[without_network(moments, active, attempt)] = REFUSED  # no route: fails at once
        made = state == UP
        report = attempt[made] + fleet.connect
        kept = report < fleet.seconds
        report = report[kept]
        counts += np.bincount(report.astype(np.int64), minlength=bins)[:bins]
        if trace:
            traced.append((report, active[made][kept], cycle_start[made][kept], early[made][kept]))
        previous = last_report[active[made]]
        gap = report - previous[kept]
        quiet = ~np.isnan(gap) & ~interrupted(fleet, moments, active[made][kept], previous[kept], report)
        if quiet.any():
            longest_gap = max(longest_gap, float(gap[quiet].max()))
        last_report[active[made][kept]] = report
        cycle_end = attempt + np.where(made, fleet.connect, np.where(state == SILENT, BUDGET, 0.0))
        wait = np.where(made, WAIT_AFTER_REPORT, WAIT_OTHERWISE)
        keep = np.zeros(active.size, dtype=bool)
        retry_by_due = np.zeros(active.size, dtype=bool)
        if fleet.schedule == SPREAD:
            draws = spread_rng.integers(int(fleet.spread_from), int(WAIT_AFTER_REPORT) + 1, active.size)
            draw = made & (shared | early)
            if fleet.keep_due:
                # The wait the early cycle cut short followed a report of
                # the Mac's own rhythm: its end keeps that rhythm.
                keep = made & early & ~shared
                draw &= ~keep
                # A failed early attempt does not put off the report that
                # was due: retried then, when that comes before 15 s.
                retry_by_due = ~made & early & ~shared
            wait = np.where(draw, draws, wait)
            drawn += int(np.count_nonzero(draw))
            shared = ~made
        next_start = np.where(keep, np.maximum(due, cycle_end), cycle_end + wait)
        next_start = np.where(retry_by_due, np.minimum(next_start, np.maximum(due, cycle_end)), next_start)
        due = next_start
        # A settled address change ends the wait, once the cycle is over and
        # no sooner than EARLY_GAP after the last early cycle began.
        ends_wait = np.maximum(np.maximum(change_settled(moments, active, cycle_start, next_start), cycle_end),
                               last_early + EARLY_GAP)
        early = ends_wait < next_start
        next_start, woken = after_sleep(moments, active, np.where(early, ends_wait, next_start))
        early &= ~woken
        # A wait that ended at wake ended past its deadline (the model's
        # sleeps are far longer than OVERDUE).
        shared |= woken
        last_early = np.where(early, next_start, last_early)
        running = next_start < fleet.seconds
        cycle_start, active, early, last_early, shared, due = (
            next_start[running], active[running], early[running], last_early[running], shared[running], due[running])
    reports = None
    if trace:
        time, agent, begun, was_early = (np.concatenate(parts) for parts in zip(*traced))
        order = np.argsort(time, kind="stable")
        reports = Reports(time[order], agent[order], begun[order], was_early[order])
    return Run(counts, moments, reports, longest_gap, drawn)


def simulate(fleet, keep_times=False):
    """Reports in each second of [0, fleet.seconds).

    With keep_times, also returns every report's moment, sorted."""
    result = run(fleet, trace=keep_times)
    if keep_times:
        return result.counts, result.reports.time
    return result.counts


def window_figures(counts, start, end):
    """Mean and busiest second of per-second counts over [start, end)."""
    part = counts[int(start):int(end)]
    if part.size == 0:
        return 0.0, 0
    return float(part.mean()), int(part.max())


def ratio(peak, mean):
    """Peak-to-mean as printed; a dash where almost nothing came."""
    return f"{peak / mean:.2f}" if mean >= 1 else "-"


BAND_SHARE = 0.9


def band(counts, start, end):
    """The fewest seconds of a minute that carry BAND_SHARE of its reports,
    the median over the whole minutes in [start, end); None without any.
    About 54 when reports are spread evenly, the band's width when the
    fleet reports in one part of every minute."""
    start = int(start)
    whole = (int(end) - start) // 60
    minutes = counts[start:start + 60 * whole].reshape(whole, 60)
    minutes = minutes[minutes.sum(axis=1) > 0]
    if not minutes.size:
        return None
    carried = np.cumsum(-np.sort(-minutes, axis=1), axis=1)
    needed = np.argmax(carried >= BAND_SHARE * carried[:, -1:], axis=1) + 1
    return float(np.median(needed))


def band_text(counts, start, end):
    """The band as printed; a dash where almost nothing came."""
    seconds_needed = band(counts, start, end)
    if seconds_needed is None or window_figures(counts, start, end)[0] < 1:
        return "-"
    return f"{seconds_needed:g}"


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
    since: str = ""  # for a window after an event: "ended" or "began"
    mean: float = 0.0
    peak: int = 0

    @property
    def peak_to_mean(self):
        return ratio(self.peak, self.mean)


def windows(fleet):
    """The run cut at each event: before the first (after the start-up
    minute), then after each (an outage's end, an address change's or a
    wake's start) until the next begins or the run ends."""
    events = fleet.events()
    if not events:
        return []
    settled = WAIT_AFTER_REPORT if fleet.start_at is None else fleet.start_at + WAIT_AFTER_REPORT
    edges = [Window(f"before {events[0][0]}", min(settled, fleet.seconds), events[0][1].begins)]
    ends = [event.begins for _, event in events[1:]] + [fleet.seconds]
    for (name, event), until in zip(events, ends):
        edges.append(Window(f"after {name}", event.resume, until, since=event.since))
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
    events = fleet.events()
    for name, event in events:
        print(f"{name}: {event.describe()}", file=out)
    if fleet.address_changes or any(wake.network_back for wake in fleet.wakes):
        settle_low, settle_high = fleet.settle
        settle = (f"{settle_low:g} s for every Mac" if settle_low == settle_high
                  else f"drawn between {settle_low:g} and {settle_high:g} s for each Mac and change")
        print(f"settle after an address change: {settle}; early cycles at least {EARLY_GAP:g} s apart", file=out)
    print(file=out)
    print(f"{'reports a second':<24}{'from':>9}{'to':>9}{'mean':>9}{'peak':>8}{'peak/mean':>11}{'90% in':>8}", file=out)
    rows = [Window("whole run", 0, fleet.seconds)] + windows(fleet)
    for row in rows:
        row.mean, row.peak = window_figures(counts, row.start, row.end)
        print(f"{row.name:<24}{clock(row.start):>9}{clock(row.end):>9}{row.mean:>9.0f}{row.peak:>8}{row.peak_to_mean:>11}"
              f"{band_text(counts, row.start, row.end):>8}", file=out)
    print(f"90% in: the fewest seconds of a minute that carry {BAND_SHARE:.0%} of its reports "
          f"(median over the minutes; about 54 when spread evenly)", file=out)
    limit = crowded * mean
    if events:
        print(f"\ncrowded minute: its busiest second above {crowded:g} x the mean ({limit:.0f} a second)", file=out)
    for row in rows[2:]:
        last = crowded_until(counts, row.start, row.end, limit)
        if last is None:
            text = "none"
        elif last + 60 > row.end:
            text = f"to the end of the window, {duration(last - row.start)} after it {row.since} at least"
        else:
            text = f"until {duration(last - row.start)} after it {row.since}"
        print(f"{row.name}: crowded minutes {text}", file=out)
    print(file=out)
    step = 600 if fleet.seconds <= 6 * 3600 else 3600
    print(f"every {duration(step)}:{'':<3}{'mean':>9}{'peak':>8}{'peak/mean':>11}{'90% in':>8}", file=out)
    for begin in np.arange(0, fleet.seconds, step):
        end = min(begin + step, fleet.seconds)
        part_mean, part_peak = window_figures(counts, begin, end)
        print(f"{clock(begin):>12}{part_mean:>12.0f}{part_peak:>8}{ratio(part_peak, part_mean):>11}"
              f"{band_text(counts, begin, end):>8}", file=out)
    for moment in minutes:
        print(file=out)
        print(f"the minute from {clock(moment)}, reports in each second:", file=out)
        part = counts[int(moment):int(moment) + 60]
        for first in range(0, part.size, 15):
            print("  " + " ".join(f"{n:>5}" for n in part[first:first + 15]), file=out)


# The events docs/deployment.md compares, each at 1:00:00 of a 4-hour run
# of 100,000 Macs: (name, the fleet's events, when the fleet resumes).
HOUR = 3600.0
SCENARIOS = [
    ("10-minute outage, refused", dict(outages=[Outage(HOUR, 600)]), HOUR + 600),
    ("10-minute outage, silent", dict(outages=[Outage(HOUR, 600, SILENT)]), HOUR + 600),
    ("address change, every Mac at once", dict(address_changes=[AddressChange(HOUR)]), HOUR),
    ("address change, every Mac over a minute", dict(address_changes=[AddressChange(HOUR, 60)]), HOUR),
    ("address change, 5% of the Macs at once", dict(address_changes=[AddressChange(HOUR, 0, 0.05)]), HOUR),
    ("wake at one moment (asleep 10 minutes)", dict(wakes=[Wake(HOUR)]), HOUR),
    ("the same, network back 5 s after the wake", dict(wakes=[Wake(HOUR, network_back=5)]), HOUR),
    ("start at one moment, server away for 10 minutes", dict(start_at=0, outages=[Outage(0, 600)]), 600),
    ("start at one moment, server there", dict(start_at=0), 0),
]
# The schedules compared: (name, Fleet fields).
SCHEDULES = [
    ("fixed (before)", dict(schedule=FIXED)),
    ("drawn 1-60 s, also after an early cycle", dict(schedule=SPREAD, keep_due=False)),
    ("drawn 15-60 s, also after an early cycle", dict(schedule=SPREAD, spread_from=15.0, keep_due=False)),
    ("drawn 1-60 s, due time kept, first report's wait fixed (the agent before)",
     dict(schedule=SPREAD, first_draws=False)),
    ("drawn 1-60 s, due time kept after an early cycle (after)", dict(schedule=SPREAD)),
    ("drawn 15-60 s, due time kept", dict(schedule=SPREAD, spread_from=15.0)),
]
SETTLED_AFTER = 120.0  # the busiest second is judged from this long after the event on


@dataclass
class Outcome:
    """What one schedule makes of one event."""
    peak_to_mean: float  # busiest second over the mean, from SETTLED_AFTER after the event to the run's end
    crowded_for: float   # crowded minutes end this long after the event (inf: to the run's end; 0: none)
    extra: float         # reports per Mac from the event on, over the same fleet without it
    mean: float          # over the whole run
    longest_gap: float   # between two reports of a Mac while the server answers
    drawn: float         # drawn waits per Mac


def outcome(fleet, resume, plain, crowded=1.5):
    result = run(fleet)
    counts = result.counts
    mean, peak = window_figures(counts, resume + SETTLED_AFTER, fleet.seconds)
    last = crowded_until(counts, resume, fleet.seconds, crowded * counts.mean())
    crowded_for = 0.0 if last is None else (np.inf if last + 60 > fleet.seconds else last - resume)
    extra = (counts[int(resume):].sum() - plain[int(resume):].sum()) / fleet.agents
    return Outcome(peak / mean, crowded_for, extra, float(counts.mean()), result.longest_gap,
                   result.drawn / fleet.agents)


def compare(agents=100_000, length=4 * HOUR, seed=1, out=None):
    """Every SCENARIO under every SCHEDULE: prints one table of each figure."""
    out = out or sys.stdout
    results = {}
    for schedule, fields in SCHEDULES:
        plain = run(Fleet(agents=agents, seconds=length, seed=seed, **fields)).counts
        for scenario, events, resume in SCENARIOS:
            fleet = Fleet(agents=agents, seconds=length, seed=seed, **fields, **events)
            results[scenario, schedule] = outcome(fleet, resume, plain)
    figures = [
        ("busiest second / mean, from 2 minutes after the event on", lambda o: f"{o.peak_to_mean:.2f}"),
        ("crowded minutes (busiest second above 1.5 x the run's mean) last", lambda o: crowded_text(o.crowded_for)),
        ("extra reports per Mac from the event on", lambda o: f"{o.extra:+.2f}"),
        ("mean a second over the 4 hours", lambda o: f"{o.mean:,.0f}"),
        ("longest time between a Mac's reports while the server answers, s", lambda o: f"{o.longest_gap:.2f}"),
        ("waits drawn per Mac", lambda o: f"{o.drawn:.2f}"),
    ]
    names = [name for name, _ in SCHEDULES]
    print(f"{agents:,} Macs over {duration(length)}, seed {seed}; each event at 1:00:00 unless it is a start", file=out)
    for title, text in figures:
        print(f"\n{title}\n", file=out)
        print("| event | " + " | ".join(names) + " |", file=out)
        print("| --- |" + " --- |" * len(names), file=out)
        for scenario, _, _ in SCENARIOS:
            print(f"| {scenario} | " + " | ".join(text(results[scenario, name]) for name in names) + " |", file=out)
    return results


def crowded_text(after):
    if after == 0:
        return "none"
    if np.isinf(after):
        return "to the end"
    return duration(after)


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
    for number, change in enumerate(fleet.address_changes):
        top.axvspan(change.start / 3600, (change.start + max(change.spread, 60)) / 3600, color="tab:green", alpha=0.3,
                    label="address change" if number == 0 else None)
    for number, wake in enumerate(fleet.wakes):
        top.axvspan(wake.begins / 3600, (wake.start + wake.spread) / 3600, color="tab:gray", alpha=0.25,
                    label="asleep" if number == 0 else None)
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


def share(text):
    """'30%' or '0.3' -> 0.3, a share of the fleet above 0 and at most 1."""
    try:
        value = float(text[:-1]) / 100 if text.endswith("%") else float(text)
    except ValueError:
        value = None
    if value is None or not 0 < value <= 1:
        raise argparse.ArgumentTypeError(f"not a share of the fleet: {text!r} (try 30% or 0.3)")
    return value


def spread_event(kind, usage):
    """A parser for T[,SPREAD[,SHARE]] into a kind of event."""
    def parse(text):
        fields = text.split(",")
        if len(fields) > 3:
            raise argparse.ArgumentTypeError(f"not {usage}: {text!r}")
        return kind(seconds(fields[0]), seconds(fields[1]) if len(fields) > 1 else 0.0,
                    share(fields[2]) if len(fields) > 2 else 1.0)
    return parse


def settle(text):
    """'1,3' -> (1.0, 3.0); '1' -> (1.0, 1.0)."""
    fields = [seconds(part) for part in text.split(",")]
    if len(fields) not in (1, 2) or fields[0] > fields[-1]:
        raise argparse.ArgumentTypeError(f"not a settle: {text!r} (LOW[,HIGH], LOW at most HIGH)")
    return fields[0], fields[-1]


def which_macs(part):
    return "every Mac" if part == 1 else f"{part:.0%} of the Macs"


def when_each(spread):
    return "all at once" if spread == 0 else f"each at a moment of its own over {duration(spread)}"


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
    parser.add_argument("--address-change", type=spread_event(AddressChange, "an address change"), action="append",
                        default=[], metavar="T[,SPREAD[,SHARE]]",
                        help="Macs get a new address at T, each at a moment of its own in [T, T+SPREAD] (default 0); "
                             "SHARE of them (30%% or 0.3; default all); may be repeated")
    parser.add_argument("--settle", type=settle, default=SETTLE, metavar="LOW[,HIGH]",
                        help="an address change ends the wait after a settle drawn between LOW and HIGH, "
                             "or LOW for all (default 1,3)")
    parser.add_argument("--wake", type=spread_event(Wake, "a wake"), action="append", default=[],
                        metavar="T[,SPREAD[,SHARE]]",
                        help="Macs asleep since --asleep before T wake, each at a moment of its own in [T, T+SPREAD]; "
                             "SHARE of them (default all); may be repeated")
    parser.add_argument("--asleep", type=seconds, default=Wake.asleep,
                        help="how long before T the Macs of a --wake went to sleep (default 10m)")
    parser.add_argument("--network-back", type=seconds, default=Wake.network_back,
                        help="the network comes back this long after each wake (default 0: there at wake)")
    parser.add_argument("--start-at", type=seconds, help="all agents start at this moment (default: spread over the first minute)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--schedule", choices=(FIXED, SPREAD), default=SPREAD,
                        help="fixed: 60 s after every report (the agent before); spread (default): after a cycle "
                             "many Macs may have shared, the wait after a report is drawn")
    parser.add_argument("--spread-from", type=seconds, default=SPREAD_FROM,
                        help="a drawn wait is whole seconds from this to 60 (default 1)")
    parser.add_argument("--move-due", dest="keep_due", action="store_false",
                        help="after an early cycle, draw the next wait (default: the next cycle comes when the wait "
                             "it cut short was due, unless that wait followed a shared moment)")
    parser.add_argument("--first-fixed", dest="first_draws", action="store_false",
                        help="the wait after each agent's first report is the fixed 60 s (default: drawn, as after "
                             "any moment many Macs may have shared)")
    parser.add_argument("--compare", action="store_true",
                        help="print the before/after tables of docs/deployment.md (every event, every schedule)")
    parser.add_argument("--crowded", type=float, default=1.5,
                        help="a minute is crowded when its busiest second exceeds this times the mean (default 1.5)")
    parser.add_argument("--minute", type=seconds, action="append", default=[],
                        help="also print (and plot) the reports in each second of the minute from this moment")
    parser.add_argument("--plot", metavar="FILE", help="draw reports a second over time into FILE (PNG)")
    args = parser.parse_args(argv)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quietly, when piped into head
    if args.compare:
        compare(agents=args.agents, length=args.length, seed=args.seed)
        return
    for wake in args.wake:
        wake.asleep, wake.network_back = args.asleep, args.network_back
    fleet = Fleet(agents=args.agents, seconds=args.length, probe_mean=args.probe / 1000,
                  probe_spread=args.probe_spread / 1000, mac_spread=args.mac_spread / 1000, connect=args.connect / 1000,
                  outages=args.outage, address_changes=args.address_change, wakes=args.wake, settle=args.settle,
                  start_at=args.start_at, seed=args.seed, schedule=args.schedule, spread_from=args.spread_from,
                  keep_due=args.keep_due, first_draws=args.first_draws)
    counts = simulate(fleet)
    report(fleet, counts, crowded=args.crowded, minutes=args.minute)
    if args.plot:
        plot(fleet, counts, args.plot, minutes=args.minute)


if __name__ == "__main__":
    main()
