"""The README's transports and protocols tables against the korvidane binary:
every setting the transports table gives is what a new connection gets; in
the protocols table every driver the table names exists, every driver of the
registry has a row, the transports listed are exactly those of the driver's list
that `connect` takes (a driver whose list is empty names the transports it runs
over, each taken by `connect` and not refused by the driver), every transport a
driver lists that `connect` refuses is named with the driver in the sentence
under the table, and the port given is the one create_connection gives a new
connection over TCP client (or the first transport listed where TCP client is
not), also for a driver that opens no link. The settings the README names as
read without a field are in no driver's fields nor in the answer of
create_connection, and each is named on its driver's page. On docs/commands.md, the table of the drivers' own defaults under
create_connection: every driver has a row; each setting it names is what a new
connection gets, every other setting is at the general rule (an integer field
at its minimum, a bool false, a text or a choice empty); the port is the one
named, marked "rule" exactly where it is the TCP transports' (102 for the
Siemens drivers, over TCP client 48898 for ADS and 3001 for Barcode, else 502),
over TCP server too; and the poll period given is a new connection's."""
import json
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge, free_port  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def protocols_section():
    text = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
    return text.split("\n## Protocols\n", 1)[1].split("\n## ", 1)[0]


def refused_named():
    """{(driver, transport)} that the sentence under the table names as refused:
    "WebSerial (Modbus, ABx), Bluetooth and NamedPipe (ReDedide)"."""
    section = protocols_section()
    if "not available yet on this host" not in section:
        return set()
    sentence = section[section.index("not available yet on this host"):].split("\n\n", 1)[0]
    named = set()
    for transports, drivers in re.findall(r"((?:`\w+`(?:,| and| or) )*`\w+`) \(([^)]*)\)", sentence):
        for t in re.findall(r"`(\w+)`", transports):
            for d in drivers.split(","):
                named.add((d.strip(), t))
    return named


def fieldless_named():
    """[(driver, setting)] of the README's sentence on settings a driver reads without a
    field: "MQTT `allowAnonymous` (…), … Capture `gridData` and `keyMapping` (…)"."""
    section = protocols_section()
    marker = "have no field"
    if marker not in section:
        return []
    sentence = section[section.index(marker):].split("\n\n", 1)[0].split(":", 1)[1]
    sentence = re.sub(r"\([^()]*(?:\([^()]*\)[^()]*)*\)", "", sentence)  # drop each "(absent: …)"
    named = []
    for driver, keys in re.findall(r"([A-Z][\w ]*?) ((?:`\w+`(?: and |, )?)+)", sentence):
        driver = driver.strip()
        if driver.startswith("and "):
            driver = driver[4:]
        for key in re.findall(r"`(\w+)`", keys):
            named.append((driver, key))
    return named


def page_of(name):
    for line in protocols_section().splitlines():
        m = re.match(r"^\| [^|]+ \| `([^`]+)` \|.*\]\(([^)]+)\) \|$", line)
        if m and m.group(1) == name:
            return os.path.join(SOURCE, m.group(2))
    return None


def check_fieldless(bridge, registry, faults):
    drivers = {s["name"]: s for s in registry["io_systems"]}
    named = fieldless_named()
    if not named:
        faults.append("the README names no setting that a driver reads without a field")
    for name, key in named:
        if name not in drivers:
            faults.append("the README names %s's %s, but %s is no driver" % (name, key, name))
            continue
        if key in {f["name"] for f in drivers[name]["settingsFields"]}:
            faults.append("%s: the README says %s has no field, but it has" % (name, key))
        conn = bridge.ok("create_connection", {"input": {"name": "t", "ioName": name}})
        if key in conn["settings"]:
            faults.append("%s: the README says %s is not in create_connection's answer, but it is" % (name, key))
        page = page_of(name)
        if page is None or "`%s`" % key not in open(page, encoding="utf-8").read():
            faults.append("%s: its page does not name %s" % (name, key))


