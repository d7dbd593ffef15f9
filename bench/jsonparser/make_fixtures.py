#!/usr/bin/python3
"""Writes the benchmark's fixtures (seeded, so the committed files can be made
again): event records of about 0.5 KB, 2.5 KB and 25 KB whose top-level keys
"first", "middle" and "last" stand first, in the middle and last, and a record
holding a 1,000-element array.

  bench/jsonparser/make_fixtures.py bench/jsonparser/fixtures
"""

import json
import os
import random
import sys

rng = random.Random(14)
WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet",
         "kilo", "lima", "mike", "quote \"q\"", "tab\there", "caf\u00e9", "path/to/thing"]


def text(n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def leaf():
    r = rng.random()
    if r < 0.4:
        return text(rng.randint(1, 4))
    if r < 0.7:
        return rng.randint(-100000, 10 ** 12)
    if r < 0.85:
        return round(rng.uniform(-1000, 1000), rng.randint(1, 6))
    return rng.choice([True, False, None])


def value(depth):
    r = rng.random()
    if depth < 3 and r < 0.2:
        return {"%s_%d" % (rng.choice(WORDS[:12]), i): value(depth + 1) for i in range(rng.randint(2, 6))}
    if depth < 3 and r < 0.3:
        return [value(depth + 1) for _ in range(rng.randint(1, 6))]
    return leaf()


def record(size):
    doc = {"first": 1700000000123}
    i = 0
    body = {}
    while len(json.dumps(body)) < size - 60:
        body["field_%d" % i] = value(1)
        i += 1
    keys = list(body)
    for k in keys[: len(keys) // 2]:
        doc[k] = body[k]
    doc["middle"] = "the value in the middle"
    for k in keys[len(keys) // 2:]:
        doc[k] = body[k]
    doc["last"] = {"ok": True}
    return doc


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, size in (("record_0.5k", 500), ("record_2.5k", 2500), ("record_25k", 25000)):
        with open(os.path.join(out, name + ".json"), "w") as f:
            json.dump(record(size), f, separators=(",", ":"))
    items = [{"id": i, "name": "item-%d" % i, "score": round(rng.uniform(0, 100), 3), "tags": [text(1), text(1)]}
             for i in range(1000)]
    with open(os.path.join(out, "array_1000.json"), "w") as f:
        json.dump({"kind": "list", "items": items}, f, separators=(",", ":"))


if __name__ == "__main__":
    main()
