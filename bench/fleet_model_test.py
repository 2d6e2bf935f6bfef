#!/usr/bin/python3
"""Holds bench/fleet_model.py to what the agent's schedule gives by hand.

A report every 60 s plus the cycle's own time while the server is up;
15 s after a refusal, 15 s + the 2 s budget after a silent server. So:
no outage, N agents send N / (60 s + probe + connection) a second, spread
evenly; after an outage every agent reports within one retry period of
its end, and keeps to that quarter of every minute for hours.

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
        fleet = fm.Fleet(agents=6000, seconds=2 * 3600)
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
                fleet = fm.Fleet(agents=5000, seconds=1800, outages=[outage])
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
        fleet = fm.Fleet(agents=20000, seconds=4 * 3600, outages=[outage])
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


class CommandLine(unittest.TestCase):
    def test_prints_the_figures_and_draws_them(self):
        try:
            import matplotlib  # noqa: F401
        except ImportError:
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


if __name__ == "__main__":
    unittest.main()
