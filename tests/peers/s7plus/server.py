#!/usr/bin/python3
"""A small S7 Plus controller for tests: the opening sequence in ISO-on-TCP
framing (COTP connection, unprotected InitSsl), then TLS 1.3 on the same
socket through Python's ssl module, and answers to CreateObject, the session
version, the limits read, GetMultiVariables and SetMultiVariables from a
memory of encoded values.

usage: server.py --cert FILE --key FILE [--mode MODE] [--max-read N] [--max-write N]

Prints "PORT <n>" once listening on 127.0.0.1, then one line for each request
it takes: "REQ <function> seq=<n> items=<n> integrity=<n>". Serves one client
after another until it is stopped. Modes change one thing about its answers:

  normal           every answer as it should be
  silent-cotp      never answers the COTP connection request
  disconnect       answers the connection request with a disconnect request
  trickle          sends the connection confirm a byte at a time, then the
                   InitSsl answer in the same write as nothing else
  tls12            offers TLS 1.2 only
  wrong-seq        answers the first variable read with another sequence number
  silent-read      never answers a variable read
  negative-return  answers variable reads with the return code -1
  stray-item       names an item beyond the request in a read answer
  no-ids           answers CreateObject without object ids
  version-in-child puts the session version in a child of the created object
"""
import argparse
import socket
import ssl
import sys
import time

SESSION_IDS = (0x3A2, 0x3A3)
# The ServerSessionVersion attribute: a structure with one member, which the
# client must send back byte for byte.
SESSION_VERSION = bytes.fromhex("0017000001 3A 01 0004 05 00".replace(" ", ""))
LIMITS_AREA = 201
LIMIT_READ_LID, LIMIT_WRITE_LID = 1000, 1001


def vlq(value):
    groups = [value & 0x7F]
    value >>= 7
    while value:
        groups.append(value & 0x7F)
        value >>= 7
    groups.reverse()
    return bytes([g | 0x80 for g in groups[:-1]] + [groups[-1]])


def vlq_u64(value):
    return b"\x80" + bytes([value]) if value < 128 else vlq(value)


def udint(value):
    return b"\x00\x04" + vlq(value)


class Reader:
    def __init__(self, data, pos=0):
        self.data, self.pos = data, pos

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("short request")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return int.from_bytes(self.take(2), "big")

    def u32(self):
        return int.from_bytes(self.take(4), "big")

    def vlq(self, max_bytes=5):
        value = 0
        for i in range(max_bytes):
            b = self.u8()
            value = (value << 7) | (b & 0x7F)
            if not b & 0x80:
                return value
        return value

    def vlq64(self):
        value = 0
        for _ in range(8):
            b = self.u8()
            value = (value << 7) | (b & 0x7F)
            if not b & 0x80:
                return value
        return (value << 8) | self.u8()

    def scalar(self, kind):
        if kind in (0x01, 0x02, 0x06, 0x0A):
            self.take(1)
        elif kind in (0x03, 0x07, 0x0B):
            self.take(2)
        elif kind in (0x04, 0x08, 0x13):
            self.vlq()
        elif kind in (0x05, 0x09, 0x11):
            self.vlq64()
        elif kind in (0x0C, 0x12, 0x0E):
            self.take(4)
        elif kind in (0x0D, 0x10, 0x0F):
            self.take(8)
        elif kind == 0x14:
            self.vlq()
            self.take(self.vlq())
        elif kind == 0x15:
            self.take(self.vlq())
        else:
            raise ValueError("type %#x" % kind)

    def value(self):
        """The encoded bytes of the value at the cursor."""
        start = self.pos
        flags, kind = self.u8(), self.u8()
        if flags == 0x00 and kind == 0x17:
            self.struct()
        elif flags == 0x00:
            self.scalar(kind)
        elif flags in (0x10, 0x20):
            for _ in range(self.vlq()):
                self.scalar(kind)
        else:
            raise ValueError("flags %#x" % flags)
        return self.data[start:self.pos]

    def struct(self):
        ident = self.u32()
        if 0x90000000 <= ident <= 0x9FFFFFFF or 0x02000000 <= ident <= 0x02FFFFFF:
            self.take(8)
            flags = self.vlq()
            count = self.vlq()
            if flags & 0x400:
                count = self.vlq()
            self.take(count)
            return
        while self.vlq():
            self.value()

    def address(self):
        self.vlq()  # symbol CRC
        area = self.vlq()
        count = self.vlq()
        self.vlq()  # sub-area
        lids = tuple(self.vlq() for _ in range(count - 1))
        return (area,) + lids


