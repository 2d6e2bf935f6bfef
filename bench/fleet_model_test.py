#!/usr/bin/python3
"""Holds bench/fleet_model.py to what the agent's schedule gives by hand.

A report every 60 s plus the cycle's own time while the server is up;
15 s after a refusal, 15 s + the 2 s budget after a silent server. So:
no outage, N agents send N / (60 s + probe + connection) a second, spread
evenly; after an outage every agent reports within one retry period of
its end, and keeps to that quarter of every minute for hours. A new
address brings each Mac's report one settle, probe and connection after
it, early cycles at least 15 s apart, and leaves the fleet in a band as
wide as the moments of the early cycles; a wake ends every wait that fell
due during sleep. Those are the fixed schedule's (schedule=FIXED, the
agent before): the agent now draws the wait after a report that followed
a moment many Macs shared, and after an early cycle keeps the wait it cut
short (SpreadSchedule below).

Exits 77 (skipped) when numpy is missing.
"""

import contextlib
import io
import math
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import numpy as np
    import fleet_model as fm
except ImportError as missing:
    print(f"skipped: {missing} (Debian: python3-numpy, which tools/bootstrap installs)")
    sys.exit(77)


def cycle_bounds(fleet, wait):
    """Shortest and longest cycle that ends in a made connection's wait."""
    low, high = fleet.probe_bounds()
    return wait + fleet.connect + low, wait + fleet.connect + high


class NoOutage(unittest.TestCase):
    def test_mean_is_one_report_per_agent_a_cycle_spread_evenly(self):
        fleet = fm.Fleet(agents=6000, seconds=2 * 3600, schedule=fm.FIXED)
        counts = fm.simulate(fleet)
        start, end = 60, fleet.seconds
        width = end - start
        mean, peak = fm.window_figures(counts, start, end)
        # Each agent's reports are between shortest and longest cycle
        # apart, so a window of this width holds width / longest - 1 to
        # width / shortest + 1 of them: a bound, not a likelihood.
        shortest, longest = cycle_bounds(fleet, fm.WAIT_AFTER_REPORT)
        self.assertGreaterEqual(mean, fleet.agents * (width / longest - 1) / width)
        self.assertLessEqual(mean, fleet.agents * (width / shortest + 1) / width)
        self.assertAlmostEqual(mean, fleet.agents / (shortest + fleet.probe_mean), delta=fleet.agents / width)
        # Spread evenly: per-second counts are binomial about the mean
        # (about 100 here, sd 10), so no second reaches 6 sd above it.
        self.assertLess(peak, mean + 6 * math.sqrt(mean))


class AfterAnOutage(unittest.TestCase):
    # kind, the wait before the next attempt after a failed one
    CASES = [
        ("refused", fm.WAIT_OTHERWISE),
        ("silent", fm.WAIT_OTHERWISE + fm.BUDGET),
    ]

    def test_every_agent_reports_within_one_retry_period_of_the_end(self):
        for kind, retry in self.CASES:
            with self.subTest(kind=kind):
                outage = fm.Outage(start=600, length=300, kind=fm.KINDS[kind])
                fleet = fm.Fleet(agents=5000, seconds=1800, outages=[outage], schedule=fm.FIXED)
                _, times = fm.simulate(fleet, keep_times=True)
                _, high = fleet.probe_bounds()
                # The last failed attempt starts before the end; the next
                # one after the retry wait and a probe, made after the
                # connection time.
                bound = outage.end + retry + high + fleet.connect
                # No report while the server is away, but from attempts
                # begun just before it went.
                self.assertEqual(np.count_nonzero((times >= outage.start + fleet.connect) & (times < outage.end)), 0)
                first = times[(times >= outage.end) & (times < bound)]
                # Nobody reports twice within a minute: N reports are
                # all N agents.
                self.assertEqual(first.size, fleet.agents)
                # Failures spread evenly over the retry period: the last
                # comes within half a second of the bound (5000 agents
                # all missing that half second is out of reach).
                self.assertGreater(first.max(), outage.end + retry - 0.5)
                self.assertEqual(np.count_nonzero((times >= bound) & (times < outage.end + 60)), 0)


