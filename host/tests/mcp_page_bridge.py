"""docs/protocols/mcp.md's session through the korvidane binary, run as the page
says: its bridge lines, each sent once the one before has answered, must get the
answers shown under them; then its curl lines, run by the shell with curl against
a session playing a Modbus controller with the variable `speed`, must print
exactly the page's output block, the read sent once the written value has been
polled."""
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge, free_port, run_script  # noqa: E402
import peers  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SPEED = {"name": "speed", "typeName": "ushort", "sizeInBits": 16, "write": True, "comment": "",
         "parameters": {"ModbusArea": "HoldingRegister", "ModbusAddress": "0"}}


def page_blocks():
    """The bridge lines, the shell lines and the output block of the page."""
    text = open(os.path.join(SOURCE, "docs", "protocols", "mcp.md"), encoding="utf-8").read()
    blocks = re.findall(r"^```\n(.*?)```$", text, flags=re.M | re.S)
    bridge = next(b for b in blocks if '"cmd":"mcp_set_config"' in b).splitlines()
    shell_at = next(i for i, b in enumerate(blocks) if b.startswith("H="))
    return bridge, blocks[shell_at].splitlines(), blocks[shell_at + 1]


def main():
    peers.require_programs("curl")
    binary = sys.argv[1]
    bridge_lines, shell_lines, output = page_blocks()
    with tempfile.TemporaryDirectory() as data:
        host = Bridge(binary, data, os.path.join(data, "stderr.log"))
        try:
            host.ok("connect", {"config": {"ioName": "Modbus", "commType": "TcpServer",
                                           "connection": {"hostname": "127.0.0.1", "port": free_port()},
                                           "pollPeriodMs": 100, "variables": [SPEED]}})
            host.wait_for(lambda m: m.get("event") == "values", "the controller's first values")
            lines = [json.loads(line) for line in bridge_lines]
            for sent, shown in zip(lines[0::2], lines[1::2]):
                assert "cmd" in sent and "ok" in shown, "the page's bridge lines alternate command and answer"
                answer = host.call(sent["cmd"], sent.get("args"))
                if dict(answer, id=shown["id"]) != shown:
                    raise AssertionError("%s answered %s, the page shows %s" % (sent["cmd"], answer, shown))

            setup, printed = shell_lines[0], ""
            for line in shell_lines[1:]:
                body = json.loads(re.search(r"-d '(.*)'$", line).group(1))
                arguments = body.get("params", {}).get("arguments", {})
                if arguments and body["params"]["name"] == "read_variable":
                    host.wait_value(arguments["name"], written[arguments["name"]], "the written value polled")
                if arguments and body["params"]["name"] == "write_variable":
                    written = {arguments["name"]: arguments["value"]}
                done = subprocess.run(["bash", "-c", setup + "\n" + line], capture_output=True, text=True, timeout=20)
                assert done.returncode == 0, "%s: exit %d %s" % (line, done.returncode, done.stderr)
                printed += done.stdout
            if printed != output:
                raise AssertionError("curl printed:\n%s\nthe page shows:\n%s" % (printed, output))
        finally:
            host.stop()
    print("the page's MCP session printed what the page shows")


if __name__ == "__main__":
    run_script(main)
