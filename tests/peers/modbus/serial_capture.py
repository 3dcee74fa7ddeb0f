#!/usr/bin/python3
"""Turns a `socat -x` log of a serial line into a pcap file (link type USER0, one
packet per chunk socat moved) so tshark's Modbus RTU dissector can check it.

usage: serial_capture.py SOCAT_LOG PCAP_OUT
"""
import struct
import sys


def chunks(text):
    data = None
    for line in text.splitlines():
        if line.startswith(">") or line.startswith("<"):
            if data:
                yield bytes(data)
            data = bytearray()
        elif data is not None and line.startswith(" "):
            data.extend(int(h, 16) for h in line.split())
    if data:
        yield bytes(data)


def main():
    with open(sys.argv[1], errors="replace") as f:
        packets = list(chunks(f.read()))
    with open(sys.argv[2], "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 147))
        for i, p in enumerate(packets):
            out.write(struct.pack("<IIII", i, 0, len(p), len(p)))
            out.write(p)
    print(len(packets))


if __name__ == "__main__":
    main()
