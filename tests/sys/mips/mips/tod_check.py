#!/usr/bin/env python3
"""Checks time_to_tod and tod_to_time against Python's datetime for every day from 1970 to 2106
(each day at a different time of day), through the tod_dump program given as argument."""
import datetime
import subprocess
import sys


def main():
    dump = sys.argv[1]
    epoch = datetime.datetime(1970, 1, 1)
    day = datetime.date(1970, 1, 1)
    last = datetime.date(2106, 12, 31)
    seconds = []
    n = 0
    while day <= last:
        # Walk the time of day too, so hours, minutes and seconds are all exercised.
        tod = (n * 3727) % 86400
        when = datetime.datetime(day.year, day.month, day.day) + datetime.timedelta(seconds=tod)
        seconds.append(int((when - epoch).total_seconds()))
        day += datetime.timedelta(days=1)
        n += 1
    out = subprocess.run([dump], input="\n".join(str(s) for s in seconds) + "\n",
                         capture_output=True, text=True, check=True).stdout.split("\n")
    bad = 0
    for s, line in zip(seconds, out):
        got = [int(f) for f in line.split()]
        when = epoch + datetime.timedelta(seconds=s)
        # The record's weekday counts 5 for a Thursday (1970-01-01): Python's Monday 0 plus 2.
        want = [s, when.year - 1900, when.month, when.day, when.hour, when.minute, when.second,
                 (when.weekday() + 2) % 7, s]
        if got != want:
            bad += 1
            if bad <= 10:
                print(f"{s}: got {got}, want {want}")
    if len(out) < len(seconds):
        print(f"only {len(out)} of {len(seconds)} lines")
        return 1
    print(f"{len(seconds)} days checked, {bad} wrong")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
