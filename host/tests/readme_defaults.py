"""The README's transports and protocols tables against the korvidane binary:
every setting the transports table gives is what a new connection gets; in
the protocols table every driver the table names exists, every driver of the registry has a row, the transports
listed are ones the driver offers, and the port given is the one
create_connection gives a new connection over TCP client (or the first
transport listed where TCP client is not)."""
import json
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def table_rows():
    text = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
    section = text.split("\n## Protocols\n", 1)[1].split("\n## ", 1)[0]
    rows = []
    for line in section.splitlines():
        m = re.match(r"^\| [^|]+ \| `([^`]+)` \| ([^|]+) \| ([^|]+) \|", line)
        if m:
            transports = [t.strip() for t in m.group(2).split(",") if t.strip()[:1].isupper()]
            rows.append((m.group(1), transports, m.group(3).strip()))
    assert rows, "no protocols table in the README"
    return rows


def transport_rows():
    """(commType, {key: value}) of each row of the transports table."""
    text = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
    section = text.split("\n## Transports\n", 1)[1].split("\n## ", 1)[0]
    rows = []
    for line in section.splitlines():
        m = re.match(r"^\| [^|]*\(`(\w+)`\) \| ([^|]+) \|", line)
        if m and m.group(1) != "commType":
            pairs = re.findall(r'`"(\w+)": ("[^"]*"|[0-9.]+)`', m.group(2))
            rows.append((m.group(1), {k: json.loads(v) for k, v in pairs}))
    assert rows, "no transports table in the README"
    return rows


def main():
    binary = sys.argv[1]
    faults = []
    with tempfile.TemporaryDirectory() as data:
        bridge = Bridge(binary, data, os.path.join(data, "stderr.log"))
        try:
            registry = bridge.ok("get_registry")
            offered = {s["name"]: s["supportedCommTypes"] for s in registry["io_systems"]}
            rows = table_rows()
            for name in sorted(set(offered) - {r[0] for r in rows}):
                faults.append("the driver %s has no row" % name)
            for name, transports, port in rows:
                if name not in offered:
                    faults.append("%s is no driver" % name)
                    continue
                for t in transports:
                    if t not in offered[name]:
                        faults.append("%s does not offer %s" % (name, t))
                if not transports:
                    if port != "—":
                        faults.append("%s has no transport but the port %s" % (name, port))
                    continue
                comm = "TcpClient" if "TcpClient" in transports else transports[0]
                conn = bridge.ok("create_connection", {"input": {"name": "t", "ioName": name, "commType": comm}})
                got = conn["connection"].get("port")
                if str(got) != port:
                    faults.append("%s over %s: a new connection gets port %r, the README says %s"
                                  % (name, comm, got, port))
            for comm, stated in transport_rows():
                driver = "Modbus" if comm in offered["Modbus"] else "MQTT"
                conn = bridge.ok("create_connection", {"input": {"name": "t", "ioName": driver, "commType": comm}})
                for key, value in stated.items():
                    if conn["connection"].get(key) != value:
                        faults.append("%s over %s: a new connection's %s is %r, the README says %r"
                                      % (driver, comm, key, conn["connection"].get(key), value))
        finally:
            bridge.stop()
    for f in faults:
        print(f)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
