#!/usr/bin/python3
"""A python3 line reader parsing a recorded ReDedide stream the way a small script
would: split at line ends, cut at "=", read the value as its declared type.

    rededide_parse.py STREAM_FILE  → prints "MB/s N lines M"
"""
import sys
import time

TYPES = {"Count": int, "Temp": float, "Lamp": lambda v: v.strip() not in ("", "0", "false")}

data = open(sys.argv[1], "rb").read()
start = time.perf_counter()
values = {}
lines = 0
buffer = b""
for at in range(0, len(data), 1024):
    buffer += data[at:at + 1024]
    *complete, buffer = buffer.split(b"\n")
    for raw in complete:
        line = raw.rstrip(b"\r").decode()
        if not line.startswith("IO::"):
            continue
        head, _, value = line[4:].partition("=")
        name = head.split(":")[-1].strip()
        try:
            values[name] = TYPES.get(name, str)(value)
        except ValueError:
            values[name] = None
        lines += 1
seconds = time.perf_counter() - start
print(f"MB/s {len(data) / 1e6 / seconds:.2f} lines {lines}")
