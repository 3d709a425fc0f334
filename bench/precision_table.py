"""Prints how many bits of precision CKKS results keep, measured on "SEAL_CKKS" contexts.

fractional_part_precision sets the encoding scale (2 to that power), not the accuracy of the
results: encoding, encryption, relinearisation and rescaling each add noise, so results keep
fewer bits than the scale has, and fewer after every multiplication. This script encrypts
uniform values in [-1, 1], squares them k times and reports -log2 of the largest and of the
mean absolute error against numpy (bits kept), for a few parameter sets at 128-bit security.

Run after building the module:  PYTHONPATH=python python3 bench/precision_table.py
"""
import argparse
import math
import time

import numpy as np

import pyorvane as pv

# (slots, multiplication depth, fractional bits, integer bits, squarings to report)
CONFIGS = [
    (8192, 3, 40, 20, [0, 1, 2, 3]),     # the README's set-up
    (8192, 3, 30, 20, [0, 1, 2, 3]),
    (16384, 10, 30, 20, [0, 1, 3, 6, 10]),
    (16384, 10, 40, 20, [0, 1, 3, 6, 10]),
]


def context(slots, depth, frac, integer):
    req = pv.HeConfigRequirement(num_slots=slots, multiplication_depth=depth, fractional_part_precision=frac,
                                 integer_part_precision=integer, security_level=128)
    # Only squarings are measured: no rotation keys (they are most of a context's memory).
    pf = req.public_functions
    pf.rotate = pv.RotationSetType.NO_ROTATIONS
    pf.conjugate = pv.ConjugationSupport.FALSE
    req.public_functions = pf
    return pv.HeContext.create("SEAL_CKKS", req)


def bits(err):
    return -math.log2(err) if err > 0 else float("inf")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    print(f"{'slots':>6} {'depth':>5} {'frac bits':>9} {'int bits':>8} {'squarings':>9} "
          f"{'bits kept (max error)':>21} {'bits kept (mean error)':>22}")
    for slots, depth, frac, integer, squarings in CONFIGS:
        start = time.perf_counter()
        he = context(slots, depth, frac, integer)
        enc = pv.Encoder(he)
        x = np.random.default_rng(args.seed).uniform(-1, 1, he.slot_count())
        c = enc.encode_encrypt(x)
        expected = x.copy()
        done = 0
        for k in squarings:
            while done < k:
                c.square()
                expected = expected * expected
                done += 1
            err = np.abs(enc.decrypt_decode_double(c) - expected)
            print(f"{slots:>6} {depth:>5} {frac:>9} {integer:>8} {k:>9} {bits(err.max()):>21.1f} "
                  f"{bits(err.mean()):>22.1f}")
        print(f"{'':>6} ({time.perf_counter() - start:.1f} s for this set)")


if __name__ == "__main__":
    main()
