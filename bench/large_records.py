#!/usr/bin/python3
"""Large recordings and logs, through the real korvidane binary and its bridge.

usage: large_records.py KORVIDANE_BINARY [--label TEXT] [--export-mb N] [--skip-export | --only-export]

  1. A recording made from a generated driver-traffic log of 1,050,000 read
     entries (replay_from_log): its time, the host's peak memory, the runtime
     file's size and the item count kept.
  2. The host restarted on that data folder: the time to its first answer,
     replay_list, snapshot_take of one value (into the same connection file
     as the recording), and the peak memory so far.
  3. Playback of that recording at speed 100 (replay_play until the
     "replay-state" event says stopped, or 120 s): the host's peak memory.
     Then replay_get and replay_export_json of that recording: the answer's
     size and the peak memory while each is made.
  4. log_export of a generated log of about 300 MB (--export-mb): the answer's
     size and the host's peak memory beside it, in a fresh host; and, the peak
     being reset once the log is loaded, the peak during the export alone and
     what it added to the memory the loaded log holds. --only-export runs this
     step alone.

Peak memory is VmHWM of /proc/PID/status, read while the host still runs.
With --runs N every step is run N times, each in a fresh data folder, and
each figure is given as min / median / max. Run it once with today's binary
and once with a build of the change to have both figures in one table.
"""
import json
import os
import select
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from bridge import Bridge  # noqa: E402

BINARY = sys.argv[1]
ARGS = sys.argv[2:]
LABEL = ARGS[ARGS.index("--label") + 1] if "--label" in ARGS else BINARY
EXPORT_MB = int(ARGS[ARGS.index("--export-mb") + 1]) if "--export-mb" in ARGS else 300
SKIP_EXPORT = "--skip-export" in ARGS
RUNS = int(ARGS[ARGS.index("--runs") + 1]) if "--runs" in ARGS else 1
ONLY_EXPORT = "--only-export" in ARGS
ENTRIES = int(os.environ.get("KV_ENTRIES", "1050000"))
TIMEOUT = 600.0
PLAY_SECONDS = 30.0


