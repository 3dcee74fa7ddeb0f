#!/usr/bin/python3
"""An independent raw Ethernet station for transport tests, built on scapy.

    scapy_echo.py IFACE OWN_MAC TEST_MAC ETHERTYPE SECONDS

Listens on IFACE for frames from TEST_MAC and prints one JSON line per frame
({"hex": ...}). Frames whose type/length field is an 802.3 length are answered
with a length-field frame to TEST_MAC carrying the same payload, zero-filled to
60 bytes as a real adapter would; frames of ETHERTYPE (hexadecimal) are answered
with that type and everything after the header. Special payloads:
  "noise"  answered first by frames the test's stream must ignore
  "burst"  answered by 80 frames in a row
  "quit"   ends the program
Prints "ready" once listening; ends after SECONDS in any case.
"""
import json
import sys
import threading

from scapy.all import AsyncSniffer, Raw, sendp

iface, own, test_mac, ether_type, seconds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4], 16), float(sys.argv[5])
done = threading.Event()


def mac_bytes(text):
    return bytes(int(p, 16) for p in text.split(":"))


def frame(dst, src, field, payload):
    raw = mac_bytes(dst) + mac_bytes(src) + field.to_bytes(2, "big") + payload
    return raw + b"\0" * max(0, 60 - len(raw))


def send(raw):
    sendp(Raw(raw), iface=iface, verbose=False)


def handle(pkt):
    raw = bytes(pkt)
    print(json.dumps({"hex": raw.hex()}), flush=True)
    field = int.from_bytes(raw[12:14], "big")
    if field <= 1500:
        payload = raw[14:14 + field]
        if payload == b"quit":
            done.set()
            return
        if payload == b"noise":
            send(frame("02:00:00:00:99:99", own, 5, b"other"))   # to another station
            send(frame(test_mac, own, 0x0800, b"ipv4!"))          # an Ethernet II frame
            send(frame(test_mac, "02:00:00:00:0c:01", 5, b"alien"))  # from another station
        if payload == b"burst":
            for i in range(80):
                send(frame(test_mac, own, 5, b"b%04d" % i))
            return
        if payload:
            send(frame(test_mac, own, len(payload), payload))
    elif field == ether_type:
        if raw[14:18] == b"quit":
            done.set()
            return
        send(frame(test_mac, own, ether_type, raw[14:]))


def started():
    print("ready", flush=True)


sniffer = AsyncSniffer(iface=iface, store=False, prn=handle,
                       lfilter=lambda p: bytes(p)[6:12] == mac_bytes(test_mac),
                       started_callback=started)
sniffer.start()
done.wait(seconds)
sniffer.stop()
