#!/usr/bin/python3
"""What one peer can make the korvidane binary hold, through its MQTT roles.

usage: broker_bounds.py KORVIDANE_BINARY CHECK
CHECK is one of:
  ws-messages       8 clients of the broker's WebSocket listener each send a 59 MiB
                    message: the host's peak memory stays under 100 MB above its
                    memory at rest, each client is closed by the host, and a new
                    client is served.
  ws-silent-server  a WebSocket server that accepts and never answers the upgrade:
                    the MQTT client shows Error within 15 s and tries again.
  offline-sessions  40 offline persistent sessions subscribed to '#' and 20 MB of
                    QoS 1 publishes (mosquitto_sub, mosquitto_pub): the host holds
                    less than twice the bytes published plus the stored-session
                    bound (64 MiB).
  many-filters      60,000 filters in one SUBSCRIBE cost the host under 3 s of CPU;
                    past the client's bound (10,000) the SUBACK refuses them (0x80
                    for 3.1.1, 0x97 Quota exceeded for 5.0).
Every wait is bounded and every program started here is stopped at the end.
"""
import asyncio
import multiprocessing
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from bridge import TIMEOUT, Bridge, free_port, run_script, wait_port  # noqa: E402
import peers  # noqa: E402

KORVIDANE = sys.argv[1]
CHECK = sys.argv[2] if len(sys.argv) > 2 else ""
MB = 1000 * 1000
MIB = 1024 * 1024


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s in /proc/%d/status" % (field, pid))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# --- MQTT packets, as a test client writes and reads them --------------------------

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | 0x80 if n else b)
        if not n:
            return bytes(out)


def text(s):
    b = s.encode()
    return len(b).to_bytes(2, "big") + b


def connect_packet(client_id, version=4, clean=True):
    body = text("MQTT") + bytes([version, 0x02 if clean else 0]) + (60).to_bytes(2, "big")
    if version == 5:
        body += b"\x00"
    body += text(client_id)
    return b"\x10" + varint(len(body)) + body


def subscribe_packet(packet_id, filters, version=4, qos=1):
    body = packet_id.to_bytes(2, "big") + (b"\x00" if version == 5 else b"")
    body += b"".join(text(f) + bytes([qos]) for f in filters)
    return b"\x82" + varint(len(body)) + body


def read_packet(sock):
    """(first byte, body) of the next packet; fails when the link ends first."""
    def exactly(n):
        data = bytearray()
        while len(data) < n:
            try:
                chunk = sock.recv(n - len(data))
            except socket.timeout:
                raise AssertionError("no answer from the broker within %.0f s" % TIMEOUT) from None
            if not chunk:
                raise AssertionError("the broker closed the link")
            data += chunk
        return bytes(data)
    first = exactly(1)[0]
    length, shift = 0, 0
    while True:
        b = exactly(1)[0]
        length |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    return first, exactly(length)


def suback_codes(body, version):
    at = 2
    if version == 5:
        props, shift = 0, 0
        while True:
            b = body[at]
            at += 1
            props |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                break
        at += props
    return body[at:]


# --- the host -------------------------------------------------------------------

class Host:
    def __init__(self, work):
        self.bridge = Bridge(KORVIDANE, os.path.join(work, "data"), os.path.join(work, "stderr.log"))
        self.pid = self.bridge.proc.pid

    def answered(self, ident, what):
        msg = self.bridge.wait_for(lambda m: m.get("id") == ident, what)
        if not msg.get("ok"):
            raise AssertionError("%s failed: %s" % (what, msg))

    def state(self, pred, what):
        return self.bridge.wait_for(lambda m: m.get("event") == "connection-state" and pred(m["payload"]), what)

    def broker(self, comm_type, port):
        config = {"ioName": "MQTT", "commType": comm_type,
                  "connection": {"hostname": "127.0.0.1", "port": port}, "pollPeriodMs": 100,
                  "settings": {}, "variables": []}
        self.answered(self.bridge.start("connect", {"config": config}), "the server-mode connect")
        self.state(lambda p: "Listening" in p["detail"], "the broker listening")

    def stop(self):
        self.bridge.stop()


