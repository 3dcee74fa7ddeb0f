"""What the soak's client programs report: once a second a JSON line
{"n": requests, "e": errors, "msg": "first error", "h": {"bucket": count}}, where a
latency of u microseconds falls in bucket round(50 * log10(u)); "ready" first."""
import json
import math
import sys
import threading
import time


def bucket(us):
    return int(round(50 * math.log10(max(us, 1.0))))


def bucket_us(b):
    return 10 ** (int(b) / 50)


class Reporter:
    def __init__(self):
        self.lock = threading.Lock()
        self.n = 0
        self.e = 0
        self.msg = ""
        self.h = {}

    def ok(self, seconds):
        b = bucket(seconds * 1e6)
        with self.lock:
            self.n += 1
            self.h[b] = self.h.get(b, 0) + 1

    def error(self, what):
        with self.lock:
            self.e += 1
            if not self.msg:
                self.msg = str(what)[:300]

    def flush(self):
        with self.lock:
            line = json.dumps({"n": self.n, "e": self.e, "msg": self.msg, "h": self.h})
            self.n, self.e, self.msg, self.h = 0, 0, "", {}
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    def run(self, seconds):
        """Reports every second until `seconds` have passed, then once more."""
        end = time.monotonic() + seconds
        tick = time.monotonic() + 1
        while tick <= end:
            time.sleep(max(0.0, tick - time.monotonic()))
            self.flush()
            tick += 1


def ready():
    sys.stdout.write("ready\n")
    sys.stdout.flush()


class Pacer:
    """Sleeps so that a loop runs `rate` times a second, without bursts to catch up."""

    def __init__(self, rate):
        self.interval = 1.0 / rate
        self.next = time.monotonic()

    def wait(self):
        self.next += self.interval
        now = time.monotonic()
        if self.next < now:
            self.next = now
        time.sleep(self.next - now)
