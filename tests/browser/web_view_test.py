#!/usr/bin/env python3
"""The web view in a real browser: headless Chromium driven through chromedriver opens the
page of a running voltmon-sim --web and checks what a person would see and do there.

Usage: web_view_test.py --sim PATH/voltmon-sim [unittest names...]
Exits 77 (skipped) with the reason when no browser can run here: Chromium, chromedriver or
Selenium missing, or the browser failing to start.
"""
import argparse
import atexit
import base64
import ctypes
import faulthandler
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
import zlib

SKIPPED = 77
SIM = None
CHROMIUM = None
CHROMEDRIVER = None
PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web", "page")

# Every call into the browser has a bound, and so has the whole test: well within ctest's
# timeout (180 s), a stuck page or browser fails the test with a message naming what was waited
# for, and leaves nothing running.
COMMAND_SECONDS = 30  # one WebDriver command (a script, a click, a page load)
TEST_SECONDS = 150    # the whole test process

try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException, WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.remote.remote_connection import RemoteConnection
except ImportError as error:  # reported by main()
    webdriver = None
    IMPORT_ERROR = error


# ---- what the tests start, and how it ends ---------------------------------------------------
# Chromium, chromedriver and the simulator each run in a process group of their own (Chromium
# in chromedriver's), which is killed on every way out: the end of a test, an exception, a
# signal (Ctrl-C, ctest's SIGTERM), the test's own time limit and the process's exit. Against a
# SIGKILL (ctest's timeout), a guard process outside this process's tree kills them once this
# process is gone. A few helpers of Chromium's (its crash handler) start sessions of their own:
# they are found by the unique profile folder on their command line.

class Kept:
    """The process groups and profile folders of what this process started."""
    groups = set()
    profiles = set()
    guard = None  # the pipe to the guard process


def _libc_prctl():
    try:
        return ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None


_PRCTL = _libc_prctl()
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # In the child between fork and exec: a SIGKILL when this process ends, however it ends.
    if _PRCTL:
        _PRCTL(PR_SET_PDEATHSIG, signal.SIGKILL)


# Keywords for subprocess.Popen: a session (and so a process group) of its own, killed with us.
OWN_GROUP = {"start_new_session": True, "preexec_fn": _die_with_parent}


def _tell_guard(line):
    if Kept.guard is not None:
        try:
            os.write(Kept.guard, (line + "\n").encode())
        except OSError:
            pass


def keep_group(pid):
    Kept.groups.add(pid)
    _tell_guard(f"group {pid}")


def keep_profile(path):
    Kept.profiles.add(path)
    _tell_guard(f"profile {path}")


def _pids_naming(profiles):
    """Processes whose command line names one of the profile folders."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if any(p.encode() in cmdline for p in profiles):
            found.append(int(entry))
    return found


def _kill_all(groups, profiles):
    for group in list(groups):
        try:
            os.killpg(group, signal.SIGKILL)
        except OSError:
            pass
    for pid in _pids_naming(profiles):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def kill_group(group):
    """Kills a group this process started, and forgets it."""
    _kill_all([group], [])
    Kept.groups.discard(group)
    _tell_guard(f"gone {group}")


def kill_everything():
    _kill_all(Kept.groups, Kept.profiles)
    Kept.groups.clear()


def start_guard():
    """A process outside this one's tree that kills what it was told of once this one is gone."""
    read_end, write_end = os.pipe()
    first = os.fork()
    if first == 0:
        try:
            os.close(write_end)
            os.setsid()
            if os.fork() != 0:
                os._exit(0)  # the guard is reparented: a kill of this process's tree misses it
            groups, profiles, pending = set(), set(), b""
            while True:
                chunk = os.read(read_end, 4096)
                if not chunk:
                    break
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    kind, _, value = line.decode().partition(" ")
                    if kind == "group":
                        groups.add(int(value))
                    elif kind == "gone":
                        groups.discard(int(value))
                    elif kind == "profile":
                        profiles.add(value)
            _kill_all(groups, profiles)
        finally:
            os._exit(0)
    os.close(read_end)
    os.waitpid(first, 0)
    Kept.guard = write_end


def on_ending_signal(number, frame):
    kill_everything()
    os._exit(128 + number)


def start_watchdog():
    def give_up():
        sys.stderr.write(f"\ngave up: the test ran longer than {TEST_SECONDS} s; where it stood:\n")
        faulthandler.dump_traceback(all_threads=True)
        kill_everything()
        os._exit(1)
    timer = threading.Timer(TEST_SECONDS, give_up)
    timer.daemon = True
    timer.start()


# ---- the browser -----------------------------------------------------------------------------

