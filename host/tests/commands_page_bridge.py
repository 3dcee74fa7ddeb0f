"""The example line of every command in docs/commands.md, sent to the korvidane
binary: each is read without an argument error, each with one required
argument left out fails naming that argument, and each with no arguments
names its first. A dialog a command opens is
cancelled; nothing is reached but loopback addresses that refuse."""
import json
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def read_page():
    """(name, required argument names, example args) of every command section."""
    text = open(os.path.join(SOURCE, "docs", "commands.md"), encoding="utf-8").read()
    commands = []
    for section in re.split(r"^### ", text, flags=re.M)[1:]:
        name = re.match(r"`(\w+)`", section).group(1)
        required = re.findall(r"^\| `(\w+)` \| [^|]+ \| yes \|$", section, flags=re.M)
        example = re.search(r"^```\n(\{.*\})\n```$", section, flags=re.M)
        assert example, "%s has no example line" % name
        line = json.loads(example.group(1))
        assert line["cmd"] == name, "the example of %s runs %s" % (name, line["cmd"])
        commands.append((name, required, line.get("args", {})))
    return commands


def main():
    binary = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as data:
        bridge = Bridge(binary, data, os.path.join(data, "stderr.log"))
        try:
            for name, required, example in read_page():
                if name == "mcp_set_config":
                    example = dict(example, config=dict(example["config"], enabled=False))
                if required:
                    answer = bridge.call_cancelling_dialogs(name, {})
                    key = required[0]
                    want = "invalid args `%s` for command `%s`: command %s missing required key %s" % (
                        key, name, name, key)
                    if answer.get("error") != want:
                        failures.append("%s with no arguments answered %s" % (name, json.dumps(answer)))
                for key in required:
                    partial = {k: v for k, v in example.items() if k != key}
                    answer = bridge.call_cancelling_dialogs(name, partial)
                    want = "invalid args `%s` for command `%s`: command %s missing required key %s" % (
                        key, name, name, key)
                    if answer.get("error") != want:
                        failures.append("%s without %s answered %s" % (name, key, json.dumps(answer)))
                answer = bridge.call_cancelling_dialogs(name, example)
                if not answer["ok"] and answer["error"].startswith("invalid args"):
                    failures.append("the example of %s is refused: %s" % (name, answer["error"]))
            bridge.call_cancelling_dialogs("disconnect", {})
        finally:
            bridge.stop()
    for f in failures:
        print(f)
    print("%d commands checked, %d with a fault" % (len(read_page()), len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
