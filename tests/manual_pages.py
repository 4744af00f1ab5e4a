#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The manual pages name what the programs have: every command th-sensor-cli --help lists is a
command of th-sensor-cli(1), and each page's SEE ALSO names the other two.

  manual_pages.py TH-SENSOR-CLI DOCS-FOLDER"""
import re
import subprocess
import sys

cli, docs = sys.argv[1], sys.argv[2]
PAGES = ("th-sensor-test", "th-sensor-cli", "th-sensor-sim")
failures = []


def section(text, name):
    match = re.search(r"^\.SH %s\n(.*?)(?=^\.SH |\Z)" % re.escape(name), text, re.M | re.S)
    return match.group(1) if match else ""


help_text = subprocess.run([cli, "--help"], capture_output=True, text=True, check=True).stdout
listed = re.search(r"^Commands:\n(.*?)\n\n", help_text, re.M | re.S)
commands = re.findall(r"^  ([a-z]+)  ", listed.group(1), re.M) if listed else []
if not commands:
    failures.append("th-sensor-cli --help lists no commands")
pages = {p: open("%s/%s.1" % (docs, p), encoding="utf-8").read() for p in PAGES}
described = re.findall(r"^\.TP\n\.B ([a-z]+)$", section(pages["th-sensor-cli"], "COMMANDS"), re.M)
for command in commands:
    if command not in described:
        failures.append("th-sensor-cli(1) does not describe the command %s" % command)
for page, text in pages.items():
    see_also = section(text, "SEE ALSO")
    for other in PAGES:
        if other != page and ".BR %s (1)" % other not in see_also:
            failures.append("%s(1)'s SEE ALSO does not name %s(1)" % (page, other))

for failure in failures:
    print("FAIL:", failure)
if not failures:
    print("manual pages: th-sensor-cli's commands %s described; each SEE ALSO names the others"
          % ", ".join(commands))
sys.exit(1 if failures else 0)
