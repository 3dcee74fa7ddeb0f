#!/usr/bin/python3
"""A small ADS device for the ADS driver's peer tests and bench.

Speaks AMS/TCP as a TwinCAT router with one PLC runtime behind it, written from
Beckhoff's published ADS documentation: AMS port registration, ReadDeviceInfo,
ReadState, device notifications (accepted, never sent), Read, Write and
ReadWrite on the PLC's memory groups, symbol handles (0xF003/0xF005/0xF006),
the symbol upload (0xF00C/0xF00F information, 0xF00B table whole or in pieces
from a symbol index at 0x80000000 + index), the system service state on port
10000, and ADS error codes for what it refuses. Requests to an unknown port or
net id are bounced with an AMS error, as a router does.

Prints "PORT <n>" once it listens; logs every request as one JSON line to
--log when given.
"""
import argparse
import json
import socket
import socketserver
import struct
import sys
import threading

ADS_PORT_SYSTEM = 10000

# ADS data type ids of the symbol entries.
DATATYPES = {"BOOL": 33, "BYTE": 17, "SINT": 16, "USINT": 17, "INT": 2, "UINT": 18, "WORD": 18,
             "DINT": 3, "UDINT": 19, "DWORD": 19, "LINT": 20, "ULINT": 21, "REAL": 4, "LREAL": 5}
SIZES = {"BOOL": 1, "BYTE": 1, "SINT": 1, "USINT": 1, "INT": 2, "UINT": 2, "WORD": 2, "DINT": 4,
         "UDINT": 4, "DWORD": 4, "LINT": 8, "ULINT": 8, "REAL": 4, "LREAL": 8}

ERR_INVALID_GROUP = 0x702
ERR_INVALID_OFFSET = 0x703
ERR_INVALID_SIZE = 0x705
ERR_SRV_NOT_SUPP = 0x701
ERR_SYMBOL_NOT_FOUND = 0x710
ERR_NOTIFY_HANDLE = 0x714
AMS_ERR_PORT_NOT_FOUND = 0x6
AMS_ERR_NETID_NOT_FOUND = 0x7


def parse_net_id(text):
    parts = [int(p) for p in text.split(".")]
    assert len(parts) == 6
    return bytes(parts)


