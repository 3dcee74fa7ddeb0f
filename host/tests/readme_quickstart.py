"""The README's quick start, line for line, through the korvidane binary: the
controller host's lines, after which it must show the connection-state events
the README names and no other, in their order; then the client host's, and the
client must show the lines the README says it shows, the written value in a
"values" event last."""
import json
import os
import re
import shlex
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def blocks():
    """The README's marked code blocks by name, and the events the text after the
    controller's block says that host shows, in their order."""
    text = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
    found = dict(re.findall(r"<!-- quickstart: (\w+) -->\n```\n(.*?)```", text, flags=re.S))
    assert set(found) == {"controller", "client", "expect"}, "quick start blocks: %s" % sorted(found)
    after = text.split("<!-- quickstart: controller -->", 1)[1].split("```", 2)[2].split("<!-- quickstart:", 1)[0]
    said = [json.loads(e) for e in re.findall(r'`(\{"event":.*?\})`', after)]
    assert said, "the quick start says no event of the controller"
    return {k: v.strip().splitlines() for k, v in found.items()}, said


def start_host(shell_line, binary, scratch):
    """The host the block's shell line starts: its data folder is moved under
    `scratch`, so a run never touches the reader's /tmp/kv-… folders."""
    words = shlex.split(shell_line)
    assert words[:2] == ["mkdir", "-p"] and words[3] == "&&", shell_line
    env = dict(w.split("=", 1) for w in words[4:-1])
    assert words[-1] == "build/app/korvidane", shell_line
    data = os.path.join(scratch, os.path.basename(env["KORVIDANE_DATA_DIR"]))
    os.makedirs(data)
    return Bridge(binary, data, os.path.join(scratch, "stderr.log"))


def main():
    binary = sys.argv[1]
    b, said = blocks()
    with tempfile.TemporaryDirectory() as scratch:
        plc = start_host(b["controller"][0], binary, scratch)
        client = None
        try:
            for line in b["controller"][1:]:
                msg = json.loads(line)
                assert plc.call(msg["cmd"], msg.get("args"))["ok"], line
            plc.wait_for(lambda m: m == said[-1], json.dumps(said[-1]))
            states = [m for m in plc.events if m["event"] == "connection-state"]
            assert states == said, "the controller showed %s" % states

            client = start_host(b["client"][0], binary, scratch)
            expected = [json.loads(line) for line in b["expect"]]
            seen = []
            for line in b["client"][1:]:
                msg = json.loads(line)
                if msg["cmd"] == "write":
                    # The README shows the first value before the write is sent.
                    client.wait_for(lambda m: m == expected[0], json.dumps(expected[0]))
                    seen.append(expected[0])
                answer = client.call(msg["cmd"], msg.get("args"))
                assert answer["ok"], "%s answered %s" % (line, answer)
                if answer in expected:
                    seen.append(answer)
            last = expected[-1]
            client.wait_for(lambda m: m == last, json.dumps(last))
            seen.append(last)
            assert seen == expected, "seen %s" % seen
            plc.wait_value("speed", 1500, "the controller's host to show the written value")
        finally:
            if client:
                client.stop()
            plc.stop()
    print("the quick start ran as the README shows it")


if __name__ == "__main__":
    main()
