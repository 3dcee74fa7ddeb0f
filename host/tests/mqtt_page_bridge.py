"""docs/protocols/mqtt.md's account of how the simulated broker is simpler than
the standard and of what the broker and the client take as it comes, each part
against the korvidane binary with raw MQTT packets (as clients of its broker, and
as a broker its client connects to): the page must say it (found by its words)
and the binary must do it."""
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
CONNACK, PUBLISH, SUBACK, PINGRESP = 2, 3, 9, 13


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


class Link:
    """Raw MQTT packets over one socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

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

    def close(self):
        self.sock.close()


class Client(Link):
    """One raw MQTT client: 3.1.1, or 5.0 with empty property blocks; `will` is
    (topic, payload, QoS)."""

    def __init__(self, port, client_id, v5=False, clean=True, protocol_name="MQTT", will=None):
        super().__init__(socket.create_connection(("127.0.0.1", port), timeout=5))
        self.v5 = v5
        flags = (0x02 if clean else 0) | (0x04 | will[2] << 3 if will else 0)
        body = text(protocol_name) + bytes([5 if v5 else 4, flags]) + struct.pack(">H", 60)
        body += (b"\x00" if v5 else b"") + text(client_id)
        if will:
            body += (b"\x00" if v5 else b"") + text(will[0]) + struct.pack(">H", len(will[1])) + will[1]
        self.sock.sendall(packet(0x10, body))
        self.connack = self.read(5.0)

    def subscribe(self, topic_filter, options, packet_id=1):
        body = struct.pack(">H", packet_id) + (b"\x00" if self.v5 else b"") + text(topic_filter) + bytes([options])
        self.sock.sendall(packet(0x82, body))
        return self.read(5.0)

    def publish(self, topic, payload, qos=0, retain=False, packet_id=1, dup=False, raw_qos=None):
        body = text(topic) + (struct.pack(">H", packet_id) if qos else b"") + (b"\x00" if self.v5 else b"") + payload
        flags = ((qos if raw_qos is None else raw_qos) << 1) | (1 if retain else 0) | (8 if dup else 0)
        self.sock.sendall(packet(0x30 | flags, body))

    def messages(self, quiet=1.0, first=5.0):
        """The PUBLISH packets (flags, body) that come until `quiet` s pass without
        one (`first` s before the first)."""
        got = []
        while True:
            p = self.read(quiet if got else first)
            if p is None or p == "closed":
                return got
            if p[0] == PUBLISH:
                got.append(p[1:])

    def sync(self):
        """Returns once the broker has handled every packet sent before: it answers
        a PINGREQ in order. What comes before its PINGRESP is passed over."""
        self.sock.sendall(packet(0xC0, b""))
        while True:
            p = self.read(5.0)
            if p is None or p == "closed":
                raise AssertionError("no PINGRESP within 5 s: %r" % (p,))
            if p[0] == PINGRESP:
                return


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

        def leave(c):
            """Closes `c` and waits until the broker has let it go (a persistent
            session is then stored)."""
            before = host.ok("server_stats")["connectedClients"]
            c.close()
            host.wait_stats(lambda s: s["connectedClients"] < before, "the broker to let a closed client go",
                            "server_stats")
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
            leave(away)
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
            leave(ending)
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
            publisher.sync()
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

            says(r"So are a PUBLISH or will whose topic holds \+ or #, routed by matching its topic level by level "
                 r"as it stands \(`a/\+` reaches subscribers of `a/\+`, `a/#` and `#`, not of `a/b`\), and one whose "
                 r"QoS is 3, which is answered with nothing and otherwise handled as QoS 1 and 2 are")
            says(r"the low four bits of the first byte are read only for a PUBLISH, so a SUBSCRIBE sent as 0x80 or a "
                 r"PINGREQ as 0xC1 is answered")
            plus = client(port, "plus")
            plus.subscribe("a/+", 1)
            exact = client(port, "exact")
            exact.subscribe("a/b", 1)
            watcher = client(port, "watcher")
            watcher.subscribe("w/+", 2)
            # Each from a client of its own, which must then be answered and keep its link.
            pingreq = packet(0xC0, b"")
            for name, send, answer in (
                    ("a PUBLISH on a/+", lambda c: c.publish("a/+", b"wild"), (PINGRESP, 0, b"")),
                    # Nothing comes before the PINGRESP: no PUBACK, no PUBREC.
                    ("a PUBLISH sent as 0x36 (QoS 3)", lambda c: c.publish("a/q", b"three", 1, packet_id=9, raw_qos=3),
                     (PINGRESP, 0, b"")),
                    ("a SUBSCRIBE sent as 0x80",
                     lambda c: c.sock.sendall(packet(0x80, struct.pack(">H", 3) + text("x/t") + b"\x02")),
                     (SUBACK, 0, b"\x00\x03\x02")),
                    ("a PINGREQ sent as 0xC1", lambda c: c.sock.sendall(packet(0xC1, b"")), (PINGRESP, 0, b""))):
                c = client(port, "odd")
                try:
                    send(c)
                    c.sock.sendall(pingreq)
                    got = c.read(5.0)
                except OSError as e:
                    got = "closed (%s)" % e
                if got != answer:
                    faults.append("%s was followed by %r, not %r" % (name, got, answer))
            # (flags, topic, payload): the QoS 3 message comes at the subscriber's grant, with a packet id.
            seen = [(f, b[2:2 + b[1]], b[2 + b[1] + (2 if f & 6 else 0):]) for f, b in plus.messages()]
            if seen != [(0, b"a/+", b"wild"), (2, b"a/q", b"three")]:
                faults.append("the a/+ subscriber received %r" % (seen,))
            if exact.messages(0.3, first=0.3):
                faults.append("a PUBLISH on a/+ reached a subscriber of a/b")
            gone = client(port, "gone", will=("w/+", b"bye", 3))
            if gone.connack != (CONNACK, 0, b"\x00\x00"):
                faults.append("a CONNECT with a will on w/+ at QoS 3 was answered %r" % (gone.connack,))
            gone.close()
            got = watcher.messages()
            if [(f, b[-3:]) for f, b in got] != [(4, b"bye")]:
                faults.append("the will on w/+ at QoS 3 reached a w/+ subscriber as %r" % (got,))

            says(r"The client reads what the broker sends as it comes: a PUBLISH with QoS 3 gives its value and is "
                 r"not acknowledged, one whose topic holds \+ or # gives its value to each variable whose topic "
                 r"matches it as a filter \(a variable on `a/\+` takes a message on `a/\+`\), and the low four bits "
                 r"of the first byte of any other packet are not looked at")
            fake = socket.create_server(("127.0.0.1", 0))
            fake.settimeout(10)
            clients.append(Link(fake))

            def var(name, topic):
                return {"name": name, "typeName": "int", "sizeInBits": 32, "write": False, "comment": "",
                        "parameters": {"Topic": topic}}
            host.ok("connect", {"config": {"ioName": "MQTT", "commType": "TcpClient",
                                           "connection": {"hostname": "127.0.0.1",
                                                          "port": fake.getsockname()[1]},
                                           "pollPeriodMs": 100, "settings": {},
                                           "variables": [var("plus", "a/+"), var("three", "q/t")]}})
            broker = Link(fake.accept()[0])
            clients.append(broker)
            hello = broker.read(5.0)
            broker.sock.sendall(packet(0x20, b"\x00\x00"))
            asked = broker.read(5.0)
            if hello is None or hello[0] != 1 or asked is None or asked[0] != 8:
                raise AssertionError("the host's client sent %r and %r, not CONNECT and SUBSCRIBE" % (hello, asked))
            broker.sock.sendall(packet(0x90, asked[2][:2] + b"\x00\x00"))
            try:
                broker.sock.sendall(packet(0x36, text("q/t") + struct.pack(">H", 7) + b"3"))
                broker.sock.sendall(packet(0x30, text("a/+") + b"42"))
                broker.sock.sendall(packet(0xD1, b""))  # a PINGRESP with flags, which the client passes over
                answer = broker.read(1.5)
            except OSError as e:
                answer = "closed (%s)" % e
            if answer is not None:
                faults.append("the client answered a QoS 3 PUBLISH and a topic a/+ with %r" % (answer,))
            else:
                host.wait_value("three", 3, "the value of a QoS 3 PUBLISH")
                host.wait_value("plus", 42, "the value of a PUBLISH on a/+")
                if broker.read(0.5) is not None:
                    faults.append("the client sent something or dropped its link after taking them")
        finally:
            for c in clients:
                c.close()
            host.stop()
    for f in faults:
        print(f)
    assert not faults, "%d of the page's simplifications do not hold" % len(faults)


if __name__ == "__main__":
    run_script(main)
