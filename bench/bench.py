#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Measures th-sensor-test and th-sensor-cli beside mbpoll, each against its own virtual sensor.

Everything is measured from outside the program: request arrival times at the sensor, the
moments the X server sees the temperature box drawn anew (each reading differs, so each success
redraws it), /proc for CPU and memory, and the X server for the window's mapping. Run through scripts/bench, which provides the X server and D-Bus session.
"""
import argparse
import atexit
import os
import statistics
import subprocess
import sys
import threading
import time

import Xlib.X
import Xlib.display
from Xlib.ext import damage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

TITLE = "Temperature and humidity testing software"
READ_REQUEST = "01 03 00 00 00 02 C4 0B"
BAUDS = [1200, 2400, 4800, 9600, 19200]
BURST_SILENCE_S = 0.200
STARTED = []  # every process started here, ended however the run ends


@atexit.register
def _end_all():
    for proc in STARTED:
        if proc.poll() is None:
            proc.kill()


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


class Sensor:
    """A th-sensor-sim whose frames are collected with their monotonic time stamps."""

    def __init__(self, binary, baud, turnaround_ms, *faults):
        self.proc = subprocess.Popen(
            [binary, "--baud", str(baud), "--turnaround", str(turnaround_ms), "--verbose",
             "--monotonic", "--temperature", "20", "--temperature-step", "1", *faults],
            stdout=subprocess.PIPE, text=True, bufsize=1)
        STARTED.append(self.proc)
        line = self.proc.stdout.readline()
        while line and not line.startswith("Port: "):
            line = self.proc.stdout.readline()
        self.device = line.split(" ", 1)[1].strip()
        self.requests = []  # arrival of each read request's last byte, s
        self.replies = []   # departure of each reply's last byte, s
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        for line in self.proc.stdout:
            parts = line.split(" ", 2)
            if len(parts) < 3:
                continue
            stamp, what, data = float(parts[0]), parts[1], parts[2].strip()
            if what == "rx" and data == READ_REQUEST:
                self.requests.append(stamp)
            elif what == "tx" and data.startswith("01 03 04"):
                self.replies.append(stamp)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


def cpu_seconds(pid):
    """Run time of every thread of the process, from the scheduler's nanosecond counters."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
            total += int(f.read().split()[0])
    return total / 1e9


def task_wakeups(pid):
    """Context switches, voluntary and not, of each thread now: {thread id: (name, count)}."""
    counts = {}
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return counts
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            counts[task] = (fields["Name"].strip(),
                            int(fields["voluntary_ctxt_switches"])
                            + int(fields["nonvoluntary_ctxt_switches"]))
        except (FileNotFoundError, ProcessLookupError, KeyError):
            pass  # the thread ended between the listing and the reading
    return counts


class Wakeups:
    """Times the threads of a process were switched in, from now on. Sampled often, so that a
    pooled thread that ends in between still counts with what it had when last seen."""

    def __init__(self, pid):
        self.pid = pid
        self.start = task_wakeups(pid)
        self.seen = dict(self.start)

    def sample(self):
        for task, (name, count) in task_wakeups(self.pid).items():
            self.seen[task] = (name, max(count, self.seen.get(task, (name, 0))[1]))

    def by_name(self):
        """{thread name: wake-ups}: the pooled threads under one name."""
        self.sample()
        names = {}
        for task, (name, count) in self.seen.items():
            names[name] = names.get(name, 0) + count - self.start.get(task, (name, 0))[1]
        return names

    def total(self):
        return sum(self.by_name().values())


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def xdotool(*args, check=True):
    return subprocess.run(["xdotool", *args], check=check, capture_output=True,
                          text=True).stdout


def start_window(argv, title, at, **popen):
    """Starts a Qt program, waits for its window and moves it to `at`: (process, window)."""
    proc = subprocess.Popen(argv, env=dict(os.environ, QT_QPA_PLATFORM="xcb"), **popen)
    STARTED.append(proc)
    found = []
    # By its process: window ids of programs that ended are handed out again.
    if not wait_until(lambda: found.extend(xdotool(
            "search", "--all", "--onlyvisible", "--pid", str(proc.pid), "--name", title,
            check=False).split()) or found, 20):
        sys.exit("bench: the window of %s did not appear" % title)
    window = found[0]
    # Qt may still be placing the window itself: move it until it stays put.
    for _ in range(100):
        xdotool("windowmove", window, str(at[0]), str(at[1]))
        time.sleep(0.05)
        if "Position: %d,%d " % at in xdotool("getwindowgeometry", window) + " ":
            break
    return proc, window