def chromium_options(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1280,1000", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return options


class OwnGroupService(Service if webdriver else object):
    """chromedriver in a process group of its own, known from the moment it exists."""

    def _start_process(self, path):
        super()._start_process(path)
        keep_group(self.process.pid)


def start_browser(profile, downloads=None):
    """Headless Chromium and its driver; (the driver, the process group they run in)."""
    options = chromium_options(profile)
    if downloads:
        options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                                  "download.prompt_for_download": False})
    keep_profile(profile)
    # A WebDriver command's answer is waited for a little longer than the browser's own
    # bounds, so that those report first; a browser that answers nothing fails it all the same.
    RemoteConnection.set_timeout(COMMAND_SECONDS + 15)
    service = OwnGroupService(executable_path=CHROMEDRIVER, popen_kw=dict(OWN_GROUP))
    try:
        browser = webdriver.Chrome(service=service, options=options)
    except BaseException:
        if service.process:
            kill_group(service.process.pid)
        raise
    browser.set_page_load_timeout(COMMAND_SECONDS)
    browser.set_script_timeout(COMMAND_SECONDS)
    return browser, service.process.pid


def wait_for(what, condition, timeout=30.0, every=0.05):
    """Polls `condition` until it returns something true; fails the test after `timeout` s."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"gave up waiting for {what} after {timeout} s")
        time.sleep(every)


def read_png_rgb(path):
    """(width, height, RGB bytes) of an 8-bit RGB PNG without interlacing, as voltmon-sim writes."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, width, height = 8, b"", 0, 0
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height = int.from_bytes(body[0:4], "big"), int.from_bytes(body[4:8], "big")
            assert body[8] == 8 and body[9] == 2 and body[12] == 0, "expected 8-bit RGB, not interlaced"
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw, stride, out = zlib.decompress(idat), width * 3, bytearray()
    previous = bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - 3] if i >= 3 else 0
            up = previous[i]
            corner = previous[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        out += line
        previous = line
    return width, height, bytes(out)


class Simulator:
    """voltmon-sim --web 0 running alongside, with its outputs in a folder of its own."""

    def __init__(self, *args):
        self.dir = tempfile.mkdtemp(prefix="voltmon-web-")
        self.err_path = os.path.join(self.dir, "err.txt")
        with open(self.err_path, "wb") as err:
            self.process = subprocess.Popen([SIM, "--web", "0", "--serial", os.path.join(self.dir, "serial.txt"),
                                             "--json", os.path.join(self.dir, "run.json"), *args],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                            **OWN_GROUP)
        keep_group(self.process.pid)
        self.url = wait_for("the web view's address", self._address)
        self.base, self.token = self.url.split("/?t=")

    def _address(self):
        if self.process.poll() is not None:
            raise AssertionError(f"voltmon-sim ended early: {self.stderr()}")
        found = re.search(r"web view on (http://\S+)", self.stderr())
        return found and found.group(1)

    def path(self, name):
        return os.path.join(self.dir, name)

    def stderr(self):
        return open(self.err_path, encoding="utf-8", errors="replace").read()

    def virtual_seconds(self):
        """Virtual time from the run's first status event, read without a browser."""
        with urllib.request.urlopen(f"{self.base}/events?t={self.token}", timeout=COMMAND_SECONDS) as stream:
            for line in stream:
                if line.startswith(b"data: {\"t\":") and b"\"cycles\"" in line:
                    return json.loads(line[6:])["t"]
        raise AssertionError("the stream ended without a status")

    def steps(self):
        """The steps of the run as its --json summary names them, once it has ended."""
        return [s["step"] for s in json.load(open(self.path("run.json")))["runs"][0]["steps"]]

    def wait(self, what):
        try:
            return self.process.wait(timeout=COMMAND_SECONDS)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"voltmon-sim did not end within {COMMAND_SECONDS} s of {what}") from None

    def interrupt(self):
        """Ctrl-C, as a person ends the run; returns its exit status."""
        self.process.send_signal(signal.SIGINT)
        return self.wait("Ctrl-C")

    def close(self):
        if self.process.returncode is None:  # not yet reaped: its group is still its own
            kill_group(self.process.pid)
            self.process.wait()
        Kept.groups.discard(self.process.pid)
        shutil.rmtree(self.dir, ignore_errors=True)


