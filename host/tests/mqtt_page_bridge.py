"""docs/protocols/mqtt.md's account of how the simulated broker is simpler than
the standard, each part against the broker of the korvidane binary with raw
MQTT packets: the page must say it (found by its words) and the broker must do
it."""
import os
import re
import socket
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from bridge import Bridge, free_port, run_script, wait_port  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CONNACK, PUBLISH, SUBACK = 2, 3, 9


def varint(n):
    out = b""
    while True:
        n, digit = divmod(n, 128)
        out += bytes([digit | (0x80 if n else 0)])
        if not n:
            return out


def text(t):
    t = t.encode()
    return struct.pack(">H", len(t)) + t


def packet(first, body):
    return bytes([first]) + varint(len(body)) + body


class Client:
    """One raw MQTT client: 3.1.1, or 5.0 with empty property blocks."""

    def __init__(self, port, client_id, v5=False, clean=True, protocol_name="MQTT"):
        self.v5 = v5
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buf = b""
        body = text(protocol_name) + bytes([5 if v5 else 4, 0x02 if clean else 0]) + struct.pack(">H", 60)
        body += (b"\x00" if v5 else b"") + text(client_id)
        self.sock.sendall(packet(0x10, body))
        self.connack = self.read(5.0)

    def read(self, wait):
        """(type, flags, body) of the next packet, "closed", or None when none comes within `wait` s."""
        deadline = time.monotonic() + wait
        while True:
            if len(self.buf) >= 2:
                length, shift, i = 0, 0, 1
                while i < len(self.buf):
                    length |= (self.buf[i] & 0x7F) << shift
                    shift += 7
                    i += 1
                    if not self.buf[i - 1] & 0x80:
                        break
                if len(self.buf) >= i + length and not self.buf[i - 1] & 0x80:
                    first, body = self.buf[0], self.buf[i:i + length]
                    self.buf = self.buf[i + length:]
                    return first >> 4, first & 0x0F, body
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                return None
            except OSError:
                return "closed"
            if not data:
                return "closed"
            self.buf += data

    def subscribe(self, topic_filter, options, packet_id=1):
        body = struct.pack(">H", packet_id) + (b"\x00" if self.v5 else b"") + text(topic_filter) + bytes([options])
        self.sock.sendall(packet(0x82, body))
        return self.read(5.0)

    def publish(self, topic, payload, qos=0, retain=False, packet_id=1, dup=False, raw_qos=None):
        body = text(topic) + (struct.pack(">H", packet_id) if qos else b"") + (b"\x00" if self.v5 else b"") + payload
        flags = ((qos if raw_qos is None else raw_qos) << 1) | (1 if retain else 0) | (8 if dup else 0)
        self.sock.sendall(packet(0x30 | flags, body))

    def messages(self, quiet=1.0):
        """The PUBLISH packets (flags, body) that come until `quiet` s pass without one."""
        got = []
        while True:
            p = self.read(quiet)
            if p is None or p == "closed":
                return got
            if p[0] == PUBLISH:
                got.append(p[1:])

    def close(self):
        self.sock.close()


