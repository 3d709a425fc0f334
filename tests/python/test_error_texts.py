"""Refusals that say why, as Python sees them: one row per text. And the README's table of the
deepest chain per slot count, read back from the infeasibility texts."""
import pathlib
import re

import numpy as np
import pytest

import pyorvane as pv
from conftest import MOCKUP, SEAL, seal_only, tolerance

NOT_FEASIBLE = "Given configuration requirement is not feasible: "


def secure(slots, depth, frac, integer, level=128):
    return pv.HeConfigRequirement(slots, depth, frac, integer, level)


def with_steps(req, steps):
    pf = req.public_functions
    pf.rotate = pv.RotationSetType.CUSTOM_ROTATIONS
    pf.set_rotation_steps(np.array(steps, dtype=np.int32))
    req.public_functions = pf
    return req


def bootstrappable(req):
    req.bootstrappable = True
    return req


# (name, context, requirement, exception, text)
REQUIREMENT_ROWS = [
    ("prime size", SEAL, lambda: pv.HeConfigRequirement.insecure(1024, 1, 45, 20), RuntimeError,
     NOT_FEASIBLE + "integer part precision 20 plus fractional part precision 45 is 65 bits, above the 60 bits of "
                    "the largest prime; each of these works with the other arguments as given: fractional_part_precision "
                    "40, integer_part_precision 15"),
    ("power of two", SEAL, lambda: pv.HeConfigRequirement.insecure(1000, 1, 40, 20), RuntimeError,
     NOT_FEASIBLE + "1000 slots: the slot count must be a power of two"),
    ("modulus budget", SEAL, lambda: secure(8192, 10, 40, 20), RuntimeError,
     NOT_FEASIBLE + "multiplication depth 10 with fractional part precision 40 and integer part precision 20 needs "
                    "520 modulus bits (40 x 12 + 2 x 20), above the 438 that 8192 slots (ring degree 16384) allow at "
                    "128-bit security; depth 7 fits there; 16384 slots hold depth 10"),
    ("ring of the security table", SEAL, lambda: secure(256, 1, 40, 20), RuntimeError,
     NOT_FEASIBLE + "256 slots (ring degree 512) have no parameters at 128-bit security: it offers 1024 slots (ring "
                    "degree 2048) to 16384 slots (ring degree 32768); num_slots 4096 works with the other arguments as "
                    "given"),
    ("rotation step", SEAL, lambda: with_steps(pv.HeConfigRequirement.insecure(1024, 1, 40, 20), [1, 5000]),
     RuntimeError,
     NOT_FEASIBLE + "rotation step 5000 is out of range for 1024 slots: a step lies strictly between -1024 and 1024"),
    ("bootstrapping", SEAL, lambda: bootstrappable(pv.HeConfigRequirement.insecure(1024, 1, 40, 20)), RuntimeError,
     NOT_FEASIBLE + "a SEAL_CKKS context cannot bootstrap; bootstrappable requirements run on the mockup context"),
    ("security level", SEAL, lambda: secure(1024, 1, 40, 20, 300), RuntimeError,
     "Security level above 256 not supported: requested 300; the levels offered are 0 (insecure), 128, 192 and 256"),
    ("mockup, secure", MOCKUP, lambda: secure(16, 1, 40, 20), RuntimeError,
     NOT_FEASIBLE + "the mockup context computes in the clear and needs an insecure requirement (security level 0, "
                    "HeConfigRequirement.insecure), got security level 128"),
]


@seal_only
@pytest.mark.parametrize("name, context, make, error, text", REQUIREMENT_ROWS, ids=[r[0] for r in REQUIREMENT_ROWS])
def test_requirement_refusal_names_the_bound(name, context, make, error, text):
    with pytest.raises(error) as info:
        pv.HeContext.create(context, make())
    assert str(info.value) == text


def primes_of(bits, modulus, least=2):
    """The primes of exactly bits bits that are 1 modulo modulus and at least least, by trial division."""
    return sum(1 for v in range(2 ** (bits - 1) + 1, 2 ** bits, modulus)
               if v >= least and v % modulus == 1 and all(v % d for d in range(2, int(v ** 0.5) + 1)))


def fresh_bound(req):
    """How far a fresh ciphertext may decrypt at most on a ring the context accepts: 2^-(f - log2(N) - 2) for ring
    degree N (the noise stays below 1.8 N against a scale of at least 2^(f - 1)); at most 1/8."""
    return 2.0 ** -(req.fractional_part_precision - np.log2(2 * req.num_slots) - 2)


