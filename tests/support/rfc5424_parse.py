#!/usr/bin/python3
"""A strict reader of RFC 5424 syslog lines, written from the RFC's ABNF.

Usage: rfc5424_parse.py OUT.jsonl FILE...
Each FILE is read line by line (".gz" files through gzip); every line must be
one SYSLOG-MSG. Each parsed line becomes one JSON object in OUT.jsonl with
the file's base name and the fields. The first line that breaks the grammar
ends the run with exit code 1 and the reason on standard error.
"""

import calendar
import gzip
import json
import os
import sys
import time


class Bad(Exception):
    pass


def printusascii(c):
    return 33 <= c <= 126


class Reader:
    def __init__(self, data):
        self.b = data
        self.i = 0

    def peek(self):
        return self.b[self.i] if self.i < len(self.b) else None

    def take(self, n=1):
        if self.i + n > len(self.b):
            raise Bad("unexpected end at %d" % self.i)
        s = self.b[self.i:self.i + n]
        self.i += n
        return s

    def expect(self, lit):
        got = self.take(len(lit))
        if got != lit:
            raise Bad("expected %r at %d, got %r" % (lit, self.i - len(lit), got))

    def digits(self, n):
        s = self.take(n)
        if not all(0x30 <= c <= 0x39 for c in s):
            raise Bad("expected %d digits, got %r" % (n, s))
        return int(s)

    def field(self, maxlen):
        """NILVALUE / 1*maxlen PRINTUSASCII, up to the next SP."""
        start = self.i
        while self.peek() is not None and self.peek() != 0x20:
            if not printusascii(self.peek()):
                raise Bad("byte %r outside PRINTUSASCII at %d" % (self.peek(), self.i))
            self.i += 1
        s = self.b[start:self.i]
        if not s:
            raise Bad("empty header field at %d" % start)
        if len(s) > maxlen:
            raise Bad("header field longer than %d: %r" % (maxlen, s))
        return None if s == b"-" else s.decode("ascii")

    def sd_name(self):
        start = self.i
        while True:
            c = self.peek()
            if c is None or not printusascii(c) or c in (0x3D, 0x5D, 0x22):  # = ] "
                break
            self.i += 1
        s = self.b[start:self.i]
        if not 1 <= len(s) <= 32:
            raise Bad("SD-NAME of %d bytes at %d" % (len(s), start))
        return s.decode("ascii")