class TenMinuteOutage(unittest.TestCase):
    def test_peaks_rise_to_a_quarter_minute_and_stay_for_hours(self):
        outage = fm.Outage(start=3600, length=600)
        fleet = fm.Fleet(agents=20000, seconds=4 * 3600, outages=[outage], schedule=fm.FIXED)
        counts = fm.simulate(fleet)
        mean_before, peak_before = fm.window_figures(counts, 60, outage.start)
        self.assertLess(peak_before / mean_before, 1.5)  # 6 sd is 1.3 here
        # Every agent now reports in the same 15 s of each minute (its
        # edges blurred by a fraction of a second over the hours): 16 or
        # 17 one-second bins carry all of them.
        for start in (outage.end, fleet.seconds - 3600):
            with self.subTest(hours_after=(start - outage.end) / 3600):
                mean_after, peak_after = fm.window_figures(counts, start, start + 3600)
                self.assertGreater(peak_after / mean_after, 60 / 17)
        self.assertIsNotNone(fm.crowded_until(counts, fleet.seconds - 600, fleet.seconds, 1.5 * counts.mean()))


ROUNDING = 1e-9  # sums of seconds, compared to the same sums taken in another order


def first_after(reports, moment):
    """Each agent's first report from a cycle begun at or after its own
    moment, and whether an early cycle made it: inf and False where it
    made none."""
    later = reports.begun >= moment[reports.agent]
    agents, first = np.unique(reports.agent[later], return_index=True)
    time = np.full(moment.size, np.inf)
    early = np.zeros(moment.size, dtype=bool)
    time[agents] = reports.time[later][first]
    early[agents] = reports.early[later][first]
    return time, early


def reports_of(reports, agents):
    return reports.agent[np.isin(reports.agent, agents)], reports.time[np.isin(reports.agent, agents)]


class AddressChange(unittest.TestCase):
    # how it comes: each Mac's moment over spread seconds from T; the settle
    CASES = [
        ("all at once", 0, (1.0, 3.0)),
        ("over a minute", 60, (1.0, 3.0)),
        ("all at once, no settle spread", 0, (1.0, 1.0)),
    ]
    T = 600

    def test_each_mac_reports_one_settle_probe_and_connection_after_its_change(self):
        for name, spread, settle in self.CASES:
            with self.subTest(name):
                fleet = fm.Fleet(agents=4000, seconds=1800, settle=settle,
                                 address_changes=[fm.AddressChange(self.T, spread)], schedule=fm.FIXED)
                result = fm.run(fleet, trace=True)
                reports, change, own_settle = result.reports, result.moments.changes[0], result.moments.settles[0]
                low, high = fleet.probe_bounds()
                settled = change + own_settle
                self.assertTrue(np.all((own_settle >= settle[0]) & (own_settle <= settle[1])))
                self.assertTrue(np.all((change >= self.T) & (change <= self.T + spread)))
                # Every Mac's first report from a cycle begun after its
                # change: an early one at the settle, or one from a cycle
                # that came sooner (it saw the new address). A cycle
                # running at the change did not see it.
                first, early = first_after(reports, change)
                self.assertTrue(np.all(first <= settled + high + fleet.connect + ROUNDING))
                self.assertTrue(np.all(first[early] >= settled[early] + low + fleet.connect - ROUNDING))
                # None sooner than T + the settle; one early report per Mac.
                early_times = reports.time[reports.early]
                self.assertGreaterEqual(early_times.min(), self.T + settle[0] + fleet.connect - ROUNDING)
                self.assertLessEqual(early_times.max(), self.T + spread + settle[1] + high + fleet.connect + ROUNDING)
                self.assertEqual(np.unique(reports.agent[reports.early]).size, early_times.size)
                self.assertEqual(early_times.size, np.count_nonzero(early))
                # A Mac's regular cycle began within its settle with
                # probability settle / cycle: about 1 in 30 Macs here.
                cycle = fm.WAIT_AFTER_REPORT + fleet.connect + fleet.probe_mean
                regular = fleet.agents * np.mean(settle) / cycle
                self.assertLess(abs(fleet.agents - early.sum() - regular), 6 * math.sqrt(regular) + 1)
                # After the early cycle the usual wait runs from its end.
                began = np.full(fleet.agents, np.inf)
                began[reports.agent[reports.early]] = reports.begun[reports.early]
                after, _ = first_after(reports, np.nextafter(began, np.inf))
                gap = (after - first)[early]
                wait = fm.WAIT_AFTER_REPORT + fleet.connect
                self.assertTrue(np.all((gap >= wait + low - ROUNDING) & (gap <= wait + high + ROUNDING)))

    def test_early_cycles_begin_at_least_15_s_apart(self):
        # A second change 5 s after the first: every Mac that made an early
        # report for the first makes its next early one 15 s after it,
        # not at the second change's settle.
        fleet = fm.Fleet(agents=3000, seconds=1200,
                         address_changes=[fm.AddressChange(self.T), fm.AddressChange(self.T + 5)], schedule=fm.FIXED)
        reports = fm.run(fleet, trace=True).reports
        low, high = fleet.probe_bounds()
        agent, time = reports.agent[reports.early], reports.time[reports.early]
        order = np.lexsort((time, agent))
        agent, time = agent[order], time[order]
        twice = agent[1:] == agent[:-1]
        gaps = (time[1:] - time[:-1])[twice]
        self.assertGreater(gaps.size, fleet.agents * 0.9)
        self.assertTrue(np.all((gaps >= fm.EARLY_GAP - (high - low)) & (gaps <= fm.EARLY_GAP + (high - low))))
        self.assertLessEqual(np.bincount(agent).max(), 2)


