#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The README's pictures are the ones scripts/pictures makes, and none is older than the code
it shows: the last commit that changed that code must be in the history of the picture's
last commit. Outside a git checkout (a source package) there is no history to compare."""
import os
import re
import subprocess
import sys

ROOT = sys.argv[1]
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from pictures import PICTURES  # noqa: E402

failures = []
readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
linked = sorted(set(re.findall(r"\]\(docs/([^)]+\.png)\)", readme)))
for name in linked:
    if name not in PICTURES:
        failures.append("the README links docs/%s, which scripts/pictures does not make" % name)
for name in PICTURES:
    if not os.path.exists(os.path.join(ROOT, "docs", name)):
        failures.append("scripts/pictures makes docs/%s, which is not there" % name)


def git(*args):
    return subprocess.run(["git", "-C", ROOT, *args], capture_output=True, text=True)


inside = git("rev-parse", "--is-inside-work-tree").stdout.strip() == "true"
shallow = git("rev-parse", "--is-shallow-repository").stdout.strip() == "true"
if not inside or shallow:
    print("pictures: no full git history here, so their age is not compared")
else:
    for name in linked:
        if name not in PICTURES:
            continue
        picture = git("log", "-1", "--format=%H", "--", "docs/" + name).stdout.strip()
        code = git("log", "-1", "--format=%H", "--", *PICTURES[name][1]).stdout.strip()
        if not picture:
            failures.append("docs/%s is not committed" % name)
        elif code and git("merge-base", "--is-ancestor", code, picture).returncode != 0:
            subject = git("log", "-1", "--format=%h %s", code).stdout.strip()
            failures.append("docs/%s is older than the code it shows (%s): scripts/pictures %s"
                            % (name, subject, name))

for failure in failures:
    print("FAIL:", failure)
if not failures:
    print("pictures: the README's %d pictures are scripts/pictures' own and current" % len(linked))
sys.exit(1 if failures else 0)
