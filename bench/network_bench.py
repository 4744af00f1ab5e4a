# SPDX-License-Identifier: MIT
"""The window polling a virtual sensor through ser2net on loopback (RFC 2217), and another through
the virtual sensor's own Modbus TCP gateway side (modbus-tcp://), beside the same
window on another virtual sensor's pseudo-terminal directly, at the same time: rhythm, drift,
latency past the 200 ms rule and CPU per poll; and the program's search swept over RFC 2217
with nobody answering, beside the same sweep on a pseudo-terminal and the floor of its tries.
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time


def free_ports(count):
    """Ports on 127.0.0.1 that nothing listens on now, all different."""
    sockets = [socket.socket() for _ in range(count)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def listening(port):
    with open("/proc/net/tcp") as table:
        local = "0100007F:%04X" % port
        return any(f[1] == local and f[3] == "0A"
                   for f in (line.split() for line in table) if len(f) > 3)


class Ser2net:
    """ser2net in front of one device, an RFC 2217 accepter on 127.0.0.1."""

    def __init__(self, device, started, chardelay=True):
        self.dir = tempfile.mkdtemp(prefix="th-bench-ser2net-")
        self.port = free_ports(1)[0]
        config = os.path.join(self.dir, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("connection: &telnet\n"
                    "  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                    "  connector: serialdev,%s,9600n81,local\n"
                    "  options:\n"
                    "    chardelay: %s\n" % (self.port, device, "true" if chardelay else "false"))
        self.proc = subprocess.Popen(["/usr/sbin/ser2net", "-n", "-u", "-c", config, "-P",
                                      os.path.join(self.dir, "pid")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(self.proc)
        deadline = time.monotonic() + 10
        while not listening(self.port):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise SystemExit("bench --network: ser2net did not start")
            time.sleep(0.05)
        self.name = "rfc2217://127.0.0.1:%d" % self.port

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)
        shutil.rmtree(self.dir, ignore_errors=True)


class Gateway:
    """A th-sensor-sim reached through its Modbus TCP side; the frames the gateway took and
    sent, with their monotonic time stamps, in the form Sensor keeps them."""

    def __init__(self, bench, binary, turnaround_ms):
        self.proc = subprocess.Popen(
            [binary, "--turnaround", str(turnaround_ms), "--verbose", "--monotonic",
             "--temperature", "20", "--temperature-step", "1", "--modbus-tcp", "0"],
            stdout=subprocess.PIPE, text=True, bufsize=1)
        bench.STARTED.append(self.proc)
        line = self.proc.stdout.readline()
        while line and not line.startswith("Modbus TCP: "):
            line = self.proc.stdout.readline()
        if not line:
            raise SystemExit("bench --network: th-sensor-sim --modbus-tcp did not start")
        self.name = line.split(" ", 2)[2].strip()
        self.requests = []
        self.replies = []
        self.read_request = bench.READ_REQUEST
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        for line in self.proc.stdout:
            parts = line.split(" ", 2)
            if len(parts) < 3:
                continue
            stamp, what, data = parts[0], parts[1], parts[2].strip()
            if what == "rx-tcp" and data == self.read_request:
                self.requests.append(float(stamp))
            elif what == "tx-tcp" and data.startswith("01 03 04"):
                self.replies.append(float(stamp))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


def latency(sensor, changes, burst_s):
    overheads = []
    for sent in sensor.replies:
        shown = [c for c in changes if sent < c < sent + 1.0]
        if shown:
            overheads.append((shown[0] - sent - burst_s) * 1000)
    return (statistics.median(overheads), max(overheads)) if overheads else (None, None)


def sweep(finder, port, allowance):
    out = subprocess.run([finder, "--port", port, "--allowance", str(allowance)], check=True,
                         capture_output=True, text=True, timeout=900).stdout
    return json.loads(out)


def run(args, bench):
    polls = args.polls
    if not bench.LAYOUT:
        bench.read_layout(args.app)
    bench.log("bench --network: %d polls at 9600 baud, on a pseudo-terminal and through "
              "ser2net's RFC 2217 and through a Modbus TCP gateway, side by side; sweeps with "
              "nobody answering meanwhile" % polls)
    local = bench.Sensor(args.sim, 9600, 10)
    remote = bench.Sensor(args.sim, 9600, 10)
    server = Ser2net(remote.device, bench.STARTED)
    # ser2net's own wait for more characters (2 of them, at least 1 ms) before it sends, told
    # apart: the same again with it off.
    undelayed = bench.Sensor(args.sim, 9600, 10)
    undelayed_server = Ser2net(undelayed.device, bench.STARTED, chardelay=False)
    # The same sensor behind a Modbus TCP gateway: no line time at all, one round trip.
    gateway = Gateway(bench, args.sim, 10)
    # The sweeps run on sensors of their own while the windows poll.
    quiet_local = bench.Sensor(args.sim, 9600, 5, "--no-reply")
    quiet_remote = bench.Sensor(args.sim, 9600, 5, "--no-reply")
    quiet_server = Ser2net(quiet_remote.device, bench.STARTED)
    sweeps = {}
    if args.finder:
        for key, port in (("local", quiet_local.device), ("rfc2217", quiet_server.name)):
            sweeps[key] = subprocess.Popen([args.finder, "--port", port, "--allowance",
                                            str(args.find_allowance)],
                                           stdout=subprocess.PIPE, text=True)
            bench.STARTED.append(sweeps[key])

    windows = {"local": bench.Program(args.app, (10, 10)),
               "rfc2217": bench.Program(args.app, (700, 10)),
               "undelayed": bench.Program(args.app, (1390, 10)),
               "modbus": bench.Program(args.app, (2080, 10))}
    windows["local"].open_port(local.device, 9600)
    windows["rfc2217"].open_port(server.name, 9600)
    windows["undelayed"].open_port(undelayed_server.name, 9600)
    windows["modbus"].open_port(gateway.name, 9600)
    redraws = {k: bench.Redraws(w.window) for k, w in windows.items()}
    sensors = {"local": local, "rfc2217": remote, "undelayed": undelayed, "modbus": gateway}
    cpu0 = {k: bench.cpu_seconds(w.pid) for k, w in windows.items()}
    for w in windows.values():
        w.start()
    bench.wait_until(lambda: all(len(s.requests) > polls for s in sensors.values()),
                     polls * 1.2 + 30)
    cpu = {k: bench.cpu_seconds(w.pid) - cpu0[k] for k, w in windows.items()}
    time.sleep(0.3)
    results = {}
    for key, w in windows.items():
        s = sensors[key]
        n = min(polls, len(s.requests))
        med, mx, drift = bench.rhythm(s.requests[:n + 1])
        lat_med, lat_max = latency(s, redraws[key].changes, bench.BURST_SILENCE_S)
        results[key] = {
            "n": n, "rhythm_med": med, "rhythm_max": mx, "drift": drift,
            "lat_med": lat_med, "lat_max": lat_max, "cpu": cpu[key] * 1000 / max(n, 1),
            "success": bench.successes(s.requests, redraws[key].changes, n),
        }
        w.stop()
    server.stop()
    undelayed_server.stop()
    local.stop()
    remote.stop()
    undelayed.stop()
    gateway.stop()
    found = {}
    for key, proc in sweeps.items():
        out = proc.communicate(timeout=900)[0]
        found[key] = json.loads(out)
    quiet_server.stop()
    quiet_local.stop()
    quiet_remote.stop()
    report(results, found, polls)


def report(r, sweeps, polls):
    keys = ("local", "rfc2217", "undelayed", "modbus")
    a = r["local"]

    def f(v):
        return "-" if v is None else "%.2f" % v

    def each(field):
        return [f(r[k][field]) for k in keys]

    ratios = ", ".join("%.2fx" % (r[k]["cpu"] / a["cpu"]) for k in keys[1:]) if a["cpu"] else ""
    rows = [
        ("Poll rhythm |interval-1000| median (ms)", each("rhythm_med"), "the same"),
        ("Poll rhythm |interval-1000| max (ms)", each("rhythm_max"), "the same"),
        ("Drift over %d polls (ms)" % polls, each("drift"), "the same"),
        ("Latency past the 200 ms rule, median (ms)", each("lat_med"), "within 2 ms of local"),
        ("Latency past the 200 ms rule, max (ms)", each("lat_max"), ""),
        ("CPU per poll, window (ms)", each("cpu"), "<= 1.2x local (%s)" % ratios if ratios else ""),
        ("Successes", ["%d/%d" % (r[k]["success"], r[k]["n"]) for k in keys], "all"),
    ]
    for key in ("local", "rfc2217"):
        if key in sweeps:
            s = sweeps[key]
            rows.append(("Sweep, %d tries, nobody answering (%s) (s)" % (s["sent"], key),
                         ["%.2f" % (s["took_ms"] / 1000), "floor %.2f" % (s["floor_all_ms"] / 1000),
                          "", ""], "%.3fx floor" % (s["took_ms"] / s["floor_all_ms"])))
    print()
    print("Window on a pseudo-terminal beside the window through ser2net (RFC 2217, loopback)")
    print("and through the virtual sensor's Modbus TCP gateway side (modbus-tcp://, loopback)")
    print("(rfc2217: ser2net as installed; no chardelay: its wait for more characters off)")
    print("| %-50s | %12s | %12s | %12s | %12s | %s |" % ("Figure", "local", "rfc2217",
                                                         "no chardelay", "modbus-tcp", "goal"))
    print("|%s|%s|%s|%s|%s|%s|" % ("-" * 52, "-" * 14, "-" * 14, "-" * 14, "-" * 14, "-" * 28))
    for name, values, goal in rows:
        print("| %-50s | %12s | %12s | %12s | %12s | %s |" % (name, *values, goal))