class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.profile = tempfile.mkdtemp(prefix="voltmon-chromium-")
        self.downloads = os.path.join(self.profile, "downloads")
        self.sims = []
        self.addCleanup(shutil.rmtree, self.profile, True)
        try:
            self.browser, group = start_browser(self.profile, self.downloads)
        except WebDriverException as error:
            # A driver that runs but did not answer within Selenium's own wait is a machine too
            # busy, not one without a browser: that fails, as any other wait that ran out.
            if "Can not connect to the Service" in str(error.msg):
                raise AssertionError(f"chromedriver started but did not answer: {error.msg}") from None
            self.skipTest(f"headless Chromium cannot start here: {error.msg}")
        self.addCleanup(kill_group, group)
        self.addCleanup(self.quit_browser)

    def quit_browser(self):
        try:
            self.browser.quit()  # bounded by the command timeout; the group is killed after it anyway
        except Exception:
            pass
        for sim in self.sims:
            sim.close()

    def simulate(self, *args):
        sim = Simulator(*args)
        self.sims.append(sim)
        return sim

    def open_page(self, url):
        self.get(url)
        wait_for("the stream to connect", lambda: self.js("return document.getElementById('status').dataset.state")
                 == "connected")

    def get(self, url):
        try:
            self.browser.get(url)
        except Exception as error:
            raise AssertionError(f"the browser did not load {url} within {COMMAND_SECONDS} s: {error}") from None

    def js(self, script, *args):
        """The script's value; a page that does not answer within the bound fails the test."""
        try:
            return self.browser.execute_script(script, *args)
        except Exception as error:
            what = " ".join(script.split())[:100]
            raise AssertionError(f"the page did not run `{what}` within {COMMAND_SECONDS} s: {error}") from None

    def status(self):
        return self.js("return document.getElementById('status').textContent")

    def virtual_seconds_shown(self):
        return float(re.search(r"([0-9.]+) s virtual", self.status()).group(1))

    def serial_lines(self):
        """The lines the monitor holds (what scrolling its box shows), oldest first."""
        return self.js("return keptLines().map(lineText)")

    def lines_received(self):
        """The lines the tab has received, the ones its box no longer holds among them."""
        return self.js("return serial.received")

    def first_line_received(self):
        """The first line of what the tab has received (and would download), or None."""
        return self.js("const c = serial.chunks[0]; return c ? new TextDecoder().decode(c).split('\\r\\n')[0] : null")

    def serial_rows_in_sight(self):
        return self.js("return [...document.querySelectorAll('#serial-window div')].map(d => d.textContent)")

    def frames_shown(self):
        return int(self.js("return document.getElementById('panel').dataset.frame || '0'"))

    def message(self):
        return self.js("return document.getElementById('message').textContent")

    def value(self, selector):
        return self.js("return document.querySelector(arguments[0]).value", selector)

    def canvas_rgb(self):
        return self.js("""
            const c = document.getElementById('panel');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let s = '';
            for (let i = 0; i < d.length; i += 4) s += String.fromCharCode(d[i], d[i + 1], d[i + 2]);
            return [c.width, c.height, btoa(s)];""")

    def element(self, selector):
        try:
            return self.browser.find_element(By.CSS_SELECTOR, selector)
        except Exception as error:
            raise AssertionError(f"no {selector} on the page within {COMMAND_SECONDS} s: {error}") from None

    def click(self, element_id):
        self.element(f"#{element_id}").click()

    def type_into(self, selector, text):
        """Replaces a field's text as a hand at the keyboard does."""
        field = self.element(selector)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE)
        if text:
            field.send_keys(text)


class PanelOnTheCanvas(BrowserTest):
    def test_canvas_pixels_equal_the_panels_picture_of_the_same_frame(self):
        for theme, scale, gap in (("yellow-blue", 4, 1), ("blue", 2, 0), ("white", 3, 2)):
            with self.subTest(theme=theme, scale=scale, gap=gap):
                screen_dir = tempfile.mkdtemp(prefix="voltmon-screen-")
                screen = os.path.join(screen_dir, "end.png")
                try:
                    # A steady input: once the trace has filled, every frame is the same picture,
                    # so whatever instant the pause takes effect at (even within a frame's
                    # transfer), the picture at the end is the frame the canvas shows.
                    sim = self.simulate("--input", "const:1.2", "--realtime", "25", "--theme", theme,
                                        "--scale", str(scale), "--gap", str(gap), "--screen", screen)
                    self.open_page(sim.url)
                    # 128 cycles fill the trace with the steady input.
                    wait_for("the trace to fill", lambda: self.frames_shown() > 160, timeout=40)
                    self.click("pause")
                    wait_for("the run to pause", lambda: "paused" in self.status())
                    frames = int(re.search(r"(\d+) frames", self.status()).group(1))
                    wait_for("the canvas to show the last frame", lambda: self.frames_shown() == frames)
                    width, height, rgb = self.canvas_rgb()
                    self.assertEqual(sim.interrupt(), 130)
                    png_width, png_height, png = read_png_rgb(screen)
                    self.assertEqual((width, height), (png_width, png_height))
                    canvas = base64.b64decode(rgb)
                    differing = sum(1 for i in range(0, len(png), 3) if canvas[i:i + 3] != png[i:i + 3])
                    self.assertEqual(differing, 0, f"{differing} pixels differ from the --screen picture")
                    lit = len(set(png[i:i + 3] for i in range(0, len(png), 3)))
                    self.assertGreaterEqual(lit, 2, "the picture shows something")
                finally:
                    shutil.rmtree(screen_dir, ignore_errors=True)


