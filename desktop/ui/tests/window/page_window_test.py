"""The page inside the real kavri-desktop window under Xvfb, driven by
WebKitWebDriver, against the real daemon.

Usage: page_window_test.py CASE DESKTOP DAEMON KAVRICTL SCREENSHOT_DIR
Run inside a private network namespace (scripts/in-private-network): the
daemon binds the fixed ports 50051 and 8443. The WebDriver client and the
window harness are the window tests' own (desktop/tests/webdriver.py).
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))

from stand_in_control import Offer, StandInControl  # noqa: E402
from webdriver import Desktop, WebDriverError, port_accepts, wait_for  # noqa: E402

CONTROL_PORT = 50051
SIGNALING_PORT = 8443


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def http(method, path, body=b"", content_type=None):
    """One request to the daemon's signaling server: (status, headers, body)."""
    headers = {"Content-Type": content_type} if content_type else {}
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (SIGNALING_PORT, path), data=body,
                                     method=method, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


class Daemon:
    """kavri-daemon on the fixed ports with a HOME of its own."""

    def __init__(self, binary, kavrictl):
        self.kavrictl = kavrictl
        self.home = tempfile.mkdtemp(prefix="kavri-page-daemon-")
        self.process = subprocess.Popen([binary, "--bind-ip", "127.0.0.1"], env=dict(os.environ, HOME=self.home),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: port_accepts(CONTROL_PORT) and port_accepts(SIGNALING_PORT), what="the daemon's ports")

    def state_line(self):
        out = subprocess.run([self.kavrictl, "-s", "http://127.0.0.1:%d" % CONTROL_PORT, "status"],
                             capture_output=True, text=True, timeout=20).stdout
        return out.splitlines()[0] if out else ""

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class Page:
    """The page in the window: its view, its controls and screenshots."""

    def __init__(self, desktop, shots):
        self.s = desktop.session
        self.shots = shots

    def view(self):
        return self.s.execute("const f = document.querySelector('[data-view]');"
                              " return f && f.getAttribute('data-view');")

    def shown(self, screen):
        return self.s.execute("return document.querySelector(arguments[0]) !== null;",
                              '[data-screen="%s"]' % screen)

    def wait_screen(self, screen, limit=15.0):
        wait_for(lambda: self.shown(screen), limit=limit, what="the %s screen (view %r)" % (screen, self.view()))

    def button(self, name):
        return self.s.execute(
            "return [...document.querySelectorAll('button')].find((b) =>"
            " b.textContent.trim() === arguments[0] || b.getAttribute('aria-label') === arguments[0]) || null;",
            name)

    def press(self, name):
        element = self.button(name)
        check(element is not None, "no button %r on %r" % (name, self.view()))
        try:
            self.s.click(element)
        except WebDriverError:
            # Seen once in a loaded full run: the driver answered a click on
            # a button found a moment before with an unknown error. Pressed
            # again if it is still there; gone, the press landed (the
            # caller's next wait tells).
            time.sleep(0.2)
            element = self.button(name)
            if element is not None:
                self.s.click(element)

    def text(self, css):
        return self.s.execute("const e = document.querySelector(arguments[0]); return e && e.textContent;", css)

    def texts(self, css):
        return self.s.execute("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);", css)

    def type_into(self, css, keys):
        """Types `keys` into the element, key by key as a keyboard does
        (WebDriver's key codes: \uE003 is Backspace)."""
        self.s.send_keys(self.s.find(css), keys)

    def settings(self):
        """The settings as the host answers them through the bridge."""
        answer = self.s.invoke("get_settings")
        check("value" in answer, "get_settings rejected: %r" % answer)
        return answer["value"]

    def watch_policy(self):
        """From now on, records each load or script that the page's content
        security policy refuses (in this document; a reload starts afresh)."""
        self.s.execute("window.__policyViolations = [];"
                       "document.addEventListener('securitypolicyviolation', (e) =>"
                       "  window.__policyViolations.push(e.effectiveDirective + ' ' + e.blockedURI));")

    def policy_violations(self):
        return self.s.execute("return window.__policyViolations;")

    def screenshot(self, name):
        path = os.path.join(self.shots, "window-%s.png" % name)
        self.s.screenshot(path)
        return path


