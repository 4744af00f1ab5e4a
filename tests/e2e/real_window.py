#!/usr/bin/python3
"""The built program in a real X window, driven by real X events, against th-sensor-sim.

Run under an X server and a D-Bus session (ctest does: dbus-run-session -- xvfb-run ...).
Types the sensor's device into "Port:", clicks "Configure" and "Start", checks that the sensor
receives the read request and that the window shows the reading (read through AT-SPI, the way
a screen reader reads it), saves a screenshot, then clicks "EXIT".
"""
import argparse
import os
import re
import subprocess
import sys
import threading
import time

import pyatspi

TITLE = "Temperature and humidity testing software"


def fail(message):
    print("FAIL:", message, file=sys.stderr)
    sys.exit(1)


def wait_for(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def xdotool(*args, check=True):
    return subprocess.run(["xdotool", *args], check=check, capture_output=True, text=True).stdout


def find_app(name):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == name:
            return app
    return None


def find(node, predicate):
    if node is None:
        return None
    if predicate(node):
        return node
    for child in node:
        found = find(child, predicate)
        if found is not None:
            return found
    return None


def text_of(accessible):
    try:
        text = accessible.queryText()
        return text.getText(0, text.characterCount)
    except NotImplementedError:
        return accessible.name


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--screenshot", required=True)
    args = parser.parse_args()

    sim = subprocess.Popen([args.sim, "--temperature", "25.3", "--humidity", "62.5", "--verbose"],
                           stdout=subprocess.PIPE, text=True, bufsize=1)
    sim_lines = []
    try:
        line = sim.stdout.readline()
        while line and not line.startswith("Port: "):
            line = sim.stdout.readline()
        device = line.split(" ", 1)[1].strip()
        threading.Thread(target=lambda: sim_lines.extend(iter(sim.stdout.readline, "")),
                         daemon=True).start()

        env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   QT_ACCESSIBILITY="1")
        app = subprocess.Popen([args.app], env=env)
        try:
            window = wait_for("the window", lambda: xdotool(
                "search", "--onlyvisible", "--name", TITLE, check=False).split(), 15)[0]
            geometry = xdotool("getwindowgeometry", window)
            x, y = (int(v) for v in re.search(r"Position: (\d+),(\d+)", geometry).groups())
            size = re.search(r"Geometry: (\d+x\d+)", geometry).group(1)
            # No window manager here, so the outer size is the window's own.
            if (x, y) != (358, 139) or size != "669x672":
                fail("window at %d,%d size %s, not 358,139 size 669x672" % (x, y, size))

            def click(cx, cy, repeat=1):
                xdotool("mousemove", str(x + cx), str(y + cy), "click", "--repeat", str(repeat),
                        "1")

            # "Port:" box: GroupBox3 at 48,64, ComboBox1 at 88,24 in it.
            click(48 + 88 + 25, 64 + 24 + 11, repeat=3)
            xdotool("key", "ctrl+a")
            xdotool("type", "--delay", "5", device)
            click(48 + 56 + 44, 64 + 88 + 12)      # Configure (port)
            click(48 + 88 + 37, 360 + 192 + 12)    # Start

            def request_seen():
                return any("rx 01 03 00 00 00 02 C4 0B" in l for l in sim_lines) and \
                    any("tx 01 03 04 00 FD 02 71" in l for l in sim_lines)
            wait_for("the sensor to receive the read request", request_seen, 10)

            accessible = wait_for("the program on the accessibility bus",
                                  lambda: find_app("th-sensor-test"), 10)

            def shown(name):
                node = find(accessible, lambda n: n.name == name and
                            n.getRole() == pyatspi.ROLE_TEXT)
                return text_of(node) if node is not None else None

            wait_for("the temperature 25.3", lambda: shown("Temperature") == "25.3", 5)
            wait_for("the humidity 62.5", lambda: shown("Humidity") == "62.5", 5)
            wait_for("Success!", lambda: find(accessible, lambda n: n.name == "Success!"), 5)

            subprocess.run(["import", "-window", window, args.screenshot], check=True)
            click(536 + 37, 80 + 16)               # EXIT
            status = app.wait(timeout=10)
            if status != 0:
                fail("the program exited with %d" % status)
        finally:
            if app.poll() is None:
                app.kill()
    finally:
        sim.terminate()
        sim.wait(timeout=5)
    print("real window: request received, 25.3 °C and 62.5 %RH shown, screenshot",
          args.screenshot)


if __name__ == "__main__":
    main()
