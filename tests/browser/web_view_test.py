#!/usr/bin/env python3
"""The web view in a real browser: headless Chromium driven through chromedriver opens the
page of a running voltmon-sim --web and checks what a person would see and do there.

Usage: web_view_test.py --sim PATH/voltmon-sim [unittest names...]
Exits 77 (skipped) with the reason when no browser can run here: Chromium, chromedriver or
Selenium missing, or the browser failing to start.
"""
import argparse
import base64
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

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError as error:  # reported by main()
    webdriver = None
    IMPORT_ERROR = error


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


def start_browser(profile, downloads=None):
    options = chromium_options(profile)
    if downloads:
        options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                                  "download.prompt_for_download": False})
    return webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)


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
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        self.url = wait_for("the web view's address", self._address, timeout=20)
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
        with urllib.request.urlopen(f"{self.base}/events?t={self.token}", timeout=10) as stream:
            for line in stream:
                if line.startswith(b"data: {\"t\":") and b"\"cycles\"" in line:
                    return json.loads(line[6:])["t"]
        raise AssertionError("the stream ended without a status")

    def steps(self):
        """The steps of the run as its --json summary names them, once it has ended."""
        return [s["step"] for s in json.load(open(self.path("run.json")))["runs"][0]["steps"]]

    def interrupt(self):
        """Ctrl-C, as a person ends the run; returns its exit status."""
        self.process.send_signal(signal.SIGINT)
        return self.process.wait(timeout=30)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.profile = tempfile.mkdtemp(prefix="voltmon-chromium-")
        self.downloads = os.path.join(self.profile, "downloads")
        self.sims = []
        try:
            self.browser = start_browser(self.profile, self.downloads)
        except WebDriverException as error:
            shutil.rmtree(self.profile, ignore_errors=True)
            self.skipTest(f"headless Chromium cannot start here: {error.msg}")
        self.browser.set_script_timeout(30)

    def tearDown(self):
        self.browser.quit()
        for sim in self.sims:
            sim.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def simulate(self, *args):
        sim = Simulator(*args)
        self.sims.append(sim)
        return sim

    def open_page(self, sim):
        self.browser.get(sim.url)
        wait_for("the stream to connect", lambda: self.js("return document.getElementById('status').dataset.state")
                 == "connected")

    def js(self, script, *args):
        return self.browser.execute_script(script, *args)

    def status(self):
        return self.js("return document.getElementById('status').textContent")

    def virtual_seconds_shown(self):
        return float(re.search(r"([0-9.]+) s virtual", self.status()).group(1))

    def serial_lines(self):
        return self.js("return [...document.querySelectorAll('#serial-lines div')].map(d => d.textContent)")

    def frames_shown(self):
        return int(self.js("return document.getElementById('panel').dataset.frame || '0'"))

    def canvas_rgb(self):
        return self.js("""
            const c = document.getElementById('panel');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let s = '';
            for (let i = 0; i < d.length; i += 4) s += String.fromCharCode(d[i], d[i + 1], d[i + 2]);
            return [c.width, c.height, btoa(s)];""")

    def click(self, element_id):
        self.browser.find_element(By.ID, element_id).click()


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
                    self.open_page(sim)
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

    def test_slider_to_1v2_after_a_grounded_start_then_unplugging_stops_the_lines(self):
        sim = self.simulate("--input", "const:0", "--realtime", "5")
        self.open_page(sim)
        wait_for("the calibration line", lambda: any(l.startswith("零点校准值: ") for l in self.serial_lines()))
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

        self.browser.find_element(By.CSS_SELECTOR, "input[name=host][value=unplugged]").click()
        wait_for("the host to be unplugged", lambda: "host unplugged" in self.status())
        time.sleep(0.5)  # lines already on their way
        count = len(self.serial_lines())
        seconds = self.virtual_seconds_shown()
        wait_for("virtual time to go on", lambda: self.virtual_seconds_shown() > seconds + 3)
        self.assertEqual(len(self.serial_lines()), count, "no lines while the cable is out")

        self.browser.find_element(By.CSS_SELECTOR, "input[name=host][value=reading]").click()
        wait_for("lines again once plugged in", lambda: len(self.serial_lines()) > count + 3)

        self.browser.get("about:blank")  # the last tab closed: the run goes on
        before = sim.virtual_seconds()
        wait_for("virtual time to go on with no tab open", lambda: sim.virtual_seconds() > before + 2)
        self.assertEqual(sim.interrupt(), 130)
        self.assertEqual(sim.steps(), ["set-input: const:1.2", "host: unplug", "host: open"])

    def test_download_holds_the_stream_byte_for_byte(self):
        sim = self.simulate("--input", "const:1.2", "--realtime", "5")
        self.open_page(sim)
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
        self.open_page(sim)
        wait_for("report lines", lambda: self.last_volts() is not None)
        calibrations = lambda: sum(1 for l in self.serial_lines() if l.startswith("零点校准值: "))
        self.assertEqual(calibrations(), 1)
        self.click("power-cycle")
        wait_for("a fresh calibration line", lambda: calibrations() == 2, timeout=30)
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
        self.open_page(sim)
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
            self.browser.get(f"http://127.0.0.1:{evil.server_port}/")
            results = wait_for("the other page's attempts", lambda: self.js(
                "return window.results && window.results.stream && window.results")
            )
        finally:
            evil.shutdown()
        # The opaque no-cors POST reached the server and was refused there; the JSON one was
        # stopped at its preflight; the stream was refused.
        self.assertEqual(results["posts"], ["opaque:0", "blocked"])
        self.assertEqual(results["stream"], "refused")
        self.open_page(sim)
        wait_for("the status", lambda: "input" in self.status())
        self.assertIn("input const:0", self.status())
        self.assertEqual(sim.interrupt(), 130)
        self.assertEqual(json.load(open(sim.path("run.json")))["runs"][0]["steps"], [], "no command reached the run")


def main():
    global SIM, CHROMIUM, CHROMEDRIVER
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True, help="the voltmon-sim to test")
    parser.add_argument("tests", nargs="*", help="unittest names (default: all)")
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