def with_host(check):
    work = tempfile.mkdtemp(prefix="kv-mqtt-bounds-")
    host = Host(work)
    try:
        check(host)
    finally:
        host.stop()


# --- the checks -----------------------------------------------------------------

def send_big(url):
    """One client, in a process of its own so that the eight send side by side: logs in,
    sends one 59 MiB PUBLISH and answers the close code the host ended it with."""
    import websockets
    # A PUBLISH's fixed header that announces its whole 59 MiB, and the rest of it.
    big = b"\x30" + varint(59 * MIB - 5) + bytes(59 * MIB - 5)

    async def sender():
        async with websockets.connect(url, subprotocols=["mqtt"], max_size=None, ping_interval=None,
                                      close_timeout=5, open_timeout=TIMEOUT) as ws:
            await ws.send(connect_packet("big%d" % os.getpid()))
            await asyncio.wait_for(ws.recv(), TIMEOUT)
            try:
                await asyncio.wait_for(ws.send(big), 120)
            except websockets.ConnectionClosed:
                pass
            try:
                await asyncio.wait_for(ws.wait_closed(), 60)
            except asyncio.TimeoutError:
                return None
            return ws.close_code

    return asyncio.run(sender())


def ws_messages(host):
    peers.require_python("websockets")
    import websockets
    port = free_port()
    host.broker("WsServer", port)
    url = "ws://127.0.0.1:%d/mqtt" % port
    time.sleep(0.5)
    rest = status_kb(host.pid, "VmRSS")
    with multiprocessing.Pool(8) as pool:
        codes = pool.map(send_big, [url] * 8)
    peak = status_kb(host.pid, "VmHWM")
    print("at rest %d kB, peak %d kB; close codes %s" % (rest, peak, codes))
    if (peak - rest) * 1024 >= 100 * MB:
        raise AssertionError("the host's peak memory rose by %.0f MB (bound 100 MB)" % ((peak - rest) * 1024 / MB))
    # 1009 (message too big) when the client read the host's Close frame; 1006 when the
    # host hung up while the client was still sending.
    if None in codes:
        raise AssertionError("the host kept a client that sent 59 MiB open: %s" % codes)
    if any(code not in (1009, 1006) for code in codes):
        raise AssertionError("clients were closed with %s, not by the host for their message" % codes)

    async def newcomer():
        async with websockets.connect(url, subprotocols=["mqtt"], open_timeout=TIMEOUT) as ws:
            await ws.send(connect_packet("newcomer"))
            return await asyncio.wait_for(ws.recv(), TIMEOUT)

    ack = asyncio.run(newcomer())
    if ack[:1] != b"\x20":
        raise AssertionError("a new client got %r instead of a CONNACK" % ack)
    print("ws-messages: 8 clients sending 59 MiB were closed, peak +%.0f MB, a new client served: ok"
          % ((peak - rest) * 1024 / MB))


def ws_silent_server(host):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    accepted = []

    def accept():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            accepted.append((time.monotonic(), conn))  # kept open, never answered

    threading.Thread(target=accept, daemon=True).start()
    config = {"ioName": "MQTT", "commType": "WebSocket",
              "connection": {"endpoint": "ws://127.0.0.1:%d/mqtt" % listener.getsockname()[1]},
              "pollPeriodMs": 100, "settings": {}, "variables": []}
    started = time.monotonic()
    host.bridge.start("connect", {"config": config})
    error = host.state(lambda p: p["state"] == "Error", "an Error from the silent server")
    took = time.monotonic() - started
    if took > 15:
        raise AssertionError("the Error came after %.1f s (bound 15 s)" % took)
    deadline = time.monotonic() + 30
    while len(accepted) < 2 and time.monotonic() < deadline:
        time.sleep(0.1)
    if len(accepted) < 2:
        raise AssertionError("no second attempt within 30 s of the Error")
    listener.close()
    print("ws-silent-server: Error after %.1f s (%s), then another attempt: ok" % (took, error["payload"]["detail"]))


