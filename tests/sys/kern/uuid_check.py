#!/usr/bin/env python3
"""Checks a file of UUIDs (one text form a line, in order) with python's uuid module.

Usage: uuid_check.py FILE UNIX_SECONDS
Each UUID must be version 1 with the RFC 4122 variant and a multicast (random) node; all must
share one clock sequence and node, with timestamps one apart; the first timestamp must lie
within two seconds of UNIX_SECONDS. Prints "ok" or what is wrong.
"""
import sys
import uuid

EPOCH = 0x01B21DD213814000


def main(path, when):
    with open(path) as f:
        us = [uuid.UUID(line.strip()) for line in f if line.strip()]
    if not us:
        return "no UUIDs"
    for i, u in enumerate(us):
        if u.version != 1:
            return "uuid %d: version %s" % (i, u.version)
        if u.variant != uuid.RFC_4122:
            return "uuid %d: variant %s" % (i, u.variant)
        if not (u.node >> 40) & 1:
            return "uuid %d: node %012x without the multicast bit" % (i, u.node)
        if u.clock_seq != us[0].clock_seq or u.node != us[0].node:
            return "uuid %d: clock sequence or node changed" % i
        if u.time != us[0].time + i:
            return "uuid %d: time %d, expected %d" % (i, u.time, us[0].time + i)
    seconds = (us[0].time - EPOCH) / 1e7
    if abs(seconds - when) > 2:
        return "time %f, expected about %d" % (seconds, when)
    return "ok"


if __name__ == "__main__":
    print(main(sys.argv[1], int(sys.argv[2])))