def main():
    binary = sys.argv[1]
    page = open(os.path.join(SOURCE, "docs", "protocols", "mqtt.md"), encoding="utf-8").read()
    page = " ".join(page.split())
    faults = []

    def says(words):
        if not re.search(words, page):
            faults.append("the page does not say: %s" % words.replace("\\", ""))

    with tempfile.TemporaryDirectory() as data:
        host = Bridge(binary, data, os.path.join(data, "stderr.log"))
        clients = []

        def client(*args, **kwargs):
            c = Client(*args, **kwargs)
            clients.append(c)
            return c
        try:
            port = free_port()
            host.ok("connect", {"config": {"ioName": "MQTT", "commType": "TcpServer",
                                           "connection": {"hostname": "127.0.0.1", "port": port},
                                           "pollPeriodMs": 100, "settings": {}, "variables": []}})
            wait_port(port)

            says(r"it does not retransmit a QoS 1/2 message that was not acknowledged, to a reconnecting "
                 r"persistent session either \(that gets only the messages that came while it was away\)")
            away = client(port, "away", clean=False)
            away.subscribe("r/t", 1)
            publisher = client(port, "publisher")
            publisher.publish("r/t", b"unacknowledged", 1, packet_id=5)
            first = away.messages()
            away.close()
            time.sleep(0.3)  # the broker stores the session once it sees the link closed
            publisher.publish("r/t", b"while away", 1, packet_id=6)
            back = client(port, "away", clean=False)
            again = [body[-10:] for _, body in back.messages()]
            if len(first) != 1 or back.connack[2][:1] != b"\x01" or again != [b"while away"]:
                faults.append("a persistent session back: first %d, session present %r, then %s"
                              % (len(first), back.connack[2][:1], again))

            says(r"a QoS 2 PUBLISH sent again is delivered again")
            receiver = client(port, "receiver")
            receiver.subscribe("d/t", 2)
            for dup in (False, True):
                publisher.publish("d/t", b"once", 2, packet_id=7, dup=dup)
            if len(receiver.messages()) != 2:
                faults.append("a QoS 2 PUBLISH sent twice with one id was not delivered twice")

            says(r"MQTT 5\.0 session expiry is not honoured \(a session with clean start off is kept whatever "
                 r"its expiry\)")
            ending = client(port, "expires", v5=True, clean=False)  # no expiry property: ends at disconnect
            ending.subscribe("e/t", 1)
            ending.close()
            time.sleep(0.3)
            publisher.publish("e/t", b"kept", 1, packet_id=8)
            ended = client(port, "expires", v5=True, clean=False)
            if ended.connack[2][:1] != b"\x01" or len(ended.messages()) != 1:
                faults.append("a 5.0 session of expiry 0 was not kept: connack %r" % (ended.connack,))

            says(r"nor are the subscription options No Local, Retain As Published and Retain Handling \(only the "
                 r"QoS of the options byte is read\), nor any property")
            own = client(port, "own", v5=True)
            own.subscribe("n/t", 0x04 | 1)  # No Local
            own.publish("n/t", b"mine", 1, packet_id=3)
            if len(own.messages()) != 1:
                faults.append("No Local was honoured")
            publisher.publish("h/t", b"retained", 0, retain=True)
            late = client(port, "late", v5=True)
            late.subscribe("h/t", 0x20 | 0x08 | 1)  # Retain Handling 2, Retain As Published
            sent = late.messages()
            publisher.publish("h/t", b"live", 0, retain=True)
            live = late.messages()
            if [f & 1 for f, _ in sent] != [1] or [f & 1 for f, _ in live] != [0]:
                faults.append("Retain Handling or Retain As Published was honoured: %s, then %s"
                              % ([f for f, _ in sent], [f for f, _ in live]))

            says(r"a CONNECT's protocol name, client ids, empty topics and filters such as `a/#/b` are taken as "
                 r"they come, with no refusal code")
            odd = client(port, "", protocol_name="XYZW")
            if odd.connack != (CONNACK, 0, b"\x00\x00"):
                faults.append("a CONNECT named XYZW with no client id: %r" % (odd.connack,))
            odd.publish("", b"no topic")
            granted = odd.subscribe("a/#/b", 1, packet_id=2)
            if granted != (SUBACK, 0, b"\x00\x02\x01"):
                faults.append("the filter a/#/b after an empty topic: %r" % (granted,))

            says(r"only a PUBLISH or will whose topic holds \+ or #, or whose QoS is 3, is malformed and closes "
                 r"that client")
            for name, send in (("a topic with +", lambda c: c.publish("w/+", b"x")),
                               ("a topic with #", lambda c: c.publish("w/#", b"x")),
                               ("QoS 3", lambda c: c.publish("w/q", b"x", 1, raw_qos=3))):
                c = client(port, "closed")
                send(c)
                end = c.read(5.0)
                if end != "closed" and not (end and end[0] == 14):  # 14: a 5.0 DISCONNECT
                    faults.append("a PUBLISH with %s did not close the client: %r" % (name, end))
        finally:
            for c in clients:
                c.close()
            host.stop()
    for f in faults:
        print(f)
    assert not faults, "%d of the page's simplifications do not hold" % len(faults)


if __name__ == "__main__":
    run_script(main)
