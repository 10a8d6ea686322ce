#!/usr/bin/env python3
"""End-to-end tests of the real window: the program, its WebKitGTK web view and the control page,
driven through WebKitWebDriver on a virtual display (run under `xvfb-run -a -s -noreset`).

Usage: window_e2e_test.py BIN SRC [ARTIFACT_DIR]

The program lets the driver control its web view only when MARLIN_TEST_WEBDRIVER is set, which
these tests do. The folder dialog, a native GTK window outside the page, is driven with xdotool.
A screenshot of the window is saved as ARTIFACT_DIR/window.png (default: the working folder).
"""
import base64
import ctypes
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

BIN = SRC = ARTIFACTS = None
INPUT_DIALOG = "Choose the Folder of Karaoke Songs"
OUTPUT_DIALOG = "Choose the Folder for the Parts"
STOP_DIALOG = "Stop packing?"
CHECK_PARTS = None  # tests/cli/check_parts.py


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, predicate, timeout=60, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def processes():
    """Yields (pid, command name, parent pid) of every process."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces; the parent follows it.
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        yield int(entry), comm, int(fields[1])


def children_of(pid):
    return [kid for kid, _, parent in processes() if parent == pid]


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except OSError:
        return False


class App:
    """One run of the program under WebKitWebDriver, with one WebDriver session."""

    def __init__(self, home, args=()):
        self.port = free_port()
        self.args = list(args)
        self.log = tempfile.NamedTemporaryFile(prefix="marlin-window-", suffix=".log", delete=False)
        # The settings file, the desktop's applications and their defaults all come from the
        # test's own home folder.
        env = dict(os.environ, MARLIN_TEST_WEBDRIVER="1", HOME=home, GSETTINGS_BACKEND="memory",
                   NO_AT_BRIDGE="1", XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"))
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                       stdout=self.log, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        self.pid = None
        try:
            self._start()
        except BaseException:
            self.dump_log()
            self.quit()
            raise

    def dump_log(self):
        """Prints what the driver and the program wrote, and whether the program runs."""
        self.log.flush()
        with open(self.log.name, errors="replace") as f:
            text = f.read()
        pid = self.pid or self._program_pid()
        state = "not started" if pid is None else ("running" if alive(pid) else "gone")
        sys.stderr.write(f"--- WebKitWebDriver and program log (program {state}):\n"
                         f"{text[-8000:]}\n--- end of log\n")

    def _start(self):
        wait_for("the WebDriver", self._driver_ready, timeout=30)
        reply = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": BIN, "args": self.args}}}})
        self.session = reply["sessionId"]
        self.pid = wait_for("the program's process", self._program_pid, timeout=30)
        wait_for("the page", lambda: self.js("return document.readyState === 'complete' && "
                                             "typeof window.pollStatus === 'function';"))

    def _driver_ready(self):
        try:
            urllib.request.urlopen(self.base + "/status", timeout=1).close()
            return True
        except OSError:
            return False

    def _program_pid(self):
        for kid in children_of(self.driver.pid):
            try:
                if os.path.samefile(f"/proc/{kid}/exe", BIN):
                    return kid
            except OSError:
                pass
        return None

    def request(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=40) as f:
                return json.loads(f.read())["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{method} {path}: {e.code} {e.read().decode()}") from None

    def cmd(self, method, path, body=None):
        return self.request(method, f"/session/{self.session}{path}", body)

    def js(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        """Runs `script` with a callback as its last argument and returns what it passes."""
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)})

    def element(self, css):
        found = self.cmd("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def click(self, css):
        self.cmd("POST", f"/element/{self.element(css)}/click", {})

    def type_into(self, css, text):
        eid = self.element(css)
        self.cmd("POST", f"/element/{eid}/clear", {})
        self.cmd("POST", f"/element/{eid}/value", {"text": text})

    def text(self, css):
        # The element's text content (WebKit's rendered-text command gives "" for text that
        # cannot be selected, which is all of this page).
        return self.js("return document.querySelector(arguments[0]).textContent;", css)

    def prop(self, css, name):
        return self.cmd("GET", f"/element/{self.element(css)}/property/{name}")

    def centre(self, css):
        """The middle of an element, in the view's coordinates."""
        return self.js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                       "return [r.x + r.width / 2, r.y + r.height / 2];", css)

    def click_at(self, x, y):
        """A mouse click at a place in the view, whatever lies there (or nothing)."""
        self.cmd("POST", "/actions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "duration": 0, "origin": "viewport",
                         "x": int(x), "y": int(y)},
                        {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]}]})

    def output(self):
        self.log.flush()
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def quit(self):
        if self.pid is None:
            self.pid = self._program_pid()
        try:
            if self.session and self.pid and alive(self.pid):
                self.cmd("DELETE", "")
        except (AssertionError, OSError):
            pass
        self.driver.terminate()
        try:
            self.driver.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.driver.kill()
        if self.pid and alive(self.pid):
            os.kill(self.pid, signal.SIGKILL)
        os.unlink(self.log.name)


