"""The real kavri-desktop window under Xvfb, driven by WebKitWebDriver.

Usage: window_test.py CASE DESKTOP_BINARY DAEMON_BINARY SCREENSHOT_DIR FAKE_PORTAL
Run inside a private network namespace (scripts/in-private-network): the
embedded daemon binds the fixed ports 50051 and 8443.
"""
import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree clean

import grpc

from webdriver import Desktop, WebDriverError, XPointer, port_accepts, process_alive, wait_for

CONTROL_PORT = 50051
SIGNALING_PORT = 8443
REFUSED = "call refused: the bridge answers only the embedded page"
UNREADABLE = "call refused: the message could not be read"
OFFLINE_MESSAGE = "Connected"      # the demonstration status
IDLE_DAEMON_MESSAGE = "Ready to connect"  # an idle daemon's own status message


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def grpc_call(method, port=CONTROL_PORT):
    """`method` with an empty request over a raw gRPC channel: the reply's bytes, or None."""
    channel = grpc.insecure_channel("127.0.0.1:%d" % port)
    try:
        return channel.unary_unary("/kavri.KavriDaemonService/" + method)(b"", timeout=2)
    except grpc.RpcError:
        return None
    finally:
        channel.close()


def grpc_status_message(port=CONTROL_PORT):
    """GetStatus over a raw gRPC channel: the status message (field 8) or None."""
    reply = grpc_call("GetStatus", port)
    return None if reply is None else string_field(reply, 8)


def string_field(reply, wanted):
    """The string field number `wanted` of an encoded message ("" when absent)."""
    i = 0
    while i < len(reply):  # minimal protobuf walk
        key = reply[i]
        i += 1
        number, wire = key >> 3, key & 7
        if wire == 0:
            while reply[i] & 0x80:
                i += 1
            i += 1
        elif wire == 2:
            length, shift = 0, 0
            while True:
                b = reply[i]
                i += 1
                length |= (b & 0x7F) << shift
                shift += 7
                if not b & 0x80:
                    break
            if number == wanted:
                return reply[i:i + length].decode()
            i += length
        elif wire == 1:
            i += 8
        elif wire == 5:
            i += 4
    return ""


class Recorder(http.server.BaseHTTPRequestHandler):
    """An HTTP server on loopback that records every request it gets: a
    navigation that left the embedded scheme would arrive here."""
    paths = []

    def do_GET(self):
        Recorder.paths.append(self.path)
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"<html><body>outside</body></html>")

    def log_message(self, *args):
        pass


def start_recorder():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def page_loaded(session):
    return session.execute("return document.readyState === 'complete' && document.title === 'Kavri'"
                           " && document.getElementById('root') !== null"
                           " && typeof window.__KAVRI_HOST__ === 'object';")


def bridge_status_message(session):
    answer = session.invoke("get_status")
    check("value" in answer, "get_status rejected: %r" % answer)
    return answer["value"]["message"]


def close_and_expect_exit(desktop):
    desktop.session.close_window()
    # At once: no orderly stop of anything (a bound that is never reached).
    wait_for(lambda: not process_alive(desktop.pid), limit=5, what="the program to end")
    # WebKit's helper processes may have inherited the listening socket
    # (they were started while the daemon core opened it); they end soon
    # after the program.
    wait_for(lambda: not port_accepts(CONTROL_PORT), limit=10, what="the control port to close")


def check_silent(desktop):
    check(desktop.stdout() == b"", "standard output: %r" % desktop.stdout()[:400])
    check(desktop.stderr() == b"", "standard error: %r" % desktop.stderr()[:400])