def accepted_transports(bridge, names):
    """The transports `connect` takes; the others it refuses at once, before any session."""
    accepted = set()
    for t in sorted(names):
        config = {"ioName": "Modbus", "commType": t, "connection": {"hostname": "127.0.0.1", "port": 1},
                  "pollPeriodMs": 1000, "settings": {}, "variables": []}
        if t in ("TcpServer", "WsServer"):
            config["connection"]["port"] = free_port()
        answer = bridge.call("connect", {"config": config})
        if answer["ok"]:
            accepted.add(t)
            bridge.ok("disconnect")
        elif answer["error"] != "transport %s is not available yet on this host" % t:
            raise AssertionError("connect over %s: %s" % (t, answer["error"]))
    return accepted


def table_rows():
    section = protocols_section()
    rows = []
    for line in section.splitlines():
        m = re.match(r"^\| [^|]+ \| `([^`]+)` \| ([^|]+) \| ([^|]+) \|", line)
        if m:
            cell = m.group(2)
            transports = re.findall(r"\b(?:Tcp|Udp|Serial|WebSocket|WsServer|WebSerial|Bluetooth|NamedPipe|Ssh|"
                                    r"RawEther)\w*", cell.split("(")[0])
            rows.append((m.group(1), transports, m.group(3).strip(), "opens no link" in cell))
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


RULE_PORTS = {"Siemens S7": 102, "Siemens S7 Plus": 102, "ADS": 48898, "Barcode": 3001}


def defaults_rows():
    """(driver, {setting: value}, port, source) of each row of the defaults table of
    docs/commands.md, and the poll period its text gives."""
    text = open(os.path.join(SOURCE, "docs", "commands.md"), encoding="utf-8").read()
    section = text.split("\n### `create_connection`\n", 1)[1].split("\n### ", 1)[0]
    rows = []
    for line in section.splitlines():
        m = re.match(r"^\| `([^`]+)` \| ([^|]+) \| (\d+) \((rule|driver)\) \|$", line)
        if m:
            pairs = re.findall(r'`"(\w+)": ("[^"]*"|true|false|-?[0-9]+)`', m.group(2))
            if not pairs and m.group(2).strip() != "none":
                raise AssertionError("cannot read the defaults of %s: %s" % (m.group(1), m.group(2)))
            rows.append((m.group(1), {k: json.loads(v) for k, v in pairs}, int(m.group(3)), m.group(4)))
    assert rows, "no table of the drivers' own defaults on docs/commands.md"
    period = re.search(r"`pollPeriodMs` is (\d+)", section)
    assert period, "docs/commands.md gives no poll period of a new connection"
    return rows, int(period.group(1))


def general_rule(field_type):
    kind = field_type["kind"]
    return field_type["min"] if kind == "integer" else False if kind == "bool" else ""


def check_defaults_table(bridge, registry, faults):
    drivers = {s["name"]: s for s in registry["io_systems"]}
    rows, period = defaults_rows()
    for name in sorted(set(drivers) - {r[0] for r in rows}):
        faults.append("commands.md: the driver %s has no row in the defaults table" % name)
    for name, own, port, source in rows:
        if name not in drivers:
            faults.append("commands.md: %s is no driver" % name)
            continue
        fields = {f["name"]: f["fieldType"] for f in drivers[name]["settingsFields"]}
        conn = bridge.ok("create_connection", {"input": {"name": "t", "ioName": name, "commType": "TcpClient"}})
        if conn["pollPeriodMs"] != period:
            faults.append("%s: a new connection polls every %r ms, commands.md says %d" % (name, conn["pollPeriodMs"], period))
        for key in sorted(set(own) - set(fields)):
            faults.append("%s: commands.md gives a default for %s, which is no setting" % (name, key))
        for key, field_type in fields.items():
            want = own[key] if key in own else general_rule(field_type)
            got = conn["settings"].get(key, "<missing>")
            if got != want or type(got) is not type(want):
                faults.append("%s: a new connection's %s is %r, commands.md says %r (%s)"
                              % (name, key, got, want, "its own" if key in own else "the general rule"))
        if conn["connection"].get("port") != port:
            faults.append("%s: a new connection's port is %r, commands.md says %d" % (name, conn["connection"].get("port"), port))
        rule = RULE_PORTS.get(name, 502)
        if (port == rule) != (source == "rule"):
            faults.append("%s: port %d is marked %s, the TCP transports' rule gives %d" % (name, port, source, rule))
        if "TcpServer" in drivers[name]["supportedCommTypes"]:
            server = bridge.ok("create_connection", {"input": {"name": "t", "ioName": name, "commType": "TcpServer"}})
            want = port if source == "driver" else 102 if rule == 102 else 502
            if server["connection"].get("port") != want:
                faults.append("%s over TcpServer: a new connection's port is %r, commands.md's rules give %d"
                              % (name, server["connection"].get("port"), want))


