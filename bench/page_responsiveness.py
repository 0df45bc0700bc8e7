#!/usr/bin/env python3
"""How quickly the web view's page answers while a fast run streams to it on a loaded machine.

Usage: bench/page_responsiveness.py --sim PATH/voltmon-sim [--ratio 100] [--seconds 30]
                                    [--every 0.25] [--burners N]

Starts as many CPU-burning processes as the machine has cores (--burners), a run of the
simulator paced at --ratio with its web view, and headless Chromium on the page. Every --every
seconds for --seconds it times the round trip of a trivial script in the page (which runs only
when the page's main thread is free). Prints the round trips' p50, p95 and max, how many did not
come back within 10 s (lost), and how many serial lines the page was told it missed.
Run by hand; its figures go into the README. Everything it starts is killed on every way out.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "browser"))
import web_view_test as harness  # noqa: E402  (the browser tests' process keeping and browser start)

LOST_AFTER_S = 10


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True, help="the voltmon-sim whose page is measured")
    parser.add_argument("--ratio", default="100", help="the run's --realtime ratio (0: flat out)")
    parser.add_argument("--seconds", type=float, default=30.0, help="how long to measure")
    parser.add_argument("--every", type=float, default=0.25, help="seconds between two round trips")
    parser.add_argument("--burners", type=int, default=os.cpu_count(), help="CPU-burning processes (default: cores)")
    parser.add_argument("--blank", action="store_true",
                        help="time an empty page instead, with the run going: the browser's own floor on this load")
    args = parser.parse_args()
    if harness.webdriver is None:
        sys.exit(f"page_responsiveness: Selenium for Python is missing ({harness.IMPORT_ERROR})")
    harness.SIM = args.sim
    harness.CHROMIUM = os.environ.get("VOLTMON_CHROMIUM") or "/usr/bin/chromium"
    harness.CHROMEDRIVER = os.environ.get("VOLTMON_CHROMEDRIVER") or "/usr/bin/chromedriver"
    harness.start_guard()
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, harness.on_ending_signal)
    profile = tempfile.mkdtemp(prefix="voltmon-chromium-")
    browser = sim = None
    try:
        for _ in range(args.burners):
            burner = subprocess.Popen(["sh", "-c", "while :; do :; done"], **harness.OWN_GROUP)
            harness.keep_group(burner.pid)
        sim = harness.Simulator("--input", "demo", "--realtime", args.ratio, "--seconds", "1e6")
        harness.COMMAND_SECONDS = LOST_AFTER_S
        browser, _ = harness.start_browser(profile)
        browser.get("about:blank" if args.blank else sim.url)
        round_trips, lost = [], 0
        end = time.monotonic() + args.seconds
        next_at = time.monotonic()
        while time.monotonic() < end:
            start = time.monotonic()
            try:
                browser.execute_script("return 1")
                round_trips.append(time.monotonic() - start)
            except Exception:
                lost += 1
            next_at += args.every
            time.sleep(max(0.0, next_at - time.monotonic()))
        shown, status = ["?", []], "(an empty page)" if args.blank else "(the page did not answer)"
        if not args.blank and lost == 0:
            shown = browser.execute_script("return [document.getElementById('serial-count').textContent, serial.missed]")
            status = browser.execute_script("return document.getElementById('status').textContent")
    finally:
        if browser is not None:
            try:
                browser.quit()
            except Exception:
                pass
        if sim is not None:
            sim.close()
        harness.kill_everything()
    ms = [1000 * r for r in round_trips]
    print(f"{'an empty page' if args.blank else 'the page'}, --realtime {args.ratio}, {args.burners} burners on {os.cpu_count()} cores, "
          f"a round trip every {args.every} s for {args.seconds} s")
    if ms:
        print(f"round trips: {len(ms)}; p50 {statistics.median(ms):.1f} ms, p95 {percentile(ms, 0.95):.1f} ms, "
              f"max {max(ms):.1f} ms; lost (no answer within {LOST_AFTER_S} s): {lost}")
    else:
        print(f"round trips: none came back; lost: {lost}")
    print(f"page: {shown[0]} received; lines it was told it missed: {shown[1]}")
    print(f"status at the end: {status}")
    return 0 if lost == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
