#!/usr/bin/env python3
"""The bit numbers of a coverage filter, computed apart from the C++ code.

Hash i of a text is 64-bit FNV-1a over the index as two little-endian bytes followed by the
text's bytes; the bit is that hash mod 8192. Prints the seven bits of each argument.
"""
import sys

OFFSET = 0xCBF29CE484222325
PRIME = 0x100000001B3
MASK = (1 << 64) - 1


def bits(text: bytes):
    out = []
    for i in range(7):
        h = OFFSET
        for b in bytes([i % 256, i // 256]) + text:
            h ^= b
            h = (h * PRIME) & MASK
        out.append(h % 8192)
    return out


if __name__ == "__main__":
    for arg in sys.argv[1:] or ["abc"]:
        print(" ".join(str(b) for b in bits(arg.encode())))
