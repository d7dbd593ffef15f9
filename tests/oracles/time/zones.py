"""Prints the offset and abbreviation that Python's zoneinfo gives for sampled
instants in every zone of the database: "ZONE UNIX NAME OFFSET" per line.

    zones.py STEP_SECONDS FIRST_UNIX LAST_UNIX
"""
import datetime
import sys
import zoneinfo

step, first, last = (int(a) for a in sys.argv[1:4])
out = []
for key in sorted(zoneinfo.available_timezones()):
    try:
        z = zoneinfo.ZoneInfo(key)
    except Exception:
        continue
    for unix in range(first, last, step):
        t = datetime.datetime.fromtimestamp(unix, tz=z)
        out.append("%s %d %s %d" % (key, unix, t.tzname(), int(t.utcoffset().total_seconds())))
sys.stdout.write("\n".join(out) + "\n")