class SerialAndControls(BrowserTest):
    def last_volts(self):
        for line in reversed(self.serial_lines()):
            found = re.search(r"计算最终电压: ([0-9.]+)V$", line)
            if found:
                return float(found.group(1))
        return None

    def power_ups_after_the_first(self):
        """The calibration lines that follow a report line in the box: however many lines the
        box has let go, each is a power-up after the first."""
        lines = self.serial_lines()
        first_report = next((i for i, l in enumerate(lines) if l.startswith("原始ADC值: ")), len(lines))
        return sum(1 for l in lines[first_report:] if l.startswith("零点校准值: "))

    def test_slider_to_1v2_after_a_grounded_start_then_unplugging_stops_the_lines(self):
        sim = self.simulate("--input", "const:0", "--realtime", "5")
        self.open_page(sim.url)
        wait_for("the calibration line", lambda: (self.first_line_received() or "").startswith("零点校准值: "))
        wait_for("report lines", lambda: self.last_volts() is not None)
        self.assertEqual(self.last_volts(), 0.0)
        # Moving the slider as a hand would: input events while it moves, change when let go.
        self.js("""const s = document.getElementById('volts-slider');
                   for (const v of ['0.4', '0.8', '1.2']) { s.value = v; s.dispatchEvent(new Event('input')); }
                   s.dispatchEvent(new Event('change'));""")
        self.assertEqual(self.js("return document.getElementById('volts').value"), "1.2")
        # The filter settles on the reading of 1.2 V at the pin: 1.1615 V reported.
        wait_for("report lines near 1.1615 V", lambda: abs((self.last_volts() or 0) - 1.1615) < 0.0005, timeout=30)
        wait_for("the status to name the input", lambda: "input const:1.2" in self.status())

        self.element("input[name=host][value=unplugged]").click()
        wait_for("the host to be unplugged", lambda: "host unplugged" in self.status())
        # The cable went out at or before this instant. The lines the host had by then reach the
        # page with the frames that follow them, before any later status: once the page shows a
        # second more of virtual time, they are all in.
        # (Counted as received, not as the box holds them: a slow test may see the box full.)
        unplugged = self.virtual_seconds_shown()
        wait_for("a second of virtual time after the unplug", lambda: self.virtual_seconds_shown() > unplugged + 1)
        count = self.lines_received()
        wait_for("virtual time to go on", lambda: self.virtual_seconds_shown() > unplugged + 4)
        self.assertEqual(self.lines_received(), count, "no lines while the cable is out")

        self.element("input[name=host][value=reading]").click()
        wait_for("lines again once plugged in", lambda: self.lines_received() > count + 3)

        self.get("about:blank")  # the last tab closed: the run goes on
        before = sim.virtual_seconds()
        wait_for("virtual time to go on with no tab open", lambda: sim.virtual_seconds() > before + 2)
        self.assertEqual(sim.interrupt(), 130)
        self.assertEqual(sim.steps(), ["set-input: const:1.2", "host: unplug", "host: open"])

    def test_download_holds_the_stream_byte_for_byte(self):
        sim = self.simulate("--input", "const:1.2", "--realtime", "5")
        self.open_page(sim.url)
        wait_for("report lines", lambda: len(self.serial_lines()) > 5)
        self.click("serial-download")
        saved = os.path.join(self.downloads, "voltmon-serial.txt")
        wait_for("the download", lambda: os.path.exists(saved) and os.path.getsize(saved) > 0)
        self.assertEqual(sim.interrupt(), 130)
        downloaded, stream = open(saved, "rb").read(), open(sim.path("serial.txt"), "rb").read()
        self.assertTrue(downloaded.startswith("零点校准值: ".encode()), downloaded[:40])
        self.assertTrue(downloaded.endswith(b"V\r\n"), downloaded[-40:])
        self.assertEqual(stream[:len(downloaded)], downloaded, "the tab's bytes are the start of the stream")

    def test_power_cycle_brings_a_fresh_calibration_line_and_the_touch_ends_the_run(self):
        sim = self.simulate("--input", "const:0", "--realtime", "5")
        self.open_page(sim.url)
        wait_for("report lines", lambda: self.last_volts() is not None)
        self.assertEqual(self.power_ups_after_the_first(), 0)
        self.click("power-cycle")
        wait_for("a fresh calibration line", lambda: self.power_ups_after_the_first() == 1, timeout=30)
        wait_for("report lines after it", lambda: self.serial_lines()[-1].startswith("原始ADC值: "))
        # The boot-loader touch: the device restarts into its USB boot loader and the run ends.
        self.click("usb-touch-1200")
        wait_for("the run to end", lambda: sim.process.poll() is not None, timeout=30)
        self.assertEqual(sim.process.returncode, 4, sim.stderr())
        wait_for("the page to say so", lambda: "run ended" in self.status())
        self.assertEqual(sim.steps(), ["power-cycle: off 0.1 s", "host: touch-1200"])