def decode_qr(png_path):
    out = subprocess.run(["zbarimg", "--quiet", "--raw", png_path], capture_output=True, text=True, timeout=30)
    return out.stdout.strip()


class Heartbeat:
    """The phone's trickle-ICE fragments, which keep its session alive."""

    def __init__(self, location):
        self.location = location
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.wait(0.5):
            http("PATCH", self.location, b"a=candidate:1 1 udp 1 127.0.0.1 9 typ host\r\n",
                 "application/trickle-ice-sdpfrag")

    def stop(self):
        self.stopped.set()
        self.thread.join()


def case_pair_and_stream(desktop_binary, daemon_binary, kavrictl, shots):
    daemon = Daemon(daemon_binary, kavrictl)
    desktop = Desktop(desktop_binary, env={"KAVRI_MOCK_CAPTURE": "1"})
    heartbeat = None
    try:
        page = Page(desktop, shots)
        # First start: no stored flag, an idle daemon.
        page.wait_screen("welcome")
        page.watch_policy()
        page.screenshot("welcome")
        check(daemon.state_line() == "Connection State: StateDisconnected", daemon.state_line())

        page.press("Get started")
        page.wait_screen("pairing")
        wait_for(lambda: page.s.execute("return document.querySelector('[data-qr-box] svg') !== null;"),
                 what="the QR image")
        code = page.text("[data-pairing-code]")
        link = decode_qr(page.screenshot("pairing"))
        bare = code.replace(" ", "")
        check(len(code) == 7 and code[3] == " ", "code %r" % code)
        check(link.startswith("kavri://pair?ip=127.0.0.1&port=%d&" % SIGNALING_PORT), "QR link %r" % link)
        check(link.endswith("&code=" + bare), "QR link %r does not carry the code %r" % (link, code))
        token = dict(p.split("=", 1) for p in link.split("?", 1)[1].split("&"))["tok"]

        # The phone pairs with the token from the QR image: it is the daemon's open offer.
        status, _, body = http("POST", "/pair", json.dumps({
            "code_or_token": token, "device_id": "phone-1", "device_name": "Test Phone",
            "platform": "android", "fingerprint": "AA:BB"}).encode(), "application/json")
        check(status == 200, "POST /pair: %d %r" % (status, body))
        status, headers, body = http("POST", "/whip/session", b"v=0\r\n", "application/sdp")
        check(status == 201, "POST /whip/session: %d %r" % (status, body))
        heartbeat = Heartbeat(headers["Location"])

        page.wait_screen("connected")
        check(daemon.state_line() == "Connection State: StateConnected", daemon.state_line())
        page.screenshot("live")

        page.press("Connection details")
        page.wait_screen("diagnostics")
        wait_for(lambda: page.text('[data-stage="total_ms"] [data-stage-value]') is not None, what="the budget")
        page.screenshot("diagnostics")
        page.press("Back")
        page.wait_screen("connected")

        # Nothing so far went against the page's content security policy.
        check(page.policy_violations() == [], "policy violations: %r" % page.policy_violations())

        # The list of paired phones is read when the page loads: a reload
        # shows the new phone. The stored flag and state 3 lead back to Live.
        page.s.navigate("kavri://localhost/index.html")
        page.wait_screen("connected")
        page.watch_policy()
        page.press("Settings")
        page.wait_screen("settings")
        page.screenshot("settings")
        page.press("Devices")
        page.wait_screen("devices")
        wait_for(lambda: "Test Phone" in (page.text('[data-device="phone-1"]') or ""), what="the paired phone")
        page.screenshot("devices")
        page.press("Back")
        page.wait_screen("settings")
        page.press("Back to Kavri")
        page.wait_screen("connected")

        # The heartbeat goes on until the page has left Live: stopped earlier,
        # a slow machine lets the daemon report the silence (Reconnecting)
        # before the press lands.
        page.press("Disconnect")
        page.wait_screen("welcome")
        heartbeat.stop()
        heartbeat = None
        wait_for(lambda: daemon.state_line() == "Connection State: StateDisconnected",
                 what="the daemon to report state 0")
        check(page.s.execute("return localStorage.getItem('kavri_has_paired');") == "true",
              "the page did not keep that a phone was seen")
        check(page.policy_violations() == [], "policy violations: %r" % page.policy_violations())
    finally:
        if heartbeat:
            heartbeat.stop()
        desktop.stop()
        daemon.stop()