class Controller:
    def __init__(self, mode, max_read, max_write):
        self.mode = mode
        self.limits = {LIMIT_READ_LID: max_read, LIMIT_WRITE_LID: max_write}
        self.reads = 0
        # Access strings "8A0E0001.A" and so on, as (area, lids...).
        self.memory = {
            (0x8A0E0001, 0xA): bytes.fromhex("00088500"),  # DInt 640
            (0x8A0E0001, 0xB): bytes.fromhex("000E3FC00000"),  # Real 1.5
            (0x8A0E0001, 0xC): bytes.fromhex("001503616263"),  # WString "abc"
            (0x52, 0x1F, 0x3): bytes.fromhex("000207"),  # USInt 7
            (0x8A0E0001, 0xD): bytes.fromhex("0017000000 2A 01 0002 05 00".replace(" ", "")),  # Struct
            (0x8A0E0001, 0xE): bytes.fromhex("0003000A"),  # UInt 10, refuses writes
            (0x8A0E0001, 0xF): bytes.fromhex("001500"),  # WString ""
        }
        for i in range(0x10, 0x40):  # a row of UInt variables for chunking
            self.memory[(0x8A0E0002, i)] = b"\x00\x03" + i.to_bytes(2, "big")
        self.read_only = {(0x8A0E0001, 0xE)}
        # Known but left out of every read answer, neither value nor error.
        self.omitted = {(0x8A0E0001, 0x77)}

    def answer(self, pdu):
        """The response frame for one request frame's data, or None for no answer."""
        r = Reader(pdu)
        if r.u8() != 0x31:
            raise ValueError("not a request")
        r.take(2)
        function = r.u16()
        r.take(2)
        seq = r.u16()
        r.u32()  # session id
        r.u8()  # transport flags

        def head(fn, seq_out=seq, flags=0x34):
            return bytes([0x32, 0, 0]) + fn.to_bytes(2, "big") + b"\x00\x00" + seq_out.to_bytes(2, "big") + bytes([flags])

        if function == 0x04CA:
            log("REQ CreateObject seq=%d items=0 integrity=0" % seq)
            ids = () if self.mode == "no-ids" else SESSION_IDS
            body = head(function, flags=0x36) + vlq_u64(0) + bytes([len(ids)])
            body += b"".join(vlq(i) for i in ids)
            version = b"\xA3" + vlq(306) + SESSION_VERSION
            body += b"\xA1" + (211).to_bytes(4, "big") + vlq(287) + vlq(0) + vlq(0)
            if self.mode == "version-in-child":
                body += b"\xA1" + (211).to_bytes(4, "big") + vlq(255) + vlq(0) + vlq(0) + version + b"\xA2"
            else:
                body += version
            return frame(1, body + b"\xA2")

        if function == 0x0542:
            object_id = r.u32()
            count = r.vlq()
            r.vlq()  # address field count
            if object_id != 0:
                addr = r.vlq()
                r.vlq()  # item number
                value = r.value()
                ok = object_id == SESSION_IDS[0] and addr == 306 and value == SESSION_VERSION
                log("REQ SessionVersion seq=%d items=%d integrity=0 %s" % (seq, count, "ok" if ok else "bad"))
                return frame(2, head(function) + vlq_u64(0) + b"\x00" + vlq(0))
            addresses = [r.address() for _ in range(count)]
            errors = b""
            for _ in range(count):
                item = r.vlq()
                value = r.value()
                key = addresses[item - 1]
                if key in self.read_only or key not in self.memory:
                    errors += vlq(item) + vlq_u64(0x8A)
                else:
                    self.memory[key] = value
            r.u8()  # fill byte
            skip_qualifier(r)
            integrity = r.vlq()
            log("REQ SetMultiVariables seq=%d items=%d integrity=%d" % (seq, count, integrity))
            return frame(2, head(function) + vlq_u64(0) + errors + b"\x00" + vlq(integrity))

        if function == 0x054C:
            r.u32()  # link id
            count = r.vlq()
            r.vlq()  # address field count
            addresses = [r.address() for _ in range(count)]
            skip_qualifier(r)
            integrity = r.vlq()
            log("REQ GetMultiVariables seq=%d items=%d integrity=%d" % (seq, count, integrity))
            limits = addresses and addresses[0][0] == LIMITS_AREA
            if not limits:
                self.reads += 1
                if self.mode == "silent-read":
                    return None
                if self.mode == "wrong-seq" and self.reads == 1:
                    seq = (seq + 1) & 0xFFFF
            values, errors = b"", b""
            for item, key in enumerate(addresses, 1):
                if key in self.omitted:
                    continue
                if key[0] == LIMITS_AREA and len(key) == 2 and key[1] in self.limits:
                    if self.limits[key[1]] > 0:
                        values += vlq(item) + udint(self.limits[key[1]])
                elif key in self.memory:
                    values += vlq(item) + self.memory[key]
                else:
                    errors += vlq(item) + vlq_u64(0x8A)
            if self.mode == "stray-item" and not limits:
                values += vlq(count + 1) + bytes.fromhex("000207")
            # Controllers put notices in positive return codes; -1 is an error.
            ret = vlq_u64(0xFFFF) if self.mode == "negative-return" and not limits else vlq_u64(1)
            return frame(2, head(function, seq) + ret + values + b"\x00" + errors + b"\x00" + vlq(integrity))

        raise ValueError("function %#x" % function)