def parse_timestamp(r):
    if r.peek() == 0x2D:  # NILVALUE
        r.take()
        return None
    year = r.digits(4)
    r.expect(b"-")
    month = r.digits(2)
    r.expect(b"-")
    day = r.digits(2)
    r.expect(b"T")
    hour = r.digits(2)
    r.expect(b":")
    minute = r.digits(2)
    r.expect(b":")
    second = r.digits(2)
    if not 1 <= month <= 12:
        raise Bad("month %d" % month)
    mdays = [31, 29 if calendar.isleap(year) else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1]
    if not 1 <= day <= mdays or hour > 23 or minute > 59 or second > 60:
        raise Bad("date or time out of range")
    frac = ""
    if r.peek() == 0x2E:
        r.take()
        start = r.i
        while r.peek() is not None and 0x30 <= r.peek() <= 0x39:
            r.i += 1
        frac = r.b[start:r.i].decode()
        if not 1 <= len(frac) <= 6:
            raise Bad("TIME-SECFRAC of %d digits" % len(frac))
    c = r.take()
    if c == b"Z":
        offset = 0
    elif c in (b"+", b"-"):
        oh = r.digits(2)
        r.expect(b":")
        om = r.digits(2)
        if oh > 23 or om > 59:
            raise Bad("offset out of range")
        offset = (oh * 60 + om) * (1 if c == b"+" else -1)
    else:
        raise Bad("TIME-OFFSET %r" % c)
    local = calendar.timegm((year, month, day, hour, minute, second, 0, 0, 0))
    unix = local - offset * 60
    micros = int((frac + "000000")[:6]) if frac else 0
    return {"unix": unix, "micros": micros, "frac": frac, "offset_min": offset,
            "system_offset_min": time.localtime(unix).tm_gmtoff // 60}


def parse_param_value(r):
    out = bytearray()
    while True:
        c = r.peek()
        if c is None:
            raise Bad("unterminated PARAM-VALUE")
        if c == 0x22:
            r.take()
            break
        if c == 0x5D:
            raise Bad("unescaped ']' in PARAM-VALUE")
        if c == 0x5C:
            r.take()
            n = r.peek()
            if n in (0x22, 0x5C, 0x5D):
                out.append(n)
                r.take()
            else:
                out.append(0x5C)  # kept as it is
            continue
        out.append(c)
        r.take()
    try:
        return out.decode("utf-8", errors="strict")
    except UnicodeDecodeError as e:
        raise Bad("PARAM-VALUE is not UTF-8: %s" % e)


def parse_sd(r):
    if r.peek() == 0x2D:
        r.take()
        return None
    elements = []
    seen = set()
    while r.peek() == 0x5B:
        r.take()
        sid = r.sd_name()
        if sid in seen:
            raise Bad("SD-ID %s twice" % sid)
        seen.add(sid)
        params = []
        while r.peek() == 0x20:
            r.take()
            name = r.sd_name()
            r.expect(b'="')
            params.append([name, parse_param_value(r)])
        r.expect(b"]")
        elements.append([sid, params])
    if not elements:
        raise Bad("STRUCTURED-DATA expected at %d" % r.i)
    return elements


def parse_line(line):
    r = Reader(line)
    r.expect(b"<")
    start = r.i
    while r.peek() is not None and 0x30 <= r.peek() <= 0x39:
        r.i += 1
    pri = r.b[start:r.i]
    if not 1 <= len(pri) <= 3 or (len(pri) > 1 and pri[0] == 0x30) or int(pri) > 191:
        raise Bad("PRIVAL %r" % pri)
    r.expect(b">")
    if r.peek() is None or not 0x31 <= r.peek() <= 0x39:
        raise Bad("VERSION must start with a non-zero digit")
    start = r.i
    while r.peek() is not None and 0x30 <= r.peek() <= 0x39 and r.i - start < 3:
        r.i += 1
    version = int(r.b[start:r.i])
    r.expect(b" ")
    ts = parse_timestamp(r)
    r.expect(b" ")
    host = r.field(255)
    r.expect(b" ")
    app = r.field(48)
    r.expect(b" ")
    procid = r.field(128)
    r.expect(b" ")
    msgid = r.field(32)
    r.expect(b" ")
    sd = parse_sd(r)
    msg = None
    if r.peek() is not None:
        r.expect(b" ")
        rest = r.b[r.i:]
        if rest.startswith(b"\xef\xbb\xbf"):
            try:
                rest[3:].decode("utf-8")
            except UnicodeDecodeError:
                raise Bad("MSG-UTF8 is not UTF-8")
        msg = rest.decode("utf-8", errors="replace")
    return {"pri": int(pri), "version": version, "ts": ts, "host": host, "app": app,
            "procid": procid, "msgid": msgid, "sd": sd, "msg": msg}


def main():
    out_path, files = sys.argv[1], sys.argv[2:]
    with open(out_path, "w") as out:
        for path in files:
            opener = gzip.open if path.endswith(".gz") else open
            with opener(path, "rb") as f:
                for n, raw in enumerate(f, 1):
                    if not raw.endswith(b"\n"):
                        print("%s:%d: line without line feed" % (path, n), file=sys.stderr)
                        return 1
                    try:
                        rec = parse_line(raw[:-1])
                    except Bad as e:
                        print("%s:%d: %s: %r" % (path, n, e, raw[:200]), file=sys.stderr)
                        return 1
                    rec["file"] = os.path.basename(path)
                    rec["line"] = n
                    out.write(json.dumps(rec, ensure_ascii=True) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
