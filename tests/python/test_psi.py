"""Private set intersection for federated learning: the whole flow against numpy, the messages
bound to their parties and run, the argument conversions of RtsPsiManager and AggregatorPsiManager,
and CTileTensorVector."""
import numpy as np
import pytest

import pyorvane as pv
from conftest import MOCKUP, SEAL, seal_only

SECRET = np.array([0x0123456789ABCDEF, 0xFEDCBA9876543210], dtype=np.uint64)


def aggregator_contexts(name=MOCKUP, psi=(16, 10), fl=(16, 60), psi_keys=True):
    """The aggregator's PSI and FL contexts, with their secret keys; without psi_keys, a PSI context
    without rotation and conjugation keys."""
    psi_req = pv.HeConfigRequirement.insecure(psi[0], psi[1], 40, 10)
    if not psi_keys:
        pf = psi_req.public_functions
        pf.rotate = pv.RotationSetType.NO_ROTATIONS
        pf.conjugate = pv.ConjugationSupport.FALSE
        psi_req.public_functions = pf
    return (pv.HeContext.create(name, psi_req),
            pv.HeContext.create(name, pv.HeConfigRequirement.insecure(fl[0], fl[1], 40, 10)))


def load_context(he):
    """A party's copy of an aggregator context: loaded from its saved bytes, without secret key."""
    copy = he.clone()
    copy.load_from_buffer(he.save_to_buffer())
    return copy


def cross(t, he):
    """The tensor or message that t's bytes load into on the context he: what crosses between the
    machines."""
    res = pv.PsiMessage(he) if isinstance(t, pv.PsiMessage) else pv.CTileTensor(he)
    res.load_from_buffer(t.save_to_buffer())
    return res


def decrypt(t, he):
    return pv.TTEncoder(he).decrypt_decode_double(cross(t, he))


def three_parties(seed, uid_bits):
    """Parties 1, 2, 3 with planned overlaps (8 UIDs all hold, 5 only 1 and 2, 4 only 1 and 3, 6
    only 2 and 3, 10/20/30 of their own)."""
    rng = np.random.default_rng(seed)
    pool = np.unique(rng.integers(1, 2**uid_bits - 1, 200, dtype=np.uint64))
    rng.shuffle(pool)
    take = iter(np.split(pool[:87], np.cumsum([8, 5, 4, 6, 10, 20])))
    common, p12, p13, p23, own1, own2, own3 = (next(take) for _ in range(7))
    own3 = own3[:30]
    lists = [np.concatenate([common, p12, p13, own1]),
             np.concatenate([common, p12, p23, own2]),
             np.concatenate([common, p13, p23, own3])]
    parties = []
    for i, uids in enumerate(lists):
        uids = rng.permutation(uids)
        parties.append((i + 1, uids, rng.integers(-40, 40, (len(uids), 3)) / 8.0))
    return parties


def run_flow(agg_psi, agg_fl, parties, uid_bits, compact, aggregator_view=None):
    """Runs the protocol in one process; every message crosses as saved bytes. Returns each party's
    manager, final indicators and compacted data (as decrypted by the FL key holder). Every value
    the aggregator decrypts is appended to aggregator_view when given."""
    aggregator = pv.AggregatorPsiManager(agg_psi, agg_fl)
    machines = []
    for pid, uids, data in parties:
        psi, fl = load_context(agg_psi), load_context(agg_fl)
        machines.append((psi, fl, pv.RtsPsiManager(psi, fl, pid, uids, data, SECRET, uid_bits)))
    tables = [cross(m[2].insert_to_hash(), agg_psi) for m in machines]
    mappings = [cross(m[2].get_uids_mapping_message(), agg_psi) for m in machines]
    results = []
    for s, (psi_s, fl_s, rts_s) in enumerate(machines):
        ids, vectors = [], []
        for j, (psi_j, _, rts_j) in enumerate(machines):
            if j == s:
                continue
            answer = cross(rts_j.generate_indicator_vector(parties[s][0], cross(tables[s], psi_j)), agg_psi)
            if aggregator_view is not None:
                aggregator_view.extend(pv.TTEncoder(agg_psi).decrypt_decode_double(answer.get_tensor()).ravel())
            rearranged = aggregator.rearrange_indicator_vector(answer, mappings[s])
            ids.append(parties[j][0])
            vectors.append(cross(rearranged, fl_s))
        final = rts_s.multiply_indicator_vectors(np.array(ids, dtype=np.uint8), vectors)
        compacted = decrypt(rts_s.compaction(final), agg_fl) if compact else None
        results.append((rts_s, decrypt(final, agg_fl).ravel(), compacted))
    return results


