"""docs/commands.md's examples, run as the page says they ran, against the
korvidane binary: in page order, in one host started in the source folder with
an empty data folder, each sent once the one before has answered, every dialog
cancelled; after connect and connect_to_connection the next waits for the
session's first "values" event, after write and snapshot_apply for the one
showing the value written (the snapshot's as snapshot_get answered it); the
command line that a section's text says was sent before its example
(replay_record_stop's write) is sent there, and the History session the Events
section names after the last example.

Every answer must equal the page's answer line by value, with the exceptions the
page states: lists are cut to their first two items and texts to 150 characters;
an id the page shows first in an answer stands for the id that answer gave in
this run, and the later examples naming it are sent with that one; a time a
record took from the clock is any time of this run; the figures of
connection_stats and the answer of get_network_info are checked by their shape.
Every event the page shows must come during the run, equal by the same rules,
and no other kind of event may come."""
import json
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PAGE = os.path.join(SOURCE, "docs", "commands.md")

UUID = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
# Keys whose value a record took from the host's clock.
CLOCK = {"createdAt", "updatedAt", "takenAtMs", "createdAtMs", "connectedSinceMs"}
# Answers, or keys of an answer, that depend on the machine and the moment.
FIGURES = {"get_network_info": None,
           "connection_stats": {"readTime", "writeTime", "readQuality", "writeQuality", "missedCount",
                                "lostCount", "lossRate", "readUsage", "lastMessageMs"}}
# Arguments holding a document of records, whose ids are the page's own.
DOCUMENTS = {"jsonStr", "json"}
CUT_ITEMS = 2
CUT_TEXT = 150
COMMAND_LINE = re.compile(r'`(\{"id":\d+,"cmd":.*?\})`')


def read_page(text):
    """[(name, example, answer, lines sent before it)] in page order, the
    documented events and the lines the Events section says were sent after."""
    commands = []
    body, _, events_part = text.partition("\n## Events")
    events_part = events_part.split("\n## ", 1)[0]
    for section in re.split(r"^### ", body, flags=re.M)[1:]:
        name = re.match(r"`(\w+)`", section).group(1)
        blocks = re.findall(r"^```\n(.*?)\n```$", section, flags=re.M | re.S)
        lines = [b for b in blocks if b.startswith("{")]
        assert len(lines) == 2, "%s: want an example line and its answer, found %d blocks" % (name, len(lines))
        example, answer = (json.loads(b) for b in lines)
        assert example["cmd"] == name, "the example of %s runs %s" % (name, example["cmd"])
        prose = re.sub(r"^```\n.*?\n```$", "", section, flags=re.M | re.S)
        before = [json.loads(line) for line in COMMAND_LINE.findall(prose)]
        commands.append((name, example, answer, before))
    events = []
    for block in re.findall(r"^```\n(.*?)\n```$", events_part, flags=re.M | re.S):
        events += [json.loads(line) for line in block.splitlines()]
    after = [json.loads(line) for line in COMMAND_LINE.findall(re.sub(r"^```\n.*?\n```$", "", events_part,
                                                                       flags=re.M | re.S))]
    return commands, events, after