class EvilPage(http.server.BaseHTTPRequestHandler):
    """A page of another origin that knows the run's address and even its token."""
    target = ""

    def do_GET(self):
        body = f"""<!doctype html><title>another site</title><script>
            const target = {json.dumps(EvilPage.target)};
            const [base, token] = target.split('/?t=');
            window.results = {{}};
            const post = (mode, type) => fetch(base + '/input?t=' + token, {{method: 'POST', mode,
                headers: {{'Content-Type': type}}, body: JSON.stringify({{kind: 'const', volts: 3.3}})}})
              .then(r => r.type + ':' + r.status, e => 'blocked');
            Promise.all([post('no-cors', 'text/plain'), post('cors', 'application/json')]).then(r => {{
              window.results.posts = r;
              const events = new EventSource(base + '/events?t=' + token);
              events.onmessage = events.onopen = () => {{ window.results.stream = 'open'; }};
              events.onerror = () => {{ window.results.stream = window.results.stream || 'refused'; events.close(); }};
            }});
            </script>""".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Refusals(BrowserTest):
    def test_requests_without_the_token_or_from_another_origin_change_nothing(self):
        sim = self.simulate("--input", "const:0", "--realtime", "5")
        self.open_page(sim.url)
        # From the page's own origin, but without the token, or with a wrong one.
        statuses = self.js("""
            const body = JSON.stringify({kind: 'const', volts: 3.3}), headers = {'Content-Type': 'application/json'};
            return Promise.all(['/input', '/input?t=0123456789abcdef0123456789abcdef', '/events', '/']
              .map((path, i) => fetch(path, i < 2 ? {method: 'POST', headers, body} : {}).then(r => r.status)));""")
        self.assertEqual(statuses, [403, 403, 403, 403])

        EvilPage.target = sim.url
        evil = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EvilPage)
        threading.Thread(target=evil.serve_forever, daemon=True).start()
        try:
            self.get(f"http://127.0.0.1:{evil.server_port}/")
            results = wait_for("the other page's attempts", lambda: self.js(
                "return window.results && window.results.stream && window.results")
            )
        finally:
            evil.shutdown()
        # The opaque no-cors POST reached the server and was refused there; the JSON one was
        # stopped at its preflight; the stream was refused.
        self.assertEqual(results["posts"], ["opaque:0", "blocked"])
        self.assertEqual(results["stream"], "refused")
        self.open_page(sim.url)
        wait_for("the status", lambda: "input" in self.status())
        self.assertIn("input const:0", self.status())
        self.assertEqual(sim.interrupt(), 130)
        self.assertEqual(json.load(open(sim.path("run.json")))["runs"][0]["steps"], [], "no command reached the run")