def hwm_mb(proc):
    with open("/proc/%d/status" % proc.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def rss_mb(proc):
    with open("/proc/%d/status" % proc.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def reset_peak(proc):
    """Sets VmHWM back to the present resident size."""
    with open("/proc/%d/clear_refs" % proc.pid, "w") as f:
        f.write("5")


def long_line(bridge, deadline):
    """The next line of a bridge, read in time linear in its length (the shared reader
    searches its whole buffer for the newline after each read)."""
    parts = [bridge.out.buffer]
    bridge.out.buffer = b""
    while b"\n" not in parts[-1]:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([bridge.out.pipe], [], [], left)
        if ready:
            chunk = os.read(bridge.out.pipe.fileno(), 1 << 20)
            if not chunk:
                return None
            parts.append(chunk)
    last, bridge.out.buffer = parts[-1].split(b"\n", 1)
    parts[-1] = last
    return b"".join(parts)


def write_log(path, lines, names=("Motor.Speed", "Valve.Open", "Tank.Level", "Pump.Run")):
    with open(path, "w") as f:
        chunk = []
        for i in range(lines):
            ms = i % 86_400_000
            stamp = "%02d:%02d:%02d.%03d" % (ms // 3_600_000, ms // 60_000 % 60, ms // 1000 % 60, ms % 1000)
            chunk.append("%s IO<- %s: %d -> %d\n" % (stamp, names[i % len(names)], i - 1, i))
            if len(chunk) == 10000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))


def timed(bridge, cmd, args=None):
    t = time.perf_counter()
    msg = bridge.call(cmd, args)
    ms = (time.perf_counter() - t) * 1000.0
    if not msg.get("ok"):
        raise AssertionError("%s failed: %s" % (cmd, msg.get("error")))
    return msg.get("result"), ms


def host(data, work):
    return Bridge(BINARY, data, os.path.join(work, "stderr.txt"), timeout=TIMEOUT)


def close(bridge):
    bridge.proc.stdin.close()
    bridge.proc.wait(timeout=TIMEOUT)


def report(runs):
    """Each row's figures over the runs: min / median / max where they are numbers."""
    print("large records and logs: %s (%d run%s)" % (LABEL, len(runs), "" if len(runs) == 1 else "s"))
    for i, (name, value) in enumerate(runs[0] if runs else []):
        values = [run[i][1] for run in runs if i < len(run)]
        nums = []
        for v in values:
            head, _, unit = v.partition(" ")
            try:
                nums.append(float(head))
            except ValueError:
                break
        if len(values) > 1 and len(nums) == len(values):
            nums.sort()
            mid = nums[len(nums) // 2] if len(nums) % 2 else (nums[len(nums) // 2 - 1] + nums[len(nums) // 2]) / 2
            f = "%.1f" if any("." in v.partition(" ")[0] for v in values) else "%.0f"
            value = " / ".join(f % n for n in (nums[0], mid, nums[-1])) + " " + unit
        print("  %-52s %s" % (name, value))


def main():
    runs = []
    try:
        for _ in range(RUNS):
            runs.append([])
            run_once(runs[-1])
    finally:
        report(runs)


def run_once(rows):
    work = tempfile.mkdtemp(prefix="kv-large-")
    try:
        data = os.path.join(work, "data")
        os.makedirs(data)
        if not ONLY_EXPORT:
            recordings(work, data, rows)
        if not SKIP_EXPORT:
            export(work, data, rows)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def recordings(work, data, rows):
    log = os.path.join(work, "plant_drv_traffic.log")
    write_log(log, ENTRIES)

    b = host(data, work)
    source, _ = timed(b, "log_add_file", {"path": log})
    header, ms = timed(b, "replay_from_log", {"connId": "c", "sourceId": int(source), "name": "from log"})
    header = json.loads(header) if isinstance(header, str) else header
    rows.append(("replay_from_log of %d entries" % ENTRIES, "%.0f ms" % ms))
    rows.append(("  items kept", str(header["itemCount"])))
    rows.append(("  peak memory", "%.0f MB" % hwm_mb(b.proc)))
    close(b)
    runtime_file = os.path.join(data, "runtime", "c.json")
    rows.append(("  runtime file", "%.0f MB" % (os.path.getsize(runtime_file) / 1e6)))

    t0 = time.perf_counter()
    b = host(data, work)
    timed(b, "get_registry")
    rows.append(("restart: first answer", "%.0f ms" % ((time.perf_counter() - t0) * 1000.0)))
    listed, ms = timed(b, "replay_list", {"connId": "c"})
    listed = json.loads(listed) if isinstance(listed, str) else listed
    rows.append(("replay_list (%d items)" % listed[0]["itemCount"], "%.1f ms" % ms))
    _, ms = timed(b, "snapshot_take", {"connId": "c", "name": "one",
                                       "values": [{"key": "A", "typeName": "Int", "value": 1}]})
    rows.append(("snapshot_take of one value", "%.1f ms" % ms))
    rows.append(("  peak memory after restart, list and take", "%.0f MB" % hwm_mb(b.proc)))

    t = time.perf_counter()
    timed(b, "replay_play", {"connId": "c", "id": header["id"], "speed": 100.0, "cycle": False,
                             "startIndex": 0})
    deadline = time.monotonic() + PLAY_SECONDS
    played = 0
    finished = False
    seen = 0
    while time.monotonic() < deadline and not finished:
        while seen < len(b.events):
            msg = b.events[seen]
            seen += 1
            if msg["event"] == "replay-state":
                played = msg["payload"]["currentIndex"]
                finished = finished or msg["payload"]["mode"] == "stopped"
        b.events.clear()
        seen = 0
        if not finished:
            line = b.out.next_bytes(min(deadline, time.monotonic() + 1.0))
            if line is not None:
                msg = json.loads(line)
                if "event" in msg:
                    b.events.append(msg)
    peak = hwm_mb(b.proc)
    rows.append(("playback at speed 100: %s" % ("to its end" if finished else "stopped at item %d" % played),
                 "%.1f s" % (time.perf_counter() - t)))
    rows.append(("  peak memory", "%.0f MB" % peak))
    timed(b, "replay_stop")
    recording_answers(b, header["id"], rows)
    b.proc.kill()
    b.proc.wait()


def recording_answers(b, replay_id, rows):
    """replay_get and replay_export_json of the recording: each answer's size, its
    time and the peak memory while it is made (the peak reset before each)."""
    for cmd in ("replay_get", "replay_export_json"):
        held = rss_mb(b.proc)
        reset_peak(b.proc)
        i = b.start(cmd, {"connId": "c", "id": replay_id})
        t = time.perf_counter()
        prefix = ('{"id":%d,' % i).encode()
        line = long_line(b, time.monotonic() + TIMEOUT)
        while line is not None and not line.startswith(prefix):
            line = long_line(b, time.monotonic() + TIMEOUT)
        ms = (time.perf_counter() - t) * 1000.0
        size = len(line) if line else 0
        during = hwm_mb(b.proc)
        rows.append(("%s of the recording" % cmd, "answer %.0f MB in %.0f ms" % (size / 1e6, ms)))
        rows.append(("  held before / peak during / added", "%.0f / %.0f / %.0f MB (%.2fx the answer)" % (
            held, during, during - held, (during - held) * 1e6 / max(size, 1))))


def export(work, data, rows):
    big = os.path.join(work, "big_drv_traffic.log")
    write_log(big, EXPORT_MB * 1_000_000 // 48)  # its lines are about 48 bytes
    shutil.rmtree(data)
    os.makedirs(data)
    b = host(data, work)
    source, _ = timed(b, "log_add_file", {"path": big})
    loaded = hwm_mb(b.proc)
    held = rss_mb(b.proc)
    reset_peak(b.proc)
    b.start("log_export", {"sourceId": int(source)})
    t = time.perf_counter()
    line = long_line(b, time.monotonic() + TIMEOUT)
    ms = (time.perf_counter() - t) * 1000.0
    size = len(line) if line else 0
    rows.append(("log_export of a %.0f MB log" % (os.path.getsize(big) / 1e6),
                 "answer %.0f MB in %.0f ms" % (size / 1e6, ms)))
    rows.append(("  peak memory: after loading / after the export", "%.0f / %.0f MB (%.2fx the answer)" % (
        loaded, max(loaded, hwm_mb(b.proc)), max(loaded, hwm_mb(b.proc)) * 1e6 / max(size, 1))))
    during = hwm_mb(b.proc)
    rows.append(("  held by the loaded log / peak during the export", "%.0f / %.0f MB (%.2fx the answer)" % (
        held, during, during * 1e6 / max(size, 1))))
    rows.append(("  added by the export", "%.0f MB (%.2fx the answer)" % (
        during - held, (during - held) * 1e6 / max(size, 1))))
    close(b)


main()
