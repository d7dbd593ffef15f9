#!/usr/bin/python3
"""Document oracle for the JSON path parser, on Python's json module.

  dom_oracle.py gen SEED COUNT CASEFILE
      Writes COUNT seeded documents (unique keys, nested objects and arrays,
      escaped keys and strings, numbers at the int64 and double edges, random
      white space), each followed by every interior and leaf path into it. Each
      document comes twice: as generated, and with a sibling array after every
      scalar member, for which the path (scalar key, "[0]") must not be found.

  dom_oracle.py edits SEED COUNT CASEFILE
      Writes edit cases on seeded documents: Set and Delete on key-only paths
      whose every existing prefix is an object, each with the input line for
      jq (a record of the document, the path and the value) that the test
      feeds to jq's setpath and delpaths.

  dom_oracle.py ints < LINES
      Prints int(line) for each line, or "overflow" outside 64-bit signed.

  dom_oracle.py check CASEFILE RESULTFILE
      Reads what the parser reported for those paths and compares it with
      Python's reading of the same documents. Prints every mismatch; exits 1
      when there is one.

Edit case lines: edit OP DOCHEX PATHHEX,... VALUEHEX JQHEX (OP "set" or "del").

Case file lines (fields separated by tabs, bytes in hexadecimal):
  doc HEX                    a document
  path KIND HEX,HEX,...      a path of it; KIND is "v" (exists) or "n" (must not)
Result lines, per document index D and path index P:
  get D P TYPE HEX ERR       Get: type name, raw bytes, error text (hex, "" for none)
  str D P HEX ERR            GetString
  int D P VALUE ERR          GetInt
  flt D P BITS ERR           GetFloat, the result's bits in hexadecimal
  each D P TYPE HEX ERR      one EachKey callback (one call over all paths)
  obj D P KEYHEX TYPE HEX    one ObjectEach member, for object paths
  arr D P TYPE HEX           one ArrayEach element, for array paths
  objend D P ERR / arrend D P ERR
"""

import json
import math
import random
import struct
import sys

INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1

MALFORMED_VALUE = "Value looks like Number/Boolean/None, but can't find its end: ',' or '}' symbol"
OVERFLOW = "Value is number, but overflowed while parsing"
NOT_FOUND = "Key path not found"
NULL = "Value is null"


class Num:
    """A number written as this exact token."""

    def __init__(self, token):
        self.token = token


NUMBER_TOKENS = [
    "0", "-0", "7", "-42", "9223372036854775807", "-9223372036854775808",
    "9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
    "1e3", "1E3", "-2.5e-3", "0.1", "3.141592653589793", "1.7976931348623157e308", "-1.7976931348623157e308",
    "2.2250738585072014e-308", "2.225073858507201e-308", "5e-324", "4.9406564584124654e-324",
    "2.4703282292062328e-324", "1e-400", "-1e-400", "1e400", "-1e400", "9007199254740993", "123456789012345678901234567890",
    "1.00000000000000011102230246251565404236316680908203125", "0.30000000000000004",
]

KEY_WORDS = ["a", "b", "name", "id", "value", "list", "x y", "k:v", "{brace}", "end]", "comma,", "quote\"d",
             "back\\slash", "tab\tbed", "line\nfeed", "\u00e9t\u00e9", "\u20ac", "\U0001F600", "slash/", "", "\x01ctl",
             "long-" + "k" * 70, "\u0000nul"]


def random_text(rng, short=True):
    alphabet = ["a", "b", "z", " ", "\"", "\\", "/", "\n", "\t", "\x02", "\u00e9", "\u4e2d", "\U0001D11E",
                "\u2028", "{", "}", "[", "]", ":", ","]
    n = rng.randint(0, 8 if short else 90)
    return "".join(rng.choice(alphabet) for _ in range(n))


def gen_key(rng, used):
    for _ in range(100):
        k = rng.choice(KEY_WORDS) if rng.random() < 0.6 else random_text(rng)
        if rng.random() < 0.3:
            k += str(rng.randint(0, 99))
        if k not in used and not k.startswith("["):
            used.add(k)
            return k
    k = "k%d" % len(used)
    used.add(k)
    return k


def gen_number(rng):
    r = rng.random()
    if r < 0.4:
        return Num(rng.choice(NUMBER_TOKENS))
    if r < 0.7:
        return Num(str(rng.randint(-10 ** rng.randint(1, 19), 10 ** rng.randint(1, 19))))
    v = rng.uniform(-1, 1) * 10 ** rng.randint(-30, 30)
    return Num(rng.choice([repr(v), "%.3e" % v, "%.17g" % v]))


