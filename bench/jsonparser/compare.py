#!/usr/bin/python3
"""Reads jsonparser_bench's JSON output and prints, per fixture, Get against
simdjson (reads per second and bytes per second, from CPU time; medians when
the run had repetitions), the geometric mean of the ratios, the smallest
ratio, the allocations per Get, and EachKey against as many Get calls.

  jsonparser_bench --benchmark_repetitions=5 --benchmark_format=json > out.json
  bench/jsonparser/compare.py out.json
"""

import json
import math
import sys


def main():
    runs = json.load(open(sys.argv[1]))["benchmarks"]
    has_median = any(r.get("aggregate_name") == "median" for r in runs)
    by_name = {}
    for r in runs:
        if has_median and r.get("aggregate_name") != "median":
            continue
        name = r.get("run_name", r["name"])
        by_name[name] = r

    ratios = []
    print("%-34s %12s %12s %10s %10s %7s %9s" % ("fixture/key", "Get ns", "simdjson ns", "Get GB/s", "sj GB/s",
                                                "ratio", "allocs/op"))
    for name, ours in by_name.items():
        if not name.startswith("Get/"):
            continue
        theirs = by_name["Simdjson/" + name[4:]]
        ratio = theirs["cpu_time"] / ours["cpu_time"]  # reads/s of ours over theirs
        ratios.append(ratio)
        print("%-34s %12.1f %12.1f %10.2f %10.2f %6.2fx %9.2g" % (
            name[4:], ours["cpu_time"], theirs["cpu_time"], ours["bytes_per_second"] / 1e9,
            theirs["bytes_per_second"] / 1e9, ratio, ours.get("allocs/op", float("nan"))))
    geo = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
    print("geometric mean %.2fx, smallest %.2fx (targets: >= 1.0x, >= 0.5x)" % (geo, min(ratios)))
    for n in ("5", "20"):
        each, gets = by_name.get("EachKey/" + n), by_name.get("ManyGets/" + n)
        if each and gets:
            print("EachKey with %s paths %.0f ns, %s Get calls %.0f ns (%.2fx)" % (
                n, each["cpu_time"], n, gets["cpu_time"], gets["cpu_time"] / each["cpu_time"]))
    return 0 if geo >= 1.0 and min(ratios) >= 0.5 else 1


if __name__ == "__main__":
    sys.exit(main())