def integer_part_values(slots, magnitude):
    """magnitude in every slot, and 0.5 with +-magnitude in turn."""
    mixed = np.full(slots, 0.5)
    mixed[1::4], mixed[3::4] = magnitude, -magnitude
    return np.full(slots, magnitude), mixed


def value_bound(req, values):
    """fresh_bound, or, for scales so large that the doubles' own rounding of the values reaches it, 1e-12 of the
    largest magnitude."""
    return max(fresh_bound(req), 1e-12 * np.abs(values).max())


def assert_round_trips(req):
    """The requirement initialises and decrypts within fresh_bound 0.5, values of [-0.5, 0.5], and values up to
    0.9 x 2^(p - 1) for integer_part_precision p (what chain index 0 holds), all alike and mixed."""
    he = pv.HeContext.create(SEAL, req)
    assert he.slot_count() == req.num_slots
    encoder = pv.Encoder(he)
    bound = fresh_bound(req)
    assert bound <= 0.125
    # Below 1 in magnitude: what integer_part_precision 2 holds.
    for values in (np.full(req.num_slots, 0.5), np.linspace(-0.5, 0.5, req.num_slots),
                   *integer_part_values(req.num_slots, 0.9 * 2.0 ** (req.integer_part_precision - 1))):
        decrypted = encoder.decrypt_decode_double(encoder.encode_encrypt(values))
        assert np.abs(decrypted - values).max() < value_bound(req, values), (req, bound)


def named_values(text):
    """The (argument, value) pairs of the advice after the bound."""
    return [(k, int(v)) for k, v in re.findall(r"(\w+_\w+) (\d+)", text.split("works with the other arguments as "
                                                                                "given: ")[1])]


def make_req(args):
    return pv.HeConfigRequirement(*args) if len(args) == 5 else pv.HeConfigRequirement.insecure(*args)


# (name, insecure(num_slots, depth, fractional, integer), an argument whose advised value must be among them)
PRIME_SHORTAGE_ROWS = [
    ("no level primes of 19 bits, a large ring", (8192, 2, 19, 20), "fractional_part_precision"),
    ("one level prime of 12 bits", (64, 2, 12, 2), "multiplication_depth"),
    ("two level primes of 8 bits", (4, 3, 8, 2), "num_slots"),
]


@seal_only
@pytest.mark.parametrize("name, args, argument", PRIME_SHORTAGE_ROWS, ids=[r[0] for r in PRIME_SHORTAGE_ROWS])
def test_ring_short_of_primes_names_values_that_work(name, args, argument):
    slots = args[0]
    with pytest.raises(RuntimeError) as info:
        pv.HeContext.create(SEAL, pv.HeConfigRequirement.insecure(*args))
    text = str(info.value)
    head = re.match(re.escape(NOT_FEASIBLE) + rf"{slots} slots \(ring degree {2 * slots}\) have (\d+) primes? of "
                    rf"(\d+) bits that are 1 modulo {4 * slots}( and above 19 \(the largest value of encryption's "
                    rf"noise\))?, and the chain needs (\d+) \(", text)
    assert head, text
    found, bits, noise, needed = head.groups()
    found, bits, needed = int(found), int(bits), int(needed)
    assert (noise is not None) == (2 ** (bits - 1) < 20), text
    assert found == primes_of(bits, 4 * slots, 20) < needed
    fixes = named_values(text)
    assert argument in dict(fixes), text
    # Every value named, applied once.
    for name_, value in fixes:
        req = pv.HeConfigRequirement.insecure(*args)
        setattr(req, name_, value)
        assert_round_trips(req)