def open_on_embedded_daemon(desktop, shots):
    """The page loaded afresh once the window's embedded daemon answers.
    Until it does, the commands answer offline with the demonstration status
    (state 3), which leads the page to Live and stores the flag."""
    page = Page(desktop, shots)
    wait_for(lambda: page.view() is not None, what="the page")
    wait_for(lambda: page.s.invoke("get_status").get("value", {}).get("state") == 0, limit=30,
             what="get_status from the embedded daemon")
    page.s.execute("localStorage.clear();")
    page.s.navigate("kavri://localhost/index.html")
    page.wait_screen("welcome")
    return page


def case_phone_paired_while_running(desktop_binary, daemon_binary, kavrictl, shots):
    # Nothing answers on the control port: the window runs its own daemon.
    desktop = Desktop(desktop_binary)
    try:
        page = open_on_embedded_daemon(desktop, shots)
        page.press("Get started")
        page.wait_screen("pairing")
        code = wait_for(lambda: page.text("[data-pairing-code]"), what="the pairing code")

        # A phone pairs with the code the page shows, after the page has read
        # the (empty) list at its start.
        status, _, body = http("POST", "/pair", json.dumps({
            "code_or_token": code, "device_id": "phone-7", "device_name": "Field Phone",
            "platform": "android", "fingerprint": "CC:DD"}).encode(), "application/json")
        check(status == 200, "POST /pair: %d %r" % (status, body))

        page.press("Settings")
        page.wait_screen("settings")
        page.press("Devices")
        page.wait_screen("devices")
        wait_for(lambda: "Field Phone" in (page.text('[data-device="phone-7"]') or ""), what="the phone paired")
        row = page.text('[data-device="phone-7"]')
        check("Android · " in row and "Forget" in row, "the phone's row reads %r" % row)
        page.screenshot("devices-paired-while-running")
    finally:
        desktop.stop()


def case_port_field(desktop_binary, daemon_binary, kavrictl, shots):
    desktop = Desktop(desktop_binary)
    try:
        page = open_on_embedded_daemon(desktop, shots)
        page.press("Get started")
        page.wait_screen("pairing")
        page.press("Settings")
        page.wait_screen("settings")
        page.press("Advanced")
        field = "#kavri-signaling-port"
        # Each text replaces the last one key by key; the page sends the port
        # on every change. The bridge runs commands in the order they came, so
        # a read after the typing sees the last port the page sent.
        for text, port in [("8445", 8445), ("", 8443), ("-1", -1), ("0", 8443), ("8444a", 8444)]:
            page.type_into(field, "\uE003" * 8 + text)
            held = page.settings()["signaling_port"]
            check(held == port, "the daemon holds port %r after %r was typed, not %r" % (held, text, port))
            shown = page.s.execute("return document.querySelector(arguments[0]).value;", field)
            check(shown == text, "the field shows %r after %r was typed" % (shown, text))
        page.screenshot("settings-port-typed")
    finally:
        desktop.stop()


def case_demonstration_status(desktop_binary, daemon_binary, kavrictl, shots):
    # Bound but not listening: nothing answers on the control port and the
    # embedded daemon cannot bind it, so every command answers offline.
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", CONTROL_PORT))
    desktop = Desktop(desktop_binary)
    try:
        page = Page(desktop, shots)
        page.wait_screen("connected")
        figures = page.texts("[data-figure]")
        check(figures == ["42 ms", "6.2 Mbps", "0.1%", "78%"], "figures %r" % figures)
        caption = page.text("[data-caption]")
        check(caption == "Rear · 1080p · 30 fps", "caption %r" % caption)
        page.screenshot("demonstration")
    finally:
        desktop.stop()
        blocker.close()