class Program:
    """th-sensor-test in its window, driven by X events."""

    def __init__(self, binary, at):
        self.proc, self.window = start_window([binary], TITLE, at)
        self.pid = self.proc.pid
        self.x, self.y = at

    def click(self, control, repeat=1):
        x, y, w, h = LAYOUT[control]
        xdotool("mousemove", str(self.x + x + w // 2), str(self.y + y + h // 2), "click",
                "--repeat", str(repeat), "1")

    def type_into(self, control, text):
        self.click(control, repeat=3)
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", "2", text)

    def open_port(self, device, baud):
        self.type_into("port", device)
        self.type_into("baud", str(baud))
        self.click("configure")

    def start(self):
        self.click("start")

    def open_traffic(self, at=(10, 720)):
        """Ctrl+T, as a person opens it; the window is moved clear of the others."""
        return self.open_window("ctrl+t", "Traffic", at)

    def open_chart(self, at):
        """Ctrl+G, as a person opens it."""
        return self.open_window("ctrl+g", "Chart", at)

    def open_window(self, key, title, at):
        self.click("temperature")  # the keyboard's focus in the main window
        xdotool("key", key)
        found = []
        if not wait_until(lambda: found.extend(xdotool(
                "search", "--all", "--onlyvisible", "--pid", str(self.pid), "--name",
                "^%s$" % title, check=False).split()) or found, 10):
            sys.exit("bench: %s opened no %s window" % (key, title))
        xdotool("windowmove", found[0], str(at[0]), str(at[1]))
        return found[0]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


# Where the controls the benchmark uses are in the window (x, y, width, height), read once
# through AT-SPI from a window of its own before anything is measured: the measured windows
# run without the accessibility bridge, which would cost them CPU at every poll.
LAYOUT = {}


def read_layout(binary):
    import pyatspi
    from controls import combo_after, extents, find_app, named, wait_for
    env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               QT_ACCESSIBILITY="1", LC_ALL="C.UTF-8")
    proc = subprocess.Popen([binary], env=env)
    STARTED.append(proc)
    try:
        app = wait_for("th-sensor-test on the accessibility bus",
                       lambda: find_app("th-sensor-test"), 20)
        frame = wait_for("the window on the accessibility bus",
                         lambda: app.childCount > 0 and app[0], 20)
        wx, wy, _, _ = extents(frame)

        def inside(control):  # relative to the window, wherever it was put
            x, y, w, h = extents(control)
            return x - wx, y - wy, w, h
        LAYOUT["port"] = inside(combo_after(app, "Port Configure", "Port:"))
        LAYOUT["baud"] = inside(combo_after(app, "Port Configure", "BaudRate:"))
        LAYOUT["configure"] = inside(named(app, "Configure port", pyatspi.ROLE_PUSH_BUTTON))
        LAYOUT["start"] = inside(named(app, "Start", pyatspi.ROLE_PUSH_BUTTON))
        LAYOUT["temperature"] = inside(named(app, "Temperature", pyatspi.ROLE_TEXT))
    finally:
        proc.terminate()
        proc.wait(timeout=5)
    log("bench: controls at", LAYOUT)


class Damage:
    """Drawing the X server receives into a window, rectangle by rectangle, as it comes."""

    def __init__(self, window):
        self._display = Xlib.display.Display()
        self._display.damage_query_version()  # the extension wants this first
        self._window = self._display.create_resource_object("window", int(window))
        self._window.damage_create(damage.DamageReportRawRectangles)
        self._display.flush()
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self):
        event_type = self._display.extension_event.DamageNotify
        while True:
            event = self._display.next_event()
            if event.type == event_type:
                self.drawn(time.monotonic(), event.area)

    def drawn(self, now, area):
        raise NotImplementedError


class Redraws(Damage):
    """When the X server receives drawing into the window's temperature box."""

    def __init__(self, window):
        self.changes = []
        super().__init__(window)

    def drawn(self, now, a):
        x, y, w, h = LAYOUT["temperature"]
        if a.x < x + w and x < a.x + a.width and a.y < y + h and y < a.y + a.height:
            # One repaint arrives as several rectangles: count it once.
            if not self.changes or now - self.changes[-1] > 0.05:
                self.changes.append(now)


class Painted(Damage):
    """Pixels drawn into a window, with when: what its repaints cost the X server."""

    def __init__(self, window):
        self.areas = []  # (monotonic time, pixels)
        super().__init__(window)

    def drawn(self, now, a):
        self.areas.append((now, a.width * a.height))

    def between(self, t0, t1):
        return sum(pixels for when, pixels in list(self.areas) if t0 <= when < t1)