# A chain whose last prime has no room above the scale fails at the first encryption; a scale too small
# against a fresh encryption's noise decrypts far off. (name, requirement, the text up to the advice, the
# values the advice names: each is applied once, or a pair applied together)
CHAIN_ROWS = [
    ("integer part 0, depth 0", (2, 0, 7, 0),
     "integer part precision 0 leaves no room above the scale 2^7 in the prime of 7 bits (fractional_part_precision "
     "7 plus integer_part_precision 0) that holds a ciphertext at its last level: it needs 2 bits above the scale, "
     "for the sign and the integer part; each of these works",
     [("integer_part_precision", 2)]),
    ("integer part 1, 128-bit", (8192, 0, 30, 1, 128),
     "integer part precision 1 leaves no room above the scale 2^30 in the prime of 31 bits (fractional_part_precision "
     "30 plus integer_part_precision 1) that holds a ciphertext at its last level: it needs 2 bits above the scale, "
     "for the sign and the integer part; each of these works",
     [("integer_part_precision", 2)]),
    ("integer part 1 with levels", (64, 1, 10, 1), "integer part precision 1 leaves no room", None),
    ("integer part 0 with levels", (64, 3, 10, 0), "integer part precision 0 leaves no room", None),
    ("integer part and scale both short, 128-bit", (4096, 0, 16, 1, 128),
     "integer part precision 1 leaves no room", [("integer_part_precision", 2), ("fractional_part_precision", 18)]),
    ("scale 2^6 on 1024 slots", (1024, 0, 6, 10),
     "fractional part precision 6 gives a scale of 2^6, too small against the noise of a fresh encryption at 1024 "
     "slots (ring degree 2048), which grows with the ring degree: decrypted values would be off by up to about 2^6; "
     "1024 slots (ring degree 2048) take fractional_part_precision 16 or more (log2 of the ring degree plus 5)",
     [("fractional_part_precision", 16), ("num_slots", 1)]),
    ("scale 2^10, 128-bit", (8192, 0, 10, 10, 128),
     "fractional part precision 10 gives a scale of 2^10, too small against the noise", [("fractional_part_precision", 19)]),
    ("one bit short of the threshold", (1024, 0, 15, 2),
     "fractional part precision 15 gives a scale of 2^15", [("fractional_part_precision", 16), ("num_slots", 512)]),
    ("low scale with levels", (256, 3, 4, 10), "fractional part precision 4 gives a scale of 2^4", None),
    ("a prime below the noise", (4, 1, 5, 10), "fractional part precision 5 gives a scale of 2^5", None),
    ("primes below the noise, outer primes of 6 bits", (2, 1, 5, 1), "integer part precision 1 leaves no room", None),
    ("one level prime of 10 bits", (64, 3, 10, 5), "fractional part precision 10 gives a scale of 2^10", None),
    ("a large ring of 14-bit levels", (8192, 2, 14, 20), "fractional part precision 14 gives a scale of 2^14", None),
    # Advice leading to depth-0 rings of 2 slots, whose one prime holds values up to 2^(p - 1) and more.
    ("scale 2^2 on 2 slots", (2, 0, 2, 2), "fractional part precision 2 gives a scale of 2^2",
     [("fractional_part_precision", 7)]),
    ("scale 2^7 on 1024 slots, integer part 2", (1024, 0, 7, 2), "fractional part precision 7 gives a scale of 2^7",
     None),
    ("scale 2^7 on 64 slots, integer part 3", (64, 0, 7, 3), "fractional part precision 7 gives a scale of 2^7", None),
]


@seal_only
@pytest.mark.parametrize("name, args, head, named", CHAIN_ROWS, ids=[r[0] for r in CHAIN_ROWS])
def test_chain_that_cannot_hold_the_scale_names_values_that_work(name, args, head, named):
    with pytest.raises(RuntimeError) as info:
        pv.HeContext.create(SEAL, make_req(args))
    text = str(info.value)
    assert text.startswith(NOT_FEASIBLE + head), text
    if "together with" in text:
        together = re.search(r"; ([^;]+) works with the other arguments as given$", text)
        assert together, text
        fixes = [(k, int(v)) for k, v in re.findall(r"(\w+_\w+) (\d+)", together.group(1))]
        assert named is None or fixes[:len(named)] == named, text
        req = make_req(args)
        for argument, value in fixes:
            setattr(req, argument, value)
        assert_round_trips(req)
        return
    fixes = named_values(text)
    assert named is None or fixes == named, text
    assert fixes, text
    for argument, value in fixes:
        req = make_req(args)
        setattr(req, argument, value)
        assert_round_trips(req)