def expected_indicators(parties, s):
    """Plain set intersection: 1 where every other party holds the UID."""
    uids = parties[s][1]
    held = np.ones(len(uids), dtype=bool)
    for j, (_, other, _) in enumerate(parties):
        if j != s:
            held &= np.isin(uids, other)
    return held.astype(float)


@pytest.mark.parametrize("uid_bits", [16, 32])
def test_flow_matches_numpy_on_the_mockup(uid_bits):
    parties = three_parties(uid_bits, uid_bits)
    agg_psi, agg_fl = aggregator_contexts()
    seen = []
    results = run_flow(agg_psi, agg_fl, parties, uid_bits, compact=True, aggregator_view=seen)
    # The aggregator decrypts masked bits only, also at the bins that hold no UID.
    assert len(seen) == 2 * 2 * sum(len(p[1]) for p in parties)
    np.testing.assert_allclose(np.minimum(np.abs(seen), np.abs(np.subtract(seen, 1))), 0, atol=1e-9)
    for s, (rts, final, compacted) in enumerate(results):
        assert len(rts.get_uninserted_uids()) == 0
        expected = expected_indicators(parties, s)
        np.testing.assert_allclose(final, expected, atol=1e-9)
        # The intersecting rows in ascending UID order, then zeros.
        uids, data = parties[s][1], parties[s][2]
        order = np.argsort(uids)
        rows = data[order][expected[order] > 0.5]
        padded = np.vstack([rows, np.zeros((len(data) - len(rows), data.shape[1]))])
        np.testing.assert_allclose(compacted, padded, atol=1e-9)


@seal_only
def test_flow_within_tolerance_on_a_small_seal_ring():
    parties = three_parties(5, 16)
    # The PSI context needs no rotation keys.
    agg_psi, agg_fl = aggregator_contexts(SEAL, psi=(32, 7), fl=(64, 3), psi_keys=False)
    results = run_flow(agg_psi, agg_fl, parties, 16, compact=False)
    for s, (rts, final, _) in enumerate(results):
        np.testing.assert_allclose(final, expected_indicators(parties, s), atol=1e-3)


# ---------------------------------------------------------------- messages bound to parties and run

def bound_run(agg_psi, agg_fl, parties, secret):
    """Every party's manager (on the aggregator's contexts, in this one process), and its table and
    mapping as the aggregator holds them."""
    managers = [pv.RtsPsiManager(agg_psi, agg_fl, pid, uids, data, secret, 16) for pid, uids, data in parties]
    tables = [cross(m.insert_to_hash(), agg_psi) for m in managers]
    mappings = [cross(m.get_uids_mapping_message(), agg_psi) for m in managers]
    return managers, tables, mappings


GEN = "RtsPsiManager.generate_indicator_vector: "
MUL = "RtsPsiManager.multiply_indicator_vectors: "
AGG = "AggregatorPsiManager.rearrange_indicator_vector: "
BOUND_CASES = {
    # Before: random bits (7 false positives and 3 misses for party 1 of 16 UIDs, 6 common).
    "answers in the other order": None,
    # Before: a wrong intersection without any error, for each of these.
    "table under another party's id": GEN + "the message is the hash table of party 3, not the hash table of party 1",
    "mapping of another party": AGG + "the answers of party 2 over the table of party 1 do not go with the UID mapping "
                                      "of party 3: it is the mapping of another party than the table's (party 1)",
    "table of an earlier run": GEN + "the hash table of party 1 belongs to another run: it was made with another "
                                     "clients' secret than this party's",
    "answers of an earlier run": MUL + "the rearranged answers of party 3 for party 1 belong to another run: they were "
                                       "made with another clients' secret than this party's",
    # Before: "operand belongs to another context", naming neither the call nor the fix.
    "table on another context object": GEN + "the hash table of party 1 belongs to another context than this "
                                             "manager's PSI context: load it into the HeContext object given to this "
                                             "manager as psi_he",
    "answers on another context object": AGG + "the answers of party 2 over the table of party 1 belong to another "
                                               "context than this manager's PSI context: load them into the HeContext "
                                               "object given to this manager as psi_he",
    "rearranged answers on another context object": MUL + "the indicator vector belongs to another context than this "
                                                          "manager's FL context: load it into the HeContext object "
                                                          "given to this manager as fl_he",
    # Before: accepted, and compaction listed both samples of the UID against one row of the others.
    "duplicated UID": "RtsPsiManager: UID {dup} is given twice; every sample needs a UID of its own",
    # Before: accepted, then an internal assertion in insert_to_hash.
    "UID wider than uid_bits": "RtsPsiManager: UID 65536 does not fit into uid_bits (16) bits; raise uid_bits",
}


