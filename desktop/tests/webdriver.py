"""A small W3C WebDriver client (standard library only) for WebKitWebDriver,
and the harness that runs kavri-desktop under its own Xvfb for one test."""
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_accepts(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def wait_for(condition, limit=15.0, what="condition"):
    """Polls `condition` until it returns a true value (returned) or `limit` passes."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def process_alive(pid):
    """True while `pid` runs (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Session:
    def __init__(self, port, session_id):
        self.base = "http://127.0.0.1:%d/session/%s" % (port, session_id)

    def _call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise WebDriverError("%s %s: %s %s" % (method, path, e.code, e.read()[:500]))

    def navigate(self, url):
        self._call("POST", "/url", {"url": url})

    def url(self):
        return self._call("GET", "/url")

    def title(self):
        return self._call("GET", "/title")

    def execute(self, script, *args):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """`script` ends by calling arguments[arguments.length - 1](value)."""
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)})

    def find(self, css):
        return self._call("POST", "/element", {"using": "css selector", "value": css})

    def click(self, element):
        self._call("POST", "/element/%s/click" % element[ELEMENT_KEY], {})

    def send_keys(self, element, keys):
        """Types `keys` into the element key by key, as a keyboard does."""
        self._call("POST", "/element/%s/value" % element[ELEMENT_KEY], {"text": keys})

    def switch_to_frame(self, element):
        self._call("POST", "/frame", {"id": element})

    def switch_to_parent(self):
        self._call("POST", "/frame/parent", {})

    def window_handles(self):
        return self._call("GET", "/window/handles")

    def set_script_timeout(self, ms):
        self._call("POST", "/timeouts", {"script": ms})

    def screenshot(self, path):
        # The endpoint returns the last frame the compositor painted, which can
        # lag behind the document by more than two animation frames under load:
        # take shots until two in a row agree (at most ten).
        png = None
        for _ in range(10):
            self.execute_async("const done = arguments[0];"
                               "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
            shot = base64.b64decode(self._call("GET", "/screenshot"))
            if shot == png:
                break
            png = shot
            time.sleep(0.05)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png)
        return png

    def window_rect(self):
        return self._call("GET", "/window/rect")

    def close_window(self):
        return self._call("DELETE", "/window", timeout=30)

    def invoke(self, command, args=None):
        """One bridge call from the page's top frame: {'value': ...} or {'error': text}."""
        return self.execute_async(
            "const [command, args, done] = arguments;"
            "window.__KAVRI_HOST__.invoke(command, args === null ? undefined : args)"
            "  .then((value) => done({ value }), (error) => done({ error, type: typeof error }));",
            command, args)


class Desktop:
    """Xvfb, WebKitWebDriver and kavri-desktop started by it (with
    --automation) through a wrapper that records the program's pid and sends
    its standard output and error to files."""

    def __init__(self, binary, env=None):
        self.work = tempfile.mkdtemp(prefix="kavri-window-")
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home)
        self.out_path = os.path.join(self.work, "desktop.out")
        self.err_path = os.path.join(self.work, "desktop.err")
        self.pid_path = os.path.join(self.work, "desktop.pid")
        wrapper = os.path.join(self.work, "kavri-desktop")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\necho $$ > '%s'\nexec '%s' \"$@\" > '%s' 2> '%s'\n"
                    % (self.pid_path, binary, self.out_path, self.err_path))
        os.chmod(wrapper, 0o755)
        self.xvfb = self.driver = None
        self.drivers = []  # WebKitWebDriver processes started by reattach
        self.session = None
        try:
            self._start(wrapper, env or {})
        except BaseException:
            self.stop()
            raise

    def _start_xvfb(self):
        """Starts Xvfb on a display it picks itself; returns the number."""
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        display = b""
        with os.fdopen(read_fd, "rb") as r:
            while not display.endswith(b"\n"):
                chunk = r.read(1)
                if not chunk:
                    break
                display += chunk
        if display.endswith(b"\n"):
            return display.decode().strip()
        self.xvfb.wait()
        self.xvfb = None
        return None

    def _start(self, wrapper, extra_env):
        # Servers started at the same moment can pick the same free display,
        # and all but one then give up: try again.
        display = None
        for _ in range(5):
            display = self._start_xvfb()
            if display is not None:
                break
        if display is None:
            raise AssertionError("Xvfb gave no display number")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "WAYLAND_"))}
        env.pop("XDG_RUNTIME_DIR", None)
        env.update({"DISPLAY": ":" + display, "HOME": self.home, "NO_COLOR": "1"})
        env.update(extra_env)
        self.display = env["DISPLAY"]
        port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: port_accepts(port), what="WebKitWebDriver")
        self._new_session(port, {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": wrapper, "args": ["--automation"]}}})
        self.pid = int(wait_for(lambda: open(self.pid_path).read().strip(), what="pid file"))

    def _new_session(self, port, capabilities):
        request = urllib.request.Request("http://127.0.0.1:%d/session" % port,
                                         data=json.dumps({"capabilities": capabilities}).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as response:
            session_id = json.loads(response.read())["value"]["sessionId"]
        self.session = Session(port, session_id)
        self.session.set_script_timeout(30000)

    def reattach(self):
        """A new session with the running program. WebKitWebDriver deletes a
        session whose page's web process crashed, while the program runs on;
        a second driver reaches the program at the automation address that the
        first one gave it (WEBKIT_INSPECTOR_SERVER in its environment)."""
        with open("/proc/%d/environ" % self.pid, "rb") as f:
            env = dict(entry.split(b"=", 1) for entry in f.read().split(b"\0") if b"=" in entry)
        port = free_port()
        self.drivers.append(subprocess.Popen(
            ["WebKitWebDriver", "--port=%d" % port, "--target=" + env[b"WEBKIT_INSPECTOR_SERVER"].decode()],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: port_accepts(port), what="WebKitWebDriver")
        self._new_session(port, {})

    def stdout(self):
        return open(self.out_path, "rb").read()

    def stderr(self):
        return open(self.err_path, "rb").read()

    def stop(self):
        for process in (*self.drivers, self.driver, self.xvfb):
            if process is not None and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        pid = getattr(self, "pid", None)
        if pid is not None and process_alive(pid):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.work, ignore_errors=True)


class XPointer:
    """Real pointer events on an X display through the XTEST extension (as a
    user's mouse makes them, unlike WebDriver's, which WebKit synthesises
    inside the view)."""

    def __init__(self, display):
        import ctypes
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise AssertionError("cannot open display " + display)

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XSync(self.display, 0)

    def button(self, down):
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1 if down else 0, 0)
        self.x11.XSync(self.display, 0)

    def close(self):
        self.x11.XCloseDisplay(self.display)