class AddressChangeBand(unittest.TestCase):
    """An early cycle moves the Mac's place in the minute to its settle's
    end: Macs that change together report together from then on."""
    # spread, settle, 90% band (seconds of a minute), busiest second's share of the fleet
    CASES = [
        # Every Mac within the same 0.1 s (probe and connection), blurred
        # by a few tenths over an hour: one second, or two it straddles.
        (0, (1.0, 1.0), (1, 2), (0.45, 1.0)),
        # Evenly over 2 s: no second holds much more than half the fleet.
        (0, (1.0, 3.0), (2, 3), (0.4, 0.56)),
        # Moments over a whole minute: spread evenly again.
        (60, (1.0, 3.0), (50, 56), (0, 1.5 / 60)),
    ]

    def test_a_change_leaves_a_band_as_wide_as_its_moments(self):
        for spread, settle, (narrowest, widest), (least, most) in self.CASES:
            with self.subTest(spread=spread, settle=settle):
                change = fm.AddressChange(start=600, spread=spread)
                fleet = fm.Fleet(agents=20000, seconds=3 * 3600, settle=settle, address_changes=[change],
                                 schedule=fm.FIXED)
                counts = fm.simulate(fleet)
                self.assertGreater(fm.band(counts, 60, change.start), 50)
                for start in (change.start, fleet.seconds - 3600):  # at once, and for hours
                    band = fm.band(counts, start, start + 3600)
                    self.assertTrue(narrowest <= band <= widest, band)
                _, peak = fm.window_figures(counts, fleet.seconds - 3600, fleet.seconds)
                self.assertTrue(least * fleet.agents <= peak <= most * fleet.agents, peak)


