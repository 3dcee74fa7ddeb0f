#!/usr/bin/python3
"""Independent model of the signal generator's waves.

Prints one JSON document with cases the C++ evaluation must reproduce: hash01
values, segment values of every wave form, whole-program samples, and the
statistics of long noise and gaussian runs.
"""
import json
import math

MASK = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15
TWO_PI = 6.283185307179586


def hash01(seed, n):
    x = (seed + (n & MASK) * GOLDEN) & MASK
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK
    r = (x ^ (x >> 31)) >> 11
    return r / float(1 << 53)


def to_i64(v):
    if math.isnan(v):
        return 0
    if v >= 2.0 ** 63:
        return (1 << 63) - 1
    if v < -(2.0 ** 63):
        return -(1 << 63)
    return int(v)


def gaussian(u1, u2):
    return math.sqrt(-2.0 * math.log(max(u1, 1e-12))) * math.cos(TWO_PI * u2)


SEG_DEFAULTS = dict(start=0.0, length=1.0, wave="sine", period=1.0, amplitude=1.0,
                    offset=0.0, phase=0.0, duty=0.5, seed=0, points=[])


def seg(**kw):
    s = dict(SEG_DEFAULTS)
    s.update(kw)
    return s


def arbitrary(points, a):
    if not points:
        return 0.0
    if len(points) == 1:
        return points[0][1]
    if a <= points[0][0]:
        return points[0][1]
    if a >= points[-1][0]:
        return points[-1][1]
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        if x0 <= a <= x1:
            if x1 - x0 <= 1e-12:
                return y1
            return y0 + (y1 - y0) * ((a - x0) / (x1 - x0))
    return 0.0


def unit(s, x):
    a = math.fmod(x, 1.0)
    if a < 0:
        a += 1.0
    w = s["wave"]
    if w == "sine":
        return math.sin(TWO_PI * a)
    if w == "square":
        return 1.0 if a < 0.5 else -1.0
    if w == "triangle":
        return 4 * a - 1 if a < 0.5 else 3 - 4 * a
    if w == "sawtooth":
        return 2 * a - 1
    if w == "pulse":
        d = min(1.0, max(0.0, s["duty"]))
        return 1.0 if a < d else -1.0
    if w == "step":
        return -1.0 if a < 0.5 else 1.0
    if w == "arbitrary":
        return arbitrary(s["points"], a)
    raise ValueError(w)


def value(s, local):
    return float(value_of(s, local))


def value_of(s, local):
    p = s["period"] if s["period"] > 1e-9 else 1.0
    w = s["wave"]
    if w == "constant":
        return s["offset"]
    if w == "noise":
        n = to_i64(math.floor(local / p))
        return s["amplitude"] * (2 * hash01(s["seed"], n) - 1) + s["offset"]
    if w == "gaussian":
        n = to_i64(math.floor(local / p))
        u1 = hash01(s["seed"], n)
        u2 = hash01(s["seed"] ^ GOLDEN, n)
        return s["amplitude"] * gaussian(u1, u2) + s["offset"]
    return s["amplitude"] * unit(s, local / p + s["phase"]) + s["offset"]


def coerce(output, v):
    kind = output["type"]
    if kind == "float":
        return v if math.isfinite(v) else None
    if kind == "integer":
        if not math.isfinite(v):
            return 0
        r = math.floor(abs(v) + 0.5) * (1 if v >= 0 else -1)
        return to_i64(max(-(2.0 ** 63), min(2.0 ** 63, float(r))))
    return v >= output.get("threshold", 0.0)


def sample(program, elapsed):
    if not program.get("enabled", True):
        return []
    t = elapsed - program.get("startDelay", 0.0)
    if t < 0:
        return []
    if program.get("loop", False) and program.get("length", 0.0) > 1e-9:
        t = t % program["length"]
    out = []
    for ch in program.get("channels", []):
        if not ch.get("enabled", True) or not ch.get("variable", ""):
            continue
        for s in reversed([seg(**x) for x in ch.get("segments", [])]):
            if s["start"] <= t < s["start"] + max(s["length"], 0.0):
                out.append([ch["variable"], coerce(ch.get("output", {"type": "float"}),
                                                   value(s, t - s["start"]))])
                break
    return out


