"""The example lines of docs/commands.md against the korvidane binary's answers:
each example is sent, and its answer must have the shape of the answer line the
page shows under it (success or failure, null or not, and the keys of every
object, nested ones included); every event the page shows must come during the
run with a payload of the same shape.

The examples run in one host in the page's order, except that the records they
name are put in place first (the connection of the page's save_connection
example as a stored file, the snapshots and the recording imported under the
ids the page uses), connect_to_connection runs before connect (so the simulated
controller of connect is the session the later examples see), and the commands
that stop or remove something run last. A History session on the page's sample
log then shows "variables-discovered". The host runs in the source folder, as
after `make run`, so the page's relative sample paths resolve."""
import json
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PAGE = os.path.join(SOURCE, "docs", "commands.md")

LAST = ["replay_stop", "disconnect", "delete_connection", "snapshot_delete", "replay_delete", "log_remove_file"]
FIRST = ["save_connection", "connect_to_connection"]
# Keys whose value is a variable's value, of any JSON kind.
ANY_VALUE = {"value", "valA", "valB"}


def read_page(text):
    """{command: (example line, documented answer)} in page order, and the documented events."""
    commands = {}
    body, _, events_part = text.partition("\n## Events")
    for section in re.split(r"^### ", body, flags=re.M)[1:]:
        name = re.match(r"`(\w+)`", section).group(1)
        blocks = re.findall(r"^```\n(.*?)\n```$", section, flags=re.M | re.S)
        lines = [b for b in blocks if b.startswith("{")]
        assert len(lines) == 2, "%s: want an example line and its answer, found %d blocks" % (name, len(lines))
        example, answer = (json.loads(b) for b in lines)
        assert example["cmd"] == name, "the example of %s runs %s" % (name, example["cmd"])
        commands[name] = (example, answer)
    events = {}
    for block in re.findall(r"^```\n(.*?)\n```$", events_part, flags=re.M | re.S):
        for line in block.splitlines():
            msg = json.loads(line)
            events[msg["event"]] = msg["payload"]
    return commands, events


def shape_faults(doc, actual, where, depth=0):
    """Where `actual` differs in shape from `doc`: the kind of each value the page
    shows (object, list, text, number, bool) and the keys of each object, down to
    the records inside the answer's lists (the field forms deeper down differ from
    item to item). Below the top, null on either side stands for any value; a list
    item may have the shape of any item the page shows."""
    if depth > 0 and (doc is None or actual is None):
        return []
    if depth > 4:
        return []
    if doc is None:
        return [] if actual is None else ["%s: null on the page, %s in the answer" % (where, json.dumps(actual)[:120])]
    kinds = [(dict, "an object"), (list, "a list"), (str, "a text"), (bool, "a bool"), ((int, float), "a number")]
    want = next(k for k in kinds if isinstance(doc, k[0]))
    if not isinstance(actual, want[0]) or (want[0] != bool and isinstance(actual, bool)):
        return ["%s: %s on the page, %s in the answer" % (where, want[1], json.dumps(actual)[:120])]
    if isinstance(doc, dict):
        if set(doc) != set(actual):
            return ["%s: keys %s on the page, %s in the answer" % (where, sorted(doc), sorted(actual))]
        return [f for k in doc if k not in ANY_VALUE
                for f in shape_faults(doc[k], actual[k], "%s.%s" % (where, k), depth + 1)]
    if isinstance(doc, list) and doc:
        faults = []
        for item in actual[:5]:
            tries = [shape_faults(d, item, where + "[]", depth + 1) for d in doc]
            if all(tries):
                faults += tries[0]
        return faults
    return []


def answer_faults(name, doc, actual):
    if doc["ok"] != actual["ok"]:
        return ["%s: the page shows ok=%s, the binary answered %s" % (name, doc["ok"], json.dumps(actual)[:300])]
    if not doc["ok"]:
        return []
    return shape_faults(doc["result"], actual["result"], name)


def run_order(commands):
    names = list(commands)
    middle = [n for n in names if n not in FIRST and n not in LAST]
    return [n for n in FIRST if n in commands] + middle + [n for n in LAST if n in commands]


def store_connection(data, commands):
    """The connection of the save_connection example, as the store keeps it."""
    conn = commands["save_connection"][0]["args"]["conn"]
    with open(os.path.join(data, conn["id"] + ".json"), "w", encoding="utf-8") as f:
        json.dump(conn, f, indent=2)