class Wakes(unittest.TestCase):
    T = 900
    ASLEEP = 300
    # spread of the wakes, how long the network takes to come back
    CASES = [(0, 0), (30, 0), (0, 5), (30, 20)]

    def test_a_wait_that_fell_due_in_sleep_ends_at_wake(self):
        for spread, network_back in self.CASES:
            with self.subTest(spread=spread, network_back=network_back):
                wake = fm.Wake(self.T, spread, share=0.5, asleep=self.ASLEEP, network_back=network_back)
                fleet = fm.Fleet(agents=4000, seconds=1800, wakes=[wake])
                result = fm.run(fleet, trace=True)
                reports, woke = result.reports, result.moments.wake[0]
                low, high = fleet.probe_bounds()
                sleepers = np.flatnonzero(np.isfinite(woke))
                self.assertLess(abs(sleepers.size - fleet.agents / 2), 6 * math.sqrt(fleet.agents / 4))
                # Nothing while asleep, but from a cycle begun just before.
                agent, time = reports_of(reports, sleepers)
                self.assertEqual(np.count_nonzero((time >= wake.begins + high + fleet.connect) & (time < woke[agent])), 0)
                first, early = first_after(reports, woke)
                if not network_back:
                    # The cycle runs at once at wake.
                    self.assertTrue(np.all((first[sleepers] >= woke[sleepers] + low + fleet.connect - ROUNDING)
                                           & (first[sleepers] <= woke[sleepers] + high + fleet.connect + ROUNDING)))
                    self.assertFalse(early[sleepers].any())
                else:
                    # The cycle at wake fails at once; the network's return
                    # is an address change, reported after its settle.
                    back = result.moments.back[0][sleepers]
                    settle = result.moments.settles[0][sleepers]
                    self.assertTrue(np.all((first[sleepers] >= back + settle + low + fleet.connect - ROUNDING)
                                           & (first[sleepers] <= back + settle + high + fleet.connect + ROUNDING)))
                    self.assertTrue(early[sleepers].all())


class EventsDrawApart(unittest.TestCase):
    # Events draw from a stream of their own: until one begins, the fleet
    # sees what it saw without it.
    CASES = [
        ("an address change", dict(address_changes=[fm.AddressChange(1200, 60)])),
        ("a wake", dict(wakes=[fm.Wake(1500, 30, asleep=300, network_back=5)])),
        ("an address change to some Macs, and an outage",
         dict(address_changes=[fm.AddressChange(1200, 0, 0.3)], outages=[fm.Outage(1300, 60)])),
    ]

    def test_until_an_event_begins_the_counts_are_those_without_it(self):
        plain = fm.simulate(fm.Fleet(agents=5000, seconds=1800))
        for name, events in self.CASES:
            with self.subTest(name):
                fleet = fm.Fleet(agents=5000, seconds=1800, **events)
                begins = min(event.begins for _, event in fleet.events())
                counts = fm.simulate(fleet)
                np.testing.assert_array_equal(counts[:int(begins)], plain[:int(begins)])
                self.assertFalse(np.array_equal(counts, plain))
        past_the_end = fm.Fleet(agents=5000, seconds=1800, address_changes=[fm.AddressChange(1800)],
                                wakes=[fm.Wake(2400, asleep=300)])
        np.testing.assert_array_equal(fm.simulate(past_the_end), plain)