class CountingServer:
    """A loopback HTTP server that counts the requests it gets."""

    def __init__(self):
        counter = self
        self.requests = 0

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                counter.requests += 1
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(b"<p>remote</p>")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def make_big_library(root, songs, size=128 * 1024):
    """A library of many karaoke songs (.kar) of hexadecimal text: compressible, so it is
    compressed rather than stored, and slow enough at level 9 that a run lasts a while, with a
    part every few songs when parts are small."""
    for i in range(songs):
        folder = os.path.join(root, f"set{i // 100}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"song{i:05d}.kar"), "wb") as f:
            f.write(os.urandom(size // 2).hex().encode())


def check_parts(folder, songs, mode):
    subprocess.run([sys.executable, CHECK_PARTS, folder, str(songs), mode], check=True)


class PageActions:
    """What the tests do through the page, whichever program and browser show it: self.app is
    the running program with its WebDriver session."""

    def screenshot(self, name):
        # Two frames, so that the picture shows what the page has just drawn.
        self.app.js_async("const done = arguments[0];"
                          "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        time.sleep(0.3)
        shot = base64.b64decode(self.app.cmd("GET", "/screenshot"))
        self.assertTrue(shot.startswith(b"\x89PNG"))
        with open(os.path.join(ARTIFACTS, name), "wb") as f:
            f.write(shot)

    def status(self):
        return json.loads(self.app.js_async("const done = arguments[0];"
                                            "window.getStatus().then(done, e => done(null));"))

    def start(self, source, output, size_mb=None, level=None, verify=False):
        app = self.app
        app.type_into("#inputDir", "  " + source + " ")
        app.type_into("#outputDir", output)
        if size_mb is not None or level is not None or verify:
            app.click("#settingsBtn")
            if size_mb is not None:
                app.type_into("#chunkSizeMB", str(size_mb))
            if level is not None:
                app.js("const s = document.getElementById('compressLevel');"
                       "s.value = arguments[0]; s.dispatchEvent(new Event('input'));", level)
            if verify and not app.prop("#verifyParts", "checked"):
                app.click("label[for='verifyParts']")
            app.click("#overlay button:last-of-type")
        # Start ignores clicks for a moment after the results of a run appear.
        wait_for("Start to take clicks", lambda: app.prop("#startBtn", "disabled") is False,
                 timeout=10)
        app.click("#startBtn")


class WindowTest(PageActions, unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="marlin-window-test-")
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)
        self.app = App(self.home)

    def tearDown(self):
        self.app.quit()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_a_folder_given_alone_fills_its_field(self):
        # Only -input on the command line opens the window with that folder in its field; the
        # value reaches the page as data, quotes and markup included.
        self.app.quit()
        folder = os.path.join(self.tmp, "songs 'a\\b\" <b>")
        self.app = App(self.home, ["-input", folder])
        self.assertEqual(self.app.js("return document.getElementById('inputDir').value;"), folder)
        self.assertEqual(self.app.js("return document.getElementById('outputDir').value;"), "")

    def test_window_page_and_isolation(self):
        app = self.app
        self.assertEqual(app.cmd("GET", "/title"), "Marlin Bundler")
        rect = app.cmd("GET", "/window/rect")
        self.assertEqual((rect["width"], rect["height"]), (360, 420))
        self.assertEqual(app.text("#statusTxt"), "Ready")
        self.screenshot("window.png")
        # The window's class is the application id, which the desktop entry names, and it has its
        # icon (embedded: nothing is installed here).
        props = subprocess.run(["xprop", "-name", "Marlin Bundler", "WM_CLASS", "_NET_WM_ICON",
                                "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS", "_GTK_THEME_VARIANT"],
                               capture_output=True, text=True, check=True).stdout
        self.assertIn('WM_CLASS(STRING) = "org.marlinbundler.Bundler", "org.marlinbundler.Bundler"',
                      props)
        self.assertRegex(props, r"_NET_WM_ICON\(CARDINAL\) = ")
        # Fixed-size, and told so to the window manager both ways: the least and the largest size
        # are the content's, and the Motif hints (flags, functions, decorations) leave out
        # resizing and maximising, so that the frame offers no maximise button.
        self.assertIn("program specified minimum size: 360 by 420", props)
        self.assertIn("program specified maximum size: 360 by 420", props)
        motif = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (\w+), (\w+), (\w+)", props)
        self.assertIsNotNone(motif, props)
        functions, decorations = int(motif[2], 0), int(motif[3], 0)
        # Functions: 1 all, 2 resize, 16 maximise (with "all", the others are taken away).
        self.assertEqual(functions & (1 | 2 | 16), 1 | 2 | 16, props)
        # Decorations: 1 all, 4 resize handles, 64 maximise button.
        self.assertEqual(decorations & (1 | 4 | 64), 1 | 4 | 64, props)
        # The toolkit's own parts (drop-down menus, dialogs) are drawn dark like the page, whose
        # controls the engine draws in its dark scheme.
        self.assertIn('_GTK_THEME_VARIANT(UTF8_STRING) = "dark"', props)
        self.assertEqual(app.js("return ['threadsConfig', 'chunkSizeMB'].map((id) => "
                                "getComputedStyle(document.getElementById(id)).colorScheme);"),
                         ["dark", "dark"])
        status = self.status()
        self.assertFalse(status["isRunning"])
        self.assertEqual(len(status["logs"]), 2, status["logs"])
        self.assertTrue(status["logs"][0].endswith("] 🌐 Starting Native Marlin Bundler Mini GUI..."))
        self.assertTrue(status["logs"][1].endswith(
            "] ⚙️ No remembered settings yet: starting with the defaults."))

        # The page functions reject calls whose arguments do not decode, with the native text.
        rejected = app.js_async("const done = arguments[0];"
                                "window.startPackingGo('a', 'b', '500', 0, 1)"
                                ".then(r => done(['resolved', r]), e => done(['rejected', e.message]));")
        self.assertEqual(rejected, ["rejected", "startPackingGo: argument 3 is not a 64-bit integer"])
        refused = app.js_async("const done = arguments[0];"
                               "window.startPackingGo('', '/out', 500, 0, 1).then(done);")
        self.assertEqual(json.loads(refused),
                         {"success": False, "message": "Input and Output directories are required"})

        # Nothing outside the page is ever loaded: no fetch, image, frame or navigation reaches
        # a server on loopback, and the view stays on its page.
        server = CountingServer()
        try:
            outcome = app.js_async(
                "const [url, done] = arguments;"
                "const img = new Image(); img.src = url + 'img.png';"
                "const frame = document.createElement('iframe'); frame.src = url + 'frame';"
                "document.body.appendChild(frame);"
                "fetch(url + 'fetch').then(() => done('fetched'), () => done('blocked'));",
                server.url)
            self.assertEqual(outcome, "blocked")
            app.js("const a = document.createElement('a'); a.href = arguments[0] + 'link';"
                   "document.body.appendChild(a); a.click();"
                   "setTimeout(() => { window.location.href = arguments[0] + 'nav'; }, 0);",
                   server.url)
            app.js("window.open(arguments[0] + 'popup');", server.url)
            time.sleep(1.5)
            self.assertEqual(app.cmd("GET", "/url"), "about:blank")
            self.assertEqual(len(app.cmd("GET", "/window/handles")), 1)
            self.assertEqual(app.text("#statusTxt"), "Ready")
            self.assertEqual(server.requests, 0)
        finally:
            server.close()


    def dialog_window(self, title=None):
        titles = [title] if title else [INPUT_DIALOG, OUTPUT_DIALOG]
        for t in titles:
            found = subprocess.run(["xdotool", "search", "--name", "^" + re.escape(t) + "$"],
                                   capture_output=True, text=True)
            ids = found.stdout.split()
            if ids:
                return ids[0]
        return None

    def open_dialog(self, button):
        self.app.click(button)
        # Each picker is titled for its field.
        title = INPUT_DIALOG if button == "#btnInput" else OUTPUT_DIALOG
        window = wait_for("the folder dialog", lambda: self.dialog_window(title), timeout=20)
        self.assertEqual(self.app.text(button), "⏳")
        self.assertFalse(self.app.prop(button, "disabled") is False)
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True)
        return window

    def picker_idle(self, button):
        return self.app.text(button) == "📁" and self.app.prop(button, "disabled") is False

    def test_folder_dialog(self):
        app = self.app
        library = os.path.join(SRC, "examples", "library")
        # A folder typed into the dialog's location bar comes back into the path field.
        self.open_dialog("#btnInput")
        subprocess.run(["xdotool", "key", "ctrl+l"], check=True)
        subprocess.run(["xdotool", "type", "--delay", "5", library], check=True)
        time.sleep(0.5)
        # The first Return completes the folder name, the next one selects the folder.
        for _ in range(4):
            if not self.dialog_window():
                break
            subprocess.run(["xdotool", "key", "Return"], check=True)
            time.sleep(0.8)
        wait_for("the picker to be idle again", lambda: self.picker_idle("#btnInput"), timeout=10)
        self.assertEqual(app.prop("#inputDir", "value"), library)

        # With its field empty the dialog starts in the home folder: selecting at once picks it.
        self.open_dialog("#btnOutput")
        subprocess.run(["xdotool", "key", "Return"], check=True)
        wait_for("the picker to be idle again", lambda: self.picker_idle("#btnOutput"), timeout=10)
        self.assertEqual(app.prop("#outputDir", "value"), self.home)

        # It opens at the typed folder when that exists ("~" expanded).
        os.mkdir(os.path.join(self.home, "typed"))
        app.type_into("#outputDir", "~/typed")
        self.open_dialog("#btnOutput")
        subprocess.run(["xdotool", "key", "Return"], check=True)
        wait_for("the picker to be idle again", lambda: self.picker_idle("#btnOutput"), timeout=10)
        self.assertEqual(app.prop("#outputDir", "value"), os.path.join(self.home, "typed"))

        # Cancelling rejects the call: the field keeps its value and the button comes back.
        self.open_dialog("#btnInput")
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        wait_for("the picker to be idle again", lambda: self.picker_idle("#btnInput"), timeout=10)
        self.assertIsNone(self.dialog_window())
        self.assertEqual(app.prop("#inputDir", "value"), library)

        # SIGTERM while the dialog is open ends the program cleanly.
        self.open_dialog("#btnInput")
        os.kill(app.pid, signal.SIGTERM)
        wait_for("the program to end", lambda: not alive(app.pid), timeout=60)

    def test_folder_dropped_from_a_file_manager(self):
        app = self.app
        folder = os.path.join(self.tmp, "เพลง dropped")
        os.mkdir(folder)
        source = subprocess.Popen(["/usr/bin/python3", os.path.join(SRC, "tests", "window",
                                                                    "drag_source.py"), folder])
        try:
            found = wait_for("the drag source", lambda: subprocess.run(
                ["xdotool", "search", "--name", "^Drag Source$"], capture_output=True,
                text=True).stdout.split(), timeout=30)
            geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", found[0]],
                                      capture_output=True, text=True, check=True).stdout
            g = dict(line.split("=") for line in geometry.split())
            start = (int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) // 2)
            window = subprocess.run(["xdotool", "search", "--name", "^Marlin Bundler$"],
                                    capture_output=True, text=True, check=True).stdout.split()[0]
            geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                                      capture_output=True, text=True, check=True).stdout
            w = dict(line.split("=") for line in geometry.split())
            field = app.js("const r = document.getElementById('outputDir').getBoundingClientRect();"
                           "return [r.x + r.width / 2, r.y + r.height / 2];")
            end = (int(w["X"]) + int(field[0]), int(w["Y"]) + int(field[1]))
            subprocess.run(["xdotool", "mousemove", "--sync", str(start[0]), str(start[1])],
                           check=True)
            subprocess.run(["xdotool", "mousedown", "1"], check=True)
            # A drag starts after the pointer has moved a few pixels with the button held.
            for i in range(1, 21):
                x = start[0] + (end[0] - start[0]) * i // 20
                y = start[1] + (end[1] - start[1]) * i // 20
                subprocess.run(["xdotool", "mousemove", str(x), str(y)], check=True)
                time.sleep(0.05)
            time.sleep(0.3)
            subprocess.run(["xdotool", "mouseup", "1"], check=True)
            wait_for("the dropped folder", lambda: app.prop("#outputDir", "value") == folder,
                     timeout=10)
            self.assertEqual(app.prop("#inputDir", "value"), "")
        finally:
            source.terminate()
            source.wait(timeout=10)

    def test_run_to_done(self):
        app = self.app
        out = os.path.join(self.tmp, "parts")
        # With "Verify after packing": the parts are read back against the source at the end.
        self.start(os.path.join(SRC, "examples", "library"), out, verify=True)
        def finished():
            status = self.status()
            if status["isRunning"] or not status["statusMessage"]:
                return False
            # Any other ending fails at once, with what the program said.
            self.assertTrue(status["statusMessage"].startswith("Done — completed in "),
                            "\n".join([status["statusMessage"]] + status["logs"]))
            return True

        # Generous: under CI the other tests share the two cores.
        wait_for("the run to finish", finished, timeout=300, interval=0.25)
        wait_for("the page to show the end",
                 lambda: app.text("#statusTxt").startswith("Done — completed in "), timeout=30)
        # The run's last status line can reach the page one poll before the run is marked as
        # ended: Start comes back with the next poll, half a second later.
        wait_for("Start to come back", lambda: app.text("#startBtn") == "Start Packing",
                 timeout=10)
        self.assertEqual(app.text("#pctTxt"), "100%")
        self.assertIn("Saved 6 songs to: " + out, app.text("#subStatusTxt"))
        logs = app.js("return [...document.querySelectorAll('#logBox .log-entry')]"
                      ".map(e => e.textContent);")
        self.assertTrue(any("🎉 SUCCESS! Packaged 6 songs" in line for line in logs), logs)
        self.assertTrue(any("✅ Verified 1 part(s), 6 songs" in line for line in logs), logs)
        check_parts(out, 6, "NKM")
        # The results: one part of six songs.
        wait_for("the results", lambda: app.js("return !document.getElementById('results').hidden;"))
        self.assertIn("1 part", app.text("#resultsParts"))
        self.assertIn("6 songs", app.text("#resultsParts"))
        self.assertIn("· verified", app.text("#resultsParts"))
        app.click("#logToggle")
        self.screenshot("window-done.png")

        # With no application for folders (none is installed here), Open folder says so by its
        # button, with the path to copy, and the log has the cause.
        app.click("#openFolderBtn")
        wait_for("the failure", lambda: app.js(
            "return document.getElementById('openFailure').checkVisibility();"), timeout=30)
        self.assertEqual(app.text("#resultsNote"), "⚠ Could not open")
        self.assertEqual(app.text("#failedPath"), out)
        self.assertTrue(app.js("return document.getElementById('copyPathBtn').checkVisibility();"))
        cause = app.prop("#resultsNote", "title")
        self.assertTrue(cause, "the cause is in the note's tooltip")
        self.assertIn(f"⚠️ Could not open {out}: {cause}", app.output())

        # Open folder hands the destination to the desktop's default application for folders:
        # here a stand-in that writes down what it was given.
        received = os.path.join(self.tmp, "opened.txt")
        install_stand_in_opener(self.home, received)
        app.click("#openFolderBtn")
        opened = wait_for("the stand-in to be started", lambda: read_text(received), timeout=30)
        # GIO hands a local address to the application as a path or as a file:// URI.
        self.assertIn(opened.strip(), (out, "file://" + urllib.request.pathname2url(out)))
        wait_for("the failure to go", lambda: not app.js(
            "return document.getElementById('openFailure').checkVisibility();"), timeout=10)

        # The folders and settings are remembered after a restart.
        app.quit()
        self.app = App(self.home)
        self.assertEqual(self.app.prop("#inputDir", "value"), os.path.join(SRC, "examples", "library"))
        self.assertEqual(self.app.prop("#outputDir", "value"), out)
        self.assertEqual(self.app.prop("#compressLevel", "value"), "1")

    def test_remembered_settings_and_a_corrupt_file(self):
        settings = os.path.join(self.home, ".config", "marlin-bundler", "settings.json")
        os.makedirs(os.path.dirname(settings))
        with open(settings, "w") as f:
            json.dump({"inputDir": "/music/in", "outputDir": "/music/out", "partSizeMB": 200,
                       "workers": 4, "level": 5, "verify": True}, f)
        self.app.quit()
        self.app = App(self.home)
        app = self.app
        self.assertEqual(app.prop("#inputDir", "value"), "/music/in")
        self.assertEqual(app.prop("#outputDir", "value"), "/music/out")
        self.assertEqual(app.prop("#chunkSizeMB", "value"), "200")
        self.assertEqual(app.prop("#threadsConfig", "value"), "4")
        self.assertEqual(app.prop("#compressLevel", "value"), "5")
        self.assertTrue(app.prop("#verifyParts", "checked"))
        self.assertEqual(app.text("#settingsLine"), "Part 200 MB · level 5 · 4 workers · verify")

        # A missing source is reported by its field before any work; the screenshot shows it.
        app.click("#startBtn")
        wait_for("the field's message", lambda: app.text("#inputDirError"))
        self.assertEqual(app.text("#inputDirError"), "The source folder does not exist: /music/in")
        self.screenshot("window-error.png")

        with open(settings, "w") as f:
            f.write("{\"inputDir\": ")
        app.quit()
        self.app = App(self.home)
        self.assertEqual(self.app.prop("#inputDir", "value"), "")
        self.assertEqual(self.app.prop("#compressLevel", "value"), "1")
        self.assertFalse(self.app.prop("#verifyParts", "checked"))
        logs = self.status()["logs"]
        self.assertTrue(any("⚠️ The remembered settings could not be used" in line for line in logs),
                        logs)

    def close_during_run(self, close):
        """Starts a long run with small parts and calls `close` once two parts are written; the
        program must stop the run in order and end, leaving only whole parts."""
        app = self.app
        big = os.path.join(self.tmp, "big")
        make_big_library(big, 1500)
        out = os.path.join(self.tmp, "parts")
        self.start(big, out, size_mb=1, level=9)

        def parts():
            return part_names(out)

        wait_for("the first parts", lambda: len(parts()) >= 2, timeout=300, interval=0.02)
        self.assertTrue(self.status()["isRunning"],
                        "the run ended before the window was closed:\n" + app.output())
        close()
        wait_for("the program to end", lambda: not alive(app.pid), timeout=120)
        log = app.output()
        self.assertIn("⛔ Window closed during a run: stopping it and cleaning up...", log)
        after = log.split("Window closed during a run")[-1]
        self.assertIn("⛔ Packing stopped.", after)
        self.assertNotIn("🎉 SUCCESS!", after)
        # Only whole parts remain: no staging folder, no part under a temporary name.
        kept = sorted(os.listdir(out))
        self.assertTrue(kept and kept == sorted(parts()), kept)
        self.assertLess(len(kept), 40, "the run was not stopped")
        check_parts(out, -1, "NKM")

    def test_close_button_during_a_run_stops_it(self):
        def close():
            # A native question comes up; its default (Enter) keeps packing.
            press_close_button("Marlin Bundler")
            dialog = wait_for("the question", lambda: self.dialog_window(STOP_DIALOG), timeout=20)
            self.screenshot("window-close-question.png")
            subprocess.run(["xdotool", "windowfocus", "--sync", dialog], check=True)
            subprocess.run(["xdotool", "key", "Return"], check=True)
            wait_for("the question to go", lambda: not self.dialog_window(STOP_DIALOG), timeout=20)
            self.assertTrue(alive(self.app.pid))
            self.assertTrue(self.status()["isRunning"], "keep packing stopped the run")
            # Asked again, "Stop and close" (Alt+S) ends it.
            press_close_button("Marlin Bundler")
            dialog = wait_for("the question", lambda: self.dialog_window(STOP_DIALOG), timeout=20)
            subprocess.run(["xdotool", "windowfocus", "--sync", dialog], check=True)
            subprocess.run(["xdotool", "key", "alt+s"], check=True)

        self.close_during_run(close)

    def test_stop_button_keeps_the_window_and_what_was_finished(self):
        app = self.app
        big = os.path.join(self.tmp, "big")
        make_big_library(big, 1500)
        out = os.path.join(self.tmp, "parts")
        self.start(big, out, size_mb=1, level=9)
        wait_for("two parts", lambda: len(part_names(out)) >= 2, timeout=300, interval=0.02)
        wait_for("the Stop button", lambda: app.text("#startBtn") == "Stop", timeout=10)
        wait_for("the packing progress", lambda: "songs/s" in app.text("#speedTxt"), timeout=30)
        self.screenshot("window-running.png")
        app.click("#startBtn")
        # The page asks first, with the safe choice focused. The driver's click can return before
        # the page has handled it, so the question is waited for.
        wait_for("the question", lambda: not app.prop("#confirmStop", "hidden"), timeout=10)
        self.assertEqual(app.text("#confirmStopText"), "Stop packing? Finished parts are kept.")
        wait_for("the safe choice focused",
                 lambda: app.js("return document.activeElement.id;") == "keepPackingBtn",
                 timeout=10)
        app.click("#confirmStopBtn")
        wait_for("the run to stop", lambda: not self.status()["isRunning"], timeout=120)
        self.assertTrue(alive(app.pid), "the window closed")
        summary = self.status()["summary"]
        self.assertEqual(summary["outcome"], "stopped")
        kept = sorted(os.listdir(out))
        self.assertEqual(kept, sorted(part_names(out)))
        self.assertEqual(len(kept), len(summary["parts"]))
        check_parts(out, -1, "NKM")
        wait_for("the page to show what was kept",
                 lambda: "Stopped" in app.text("#resultsParts"), timeout=10)
        # Another run can start.
        wait_for("Start again", lambda: app.text("#startBtn") == "Start Packing", timeout=10)
        again = os.path.join(self.tmp, "again")
        self.start(os.path.join(SRC, "examples", "library"), again)
        wait_for("the second run to end", lambda: not self.status()["isRunning"] and
                 self.status()["summary"] is not None, timeout=300, interval=0.25)
        check_parts(again, 6, "NKM")

    def start_short_slow_run(self):
        """Starts a run of a few seconds (about a hundred songs at level 9, parts of 1 MB) and
        waits until the page offers Stop; returns the parts' folder."""
        big = os.path.join(self.tmp, "big")
        make_big_library(big, 100)
        out = os.path.join(self.tmp, "parts")
        self.start(big, out, size_mb=1, level=9)
        wait_for("the Stop button", lambda: self.app.text("#startBtn") == "Stop", timeout=60)
        return out

    def test_a_run_that_ends_under_the_stop_question(self):
        # The question covers Start, which becomes Start Packing when the run ends under it: it
        # stays, as the note that the run has finished, and a click meant for Stop starts nothing.
        app = self.app
        out = self.start_short_slow_run()
        app.click("#startBtn")
        wait_for("the question", lambda: not app.prop("#confirmStop", "hidden"), timeout=10)
        self.assertTrue(self.status()["isRunning"], "the run ended before the question came")
        stop_at = app.centre("#confirmStopBtn")
        wait_for("the run to end", lambda: not self.status()["isRunning"], timeout=300,
                 interval=0.25)
        summary = wait_for("the summary", lambda: self.status()["summary"], timeout=30)
        self.assertEqual(summary["outcome"], "done")
        wait_for("the note", lambda: app.text("#confirmStopText") == "The run has finished",
                 timeout=10)
        self.assertEqual(app.text("#keepPackingBtn"), "OK")
        self.screenshot("window-run-finished-note.png")
        app.click_at(*stop_at)
        time.sleep(1.5)  # a start would show in the status by now
        self.assertFalse(app.prop("#confirmStop", "hidden"), "the note stays until dismissed")
        self.assertEqual(self.status()["summary"], summary, "a click where Stop was started a run")
        app.click("#keepPackingBtn")
        wait_for("the note to go", lambda: app.prop("#confirmStop", "hidden"), timeout=10)
        self.assertEqual(sorted(part_names(out)), sorted(os.path.basename(p["path"])
                                                         for p in summary["parts"]))

    def test_a_click_where_start_appears_as_the_results_show(self):
        # Right after the results show, Start ignores clicks; later, another run into the same
        # folder asks first.
        app = self.app
        out = os.path.join(self.tmp, "parts")
        self.start(os.path.join(SRC, "examples", "library"), out)
        shown = wait_for("the results", lambda: app.js(
            "const r = document.getElementById('results');"
            "return r.hidden ? null : [document.getElementById('startBtn').disabled];"),
            timeout=300, interval=0.05)
        app.click_at(*app.centre("#startBtn"))
        self.assertEqual(shown, [True], "Start took clicks at once")
        summary = self.status()["summary"]
        if not app.prop("#confirmAgain", "hidden"):
            # The click reached the page after the second's hold had passed (a machine busy
            # enough to take that long between two WebDriver calls): it asked, as a later click
            # must. The hold itself was seen above.
            print("the click came after the hold; only the hold was checked", file=sys.stderr)
            app.click("#cancelAgainBtn")
            wait_for("the question to go", lambda: app.prop("#confirmAgain", "hidden"), timeout=10)
        time.sleep(1.5)
        self.assertEqual(self.status()["summary"], summary, "the click started a run")
        self.assertEqual(len(part_names(out)), 1)

        wait_for("Start to take clicks", lambda: app.prop("#startBtn", "disabled") is False,
                 timeout=10)
        app.click("#startBtn")
        wait_for("the question", lambda: not app.prop("#confirmAgain", "hidden"), timeout=10)
        self.assertEqual(app.text("#confirmAgainText"),
                         "The folder already holds 1 part; pack again and add a second set?")
        self.screenshot("window-pack-again.png")
        app.click("#cancelAgainBtn")
        wait_for("the question to go", lambda: app.prop("#confirmAgain", "hidden"), timeout=10)
        time.sleep(1)
        self.assertEqual(self.status()["summary"], summary)
        self.assertEqual(len(part_names(out)), 1)

    def test_close_question_goes_with_the_run(self):
        # Closing during a run asks natively; when the run ends meanwhile, the question closes by
        # itself and so does the window, as the user asked.
        app = self.app
        out = self.start_short_slow_run()
        press_close_button("Marlin Bundler")
        wait_for("the question", lambda: self.dialog_window(STOP_DIALOG), timeout=20)
        self.assertTrue(self.status()["isRunning"], "the run ended before the question came")
        wait_for("the program to end", lambda: not alive(app.pid), timeout=300, interval=0.25)
        self.assertIsNone(self.dialog_window(STOP_DIALOG))
        log = app.output()
        self.assertIn("🎉 SUCCESS! Packaged 100 songs", log)
        self.assertNotIn("Window closed during a run", log)
        check_parts(out, 100, "NKM")

    def test_close_button_when_idle_closes_at_once(self):
        press_close_button("Marlin Bundler")
        wait_for("the program to end", lambda: not alive(self.app.pid), timeout=60)
        self.assertNotIn("Window closed during a run", self.app.output())

    def test_sigterm_during_a_run(self):
        self.close_during_run(lambda: os.kill(self.app.pid, signal.SIGTERM))


