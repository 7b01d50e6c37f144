#!/usr/bin/python3
"""kavri-desktop under Xvfb, driven by WebKitWebDriver, against a real
kavri-daemon on 127.0.0.1:50051, inside a private network namespace:

- start-up: from launching the program to the first get_status answer
  through the bridge, beside bench/desktop_floor.cpp (GTK + WebKit showing
  one page from a custom scheme) launched and measured the same way;
- get_status through the bridge (p50/p99 of batch means), beside an empty bridge call (an
  unknown command, rejected by the window layer) and a direct GetStatus over
  gRPC from this process;
- resident memory of the program and its web processes.

Usage: bench/desktop_bench.py [BUILD_DIR] [ROUNDS]   (default: build, 5)
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if os.environ.get("KAVRI_BENCH_INSIDE") != "1":
    os.environ["KAVRI_BENCH_INSIDE"] = "1"
    os.execv(os.path.join(ROOT, "scripts", "in-private-network"),
             ["in-private-network", "/usr/bin/python3", os.path.abspath(__file__)] + sys.argv[1:])
sys.path.insert(0, os.path.join(ROOT, "desktop", "tests"))

import grpc  # noqa: E402
from webdriver import Desktop, wait_for  # noqa: E402

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
CALLS = 1000
BATCHES, BATCH = 200, 10  # bridge calls: 200 samples, each the mean of 10 sequential calls


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def tree_memory(pid):
    """(RSS, PSS) in MiB of `pid` and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except OSError:
                pass
    rss = pss = 0
    todo = [pid]
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            for line in open("/proc/%d/smaps_rollup" % p):
                if line.startswith("Rss:"):
                    rss += int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss += int(line.split()[1])
        except OSError:
            pass
    return rss / 1024.0, pss / 1024.0


def first_answer(desktop_binary):
    started = time.monotonic()
    d = Desktop(desktop_binary)
    try:
        answer = d.session.execute_async(
            "const done = arguments[0];"
            "const ask = () => window.__KAVRI_HOST__ ? window.__KAVRI_HOST__.invoke('get_status')"
            "  .then((s) => done(s.message), (e) => done('error: ' + e)) : setTimeout(ask, 1);"
            "ask();")
        elapsed = time.monotonic() - started
        assert not str(answer).startswith("error"), answer
        memory = tree_memory(d.pid)
        d.session.close_window()
        return elapsed, memory
    finally:
        d.stop()


def floor_ready(floor_binary):
    started = time.monotonic()
    d = Desktop(floor_binary)
    try:
        wait_for(lambda: d.session.execute("return document.readyState === 'complete'"
                                           " && document.getElementById('root').textContent === 'ready';"),
                 what="the floor's page")
        elapsed = time.monotonic() - started
        memory = tree_memory(d.pid)
        d.session.close_window()
        return elapsed, memory
    finally:
        d.stop()


def bridge_latencies(desktop_binary):
    d = Desktop(desktop_binary)
    try:
        s = d.session
        wait_for(lambda: s.execute("return typeof window.__KAVRI_HOST__ === 'object';"), what="the bridge")
        wait_for(lambda: s.invoke("get_status").get("value", {}).get("message") == "Ready to connect",
                 what="the daemon's status")
        # The page's clock has a resolution of 1 ms: each sample is the mean
        # of a batch of sequential calls.
        run = ("const [command, batches, size, done] = arguments; const times = [];"
               "const batch = (b) => { if (b === batches) { done(times); return; }"
               "  const t = performance.now();"
               "  const one = (i) => i === size ? Promise.resolve()"
               "    : window.__KAVRI_HOST__.invoke(command).then(() => {}, () => {}).then(() => one(i + 1));"
               "  one(0).then(() => { times.push((performance.now() - t) / size); batch(b + 1); }); };"
               "batch(0);")
        status = s.execute_async(run, "get_status", BATCHES, BATCH)
        empty = s.execute_async(run, "no_such_command", BATCHES, BATCH)
        s.close_window()
        return status, empty
    finally:
        d.stop()


def direct_latencies():
    channel = grpc.insecure_channel("127.0.0.1:50051")
    call = channel.unary_unary("/kavri.KavriDaemonService/GetStatus")
    call(b"", timeout=5)
    times = []
    for _ in range(CALLS):
        t = time.perf_counter()
        call(b"", timeout=5)
        times.append((time.perf_counter() - t) * 1000.0)
    channel.close()
    return times


def main():
    desktop = os.path.join(BUILD, "bin", "kavri-desktop")
    floor = os.path.join(BUILD, "bench", "kavri_desktop_floor")
    daemon = os.path.join(BUILD, "bin", "kavri-daemon")
    home = tempfile.mkdtemp()
    daemon_process = subprocess.Popen([daemon, "-w", "18443", "-g", "50051"], env=dict(os.environ, HOME=home),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: direct_latencies_ready(), what="kavri-daemon")
        ours, floors, ours_mem, floor_mem = [], [], None, None
        for _ in range(ROUNDS):
            t, ours_mem = first_answer(desktop)
            ours.append(t)
            t, floor_mem = floor_ready(floor)
            floors.append(t)
        status, empty = bridge_latencies(desktop)
        direct = direct_latencies()
    finally:
        daemon_process.kill()
        daemon_process.wait()

    print("start-up to the first get_status answer (median of %d, WebDriver launch included in both):" % ROUNDS)
    print("  kavri-desktop %.0f ms, floor %.0f ms, ratio %.2f" % (
        statistics.median(ours) * 1000, statistics.median(floors) * 1000,
        statistics.median(ours) / statistics.median(floors)))
    print("latency (ms; bridge: %d samples of %d sequential calls each, direct: %d calls):"
          "  p50     p99" % (BATCHES, BATCH, CALLS))
    for name, values in [("get_status through the bridge", status), ("unknown command (empty call)", empty),
                         ("direct GetStatus (Python grpcio)", direct)]:
        print("  %-34s %7.3f %7.3f" % (name, percentile(values, 50), percentile(values, 99)))
    print("memory after the first answer (program + web processes): RSS %.0f MiB, PSS %.0f MiB;"
          " floor RSS %.0f MiB, PSS %.0f MiB" % (ours_mem + floor_mem))


def direct_latencies_ready():
    channel = grpc.insecure_channel("127.0.0.1:50051")
    try:
        channel.unary_unary("/kavri.KavriDaemonService/GetStatus")(b"", timeout=1)
        return True
    except grpc.RpcError:
        return False
    finally:
        channel.close()


if __name__ == "__main__":
    main()