class SpreadSchedule(unittest.TestCase):
    """After each event the fleet is spread over the minute again within
    one cycle, no Mac waits longer than 60 s between reports while the
    server answers, and the steady state is the fixed schedule's."""
    AGENTS = 20000
    # name, events, when the fleet resumes
    EVENTS = [
        ("refused outage", dict(outages=[fm.Outage(1200, 600)]), 1800),
        ("silent outage", dict(outages=[fm.Outage(1200, 600, fm.SILENT)]), 1800),
        ("address change at once", dict(address_changes=[fm.AddressChange(1200)]), 1200),
        ("address change to 5% at once", dict(address_changes=[fm.AddressChange(1200, 0, 0.05)]), 1200),
        ("wake at once", dict(wakes=[fm.Wake(1200)]), 1200),
        ("wake at once, network back 5 s later", dict(wakes=[fm.Wake(1200, network_back=5)]), 1200),
        ("start at once, server away", dict(start_at=0, outages=[fm.Outage(0, 600)]), 600),
        ("start at once, server there", dict(start_at=0), 0),
    ]

    def test_after_every_event_the_busiest_second_is_near_the_mean(self):
        _, high = fm.Fleet().probe_bounds()
        for name, events, resume in self.EVENTS:
            with self.subTest(name):
                figures = {}
                for schedule in (fm.FIXED, fm.SPREAD):
                    # Two hours after the event: the mean over hours.
                    fleet = fm.Fleet(agents=self.AGENTS, seconds=7200 + resume, schedule=schedule, **events)
                    result = fm.run(fleet)
                    mean, peak = fm.window_figures(result.counts, resume + fm.SETTLED_AFTER, fleet.seconds)
                    figures[schedule] = peak / mean, result
                spread_ratio, spread = figures[fm.SPREAD]
                fixed_ratio, fixed = figures[fm.FIXED]
                # About 333 a second, sd 18: 1.5 times the mean is 9 sd.
                self.assertLess(spread_ratio, 1.5)
                if name != "address change to 5% at once":  # 2.4 x among 100,000, less among 20,000
                    self.assertGreater(fixed_ratio, 3)
                # Each drawn wait is no longer than 60 s: no longer gap than before.
                self.assertLessEqual(spread.longest_gap, fm.WAIT_AFTER_REPORT + high + fleet.connect + ROUNDING)
                self.assertLessEqual(spread.longest_gap, fixed.longest_gap + ROUNDING)
                # The mean moves by less than 2% over the run.
                self.assertLess(abs(spread.counts.mean() / fixed.counts.mean() - 1), 0.02)

    def test_the_steady_state_draws_nothing(self):
        # No event: every Mac draws once, after its first report (the
        # fleet may have started together), then reports 60 s plus its
        # cycle after the last. Without that draw, the fixed schedule's
        # reports exactly.
        fleet = fm.Fleet(agents=3000, seconds=1800)
        result = fm.run(fleet, trace=True)
        self.assertEqual(result.drawn, 3000)
        reports = result.reports
        order = np.lexsort((reports.time, reports.agent))
        agent, time = reports.agent[order], reports.time[order]
        later = (agent[2:] == agent[:-2])  # from each Mac's third report on
        gaps = (time[2:] - time[1:-1])[later]
        low, high = fleet.probe_bounds()
        self.assertTrue(np.all((gaps >= fm.WAIT_AFTER_REPORT + fleet.connect + low - ROUNDING)
                               & (gaps <= fm.WAIT_AFTER_REPORT + fleet.connect + high + ROUNDING)))
        first_fixed = fm.run(fm.Fleet(agents=3000, seconds=1800, first_draws=False))
        self.assertEqual(first_fixed.drawn, 0)
        np.testing.assert_array_equal(first_fixed.counts, fm.simulate(fm.Fleet(agents=3000, seconds=1800,
                                                                                schedule=fm.FIXED)))

    def test_a_mac_draws_once_per_shared_moment(self):
        # Every Mac's first report draws; after an outage every Mac's first
        # report draws again; a change to one address keeps the wait it cut
        # short and draws nothing.
        outage = fm.run(fm.Fleet(agents=3000, seconds=1800, outages=[fm.Outage(600, 300)]))
        self.assertEqual(outage.drawn, 2 * 3000)
        change = fm.run(fm.Fleet(agents=3000, seconds=1800, address_changes=[fm.AddressChange(600)]))
        self.assertEqual(change.drawn, 3000)

    def test_a_failed_early_attempt_is_retried_by_when_the_cut_wait_was_due(self):
        # Every Mac's address changes at 600 s and the server refuses from
        # 601 s to 604 s, so the early cycles (a settle of 1-3 s after the
        # change) fail. Each Mac's next report still comes no later than
        # the plain schedule's: 60 s and a cycle after the one before, but
        # for Macs whose own due time fell in the refusal.
        outage = fm.Outage(601, 3)
        fleet = fm.Fleet(agents=4000, seconds=900, address_changes=[fm.AddressChange(600)], outages=[outage])
        reports = fm.run(fleet, trace=True).reports
        _, high = fleet.probe_bounds()
        bound = fm.WAIT_AFTER_REPORT + fleet.connect + high + ROUNDING
        order = np.lexsort((reports.time, reports.agent))
        agent, time = reports.agent[order], reports.time[order]
        same = agent[1:] == agent[:-1]
        before, after = time[:-1][same], time[1:][same]
        due_in_outage = (before + bound > outage.start) & (before + fm.WAIT_AFTER_REPORT < outage.end)
        across = (before < 600) & (after > 600) & ~due_in_outage
        self.assertGreater(np.count_nonzero(across), fleet.agents * 0.9)
        self.assertLessEqual((after - before)[across].max(), bound)
        # Those whose wait was due within the 15 s retry report at that due time.
        self.assertGreater(np.count_nonzero((after - before)[across] > 50), fleet.agents * 0.1)

    def test_after_an_early_cycle_the_next_comes_when_the_cut_wait_was_due(self):
        fleet = fm.Fleet(agents=4000, seconds=1800, address_changes=[fm.AddressChange(600)])
        reports = fm.run(fleet, trace=True).reports
        low, high = fleet.probe_bounds()
        agent, time, early = reports.agent, reports.time, reports.early
        order = np.lexsort((time, agent))
        agent, time, early = agent[order], time[order], early[order]
        at = np.flatnonzero(early)
        at = at[(at > 0) & (at + 1 < agent.size)]
        at = at[(agent[at - 1] == agent[at]) & (agent[at + 1] == agent[at])]
        self.assertGreater(at.size, fleet.agents * 0.9)
        # The report after the early one comes a wait, a probe and the
        # connection after the one before it: its place in the minute.
        gap = time[at + 1] - time[at - 1]
        wait = fm.WAIT_AFTER_REPORT + fleet.connect
        self.assertTrue(np.all((gap >= wait + low - ROUNDING) & (gap <= wait + high + ROUNDING)))


