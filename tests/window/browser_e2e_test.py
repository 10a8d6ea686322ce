#!/usr/bin/env python3
"""End-to-end tests of the window shown by a browser: the program serves the control page on
127.0.0.1 and opens it as a browser's app window; Debian's Chromium, driven through ChromeDriver,
shows the page and the tests work it as a user would.

Usage:
  browser_e2e_test.py linux BIN SRC [ARTIFACT_DIR]
      BIN -browser, with a stand-in `chromium` first in PATH that writes down how it was started.
  browser_e2e_test.py wine EXE SRC STAND_IN_EXE [ARTIFACT_DIR]
      The Windows program under Wine (WINEPREFIX from the environment), started without options,
      with STAND_IN_EXE placed where the program looks for Microsoft Edge.

In both, the stand-in is where the program's browser would be: the test reads the address from
what it wrote down, and connects Chromium on Linux to the program.
"""
import glob
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_e2e_test as w  # noqa: E402  (the WebDriver client and the page actions)

MODE = BIN = SRC = STAND_IN = None
CHROMIUM = "/usr/bin/chromium"
EDGE_APP_PATH = r"HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe"


def windows_path(path):
    """The Windows name of a Linux path, through Wine's Z: drive."""
    return "Z:" + path.replace("/", "\\")


class BrowserApp(w.App):
    """The program serving its window, and a Chromium session showing it."""

    def __init__(self, home, args=()):
        self.home = home
        self.args = list(args)
        self.session = None
        self.log = tempfile.NamedTemporaryFile(prefix="marlin-browser-", suffix=".log",
                                               delete=False)
        self.record = os.path.join(home, "browser-started.txt")
        if os.path.exists(self.record):
            os.unlink(self.record)  # an earlier program's
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   MARLIN_STAND_IN_LOG=self.record if MODE == "linux" else windows_path(self.record))
        if MODE == "linux":
            bin_dir = os.path.join(home, "bin")
            os.makedirs(bin_dir, exist_ok=True)
            stand_in = os.path.join(bin_dir, "chromium")
            with open(stand_in, "w") as f:
                f.write(f"#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done "
                        f"> '{self.record}.tmp' && mv '{self.record}.tmp' '{self.record}'\n")
            os.chmod(stand_in, 0o755)
            env["PATH"] = bin_dir + os.pathsep + env["PATH"]
            # The program opens its window only where there is a display; the stand-in draws
            # nothing, so any name does.
            env.setdefault("DISPLAY", ":99")
            command = [BIN, "-browser"] + self.args
        else:
            command = ["wine", BIN] + self.args
        self.program = subprocess.Popen(command, env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        start_new_session=True)
        self.pid = self.program.pid
        self.driver = None
        try:
            self._start_browser()
        except BaseException:
            self.dump_log()
            self.quit()
            raise

    def started_with(self):
        """The browser's arguments, as the stand-in wrote them down."""
        text = w.read_text(self.record)
        if not text:
            return None
        if MODE == "linux":
            return text.splitlines()
        # The stand-in writes its whole command line; the program quotes as Windows does.
        return shlex.split(text.strip().replace("\\", "/"))[1:]

    def _start_browser(self):
        args = w.wait_for("the program to start a browser", self.started_with, timeout=120)
        self.browser_args = args
        url = next(a[len("--app="):] for a in args if a.startswith("--app="))
        self.url = url
        self.port = w.free_port()
        self.driver = subprocess.Popen(["chromedriver", f"--port={self.port}"],
                                       stdout=self.log, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        w.wait_for("ChromeDriver", self._driver_ready, timeout=30)
        profile = os.path.join(self.home, "chromium-profile")
        reply = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "goog:chromeOptions": {"binary": CHROMIUM, "args": [
                "--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=360,420",
                # A container or chroot may have no /dev/shm of its own, and in a chroot the
                # driver reaches the browser through a pipe but not its debugging port.
                "--disable-dev-shm-usage", "--remote-debugging-pipe",
                f"--user-data-dir={profile}", "--no-first-run"]}}}})
        self.session = reply["sessionId"]
        self.cmd("POST", "/url", {"url": url})
        w.wait_for("the page", lambda: self.js("return document.readyState === 'complete' && "
                                               "typeof window.pollStatus === 'function';"))

    def running(self):
        return self.program.poll() is None

    def close_page(self):
        """Closes the browser, as the user closes the app window."""
        if self.session:
            try:
                self.cmd("DELETE", "")
            except (AssertionError, OSError):
                pass
            self.session = None

    def dump_log(self):
        sys.stderr.write(f"--- program and driver log:\n{self.output()[-8000:]}\n--- end\n")

    def quit(self):
        self.close_page()
        if self.driver:
            self.driver.terminate()
            try:
                self.driver.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
            self.driver = None
        if self.running():
            try:
                self.program.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.program.pid, signal.SIGKILL)
                self.program.wait()
        if os.path.exists(self.log.name):
            os.unlink(self.log.name)