@pytest.mark.parametrize("case", BOUND_CASES)
def test_messages_are_matched_by_party_or_refused(case):
    parties = three_parties(7, 16)
    agg_psi, agg_fl = aggregator_contexts(fl=(16, 8))
    aggregator = pv.AggregatorPsiManager(agg_psi, agg_fl)
    managers, tables, mappings = bound_run(agg_psi, agg_fl, parties, SECRET)
    earlier = bound_run(agg_psi, agg_fl, parties, np.array([5, 6], dtype=np.uint64))

    def answers(j, table, s, mapping, run=managers):
        """Party j's answers over the table (for party s), rearranged with the mapping, at party 1."""
        answer = cross(run[j].generate_indicator_vector(s, cross(table, agg_psi)), agg_psi)
        return cross(aggregator.rearrange_indicator_vector(answer, mapping), agg_fl)

    def final(ids, vectors):
        return decrypt(managers[0].multiply_indicator_vectors(np.array(ids, dtype=np.uint8), vectors), agg_fl).ravel()

    uids, data = parties[0][1], parties[0][2]
    calls = {
        "answers in the other order": lambda: final([2, 3], [answers(2, tables[0], 1, mappings[0]),
                                                             answers(1, tables[0], 1, mappings[0])]),
        "table under another party's id": lambda: answers(1, tables[2], 1, mappings[0]),
        "mapping of another party": lambda: answers(1, tables[0], 1, mappings[2]),
        "table of an earlier run": lambda: answers(1, earlier[1][0], 1, mappings[0]),
        "answers of an earlier run": lambda: final([2, 3], [answers(1, tables[0], 1, mappings[0]),
                                                            answers(2, earlier[1][0], 1, earlier[2][0], earlier[0])]),
        "table on another context object": lambda: managers[1].generate_indicator_vector(
            1, cross(tables[0], load_context(agg_psi))),
        "answers on another context object": lambda: aggregator.rearrange_indicator_vector(
            cross(managers[1].generate_indicator_vector(1, cross(tables[0], agg_psi)), load_context(agg_psi)),
            mappings[0]),
        "rearranged answers on another context object": lambda: final([2, 3], [
            answers(1, tables[0], 1, mappings[0]), cross(answers(2, tables[0], 1, mappings[0]), load_context(agg_fl))]),
        "duplicated UID": lambda: pv.RtsPsiManager(agg_psi, agg_fl, 1, np.append(uids, uids[4]),
                                                   np.vstack([data, data[4:5]]), SECRET, 16),
        "UID wider than uid_bits": lambda: pv.RtsPsiManager(agg_psi, agg_fl, 1, np.append(uids, np.uint64(2**16)),
                                                            np.vstack([data, data[:1]]), SECRET, 16),
    }
    refusal = BOUND_CASES[case]
    if refusal is None:
        np.testing.assert_allclose(calls[case](), expected_indicators(parties, 0), atol=1e-9)
        return
    with pytest.raises(ValueError) as err:
        calls[case]()
    assert str(err.value) == refusal.format(dup=uids[4])
    # The right messages still give the true intersection.
    np.testing.assert_allclose(final([2, 3], [answers(1, tables[0], 1, mappings[0]),
                                              answers(2, tables[0], 1, mappings[0])]),
                               expected_indicators(parties, 0), atol=1e-9)


def test_a_bare_tensor_of_the_earlier_form_is_refused(contexts):
    psi, _ = contexts
    table = manager(contexts).insert_to_hash()
    assert (table.get_kind(), table.get_source_rts_id(), table.get_target_rts_id()) == \
        (pv.PsiMessageKind.PSI_HASH_TABLE, 1, -1)
    assert manager(contexts).get_uids_mapping_message().get_target_rts_id() == -2
    message = pv.PsiMessage(psi)
    assert message.get_kind() == pv.PsiMessageKind.PSI_EMPTY_MESSAGE and message.describe() == "an empty message"
    with pytest.raises(RuntimeError, match="^PsiMessage: the bytes hold a bare CTileTensor, .* save it again with this "
                                           "version of the library$"):
        message.load_from_buffer(table.get_tensor().save_to_buffer())
    message.load_from_buffer(table.save_to_buffer())
    assert message.describe() == "the hash table of party 1"
    with pytest.raises(RuntimeError, match="carries no tile tensor"):
        manager(contexts).get_uids_mapping_message().get_tensor()


