#!/usr/bin/python3
"""Checks a capture of S7 over raw Ethernet with scapy, independently of the
code that wrote it: every frame from CLIENT_MAC or SERVER_MAC is an IEEE 802.3
frame with the LLC header FE FE 03 and one ISO class 4 TPDU behind a 00 byte;
the CR carries class 4 with extended formats and a checksum that verifies, the
CC answers its reference, DTs and AKs have their fixed header lengths and DT
numbers run without a gap in each direction.

usage: dlc_frames.py PCAP CLIENT_MAC SERVER_MAC
Prints "ok" and the counts, or the first fault (exit 1).
"""
import sys

from scapy.all import rdpcap

pcap, client, server = sys.argv[1], sys.argv[2].lower(), sys.argv[3].lower()


def mac(b):
    return ":".join("%02x" % x for x in b)


seen = []  # (sender, TPDU code, reference or number) of each frame so far


def fail(text):
    print("FAULT: " + text)
    print("frames: " + ", ".join("%s %s %s" % f for f in seen))
    sys.exit(1)


counts = {"CR": 0, "CC": 0, "DT": 0, "AK": 0}
next_dt = {client: 0, server: 0}
cr_ref = None
for pkt in rdpcap(pcap):
    raw = bytes(pkt)
    dst, src, field = mac(raw[0:6]), mac(raw[6:12]), int.from_bytes(raw[12:14], "big")
    if src not in (client, server):
        continue
    if field >= 0x600:
        fail("frame from %s carries type 0x%04x, not an 802.3 length" % (src, field))
    payload = raw[14:14 + field]
    if len(payload) != field:
        fail("frame from %s shorter than its length field" % src)
    if payload[:4] != b"\xfe\xfe\x03\x00":
        fail("frame from %s without the LLC header: %s" % (src, payload[:4].hex()))
    tpdu = payload[4:]
    li, code = tpdu[0], tpdu[1] & 0xF0
    seen.append(("client" if src == client else "server", "%02x" % code,
                 (int.from_bytes(tpdu[4:8], "big") & 0x7FFFFFFF) if code == 0xF0 else tpdu[2:6].hex()))
    if li >= len(tpdu):
        fail("LI %d past the TPDU of %d bytes" % (li, len(tpdu)))
    if code == 0xE0:
        counts["CR"] += 1
        if src != client or tpdu[6] != 0x42:
            fail("CR from %s with class byte 0x%02x" % (src, tpdu[6]))
        header = tpdu[:li + 1]
        s0 = sum(header) % 255
        s1 = sum((i + 1) * b for i, b in enumerate(header)) % 255
        if s0 or s1 or b"\xc3\x02" not in header:
            fail("CR checksum does not verify (%d, %d)" % (s0, s1))
        cr_ref = tpdu[4:6]
        next_dt = {client: 0, server: 0}
    elif code == 0xD0:
        counts["CC"] += 1
        if src != server or tpdu[2:4] != cr_ref or tpdu[4:6] != b"\x01\x00":
            fail("CC does not answer the CR's reference")
    elif code == 0xF0:
        counts["DT"] += 1
        if li != 7:
            fail("DT with LI %d" % li)
        number = int.from_bytes(tpdu[4:8], "big") & 0x7FFFFFFF
        if number != next_dt[src] and number != next_dt[src] - 1:
            fail("DT %d from %s where %d was next" % (number, src, next_dt[src]))
        next_dt[src] = number + 1
    elif code == 0x60:
        counts["AK"] += 1
        if li != 9:
            fail("AK with LI %d" % li)
    else:
        fail("unexpected TPDU code 0x%02x from %s" % (tpdu[1], src))
if counts["CR"] < 1 or counts["CC"] < 1 or counts["DT"] < 4 or counts["AK"] < 1:
    fail("too few TPDUs: %s" % counts)
print("ok %s" % counts)