class ControlsFollowTheRun(BrowserTest):
    def test_a_field_being_changed_keeps_what_was_typed_while_the_status_streams(self):
        sim = self.simulate("--input", "const:0", "--realtime", "5")
        self.open_page(sim.url)
        wait_for("the ratio shown", lambda: self.value("#ratio") == "5")
        self.type_into("#ratio", "50")
        self.js("document.querySelector('#input-kind').value = 'sine';"
                "document.querySelector('#input-kind').dispatchEvent(new Event('change'))")
        self.type_into(".kind[data-kind=sine] input[name=mean]", "2")
        # The hand moves on (to the Set button, as a click there does first): the fields keep
        # what it typed through many statuses, each naming the old ratio and input.
        self.click("serial-lines")
        seconds = self.virtual_seconds_shown()
        wait_for("a second of statuses", lambda: self.virtual_seconds_shown() > seconds + 1)
        self.assertEqual(self.value("#ratio"), "50")
        self.assertEqual(self.value("#input-kind"), "sine")
        self.assertEqual(self.value(".kind[data-kind=sine] input[name=mean]"), "2")
        self.assertIn("of ×5 ", self.status())

        self.click("apply-ratio")
        wait_for("the run at the new ratio", lambda: "of ×50 " in self.status())
        self.click("apply-input")
        wait_for("the run with the new input", lambda: "input sine:2,1.2,0.5" in self.status())
        self.assertEqual(self.message(), "")
        # Applied, the fields follow the run again; Escape drops what was typed.
        self.type_into("#ratio", "7")
        self.element("#ratio").send_keys(Keys.ESCAPE)
        wait_for("the run's ratio back in the field", lambda: self.value("#ratio") == "50")
        self.assertEqual(sim.interrupt(), 130)
        self.assertEqual(sim.steps(), ["set-input: sine:2,1.2,0.5"])

    def test_the_input_controls_show_the_demo_signal_until_another_input_is_set(self):
        sim = self.simulate("--input", "demo", "--realtime", "5")
        self.open_page(sim.url)
        wait_for("the status", lambda: "input demo" in self.status())
        shown = lambda: self.js("""const kind = document.getElementById('input-kind');
            return [kind.selectedOptions[0].textContent,
                    [...document.querySelectorAll('.kind')].filter(d => !d.hidden).map(d => d.dataset.kind)]""")
        wait_for("the controls to name the demo signal", lambda: shown()[0].startswith("demo"))
        self.assertEqual(shown()[1], [], "no fields of another kind of signal")
        self.js("document.querySelector('#input-kind').value = 'const';"
                "document.querySelector('#input-kind').dispatchEvent(new Event('change'))")
        self.js("""const s = document.getElementById('volts-slider');
                   s.value = '1.2'; s.dispatchEvent(new Event('input')); s.dispatchEvent(new Event('change'));""")
        wait_for("the run on the constant input", lambda: "input const:1.2" in self.status())
        self.assertEqual(shown(), ["constant", ["const"]])
        self.assertEqual(self.value("#volts"), "1.2")
        self.assertEqual(sim.interrupt(), 130)


