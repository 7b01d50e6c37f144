"""Time from navigation to the first painted Welcome screen in the real
kavri-desktop window (Xvfb, WebKitWebDriver), over several page loads.

Usage (inside a private network namespace, see page_window_paint.sh):
  page_window_paint.py DESKTOP_BINARY [LOADS]
The figure is the page's own first-contentful-paint time (the empty shell
paints nothing, so the first content painted is the Welcome screen), read
from the Paint Timing entries; DOMContentLoaded and load are shown beside it.
"""
import os
import statistics
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop", "tests"))

from webdriver import Desktop, wait_for  # noqa: E402

READ = """
const done = arguments[0];
const read = () => {
  const fcp = performance.getEntriesByName('first-contentful-paint')[0];
  const nav = performance.getEntriesByType('navigation')[0];
  const welcome = document.querySelector('[data-screen="welcome"]') !== null;
  if (!fcp || !nav || nav.loadEventEnd === 0 || !welcome) return setTimeout(read, 20);
  done([fcp.startTime, nav.domContentLoadedEventEnd, nav.loadEventEnd]);
};
read();
"""


def main():
    binary = sys.argv[1]
    loads = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    desktop = Desktop(binary)
    try:
        s = desktop.session
        rows = []
        for i in range(loads + 1):
            if i:
                s.navigate("kavri://localhost/index.html")
            wait_for(lambda: s.execute("return document.readyState === 'complete';"), what="the page")
            rows.append(s.execute_async(READ))
        first, rest = rows[0], rows[1:]
        print("first load after start-up: paint %.1f ms  DOMContentLoaded %.1f ms  load %.1f ms" % tuple(first))
        for name, k in (("paint", 0), ("DOMContentLoaded", 1), ("load", 2)):
            values = sorted(r[k] for r in rest)
            print("%-17s over %d reloads: median %.1f ms  min %.1f ms  max %.1f ms"
                  % (name, len(values), statistics.median(values), values[0], values[-1]))
    finally:
        desktop.stop()


if __name__ == "__main__":
    main()