class BrowserWindowTest(w.PageActions, unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="marlin-browser-test-")
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)
        if MODE == "wine":
            # The Windows program remembers its settings in the Wine prefix's %APPDATA%, which
            # outlives each test: every test starts without them, as on Linux with its own home.
            pattern = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", "*", "AppData",
                                   "Roaming", "marlin-bundler", "settings.json")
            for settings in glob.glob(pattern):
                os.unlink(settings)
        self.app = BrowserApp(self.home)

    def tearDown(self):
        self.app.quit()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, *parts):
        """A path as the program takes it."""
        path = os.path.join(*parts)
        return path if MODE == "linux" else windows_path(path)

    def test_app_window_and_page(self):
        app = self.app
        args = app.browser_args
        self.assertRegex(app.url, r"^http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{32}$")
        self.assertIn("--window-size=360,420", args)
        profile = [a for a in args if a.startswith("--user-data-dir=")]
        self.assertEqual(len(profile), 1, args)
        self.assertIn("marlin-bundler", profile[0])
        self.assertEqual(app.cmd("GET", "/title"), "Marlin Bundler")
        # The token went into a cookie, and the address no longer holds it.
        self.assertEqual(app.cmd("GET", "/url"), app.url.split("?")[0])
        self.assertEqual(app.js("return document.cookie;"), "", "the cookie is HttpOnly")
        self.assertEqual(app.text("#statusTxt"), "Ready")
        status = self.status()
        self.assertFalse(status["isRunning"])
        self.assertTrue(status["logs"][0].endswith("] 🌐 Starting Native Marlin Bundler Mini GUI..."))
        # Calls that do not decode are rejected with the program's text, as in the built-in
        # window.
        rejected = app.js_async("const done = arguments[0];"
                                "window.startPackingGo('a', 'b', '500', 0, 1)"
                                ".then(r => done(['resolved', r]), e => done(['rejected', e.message]));")
        self.assertEqual(rejected, ["rejected", "startPackingGo: argument 3 is not a 64-bit integer"])
        # Without the cookie nothing is answered, even from the page's own origin.
        refused = app.js_async("const done = arguments[0];"
                               "fetch('/call/getStatus', {method: 'POST', body: '[]', "
                               "credentials: 'omit'}).then(r => done(r.status), e => done(-1));")
        self.assertEqual(refused, 403)
        self.screenshot("browser-window.png")

    def test_missing_folder_is_reported_by_its_field(self):
        app = self.app
        missing = self.path(self.tmp, "no such folder")
        self.start(missing, self.path(self.tmp, "parts"))
        w.wait_for("the field's message", lambda: app.text("#inputDirError"), timeout=30)
        self.assertEqual(app.text("#inputDirError"), "The source folder does not exist: " + missing)

    def test_run_to_done_and_close(self):
        app = self.app
        out = os.path.join(self.tmp, "parts")
        self.start(self.path(SRC, "examples", "library"), self.path(out), verify=True)

        def finished():
            status = self.status()
            if status["isRunning"] or not status["statusMessage"]:
                return False
            self.assertTrue(status["statusMessage"].startswith("Done — completed in "),
                            "\n".join([status["statusMessage"]] + status["logs"]))
            return True

        w.wait_for("the run to finish", finished, timeout=300, interval=0.25)
        w.wait_for("the results",
                   lambda: app.js("return !document.getElementById('results').hidden;"),
                   timeout=30)
        self.assertIn("1 part", app.text("#resultsParts"))
        self.assertIn("6 songs", app.text("#resultsParts"))
        self.assertIn("· verified", app.text("#resultsParts"))
        w.check_parts(out, 6, "NKM")
        self.screenshot("browser-window-done.png")
        # Closing the window with no run going on ends the program.
        app.close_page()
        w.wait_for("the program to end", lambda: not app.running(), timeout=60)
        self.assertEqual(app.program.returncode, 0)
        self.assertNotIn("Window closed during a run", app.output())
        # The settings were remembered where the program keeps them.
        app.quit()
        self.app = BrowserApp(self.home)
        self.assertEqual(self.app.prop("#outputDir", "value"), self.path(out))

    def start_long_run(self):
        big = os.path.join(self.tmp, "big")
        w.make_big_library(big, 1500)
        out = os.path.join(self.tmp, "parts")
        self.start(self.path(big), self.path(out), size_mb=1, level=9)
        w.wait_for("two parts", lambda: len(w.part_names(out)) >= 2, timeout=300, interval=0.05)
        return out

    def test_stop_button_keeps_what_was_finished(self):
        app = self.app
        out = self.start_long_run()
        w.wait_for("the Stop button", lambda: app.text("#startBtn") == "Stop", timeout=30)
        # Closing the page now would ask first (the browser shows its own words for it).
        self.assertEqual(self.unload_is_questioned(), True)
        app.click("#startBtn")
        w.wait_for("the question", lambda: not app.prop("#confirmStop", "hidden"), timeout=10)
        app.click("#confirmStopBtn")
        w.wait_for("the run to stop", lambda: not self.status()["isRunning"], timeout=120)
        summary = self.status()["summary"]
        self.assertEqual(summary["outcome"], "stopped")
        kept = sorted(os.listdir(out))
        self.assertEqual(kept, sorted(w.part_names(out)))
        self.assertEqual(len(kept), len(summary["parts"]))
        w.check_parts(out, -1, "NKM")
        w.wait_for("the page to show what was kept",
                   lambda: "Stopped" in app.text("#resultsParts"), timeout=10)
        self.assertTrue(app.running())
        self.assertEqual(self.unload_is_questioned(), False)

    def unload_is_questioned(self):
        """Whether the page would ask before it is closed: it cancels the unload."""
        return self.app.js("const e = new Event('beforeunload', {cancelable: true});"
                           "window.dispatchEvent(e); return e.defaultPrevented;")

    def test_closing_the_window_during_a_run_stops_it(self):
        app = self.app
        out = self.start_long_run()
        self.assertTrue(self.status()["isRunning"])
        app.close_page()
        w.wait_for("the program to end", lambda: not app.running(), timeout=180)
        log = app.output()
        self.assertIn("⛔ Window closed during a run: stopping it and cleaning up...", log)
        self.assertIn("⛔ Packing stopped.", log.split("Window closed during a run")[-1])
        kept = sorted(os.listdir(out))
        self.assertTrue(kept and kept == sorted(w.part_names(out)), kept)
        self.assertLess(len(kept), 40, "the run was not stopped")
        w.check_parts(out, -1, "NKM")


