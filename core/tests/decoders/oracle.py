#!/usr/bin/env python3
"""Reference model of the 45 value decoders, written with the standard library
only, and the generator of golden.jsonl that the C++ tests replay.

Each line of golden.jsonl is one case:
  {"decoder": id, "op": "decode", "bytes": hex, "expect": value|null}
  {"decoder": id, "op": "encode", "value": value, "expect": hex|null}
A value is {"Bool": b} | {"Int": n} | {"UInt": n} | {"Float": "<16 hex digits of
the binary64 bits>"} | {"Str": text} | {"Bytes": hex}. Cases named "edge" come
from a hand-written table whose documented results are asserted here first.

Run:  python3 oracle.py > golden.jsonl   (deterministic: fixed seed)
A wider sweep for a one-off check, replayed with KV_SOURCE_DIR pointing at a
folder that holds it as core/tests/decoders/golden.jsonl:
      python3 oracle.py SEED DECODES ENCODES > golden.jsonl
"""

import datetime
import decimal
import json
import math
import random
import re
import struct
import sys
import uuid
from fractions import Fraction

# ---------------------------------------------------------------- values


class Bool:
    def __init__(self, v): self.v = bool(v)


class Int:
    def __init__(self, v):
        assert -(1 << 63) <= v < (1 << 63)
        self.v = v


class UInt:
    def __init__(self, v):
        assert 0 <= v < (1 << 64)
        self.v = v


class Flt:
    def __init__(self, v): self.v = float(v)


class Str:
    def __init__(self, v): self.v = v


class Byt:
    def __init__(self, v): self.v = bytes(v)


def value_json(val):
    if isinstance(val, Bool):
        return {"Bool": val.v}
    if isinstance(val, Int):
        return {"Int": val.v}
    if isinstance(val, UInt):
        return {"UInt": val.v}
    if isinstance(val, Flt):
        return {"Float": struct.pack(">d", val.v).hex()}
    if isinstance(val, Str):
        return {"Str": val.v}
    if isinstance(val, Byt):
        return {"Bytes": val.v.hex()}
    raise TypeError(val)


# ---------------------------------------------------------------- shared text rules

INT_TEXT_SIGNED = re.compile(r"[+-]?[0-9]+")
INT_TEXT_UNSIGNED = re.compile(r"\+?[0-9]+")
HEX_BYTE_TEXT = re.compile(r"\+?[0-9a-fA-F]+")
FLOAT_TEXT = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?")
FLOAT_WORD = re.compile(r"[+-]?(inf|infinity|nan)", re.IGNORECASE)
WHITE_SPACE = re.compile(
    "[\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+")


def int_text(s, lo, hi):
    pattern = INT_TEXT_SIGNED if lo < 0 else INT_TEXT_UNSIGNED
    if not pattern.fullmatch(s):
        return None
    v = int(s, 10)
    return v if lo <= v <= hi else None


def hex_byte_text(s):
    if not HEX_BYTE_TEXT.fullmatch(s):
        return None
    v = int(s, 16)
    return v if v <= 0xFF else None


def float_text_fraction(s):
    """Float text as an exact Fraction, or a float for inf, infinity and nan."""
    if FLOAT_WORD.fullmatch(s):
        word = s.lstrip("+-").lower()
        v = math.nan if word == "nan" else math.inf
        return -v if s.startswith("-") else v
    match = FLOAT_TEXT.fullmatch(s)
    if not match:
        return None
    exponent = int(match.group(2)[1:]) if match.group(2) else 0
    if abs(exponent) > 100000 and match.group(1).strip("0.") != "":
        # Beyond what Decimal takes; far outside every format either way.
        if exponent > 0:
            return -math.inf if s.startswith("-") else math.inf
        return -0.0 if s.startswith("-") else 0.0
    if abs(exponent) > 100000:
        return -0.0 if s.startswith("-") else 0.0
    d = decimal.Decimal(s)
    if d.is_zero():
        return -0.0 if d.is_signed() else 0.0
    if d.adjusted() > 400:
        return -math.inf if d.is_signed() else math.inf
    if d.adjusted() < -400:
        return -0.0 if d.is_signed() else 0.0
    return Fraction(d)


def round_binary(x, p, emin, emax):
    """x (Fraction or float) to the nearest binary format value with p
    significand bits, ties to even; returns (sign, kind, exponent, m) where the
    value is m * 2**(exponent - p + 1), or an infinity/NaN/zero marker."""
    if isinstance(x, float):
        if math.isnan(x):
            return ("nan", math.copysign(1, x) < 0)
        if math.isinf(x):
            return ("inf", x < 0)
        if x == 0:
            return ("zero", math.copysign(1, x) < 0)
        x = Fraction(x)
    negative = x < 0
    a = abs(x)
    if a == 0:
        return ("zero", negative)
    e = a.numerator.bit_length() - a.denominator.bit_length()
    if Fraction(2) ** e > a:
        e -= 1
    e = max(e, emin)
    m = round(a / Fraction(2) ** (e - p + 1))
    if m >= (1 << p):
        e += 1
        m = round(a / Fraction(2) ** (e - p + 1))
    if e > emax:
        return ("inf", negative)
    if m == 0:
        return ("zero", negative)
    return ("finite", negative, e, m)


