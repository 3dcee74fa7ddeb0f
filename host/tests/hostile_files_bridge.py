#!/usr/bin/python3
"""Hostile files and stores through the real korvidane binary.

- The file readers refuse at once what is not a regular file (a FIFO that no one
  writes, a link to /dev/zero) and a file above their bound, and the host still
  ends at the end of its input: a FIFO named .xml given to loader_set_file, which
  runs inline, must not hold every later command.
- A stored password that a replaced secret.key cannot decrypt is not lost by a
  later save (a rename), and the App Log names the connection.
- A disconnect during a long History load is answered without waiting for it.
- A malformed trend XML is an error that says where it broke.

usage: hostile_files_bridge.py KORVIDANE_BINARY
Every wait is bounded by the bridge's timeout; the binary is stopped at the end.
"""
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge, run_script, stop_process  # noqa: E402

BINARY = sys.argv[1]
MACHINE = {"name": "Machine", "hostname": "", "parameters": {}}


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def eq(actual, expected, what):
    check(actual == expected, "%s: expected %r, got %r" % (what, expected, actual))


def error_of(host, cmd, args):
    msg = host.call(cmd, args)
    check(not msg.get("ok"), "%s should fail, answered %r" % (cmd, msg.get("result")))
    return msg["error"]


def end_of_input(host):
    """Closes the input; the host must end by itself, with nothing left unanswered."""
    host.proc.stdin.close()
    code = host.proc.wait(timeout=host.timeout)
    eq(code, 0, "exit code at the end of input")