# ---------------------------------------------------------------- conversions

@pytest.fixture
def contexts():
    return aggregator_contexts(psi=(16, 10), fl=(16, 10))


def manager(contexts, uids=(5, 6, 7), rts_id=1, uid_bits=None, secret=SECRET):
    psi, fl = contexts
    data = np.zeros((np.asarray(uids).size, 2))
    if uid_bits is None:
        return pv.RtsPsiManager(psi, fl, rts_id, np.asarray(uids, dtype=np.uint64), data, secret)
    return pv.RtsPsiManager(psi, fl, rts_id, np.asarray(uids, dtype=np.uint64), data, secret, uid_bits)


def test_small_integer_arguments(contexts):
    with pytest.raises(ValueError, match=r"^Invalid uid_bits: uid_bits is 65, where it must lie in \[1, 64\]; give the width of the UIDs in bits$"):
        manager(contexts, uid_bits=65)
    # Out of the range a byte holds: a value error; not an int: a type error.
    for kind, bad in ((ValueError, 256), (ValueError, -1), (TypeError, 3.0), (TypeError, np.float32(3))):
        with pytest.raises(kind):
            manager(contexts, uid_bits=bad)
    with pytest.raises(TypeError):
        manager(contexts, rts_id=3.0)
    assert manager(contexts, rts_id=np.int64(3)) is not None
    # uid_bits omitted means 64: any UID fits.
    wide = manager(contexts, uids=(2**64 - 1, 3))
    wide.insert_to_hash()
    # A UID wider than uid_bits used to pass construction and fail an internal assertion later.
    with pytest.raises(ValueError, match=r"^RtsPsiManager: UID 1099511627776 does not fit into uid_bits \(40\) bits; "
                                         r"raise uid_bits$"):
        manager(contexts, uids=(2**40, 3), uid_bits=40)
    manager(contexts, uids=(2**40 - 1, 3), uid_bits=40).insert_to_hash()
    # A table of another UID width used to fail an internal assertion at the answering party.
    table = manager(contexts, rts_id=2, uid_bits=16).insert_to_hash()
    with pytest.raises(ValueError, match=r"^RtsPsiManager.generate_indicator_vector: the hash table of party 2 holds "
                                         r"UIDs of 16 bits, this party's of 32: every party must use the same uid_bits$"):
        manager(contexts, uid_bits=32).generate_indicator_vector(2, table)


def test_array_arguments(contexts):
    psi, fl = contexts
    data = np.zeros((4, 1))
    # A list of two ints is a secret, also with words above 2^63; three words are refused.
    a = pv.RtsPsiManager(psi, fl, 1, [1, 2, 3, 4], data, [2**64 - 1, 2**63])
    b = pv.RtsPsiManager(psi, fl, 1, np.array([1, 2, 3, 4], dtype=np.uint64), data,
                         np.array([2**64 - 1, 2**63], dtype=np.uint64))
    np.testing.assert_array_equal(a.get_uids_mapping(), b.get_uids_mapping())
    with pytest.raises(ValueError, match="clients_secret should be comprised of two 64 bit integers"):
        pv.RtsPsiManager(psi, fl, 1, [1, 2, 3, 4], data, [1, 2, 3])
    # A 2-D array of n UIDs counts n UIDs, in row-major order.
    two_d = pv.RtsPsiManager(psi, fl, 1, np.array([[1, 2], [3, 4]], dtype=np.uint64), data, SECRET)
    flat = pv.RtsPsiManager(psi, fl, 1, np.array([1, 2, 3, 4], dtype=np.uint64), data, SECRET)
    np.testing.assert_array_equal(two_d.get_uids_mapping(), flat.get_uids_mapping())
    with pytest.raises(RuntimeError, match=r"^Number of UIDs doesn't match number of samples\. 3 UIDs for 4 samples "
                                           r"\(the data's first dimension\): give one UID per sample$"):
        pv.RtsPsiManager(psi, fl, 1, [1, 2, 3], data, SECRET)
    # A UID given twice used to be accepted, and compaction then listed both samples against one
    # row of every other party.
    with pytest.raises(ValueError, match="^RtsPsiManager: UID 3 is given twice; every sample needs a UID of its own$"):
        pv.RtsPsiManager(psi, fl, 1, [3, 1, 3, 4], data, SECRET)
    # Data of no column used to fail with "shape tuple is not a valid permutation: has zero elements".
    for no_column in (np.zeros((4, 0)), np.zeros((4, 2, 0))):
        with pytest.raises(ValueError, match="^RtsPsiManager: the data have no column: give every sample at least "
                                             "one feature$"):
            pv.RtsPsiManager(psi, fl, 1, [1, 2, 3, 4], no_column, SECRET)
    with pytest.raises(RuntimeError, match="Number of UIDs doesn't match number of samples."):
        pv.RtsPsiManager(psi, fl, 1, [1, 2, 3, 4], np.zeros((0, 2)), SECRET)
    # No UIDs: the library's own message, whatever form the empty array and its data take.
    for uids, rows in ((np.array([], dtype=np.uint64), np.zeros((0, 2))), ([], np.zeros((0, 2))),
                       (np.array([], dtype=np.uint64), np.zeros((0,))), (np.array([], dtype=np.uint64), data)):
        with pytest.raises(ValueError, match="^RtsPsiManager: at least one UID is needed$"):
            pv.RtsPsiManager(psi, fl, 1, uids, rows, SECRET)


