#!/usr/bin/env python3
"""Fails when a unit of log_server/ includes a stage above its own, or platform/ includes the product.

Stages from the bottom up; a stage may include its own units, the stages below it and platform/.
Telemetry sits low because every stage counts into its counters; start-up hands the heartbeat
and report their sender, so telemetry needs nothing above it.
"""
import pathlib
import re
import sys

ORDER = ["support", "telemetry", "control", "lifecycle", "intake", "normalise", "deliver"]
root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
include = re.compile(r'#include "(log_server/[^"]+)"')
problems = []


def stage(path):
    parts = pathlib.PurePath(path).parts
    return parts[1] if len(parts) > 2 else "top"


for f in sorted((root / "log_server").rglob("*.[ch]*")):
    rel = f.relative_to(root)
    own = stage(rel)
    if own != "top" and own not in ORDER:
        problems.append(f"{rel}: folder {own} is not a known stage")
        continue
    for inc in include.findall(f.read_text()):
        other = stage(inc)
        if own == "top":
            continue
        if other == "top" or other not in ORDER or ORDER.index(other) > ORDER.index(own):
            problems.append(f"{rel} includes {inc}")
for f in sorted((root / "platform").rglob("*.[ch]*")):
    if "log_server/" in f.read_text():
        problems.append(f"{f.relative_to(root)} includes the product")
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