def to_bits(x, p, ebits):
    bias = (1 << (ebits - 1)) - 1
    r = round_binary(x, p, 1 - bias, bias)
    sign_bit = 1 << (p - 1 + ebits)
    all_exp = ((1 << ebits) - 1) << (p - 1)
    if r[0] == "nan":
        return (sign_bit if r[1] else 0) | all_exp | (1 << (p - 2))
    if r[0] == "inf":
        return (sign_bit if r[1] else 0) | all_exp
    if r[0] == "zero":
        return sign_bit if r[1] else 0
    _, negative, e, m = r
    if m < (1 << (p - 1)):
        bits = m
    else:
        bits = ((e + bias) << (p - 1)) | (m - (1 << (p - 1)))
    return (sign_bit if negative else 0) | bits


def half_bits(x): return to_bits(x, 11, 5)
def single_bits(x): return to_bits(x, 24, 8)


def fraction_to_double(x):
    if isinstance(x, float):
        return x
    return struct.unpack(">d", to_bits(x, 53, 11).to_bytes(8, "big"))[0]


def saturate(f, lo, hi):
    if math.isnan(f):
        return 0
    if math.isinf(f):
        return hi if f > 0 else lo
    return max(lo, min(hi, math.trunc(f)))


def float_display(f):
    if math.isnan(f):
        return "NaN"
    if math.isinf(f):
        return "-inf" if f < 0 else "inf"
    text = format(decimal.Decimal(repr(f)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def half_to_float(bits):
    return struct.unpack("<e", bits.to_bytes(2, "little"))[0]


# ---------------------------------------------------------------- decoders


class Decoder:
    size_bits = 0

    def decode(self, b): raise NotImplementedError
    def encode(self, val): raise NotImplementedError


class BoolDec(Decoder):
    ident, size_bits = "Bool", 1

    def decode(self, b): return Bool(len(b) > 0 and (b[0] & 1))

    def encode(self, val):
        if isinstance(val, Bool):
            return bytes([1 if val.v else 0])
        if isinstance(val, (Int, UInt)):
            return bytes([1 if val.v else 0])
        return None


class IntDec(Decoder):
    def __init__(self, ident, n, signed, big):
        self.ident, self.n, self.signed, self.big = ident, n, signed, big
        self.size_bits = 8 * n
        bits = 8 * n
        self.lo = -(1 << (bits - 1)) if signed else 0
        self.hi = (1 << (bits - 1)) - 1 if signed else (1 << bits) - 1

    def order(self): return "big" if self.big else "little"

    def decode(self, b):
        if len(b) < self.n:
            return None
        v = int.from_bytes(b[:self.n], self.order(), signed=self.signed)
        return UInt(v) if (not self.signed and self.n == 8) else Int(v)

    def encode(self, val):
        mask = (1 << (8 * self.n)) - 1
        if isinstance(val, Bool):
            v = 1 if val.v else 0
        elif isinstance(val, (Int, UInt)):
            v = val.v
        elif isinstance(val, Flt):
            v = saturate(val.v, self.lo, self.hi)
        elif isinstance(val, Str):
            v = int_text(val.v, self.lo, self.hi)
            if v is None:
                return None
        else:
            return None
        return (v & mask).to_bytes(self.n, self.order())


class FloatDec(Decoder):
    def __init__(self, ident, n, big):
        self.ident, self.n, self.big = ident, n, big
        self.size_bits = 8 * n

    def decode(self, b):
        if len(b) < self.n:
            return None
        raw = b[:self.n] if self.big else b[:self.n][::-1]
        fmt = {2: ">e", 4: ">f", 8: ">d"}[self.n]
        return Flt(struct.unpack(fmt, raw)[0])

    def encode(self, val):
        if isinstance(val, Bool):
            x = 1.0 if val.v else 0.0
        elif isinstance(val, (Int, UInt)):
            x = Fraction(val.v) if self.n == 4 else fraction_to_double(Fraction(val.v))
        elif isinstance(val, Flt):
            x = val.v
        elif isinstance(val, Str):
            x = float_text_fraction(val.v)
            if x is None:
                return None
            if self.n != 4:
                x = fraction_to_double(x)  # Half rounds the binary64 value again
        else:
            return None
        if self.n == 2:
            bits = half_bits(x)
        elif self.n == 4:
            bits = single_bits(x)
        else:
            bits = struct.unpack(">Q", struct.pack(">d", fraction_to_double(x)))[0]
        return bits.to_bytes(self.n, "big" if self.big else "little")


class Q1516Dec(Decoder):
    size_bits = 32

    def __init__(self, ident, big): self.ident, self.big = ident, big

    def decode(self, b):
        if len(b) < 4:
            return None
        return Flt(int.from_bytes(b[:4], "big" if self.big else "little", signed=True) / 65536)

    def encode(self, val):
        if isinstance(val, (Int, UInt)):
            x = float(val.v)
        elif isinstance(val, Flt):
            x = val.v
        elif isinstance(val, Str):
            f = float_text_fraction(val.v)
            if f is None:
                return None
            x = fraction_to_double(f)
        else:
            return None
        v = saturate(x * 65536.0, -(1 << 31), (1 << 31) - 1)
        return (v & 0xFFFFFFFF).to_bytes(4, "big" if self.big else "little")


class Int128Dec(Decoder):
    size_bits = 128

    def __init__(self, ident, signed, big):
        self.ident, self.signed, self.big = ident, signed, big
        self.lo = -(1 << 127) if signed else 0
        self.hi = (1 << 127) - 1 if signed else (1 << 128) - 1

    def decode(self, b):
        if len(b) < 16:
            return None
        return Str(str(int.from_bytes(b[:16], "big" if self.big else "little", signed=self.signed)))

    def encode(self, val):
        if isinstance(val, (Int, UInt)):
            text = str(val.v)
        elif isinstance(val, Flt):
            text = str(saturate(val.v, -(1 << 63), (1 << 63) - 1))
        elif isinstance(val, Str):
            text = val.v
        else:
            return None
        v = int_text(text, self.lo, self.hi)
        if v is None:
            return None
        return (v & ((1 << 128) - 1)).to_bytes(16, "big" if self.big else "little")


EPOCH = datetime.date(1970, 1, 1)


class UnixDec(Decoder):
    size_bits = 32

    def __init__(self, ident, big): self.ident, self.big = ident, big

    def decode(self, b):
        if len(b) < 4:
            return None
        secs = int.from_bytes(b[:4], "big" if self.big else "little")
        t = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=secs)
        return Str(f"{t.year:04d}-{t.month:02d}-{t.day:02d} "
                   f"{t.hour:02d}:{t.minute:02d}:{t.second:02d}")

    def encode(self, val):
        if not isinstance(val, Str) or " " not in val.v:
            return None
        date_part, time_part = val.v.split(" ", 1)
        date_pieces, time_pieces = date_part.split("-"), time_part.split(":")
        if len(date_pieces) < 3 or len(time_pieces) < 3:
            return None
        fields = [int_text(p, 0, (1 << 64) - 1) for p in date_pieces[:3] + time_pieces[:3]]
        if any(f is None for f in fields):
            return None
        year, month, day, hour, minute, second = fields
        year += (month - 1) // 12
        month = (month - 1) % 12 + 1
        if year < 1:
            return None
        if year > 9999:
            return None  # far past the 32-bit range
        days = (datetime.date(year, month, 1) - EPOCH).days + day - 1
        if days < 0:
            return None
        secs = days * 86400 + hour * 3600 + minute * 60 + second
        if secs >= (1 << 32):
            return None
        return secs.to_bytes(4, "big" if self.big else "little")


class Ip4Dec(Decoder):
    ident, size_bits = "IP4", 32

    def decode(self, b):
        return None if len(b) < 4 else Str(".".join(str(x) for x in b[:4]))

    def encode(self, val):
        if not isinstance(val, Str):
            return None
        pieces = [int_text(p, 0, 255) for p in val.v.split(".")]
        if len(pieces) != 4 or any(p is None for p in pieces):
            return None
        return bytes(pieces)


class MacDec(Decoder):
    ident, size_bits = "MAC", 48

    def decode(self, b):
        return None if len(b) < 6 else Str("-".join(f"{x:02X}" for x in b[:6]))

    def encode(self, val):
        if not isinstance(val, Str):
            return None
        pieces = [hex_byte_text(p) for p in re.split("[-:]", val.v)]
        if len(pieces) != 6 or any(p is None for p in pieces):
            return None
        return bytes(pieces)


class BcdDec(Decoder):
    def __init__(self, n):
        self.n, self.ident, self.size_bits = n, f"BCD {8 * n}", 8 * n

    def decode(self, b):
        if len(b) < self.n:
            return None
        digits = ""
        for x in b[:self.n]:
            for nib in (x >> 4, x & 0xF):
                if nib <= 9:
                    digits += str(nib)
        return Str(digits.lstrip("0") or "0")

    def encode(self, val):
        if not isinstance(val, Str):
            return None
        s = val.v
        if len(s) > 2 * self.n or not re.fullmatch("[0-9]*", s):
            return None
        return bytes.fromhex(s.rjust(2 * self.n, "0"))


class GuidDec(Decoder):
    ident, size_bits = "GUID", 128

    def decode(self, b):
        return None if len(b) < 16 else Str(str(uuid.UUID(bytes_le=bytes(b[:16]))))

    def encode(self, val):
        if not isinstance(val, Str):
            return None
        digits = "".join(c for c in val.v if c in "0123456789abcdefABCDEF")
        if len(digits) != 32:
            return None
        return uuid.UUID(hex=digits).bytes_le


class Utf8Dec(Decoder):
    ident = "UTF-8"

    def decode(self, b): return Str(bytes(b).split(b"\0")[0].decode("utf-8", "replace"))

    def encode(self, val):
        return val.v.encode("utf-8") + b"\0" if isinstance(val, Str) else None


class Utf16Dec(Decoder):
    ident = "UTF-16 LittleEndian (Win)"

    def decode(self, b):
        b = bytes(b[:len(b) // 2 * 2])
        for i in range(0, len(b), 2):
            if b[i] == 0 and b[i + 1] == 0:
                b = b[:i]
                break
        return Str(b.decode("utf-16-le", "replace"))

    def encode(self, val):
        return val.v.encode("utf-16-le") + b"\0\0" if isinstance(val, Str) else None


class LogixDec(Decoder):
    ident = "Logix STRING"

    def decode(self, b):
        if len(b) < 4:
            return Str("")
        n = int.from_bytes(b[:4], "little")
        return Str(bytes(b[4:4 + n]).decode("utf-8", "replace"))

    def encode(self, val):
        if isinstance(val, Str):
            text = val.v
        elif isinstance(val, (Int, UInt)):
            text = str(val.v)
        elif isinstance(val, Flt):
            text = float_display(val.v)
        elif isinstance(val, Bool):
            text = "true" if val.v else "false"
        else:
            return None
        raw = text.encode("utf-8")
        n = min(len(raw), 82)
        while n < len(raw) and (raw[n] & 0xC0) == 0x80:
            n -= 1  # never cut inside a character
        return n.to_bytes(4, "little") + raw[:n]


class VlqDec(Decoder):
    ident = "VLQ"

    def decode(self, b):
        v = 0
        for i, x in enumerate(b[:18]):
            v |= (x & 0x7F) << (7 * i)
            if not x & 0x80:
                break
        return Str(str(v))

    def encode(self, val):
        if not isinstance(val, Str):
            return None
        v = int_text(val.v, 0, (1 << 126) - 1)
        if v is None:
            return None
        out = bytearray()
        while True:
            group, v = v & 0x7F, v >> 7
            out.append(group | (0x80 if v else 0))
            if not v:
                return bytes(out)


class VlqSiemensDec(Decoder):
    ident = "VLQ Siemens UInt64"

    def decode(self, b):
        v, more = 0, False
        for x in b[:8]:
            v = (v << 7) | (x & 0x7F)
            more = bool(x & 0x80)
            if not more:
                break
        if more and len(b) > 8:
            v = (v << 8) | b[8]
        return Str(str(v))

    def encode(self, val):
        if not isinstance(val, Str):
            return None
        v = int_text(val.v, 0, (1 << 64) - 1)
        if v is None:
            return None
        if v >= 1 << 56:
            groups = [0x80 | ((v >> (8 + 7 * k)) & 0x7F) for k in range(7, -1, -1)]
            return bytes(groups + [v & 0xFF])
        out = [v & 0x7F]
        v >>= 7
        while True:
            out.insert(0, 0x80 | (v & 0x7F))
            v >>= 7
            if v == 0:
                return bytes(out)


class DecDec(Decoder):
    ident = "DEC"

    def decode(self, b): return Str(" ".join(str(x) for x in b))

    def encode(self, val):
        if not isinstance(val, Str):
            return None
        pieces = [int_text(p, 0, 255) for p in WHITE_SPACE.split(val.v) if p]
        return None if any(p is None for p in pieces) else bytes(pieces)


class HexDec(Decoder):
    ident = "HEX"

    def decode(self, b): return Str(" ".join(f"{x:02X}" for x in b))

    def encode(self, val):
        if not isinstance(val, Str):
            return None
        pieces = [hex_byte_text(p) for p in WHITE_SPACE.split(val.v) if p]
        return None if any(p is None for p in pieces) else bytes(pieces)


class DecimalDec(Decoder):
    ident, size_bits = "Decimal", 128

    def decode(self, b):
        if len(b) < 16 or b[14] > 28:
            return None
        coefficient = int.from_bytes(b[:12], "little")
        d = decimal.Decimal((1 if b[15] & 0x80 else 0,
                             tuple(int(c) for c in str(coefficient)), -b[14]))
        return Str(format(d, "f"))

    def encode(self, val): return None


DECODERS = [
    BoolDec(),
    IntDec("Int8", 1, True, False), IntDec("UInt8", 1, False, False),
    FloatDec("Half LittleEndian", 2, False), FloatDec("Half BigEndian", 2, True),
    IntDec("Int16 LittleEndian", 2, True, False), IntDec("Int16 BigEndian", 2, True, True),
    IntDec("UInt16 LittleEndian", 2, False, False), IntDec("UInt16 BigEndian", 2, False, True),
    FloatDec("Single LittleEndian", 4, False), FloatDec("Single BigEndian", 4, True),
    IntDec("Int32 LittleEndian", 4, True, False), IntDec("Int32 BigEndian", 4, True, True),
    IntDec("UInt32 LittleEndian", 4, False, False), IntDec("UInt32 BigEndian", 4, False, True),
    Q1516Dec("Q15.16 LittleEndian", False), Q1516Dec("Q15.16 BigEndian", True),
    UnixDec("UNIX Timestamp LittleEndian", False), UnixDec("UNIX Timestamp BigEndian", True),
    Ip4Dec(), BcdDec(1), BcdDec(2), BcdDec(4),
    FloatDec("Double LittleEndian", 8, False), FloatDec("Double BigEndian", 8, True),
    IntDec("Int64 LittleEndian", 8, True, False), IntDec("Int64 BigEndian", 8, True, True),
    IntDec("UInt64 LittleEndian", 8, False, False), IntDec("UInt64 BigEndian", 8, False, True),
    MacDec(), BcdDec(8),
    Int128Dec("Int128 LittleEndian", True, False), Int128Dec("Int128 BigEndian", True, True),
    Int128Dec("UInt128 LittleEndian", False, False), Int128Dec("UInt128 BigEndian", False, True),
    GuidDec(), BcdDec(16),
    Utf8Dec(), Utf16Dec(), LogixDec(), VlqDec(), VlqSiemensDec(), DecDec(), HexDec(),
    DecimalDec(),
]
BY_ID = {d.ident: d for d in DECODERS}

# ---------------------------------------------------------------- edge cases

H = bytes.fromhex


def edge_cases():
    """(decoder, op, input, documented result); the result is checked against
    the model above before the case is written."""
    S, I, U, F, B = Str, Int, UInt, Flt, Bool
    return [
        ("Int16 BigEndian", "decode", H("fffe"), I(-2)),
        ("UInt16 BigEndian", "decode", H("fffe"), I(65534)),
        ("Int16 BigEndian", "decode", H("fffe77"), I(-2)),
        ("UInt16 BigEndian", "decode", H("fffe77"), I(65534)),
        ("Int16 BigEndian", "decode", H("ff"), None),
        ("UInt16 BigEndian", "decode", H("ff"), None),
        ("UInt64 LittleEndian", "decode", H("ff" * 8), U((1 << 64) - 1)),
        ("UInt64 LittleEndian", "encode", I(-1), H("ff" * 8)),
        ("UInt64 LittleEndian", "encode", U((1 << 64) - 1), H("ff" * 8)),
        ("UInt64 BigEndian", "encode", S("18446744073709551615"), H("ff" * 8)),
        ("UInt64 LittleEndian", "encode", I(-2), H("feffffffffffffff")),
        ("Int32 LittleEndian", "encode", F(1e10), H("ffffff7f")),
        ("Int32 LittleEndian", "encode", F(math.nan), H("00000000")),
        ("Int32 LittleEndian", "encode", F(-0.9), H("00000000")),
        ("Int16 LittleEndian", "encode", I(0x1234), H("3412")),
        ("Int16 BigEndian", "encode", I(0x1234), H("1234")),
        ("UInt8", "encode", I(300), H("2c")),
        ("UInt16 BigEndian", "encode", I(-1), H("ffff")),
        ("UInt8", "encode", F(3.9), H("03")),
        ("Int8", "encode", F(-3.9), H("fd")),
        ("UInt8", "encode", F(300.7), H("ff")),
        ("UInt32 LittleEndian", "encode", F(-5.0), H("00000000")),
        ("UInt8", "encode", S("+42"), H("2a")),
        ("UInt8", "encode", S(" 42"), None),
        ("UInt8", "encode", S("42.0"), None),
        ("UInt16 LittleEndian", "encode", S("-1"), None),
        ("UInt64 LittleEndian", "encode", S("-1"), None),
        ("Int8", "encode", S("-128"), H("80")),
        ("Int8", "encode", S("128"), None),
        ("Int32 BigEndian", "encode", S("0000000000000000000000000042"), H("0000002a")),
        ("Bool", "decode", b"", B(False)),
        ("Bool", "decode", H("fe"), B(False)),
        ("Bool", "decode", H("03"), B(True)),
        ("Bool", "encode", I(-7), H("01")),
        ("Bool", "encode", F(1.0), None),
        ("Half BigEndian", "decode", H("7c00"), F(math.inf)),
        ("Half BigEndian", "decode", H("3c00"), F(1.0)),
        ("Half BigEndian", "encode", F(65520.0), H("7c00")),
        ("Half BigEndian", "encode", F(65519.99), H("7bff")),
        ("Half BigEndian", "encode", F(1.0), H("3c00")),
        ("Half LittleEndian", "decode", H("0100"), F(2.0 ** -24)),
        ("Half LittleEndian", "encode", F(2.0 ** -25), H("0000")),
        ("Half LittleEndian", "encode", F(3 * 2.0 ** -26), H("0100")),
        ("Single LittleEndian", "encode", F(1.0), H("0000803f")),
        ("Double BigEndian", "encode", F(1.0), H("3ff0000000000000")),
        ("Single LittleEndian", "encode", S("+1e39"), H("0000807f")),
        ("Single LittleEndian", "encode", S("-1e39"), H("000080ff")),
        ("Double LittleEndian", "encode", S("1e400"), H("000000000000f07f")),
        ("Double LittleEndian", "encode", S("1e-400"), H("0000000000000000")),
        # Rounded once from the decimal text to binary32, not via binary64.
        ("Single BigEndian", "encode", S("1.00000005960464477539062500000001"), H("3f800001")),
        ("Single BigEndian", "encode", S("INFINITY"), H("7f800000")),
        ("Single BigEndian", "encode", S("1.5 "), None),
        ("Single BigEndian", "encode", S("0x10"), None),
        ("Q15.16 LittleEndian", "decode", H("00800100"), F(1.5)),
        ("Q15.16 BigEndian", "encode", F(1.5), H("00018000")),
        ("Q15.16 BigEndian", "encode", I(-1), H("ffff0000")),
        ("Q15.16 BigEndian", "encode", I(40000), H("7fffffff")),
        ("Q15.16 LittleEndian", "encode", B(True), None),
        ("UInt128 BigEndian", "encode", F(1e30), H("00" * 8 + "7fffffffffffffff")),
        ("Int128 LittleEndian", "encode", F(-1e30), H("0000000000000080" + "ff" * 8)),
        ("UInt128 LittleEndian", "encode", I(-1), None),
        ("Int128 BigEndian", "encode", B(True), None),
        ("UInt128 BigEndian", "encode", S(str((1 << 128) - 1)), H("ff" * 16)),
        ("UInt128 BigEndian", "encode", S(str(1 << 128)), None),
        ("Int128 BigEndian", "encode", S(str(-(1 << 127))), H("80" + "00" * 15)),
        ("Int128 BigEndian", "decode", H("80" + "00" * 15), S(str(-(1 << 127)))),
        ("UNIX Timestamp BigEndian", "decode", H("6553f100"), S("2023-11-14 22:13:20")),
        ("UNIX Timestamp BigEndian", "encode", S("2023-11-14 22:13:20"), H("6553f100")),
        ("UNIX Timestamp BigEndian", "encode", S("2023-11-14T22:13:20"), None),
        ("UNIX Timestamp BigEndian", "encode", S("1969-12-31 23:59:59"), None),
        ("UNIX Timestamp BigEndian", "encode", S("2023-11-14 22:13:20:99"), H("6553f100")),
        ("UNIX Timestamp LittleEndian", "decode", H("ffffffff"), S("2106-02-07 06:28:15")),
        ("UNIX Timestamp LittleEndian", "encode", S("2106-02-07 06:28:15"), H("ffffffff")),
        ("UNIX Timestamp LittleEndian", "encode", S("2106-02-07 06:28:16"), None),
        ("UNIX Timestamp LittleEndian", "encode", S("2000-13-01 00:00:00"), H("80c84f3a")),
        ("UNIX Timestamp LittleEndian", "encode", S("2000-00-00 00:60:00"), H("90214338")),
        ("UNIX Timestamp LittleEndian", "encode", S("2000-01-01 00:00"), None),
        ("IP4", "decode", H("c0a8010a"), S("192.168.1.10")),
        ("IP4", "encode", S("192.168.1.10"), H("c0a8010a")),
        ("IP4", "encode", S("192.168.x.1.10"), None),
        ("IP4", "encode", S("192.168.1"), None),
        ("IP4", "encode", S("256.1.1.1"), None),
        ("IP4", "encode", S("+1.02.3.4"), H("01020304")),
        ("MAC", "decode", H("001a2b3c4d5e"), S("00-1A-2B-3C-4D-5E")),
        ("MAC", "encode", S("00:1a:2b:3c:4d:5e"), H("001a2b3c4d5e")),
        ("MAC", "encode", S("00-1A-2B-3C-4D-5E"), H("001a2b3c4d5e")),
        ("MAC", "encode", S("001A2B3C4D5E"), None),
        ("MAC", "encode", S("00-1A-2B-3C-4D-5E-zz"), None),
        ("BCD 16", "decode", H("1234"), S("1234")),
        ("BCD 16", "decode", H("0005"), S("5")),
        ("BCD 16", "decode", H("0000"), S("0")),
        ("BCD 16", "decode", H("0999"), S("999")),
        ("BCD 8", "decode", H("1f"), S("1")),
        ("BCD 8", "decode", H("f1"), S("1")),
        ("BCD 16", "encode", S("1234"), H("1234")),
        ("BCD 32", "encode", S("1234"), H("00001234")),
        ("BCD 8", "encode", S(""), H("00")),
        ("BCD 8", "encode", S("123"), None),
        ("BCD 8", "encode", S("-1"), None),
        ("GUID", "decode", H("0d0c0b0a0f0e1b1a2a2b3a3b3c3d3e3f"),
         S("0a0b0c0d-0e0f-1a1b-2a2b-3a3b3c3d3e3f")),
        ("GUID", "encode", S("0A0B0C0D-0E0F-1A1B-2A2B-3A3B3C3D3E3F"),
         H("0d0c0b0a0f0e1b1a2a2b3a3b3c3d3e3f")),
        ("GUID", "encode", S("{0a0b0c0d-0e0f-1a1b-2a2b-3a3b3c3d3e3f}"),
         H("0d0c0b0a0f0e1b1a2a2b3a3b3c3d3e3f")),
        ("GUID", "encode", S("0a0b0c0d0e0f1a1b2a2b3a3b3c3d3e3f"),
         H("0d0c0b0a0f0e1b1a2a2b3a3b3c3d3e3f")),
        ("GUID", "encode", S("0a0b0c0d0e0f1a1b2a2b3a3b3c3d3e3"), None),
        ("GUID", "encode", S("0a0b0c0d0e0f1a1b2a2b3a3b3c3d3e3g"), None),
        ("GUID", "decode", H("00" * 15), None),
        ("UTF-8", "decode", H("41420043"), S("AB")),
        ("UTF-8", "encode", S("AB"), H("414200")),
        ("UTF-8", "decode", b"", S("")),
        ("UTF-8", "decode", H("e08041f09f98eda080f490"), S("\ufffd\ufffdA" + "\ufffd" * 6)),
        ("UTF-16 LittleEndian (Win)", "decode", H("4100420000004300"), S("AB")),
        ("UTF-16 LittleEndian (Win)", "decode", H("410042"), S("A")),
        ("UTF-16 LittleEndian (Win)", "decode", H("3dd84100"), S("\ufffdA")),
        ("UTF-16 LittleEndian (Win)", "decode", H("3dd800de"), S("\U0001F600")),
        ("UTF-16 LittleEndian (Win)", "encode", S("A"), H("41000000")),
        ("UTF-16 LittleEndian (Win)", "encode", S("\U0001F600"), H("3dd800de0000")),
        ("Logix STRING", "decode", H("050000004869"), S("Hi")),
        ("Logix STRING", "decode", H("0500"), S("")),
        ("Logix STRING", "decode", H("03000000410042"), S("A\0B")),
        ("Logix STRING", "encode", S("x" * 100), H("52000000") + b"x" * 82),
        ("Logix STRING", "encode", B(True), H("04000000") + b"true"),
        ("Logix STRING", "encode", F(5.0), H("01000000") + b"5"),
        ("Logix STRING", "encode", F(1e-7), H("09000000") + b"0.0000001"),
        ("Logix STRING", "encode", I(-12), H("03000000") + b"-12"),
        # 81 ASCII bytes then a 2-byte character: cut before it, at 81 bytes.
        ("Logix STRING", "encode", S("x" * 81 + "\u00e9"), H("51000000") + b"x" * 81),
        ("VLQ", "decode", H("80" * 19), S("0")),
        ("VLQ", "decode", H("ff" * 19), S(str((1 << 126) - 1))),
        ("VLQ", "decode", b"", S("0")),
        ("VLQ", "encode", S("300"), H("ac02")),
        ("VLQ", "encode", S("127"), H("7f")),
        ("VLQ", "encode", S("128"), H("8001")),
        ("VLQ", "encode", S("0"), H("00")),
        ("VLQ", "encode", S(str((1 << 126) - 1)), H("ff" * 17 + "7f")),
        ("VLQ", "encode", S(str(1 << 126)), None),
        ("VLQ Siemens UInt64", "decode", H("8148"), S("200")),
        ("VLQ Siemens UInt64", "decode", H("8005"), S("5")),
        ("VLQ Siemens UInt64", "decode", H("ff" * 9), S(str((1 << 64) - 1))),
        ("VLQ Siemens UInt64", "decode", b"", S("0")),
        ("VLQ Siemens UInt64", "encode", S("5"), H("8005")),
        ("VLQ Siemens UInt64", "encode", S("0"), H("8000")),
        ("VLQ Siemens UInt64", "encode", S("200"), H("8148")),
        ("VLQ Siemens UInt64", "encode", S("16383"), H("ff7f")),
        ("VLQ Siemens UInt64", "encode", S(str((1 << 64) - 1)), H("ff" * 9)),
        ("VLQ Siemens UInt64", "encode", S(str(1 << 64)), None),
        ("DEC", "decode", H("01ff10"), S("1 255 16")),
        ("DEC", "decode", b"", S("")),
        ("DEC", "encode", S("   1  \t 2\u3000 "), H("0102")),
        ("DEC", "encode", S(" \n "), b""),
        ("DEC", "encode", S("1 256"), None),
        ("HEX", "decode", H("01ff10"), S("01 FF 10")),
        ("HEX", "encode", S("0a ff"), H("0aff")),
        ("HEX", "encode", S("100"), None),
        ("HEX", "encode", S("0x0A"), None),
        ("HEX", "encode", S(""), b""),
        ("Decimal", "decode", H("39300000" "00000000" "00000000" "0000" "02" "00"), S("123.45")),
        ("Decimal", "decode", H("05000000" + "00" * 8 + "0000" "03" "00"), S("0.005")),
        ("Decimal", "decode", H("64000000" + "00" * 8 + "0000" "02" "00"), S("1.00")),
        ("Decimal", "decode", H("00" * 12 + "0000" "00" "80"), S("-0")),
        ("Decimal", "decode", H("00" * 12 + "0000" "1d" "00"), None),
        ("Decimal", "decode", H("ff" * 12 + "0000" "1c" "80"),
         S("-7.9228162514264337593543950335")),
        ("Decimal", "encode", S("1.5"), None),
    ]


# ---------------------------------------------------------------- random cases

NUMERIC = ("Int", "UInt", "Half", "Single", "Double", "Q15.16")


def random_double(rng):
    kind = rng.random()
    if kind < 0.15:
        return rng.choice([0.0, -0.0, math.inf, -math.inf, math.nan, 0.5, -0.5, 1.5, 2.5,
                           65504.0, 65520.0, 2.0 ** 63, -2.0 ** 63, 2.0 ** 64, 1e30, -1e30,
                           2.0 ** 31, -2.0 ** 31, 32767.99998, 5e-324])
    if kind < 0.45:
        return struct.unpack(">d", rng.getrandbits(64).to_bytes(8, "big"))[0]
    if kind < 0.8:
        return rng.uniform(-1, 1) * 10.0 ** rng.randint(-8, 22)
    return float(rng.randint(-70000, 70000)) + rng.choice([0, 0.5, 0.25, 0.999])


def random_int(rng):
    kind = rng.random()
    if kind < 0.3:
        return rng.choice([0, 1, -1, 127, 128, -128, -129, 255, 256, 65535, 65536, -32769,
                           2 ** 31 - 1, 2 ** 31, -2 ** 31, 2 ** 32, 2 ** 63 - 1, -2 ** 63,
                           2 ** 53 + 1, 2 ** 24 + 1])
    return rng.randint(-2 ** 63, 2 ** 63 - 1) >> rng.randint(0, 63)


def random_bytes(rng, decoder):
    n_fixed = (decoder.size_bits + 7) // 8
    if decoder.size_bits:
        n = rng.choice([n_fixed] * 6 + [n_fixed + rng.randint(1, 3), rng.randint(0, n_fixed)])
    else:
        n = rng.randint(0, 24)
    pool = rng.random()
    out = bytearray()
    for _ in range(n):
        if pool < 0.4:
            out.append(rng.getrandbits(8))
        elif pool < 0.6:
            out.append(rng.choice([0x00, 0xFF, 0x80, 0x7F, 0x01, 0x99, 0x09, 0xA0, 0xD8, 0xDC]))
        elif pool < 0.8:
            out.append(rng.choice(b"AZaz09 \x00\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\xa0\xbf\xc0"))
        else:
            out.append(rng.choice([0x80 | rng.getrandbits(7), rng.getrandbits(7)]))
    if decoder.ident == "Logix STRING" and n >= 4 and rng.random() < 0.7:
        out[0:4] = rng.randint(0, n + 2).to_bytes(4, "little")
    if decoder.ident == "Decimal" and n >= 16 and rng.random() < 0.8:
        out[14] = rng.randint(0, 30)
    return bytes(out)


def mutate_text(rng, text):
    choice = rng.random()
    if choice < 0.6 or not text:
        return text
    i = rng.randint(0, len(text))
    if choice < 0.65:
        return text[:i] + rng.choice(["+", "-", " ", ".", ":", "x", "0", "9", "\t", "e", "E"]) + text[i:]
    if choice < 0.8:
        return text[:i] + text[i + 1:]
    if choice < 0.9:
        return "+" + text
    return text.upper() if rng.random() < 0.5 else text.lower()


def random_text(rng, decoder):
    kind = rng.random()
    if kind < 0.55:
        decoded = decoder.decode(random_bytes(rng, decoder))
        if isinstance(decoded, Str):
            return mutate_text(rng, decoded.v)
        if isinstance(decoded, Flt):
            return mutate_text(rng, rng.choice([float_display(decoded.v), repr(decoded.v)]))
        if isinstance(decoded, (Int, UInt, Bool)):
            return mutate_text(rng, str(int(decoded.v)))
    if kind < 0.6:
        return mutate_text(rng, str(random_int(rng)))
    if kind < 0.75:
        return mutate_text(rng, rng.choice([repr(random_double(rng)), float_display(random_double(rng)),
                                            f"{random_double(rng):.6e}"]))
    if kind < 0.85:
        return rng.choice(["", " ", "nan", "-inf", "Infinity", "+inf", "1e", ".", "-", "+",
                           "1.", ".5", "1_0", "0x1F", "١٢", "1e-45", "3.4028235e38",
                           "3.4028236e38", "65504", "65519.999", "1e309", "-0", "00",
                           "2147483647.99999", "18446744073709551616", "9" * 40])
    alphabet = "0123456789abcdefABCDEF-:. +x\u00e9\u20ac\U0001F600\t\u3000"
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 40)))