class Check:
    """Compares the page's values with the run's, keeping which id of the run
    each id the page shows stands for."""

    def __init__(self, start_ms):
        self.start_ms = start_ms
        self.ids = {}      # page id -> the run's
        self.entries = {}  # page log entry id -> the run's
        self.unknown = []  # what examples name that no earlier answer gave
        self.given = set()  # ids written in the records an example imports

    def run_id(self, match):
        return self.ids.get(match.group(0), match.group(0))

    def example(self, value, key=None):
        """The example with the run's ids in place of the page's."""
        if isinstance(value, dict):
            return {k: self.example(v, k) for k, v in value.items()}
        if isinstance(value, list):
            return [self.example(v) for v in value]
        if isinstance(value, str):
            if key in DOCUMENTS:
                self.given.update(UUID.findall(value))
            for page_id in UUID.findall(value):
                if page_id not in self.ids and page_id not in self.given:
                    self.unknown.append("an example names the id %s, which no answer or imported record before "
                                        "it gave" % page_id)
            return UUID.sub(self.run_id, value)
        if key == "entryId" and isinstance(value, int):
            if value not in self.entries:
                self.unknown.append("an example names the log entry %d, which no answer before it gave" % value)
            return self.entries.get(value, value)
        return value

    def bind(self, table, page, run, where, bind):
        if page in table:
            return [] if table[page] == run else ["%s: %s stands for %s in this run, the answer gives %s"
                                                  % (where, page, table[page], run)]
        if not bind:
            return ["%s: %s is no id an earlier answer gave" % (where, page)]
        if run in table.values():
            return ["%s: %s is a new id on the page, the run gives %s again" % (where, page, run)]
        table[page] = run
        return []

    def faults(self, doc, actual, where, key=None, parent=None, figures=(), bind=True):
        if key in figures:
            return shape_faults(doc, actual, where)
        if key in CLOCK and type(doc) is int:
            now = int(time.time() * 1000) + 1
            if actual == doc or (type(actual) is int and self.start_ms <= actual <= now):
                return []
            return ["%s: %s is no time of this run" % (where, json.dumps(actual))]
        if key == "id" and parent is not None and "rawText" in parent and type(doc) is int:
            if type(actual) is not int:
                return ["%s: %s is no log entry id" % (where, json.dumps(actual))]
            return self.bind(self.entries, doc, actual, where, bind)
        if isinstance(doc, dict):
            if not isinstance(actual, dict) or list(doc) != list(actual):
                return ["%s: keys %s on the page, %s in the answer" % (
                    where, list(doc), list(actual) if isinstance(actual, dict) else json.dumps(actual)[:200])]
            return [f for k in doc for f in self.faults(doc[k], actual[k], "%s.%s" % (where, k), k, actual,
                                                        figures, bind)]
        if isinstance(doc, list):
            if not isinstance(actual, list) or len(doc) != len(actual[:CUT_ITEMS]):
                return ["%s: %s on the page, %s in the answer" % (where, json.dumps(doc)[:200],
                                                                json.dumps(actual)[:200])]
            return [f for i, (d, a) in enumerate(zip(doc, actual))
                    for f in self.faults(d, a, "%s[%d]" % (where, i), None, None, figures, bind)]
        if isinstance(doc, str) and UUID.fullmatch(doc):
            if not isinstance(actual, str) or not UUID.fullmatch(actual):
                return ["%s: an id on the page, %s in the answer" % (where, json.dumps(actual))]
            return self.bind(self.ids, doc, actual, where, bind)
        if isinstance(doc, str):
            want = UUID.sub(self.run_id, doc)
            if not isinstance(actual, str):
                return ["%s: a text on the page, %s in the answer" % (where, json.dumps(actual)[:200])]
            got = actual[:CUT_TEXT] + "…" if len(actual) > CUT_TEXT else actual
            return [] if got == want else ["%s: %s on the page, %s in the answer" % (
                where, json.dumps(want), json.dumps(got))]
        if type(doc) is not type(actual) or doc != actual:
            return ["%s: %s on the page, %s in the answer" % (where, json.dumps(doc), json.dumps(actual)[:200])]
        return []

    def answer_faults(self, name, doc, actual):
        if doc["ok"] != actual["ok"]:
            return ["%s: the page shows ok=%s, the binary answered %s" % (name, doc["ok"], json.dumps(actual)[:300])]
        if not doc["ok"]:
            return self.faults(doc["error"], actual["error"], name + " error")
        figures = FIGURES.get(name, ())
        if figures is None:
            return shape_faults(doc["result"], actual["result"], name)
        return self.faults(doc["result"], actual["result"], name, figures=figures)


def shape_faults(doc, actual, where):
    """Where `actual` differs in shape from `doc`: the kind of each value and the
    keys of each object; a list item may have the shape of any item shown."""
    kinds = [(type(None), "null"), (dict, "an object"), (list, "a list"), (str, "a text"), (bool, "a bool"),
             ((int, float), "a number")]
    want = next(k for k in kinds if isinstance(doc, k[0]))
    if not isinstance(actual, want[0]) or (want[0] != bool and isinstance(actual, bool)):
        return ["%s: %s on the page, %s in the answer" % (where, want[1], json.dumps(actual)[:120])]
    if isinstance(doc, dict):
        if list(doc) != list(actual):
            return ["%s: keys %s on the page, %s in the answer" % (where, list(doc), list(actual))]
        return [f for k in doc for f in shape_faults(doc[k], actual[k], "%s.%s" % (where, k))]
    if isinstance(doc, list) and doc:
        faults = []
        for item in actual:
            tries = [shape_faults(d, item, where + "[]") for d in doc]
            if all(tries):
                faults += tries[0]
        return faults
    return []