def has_matplotlib():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


class CommandLine(unittest.TestCase):
    def test_prints_the_figures_and_draws_them(self):
        if not has_matplotlib():
            self.skipTest("matplotlib missing (Debian: python3-matplotlib)")
        with tempfile.TemporaryDirectory() as folder:
            picture = os.path.join(folder, "fleet.png")
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                fm.main(["-n", "3000", "--length", "40m", "--outage", "10m,5m,silent", "--minute", "30m",
                         "--plot", picture])
            with open(picture, "rb") as png:
                self.assertEqual(png.read(8), b"\x89PNG\r\n\x1a\n")
        text = out.getvalue()
        self.assertIn("outage 1: 0:10:00 for 5m, silent", text)
        self.assertRegex(text, r"after outage 1 +0:15:00 +0:40:00 +\d+ +\d+ +\d\.\d\d")
        self.assertIn("the minute from 0:30:00", text)

    def test_prints_address_changes_and_wakes(self):
        out = io.StringIO()
        with tempfile.TemporaryDirectory() as folder, contextlib.redirect_stdout(out):
            picture = ["--plot", os.path.join(folder, "fleet.png")] if has_matplotlib() else []
            fm.main(["-n", "2000", "--length", "40m", "--address-change", "10m,1m,50%", "--settle", "1,2",
                     "--wake", "30m,0,0.3", "--asleep", "2m", "--network-back", "5"] + picture)
            if picture:
                self.assertTrue(os.path.getsize(picture[1]))
        text = out.getvalue()
        for line in ["address change 1: 0:10:00, 50% of the Macs, each at a moment of its own over 1m",
                     "wake 1: 0:30:00, 30% of the Macs, all at once; asleep from 0:28:00; network back 5s after each wake",
                     "settle after an address change: drawn between 1 and 2 s for each Mac and change"]:
            self.assertIn(line, text)
        self.assertRegex(text, r"before address change 1 +0:01:00 +0:10:00 +\d+ +\d+ +\d\.\d\d +5\d\n")
        self.assertRegex(text, r"after address change 1 +0:10:00 +0:28:00 .*\n")
        self.assertRegex(text, r"after wake 1 +0:30:00 +0:40:00 .*\n")

    def test_refuses_what_is_not_an_event(self):
        for option, value in [("--address-change", "10m,1m,0"), ("--address-change", "10m,1m,150%"),
                              ("--wake", "10m,1m,1,2"), ("--settle", "3,1"), ("--address-change", "soon")]:
            with self.subTest(option=option, value=value), contextlib.redirect_stderr(io.StringIO()):
                with self.assertRaises(SystemExit) as exit:
                    fm.main([option, value])
                self.assertEqual(exit.exception.code, 2)


if __name__ == "__main__":
    unittest.main()