def main():
    binary = sys.argv[1]
    faults = []
    with tempfile.TemporaryDirectory() as data:
        bridge = Bridge(binary, data, os.path.join(data, "stderr.log"))
        try:
            registry = bridge.ok("get_registry")
            offered = {s["name"]: s["supportedCommTypes"] for s in registry["io_systems"]}
            listed = {t for ts in offered.values() for t in ts} | {c["comm_type"] for c in registry["comm_types"]}
            accepted = accepted_transports(bridge, listed)
            refused = {(name, t) for name, ts in offered.items() for t in ts if t not in accepted}
            named = refused_named()
            for name, t in sorted(refused - named):
                faults.append("%s lists %s, which connect refuses, and the README does not say so" % (name, t))
            for name, t in sorted(named - refused):
                faults.append("the README says %s lists %s and connect refuses it: not so" % (name, t))
            rows = table_rows()
            for name in sorted(set(offered) - {r[0] for r in rows}):
                faults.append("the driver %s has no row" % name)
            for name, transports, port, no_link in rows:
                if name not in offered:
                    faults.append("%s is no driver" % name)
                    continue
                if offered[name]:
                    runs_on = [t for t in offered[name] if t in accepted]
                    if sorted(transports) != sorted(runs_on):
                        faults.append("%s runs on %s, the README says %s"
                                      % (name, ", ".join(runs_on), ", ".join(transports)))
                for t in transports if not offered[name] else []:
                    if t not in accepted:
                        faults.append("%s: connect refuses %s" % (name, t))
                        continue
                    config = {"ioName": name, "commType": t, "connection": {"hostname": "127.0.0.1", "port": 1},
                              "pollPeriodMs": 1000, "settings": {}, "variables": []}
                    bridge.passed.clear()  # the events of the sessions before
                    bridge.ok("connect", {"config": config})
                    status = bridge.wait_for(lambda m: m.get("event") == "connection-state"
                                             and m["payload"]["state"] in ("Error", "Connected", "Idle"),
                                             "%s over %s to start or fail" % (name, t))["payload"]
                    bridge.ok("disconnect")
                    if status["detail"].startswith(("protocol has no", "protocol does not")):
                        faults.append("%s over %s: %s" % (name, t, status["detail"]))
                    if no_link and status["detail"].startswith("connection failed"):
                        faults.append("%s over %s opens a link: %s" % (name, t, status["detail"]))
                if not transports:
                    faults.append("%s: the README names no transport a session runs on" % name)
                    continue
                comm = "TcpClient" if "TcpClient" in transports else transports[0]
                conn = bridge.ok("create_connection", {"input": {"name": "t", "ioName": name, "commType": comm}})
                got = conn["connection"].get("port")
                if str(got) != port:
                    faults.append("%s over %s: a new connection gets port %r, the README says %s"
                                  % (name, comm, got, port))
            check_defaults_table(bridge, registry, faults)
            check_fieldless(bridge, registry, faults)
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