TEXT_ONLY = (UnixDec, Ip4Dec, MacDec, BcdDec, GuidDec, VlqDec, VlqSiemensDec, DecDec, HexDec,
             Utf8Dec, Utf16Dec)


def random_value(rng, decoder):
    if isinstance(decoder, TEXT_ONLY) and rng.random() < 0.8:
        return Str(random_text(rng, decoder))
    kind = rng.random()
    if kind < 0.08:
        return Bool(rng.random() < 0.5)
    if kind < 0.25:
        return Int(random_int(rng))
    if kind < 0.3:
        return UInt(rng.getrandbits(64) >> rng.randint(0, 63))
    if kind < 0.45:
        return Flt(random_double(rng))
    if kind < 0.5:
        return Byt(rng.randbytes(rng.randint(0, 4)))
    return Str(random_text(rng, decoder))


def main():
    out = sys.stdout
    for ident, op, given, documented in edge_cases():
        decoder = BY_ID[ident]
        if op == "decode":
            got = decoder.decode(given)
            want = None if documented is None else value_json(documented)
            have = None if got is None else value_json(got)
            if want is not None and "Float" in want and math.isnan(documented.v):
                assert got is not None and math.isnan(got.v), (ident, given)
            else:
                assert have == want, (ident, given.hex(), have, want)
            out.write(json.dumps({"decoder": ident, "op": "decode", "bytes": given.hex(),
                                  "expect": have, "edge": True}, ensure_ascii=False) + "\n")
        else:
            got = decoder.encode(given)
            assert got == documented, (ident, value_json(given), got, documented)
            out.write(json.dumps({"decoder": ident, "op": "encode", "value": value_json(given),
                                  "expect": None if got is None else got.hex(), "edge": True},
                                 ensure_ascii=False) + "\n")

    seed, decodes, encodes = 20261216, 40, 60
    if len(sys.argv) == 4:
        seed, decodes, encodes = (int(a) for a in sys.argv[1:])
    rng = random.Random(seed)
    for decoder in DECODERS:
        for _ in range(decodes):
            given = random_bytes(rng, decoder)
            got = decoder.decode(given)
            out.write(json.dumps({"decoder": decoder.ident, "op": "decode", "bytes": given.hex(),
                                  "expect": None if got is None else value_json(got)},
                                 ensure_ascii=False) + "\n")
        for _ in range(encodes):
            given = random_value(rng, decoder)
            got = decoder.encode(given)
            out.write(json.dumps({"decoder": decoder.ident, "op": "encode", "value": value_json(given),
                                  "expect": None if got is None else got.hex()},
                                 ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