class FakeRun(http.server.BaseHTTPRequestHandler):
    """The page as voltmon-sim serves it, with event streams written by the test: the n-th
    connection to /events gets streams[n] (the last one for any later), then is closed, or held
    open until the case ends. A control is answered with `refusal` (status, text)."""
    streams = []
    served = 0
    refusal = (409, "")
    hold = threading.Event()

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/events":
            return self.stream()
        names = {"/": ("index.html", "text/html"), "/app.js": ("app.js", "text/javascript"),
                 "/style.css": ("style.css", "text/css")}
        if path not in names:
            return self.send_error(404)
        name, kind = names[path]
        self.answer(200, kind, open(os.path.join(PAGE_DIR, name), "rb").read())

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        status, text = FakeRun.refusal
        self.answer(status, "text/plain", (text + "\n").encode())

    def answer(self, status, kind, body):
        self.send_response(status)
        self.send_header("Content-Type", kind + "; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def stream(self):
        index = min(FakeRun.served, len(FakeRun.streams) - 1)
        FakeRun.served += 1
        events, then = FakeRun.streams[index]
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        out = "retry: 50\n\n"
        for name, data in events:
            out += f"event: {name}\ndata: {json.dumps(data)}\n\n"
        self.wfile.write(out.encode())
        self.wfile.flush()
        if then == "hold":
            FakeRun.hold.wait(TEST_SECONDS)
        self.close_connection = True

    def log_message(self, *args):
        pass


def fake_line_text(n):
    return f"原始ADC值: {n}  零点校准后ADC值: {n}  卡尔曼滤波后ADC: {n}.00  计算最终电压: 0.0000V"


def fake_batch(first, count, lost=0):
    lines = [{"t": n * 0.075, "bytes": base64.b64encode((fake_line_text(n) + "\r\n").encode()).decode(), "volts": 0.0}
             for n in range(first, first + count)]
    return ("serial", {"first": first, "lost": lost, "lines": lines})


HELLO = ("hello", {"scale": 4, "gap": 1, "controls": []})


class PageAlone(BrowserTest):
    """The page against streams written here, for what a run cannot be made to do on cue."""

    def serve(self, streams):
        """Serves the page with these streams until the case ends; its address."""
        FakeRun.streams, FakeRun.served, FakeRun.refusal = streams, 0, (409, "")
        FakeRun.hold.clear()
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeRun)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        self.addCleanup(FakeRun.hold.set)
        return f"http://127.0.0.1:{server.server_port}/?t=0"

    def test_a_tab_that_fell_behind_by_any_number_of_lines_says_so_and_shows_no_line_twice(self):
        gap = lambda n: f"… {n} {'line' if n == 1 else 'lines'} not shown (this tab fell behind)"
        cases = (
            ("the server tells of one line lost", [([HELLO, fake_batch(0, 3), fake_batch(4, 2, lost=1)], "hold")],
             [0, 1, 2, gap(1), 4, 5]),
            ("the stream comes back one line on", [([HELLO, fake_batch(0, 3)], "close"),
                                                   ([HELLO, fake_batch(4, 2)], "hold")],
             [0, 1, 2, gap(1), 4, 5]),
            ("the stream comes back 250 lines on", [([HELLO, fake_batch(0, 3)], "close"),
                                                    ([HELLO, fake_batch(253, 1)], "hold")],
             [0, 1, 2, gap(250), 253]),
            ("the stream comes back with lines the tab has", [([HELLO, fake_batch(0, 3)], "close"),
                                                              ([HELLO, fake_batch(1, 4)], "hold")],
             [0, 1, 2, 3, 4]),
        )
        for name, streams, expected in cases:
            with self.subTest(name):
                self.get(self.serve(streams))
                expected = [fake_line_text(n) if isinstance(n, int) else n for n in expected]
                wait_for(f"{len(expected)} lines", lambda: len(self.serial_lines()) >= len(expected))
                wait_for("the last stream", lambda: FakeRun.served >= len(streams))
                self.assertEqual(self.serial_lines(), expected)
                self.get("about:blank")
                FakeRun.hold.set()

    def test_a_burst_longer_than_the_box_keeps_its_newest_lines_in_order(self):
        self.get(self.serve([([HELLO, fake_batch(0, 2500), fake_batch(2500, 700)], "hold")]))
        wait_for("the count of lines", lambda: self.js("return document.getElementById('serial-count').textContent")
                 == "3200 lines")
        lines = wait_for("the box's lines", lambda: (lambda shown: len(shown) == 1000 and shown)(self.serial_lines()))
        self.assertEqual(lines, [fake_line_text(n) for n in range(2200, 3200)])
        # The box follows: the rows in sight are the newest lines, the last one at the bottom.
        rows = [r for r in self.serial_rows_in_sight() if r]
        self.assertGreaterEqual(len(rows), 10)
        self.assertEqual(rows, lines[-len(rows):])
        self.assertTrue(self.js("const b = document.getElementById('serial-lines');"
                                "return b.scrollTop + b.clientHeight >= b.scrollHeight - 1"), "scrolled to the bottom")
        # Scrolled to the top, the box shows the oldest lines it holds.
        self.js("document.getElementById('serial-lines').scrollTop = 0")
        wait_for("the oldest lines in sight", lambda: self.serial_rows_in_sight()[0] == lines[0])
        self.assertEqual(self.serial_rows_in_sight()[:10], lines[:10])

    def test_an_empty_or_impossible_value_and_a_refused_control_say_why(self):
        status = {"t": 1.0, "cycles": 1, "frames": 1, "paused": False, "ratio": 5, "achieved": 5.0,
                  "host": "reading", "input": "const:0", "ended": False}
        hello = ("hello", {"scale": 4, "gap": 1, "controls": ["input", "pause", "resume", "ratio", "power-cycle"]})
        self.open_page(self.serve([([hello, ("status", status)], "hold")]))
        wait_for("the ratio shown", lambda: self.value("#ratio") == "5")
        cases = (
            ("#ratio", "", "apply-ratio", "the real-time ratio (0: flat out): empty; it takes a number from 0 to 10000"),
            ("#ratio", "20000", "apply-ratio",
             "the real-time ratio (0: flat out): 20000 is out of range; it takes a number from 0 to 10000"),
            ("#ratio", "-1", "apply-ratio",
             "the real-time ratio (0: flat out): -1 is out of range; it takes a number from 0 to 10000"),
            (".kind[data-kind=sine] input[name=hz]", "0", "apply-input",
             "sine hz: 0 is out of range; it takes a number from 0.001 to 1000"),
            (".kind[data-kind=ramp] input[name=seconds]", "", "apply-input",
             "ramp seconds: empty; it takes a number from 0.001 to 10000000"),
            ("#volts", "4", None, "the input: 4 is out of range; it takes a number from 0 to 3.3"),
        )
        for selector, text, button, message in cases:
            with self.subTest(field=selector, text=text):
                kind = re.search(r"data-kind=(\w+)", selector)
                self.js("const k = document.querySelector('#input-kind'); k.value = arguments[0];"
                        "k.dispatchEvent(new Event('change'))", kind.group(1) if kind else "const")
                self.type_into(selector, text)
                if button:
                    self.click(button)
                else:
                    self.element(selector).send_keys(Keys.ENTER)
                wait_for(f"the page to say why {text!r} is refused", lambda: self.message() == message)
        # What the run refuses, the page says in the run's words.
        FakeRun.refusal = (409, "power-cycle: the run has ended")
        self.click("power-cycle")
        wait_for("the page to say why the power cycle is refused",
                 lambda: self.message() == "power-cycle: the run has ended")

    def test_the_chinese_labels_fall_back_to_the_fonts_debians_cjk_packages_install(self):
        self.get(self.serve([([HELLO], "hold")]))
        families = self.js("""return ['body', '#serial-lines'].map(
            s => getComputedStyle(document.querySelector(s)).fontFamily.split(',').map(f => f.trim().replace(/"/g, '')))""")
        fonts = {"body": ("Noto Sans CJK SC", "WenQuanYi Zen Hei", "Droid Sans Fallback"),
                 "serial lines": ("Noto Sans Mono CJK SC", "WenQuanYi Zen Hei", "Droid Sans Fallback")}
        for (where, wanted), names in zip(fonts.items(), families):
            with self.subTest(where):
                for font in wanted:
                    self.assertTrue(any(n.startswith(font) for n in names), f"{font} not among {names}")
                self.assertIn(names[-1], ("sans-serif", "monospace"), "a generic family last")