class Plc:
    """The PLC runtime's memory, symbols, handles and notifications."""

    def __init__(self, generated, comment_len):
        self.lock = threading.Lock()
        self.memory = {g: bytearray(65536) for g in (0x4020, 0x4040, 0xF020, 0xF030)}
        # A recognisable pattern, so that two readers can be compared.
        for g, mem in self.memory.items():
            for i in range(len(mem)):
                mem[i] = (i * 7 + (g & 0xFF)) & 0xFF
        self.symbols = [
            (".bStart", "BOOL", 0xF020, 0, "start button"),
            (".bLamp", "BOOL", 0xF030, 0, "lamp"),
            ("MAIN.nCount", "DINT", 0x4020, 0, "cycle counter"),
            ("MAIN.wStatus", "WORD", 0x4020, 4, ""),
            ("MAIN.rTemp", "REAL", 0x4020, 8, "temperature"),
            ("MAIN.lrSet", "LREAL", 0xF030, 8, "set point"),
            ("MAIN.sName", "STRING(80)", 0x4020, 16, "a text, not elementary"),
            (".gCounter", "UDINT", 0x4040, 4, "global"),
        ]
        for i in range(generated):
            self.symbols.append((f"MAIN.aValues{i:05}", "DINT", 0x4020, 1024 + 4 * i,
                                 ("generated " * comment_len)[:comment_len]))
        struct.pack_into("<f", self.memory[0x4020], 8, 21.5)
        struct.pack_into("<d", self.memory[0xF030], 8, 1.25)
        self.table, self.entry_starts = self.build_table()
        self.handles = {}
        self.next_handle = 1
        self.next_notification = 1

    def size_of(self, type_name):
        if type_name.startswith("STRING("):
            return int(type_name[7:-1]) + 1
        return SIZES[type_name]

    def build_table(self):
        table = bytearray()
        starts = []
        for name, type_name, group, offset, comment in self.symbols:
            n, t, c = name.encode("latin-1"), type_name.encode("latin-1"), comment.encode("latin-1")
            body = struct.pack("<IIIIHHHHH", group, offset, self.size_of(type_name),
                               DATATYPES.get(type_name, 30), 0, 0, len(n), len(t), len(c))
            body += n + b"\0" + t + b"\0" + c + b"\0"
            length = 4 + len(body)
            length += (-length) % 4  # entries are padded to whole words
            starts.append(len(table))
            table += struct.pack("<I", length) + body + bytes(length - 4 - len(body))
        return bytes(table), starts

    def find_symbol(self, name):
        key = name.lower()
        for s in self.symbols:
            if s[0].lower() == key:
                return s
        return None

    def place(self, group, offset, length):
        """The memory behind a group and offset, or an ADS error code."""
        if group == 0xF005:
            sym = self.handles.get(offset)
            if sym is None:
                return ERR_SYMBOL_NOT_FOUND
            if length > self.size_of(sym[1]):
                return ERR_INVALID_SIZE
            return self.memory[sym[2]], sym[3]
        mem = self.memory.get(group)
        if mem is None:
            return ERR_INVALID_GROUP
        if offset + length > len(mem):
            return ERR_INVALID_OFFSET
        return mem, offset

    def read(self, group, offset, length):
        if group == 0xF008:  # symbol version
            return 0, bytes([1])[:length]
        if group in (0xF00C, 0xF00F):
            info = struct.pack("<IIIIII", len(self.symbols), len(self.table), 0, 0, 0, 0) + bytes(40)
            return 0, info[:min(length, 8 if group == 0xF00C else 64)]
        if group == 0xF00B:
            start = 0
            if offset >= 0x80000000:
                index = offset - 0x80000000
                if index >= len(self.entry_starts):
                    return ERR_INVALID_OFFSET, b""
                start = self.entry_starts[index]
            elif offset != 0:
                return ERR_INVALID_OFFSET, b""
            return 0, self.table[start:start + length]
        where = self.place(group, offset, length)
        if isinstance(where, int):
            return where, b""
        mem, at = where
        return 0, bytes(mem[at:at + length])

    def write(self, group, offset, data):
        if group == 0xF006:
            if len(data) != 4:
                return ERR_INVALID_SIZE
            handle = struct.unpack("<I", data)[0]
            return 0 if self.handles.pop(handle, None) is not None else ERR_SYMBOL_NOT_FOUND
        where = self.place(group, offset, len(data))
        if isinstance(where, int):
            return where
        mem, at = where
        mem[at:at + len(data)] = data
        return 0

    def read_write(self, group, offset, read_length, data):
        if group == 0xF003:
            name = data.split(b"\0", 1)[0].decode("latin-1")
            sym = self.find_symbol(name)
            if sym is None or read_length < 4:
                return ERR_SYMBOL_NOT_FOUND, b""
            handle = self.next_handle
            self.next_handle += 1
            self.handles[handle] = sym
            return 0, struct.pack("<I", handle)
        return ERR_SRV_NOT_SUPP, b""