def case_page_and_bridge(binary, daemon, shots):
    recorder = start_recorder()
    outside = "http://127.0.0.1:%d" % recorder.server_address[1]
    desktop = Desktop(binary, env={"KAVRI_MOCK_CAPTURE": "1"})
    try:
        s = desktop.session
        wait_for(lambda: page_loaded(s), what="the embedded page")
        check(s.url() == "kavri://localhost/index.html", "start URL %r" % s.url())
        check(s.execute("return window.isSecureContext;"), "the embedded page is not a secure context")
        size = s.execute("return [window.innerWidth, window.innerHeight];")
        check(size == [1040, 720], "inner size %r" % size)

        # The host object is frozen and cannot be replaced.
        frozen = s.execute("const h = window.__KAVRI_HOST__;"
                           "try { window.__KAVRI_HOST__ = {}; } catch (e) {}"
                           "try { h.invoke = null; } catch (e) {}"
                           "return Object.isFrozen(h) && window.__KAVRI_HOST__ === h"
                           " && typeof h.invoke === 'function';")
        check(frozen, "window.__KAVRI_HOST__ is not frozen")

        # Commands round-trip; unknown names and malformed arguments are rejected with a text.
        check(bridge_status_message(s) in (OFFLINE_MESSAGE, IDLE_DAEMON_MESSAGE), "get_status")
        for command, args, error in [
                ("no_such_command", None, "command no_such_command not found"),
                ("Get_Status", None, "command Get_Status not found"),
                ("get_status", [1], "invalid args for command get_status: expected an object"),
                ("plugin:opener|open_url", {"url": "https://example.com/"},
                 "opener.open_url not allowed: no permission grants it"),
                ("plugin:nothing|x", None, "command plugin:nothing|x not found")]:
            answer = s.invoke(command, args)
            check(answer.get("error") == error and answer.get("type") == "string",
                  "%s gave %r" % (command, answer))
        # An argument holding a lone surrogate: the message's JSON text cannot be read.
        answer = s.execute_async("const done = arguments[0];"
                                 "window.__KAVRI_HOST__.invoke('forget_device', { deviceId: '\\ud800' })"
                                 "  .then((value) => done({ value }), (error) => done({ error, type: typeof error }));")
        check(answer == {"error": UNREADABLE, "type": "string"}, "a lone surrogate gave %r" % answer)

        # The raw handler without the bridge's secret is refused, in the top frame...
        raw = ("const done = arguments[0];"
               "window.webkit.messageHandlers.kavri.postMessage("
               "  { secret: '0123', kind: 'invoke', command: 'get_status', args: {} })"
               "  .then((answer) => done(answer), (error) => done({ thrown: String(error) }));")
        answer = s.execute_async(raw)
        check(answer == {"ok": False, "error": REFUSED}, "raw call in the top frame: %r" % answer)
        # ...and in a sub-frame of the embedded page, which has no bridge object.
        s.execute_async("const done = arguments[0]; const f = document.createElement('iframe');"
                        "f.id = 'sub'; f.onload = () => done(true); f.src = 'kavri://localhost/frame';"
                        "document.body.appendChild(f);")
        s.switch_to_frame(s.find("#sub"))
        check(s.execute("return typeof window.__KAVRI_HOST__;") == "undefined", "bridge in a sub-frame")
        answer = s.execute_async(raw)
        check(answer == {"ok": False, "error": REFUSED}, "raw call in a sub-frame: %r" % answer)
        s.switch_to_parent()

        # Fallback paths give the shell.
        for path in ["/index", "/no/such/route", "/"]:
            s.navigate("kavri://localhost" + path)
            wait_for(lambda: page_loaded(s), what="the shell at " + path)
        s.navigate("kavri://localhost/index.html")
        wait_for(lambda: page_loaded(s), what="the shell again")

        # Navigation never leaves the embedded scheme: not in the main frame,
        # not in a sub-frame, not through a new window or a link.
        s.execute("const f = document.createElement('iframe'); f.src = arguments[0] + '/frame';"
                  "document.body.appendChild(f);", outside)
        s.execute("document.body.insertAdjacentHTML('beforeend',"
                  " '<a id=\"blank\" href=\"' + arguments[0] + '/blank\" target=\"_blank\">x</a>"
                  "<a id=\"plain\" href=\"' + arguments[0] + '/plain\">y</a>');", outside)
        s.click(s.find("#blank"))
        s.click(s.find("#plain"))
        opened = s.execute("return window.open(arguments[0] + '/open') === null;", outside)
        check(opened, "window.open gave a window")
        s.execute("window.location.href = arguments[0] + '/main';", outside)
        s.execute("window.location.href = 'file:///etc/hostname';")
        time.sleep(1)  # let any navigation that was (wrongly) allowed reach the recorder
        check(s.url() == "kavri://localhost/index.html", "left the page: %r" % s.url())
        check(Recorder.paths == [], "requests left the embedded scheme: %r" % Recorder.paths)
        check(len(s.window_handles()) == 1, "a second window was opened")

        # Permissions: the page's own camera and microphone (mock devices) are
        # allowed, anything else is denied.
        media = s.execute_async(
            "const done = arguments[0];"
            "navigator.mediaDevices.getUserMedia({ video: true, audio: true })"
            "  .then((stream) => { const labels = stream.getTracks().map((t) => t.label).sort();"
            "                      stream.getTracks().forEach((t) => t.stop()); done(labels); },"
            "        (error) => done('error: ' + error));")
        check(media == ["Mock audio device 1", "Mock video device 1"], "getUserMedia: %r" % media)
        notification = s.execute_async("const done = arguments[0];"
                                       "Notification.requestPermission().then(done, (e) => done(String(e)));")
        check(notification == "denied", "notification permission: %r" % notification)

        # With no daemon at start-up, the embedded daemon serves the control port.
        wait_for(lambda: grpc_status_message() is not None, what="the embedded daemon")
        wait_for(lambda: bridge_status_message(s) == IDLE_DAEMON_MESSAGE, what="get_status from the embedded daemon")

        s.navigate("kavri://localhost/index.html")
        wait_for(lambda: page_loaded(s), what="the page")
        png = s.screenshot(os.path.join(shots, "window.png"))
        check(png.startswith(b"\x89PNG"), "screenshot")
        check_silent(desktop)
        close_and_expect_exit(desktop)
    finally:
        desktop.stop()
        recorder.shutdown()