def advised_changes(text):
    """Each change the advice after the bound names, as a dict of arguments applied together: "depth D fits
    there", "S slots hold depth D", "<arguments> holds depth D", "<arguments> works with the other arguments as
    given", and each entry of "each of these works with the other arguments as given: ..."."""
    changes = []
    for part in text.split("; ")[1:]:
        pairs = [(k, int(v)) for k, v in re.findall(r"(\w+_\w+) (\d+)", part)]
        if m := re.fullmatch(r"depth (\d+) fits there", part):
            changes.append({"multiplication_depth": int(m.group(1))})
        elif m := re.fullmatch(r"(\d+) slots hold depth \d+", part):
            changes.append({"num_slots": int(m.group(1))})
        elif part.startswith("each of these works with the other arguments as given: "):
            changes.extend({k: v} for k, v in pairs)
        elif re.search(r" (holds depth \d+|works with the other arguments as given)$", part):
            changes.append(dict(pairs))
    return changes


# 128-bit refusals of rings, budgets and scales, whose advice is the only next step: (requirement, the text of
# the bound, the first change named). Every change named, applied once, initialises and round-trips.
SECURE_ADVICE_ROWS = [
    ((1024, 0, 2, 12), "1024 slots (ring degree 2048) need a scale of 2^16 or more",
     {"num_slots": 2048, "fractional_part_precision": 17}),
    ((1024, 2, 8, 2), "fractional part precision 8 gives a scale of 2^8",
     {"num_slots": 2048, "fractional_part_precision": 17}),
    ((512, 0, 12, 2), "needs 28 modulus bits (12 x 2 + 2 x 2), above the 27 that 512 slots",
     {"num_slots": 1024, "fractional_part_precision": 16}),
    ((1024, 0, 16, 12), "needs 56 modulus bits", {"num_slots": 2048, "fractional_part_precision": 17}),
    ((1024, 3, 14, 8), "needs 86 modulus bits", {"num_slots": 2048, "fractional_part_precision": 18}),
    ((1024, 3, 19, 11), "needs 117 modulus bits", {"num_slots": 4096, "fractional_part_precision": 20}),
    ((2048, 3, 20, 10), "needs 120 modulus bits", {"multiplication_depth": 2}),
    ((64, 0, 20, 3), "64 slots (ring degree 128) have no parameters at 128-bit security: it offers 1024 slots "
     "(ring degree 2048) to 16384 slots (ring degree 32768)", {"num_slots": 1024}),
    ((1024, 0, 10, 0), "integer part precision 0 leaves no room",
     {"integer_part_precision": 2, "fractional_part_precision": 16}),
    ((1024, 0, 12, 1), "integer part precision 1 leaves no room",
     {"integer_part_precision": 2, "fractional_part_precision": 16}),
    # Precisions wider together than the largest prime: a narrower one, or with a larger ring.
    ((1024, 0, 47, 14), "is 61 bits, above the 60 bits of the largest prime",
     {"num_slots": 4096, "fractional_part_precision": 46}),
    ((8192, 2, 55, 10), "is 65 bits, above the 60 bits of the largest prime", {"fractional_part_precision": 50}),
    ((16384, 0, 59, 2), "is 61 bits, above the 60 bits of the largest prime", {"fractional_part_precision": 58}),
]


@seal_only
@pytest.mark.parametrize("args, bound, first", SECURE_ADVICE_ROWS, ids=[str(r[0]) for r in SECURE_ADVICE_ROWS])
def test_secure_ring_refusals_name_changes_that_work_applied_once(args, bound, first):
    with pytest.raises(RuntimeError) as info:
        pv.HeContext.create(SEAL, secure(*args))
    text = str(info.value)
    assert text.startswith(NOT_FEASIBLE) and bound in text, text
    assert "fewer slots" not in text and "no change" not in text, text
    changes = advised_changes(text)
    assert changes and changes[0] == first, text
    for change in changes:
        req = secure(*args)
        for argument, value in change.items():
            setattr(req, argument, value)
        assert_round_trips(req)


# (num_slots, depth, fractional_part_precision): the smallest scale each ring takes, log2(ring degree) + 5; with
# levels one bit more where the ring has too few primes of that size.
THRESHOLD_ROWS = [(1, 0, 6), (1, 1, 6), (4, 0, 8), (4, 1, 8), (64, 0, 12), (64, 1, 12), (1024, 0, 16), (1024, 1, 16),
                  (8192, 0, 19), (8192, 1, 20), (16384, 0, 20), (16384, 1, 21)]