class Handler(socketserver.BaseRequestHandler):
    def recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.request.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return bytes(buf)

    def handle(self):
        server = self.server
        with server.log_lock:
            server.connections += 1
            self.conn = server.connections
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            head = self.recv_exact(6)
            if head is None:
                return
            reserved, length = struct.unpack("<HI", head)
            if length > 1 << 20:
                return
            body = self.recv_exact(length)
            if body is None:
                return
            if reserved == 0x1000:  # AMS port registration: hand out our client address
                port = server.next_client_port
                server.next_client_port += 1
                self.request.sendall(struct.pack("<HI", 0x1000, 8) + server.client_net_id + struct.pack("<H", port))
                continue
            if reserved == 0x0001:  # port unregistration: the router closes the link
                return
            if reserved != 0 or length < 32:
                continue
            self.serve_ads(body)

    def serve_ads(self, body):
        server = self.server
        target, tport, source, sport, cmd, flags, dlen, err, invoke = struct.unpack("<6sH6sHHHIII", body[:32])
        data = body[32:]
        entry = {"conn": self.conn, "cmd": cmd, "port": tport, "invoke": invoke}

        def send(payload, ams_error=0):
            header = struct.pack("<6sH6sHHHIII", source, sport, target, tport, cmd, 0x0005, len(payload),
                                 ams_error, invoke)
            self.request.sendall(struct.pack("<HI", 0, 32 + len(payload)) + header + payload)

        if target != server.net_id:
            server.log(entry | {"bounced": AMS_ERR_NETID_NOT_FOUND})
            return send(b"", AMS_ERR_NETID_NOT_FOUND)
        if tport not in (server.ads_port, ADS_PORT_SYSTEM):
            server.log(entry | {"bounced": AMS_ERR_PORT_NOT_FOUND})
            return send(b"", AMS_ERR_PORT_NOT_FOUND)
        plc = server.plc
        with plc.lock:
            if cmd == 1:  # ReadDeviceInfo
                name = b"Plc30 App" if tport == server.ads_port else b"TwinCAT System"
                server.log(entry)
                return send(struct.pack("<IBBH16s", 0, 3, 1, 4024, name))
            if cmd == 4:  # ReadState: Run
                server.log(entry)
                return send(struct.pack("<IHH", 0, 5, 0))
            if cmd == 6:  # AddDeviceNotification: accepted, nothing is ever sent
                handle = plc.next_notification
                plc.next_notification += 1
                server.log(entry)
                return send(struct.pack("<II", 0, handle))
            if cmd == 7:  # DeleteDeviceNotification
                server.log(entry)
                return send(struct.pack("<I", 0))
            if len(data) < 12:
                return send(struct.pack("<I", ERR_INVALID_SIZE) + (b"" if cmd == 3 else bytes(4)))
            group, offset = struct.unpack_from("<II", data)
            entry |= {"group": group, "offset": offset}
            if tport == ADS_PORT_SYSTEM:
                if cmd == 2 and group == 240:  # system service state
                    length = struct.unpack_from("<I", data, 8)[0]
                    state = struct.pack("<HHHBBHBBH", 5, 0, 0, 3, 1, 4024, 0, 0, 0) + bytes(2)
                    server.log(entry | {"length": length})
                    return send(struct.pack("<II", 0, min(length, 16)) + state[:length])
                server.log(entry | {"result": ERR_SRV_NOT_SUPP})
                return send(struct.pack("<I", ERR_SRV_NOT_SUPP) + (b"" if cmd == 3 else bytes(4)))
            if cmd == 2:
                length = struct.unpack_from("<I", data, 8)[0]
                code, out = plc.read(group, offset, length)
                server.log(entry | {"length": length, "result": code})
                return send(struct.pack("<II", code, len(out)) + out)
            if cmd == 3:
                length = struct.unpack_from("<I", data, 8)[0]
                payload = data[12:12 + length]
                code = plc.write(group, offset, payload)
                server.log(entry | {"data": payload.hex(), "result": code})
                return send(struct.pack("<I", code))
            if cmd == 9:
                read_length, write_length = struct.unpack_from("<II", data, 8)
                payload = data[16:16 + write_length]
                code, out = plc.read_write(group, offset, read_length, payload)
                server.log(entry | {"length": read_length, "data": payload.hex(), "result": code})
                return send(struct.pack("<II", code, len(out)) + out)
            server.log(entry | {"result": 0x701})
            return send(struct.pack("<I", 0x701))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def log(self, entry):
        if self.log_file is not None:
            with self.log_lock:
                self.log_file.write(json.dumps(entry) + "\n")
                self.log_file.flush()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--net-id", default="5.24.77.10.1.1")
    p.add_argument("--ads-port", type=int, default=851)
    p.add_argument("--generated", type=int, default=0, help="extra DINT symbols MAIN.aValuesNNNNN")
    p.add_argument("--comment-length", type=int, default=8)
    p.add_argument("--log")
    a = p.parse_args()
    server = Server(("127.0.0.1", a.port), Handler)
    server.net_id = parse_net_id(a.net_id)
    server.client_net_id = parse_net_id("127.0.0.1.1.1")
    server.next_client_port = 30000
    server.ads_port = a.ads_port
    server.plc = Plc(a.generated, a.comment_length)
    server.log_file = open(a.log, "a") if a.log else None
    server.log_lock = threading.Lock()
    server.connections = 0
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
