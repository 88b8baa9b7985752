#!/usr/bin/env python3
"""Known answers for the kernel's arc4random, written from its description alone.

The generator starts from the identity permutation with x = y = 0. A stir keys the state with
the bytes the entropy source delivered (repeated over 256 key bytes; nothing when none came),
running the key schedule over the current state and continuing from the current y (x is kept),
then discards 1024 bytes of keystream. This is not standard RC4, on purpose.

Arguments are operations, in order:
  stir:HEX   a stir with the given delivered key bytes (HEX may be empty)
  out:N      N keystream bytes, printed as one line of hex
"""
import sys


class Arc4:
    def __init__(self):
        self.s = list(range(256))
        self.x = 0
        self.y = 0

    def byte(self):
        s = self.s
        self.x = (self.x + 1) % 256
        self.y = (self.y + s[self.x]) % 256
        s[self.x], s[self.y] = s[self.y], s[self.x]
        return s[(s[self.x] + s[self.y]) % 256]

    def stir(self, delivered):
        n = len(delivered)
        if n > 0:
            key = [delivered[k % n] for k in range(256)]
            s = self.s
            for k in range(256):
                self.y = (self.y + s[k] + key[k]) % 256
                s[k], s[self.y] = s[self.y], s[k]
        for _ in range(1024):
            self.byte()


def main(ops):
    g = Arc4()
    for op in ops:
        kind, _, arg = op.partition(":")
        if kind == "stir":
            g.stir(bytes.fromhex(arg))
        elif kind == "out":
            print(bytes(g.byte() for _ in range(int(arg))).hex())
        else:
            raise SystemExit("unknown operation " + op)


if __name__ == "__main__":
    main(sys.argv[1:])