def start_daemon(daemon, work, grpc_port, home=None):
    whip_port = socket.socket()
    whip_port.bind(("127.0.0.1", 0))
    port = whip_port.getsockname()[1]
    whip_port.close()
    home = home or tempfile.mkdtemp(dir=work)
    process = subprocess.Popen([daemon, "-w", str(port), "-g", str(grpc_port)],
                               env=dict(os.environ, HOME=home, NO_COLOR="1"),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: grpc_status_message(grpc_port) is not None, what="kavri-daemon")
    return process


def case_external_daemon(binary, daemon, shots):
    work = tempfile.mkdtemp()
    external = start_daemon(daemon, work, CONTROL_PORT)
    try:
        desktop = Desktop(binary)
        try:
            s = desktop.session
            wait_for(lambda: page_loaded(s), what="the embedded page")
            wait_for(lambda: bridge_status_message(s) == IDLE_DAEMON_MESSAGE, what="the daemon's status")
            # No embedded daemon: its signaling port never gets bound.
            for _ in range(20):
                check(not port_accepts(SIGNALING_PORT), "an embedded daemon was started")
                time.sleep(0.05)
            check_silent(desktop)
            desktop.session.close_window()
            wait_for(lambda: not process_alive(desktop.pid), limit=5, what="the program to end")
            check(external.poll() is None, "the external daemon ended with the window")
        finally:
            desktop.stop()
    finally:
        external.kill()
        external.wait()