@seal_only
@pytest.mark.parametrize("slots, depth, frac", THRESHOLD_ROWS)
def test_the_smallest_accepted_scale_round_trips(slots, depth, frac):
    assert_round_trips(pv.HeConfigRequirement.insecure(slots, depth, frac, 2))
    if depth == 0:
        with pytest.raises(RuntimeError, match="too small against the noise"):
            pv.HeContext.create(SEAL, pv.HeConfigRequirement.insecure(slots, 0, frac - 1, 2))


def level_text(operation):
    return (f"CTile.{operation} needs 1 level, but its input is at chain index 0: out of levels, and this context "
            "cannot bootstrap. Nothing was changed; a requirement with a larger multiplication depth leaves more levels")


@seal_only
@pytest.mark.parametrize("name, op, text", [
    ("square", lambda c, p: c.square(), level_text("square")),
    ("multiply_plain", lambda c, p: c.multiply_plain(p), level_text("multiply_plain")),
    ("multiply_scalar", lambda c, p: c.multiply_scalar(0.5), level_text("multiply_scalar")),
    ("multiply", lambda c, p: c.multiply(pv.CTile(c)), level_text("multiply")),
], ids=["square", "multiply_plain", "multiply_scalar", "multiply"])
def test_out_of_levels_at_chain_index_zero(seal, name, op, text):
    encoder = pv.Encoder(seal)
    values = np.linspace(-1, 1, seal.slot_count())
    c = encoder.encode_encrypt(values, 0)
    with pytest.raises(ValueError) as info:
        op(c, encoder.encode(values, 0))
    assert str(info.value) == text
    assert c.get_chain_index() == 0
    assert np.abs(encoder.decrypt_decode_double(c) - values).max() < tolerance(seal)


@pytest.mark.parametrize("context", [MOCKUP, pytest.param(SEAL, marks=seal_only)])
def test_function_evaluation_says_it_needs_more_levels(context):
    he = pv.HeContext.create(context, pv.HeConfigRequirement.insecure(1024, 6, 40, 20))
    encoder = pv.TTEncoder(he)
    values = np.linspace(-5, 5, 1024)
    c = encoder.encode_encrypt(pv.TTShape([1024]), values, 4)
    with pytest.raises(ValueError) as info:
        pv.TTFunctionEvaluator(he).sigmoid_in_place(c, pv.SigmoidType.SIGMOID_DEGREE_9_POLYNOMIAL)
    assert str(info.value) == ("TTFunctionEvaluator.sigmoid_in_place (degree 9) needs 5 levels, but its input is at chain index "
                               "4: out of levels, and this context cannot bootstrap. Nothing was changed; a "
                               "requirement with a larger multiplication depth leaves more levels")
    assert c.get_chain_index() == 4
    assert np.abs(encoder.decrypt_decode_double(c) - values).max() < 1e-5


@pytest.mark.parametrize("name, op", [
    ("sumOverDim", lambda c: c.sum_over_dim(0)),
    ("duplicateOverDim", lambda c: c.duplicate_over_dim(0)),
])
def test_unknown_unused_slots_name_the_operation_and_the_remedy(mockup, name, op):
    encoder = pv.TTEncoder(mockup)
    c = encoder.encode_encrypt(pv.TTShape([4, 4]), np.ones((1, 4)))
    c.add_scalar(1.0)
    assert str(c.get_shape()) == "[1?/4, 4/4]"
    with pytest.raises(ValueError) as info:
        op(c)
    assert str(info.value) == (f"Operation {name} is not applicable to a dimension with unknown values in unused "
                               "slots: call clear_unknowns() on the tile tensor first (CTileTensor.clear_unknowns), "
                               "which zeroes them at the cost of one level")
    c.clear_unknowns()
    op(c)


def readme_depth_table():
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    block = readme.split("<!-- depth table")[1].split("<!-- end of depth table")[0]
    rows = [line.split("|")[1:-1] for line in block.splitlines() if re.match(r"\| \d+ \|", line)]
    return {int(r[0]): (r[1].strip(), r[2].strip()) for r in rows}


def deepest_chain(slots, frac, integer):
    """The deepest chain at 128-bit security, as the refusal of a deeper one names it."""
    with pytest.raises(RuntimeError) as info:
        pv.HeContext.create(SEAL, secure(slots, 60, frac, integer))
    match = re.search(r"; depth (\d+) fits there", str(info.value))
    return match.group(1) if match else "none"