UIDS_HOLD = ": uids holds integers of 1 to 2**64 - 1"
# (case, uids, data, clients_secret, exception, message). Values are refused naming the argument
# and the value, never wrapped, truncated or dropped. Before: the binding's "incompatible
# constructor arguments" and its list of the accepted types for the floats, negative and wide
# UIDs; the complex data accepted without their imaginary parts; the 0-D data refused as "Number
# of UIDs doesn't match number of samples.".
ARGUMENT_CASES = [
    ("negative UID", [1, -2, 3, 4], None, None, ValueError, "uids[1] is -2" + UIDS_HOLD),
    ("negative UID in an int64 matrix", np.array([[1, 2], [-3, 4]]), None, None, ValueError,
     "uids[1, 0] is -3" + UIDS_HOLD),
    ("UID of 65 bits", [1, 2**64, 3, 4], None, None, ValueError, "uids[1] is 18446744073709551616" + UIDS_HOLD),
    ("float UID", [1.5, 2, 3, 4], None, None, TypeError, "uids[0] is 1.5, a float" + UIDS_HOLD),
    ("float64 array of whole numbers", np.array([1, 2, 3, 4], dtype=np.float64), None, None, TypeError,
     "uids[0] is 1.0, a float64" + UIDS_HOLD),
    ("bool UID", [1, True, 3, 4], None, None, TypeError, "uids[1] is True, a bool" + UIDS_HOLD),
    ("text UID", ["7", 2, 3, 4], None, None, TypeError, "uids[0] is '7', a str" + UIDS_HOLD),
    # A single value is named as the argument (before, "uids[] is '1234'").
    ("text for the UIDs", "1234", None, None, TypeError, "uids is '1234', a str_" + UIDS_HOLD),
    ("UID 0", [1, 0, 3, 4], None, None, ValueError, "UID 0 is reserved for empty bins (uids[1]): number the UIDs from 1"),
    ("negative secret word", None, None, [5, -1], ValueError,
     "clients_secret[1] is -1: clients_secret holds integers of 0 to 2**64 - 1"),
    ("complex data", None, np.array([[1, 0], [2, 0], [3, 1j], [4, 0]]), None, TypeError,
     "data holds complex numbers (data[2, 1] is 1j): the samples must be real; give data.real when every imaginary "
     "part is 0"),
    ("0-D data", None, np.float64(3.5), None, ValueError,
     "data is the single value 3.5, not a matrix: give one row per UID and one column per feature"),
    ("data of text", None, np.array([["a", "b"]] * 4), None, TypeError,
     "data holds <U1 values, not numbers: give a matrix of float64"),
    # Data given as lists of rows: before, a complex number was "values that are not numbers", the
    # text "1" was read as 1.0, and None was refused as "the data hold nan".
    ("complex number in a list", None, [[1, 0], [2, 0], [3, 1j], [4, 0]], None, TypeError,
     "data holds complex numbers (data[2, 1] is 1j): the samples must be real; give data.real when every imaginary "
     "part is 0"),
    ("text in a list", None, [[1, 2], [3, "4"], [5, 6], [7, 8]], None, TypeError,
     "data[1, 1] is '4', a str, not a number: give a matrix of float64"),
    ("None in a list", None, [[1, 2], [3, 4], [None, 6], [7, 8]], None, TypeError,
     "data[2, 0] is None, a NoneType, not a number: give a matrix of float64"),
]