def main():
    global MODE, BIN, SRC, STAND_IN
    if len(sys.argv) < 4 or sys.argv[1] not in ("linux", "wine"):
        sys.exit(__doc__)
    MODE = sys.argv[1]
    BIN, SRC = os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    rest = sys.argv[4:]
    if MODE == "wine":
        if not rest:
            sys.exit(__doc__)
        STAND_IN, rest = os.path.abspath(rest[0]), rest[1:]
    if MODE == "wine":
        # The stand-in becomes Edge for this user, the first place the program looks.
        subprocess.run(["wine", "reg", "add",
                        EDGE_APP_PATH, "/ve", "/d", windows_path(STAND_IN), "/f"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL)
    w.ARTIFACTS = os.path.abspath(rest[0]) if rest else os.getcwd()
    os.makedirs(w.ARTIFACTS, exist_ok=True)
    w.SRC = SRC
    w.CHECK_PARTS = os.path.join(SRC, "tests", "cli", "check_parts.py")
    for tool in ("chromedriver", CHROMIUM):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: scripts/install-deps.sh --tests installs it")
    try:
        result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    finally:
        if MODE == "wine":
            subprocess.run(["wine", "reg", "delete", EDGE_APP_PATH, "/f"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           stdin=subprocess.DEVNULL)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