def case_paired_file_held(binary, daemon, shots):
    # A daemon on other ports uses this home's paired-device file: the
    # embedded daemon stops before it binds anything, and the window runs on
    # as with no daemon.
    work = tempfile.mkdtemp()
    home = tempfile.mkdtemp(dir=work)
    other = start_daemon(daemon, work, CONTROL_PORT + 1, home=home)
    try:
        desktop = Desktop(binary, {"HOME": home})
        try:
            s = desktop.session
            wait_for(lambda: page_loaded(s), what="the embedded page")
            wait_for(lambda: desktop.stderr().endswith(b"\n"), what="the start-up error")
            expected = ("Daemon startup error: another daemon uses the paired-device file %s\n"
                        % os.path.join(home, ".config/kavri/paired_devices.json"))
            check(desktop.stderr() == expected.encode(), "standard error: %r" % desktop.stderr()[:400])
            check(desktop.stdout() == b"", "standard output: %r" % desktop.stdout()[:400])
            check(not port_accepts(SIGNALING_PORT), "the embedded daemon bound the signaling port")
            check(not port_accepts(CONTROL_PORT), "the embedded daemon bound the control port")
            check(bridge_status_message(s) == OFFLINE_MESSAGE, "get_status is not the offline answer")
            desktop.session.close_window()
            wait_for(lambda: not process_alive(desktop.pid), limit=5, what="the program to end")
            check(other.poll() is None, "the other daemon ended with the window")
        finally:
            desktop.stop()
    finally:
        other.kill()
        other.wait()


def case_signaling_port_taken(binary, daemon, shots):
    taker = socket.socket()
    taker.bind(("0.0.0.0", SIGNALING_PORT))
    taker.listen()
    desktop = Desktop(binary)
    try:
        s = desktop.session
        wait_for(lambda: page_loaded(s), what="the embedded page")
        wait_for(lambda: grpc_status_message() is not None, what="the embedded daemon")
        wait_for(lambda: bridge_status_message(s) == IDLE_DAEMON_MESSAGE, what="get_status from the embedded daemon")
        # A daemon started now cannot bind the control port; the desktop
        # keeps using the embedded one.
        late = subprocess.run([daemon, "-w", "0", "-g", str(CONTROL_PORT)], capture_output=True, timeout=60,
                              env=dict(os.environ, HOME=tempfile.mkdtemp(), NO_COLOR="1"))
        check(late.returncode != 0, "a second daemon bound the control port")
        check(bridge_status_message(s) == IDLE_DAEMON_MESSAGE, "get_status after the late daemon")
        check_silent(desktop)
        close_and_expect_exit(desktop)
    finally:
        desktop.stop()
        taker.close()


def case_not_a_daemon(binary, daemon, shots):
    # Accepts connections on the control port and never says a word.
    listener = socket.socket()
    listener.bind(("127.0.0.1", CONTROL_PORT))
    listener.listen(64)
    held = []
    stop = threading.Event()

    def accept():
        listener.settimeout(0.1)
        while not stop.is_set():
            try:
                held.append(listener.accept()[0])
            except OSError:
                pass
    threading.Thread(target=accept, daemon=True).start()
    desktop = Desktop(binary)
    try:
        s = desktop.session
        wait_for(lambda: page_loaded(s), what="the embedded page")
        check(bridge_status_message(s) == OFFLINE_MESSAGE, "get_status is not the offline answer")
        check(not port_accepts(SIGNALING_PORT), "an embedded daemon was started")
        check_silent(desktop)
        desktop.session.close_window()
        wait_for(lambda: not process_alive(desktop.pid), limit=5, what="the program to end")
    finally:
        desktop.stop()
        stop.set()
        listener.close()
        for c in held:
            c.close()


def case_control_port_unbindable(binary, daemon, shots):
    # Bound but not listening: the probe is refused, then the embedded
    # daemon cannot bind the port and says so.
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", CONTROL_PORT))
    desktop = Desktop(binary)
    try:
        s = desktop.session
        wait_for(lambda: page_loaded(s), what="the embedded page")
        wait_for(lambda: desktop.stderr().startswith(b"Daemon startup error: "), what="the start-up error")
        lines = desktop.stderr().decode().splitlines()
        check(len(lines) == 1, "standard error: %r" % lines)
        check(desktop.stdout() == b"", "standard output: %r" % desktop.stdout()[:400])
        check(bridge_status_message(s) == OFFLINE_MESSAGE, "get_status is not the offline answer")
        desktop.session.close_window()
        wait_for(lambda: not process_alive(desktop.pid), limit=5, what="the program to end")
    finally:
        desktop.stop()
        blocker.close()