@pytest.mark.parametrize("uids,data,secret,error,message", [c[1:] for c in ARGUMENT_CASES],
                         ids=[c[0] for c in ARGUMENT_CASES])
def test_arguments_are_refused_naming_the_argument_and_value(contexts, uids, data, secret, error, message):
    psi, fl = contexts
    with pytest.raises(error) as err:
        pv.RtsPsiManager(psi, fl, 1, [1, 2, 3, 4] if uids is None else uids, np.zeros((4, 2)) if data is None else data,
                         SECRET if secret is None else secret)
    assert str(err.value) == "RtsPsiManager: " + message


# (case, keyword arguments, message). Before: the binding's "incompatible constructor arguments" and
# its list of the accepted types. An int out of the argument's range is a ValueError (it was a
# TypeError), one of the wrong kind or beyond the int range a TypeError.
INT_RANGE_CASES = [
    ("uid_bits of 256", {"uid_bits": 256}, "uid_bits is 256: uid_bits holds an int of 1 to 64"),
    ("negative uid_bits", {"uid_bits": -1}, "uid_bits is -1: uid_bits holds an int of 1 to 64"),
    ("rts_id of 256", {"rts_id": 256}, "rts_id is 256: rts_id holds an int of 0 to 255"),
    ("rts_id of 300", {"rts_id": 300}, "rts_id is 300: rts_id holds an int of 0 to 255"),
    ("negative rts_id", {"rts_id": -1}, "rts_id is -1: rts_id holds an int of 0 to 255"),
]
INT_ARGUMENT_CASES = [
    ("float uid_bits", {"uid_bits": 32.0}, "uid_bits is 32.0, a float: uid_bits holds an int of 1 to 64"),
    ("text rts_id", {"rts_id": "1"}, "rts_id is '1', a str: rts_id holds an int of 0 to 255"),
    ("table_size_factor of 2**40", {"table_size_factor": 2**40},
     "table_size_factor is 1099511627776: table_size_factor holds an int of 2 to 16"),
    # A bool is no width or id, as it is no UID: before, uid_bits=True was read as 1 and refused
    # for the UIDs ("UID 2 does not fit into uid_bits (1) bits"), and None got the binding's
    # "incompatible constructor arguments".
    ("bool uid_bits", {"uid_bits": True}, "uid_bits is True, a bool: uid_bits holds an int of 1 to 64"),
    ("numpy bool rts_id", {"rts_id": np.bool_(True)}, "rts_id is True, a bool_: rts_id holds an int of 0 to 255"),
    ("uid_bits of None", {"uid_bits": None}, "uid_bits is None, a NoneType: uid_bits holds an int of 1 to 64"),
]


@pytest.mark.parametrize("kind,kwargs,message", [(TypeError,) + c[1:] for c in INT_ARGUMENT_CASES] +
                         [(ValueError,) + c[1:] for c in INT_RANGE_CASES],
                         ids=[c[0] for c in INT_ARGUMENT_CASES + INT_RANGE_CASES])
def test_int_arguments_are_refused_naming_the_argument_and_value(contexts, kind, kwargs, message):
    psi, fl = contexts
    args = {"rts_id": 1, **kwargs}
    with pytest.raises(kind) as err:
        pv.RtsPsiManager(psi, fl, uids=[1, 2, 3, 4], data=np.zeros((4, 2)), clients_secret=SECRET, **args)
    assert str(err.value) == "RtsPsiManager: " + message


@pytest.mark.parametrize("name", [MOCKUP, pytest.param(SEAL, marks=seal_only)])
def test_the_psi_depth_is_checked_before_the_table_leaves(name):
    # Depth 8 serves 32-bit UIDs; the default uid_bits of 64 needs 9. Before, construction and
    # insert_to_hash accepted it, and the other party's generate_indicator_vector failed after the
    # table had crossed ("Given chain index is out of range ... CI= -1" on the mockup).
    psi, fl = aggregator_contexts(name, psi=(32, 8), fl=(32, 2), psi_keys=False)
    with pytest.raises(ValueError) as err:
        pv.RtsPsiManager(psi, fl, 1, [1, 2, 3], np.zeros((3, 1)), SECRET)
    assert str(err.value) == ("RtsPsiManager: the PSI context has 8 levels (its top chain index), and the answers "
                              "over a table of 64-bit UIDs take 3 + ceil(log2 64) = 9: create the PSI context with a "
                              "multiplication depth of 9 or more, or set uid_bits to the width of the UIDs (a depth of 8 "
                              "serves UIDs of up to 32 bits)")
    m1, m2 = (pv.RtsPsiManager(psi, fl, pid, [1, 2, 3], np.zeros((3, 1)), SECRET, 32) for pid in (1, 2))
    answer = m2.generate_indicator_vector(1, m1.insert_to_hash())
    assert answer.get_tensor().get_chain_index() == 0