class NothingLeftBehind(unittest.TestCase):
    """A browser test killed as ctest kills one at its timeout (SIGKILL), or ended by Ctrl-C or
    SIGTERM, leaves no Chromium, no chromedriver and no simulator running."""

    def test_a_killed_or_interrupted_browser_test_leaves_nothing_running(self):
        for number in (signal.SIGKILL, signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signal.Signals(number).name):
                folder = tempfile.mkdtemp(prefix="voltmon-held-")
                self.addCleanup(shutil.rmtree, folder, True)
                started = os.path.join(folder, "started.json")
                with open(os.path.join(folder, "out.txt"), "wb") as out:
                    held = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--sim", SIM,
                                             "--hold-for-kill", started], stdout=out, stderr=out, **OWN_GROUP)
                keep_group(held.pid)
                try:
                    what = wait_for("the held test's browser and run", lambda: self.started(started, held))
                    held.send_signal(number)  # that process alone, not its group
                    held.wait(timeout=COMMAND_SECONDS)
                finally:
                    kill_group(held.pid)
                wait_for("Chromium and chromedriver to be gone", lambda: not _pids_naming([what["profile"]]))
                for pid in (what["sim"], what["driver"]):
                    wait_for(f"process {pid} to be gone", lambda: not alive(pid))

    @staticmethod
    def started(path, held):
        if held.poll() is not None:
            raise AssertionError(f"the held test ended by itself with {held.returncode}")
        try:
            return json.load(open(path))
        except (OSError, ValueError):
            return None


def alive(pid):
    """Whether the process runs (a zombie no longer does)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def hold_for_kill(path):
    """A browser on a run's page, as in a test, until this process is ended from outside."""
    profile = tempfile.mkdtemp(prefix="voltmon-chromium-")
    sim = Simulator("--input", "const:0", "--realtime", "5")
    browser, group = start_browser(profile)
    browser.get(sim.url)
    with open(path + ".part", "w") as f:
        json.dump({"profile": profile, "sim": sim.process.pid, "driver": group}, f)
    os.rename(path + ".part", path)
    threading.Event().wait(TEST_SECONDS)  # ended long before, from outside
    return 1


def main():
    global SIM, CHROMIUM, CHROMEDRIVER
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True, help="the voltmon-sim to test")
    parser.add_argument("tests", nargs="*", help="unittest names (default: all)")
    parser.add_argument("--hold-for-kill", metavar="FILE", help=argparse.SUPPRESS)  # for NothingLeftBehind
    args = parser.parse_args()
    SIM = args.sim
    if webdriver is None:
        print(f"SKIPPED: Selenium for Python is not installed ({IMPORT_ERROR}); scripts/setup.sh installs it")
        return SKIPPED
    CHROMIUM = os.environ.get("VOLTMON_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    CHROMEDRIVER = os.environ.get("VOLTMON_CHROMEDRIVER") or shutil.which("chromedriver")
    if not CHROMIUM or not CHROMEDRIVER:
        print("SKIPPED: no Chromium or chromedriver on PATH (or in VOLTMON_CHROMIUM / VOLTMON_CHROMEDRIVER); "
              "scripts/setup.sh installs them")
        return SKIPPED
    global PAGE_DIR
    PAGE_DIR = os.environ.get("VOLTMON_PAGE_DIR") or PAGE_DIR
    start_guard()
    atexit.register(kill_everything)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, on_ending_signal)
    start_watchdog()
    if args.hold_for_kill:
        return hold_for_kill(args.hold_for_kill)
    loader = unittest.defaultTestLoader
    module = sys.modules[__name__]
    suite = loader.loadTestsFromNames(args.tests, module) if args.tests else loader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        for test, reason in result.skipped:
            print(f"SKIPPED: {test.id()}: {reason}")
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