@seal_only
def test_readme_depth_table_is_what_the_context_allows():
    table = readme_depth_table()
    assert sorted(table) == [2048, 4096, 8192, 16384]
    for slots, (precise, coarse) in table.items():
        assert (deepest_chain(slots, 40, 20), deepest_chain(slots, 30, 10)) == (precise, coarse), slots


# Depth-0 rings whose one prime keeps f + i bits: the largest prime, or (128-bit) the modulus budget of the ring.
@pytest.mark.parametrize("requirement", [(4, 0, 50, 10), (1024, 0, 40, 20), (8192, 0, 30, 30), (1024, 0, 16, 11, 128)])
def test_values_whose_encoding_would_wrap_are_refused(requirement):
    """At depth 0 the one prime holds the values: half the slots between 2^(i - 1) and 2^i and half at 0.5 would encode
    beyond half a prime of f + i bits and come back negative; refused. Half below 2^(i - 1) come back."""
    req = make_req(requirement)
    he = pv.HeContext.create(SEAL, req)
    encoder = pv.Encoder(he)
    n, integer = he.slot_count(), requirement[3]
    wrapping = np.where(np.arange(n) < n // 2, 2.0**integer * 3 / 4, 0.5)
    with pytest.raises(ValueError, match=r"^Encoder\.encode_encrypt: encoded values are too large: index 0 holds .* "
                                         r"\(the largest\); at chain index 0 .* below half the modulus .* bounds magnitudes by about 2\^\d+ "
                                         r"\(below [\d.e+]+\): scale the values down$") as info:
        encoder.encode_encrypt(wrapping)
    # The bound named, of three digits, holds: every value below it fits; one percent more does not. These primes of
    # f + i bits lie just below 2^(f + i): the bound just below 2^(i - 1).
    below = float(re.search(r"\(below ([\d.e+]+)\)", str(info.value)).group(1))
    assert 0.99 * 2.0 ** (integer - 1) <= below <= 2.0 ** (integer - 1)
    at_bound = np.where(np.arange(n) < n // 2, np.nextafter(below, 0), 0.5)
    decrypted = np.asarray(encoder.decrypt_decode_double(encoder.encode_encrypt(at_bound)))
    assert np.abs(decrypted - at_bound).max() < value_bound(req, at_bound)
    with pytest.raises(ValueError, match="encoded values are too large"):
        encoder.encode_encrypt(np.where(np.arange(n) < n // 2, below * 1.01, 0.5))
    held = np.where(np.arange(n) < n // 2, 2.0 ** (integer - 1) * 15 / 16, -0.5)
    decrypted = np.asarray(encoder.decrypt_decode_double(encoder.encode_encrypt(held)))
    assert np.abs(decrypted - held).max() < value_bound(req, held)


# Depth-0 rings: README says chain index 0 holds 2^(p - 1) for integer_part_precision p, and a fresh ciphertext of a
# deeper chain holds values near 2^p. (requirement, whether 0.9 x 2^p fits too: not where the largest prime or the
# modulus budget leaves no room for the depth-0 prime's extra bit, or where the prime lies well below its bits)
DEPTH_ZERO_ROWS = [
    ((8192, 0, 30, 3, 128), True),
    ((8192, 0, 30, 12, 128), True),
    ((2, 0, 7, 2), True),
    ((2, 0, 20, 3), True),
    ((64, 0, 12, 3), False),
    ((1024, 0, 16, 11, 128), False),
    ((512, 0, 50, 10), False),
]


@seal_only
@pytest.mark.parametrize("args, near_two_to_p", DEPTH_ZERO_ROWS, ids=[str(r[0]) for r in DEPTH_ZERO_ROWS])
def test_depth_zero_rings_hold_their_integer_part(args, near_two_to_p):
    req = make_req(args)
    pf = req.public_functions
    pf.rotate, pf.conjugate = pv.RotationSetType.NO_ROTATIONS, pv.ConjugationSupport.FALSE
    req.public_functions = pf
    encoder = pv.Encoder(pv.HeContext.create(SEAL, req))
    p = req.integer_part_precision
    for magnitude in [0.9 * 2.0 ** (p - 1)] + ([0.9 * 2.0**p] if near_two_to_p else []):
        for values in integer_part_values(req.num_slots, magnitude):
            decrypted = encoder.decrypt_decode_double(encoder.encode_encrypt(values))
            assert np.abs(decrypted - values).max() < value_bound(req, values), magnitude
