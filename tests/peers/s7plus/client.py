#!/usr/bin/python3
"""A lean S7 Plus reader in Python for the bench: the opening sequence, TLS 1.3
through the ssl module (no certificate check), CreateObject, then POLLS
GetMultiVariables requests for ITEMS UInt variables of the test controller
(access strings 8A0E0002.10 onwards), one at a time, each answer read whole but
not decoded. Prints "ELAPSED <seconds>" for the polls alone.

usage: client.py PORT ITEMS POLLS
"""
import os
import socket
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server import frame, read_exact, read_tpkt, tpkt, vlq  # noqa: E402

CREATE_OBJECT = bytes.fromhex("310000 04CA 0000 0002 00000120 36 0000011D 000800 00000000 "
                              "A1 000000D3 821F 00 00 A3 822C 0012 80C3C901 A1 000000D3 817F 00 00 A2 A2 00000000"
                              .replace(" ", ""))
QUALIFIER = bytes.fromhex("000004E8 8969 0012 00000000 896A 001300 896B 000400 00".replace(" ", ""))


def get_request(seq, session, integrity, items):
    body = bytes([0x31, 0, 0, 0x05, 0x4C, 0, 0]) + seq.to_bytes(2, "big") + session.to_bytes(4, "big") + b"\x34"
    body += b"\x00\x00\x00\x00" + vlq(items) + vlq(items * 5)
    for i in range(items):
        body += vlq(0) + vlq(0x8A0E0002) + vlq(2) + vlq(0x09F6) + vlq(0x10 + i)
    return body + QUALIFIER + vlq(integrity) + b"\x00\x00\x00\x00"


def exchange(tls, version, pdu, pending):
    tls.sendall(frame(version, pdu))
    while len(pending) < 4 or len(pending) < int.from_bytes(pending[2:4], "big") + 8:
        chunk = tls.recv(65536)
        if not chunk:
            raise EOFError
        pending += chunk
    n = int.from_bytes(pending[2:4], "big")
    return pending[4:4 + n], pending[n + 8:]


def main():
    port, items, polls = (int(a) for a in sys.argv[1:4])
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    tsap = b"SIMATIC-ROOT-HMI"
    sock.sendall(tpkt(bytes([31, 0xE0, 0, 0, 0, 1, 0, 0xC0, 1, 0x0A, 0xC1, 2, 6, 0, 0xC2, 16]) + tsap))
    read_tpkt(sock)
    init = bytes([0x31, 0, 0, 0x05, 0xB3, 0, 0, 0, 1, 0, 0, 0, 0, 0x30, 0, 0, 0, 0])
    sock.sendall(tpkt(b"\x02\xF0\x80" + frame(1, init)))
    read_tpkt(sock)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    tls = context.wrap_socket(sock, server_hostname="s7plus.plc")
    answer, pending = exchange(tls, 1, CREATE_OBJECT, b"")
    session = 0x3A2  # the test controller's first object id
    seq = 2
    start = time.perf_counter()
    for i in range(polls):
        seq = seq % 65535 + 1
        answer, pending = exchange(tls, 2, get_request(seq, session, i + 1, items), pending)
        if answer[0] != 0x32:
            raise ValueError("not a response")
    print("ELAPSED %.6f" % (time.perf_counter() - start), flush=True)
    tls.close()


if __name__ == "__main__":
    main()