def skip_qualifier(r):
    r.u32()
    for _ in range(3):
        r.vlq()
        r.value()
    r.u8()


def frame(version, data):
    return bytes([0x72, version]) + len(data).to_bytes(2, "big") + data + bytes([0x72, version, 0, 0])


def log(text):
    print(text, flush=True)


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_tpkt(sock):
    head = read_exact(sock, 4)
    return read_exact(sock, int.from_bytes(head[2:4], "big") - 4)


def tpkt(payload):
    return b"\x03\x00" + (len(payload) + 4).to_bytes(2, "big") + payload


def serve(conn, args, context):
    mode = args.mode
    cr = read_tpkt(conn)
    if cr[1] & 0xF0 != 0xE0:
        raise ValueError("expected a connection request")
    if mode == "silent-cotp":
        time.sleep(60)
        return
    if mode == "disconnect":
        conn.sendall(tpkt(bytes([6, 0x80, 0, 1, 0, 0, 0])))
        return
    cc = tpkt(bytes([cr[0], 0xD0]) + cr[4:6] + b"\x00\x02" + cr[6:])
    if mode == "trickle":
        for b in cc:
            conn.sendall(bytes([b]))
            time.sleep(0.005)
    else:
        conn.sendall(cc)
    dt = read_tpkt(conn)
    if dt[1] != 0xF0:
        raise ValueError("expected a data TPDU")
    init = dt[3:]
    seq = int.from_bytes(init[4 + 7:4 + 9], "big")
    log("REQ InitSsl seq=%d items=0 integrity=0" % seq)
    answer = bytes([0x32, 0, 0, 0x05, 0xB3, 0, 0]) + seq.to_bytes(2, "big") + b"\x30" + vlq_u64(0) + b"\x00\x00\x00\x00"
    conn.sendall(tpkt(b"\x02\xF0\x80" + frame(1, answer)))

    tls = context.wrap_socket(conn, server_side=True)
    controller = Controller(mode, args.max_read, args.max_write)
    pending = b""
    while True:
        while len(pending) < 4 or len(pending) < int.from_bytes(pending[2:4], "big") + 8:
            chunk = tls.recv(65536)
            if not chunk:
                return
            pending += chunk
        n = int.from_bytes(pending[2:4], "big")
        data, pending = pending[4:4 + n], pending[n + 8:]
        reply = controller.answer(data)
        if reply is not None:
            tls.sendall(reply)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--mode", default="normal")
    parser.add_argument("--max-read", type=int, default=20)
    parser.add_argument("--max-write", type=int, default=20)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if args.mode == "tls12":
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    else:
        context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.load_cert_chain(args.cert, args.key)

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    log("PORT %d" % listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            serve(conn, args, context)
        except (EOFError, ConnectionError, ssl.SSLError, ValueError) as e:
            print("client ended: %s" % e, file=sys.stderr, flush=True)
        finally:
            conn.close()


if __name__ == "__main__":
    main()