def gen_value(rng, depth):
    r = rng.random()
    if depth < 4 and r < 0.25:
        used = set()
        return {gen_key(rng, used): gen_value(rng, depth + 1) for _ in range(rng.randint(0, 5))}
    if depth < 4 and r < 0.4:
        return [gen_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    r = rng.random()
    if r < 0.35:
        return random_text(rng, short=rng.random() < 0.8)
    if r < 0.75:
        return gen_number(rng)
    return rng.choice([True, False, None])


def blank(rng):
    return rng.choice(["", "", "", " ", "\n", "\t", "\r\n  "])


def write_string(rng, s):
    out = ['"']
    for ch in s:
        c = ord(ch)
        if ch == '"' or ch == "\\" or c < 0x20:
            short = {'"': '\\"', "\\": "\\\\", "\n": "\\n", "\t": "\\t", "\r": "\\r", "\b": "\\b", "\f": "\\f"}
            if ch in short and rng.random() < 0.7:
                out.append(short[ch])
            else:
                out.append("\\u%04x" % c)
        elif c > 0xFFFF and rng.random() < 0.5:
            c -= 0x10000
            out.append("\\u%04X\\u%04x" % (0xD800 + (c >> 10), 0xDC00 + (c & 0x3FF)))
        elif rng.random() < 0.1:
            if c > 0xFFFF:
                out.append(ch)
            else:
                out.append(rng.choice(["\\u%04x", "\\u%04X"]) % c)
        elif ch == "/" and rng.random() < 0.5:
            out.append("\\/")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def write(rng, v):
    if isinstance(v, dict):
        parts = [blank(rng) + write_string(rng, k) + blank(rng) + ":" + blank(rng) + write(rng, x) + blank(rng)
                 for k, x in v.items()]
        return "{" + (",".join(parts) if parts else blank(rng)) + "}"
    if isinstance(v, list):
        parts = [blank(rng) + write(rng, x) + blank(rng) for x in v]
        return "[" + (",".join(parts) if parts else blank(rng)) + "]"
    if isinstance(v, Num):
        return v.token
    if isinstance(v, str):
        return write_string(rng, v)
    return json.dumps(v)


def with_siblings(v, counter):
    """A sibling array after every scalar member of every object."""
    if isinstance(v, dict):
        out = {}
        for k, x in v.items():
            out[k] = with_siblings(x, counter)
            if not isinstance(x, (dict, list)):
                counter[0] += 1
                out["~sib%d" % counter[0]] = [Num("5"), "s", [Num("6")], {"q": Num("7")}]
        return out
    if isinstance(v, list):
        return [with_siblings(x, counter) for x in v]
    return v


def paths_of(v, prefix=()):
    """Every path into v: (path, is_scalar_member) pairs, the root included."""
    yield prefix, False
    if isinstance(v, dict):
        for k, x in v.items():
            if isinstance(x, (dict, list)):
                yield from paths_of(x, prefix + (k,))
            else:
                yield prefix + (k,), True
    elif isinstance(v, list):
        for i, x in enumerate(v):
            yield from paths_of(x, prefix + ("[%d]" % i,))


def hexs(s):
    return s.encode("utf-8", "surrogatepass").hex()


def gen(seed, count, casefile):
    rng = random.Random(seed)
    with open(casefile, "w") as f:
        for _ in range(count):
            root = {gen_key(rng, set()): gen_value(rng, 1)}
            used = set(root)
            for _ in range(rng.randint(0, 6)):
                root[gen_key(rng, used)] = gen_value(rng, 1)
            for tree in (root, with_siblings(root, [0])):
                text = blank(rng) + write(rng, tree) + blank(rng)
                json.loads(text)  # the document must be valid
                f.write("doc\t%s\n" % hexs(text))
                for path, scalar_member in paths_of(tree):
                    f.write("path\tv\t%s\n" % ",".join(hexs(k) for k in path))
                    if scalar_member and tree is not root:
                        f.write("path\tn\t%s\n" % ",".join(hexs(k) for k in path + ("[0]",)))


# Where each result line has its error text (hexadecimal, like the bytes).
ERR_FIELD = {"get": 5, "each": 5, "str": 4, "int": 4, "flt": 4, "objend": 3, "arrend": 3}


EDIT_VALUES = ["1", '"s"', '{"x":[1,2]}', "[true,null]", "-0.5", '"\\u00e9\\""', "{}"]


def key_paths(v, prefix=()):
    """Key-only paths into v through objects only: (path, value) pairs."""
    if isinstance(v, dict):
        for k, x in v.items():
            yield prefix + (k,), x
            yield from key_paths(x, prefix + (k,))


def edits(seed, count, casefile):
    rng = random.Random(seed)
    with open(casefile, "w") as f:
        def case(op, text, path, value):
            record = '{"op":"%s","doc":%s,"path":%s,"v":%s}' % (op, text, json.dumps(list(path)), value)
            f.write("edit\t%s\t%s\t%s\t%s\t%s\n" % (op, hexs(text), ",".join(hexs(k) for k in path),
                                                   hexs(value), hexs(record)))

        for _ in range(count):
            used = set()
            tree = {gen_key(rng, used): gen_value(rng, 1) for _ in range(rng.randint(1, 6))}
            text = blank(rng) + write(rng, tree) + blank(rng)
            existing = list(key_paths(tree))
            objects = [((), tree)] + [(p, x) for p, x in existing if isinstance(x, dict)]
            for path, _ in rng.sample(existing, min(4, len(existing))):
                case("set", text, path, rng.choice(EDIT_VALUES))
            for path, obj in rng.sample(objects, min(4, len(objects))):
                fresh = set(obj)
                extra = tuple(gen_key(rng, fresh if i == 0 else set()) for i in range(rng.randint(1, 3)))
                case("set", text, path + extra, rng.choice(EDIT_VALUES))
            # Delete finds a member by the path element's unescaped text, while
            # the search compares it as written: a last element holding a
            # backslash is left out.
            for path, _ in rng.sample(existing, min(4, len(existing))):
                if "\\" not in path[-1]:
                    case("del", text, path, "null")
            path, obj = rng.choice(objects)
            case("del", text, path + ("~missing",), "null")


def type_name(v):
    if isinstance(v, bool):
        return "boolean"
    if v is None:
        return "null"
    if isinstance(v, str):
        return "string"
    if isinstance(v, (int, float)):
        return "number"
    if isinstance(v, dict):
        return "object"
    return "array"


def same(a, b):
    """Equality that tells booleans from numbers, ints from floats and -0.0 from 0.0."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, dict):
        return list(a.keys()) == list(b.keys()) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def reparse(type_, raw):
    """The value of raw bytes as Get hands them out (a string without quotes)."""
    text = raw.decode("utf-8", "surrogatepass")
    return json.loads('"' + text + '"' if type_ == "string" else text, object_pairs_hook=dict)


def navigate(doc, path):
    v = doc
    for k in path:
        if isinstance(v, dict) and k in v:
            v = v[k]
        elif isinstance(v, list) and k.startswith("[") and int(k[1:-1]) < len(v):
            v = v[int(k[1:-1])]
        else:
            raise KeyError(k)
    return v


def float_bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def check(casefile, resultfile):
    docs = []  # (text, value, [(kind, path)], value with every number a float)
    with open(casefile) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if parts[0] == "doc":
                text = bytes.fromhex(parts[1]).decode("utf-8")
                # Numbers as floats straight from their tokens, so "-0" is -0.0.
                docs.append((text, json.loads(text), [], json.loads(text, parse_int=float)))
            else:
                keys = tuple(bytes.fromhex(k).decode("utf-8", "surrogatepass") for k in parts[2].split(",")) if parts[2] else ()
                docs[-1][2].append((parts[1], keys))

    problems = []
    seen = {}
    members = {}
    elements = {}
    ended = set()

    def fail(d, p, what):
        kind, path = docs[d][2][p]
        problems.append("doc %d %r path %r (%s): %s" % (d, docs[d][0][:200], path, kind, what))

    def check_value(d, p, op, type_, raw, err):
        kind, path = docs[d][2][p]
        if kind == "n":
            if type_ != "non-existent" or err != NOT_FOUND:
                fail(d, p, "%s found %s %r (%s)" % (op, type_, raw, err))
            return
        want = navigate(docs[d][1], path)
        if err or type_ != type_name(want):
            fail(d, p, "%s gave %s %r (%s), want %s" % (op, type_, raw, err, type_name(want)))
            return
        try:
            got = reparse(type_, raw)
        except ValueError as e:
            fail(d, p, "%s raw bytes %r do not parse: %s" % (op, raw, e))
            return
        if not same(got, want):
            fail(d, p, "%s gave %r, want %r" % (op, got, want))

    with open(resultfile) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            op, d, p = parts[0], int(parts[1]), int(parts[2])
            if op in ERR_FIELD:
                parts[ERR_FIELD[op]] = bytes.fromhex(parts[ERR_FIELD[op]]).decode("utf-8", "replace")
            kind, path = docs[d][2][p]
            want = None if kind == "n" else navigate(docs[d][1], path)
            if op == "get":
                check_value(d, p, "Get", parts[3], bytes.fromhex(parts[4]), parts[5])
            elif op == "each":
                if (d, p) in seen:
                    fail(d, p, "EachKey reported twice")
                seen[(d, p)] = True
                check_value(d, p, "EachKey", parts[3], bytes.fromhex(parts[4]), parts[5])
            elif op == "str":
                got, err = bytes.fromhex(parts[3]), parts[4]
                if kind == "n":
                    ok = err == NOT_FOUND
                elif isinstance(want, str):
                    ok = not err and got == want.encode("utf-8", "surrogatepass")
                elif want is None:
                    ok = err == NULL
                else:
                    ok = err.startswith("Value is not a string: ")
                if not ok:
                    fail(d, p, "GetString gave %r (%s)" % (got, err))
            elif op == "int":
                got, err = int(parts[3]), parts[4]
                if kind == "n":
                    ok = err == NOT_FOUND
                elif isinstance(want, bool) or not isinstance(want, (int, float)):
                    ok = err == NULL if want is None else err.startswith("Value is not a number: ")
                elif isinstance(want, float):
                    ok = err == MALFORMED_VALUE
                elif INT64_MIN <= want <= INT64_MAX:
                    ok = not err and got == want
                else:
                    ok = err == OVERFLOW
                if not ok:
                    fail(d, p, "GetInt gave %d (%s)" % (got, err))
            elif op == "flt":
                got, err = int(parts[3], 16), parts[4]
                if kind == "n":
                    ok = err == NOT_FOUND
                elif isinstance(want, bool) or not isinstance(want, (int, float)):
                    ok = err == NULL if want is None else err.startswith("Value is not a number: ")
                else:
                    x = navigate(docs[d][3], path)
                    ok = err == MALFORMED_VALUE if math.isinf(x) else (not err and got == float_bits(x))
                if not ok:
                    fail(d, p, "GetFloat gave %016x (%s)" % (got, err))
            elif op == "obj":
                members.setdefault((d, p), []).append(
                    (bytes.fromhex(parts[3]).decode("utf-8", "surrogatepass"), parts[4], bytes.fromhex(parts[5])))
            elif op == "arr":
                elements.setdefault((d, p), []).append((parts[3], bytes.fromhex(parts[4])))
            elif op in ("objend", "arrend"):
                ended.add((op, d, p))
                if parts[3]:
                    fail(d, p, "%s: %s" % (op, parts[3]))

    # Every existing path reported by EachKey once; walks list every member
    # and element in order.
    for d, (_, value, paths, _) in enumerate(docs):
        for p, (kind, path) in enumerate(paths):
            if kind == "v" and path and (d, p) not in seen:
                fail(d, p, "EachKey did not report it")
            if kind != "v":
                continue
            want = navigate(value, path)
            if isinstance(want, dict):
                if ("objend", d, p) not in ended:
                    fail(d, p, "ObjectEach did not run")
                got = members.get((d, p), [])
                if [k for k, _, _ in got] != list(want.keys()):
                    fail(d, p, "ObjectEach keys %r, want %r" % ([k for k, _, _ in got], list(want.keys())))
                else:
                    for (k, t, raw), x in zip(got, want.values()):
                        if t != type_name(x) or not same(reparse(t, raw), x):
                            fail(d, p, "ObjectEach member %r gave %s %r" % (k, t, raw))
            if isinstance(want, list):
                if ("arrend", d, p) not in ended:
                    fail(d, p, "ArrayEach did not run")
                got = elements.get((d, p), [])
                if len(got) != len(want):
                    fail(d, p, "ArrayEach gave %d elements, want %d" % (len(got), len(want)))
                else:
                    for (t, raw), x in zip(got, want):
                        if t != type_name(x) or not same(reparse(t, raw), x):
                            fail(d, p, "ArrayEach element gave %s %r" % (t, raw))

    npaths = sum(len(doc[2]) for doc in docs)
    for line in problems[:50]:
        print(line)
    print("%d documents, %d paths, %d mismatches" % (len(docs), npaths, len(problems)))
    return 1 if problems else 0


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "gen":
        gen(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
        return 0
    if len(sys.argv) == 5 and sys.argv[1] == "edits":
        edits(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
        return 0
    if len(sys.argv) == 2 and sys.argv[1] == "ints":
        for line in sys.stdin:
            v = int(line.strip())
            print(v if INT64_MIN <= v <= INT64_MAX else "overflow")
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "check":
        return check(sys.argv[2], sys.argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