def case_lan_address(binary, daemon, shots):
    # The loopback device also carries 192.0.2.20/24: the route probe's
    # target (192.0.2.1) lies in that local network, so the desktop's LAN
    # address is 192.0.2.20, and that is what its embedded daemon tells phones.
    subprocess.run(["ip", "addr", "add", "192.0.2.20/24", "dev", "lo"], check=True)
    announcements = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    announcements.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    announcements.bind(("224.0.0.251", 5354))
    announcements.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                             socket.inet_aton("224.0.0.251") + socket.inet_aton("127.0.0.1"))
    announcements.settimeout(30)
    desktop = Desktop(binary)
    try:
        s = desktop.session
        wait_for(lambda: page_loaded(s), what="the embedded page")
        wait_for(lambda: grpc_status_message() is not None, what="the embedded daemon")
        link = string_field(grpc_call("StartPairing"), 2)
        check(link.startswith("kavri://pair?ip=192.0.2.20&port=8443&"), "pairing link %r" % link)
        announcement = json.loads(announcements.recv(2048))
        check(announcement["ip"] == "192.0.2.20" and announcement["port"] == SIGNALING_PORT,
              "announcement %r" % announcement)
        # The listeners still bind every address.
        check(port_accepts(SIGNALING_PORT, "127.0.0.1") and port_accepts(SIGNALING_PORT, "192.0.2.20"),
              "the signaling port is not bound on all addresses")
        check_silent(desktop)
        close_and_expect_exit(desktop)
    finally:
        desktop.stop()
        announcements.close()


