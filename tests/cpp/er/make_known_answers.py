#!/usr/bin/env python3
"""Independent reference of the record-linkage known answers pinned in the C++ tests.

Prints the MinHash coefficients for 2 bands of 3 hashes (minstd_rand seeded 7, 30 bits per
accepted output, see RecordLinkageConfig.cpp) and the signature and band digests of a small
weighted shingle list (numpy's float32 for the single-precision steps).
"""
import hashlib
import math

import numpy as np

MERSENNE61 = (1 << 61) - 1
C = (1 << 32) - 1


class Minstd:
    def __init__(self, seed):
        self.x = seed

    def __call__(self):
        self.x = self.x * 48271 % 2147483647
        return self.x


def coefficients(bands, size):
    gen = Minstd(7)

    def word30():
        while True:
            u = gen() - 1
            if u < (1 << 30):
                return u

    def uniform(lo, hi):
        span = hi - lo
        width = span.bit_length()
        while True:
            r = 0
            for _ in range((width + 29) // 30):
                r = (r << 30) | word30()
            r &= (1 << width) - 1
            if r <= span:
                return lo + r

    a, b = [], []
    for _ in range(bands * size):
        a.append(uniform(1, MERSENNE61))
        b.append(uniform(0, MERSENNE61))
    return a, b


def hash32(s):
    d = hashlib.sha256(s.encode()).digest()
    v = int.from_bytes(d[:4], "big")
    return v + ((1 << 64) - (1 << 32)) if v >= 1 << 31 else v


def weighted(v, w):
    if w == 1:
        return v
    if w == 2:
        return int(float(C) - math.sqrt(float((C - v) * C)))
    ratio = np.float32(v) / np.float32(C)
    rest = np.float32(1.0) - ratio
    power = math.pow(float(rest), 1.0 / w)
    return int(np.float32(1.0 - power) * np.float32(C))


def signature(shingles, a, b):
    res = []
    for ai, bi in zip(a, b):
        least = C
        for s in shingles:
            v = ((ai * hash32(s) + bi) % (1 << 64)) % MERSENNE61 & C
            least = min(least, weighted(v, ord(s[0]) - ord("0")))
        res.append(least)
    return res


def band_digests(sig, bands, size):
    return [hashlib.sha256(b"".join(v.to_bytes(8, "little") for v in sig[i * size:(i + 1) * size])).hexdigest()
            for i in range(bands)]


if __name__ == "__main__":
    a, b = coefficients(2, 3)
    print("A", [hex(x) for x in a])
    print("B", [hex(x) for x in b])
    shingles = ["1_ann_0_0", "2_nn-_0_0", "3_n-l_0_0_1", "7_-le_0_1", "9_lee_0_1"]
    sig = signature(shingles, a, b)
    print("signature", sig)
    print("bands", band_digests(sig, 2, 3))
    print("empty bands", band_digests([C] * 6, 2, 3))
    print("hash32(1_ann_0_0)", hash32("1_ann_0_0"), "hash32(hello)", hash32("hello"))
    for v in [0, 1, 1 << 31, C - 1000, C - 1, C]:
        print("weighted", v, [min(C, weighted(v, w)) for w in [1, 2, 3, 9]])