def test_data_that_compaction_cannot_take_are_refused_at_construction(contexts):
    # They used to pass until compaction, the protocol's last step; on the mockup one NaN made a
    # whole column of the compacted data NaN.
    psi, fl = contexts
    not_matrix = "^RtsPsiManager: the data must be a matrix of one row per UID and one column per feature, not of shape "
    nan, inf = np.ones((4, 2)), np.ones((4, 3))
    nan[2, 1] = np.nan
    inf[3, 0] = -np.inf
    for data, message in ((np.ones(4), not_matrix + r"\[4\]; give a single feature as a matrix of one column$"),
                          (np.ones((4, 2, 1)), not_matrix + r"\[4,2,1\]$"),
                          (nan, r"^RtsPsiManager: the data hold nan at row 2, column 1: every value must be finite$"),
                          (inf, r"^RtsPsiManager: the data hold -inf at row 3, column 0: every value must be finite$")):
        with pytest.raises(ValueError, match=message):
            pv.RtsPsiManager(psi, fl, 1, [1, 2, 3, 4], data, SECRET)


@pytest.mark.parametrize("uids,levels", [([1, 2, 3, 4], 5), ([3, 1, 4, 2], 6)], ids=["in UID order", "out of order"])
def test_compaction_checks_its_levels_first(uids, levels):
    # Short of them it used to fail deep inside with "Given chain index is out of range ... CI= -1".
    parties = [(1, np.array(uids, dtype=np.uint64), np.arange(8.0).reshape(4, 2)),
               (2, np.array([1, 2, 3, 4], dtype=np.uint64), np.ones((4, 2)))]
    for depth in (1 + levels - 1, 1 + levels):
        psi, fl = aggregator_contexts(psi=(16, 10), fl=(16, depth))
        m1, m2 = (pv.RtsPsiManager(psi, fl, pid, u, d, SECRET, 16) for pid, u, d in parties)
        answer = m2.generate_indicator_vector(1, m1.insert_to_hash())
        rearranged = pv.AggregatorPsiManager(psi, fl).rearrange_indicator_vector(answer, m1.get_uids_mapping_message())
        final = m1.multiply_indicator_vectors(np.array([2], dtype=np.uint8), [rearranged])
        assert final.get_chain_index() == depth - 1
        if depth == levels:
            with pytest.raises(ValueError) as err:
                m1.compaction(final)
            assert str(err.value).startswith(f"RtsPsiManager.compaction: the final indicator vector is at chain index "
                                             f"{levels - 1}, and compacting 4 samples takes {levels}: n + 1 = 5")
            continue
        rows = np.arange(8.0).reshape(4, 2)[np.argsort(uids)]
        np.testing.assert_allclose(decrypt(m1.compaction(final), fl), rows, atol=1e-9)


def test_table_size_factor(contexts):
    psi, fl = contexts
    data = np.zeros((4, 1))
    m = pv.RtsPsiManager(psi, fl, 1, [1, 2, 3, 4], data, SECRET, 64, 3)
    assert m.get_uids_mapping().max() < 12 and len(set(m.get_uids_mapping())) == 4
    assert pv.RtsPsiManager(psi, fl, 1, [1, 2, 3, 4], data, SECRET, table_size_factor=2) is not None
    # The party's own setting is refused first, also on a PSI context too shallow for 64-bit UIDs.
    shallow, _ = aggregator_contexts(psi=(16, 3), fl=(16, 10))
    for bad in (1, 17):
        for ctx in (psi, shallow):
            with pytest.raises(ValueError, match=rf"table_size_factor must lie in \[2, 16\]: it is {bad}; give a "
                                                 r"number of bins per UID from 2 to 16"):
                pv.RtsPsiManager(ctx, fl, 1, [1, 2, 3, 4], data, SECRET, table_size_factor=bad)


def test_results_are_new_arrays(contexts):
    m = manager(contexts, uids=[7, 3, 5, 11, 9])
    mapping, unplaced = m.get_uids_mapping(), m.get_uninserted_uids()
    assert mapping.dtype == np.uint64 and mapping.shape == (5,)
    assert len(set(mapping)) == 5 and mapping.max() < 10
    assert unplaced.dtype == np.uint64 and unplaced.shape == (0,)
    mapping[:] = 99
    np.testing.assert_array_equal(m.get_uids_mapping(), m.get_uids_mapping())
    assert 99 not in m.get_uids_mapping()
    assert m.get_verbosity() == pv.Verbosity.VERBOSITY_NONE
    m.set_verbosity(pv.Verbosity.VERBOSITY_LOW)
    assert m.get_verbosity() == pv.Verbosity.VERBOSITY_LOW