def part_names(folder):
    if not os.path.isdir(folder):
        return []
    return [n for n in os.listdir(folder) if re.fullmatch(r"part_\d+_\d+\.zip", n)]


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def install_stand_in_opener(home, record):
    """Makes a script the desktop's default application for folders and text files in `home`:
    it writes the address it is given into `record`."""
    apps = os.path.join(home, ".local", "share", "applications")
    os.makedirs(apps, exist_ok=True)
    script = os.path.join(home, "stand-in-opener.sh")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" > '{record}.tmp' && mv '{record}.tmp' '{record}'\n")
    os.chmod(script, 0o755)
    with open(os.path.join(apps, "stand-in-opener.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Stand-in\nNoDisplay=true\n"
                f"Exec={script} %u\nMimeType=inode/directory;text/plain;text/tab-separated-values;\n")
    config = os.path.join(home, ".config")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\ninode/directory=stand-in-opener.desktop\n"
                "text/plain=stand-in-opener.desktop\n"
                "text/tab-separated-values=stand-in-opener.desktop\n")


def press_close_button(title):
    """Sends WM_DELETE_WINDOW to the top-level window with this title, as a window manager does
    when its close button is pressed."""
    found = subprocess.run(["xdotool", "search", "--name", "^" + title + "$"],
                           capture_output=True, text=True, check=True).stdout.split()
    assert len(found) == 1, found
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                    ("pad", ctypes.c_long * 12)]  # an XEvent is 24 longs

    display = x11.XOpenDisplay(None)
    assert display, "cannot open the display"
    event = ClientMessage()
    event.type = 33  # ClientMessage
    event.window = int(found[0])
    event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, event.window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def main():
    global BIN, SRC, ARTIFACTS, CHECK_PARTS
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BIN, SRC = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    ARTIFACTS = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else os.getcwd()
    os.makedirs(ARTIFACTS, exist_ok=True)
    CHECK_PARTS = os.path.join(SRC, "tests", "cli", "check_parts.py")
    if not os.environ.get("DISPLAY"):
        sys.exit("no DISPLAY: run these tests under xvfb-run -a -s -noreset")
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