def wait_values(bridge, name, pred, what):
    bridge.wait_for(lambda m: m.get("event") == "values" and any(u["name"] == name and pred(u)
                                                               for u in m["payload"]), what)


def wait_after(bridge, name, args, snapshots):
    """Waits as the page says the run waited after the command `name`; answers
    what it waited for in vain, or None."""
    try:
        if name in ("connect", "connect_to_connection"):
            wait_values(bridge, "speed", lambda u: True, "the first values of " + name)
            # The cycle's poll blocks and statistics, which later examples read, follow its values.
            bridge.wait_stats(lambda s: s["readQuality"]["good"] + s["readQuality"]["bad"] > 0,
                              "the first cycle's statistics")
        elif name == "write":
            request = args["request"]
            wait_values(bridge, request["name"], lambda u: u["value"] == request["value"],
                        "the value %s written to %s" % (request["value"], request["name"]))
        elif name == "snapshot_apply":
            for value in snapshots.get(args["id"], []):
                wait_values(bridge, value["key"], lambda u: u["value"] == value["value"],
                            "the value %s of the applied snapshot" % value["value"])
    except AssertionError as e:
        return "after %s: %s" % (name, e)
    return None


def send(bridge, check, line):
    """A command line of the page's text, sent (a write waited for until its value
    shows); its fault or None."""
    args = check.example(line.get("args", {}))
    answer = bridge.call_cancelling_dialogs(line["cmd"], args)
    if not answer["ok"]:
        return "%s answered %s" % (json.dumps(line), json.dumps(answer))
    return wait_after(bridge, line["cmd"], args, {}) if line["cmd"] == "write" else None


def main():
    binary = os.path.abspath(sys.argv[1])
    commands, events, after = read_page(open(PAGE, encoding="utf-8").read())
    faults = []
    os.chdir(SOURCE)
    with tempfile.TemporaryDirectory() as data:
        check = Check(int(time.time() * 1000))
        bridge = Bridge(binary, data, os.path.join(data, "stderr.log"))
        snapshots = {}  # id -> values, as snapshot_get answered them
        try:
            for name, example, doc, before in commands:
                faults += [f for f in (send(bridge, check, line) for line in before) if f]
                args = check.example(example.get("args", {}))
                actual = bridge.call_cancelling_dialogs(name, args)
                faults += check.answer_faults(name, doc, actual)
                if actual["ok"] and name == "snapshot_get" and actual["result"]:
                    snapshots[actual["result"]["id"]] = actual["result"]["values"]
                if actual["ok"]:
                    faults += [f for f in [wait_after(bridge, name, args, snapshots)] if f]
            faults += [f for f in (send(bridge, check, line) for line in after) if f]
            faults += list(dict.fromkeys(check.unknown))
            names = {e["event"] for e in events}
            if "variables-discovered" in names:
                try:
                    bridge.wait_for(lambda m: m.get("event") == "variables-discovered", "a variables-discovered event")
                except AssertionError as e:
                    faults.append(str(e))
            for event in events:
                seen = [m["payload"] for m in bridge.events if m["event"] == event["event"]]
                tries = [check.faults(event["payload"], got, "event " + event["event"], bind=False) for got in seen]
                if not seen:
                    faults.append("no %s event came" % event["event"])
                elif all(tries):
                    faults.append("no %s event as the page shows it; the nearest: %s" % (
                        event["event"], min(tries, key=len)[0]))
            for kind in sorted({m["event"] for m in bridge.events} - names):
                faults.append("the page shows no %s event" % kind)
        finally:
            bridge.stop()
    for f in faults:
        print(f)
    print("%d commands and %d events checked, %d faults" % (len(commands), len(events), len(faults)))
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