class Polls:
    """What a program spends over its next polls, as counted at its sensor: CPU, wake-ups, and
    the pixels drawn into some of its windows. It starts as a request arrives, so that the
    figures hold whole polls."""

    def __init__(self, program, sensor, windows=()):
        self.program, self.sensor = program, sensor
        self.painted = [Painted(w) for w in windows]
        seen = len(sensor.requests)
        wait_until(lambda: len(sensor.requests) > seen, 5)
        self.first = len(sensor.requests)
        self.t0 = time.monotonic()
        self.cpu0 = cpu_seconds(program.pid)
        self.wakeups = Wakeups(program.pid)
        self.figures = None

    def step(self, polls):
        """Samples the threads; once `polls` more requests went out, keeps the figures per
        poll. True once it has them."""
        if self.figures is None:
            self.wakeups.sample()
            n = len(self.sensor.requests) - self.first
            if n >= polls:
                t1 = time.monotonic()
                self.figures = {
                    "polls": n,
                    "cpu": (cpu_seconds(self.program.pid) - self.cpu0) * 1000 / n,
                    "wakeups": self.wakeups.total() / n,
                    "threads": {name: count / n
                                for name, count in self.wakeups.by_name().items()},
                    "pixels": [p.between(self.t0, t1) / n for p in self.painted],
                }
        return self.figures is not None


def measure_polls(phases, polls):
    """Steps every phase until each has its polls; their figures."""
    wait_until(lambda: all([p.step(polls) for p in phases]), polls * 1.2 + 20)
    for p in phases:
        if p.figures is None:
            sys.exit("bench: too few polls (%d of %d)"
                     % (len(p.sensor.requests) - p.first, polls))
    return [p.figures for p in phases]


class Floor:
    """th-bench-floor: a bare Qt window doing what a poll shows and nothing else."""

    def __init__(self, binary):
        self.proc, _ = start_window([binary], "th-bench-floor", (2100, 10))  # clear of the programs
        self.cpu0, self.t0 = cpu_seconds(self.proc.pid), time.monotonic()

    def cpu_per_second_ms(self):
        """Its labels change twice a second, as the program's status does once per poll."""
        return (cpu_seconds(self.proc.pid) - self.cpu0) * 1000 / (time.monotonic() - self.t0)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def rhythm(stamps):
    intervals = [(b - a) * 1000 for a, b in zip(stamps, stamps[1:])]
    errors = [abs(i - 1000) for i in intervals]
    drift = (stamps[-1] - stamps[0]) * 1000 - (len(stamps) - 1) * 1000
    return statistics.median(errors), max(errors), drift


def successes(requests, changes, polls):
    """Requests among the first `polls` followed by a new reading before the next request."""
    ok = 0
    for i, start in enumerate(requests[:polls]):
        end = requests[i + 1] if i + 1 < len(requests) else start + 1.0
        if any(start < c <= end for c in changes):
            ok += 1
    return ok


class SerialBusWindow:
    """th-bench-serialbus: the same poll in a window of its own, with Qt's Modbus client."""

    def __init__(self, binary, device, baud):
        # Clear of the program's window, which must stay in view for its redraws to be seen.
        self.proc, _ = start_window([binary, "--device", device, "--baud", str(baud)],
                                    "th-bench-serialbus", (1400, 10),
                                    stdout=subprocess.PIPE, text=True)
        self.cpu0 = cpu_seconds(self.proc.pid)

    def cpu(self):
        return cpu_seconds(self.proc.pid) - self.cpu0

    def answers(self):
        self.proc.terminate()
        out = self.proc.communicate(timeout=10)[0]
        return out.split().count("ok")