def test_multiply_takes_a_list_of_messages(contexts):
    psi, fl = contexts
    parties = [(1, np.array([5, 6, 7], dtype=np.uint64), np.ones((3, 2))),
               (2, np.array([6, 7, 8], dtype=np.uint64), np.ones((3, 2)))]
    m1 = pv.RtsPsiManager(psi, fl, 1, parties[0][1], parties[0][2], SECRET)
    m2 = pv.RtsPsiManager(psi, fl, 2, parties[1][1], parties[1][2], SECRET)
    aggregator = pv.AggregatorPsiManager(psi, fl)
    answer = m2.generate_indicator_vector(1, m1.insert_to_hash())
    rearranged = aggregator.rearrange_indicator_vector(answer, m1.get_uids_mapping_message())
    assert rearranged.describe() == "the rearranged answers of party 2 for party 1"
    assert (rearranged.get_kind(), rearranged.get_source_rts_id(), rearranged.get_target_rts_id()) == \
        (pv.PsiMessageKind.PSI_REARRANGED_INDICATORS, 2, 1)
    for answers in ([rearranged], (rearranged,)):
        final = m1.multiply_indicator_vectors(np.array([2], dtype=np.uint8), answers)
        np.testing.assert_allclose(pv.TTEncoder(fl).decrypt_decode_double(final).ravel(), [0, 1, 1], atol=1e-9)
    with pytest.raises(TypeError):
        m1.multiply_indicator_vectors([2], pv.CTileTensorVector([rearranged.get_tensor()]))
    with pytest.raises(ValueError, match="site id 2 is given twice"):
        m1.multiply_indicator_vectors([2, 2], [rearranged, rearranged])
    with pytest.raises(ValueError, match="own id"):
        m1.multiply_indicator_vectors([1], [rearranged])
    with pytest.raises(TypeError):
        m1.multiply_indicator_vectors([300], [rearranged])
    with pytest.raises(ValueError, match="source party must be another party"):
        m1.generate_indicator_vector(1, m1.insert_to_hash())
    with pytest.raises(TypeError):
        aggregator.rearrange_indicator_vector(answer, m1.get_uids_mapping())
    with pytest.raises(ValueError, match="^AggregatorPsiManager.rearrange_indicator_vector: the message is the "
                                         "rearranged answers of party 2 for party 1, not answers over a party's table$"):
        aggregator.rearrange_indicator_vector(rearranged, m1.get_uids_mapping_message())
    assert aggregator.get_verbosity() == pv.Verbosity.VERBOSITY_NONE
    aggregator.set_verbosity(pv.Verbosity.VERBOSITY_DETAILED)
    assert aggregator.get_verbosity() == pv.Verbosity.VERBOSITY_DETAILED


def test_tensor_vector_hands_out_copies_that_outlive_changes(contexts):
    psi, _ = contexts
    enc = pv.TTEncoder(psi)
    tensors = []
    for v in range(3):
        tensors.append(enc.encode_encrypt(pv.TTShape([16]), np.full(4, float(v))))
    vec = pv.CTileTensorVector(tensors)
    assert len(vec) == 3 and bool(vec) and repr(vec).startswith("CTileTensorVector[")
    first = vec[0]
    items = list(vec)
    vec.clear()
    vec.append(tensors[2])
    vec.extend(tensors)
    np.testing.assert_allclose(enc.decrypt_decode_double(first), np.zeros(4))
    np.testing.assert_allclose(enc.decrypt_decode_double(items[1]), np.ones(4))
    np.testing.assert_allclose(enc.decrypt_decode_double(vec[0]), np.full(4, 2.0))
    # An element changes by assignment; a change of a copy leaves the list as it was.
    vec[0].add(vec[1])
    np.testing.assert_allclose(enc.decrypt_decode_double(vec[0]), np.full(4, 2.0))
    vec[0] = tensors[1]
    np.testing.assert_allclose(enc.decrypt_decode_double(vec[0]), np.ones(4))
    assert len(vec[1:3]) == 2
    del vec[0]
    assert len(vec) == 3
    with pytest.raises(TypeError):
        pv.CTileTensorVector([1, 2])