def main():
    cases = {"hash01": [], "value": [], "sample": [], "stats": []}
    for seed, n in [(0, 0), (1, 0), (0, 1), (0, -1), (42, 7), (MASK, 1 << 62),
                    (12345678901234567, -(1 << 63)), (7, (1 << 63) - 1)]:
        cases["hash01"].append({"seed": seed, "n": n, "expect": hash01(seed, n)})

    segments = [
        seg(wave="sine"), seg(wave="sine", period=2, phase=0.25), seg(wave="sine", period=0),
        seg(wave="square"), seg(wave="triangle", amplitude=3, offset=1),
        seg(wave="sawtooth", period=4), seg(wave="pulse", duty=0.2), seg(wave="pulse", duty=1.5),
        seg(wave="pulse", duty=-1), seg(wave="step"), seg(wave="constant", offset=3, amplitude=100),
        seg(wave="noise", seed=0, amplitude=2, offset=1), seg(wave="noise", seed=99, period=0.5),
        seg(wave="gaussian", seed=5, amplitude=2, offset=10),
        seg(wave="arbitrary", points=[[0, 0], [0.5, 1], [1, 0]]),
        seg(wave="arbitrary", points=[]), seg(wave="arbitrary", points=[[0.3, 2]]),
        seg(wave="arbitrary", points=[[0.2, 1], [0.2, 4]]),
        seg(wave="arbitrary", points=[[0.1, -1], [0.1, 5], [0.9, 2]], phase=0.5),
    ]
    times = [0.0, 0.1, 0.2, 0.25, 0.5, 0.7, 0.999, 1.0, 1.3, 2.5, 7.75, 1e6 + 0.3, -0.25]
    for s in segments:
        for t in times:
            cases["value"].append({"segment": s, "local": t, "expect": value(s, t)})

    programs = [
        ({"startDelay": 2, "channels": [{"variable": "a", "segments": [{"length": 100, "wave": "sawtooth", "period": 4}]}]},
         [1.5, 2.5, 3.0]),
        ({"loop": True, "length": 10, "channels": [{"variable": "a", "segments": [{"length": 10, "wave": "sawtooth", "period": 10}]}]},
         [5.0, 25.0, 9.999]),
        ({"loop": True, "length": 0, "channels": [{"variable": "a", "segments": [{"start": 20, "length": 20, "wave": "constant", "offset": 4}]}]},
         [10.0, 30.0]),
        ({"channels": [{"variable": "v", "output": {"type": "integer"},
                        "segments": [{"length": 10, "wave": "sine", "period": 8, "amplitude": 100},
                                     {"start": 5, "length": 10, "wave": "constant", "offset": 2.5}]}]},
         [3.0, 7.0, 12.0, 15.0]),
        ({"channels": [{"variable": "b", "output": {"type": "bool", "threshold": 0.5},
                        "segments": [{"length": 50, "wave": "triangle", "period": 10}]},
                       {"variable": "", "segments": [{"length": 50}]},
                       {"variable": "off", "enabled": False, "segments": [{"length": 50}]},
                       {"variable": "b", "output": {"type": "integer"},
                        "segments": [{"start": 20, "length": 5, "wave": "noise", "seed": 3, "amplitude": 1000}]}]},
         [1.0, 3.0, 21.0, 24.5]),
        ({"enabled": False, "channels": [{"variable": "a", "segments": [{}]}]}, [0.5]),
    ]
    for program, elapsed in programs:
        for e in elapsed:
            cases["sample"].append({"program": program, "elapsed": e, "expect": sample(program, e)})

    for wave, seed in [("noise", 11), ("gaussian", 11)]:
        s = seg(wave=wave, seed=seed, amplitude=2.0, offset=5.0, period=1.0)
        xs = [value(s, n + 0.5) for n in range(100000)]
        mean = sum(xs) / len(xs)
        var = sum((x - mean) ** 2 for x in xs) / (len(xs) - 1)
        cases["stats"].append({"segment": s, "count": len(xs), "mean": mean, "variance": var})

    print(json.dumps(cases))


if __name__ == "__main__":
    main()