def offline_sessions(host):
    peers.require_programs("mosquitto_sub", "mosquitto_pub")
    port = free_port()
    host.broker("TcpServer", port)
    wait_port(port)
    subs = [subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-c", "-i", "off%d" % i,
                              "-q", "1", "-t", "#", "-E"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            for i in range(40)]
    for sub in subs:
        try:
            _, err = sub.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            sub.kill()
            raise AssertionError("mosquitto_sub did not subscribe and leave within %.0f s" % TIMEOUT) from None
        if sub.returncode != 0:
            raise AssertionError("mosquitto_sub failed: %s" % err.decode().strip())
    time.sleep(0.5)
    rest = status_kb(host.pid, "VmRSS")
    line = b"x" * 9999 + b"\n"
    count = 2000  # 20 MB
    published = count * (len(line) - 1)
    pub = subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-t", "load/x", "-l"],
                         input=line * count, capture_output=True, timeout=120)
    if pub.returncode != 0:
        raise AssertionError("mosquitto_pub failed: %s" % pub.stderr.decode().strip())
    time.sleep(0.5)
    held = status_kb(host.pid, "VmRSS")
    peak = status_kb(host.pid, "VmHWM")
    bound = 2 * published + 64 * MIB
    print("at rest %d kB, after %d kB, peak %d kB; %d bytes published, bound %d bytes"
          % (rest, held, peak, published, bound))
    if (held - rest) * 1024 >= bound:
        raise AssertionError("40 offline sessions hold %.0f MB for %.0f MB published (bound %.0f MB)"
                             % ((held - rest) * 1024 / MB, published / MB, bound / MB))
    print("offline-sessions: 40 sessions hold %.0f MB for %.0f MB published: ok"
          % ((held - rest) * 1024 / MB, published / MB))


def many_filters(host):
    port = free_port()
    host.broker("TcpServer", port)
    wait_port(port)
    filters = ["f/%d/x" % i for i in range(60000)]
    for version, refused, count in ((4, 0x80, len(filters)), (5, 0x97, 10001)):
        sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        sock.sendall(connect_packet("many%d" % version, version))
        first, _ = read_packet(sock)
        if first != 0x20:
            raise AssertionError("no CONNACK: %#x" % first)
        before = cpu_seconds(host.pid)
        sock.sendall(subscribe_packet(7, filters[:count], version))
        first, body = read_packet(sock)
        spent = cpu_seconds(host.pid) - before
        sock.close()
        if first != 0x90:
            raise AssertionError("no SUBACK: %#x" % first)
        codes = suback_codes(body, version)
        granted = sum(1 for c in codes if c == 1)
        print("version %d: %d filters, %d granted, %d refused, %.2f s of CPU"
              % (version, count, granted, sum(1 for c in codes if c == refused), spent))
        if len(codes) != count or codes[:10000] != bytes([1]) * 10000 or codes[10000:] != bytes([refused]) * (count - 10000):
            raise AssertionError("version %d: the SUBACK does not grant 10,000 and refuse the rest with %#x"
                                 % (version, refused))
        if spent >= 3:
            raise AssertionError("%d filters cost %.1f s of CPU (bound 3 s)" % (count, spent))
    print("many-filters: 60,000 filters, 10,000 granted, the rest refused, under 3 s of CPU: ok")


CHECKS = {"ws-messages": ws_messages, "ws-silent-server": ws_silent_server,
          "offline-sessions": offline_sessions, "many-filters": many_filters}

if __name__ == "__main__":
    if CHECK not in CHECKS:
        print(__doc__)
        sys.exit(2)
    run_script(lambda: with_host(CHECKS[CHECK]))
