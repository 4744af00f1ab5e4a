#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""th-sensor-cli through a Modbus TCP gateway: the virtual sensor's --modbus-tcp side read,
configured and searched, checked against mbpoll and pymodbus's client as peers; then
pymodbus's own Modbus TCP server read as a second, independent gateway.

    gateway.py --cli th-sensor-cli --sim th-sensor-sim --pymodbus-server pymodbus_gateway.py
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import threading

ENV = dict(os.environ, LC_ALL="C.UTF-8")
FAILURES = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        FAILURES.append(what)


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True, env=ENV, timeout=60)
    return done.returncode, done.stdout, done.stderr


class Sim:
    """th-sensor-sim with its Modbus TCP side on a free port; what it says is kept."""

    def __init__(self, sim, *options):
        self.proc = subprocess.Popen([sim, "--modbus-tcp", "0", "--commands", *options],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     bufsize=1)
        self.lines = []
        self.said = threading.Condition()
        line = self.proc.stdout.readline()
        while line and not line.startswith("Modbus TCP: "):
            if line.startswith("Port: "):
                self.device = line.split(" ", 1)[1].strip()
            line = self.proc.stdout.readline()
        self.name = line.split(" ", 2)[2].strip()
        self.port = int(self.name.rsplit(":", 1)[1])
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stdout:
            with self.said:
                self.lines.append(line.strip())
                self.said.notify_all()

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        with self.said:
            self.said.wait_for(lambda: text in self.lines, timeout=10)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--pymodbus-server", required=True)
    args = parser.parse_args()
    cli = args.cli

    sim = Sim(args.sim, "--temperature", "25.3", "--humidity", "62.5")
    try:
        check(re.fullmatch(r"modbus-tcp://127\.0\.0\.1:\d+", sim.name) is not None,
              "the gateway's name printed: %r" % sim.name)
        rc, out, err = run(cli, "read", "--port", sim.name, "--count", "2")
        check(rc == 0 and out.count("address 1: 25.3 °C · 62.5 %RH") == 2,
              "read -c 2 through the gateway: %d %r %r" % (rc, out, err))

        mbpoll = shutil.which("mbpoll")
        if mbpoll:
            rc, out, err = run(mbpoll, "-m", "tcp", "-p", str(sim.port), "-a", "1", "-0",
                               "-r", "0", "-c", "2", "-1", "127.0.0.1")
            check(rc == 0 and "[0]: \t253" in out and "[1]: \t625" in out,
                  "mbpoll -m tcp reads the sensor's Modbus TCP side: %d %r" % (rc, out[-80:]))
        else:
            print("skip mbpoll is not installed")

        peer = ("from pymodbus.client import ModbusTcpClient\n"
                "c = ModbusTcpClient('127.0.0.1', port=%d, timeout=3)\n"
                "assert c.connect()\n"
                "r = c.read_holding_registers(0, 2, slave=1)\n"
                "print(*r.registers)\n"
                "for unit in (9, 248):\n"
                "    r = c.read_holding_registers(0, 2, slave=unit)\n"
                "    print(r.isError(), getattr(r, 'exception_code', None))\n" % sim.port)
        rc, out, err = run("/usr/bin/python3", "-c", peer)
        check(rc == 0 and out.splitlines() == ["253 625", "True 11", "True 10"],
              "pymodbus's client reads it, hears exception 11 for nobody and 10 past the bus: "
              "%r %r" % (out, err[-200:]))
        # Protocol id 1 is no Modbus TCP: the gateway closes the connection without a word.
        with socket.create_connection(("127.0.0.1", sim.port), timeout=5) as raw:
            raw.sendall(bytes.fromhex("000100010006" "01" "0300000002"))
            check(raw.recv(64) == b"", "a frame of protocol 1 closes the connection")

        rc, out, err = run(cli, "find", "--port", sim.name)
        check(rc == 0 and "address 1 at " in out and "25.3" in out,
              "find through the gateway: %d %r %r" % (rc, out, err))

        rc, out, err = run(cli, "configure", "--port", sim.name, "--address", "1",
                           "--new-address", "7", "--new-baud", "19200", "--verify")
        check(rc == 0 and out.startswith("configured address 1 to 7 at 19200 baud: ")
              and "address 7: 25.3" in out,
              "configure --verify through the gateway: %d %r %r" % (rc, out, err))
        # The same sensor: its pseudo-terminal answers at the new address and rate.
        rc, out, err = run(cli, "read", "--port", sim.device, "--baud", "19200",
                           "--address", "7")
        check(rc == 0 and "address 7: 25.3" in out,
              "the configuration is seen on the pseudo-terminal: %d %r %r" % (rc, out, err))
        rc, out, err = run(cli, "find", "--port", sim.name)
        check(rc == 0 and "address 7 at " in out, "find then finds address 7: %r" % out)

        sim.command("no-reply on")
        rc, out, err = run(cli, "read", "--port", sim.name, "--address", "7")
        check(rc != 0 and "the gateway got no answer from address 7" in out + err
              and "CRC" not in out + err,
              "a silent sensor: the gateway's exception 11 in words: %d %r %r" % (rc, out, err))
    finally:
        sim.stop()

    # Answers later than the next request: told as another request's, never taken for it.
    sim = Sim(args.sim, "--late", "1300")
    try:
        rc, out, err = run(cli, "read", "--port", sim.name, "--count", "3", "--interval", "1000",
                           "--timeout", "500")
        check(rc == 1 and out.count("failed, no reply within 500 ms") == 3
              and re.search(r"not this request's: a reply to transaction 1, not to 2, ignored: "
                            r"00 01 00 00 00 07 01 03 04", err) is not None,
              "late answers told as another request's: %d %r %r" % (rc, out, err))
    finally:
        sim.stop()

    server = subprocess.Popen(["/usr/bin/python3", args.pymodbus_server], stdout=subprocess.PIPE,
                              text=True)
    try:
        line = server.stdout.readline()
        check(line.startswith("port "), "pymodbus's server started: %r" % line)
        name = "modbus-tcp://127.0.0.1:" + line.split()[1]
        rc, out, err = run(cli, "read", "--port", name, "-c", "2")
        readings = re.findall(r"address 1: (\S+) °C · (\S+) %RH", out)
        check(rc == 0 and readings == [("25.3", "62.5")] * 2,
              "read -c 2 against pymodbus's server: %d %r %r" % (rc, out, err))
    finally:
        server.terminate()
        server.wait(timeout=10)

    if FAILURES:
        sys.exit("%d failed" % len(FAILURES))


main()
