#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The README's pictures are the ones scripts/pictures makes, each taken from the code it shows
as that code now is (docs/pictures.sums keeps a digest of it for each picture). Outside a git
checkout (a source package) there is no list of the tracked files to digest."""
import os
import re
import subprocess
import sys

ROOT = sys.argv[1]
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from pictures import PICTURES, code_sum, read_sums  # noqa: E402

failures = []
readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
linked = sorted(set(re.findall(r"\]\(docs/([^)]+\.png)\)", readme)))
for name in linked:
    if name not in PICTURES:
        failures.append("the README links docs/%s, which scripts/pictures does not make" % name)
for name in PICTURES:
    if not os.path.exists(os.path.join(ROOT, "docs", name)):
        failures.append("scripts/pictures makes docs/%s, which is not there" % name)

inside = subprocess.run(["git", "-C", ROOT, "rev-parse", "--is-inside-work-tree"],
                        capture_output=True, text=True).stdout.strip() == "true"
if not inside:
    print("pictures: not a git checkout, so the code they show is not compared")
else:
    sums = read_sums(os.path.join(ROOT, "docs"))
    for name in linked:
        if name in PICTURES and sums.get(name) != code_sum(ROOT, PICTURES[name][1]):
            failures.append("docs/%s was taken from other code than it shows now: "
                            "scripts/pictures %s" % (name, name))

for failure in failures:
    print("FAIL:", failure)
if not failures:
    print("pictures: the README's %d pictures are scripts/pictures' own and current" % len(linked))
sys.exit(1 if failures else 0)