def prepare(bridge, commands, faults):
    """The snapshots and the recording the examples name, under the page's ids."""
    conn_id = commands["save_connection"][0]["args"]["conn"]["id"]
    snapshot_ids = sorted({a[k] for n, (e, _) in commands.items() if n.startswith("snapshot_")
                           for a in [e.get("args", {})] for k in ("id", "idA", "idB") if k in a})
    replay_ids = sorted({a[k] for n, (e, _) in commands.items() if n.startswith("replay_")
                         for a in [e.get("args", {})] for k in ("id", "replayId") if k in a})
    snapshots = [{"id": s, "name": "page %d" % i, "takenAtMs": 1796000000000 + i,
                  "values": [{"key": "speed", "typeName": "ushort", "value": 1500 + i}]}
                 for i, s in enumerate(snapshot_ids)]
    replays = [{"id": r, "name": "page", "createdAtMs": 1796000000000,
                "items": [{"tMs": 0, "key": "speed", "value": 1}, {"tMs": 200, "key": "speed", "value": 2}]}
               for r in replay_ids]
    for cmd, records in (("snapshot_import_json", snapshots), ("replay_import_json", replays)):
        answer = bridge.call_cancelling_dialogs(cmd, {"connId": conn_id, "jsonStr": json.dumps(records)})
        if answer.get("result") != len(records):
            faults.append("preparing: %s answered %s" % (cmd, json.dumps(answer)))


def discover(bridge, commands, faults):
    """A History session over the page's sample log, which discovers its variables."""
    path = commands["log_add_file"][0]["args"]["path"]
    config = {"ioName": "History", "commType": "TcpClient", "connection": {}, "pollPeriodMs": 100,
              "settings": {"files": [path]}, "variables": []}
    answer = bridge.call_cancelling_dialogs("connect", {"config": config})
    if not answer["ok"]:
        faults.append("the History session did not start: %s" % answer["error"])
        return
    bridge.wait_for(lambda m: m.get("event") == "variables-discovered", "a variables-discovered event")


def main():
    binary = os.path.abspath(sys.argv[1])
    commands, events = read_page(open(PAGE, encoding="utf-8").read())
    faults = []
    os.chdir(SOURCE)
    with tempfile.TemporaryDirectory() as data:
        store_connection(data, commands)
        bridge = Bridge(binary, data, os.path.join(data, "stderr.log"))
        try:
            order = run_order(commands)
            for name in order:
                example, doc = commands[name]
                args = example.get("args", {})
                if name == "mcp_set_config":
                    args = dict(args, config=dict(args["config"], enabled=False))  # no port taken
                if name == "snapshot_import_json":
                    continue  # run by prepare() with the page's records
                if name == "connect_to_connection":
                    prepare(bridge, commands, faults)
                actual = bridge.call_cancelling_dialogs(name, args)
                faults += answer_faults(name, doc, actual)
                if name == "connect":
                    bridge.wait_for(lambda m: m.get("event") == "values", "the first values of the controller")
                    # The cycle's poll blocks and statistics, which later examples read, follow its values.
                    bridge.wait_stats(lambda s: s["readQuality"]["good"] + s["readQuality"]["bad"] > 0,
                                      "the first cycle's statistics")
                if name == "replay_record_start":
                    # A change to record, through the write example's variable.
                    request = dict(commands["write"][0]["args"]["request"], value=4242)
                    bridge.call_cancelling_dialogs("write", {"request": request})
                    bridge.wait_value(request["name"], 4242, "the value written while recording")
                if name == "replay_play":
                    bridge.wait_for(lambda m: m.get("event") == "replay-state", "a replay-state event")
                if name == "replay_stop":
                    discover(bridge, commands, faults)
            example, doc = commands["snapshot_import_json"]
            actual = bridge.call_cancelling_dialogs("snapshot_import_json", example["args"])
            faults += answer_faults("snapshot_import_json", doc, actual)
            bridge.call_cancelling_dialogs("disconnect", {})
            seen = {}
            for msg in bridge.events:
                seen.setdefault(msg["event"], []).append(msg["payload"])
            for event, payload in events.items():
                if event not in seen:
                    faults.append("no %s event came" % event)
                    continue
                # Each kind of payload the run produced must have the page's shape.
                for got in seen[event][:20]:
                    if event == "active-connection" and got is None:
                        continue  # the page shows the id; a stop sends null, as the page says
                    faults += shape_faults(payload, got, "event " + event)
            for event in seen:
                if event not in events:
                    faults.append("the page shows no %s event" % event)
        finally:
            bridge.stop()
    for f in faults:
        print(f)
    print("%d commands and %d events checked, %d faults" % (len(commands), len(events), len(faults)))
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