def case_offer_renewed(desktop_binary, daemon_binary, kavrictl, shots):
    # The stand-in's offers expire a few seconds after they are made (the
    # real daemon's last two minutes): the Pairing screen fetches a new one
    # when the one it shows expires, and changes nothing else.
    lifetime_sec = 3

    def offer(n):
        code = "RN%d %03d" % (n % 10, n)
        link = "kavri://pair?ip=127.0.0.1&port=%d&tok=renewal-%d&code=%s" % (SIGNALING_PORT, n, code.replace(" ", ""))
        return Offer("renewal-token-%d" % n, link, code, int(time.time()) + lifetime_sec)

    control = StandInControl(offer)
    desktop = Desktop(desktop_binary)
    try:
        page = Page(desktop, shots)
        page.wait_screen("welcome")
        page.press("Get started")
        page.wait_screen("pairing")
        first = control.offers[0]
        check(page.text("[data-pairing-code]") == first.code, "code %r" % page.text("[data-pairing-code]"))
        # The QR code is drawn a moment after the code is shown; until then
        # its box holds a placeholder text.
        drawing = "Generating QR..."
        before = wait_for(lambda: (lambda t: t if drawing not in t else None)(page.text('[data-screen="pairing"]')),
                          limit=15, what="the QR code drawn")

        def new_code():
            """The code and the screen's text, read together, once the code is a new one and its QR drawn."""
            code, text = page.s.execute("return [document.querySelector('[data-pairing-code]').textContent,"
                                        " document.querySelector('[data-screen=\"pairing\"]').textContent];")
            return (code, text) if code != first.code and drawing not in text else None

        code, text = wait_for(new_code, limit=lifetime_sec + 15, what="a new code")
        check(page.view() == "pairing", "view %r" % page.view())
        renewed = [o for o in control.offers[1:] if o.code == code]
        check(renewed, "the page shows %r, which the stand-in never offered" % code)
        check(text == before.replace(first.code, code), "the screen read %r, then %r" % (before, text))
        renewed_at = control.calls("StartPairing")[1]
        check(renewed_at >= first.expires_at_unix_sec,
              "fetched again at %.3f, before the offer's expiry %d" % (renewed_at, first.expires_at_unix_sec))
        # The QR image follows: it shows the link of a renewed offer.
        wait_for(lambda: decode_qr(page.screenshot("pairing-renewed")) in {o.qr_payload for o in control.offers[1:]},
                 what="the QR image of a renewed offer")
    finally:
        desktop.stop()
        control.stop()


def case_markup_inert(desktop_binary, daemon_binary, kavrictl, shots):
    # Whatever answers on the control port may send SVG markup, which the
    # page shows as it is: its picture is shown, its event handlers never run.
    link = "kavri://pair?ip=127.0.0.1&port=%d&tok=markup&code=SVG001" % SIGNALING_PORT
    payload = {"qr": link}
    control = StandInControl(lambda n: Offer("markup-token", payload["qr"], "SVG 001", int(time.time()) + 600))
    desktop = Desktop(desktop_binary)
    try:
        page = Page(desktop, shots)
        page.wait_screen("welcome")
        # The desktop's own drawing of the link is real QR markup; the
        # stand-in answers with it and a handler that reaches for the bridge.
        answer = page.s.invoke("start_pairing")
        svg = answer["value"]["qr_payload"]
        check(svg.startswith("<svg") and svg.endswith("</svg>"), "the desktop's markup %r" % svg[:80])
        script = ("window.__KAVRI_HOST__.invoke('forget_device', { deviceId: 'markup-ran' });"
                  " document.title = 'markup ran';")
        payload["qr"] = svg[:-len("</svg>")] + '<image href="data:," onerror="%s"/></svg>' % script

        page.watch_policy()
        page.press("Get started")
        page.wait_screen("pairing")
        wait_for(lambda: page.s.execute("return document.querySelector('[data-qr-box] svg image') !== null;"),
                 what="the stand-in's markup in the QR box")
        check(decode_qr(page.screenshot("pairing-markup")) == link, "the markup is not shown as the QR image")
        wait_for(lambda: page.policy_violations() or page.s.title() != "Kavri",
                 what="the handler to be refused (or to run)")
        page.s.invoke("get_status")  # a bridge round trip after anything the handler sent
        check(page.s.title() == "Kavri", "the markup's handler ran in the page")
        check(control.calls("ForgetDevice") == [], "the markup's handler reached the bridge")
        check(page.policy_violations() == ["script-src-attr inline"],
              "policy violations: %r" % page.policy_violations())
    finally:
        desktop.stop()
        control.stop()


def main():
    case, desktop_binary, daemon_binary, kavrictl, shots = sys.argv[1:6]
    os.makedirs(shots, exist_ok=True)
    globals()["case_" + case](desktop_binary, daemon_binary, kavrictl, shots)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
