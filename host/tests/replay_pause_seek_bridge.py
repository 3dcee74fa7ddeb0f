#!/usr/bin/python3
"""A replay_seek beside replay_pause, through the korvidane binary, followed by the
"replay-state" events (each frame the playback applies sends one with its index):
- a seek made while the playback waits in its pause is taken after the resumed
  playback has applied one more frame, and replay_state shows the old index
  until then;
- a seek made while the playback still waits for its due frame (a pause made
  meanwhile too) is taken before the pause: replay_state shows the sought index
  in the pause, and the sought frame follows at once on resume.

usage: replay_pause_seek_bridge.py KORVIDANE_BINARY
Every wait is bounded and the binary is stopped at the end.
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge, run_script  # noqa: E402

KORVIDANE = sys.argv[1]
CONN = "line-1"
# One item a frame. Item 1 is due 1.5 s after item 0, which leaves time for the
# commands sent meanwhile; item 4 lies 6.9 s after item 3, so a sought frame that
# waited for its time would show.
TIMES = [0, 1500, 1800, 2100, 9000, 9300]
SOUGHT = 4


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def eq(actual, expected, what):
    check(actual == expected, "%s: expected %r, got %r" % (what, expected, actual))


def states(host, start):
    """(mode, currentIndex) of each replay-state event from the `start`-th event on."""
    return [(e["payload"]["mode"], e["payload"]["currentIndex"]) for e in host.events[start:]
            if e["event"] == "replay-state"]


def play_until_paused_after_item_1(host, rec, seek_in_wait):
    """Plays `rec`, pauses it while it waits for item 1 (seeking too when
    `seek_in_wait`), and returns once item 1 has been applied in the pause."""
    host.ok("replay_play", {"connId": CONN, "id": rec, "speed": 1.0, "cycle": False, "startIndex": 0})
    host.ok("replay_pause")
    if seek_in_wait:
        host.ok("replay_seek", {"index": SOUGHT})
    applied = host.wait_for(lambda m: m.get("event") == "replay-state" and m["payload"]["currentIndex"] == 1,
                            "item 1 applied")
    eq(applied["payload"]["mode"], "paused", "the mode shown as item 1 is applied (the pause came in time)")
    time.sleep(1.0)  # the playback reaches its pause (nothing shows when it has)


def resume_and_follow(host):
    """Resumes and returns the states that follow, up to the end of the playback,
    with the seconds from the resume to each."""
    start = len(host.events)
    resumed = time.monotonic()
    host.ok("replay_resume")
    host.wait_for(lambda m: m.get("event") == "replay-state" and m["payload"]["mode"] == "stopped",
                  "the end of the playback")
    return states(host, start), time.monotonic() - resumed


def main():
    work = tempfile.mkdtemp(prefix="kv-replay-seek-")
    host = None
    try:
        host = Bridge(KORVIDANE, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
        items = [[t, "v", i] for i, t in enumerate(TIMES)]
        rec = host.ok("replay_save", {"connId": CONN, "name": "steps", "items": items})["id"]

        # Seek in the pause: item 2 (the frame the pause stopped before) goes first.
        play_until_paused_after_item_1(host, rec, seek_in_wait=False)
        host.ok("replay_seek", {"index": SOUGHT})
        state = host.ok("replay_state")
        eq((state["mode"], state["currentIndex"]), ("paused", 1), "replay_state after a seek in the pause")
        seen, took = resume_and_follow(host)
        eq(seen, [("playing", 1), ("playing", 2), ("playing", SOUGHT), ("playing", 5), ("stopped", 0)],
           "the states after a resume with a seek made in the pause")
        check(took < 4.0, "the sought frame waited for its time: the playback ended %.1f s after the resume" % took)
        print("seek in the pause: one more frame, then the sought one: ok")

        # Seek while item 1 is awaited: taken before the pause.
        play_until_paused_after_item_1(host, rec, seek_in_wait=True)
        state = host.ok("replay_state")
        eq((state["mode"], state["currentIndex"]), ("paused", SOUGHT), "replay_state after a seek in the wait")
        seen, took = resume_and_follow(host)
        eq(seen, [("playing", SOUGHT), ("playing", SOUGHT), ("playing", 5), ("stopped", 0)],
           "the states after a resume with a seek made in the wait")
        check(took < 4.0, "the sought frame waited for its time: the playback ended %.1f s after the resume" % took)
        print("seek in the wait: taken before the pause, the sought frame at once on resume: ok")
    finally:
        if host is not None:
            host.stop()
        shutil.rmtree(work, ignore_errors=True)


run_script(main)