def web_processes(pid):
    """The pids of the program's WebKit web processes (its children so named)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        state, parent = stat[stat.rindex(")") + 2:].split()[:2]
        if int(parent) == pid and name.startswith("WebKitWebProces") and state != "Z":
            found.append(int(entry))
    return found


def page_answers(session):
    """The page is loaded and get_status answers through the bridge."""
    try:
        return page_loaded(session) and bridge_status_message(session) in (OFFLINE_MESSAGE, IDLE_DAEMON_MESSAGE)
    except WebDriverError:
        return False  # no web process (yet)


def case_web_process_crash(binary, daemon, shots):
    desktop = Desktop(binary)
    try:
        s = desktop.session
        wait_for(lambda: page_loaded(s), what="the embedded page")
        reloading = "kavri-desktop: the page's web process crashed; reloading the page"
        # Killed twice: each time one line, and the page is back. (WebDriver
        # ends its session with the crash: a new one reaches the program.)
        for ends in (1, 2):
            for pid in wait_for(lambda: web_processes(desktop.pid), what="a web process"):
                os.kill(pid, signal.SIGKILL)
            wait_for(lambda: len(desktop.stderr().splitlines()) == ends, limit=10, what="the line on the kill")
            desktop.reattach()
            wait_for(lambda: page_answers(desktop.session), limit=10, what="the page back after the kill")
            lines = desktop.stderr().decode().splitlines()
            check(lines == [reloading] * ends, "standard error: %r" % lines)
        desktop.session.screenshot(os.path.join(shots, "window-after-crash.png"))
        # The third end within a minute: said so, and no more reloading.
        for pid in web_processes(desktop.pid):
            os.kill(pid, signal.SIGKILL)
        gave_up = ("kavri-desktop: the page's web process crashed; it has ended 3 times within a minute,"
                   " so the page is not reloaded again")
        wait_for(lambda: len(desktop.stderr().splitlines()) == 3, limit=10, what="the third line")
        lines = desktop.stderr().decode().splitlines()
        check(lines == [reloading, reloading, gave_up], "standard error: %r" % lines)
        for _ in range(40):
            check(web_processes(desktop.pid) == [], "a web process started after the third end")
            time.sleep(0.05)
        check(process_alive(desktop.pid), "the program ended")
        check(desktop.stdout() == b"", "standard output: %r" % desktop.stdout()[:400])
    finally:
        desktop.stop()


def case_drag_region(binary, daemon, shots):
    # A real press and drag on an element carrying data-kavri-drag-region
    # moves the window; the same on an element without it does not.
    desktop = Desktop(binary)
    pointer = XPointer(desktop.display)
    try:
        s = desktop.session
        wait_for(lambda: page_loaded(s), what="the embedded page")
        s.execute("document.body.insertAdjacentHTML('afterbegin',"
                  " '<div id=\"bar\" data-kavri-drag-region style=\"position:fixed;left:0;top:0;width:300px;"
                  "height:60px\"></div><div id=\"plain\" style=\"position:fixed;left:0;top:100px;width:300px;"
                  "height:60px\"></div>');")
        s.execute_async("const done = arguments[0];"
                        "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        start = s.window_rect()

        s.execute("window.presses = 0; window.addEventListener('mousedown', () => { window.presses += 1; });")

        def drag(x, y, dx, dy):
            rect = s.window_rect()
            presses = s.execute("return window.presses;")
            pointer.move(rect["x"] + x, rect["y"] + y)
            pointer.button(True)
            # The page has seen the press, and a bridge round trip after it
            # ensures the native side has handled the page's drag message.
            wait_for(lambda: s.execute("return window.presses;") > presses, what="the press")
            s.invoke("no_such_command")
            for step in range(1, 11):
                pointer.move(rect["x"] + x + dx * step // 10, rect["y"] + y + dy * step // 10)
            pointer.button(False)
            s.invoke("no_such_command")

        drag(150, 130, 120, 90)  # the plain element
        check(s.window_rect()["x"] == start["x"] and s.window_rect()["y"] == start["y"],
              "a plain element moved the window: %r" % s.window_rect())
        drag(150, 30, 120, 90)  # the drag region
        wait_for(lambda: s.window_rect()["x"] == start["x"] + 120 and s.window_rect()["y"] == start["y"] + 90,
                 limit=5, what="the window to move (at %r)" % s.window_rect())
        desktop.session.close_window()
        wait_for(lambda: not process_alive(desktop.pid), limit=5, what="the program to end")
    finally:
        pointer.close()
        desktop.stop()


def case_theme(binary, daemon, shots):
    # A private session bus with a portal that says "dark", then "no
    # preference": the page's colour scheme follows.
    work = tempfile.mkdtemp()
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                            "--address=unix:path=%s/bus" % work, "--print-address"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    address = bus.stdout.readline().decode().strip()
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
    portal = subprocess.Popen([FAKE_PORTAL, "1"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        check(portal.stdout.readline() == b"ready\n", "the portal did not start")
        desktop = Desktop(binary, env={"DBUS_SESSION_BUS_ADDRESS": address})
        try:
            s = desktop.session
            wait_for(lambda: page_loaded(s), what="the embedded page")
            dark = "return matchMedia('(prefers-color-scheme: dark)').matches;"
            wait_for(lambda: s.execute(dark), what="the dark colour scheme")
            s.screenshot(os.path.join(shots, "window-dark.png"))
            portal.stdin.write(b"0\n")
            portal.stdin.flush()
            wait_for(lambda: not s.execute(dark), what="the default colour scheme again")
            check_silent(desktop)
            desktop.session.close_window()
            wait_for(lambda: not process_alive(desktop.pid), limit=5, what="the program to end")
        finally:
            desktop.stop()
    finally:
        for process in (portal, bus):
            process.kill()
            process.wait()


def case_no_display(binary, daemon, shots):
    # The window application cannot start: a panic report, a failure status.
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["HOME"] = tempfile.mkdtemp()
    result = subprocess.run([binary], env=env, capture_output=True, timeout=60)
    check(result.returncode == 101, "exit status %d" % result.returncode)
    check(result.stdout == b"", "standard output: %r" % result.stdout)
    check(result.stderr.startswith(b"kavri-desktop panicked: error while running the window application: ")
          and result.stderr.count(b"\n") == 1, "standard error: %r" % result.stderr)


CASES = {name[len("case_"):]: f for name, f in globals().items() if name.startswith("case_")}

if __name__ == "__main__":
    case, binary, daemon_binary, screenshots, FAKE_PORTAL = sys.argv[1:6]
    CASES[case](binary, daemon_binary, screenshots)
    print("ok", case)