def mbpoll(device, baud):
    # Line-buffered, so what it printed survives the terminate.
    proc = subprocess.Popen(["stdbuf", "-oL", "mbpoll", "-m", "rtu", "-a", "1", "-b", str(baud), "-P", "none",
                             "-t", "4", "-r", "1", "-c", "2", "-l", "1000", device],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    STARTED.append(proc)
    return proc


def cli_watch(binary, device, baud):
    """th-sensor-cli polling until ended, one CSV line per request."""
    proc = subprocess.Popen([binary, "read", "--port", device, "--baud", str(baud), "--watch",
                             "--format", "csv"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    STARTED.append(proc)
    return proc


def cli_answers(proc):
    """Requests answered, by its own lines; its summary line from standard error."""
    proc.send_signal(2)  # SIGINT: it sums up and leaves
    out, err = proc.communicate(timeout=10)
    return sum(1 for line in out.splitlines()[1:] if ",answered," in line), err.strip()


def first_request_ms(sensor, argv, runs):
    """Start to first request on the wire, and CPU of the whole run, for one-shot reads:
    medians over `runs`, from exec to the request's last byte at the sensor (both on the
    monotonic clock)."""
    delays, cpus = [], []
    for _ in range(runs):
        seen = len(sensor.requests)
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, _, usage = os.wait4(proc.pid, 0)
        proc.returncode = 0
        wait_until(lambda: len(sensor.requests) > seen, 2)
        if len(sensor.requests) > seen:
            delays.append((sensor.requests[seen] - t0) * 1000)
        cpus.append((usage.ru_utime + usage.ru_stime) * 1000)
        time.sleep(0.3)  # the sensor's reply gone by before the next run opens the port
    return (statistics.median(delays) if delays else None,
            statistics.median(cpus) if cpus else None)


def mbpoll_answers(proc):
    proc.terminate()
    out = proc.communicate(timeout=10)[0]
    return out.count("[2]:")


def startup_ms(binary, runs):
    display = Xlib.display.Display()
    root = display.screen().root
    root.change_attributes(event_mask=Xlib.X.SubstructureNotifyMask)
    display.sync()
    times = []
    for _ in range(runs):
        while display.pending_events():
            display.next_event()
        t0 = time.monotonic()
        proc = subprocess.Popen([binary], env=dict(os.environ, QT_QPA_PLATFORM="xcb"))
        mapped = None
        while mapped is None:
            event = display.next_event()
            if event.type == Xlib.X.MapNotify:
                try:
                    name = event.window.get_wm_name()
                except Exception:
                    name = None
                if name == TITLE:
                    mapped = time.monotonic()
        times.append((mapped - t0) * 1000)
        proc.terminate()
        proc.wait(timeout=5)
    return statistics.median(times), times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--serialbus", help="th-bench-serialbus; its column is left out without")
    parser.add_argument("--cli", help="th-sensor-cli; its column is left out without")
    parser.add_argument("--before", help="an earlier th-sensor-test, measured beside this one")
    parser.add_argument("--polls", type=int, default=120)
    parser.add_argument("--baud-polls", type=int, default=50)
    parser.add_argument("--soak", action="store_true",
                        help="ten minutes of polling, for the growth of the resident set")
    parser.add_argument("--network", action="store_true",
                        help="only this: the window through ser2net's RFC 2217 on loopback "
                             "beside the window on a pseudo-terminal, and a sweep over each")
    parser.add_argument("--find", action="store_true",
                        help="only the search: against its floor and a loop of mbpoll calls")
    parser.add_argument("--finder", help="th-bench-find, for --find")
    parser.add_argument("--traffic-paint", help="th-bench-traffic: the area Qt paints in the "
                        "traffic window per poll, from its paint events")
    parser.add_argument("--chart-bench", help="th-bench-chart: the chart fed a minute, an hour "
                        "and a day of readings")
    parser.add_argument("--cli-only", action="store_true",
                        help="only th-sensor-cli beside mbpoll: one-shot reads, a slow sensor, "
                             "five sensors on one line (about two minutes)")
    parser.add_argument("--cli-seconds", type=int, default=60,
                        help="how long five sensors are read, for the th-sensor-cli comparison")
    parser.add_argument("--find-allowance", type=int, default=50)
    parser.add_argument("--find-turnaround", type=int, default=5)
    parser.add_argument("--find-no-mbpoll", action="store_true",
                        help="--find without the loops of mbpoll calls (a minute, not five)")
    parser.add_argument("--open-polls", type=int, default=60,
                        help="polls measured after the first, with the traffic window open")
    parser.add_argument("--traffic", action="store_true",
                        help="only this: CPU, wake-ups and pixels drawn per poll with the traffic "
                             "window closed and open (with --before, both programs side by side; "
                             "about two and a half minutes)")
    parser.add_argument("--flood-soak", type=float, metavar="MINUTES",
                        help="only this: the resident set while the sensor floods the line at "
                             "19200 baud, the traffic window open")
    args = parser.parse_args()
    if args.find:
        import find_bench
        find_bench.run(args)
        return
    if args.cli_only:
        import cli_bench
        cli_bench.run(args)
        return
    if args.traffic:
        import traffic_bench
        traffic_bench.run(args, sys.modules[__name__])
        return
    if args.network:
        import network_bench
        network_bench.run(args, sys.modules[__name__])
        return
    results = {}
    if args.flood_soak:
        read_layout(args.app)
        return flood_soak(args)
    if args.serialbus and not os.path.exists(args.serialbus):
        log("bench: %s not built (no Qt SerialBus): its column is left out" % args.serialbus)
        args.serialbus = None
    read_layout(args.app)

    # 1. Rhythm, latency, CPU and memory at 9600 baud with a 10 ms turnaround.
    polls = 600 if args.soak else args.polls
    log("bench: %d polls at 9600 baud, th-sensor-test and mbpoll side by side" % polls)
    ours_sensor, peer_sensor = Sensor(args.sim, 9600, 10), Sensor(args.sim, 9600, 10)
    bus_sensor = Sensor(args.sim, 9600, 10) if args.serialbus else None
    cli_sensor = Sensor(args.sim, 9600, 10) if args.cli else None
    before_sensor = Sensor(args.sim, 9600, 10) if args.before else None
    program = Program(args.app, (10, 10))
    before = Program(args.before, (700, 10)) if args.before else None
    if before:
        before.open_port(before_sensor.device, 9600)
        before_redraws = Redraws(before.window)
        before_cpu0 = cpu_seconds(before.pid)
        before.start()
    program.open_port(ours_sensor.device, 9600)
    redraws = Redraws(program.window)
    # Beside it, the same program with the chart open from before its first poll.
    chart_sensor = Sensor(args.sim, 9600, 10)
    charted = Program(args.app, (1750, 10))
    charted.open_port(chart_sensor.device, 9600)
    charted.open_chart((1750, 720))
    floor = Floor(args.floor)
    time.sleep(1)  # the chart drawn for the first time
    cpu0 = cpu_seconds(program.pid)
    wakeups = Wakeups(program.pid)
    charted_cpu0 = cpu_seconds(charted.pid)
    program.start()
    charted.start()
    bus = SerialBusWindow(args.serialbus, bus_sensor.device, 9600) if bus_sensor else None
    peer = mbpoll(peer_sensor.device, 9600)
    cli = cli_watch(args.cli, cli_sensor.device, 9600) if cli_sensor else None
    cli_cpu = 0.0
    peer_cpu = 0.0
    rss_early = None
    deadline = time.monotonic() + polls * 1.1 + 30
    while time.monotonic() < deadline:
        if len(ours_sensor.requests) >= polls and len(peer_sensor.requests) >= polls and (
                bus_sensor is None or len(bus_sensor.requests) >= polls) and (
                cli_sensor is None or len(cli_sensor.requests) >= polls) and (
                len(chart_sensor.requests) >= polls) and (
                before_sensor is None or len(before_sensor.requests) >= polls):
            break
        wakeups.sample()
        if rss_early is None and len(ours_sensor.requests) >= 30:
            rss_early = status_kb(program.pid, "VmRSS")
        if peer.poll() is None:
            peer_cpu = cpu_seconds(peer.pid)
        if cli and cli.poll() is None and len(cli_sensor.requests) <= polls:
            cli_cpu = cpu_seconds(cli.pid)  # its start-up included, as mbpoll's is
        time.sleep(0.2)
    cpu_ours = cpu_seconds(program.pid) - cpu0
    wakeups_ours = wakeups.total()
    results["cpu_chart"] = ((cpu_seconds(charted.pid) - charted_cpu0) * 1000
                            / max(len(chart_sensor.requests), 1))
    results["chart_polls"] = len(chart_sensor.requests)
    results["rss_chart"] = status_kb(charted.pid, "VmHWM") / 1024
    charted.stop()
    chart_sensor.stop()
    if args.chart_bench:
        results["chart_bench"] = subprocess.run(
            [args.chart_bench], env=dict(os.environ, QT_QPA_PLATFORM="xcb"), check=True,
            capture_output=True, text=True).stdout.splitlines()
    results["traffic_paint"] = traffic_paint(args)
    rss_late = status_kb(program.pid, "VmRSS")
    hwm = status_kb(program.pid, "VmHWM")
    # The same program, the same run: more polls with the traffic window open.
    bus_cpu = bus.cpu() if bus else None
    before_cpu = cpu_seconds(before.pid) - before_cpu0 if before else None
    log("bench: %d more polls with the traffic window open" % args.open_polls)
    cpu_before_open = cpu_seconds(program.pid)
    traffic = program.open_traffic()
    # What opening it costs once (making and drawing it) is told apart from what it costs open.
    settled = len(ours_sensor.requests) + 2
    wait_until(lambda: len(ours_sensor.requests) >= settled, 10)
    results["open_once"] = (cpu_seconds(program.pid) - cpu_before_open) * 1000
    opened = measure_polls([Polls(program, ours_sensor, [traffic])], args.open_polls)[0]
    results["cpu_open"] = opened["cpu"]
    results["wakeups_open"] = opened["wakeups"]
    results["pixels_open"] = opened["pixels"][0]
    results["open_polls"] = opened["polls"]
    results["rss_open"] = status_kb(program.pid, "VmHWM") / 1024
    if before:
        n_before = min(polls, len(before_sensor.requests))
        results["before"] = {
            "cpu": before_cpu * 1000 / max(n_before, 1),
            "rhythm": rhythm(before_sensor.requests[:n_before]),
            "success": (successes(before_sensor.requests, before_redraws.changes, n_before),
                        n_before),
            "rss": status_kb(before.pid, "VmHWM") / 1024,
        }
        before.stop()
        before_sensor.stop()
    if bus:
        n_bus = min(polls, len(bus_sensor.requests))
        results["bus_cpu"] = bus_cpu * 1000 / max(n_bus, 1)
        results["bus_rhythm"] = rhythm(bus_sensor.requests[:n_bus]) if n_bus > 1 else None
        results["bus_success9600"] = (min(bus.answers(), n_bus), n_bus)
        bus_sensor.stop()
    if cli:
        n_cli = min(polls, len(cli_sensor.requests))
        results["cli_cpu"] = cli_cpu * 1000 / max(n_cli, 1)
        results["cli_rhythm"] = rhythm(cli_sensor.requests[:n_cli]) if n_cli > 1 else None
        answered, summary = cli_answers(cli)
        results["cli_success9600"] = (min(answered, n_cli), n_cli)
        log("bench: th-sensor-cli said", repr(summary))
        # One-shot reads, as a bench script makes them, one after the other on the same sensor.
        results["cli_first"] = first_request_ms(
            cli_sensor, [args.cli, "read", "--port", cli_sensor.device], 10)
        results["peer_first"] = first_request_ms(
            cli_sensor, ["mbpoll", "-m", "rtu", "-a", "1", "-b", "9600", "-P", "none", "-t", "4",
                         "-r", "1", "-c", "2", "-1", cli_sensor.device], 10)
        cli_sensor.stop()
    results["floor_cpu"] = floor.cpu_per_second_ms()
    floor.stop()
    peer_ok = mbpoll_answers(peer)
    time.sleep(0.3)
    changes = redraws.changes
    program.stop()
    ours_sensor.stop()
    peer_sensor.stop()

    n_ours = min(polls, len(ours_sensor.requests))
    n_peer = min(polls, len(peer_sensor.requests))
    if n_ours < 2 or n_peer < 2:
        sys.exit("bench: too few polls (%d, %d)" % (n_ours, n_peer))
    results["rhythm"] = rhythm(ours_sensor.requests[:n_ours])
    results["peer_rhythm"] = rhythm(peer_sensor.requests[:n_peer])
    overheads = []
    for sent in ours_sensor.replies:
        shown = [c for c in changes if sent < c < sent + 1.0]
        if shown:
            overheads.append((shown[0] - sent - BURST_SILENCE_S) * 1000)
    results["latency"] = (statistics.median(overheads), max(overheads)) if overheads else None
    results["cpu"] = cpu_ours * 1000 / n_ours
    results["wakeups"] = wakeups_ours / n_ours
    results["peer_cpu"] = peer_cpu * 1000 / n_peer
    results["rss"] = hwm / 1024
    results["growth"] = (rss_late - (rss_early or rss_late)) / 1024
    results["success9600"] = (successes(ours_sensor.requests, changes, n_ours), n_ours)
    results["peer_success9600"] = (min(peer_ok, n_peer), n_peer)
    results["polls"] = (n_ours, n_peer)

    # 2. Success at every baud rate, all at once, each pair on its own sensors.
    baud_results = {}
    if not args.soak:
        log("bench: %d polls at each baud rate, 20 ms turnaround" % args.baud_polls)
        runs = []
        for i, baud in enumerate(BAUDS):
            ours, theirs = Sensor(args.sim, baud, 20), Sensor(args.sim, baud, 20)
            window = Program(args.app, (10 + i * 690, 720))
            window.open_port(ours.device, baud)
            watcher = Redraws(window.window)
            window.start()
            runs.append((baud, ours, theirs, window, mbpoll(theirs.device, baud), watcher))
        n = args.baud_polls
        wait_until(lambda: all(len(r[1].requests) >= n and len(r[2].requests) >= n
                               for r in runs), n * 1.2 + 30)
        if os.environ.get("BENCH_SHOT"):
            subprocess.run(["import", "-window", "root", os.environ["BENCH_SHOT"]])
        time.sleep(0.5)
        for baud, ours, theirs, window, peer_proc, watcher in runs:
            answered = mbpoll_answers(peer_proc)
            baud_results[baud] = (
                successes(ours.requests, watcher.changes, n),
                min(n, len(ours.requests)),
                min(answered, n), min(n, len(theirs.requests)))
            window.stop()
            ours.stop()
            theirs.stop()

        # 3. Start-up: exec to the window mapped.
        results["startup"] = startup_ms(args.app, 5)

    report(results, baud_results, args)
    if args.cli:
        import cli_bench
        cli_bench.run(args)
    # 4. The same window through a serial device server on loopback, beside it on the line.
    if not args.soak and os.path.exists("/usr/sbin/ser2net"):
        import network_bench
        network_bench.run(args, sys.modules[__name__])


def traffic_paint(args):
    """th-bench-traffic's line: what Qt paints in the traffic window per poll."""
    if not args.traffic_paint:
        return None
    return subprocess.run([args.traffic_paint, "--polls", "20"],
                          env=dict(os.environ, QT_QPA_PLATFORM="xcb"), check=True,
                          capture_output=True, text=True).stdout.strip()


def flood_soak(args):
    """The resident set while noise fills the line and the traffic window shows it."""
    minutes = args.flood_soak
    log("bench: %g minutes of flood at 19200 baud, polling, the traffic window open" % minutes)
    sensor = Sensor(args.sim, 19200, 10, "--flood")
    program = Program(args.app, (10, 10))
    program.open_port(sensor.device, 19200)
    program.start()
    program.open_traffic()
    samples = []
    t0 = time.monotonic()
    while True:
        elapsed = time.monotonic() - t0
        samples.append((elapsed, status_kb(program.pid, "VmRSS") / 1024))
        if elapsed >= minutes * 60 or program.proc.poll() is not None:
            break
        time.sleep(min(10, max(0.1, minutes * 60 - elapsed)))
    cpu = cpu_seconds(program.pid)
    program.stop()
    sensor.stop()
    print("Minute  Resident set (MB)")
    for elapsed, mb in samples:
        if int(elapsed) % 60 < 10 or elapsed == samples[-1][0]:
            print("%6.1f  %.2f" % (elapsed / 60, mb))
    after_one = [mb for elapsed, mb in samples if elapsed >= 60] or [samples[-1][1]]
    print("flood soak: %.1f min, resident set %.2f MB after 1 min, %.2f MB at the end, "
          "peak %.2f MB, growth after the first minute %.2f MB; CPU %.1f s" % (
              samples[-1][0] / 60, after_one[0], samples[-1][1], max(mb for _, mb in samples),
              samples[-1][1] - after_one[0], cpu))


def report(r, bauds, args):
    def ratio(a, b):
        return "%.2f" % (a / b) if b else "-"

    bus = "bus_cpu" in r

    cli = "cli_cpu" in r

    def row(figure, ours, bus_value, peer, goal, ours_n=None, bus_n=None, peer_n=None,
            cli_value="-", cli_n=None):
        """One line: the figures, then the program's over Qt SerialBus's and mbpoll's, and the
        command line's over mbpoll's."""
        return (figure, ours, cli_value if cli else "-", bus_value if bus else "-", peer,
                ratio(ours_n, bus_n) if bus and ours_n is not None and bus_n else "-",
                ratio(ours_n, peer_n) if ours_n is not None and peer_n else "-",
                ratio(cli_n, peer_n) if cli and cli_n is not None and peer_n else "-", goal)

    rows = []
    med, mx, drift = r["rhythm"]
    pmed, pmx, pdrift = r["peer_rhythm"]
    bmed, bmx, bdrift = r.get("bus_rhythm") or (None, None, None)
    cmed, cmx, cdrift = r.get("cli_rhythm") or (None, None, None)
    fmt = lambda v: "-" if v is None else "%.2f" % v  # noqa: E731
    rows.append(row("Poll rhythm |interval-1000| median (ms)", fmt(med), fmt(bmed), fmt(pmed),
                    "<= 1", med, bmed, pmed, fmt(cmed), cmed))
    rows.append(row("Poll rhythm |interval-1000| max (ms)", fmt(mx), fmt(bmx), fmt(pmx), "<= 10",
                    mx, bmx, pmx, fmt(cmx), cmx))
    rows.append(row("Drift over %d polls (ms)" % r["polls"][0], fmt(drift), fmt(bdrift),
                    fmt(pdrift), "<= 5", abs(drift), abs(bdrift) if bdrift is not None else None,
                    abs(pdrift), fmt(cdrift), abs(cdrift) if cdrift is not None else None))
    if r["latency"]:
        rows.append(row("Reply latency overhead median (ms)", fmt(r["latency"][0]), "-", "-",
                        "<= 3"))
        rows.append(row("Reply latency overhead max (ms)", fmt(r["latency"][1]), "-", "-",
                        "<= 15"))
    ok, n = r["success9600"]
    ok9600, n9600 = ok, n
    pok, pn = r["peer_success9600"]
    bok, bn = r.get("bus_success9600", (0, 0))
    cok, cn = r.get("cli_success9600", (0, 0))
    rows.append(row("Success at 9600, 10 ms turnaround", "%d/%d" % (ok, n), "%d/%d" % (bok, bn),
                    "%d/%d" % (pok, pn), "100 %", cli_value="%d/%d" % (cok, cn)))
    for baud, (ok, n, pok, pn) in sorted(bauds.items()):
        rows.append(row("Success at %d, 20 ms turnaround" % baud, "%d/%d" % (ok, n), "-",
                        "%d/%d" % (pok, pn), "100 %"))
    rows.append(row("CPU per poll, traffic window closed (ms)", "%.3f" % r["cpu"],
                    "%.3f" % r.get("bus_cpu", 0), "%.3f" % r["peer_cpu"],
                    "<= Qt SerialBus; cli <= mbpoll", r["cpu"], r.get("bus_cpu"), r["peer_cpu"],
                    "%.3f" % r.get("cli_cpu", 0), r.get("cli_cpu")))
    rows.append(row("CPU per poll, traffic window open, %d polls (ms)" % r["open_polls"],
                    "%.3f" % r["cpu_open"], "-", "-",
                    "<= closed + 1.5 (closed %.3f)" % r["cpu"]))
    rows.append(row("Wake-ups per poll, all threads, traffic window closed", "%.1f" % r["wakeups"],
                    "-", "-", "-"))
    rows.append(row("Wake-ups per poll, all threads, traffic window open", "%.1f"
                    % r["wakeups_open"], "-", "-", "<= closed + 5 (closed %.1f)" % r["wakeups"]))
    rows.append(row("Pixels the X server receives in the traffic window per poll",
                    "%.0f" % r["pixels_open"], "-", "-", "-"))
    rows.append(row("  opening it, and its first two polls (ms, once)", "%.1f" % r["open_once"],
                    "-", "-", "-"))
    rows.append(row("CPU per poll, chart window open, %d polls (ms)" % r["chart_polls"],
                    "%.3f" % r["cpu_chart"], "-", "-",
                    "<= closed + 1.5 (closed %.3f)" % r["cpu"]))
    rows.append(("  floor: bare Qt window, one label set twice a second (ms/s)",
                 "%.3f" % r["floor_cpu"], "-", "-", "-", "-", "-", "-",
                 "program/floor " + ratio(r["cpu"], r["floor_cpu"])))
    if cli:
        first, one_cpu = r["cli_first"]
        pfirst, pone_cpu = r["peer_first"]
        rows.append(row("One-shot read: exec to first request, median of 10 (ms)", "-", "-",
                        fmt(pfirst), "cli < 30", None, None, pfirst, fmt(first), first))
        rows.append(row("One-shot read: CPU of the whole run, median of 10 (ms)", "-", "-",
                        fmt(pone_cpu), "-", None, None, pone_cpu, fmt(one_cpu), one_cpu))
    rows.append(row("Peak resident set (MB)", "%.1f" % r["rss"], "-", "-", "<= 40"))
    rows.append(row("Peak resident set, traffic window open (MB)", "%.1f" % r["rss_open"], "-",
                    "-", "-"))
    rows.append(row("Peak resident set, chart window open (MB)", "%.1f" % r["rss_chart"], "-",
                    "-", "-"))
    rows.append(row("Resident set growth (MB)%s" % (" over the soak" if args.soak else ""),
                    "%.2f" % r["growth"], "-", "-", "<= 1"))
    if "startup" in r:
        rows.append(row("Start-up to window mapped, median of 5 (ms)", "%.0f" % r["startup"][0],
                        "-", "-", "<= 250"))

    widths = [max(len(str(line[i])) for line in rows + [HEADER]) for i in range(len(HEADER))]
    for line in [HEADER] + rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(line, widths)))
    for line in r.get("chart_bench", []):
        print(line)
    if r.get("traffic_paint"):
        print(r["traffic_paint"])
        print("  (the X server's count above also holds the copies Qt's xcb backing store makes "
              "on the server when the view scrolls)")
    if "before" in r:
        b = r["before"]
        print("before -> after, side by side in this run (%s):" % args.before)
        print("  CPU per poll %.3f -> %.3f ms; rhythm median/max %.2f/%.2f -> %.2f/%.2f ms; "
              "success %d/%d -> %d/%d; peak RSS %.1f -> %.1f MB" % (
                  b["cpu"], r["cpu"], b["rhythm"][0], b["rhythm"][1], med, mx,
                  b["success"][0], b["success"][1], ok9600, n9600, b["rss"], r["rss"]))
    headline = "headline: rhythm median %.2f ms, drift %.2f ms" % (med, drift)
    if r["latency"]:
        headline += ", latency overhead median %.2f ms" % r["latency"][0]
    headline += ", CPU/poll %.3f ms (%s x mbpoll" % (r["cpu"], ratio(r["cpu"], r["peer_cpu"]))
    if bus:
        headline += ", %s x Qt SerialBus" % ratio(r["cpu"], r["bus_cpu"])
    headline += "), traffic window open %.3f ms, %.1f against %.1f wake-ups" % (
        r["cpu_open"], r["wakeups_open"], r["wakeups"])
    headline += ", chart window open %.3f ms" % r["cpu_chart"]
    headline += ", peak RSS %.1f MB" % r["rss"]
    if cli:
        headline += "; th-sensor-cli CPU/poll %.3f ms (%s x mbpoll), first request %s ms" % (
            r["cli_cpu"], ratio(r["cli_cpu"], r["peer_cpu"]), fmt(r["cli_first"][0]))
    headline += ", bare Qt window %.3f ms/s" % r["floor_cpu"]
    if "startup" in r:
        headline += ", start-up %.0f ms" % r["startup"][0]
    print(headline)


HEADER = ("Figure", "th-sensor-test", "th-sensor-cli", "Qt SerialBus", "mbpoll",
          "/ Qt SerialBus", "/ mbpoll", "cli / mbpoll", "goal")

if __name__ == "__main__":
    main()
