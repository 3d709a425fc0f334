"""The main example: real CKKS encryption with the "SEAL_CKKS" backend at 128-bit security.

It encrypts a numpy vector x of 8192 values, computes on the ciphertext
    z[i] = 2 x[i]^3 - 3 x[i]^2 + x[i] + 1 + x[i+1]     (a polynomial plus a rotation)
and the sum of all z[i], decrypts, and prints the largest error against the same
computation in numpy together with the time of each step.
"""
import time

import numpy as np

import pyorvane as pv

SLOTS = 8192


class Step:
    """A timed step: `with Step("name"):` prints the time the block took."""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        self.begin = time.perf_counter()

    def __exit__(self, *exc):
        print(f"  {self.name:<40}{(time.perf_counter() - self.begin) * 1000:>10.1f} ms")
        return False


def main():
    # 8192 slots, 3 multiplications, 40 fractional and 20 integer bits, 128-bit security.
    req = pv.HeConfigRequirement(num_slots=SLOTS, multiplication_depth=3, fractional_part_precision=40,
                                 integer_part_precision=20, security_level=128)
    x = np.random.default_rng(2024).uniform(-1.0, 1.0, SLOTS)

    print("Orvane main example: CKKS on encrypted data (SEAL_CKKS backend, Python)")
    print(f"  computing z[i] = 2x^3 - 3x^2 + x + 1 + x[i+1] and sum(z) on {SLOTS} encrypted values")
    print()
    print(f"  {'step':<40}{'time':>13}")

    with Step("create context and keys"):
        he = pv.HeContext.create("SEAL_CKKS", req)
        encoder = pv.Encoder(he)

    with Step("encode and encrypt"):
        c = encoder.encode_encrypt(x)

    with Step("polynomial 2x^3 - 3x^2 + x + 1"):
        x2 = pv.CTile(c)
        x2.square()
        x3 = x2.get_multiply(c)
        x3.multiply_scalar(2)
        x2.multiply_scalar(-3)
        z = pv.CTile(x3)
        z.add(x2)
        z.add(c)
        z.add_scalar(1)

    with Step("rotate by 1 and add"):
        shifted = pv.CTile(c)
        shifted.rotate(1)
        z.add(shifted)

    with Step("sum of all slots"):
        total = pv.CTile(z)
        total.inner_sum()

    with Step("decrypt and decode"):
        z_decrypted = encoder.decrypt_decode_double(z)
        total_decrypted = encoder.decrypt_decode_double(total)

    # The same computation in numpy.
    expected = 2 * x ** 3 - 3 * x ** 2 + x + 1 + np.roll(x, -1)
    max_error = np.max(np.abs(z_decrypted - expected))
    expected_total = expected.sum()
    print()
    print(f"  security level {he.get_security_level()} bits, {he.slot_count()} slots, "
          f"chain index {z.get_chain_index()} of {he.get_top_chain_index()} left")
    print(f"  max error of z against numpy: {max_error:.2e}")
    print(f"  sum of z: {total_decrypted[0]:.6f} (numpy: {expected_total:.6f}, "
          f"error {abs(total_decrypted[0] - expected_total):.2e})")


if __name__ == "__main__":
    main()