def hostile_loader_files(work):
    fifo_xml = os.path.join(work, "export.xml")
    fifo_tpy = os.path.join(work, "plc.tpy")
    os.mkfifo(fifo_xml)
    os.mkfifo(fifo_tpy)
    zero = os.path.join(work, "zero.tpy")
    os.symlink("/dev/zero", zero)
    big = os.path.join(work, "big.tpy")
    with open(big, "wb") as f:
        f.truncate((64 << 20) + 1)

    host = Bridge(BINARY, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
    try:
        eq(error_of(host, "loader_set_file", {"loaderId": "mirel-xml-modbus", "path": fifo_xml}),
           "read %s: not a regular file" % fifo_xml, "a FIFO named .xml")
        # The inline strand is free: the next command is answered.
        check(host.ok("list_loaders", {"ioSystem": "Modbus"}), "loaders listed after the FIFO")
        for path, error in [(fifo_tpy, "read %s: not a regular file" % fifo_tpy),
                            (zero, "read %s: not a regular file" % zero),
                            (big, "read %s: the TPY file is larger than 64 MiB" % big)]:
            eq(host.ok("loader_set_file", {"loaderId": "ads-tpy", "path": path}), None, "ads-tpy takes the path")
            eq(error_of(host, "loader_get_variables", {"loaderId": "ads-tpy", "machine": MACHINE,
                                                       "points": ["Inputs", "Outputs", "Other"]}),
               error, "ads-tpy variables of " + os.path.basename(path))
        # The connection file dialogs, answered with a FIFO: opened for reading
        # and for writing, neither may wait for the other end.
        fifo_json = os.path.join(work, "press.korvidane.json")
        os.mkfifo(fifo_json)
        cid = host.ok("create_connection", {"input": {"name": "Press", "ioName": "Modbus"}})["id"]
        for cmd, args in [("save_connection_to_file", {"id": cid}), ("open_connection_from_file", None)]:
            pending = host.start(cmd, args)
            dialog = host.wait_dialog()
            host.send_line({"dialog": dialog["dialog"], "paths": [fifo_json]})
            answer = host.wait(pending)
            eq((answer["ok"], answer.get("error")), (False, "not a regular file"), cmd + " with a FIFO")
        end_of_input(host)
    finally:
        stop_process(host.proc)
    print("FIFOs, a link to /dev/zero and a file above the bound are refused at once; the host ends: ok")


def unreadable_secret(work):
    data = os.path.join(work, "secrets")
    stderr = os.path.join(work, "stderr.log")
    host = Bridge(BINARY, data, stderr)
    try:
        created = host.ok("create_connection", {"input": {"name": "Press 7", "ioName": "Modbus"}})
        cid = created["id"]
        conn = dict(created, connection={"hostname": "plc7", "port": 502, "password": "s3cret-pw"})
        eq(host.ok("save_connection", {"conn": conn}), None, "save with a password")
        end_of_input(host)
    finally:
        stop_process(host.proc)
    store_file = os.path.join(data, cid + ".json")
    with open(store_file) as f:
        sealed = json.load(f)["connection"]["password"]
    check(isinstance(sealed, dict), "the password is stored protected")
    key = os.path.join(data, "secret.key")
    with open(key, "rb") as f:
        good_key = f.read()
    with open(key, "wb") as f:
        f.write(b"k" * 32)

    host = Bridge(BINARY, data, stderr)
    try:
        eq(host.ok("get_connection", {"id": cid})["connection"]["password"], "", "an undecryptable password")
        app_log = [e["rawText"] for e in host.ok("log_query", {"sourceId": 1, "query": {}})]
        check(any("Press 7" in t and cid in t and "password" in t and "could not be decrypted" in t for t in app_log),
              "the App Log names the connection whose password could not be read: %r" % app_log)
        eq(host.ok("rename_connection", {"id": cid, "name": "Press 8"})["name"], "Press 8", "rename")
        end_of_input(host)
    finally:
        stop_process(host.proc)
    with open(store_file) as f:
        doc = json.load(f)
    eq(doc["name"], "Press 8", "the rename is stored")
    eq(doc["connection"]["password"], sealed, "the stored password after the rename")

    with open(key, "wb") as f:
        f.write(good_key)
    host = Bridge(BINARY, data, stderr)
    try:
        eq(host.ok("get_connection", {"id": cid})["connection"]["password"], "s3cret-pw",
           "the password with the right key back")
        end_of_input(host)
    finally:
        stop_process(host.proc)
    print("a password the key cannot read survives a rename and reads again with its key: ok")


def stop_during_history_load(work):
    # A trend XML file keeps nothing of its text, so a long list of it loads for a
    # long time in little memory: far longer than the bridge waits for an answer.
    trend = os.path.join(work, "trend.xml")
    with open(trend, "w") as f:
        f.write("<r>" + "<a/>" * (4 << 20) + "</r>")
    config = {"ioName": "History", "commType": "TcpClient", "connection": {}, "pollPeriodMs": 100,
              "settings": {"files": [trend] * 2000}, "variables": []}
    host = Bridge(BINARY, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
    try:
        host.ok("connect", {"config": config})
        host.wait_for(lambda m: m.get("event") == "connection-state" and m["payload"]["state"] == "Connecting",
                      "the load under way")
        eq(host.ok("disconnect")["state"], "Disconnected", "the state after the disconnect")
        end_of_input(host)
    finally:
        stop_process(host.proc)
    print("a disconnect during a long History load is answered at once: ok")


def malformed_trend_xml(work):
    broken = os.path.join(work, "broken.xml")
    with open(broken, "w") as f:
        f.write("<r><TagData><Designation>T</Designation></r>")
    host = Bridge(BINARY, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
    try:
        eq(error_of(host, "log_add_file", {"path": broken}),
           "cannot read %s: malformed XML at byte 40, inside <TagData>: the end tag </r> does not close <TagData>"
           % broken, "a malformed trend XML")
        end_of_input(host)
    finally:
        stop_process(host.proc)
    print("a malformed trend XML is an error that says where it broke: ok")


def main():
    work = tempfile.mkdtemp(prefix="kv-hostile-files-")
    try:
        hostile_loader_files(work)
        unreadable_secret(work)
        stop_during_history_load(work)
        malformed_trend_xml(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    run_script(main)
