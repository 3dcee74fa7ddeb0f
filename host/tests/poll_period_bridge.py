"""The poll period through the korvidane binary, on a server-mode Modbus
connection: connection_stats shows 20 ms for pollPeriodMs 0, 1 and 20 and the
value itself from 21 up to 2^64-1, also past the 2^63 ns (about 292 years) that
one count of nanoseconds holds. A period that long is waited, not polled
through: over 3 s the session polls nothing and the process uses under 1% of a
core (the figure is printed). A stop still ends the wait at once.

usage: poll_period_bridge.py KORVIDANE_BINARY
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge, cpu_seconds, free_port, run_script  # noqa: E402

LONG = 10_000_000_000_000  # ms: about 317 years, past what nanoseconds hold

# pollPeriodMs given -> shown by connection_stats
CASES = [
    (0, 20),
    (1, 20),
    (20, 20),
    (21, 21),
    (1500, 1500),
    (9_223_372_036_854, 9_223_372_036_854),  # the last whole ms below 2^63 ns
    (9_223_372_036_855, 9_223_372_036_855),
    (LONG, LONG),
    (2**64 - 1, 2**64 - 1),
]


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="kv-poll-period-") as work:
        host = Bridge(binary, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
        try:
            since = None

            def connect(period):
                """Starts a session with this period; its fresh statistics."""
                nonlocal since
                port = free_port()
                config = {"ioName": "Modbus", "commType": "TcpServer",
                          "connection": {"hostname": "127.0.0.1", "port": port}, "pollPeriodMs": period,
                          "settings": {},
                          "variables": [{"name": "hr", "typeName": "ushort", "sizeInBits": 16, "write": True,
                                         "comment": "", "parameters": {"ModbusArea": "HoldingRegister",
                                                                       "ModbusAddress": "0", "ModbusSlaveId": "1"}}]}
                host.ok("connect", {"config": config})
                deadline = time.monotonic() + host.timeout
                while True:
                    stats = host.ok("connection_stats")
                    if stats["connectedSinceMs"] not in (0, since):
                        since = stats["connectedSinceMs"]
                        return stats
                    if time.monotonic() > deadline:
                        raise AssertionError("no session came up with pollPeriodMs %d" % period)
                    time.sleep(0.02)

            def disconnect():
                host.ok("disconnect")
                time.sleep(0.005)  # the next session comes up in a later millisecond

            shown = []
            for given, _ in CASES:
                shown.append((given, connect(given)["pollPeriodMs"]))
                disconnect()
            print("pollPeriodMs given -> shown by connection_stats: %s" % ", ".join("%d -> %d" % c for c in shown))
            failures = [] if shown == CASES else ["pollPeriodMs given and shown: %s" % shown]

            connect(LONG)
            before = cpu_seconds(host.proc.pid)
            time.sleep(3.0)
            used = cpu_seconds(host.proc.pid) - before
            stats = host.ok("connection_stats")
            print("pollPeriodMs %d: %.2f s of CPU in 3 s (%.1f%% of a core), %d polls" %
                  (LONG, used, used / 3.0 * 100, stats["readTime"]["count"]))
            if stats["readTime"]["count"] != 0:
                failures.append("the session polled %d times within its period" % stats["readTime"]["count"])
            if used >= 0.03:
                failures.append("the waiting session used %.2f s of CPU in 3 s" % used)
            disconnect()
            if failures:
                raise AssertionError("; ".join(failures))
            print("a period of %d ms is waited, and a disconnect ends the wait" % LONG)
        finally:
            host.stop()


if __name__ == "__main__":
    run_script(main)
