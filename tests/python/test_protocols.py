"""Multi-party protocols from Python: the roles and protocol types, joint key generation and joint
decryption between participants that exchange only saved message bytes, the list class of
messages, and the errors users meet."""
import numpy as np
import pytest

import pyorvane as pv

from conftest import MOCKUP

# (key owners, initiator, aggregator, participants): the aggregator is a key owner in the first
# setup and an outside participant in the second.
SETUPS = {
    "twoOwners": ([1, 2], 1, 2, [1, 2]),
    "threeOwnersOutsideAggregator": ([1, 2, 3], 1, 4, [1, 2, 3, 4]),
}


def participant_context(owners, initiator, aggregator, participant, slots=4):
    mp = pv.MultiPartyConfig()
    mp.participant_id = participant
    mp.key_owners_ids = owners
    mp.initiator_id = initiator
    mp.aggregator_id = aggregator
    req = pv.HeConfigRequirement.insecure(slots, 3, 20, 10)
    req.set_multi_party_config(mp)
    return pv.HeContext.create(MOCKUP, req)


def setup_contexts(name):
    owners, initiator, aggregator, participants = SETUPS[name]
    return participants, [participant_context(owners, initiator, aggregator, p) for p in participants]


def carry(message, he):
    """The message as another process receives it: its bytes loaded into a new message."""
    res = pv.ProtocolMessage(he)
    res.load_from_buffer(message.save_to_buffer())
    return res


def run_rounds(ids, contexts, protocols):
    """Runs every round; each output goes, as bytes, to every other participant holding its
    destination role. Returns whether every call returned True."""
    inbox = {}
    ok = True
    while protocols[0].needs_another_round():
        sent = []
        for p, protocol in enumerate(protocols):
            out = pv.ProtocolMessageVector()
            ok &= protocol.execute_next_round(out, inbox.pop((p, protocol.get_current_round()),
                                                                pv.ProtocolMessageVector()))
            sent.append((p, [m.save_to_buffer() for m in out], [m for m in out]))
        for p, buffers, messages in sent:
            for buf, m in zip(buffers, messages):
                for q, protocol in enumerate(protocols):
                    if ids[q] == m.get_source_participant_id() or not protocol.is_role(m.get_destination_role()):
                        continue
                    received = pv.ProtocolMessage(contexts[q])
                    received.load_from_buffer(buf)
                    inbox.setdefault((q, m.get_to_be_received_on_round()), pv.ProtocolMessageVector()).append(received)
    return ok


def key_generation(ids, contexts):
    protocols = [pv.InitProtocol(he) for he in contexts]
    assert run_rounds(ids, contexts, protocols)
    return protocols


# ---------------------------------------------------------------- enumerations

def test_roles_and_protocol_types():
    roles = ["MP_KEY_OWNER", "MP_INITIATOR", "MP_AGGREGATOR", "MP_CIPHERTEXT_HOLDER", "MP_PLAINTEXT_AGGREGATOR"]
    for value, name in enumerate(roles):
        member = getattr(pv.MultiPartyRole, name)
        assert getattr(pv, name) is member and int(member) == value and member == value
        assert pv.MultiPartyRole(value) == member
    assert str(pv.MP_CIPHERTEXT_HOLDER) == "MultiPartyRole.MP_CIPHERTEXT_HOLDER"
    assert pv.PROTOCOL_INIT == 0 and pv.PROTOCOL_DECRYPT == 1
    assert pv.ProtocolType.PROTOCOL_DECRYPT is pv.PROTOCOL_DECRYPT
    with pytest.raises(TypeError):
        pv.MP_KEY_OWNER < pv.MP_INITIATOR
    with pytest.raises(TypeError):
        pv.MP_KEY_OWNER | pv.MP_INITIATOR
    with pytest.raises(TypeError):
        pv.MultiPartyRole(-1)


# ---------------------------------------------------------------- full runs

@pytest.mark.parametrize("setup", SETUPS)
def test_key_generation_then_joint_decryption(setup):
    ids, contexts = setup_contexts(setup)
    old_id = contexts[0].get_context_id()
    protocols = key_generation(ids, contexts)
    new_ids = {he.get_context_id() for he in contexts}
    assert len(new_ids) == 1 and old_id not in new_ids
    assert all(p.get_current_round() == 7 and not p.needs_another_round() for p in protocols)

    # The last participant holds the ciphertexts; participant 2 receives the plaintexts.
    holder, aggregator = len(ids) - 1, 1
    he = contexts[holder]
    decrypt = [pv.DecryptProtocol(c) for c in contexts]
    enc = pv.Encoder(he)
    tt_enc = pv.TTEncoder(he)

    def run(inp):
        for p in decrypt:
            p.reset_protocol()
            p.set_plaintext_aggregator_id(2)
        decrypt[holder].set_input(inp)
        assert decrypt[holder].is_role(pv.MP_CIPHERTEXT_HOLDER)
        assert run_rounds(ids, contexts, decrypt)
        return decrypt[aggregator]

    tile = enc.encode_encrypt([1.5, -2.0, 3.25])
    out = run(tile).get_output_vector_double()
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, enc.decrypt_decode_double(tile))
    assert out.shape == (4,)

    values = np.arange(15, dtype=float).reshape(5, 3) / 8
    tensor = tt_enc.encode_encrypt(pv.TTShape(np.array([2, 2])), values)
    np.testing.assert_array_equal(run(tensor).get_output_double_tensor(), values)

    data = pv.EncryptedData(he)
    expected = []
    for b in range(2):
        batch = pv.EncryptedBatch(he)
        for shape, tiles in (((5, 3), [2, 2]), ((6,), [4])):
            v = np.arange(np.prod(shape), dtype=float).reshape(shape) + 10 * b + len(shape)
            batch.add_item(tt_enc.encode_encrypt(pv.TTShape(np.array(tiles)), v))
            expected.append(v)
        data.add_batch(batch)
    outs = run(data).get_output_vector_double_tensor()
    assert len(outs) == 4
    for got, want in zip(outs, expected):
        np.testing.assert_array_equal(got, want)
    # Participant 1 took part but holds no plaintext.
    assert decrypt[0].get_output_vector_double_tensor() == []
    with pytest.raises(RuntimeError, match="^Protocol was not "
                                           "initialized with CTileTensor$"):
        decrypt[aggregator].get_output_double_tensor()


# ---------------------------------------------------------------- messages and their list

def test_message_members_and_list():
    one = participant_context([1, 2], 1, 2, 1)
    two = participant_context([1, 2], 1, 2, 2)
    decrypt = pv.DecryptProtocol(one)
    decrypt.set_plaintext_aggregator_id(2)
    decrypt.set_input(pv.Encoder(one).encode_encrypt([1.0]))
    out = pv.ProtocolMessageVector()
    assert decrypt.execute_next_round(out, pv.ProtocolMessageVector())
    assert len(out) == 1 and isinstance(out[0], pv.ProtocolMessage)
    m = out[0]
    assert m.get_class_name() == "ProtocolMessage"
    assert m.get_protocol_type() == pv.PROTOCOL_DECRYPT and m.get_source_participant_id() == 1
    assert m.get_destination_role() == pv.MP_KEY_OWNER and m.get_to_be_received_on_round() == 2
    assert m.get_metadata_as_string(True) == "source_id_1_dest_role_KEY-OWNER_protocol_type_DECRYPT_for_round_2_"
    assert m.get_metadata_as_string(single_line=False).startswith("\nMessage metadata:\nSource ID: 1\n")

    received = carry(m, two)
    v = pv.ProtocolMessageVector([received, received, received])
    assert v[-1].get_source_participant_id() == 1
    assert len(v[::2]) == 2 and isinstance(v[::2], pv.ProtocolMessageVector)
    assert repr(v).startswith("ProtocolMessageVector[") and repr(v).endswith("]")
    # Elements are views: a load into one changes the stored message, and it stays valid after the
    # list drops it.
    view = v[0]
    init_out = pv.ProtocolMessageVector()
    pv.InitProtocol(participant_context([1, 2], 1, 2, 1)).execute_next_round(init_out, pv.ProtocolMessageVector())
    view.load_from_buffer(init_out[0].save_to_buffer())
    assert v[0].get_protocol_type() == pv.PROTOCOL_INIT and v[1].get_protocol_type() == pv.PROTOCOL_DECRYPT
    for element in v:
        element.get_source_participant_id()
    v.clear()
    assert view.get_protocol_type() == pv.PROTOCOL_INIT
    v.extend([received] * 3)
    for _ in range(3):
        v.pop()
    with pytest.raises(IndexError):
        v.pop()
    with pytest.raises(TypeError, match="^ProtocolMessageVector elements must be ProtocolMessage objects, not int$"):
        pv.ProtocolMessageVector([received, 1])
    with pytest.raises(RuntimeError, match="^Left and right hand size of slice assignment have different sizes!$"):
        v[0:0] = pv.ProtocolMessageVector([received])


# ---------------------------------------------------------------- errors users meet

def test_protocol_errors():
    one = participant_context([1, 2], 1, 2, 1)
    two = participant_context([1, 2], 1, 2, 2)
    p2 = pv.DecryptProtocol(two)
    assert p2.get_plaintext_aggregator_id() == -1
    assert p2.get_roles() == {pv.MP_KEY_OWNER}
    assert pv.InitProtocol(two).get_roles() == {pv.MP_KEY_OWNER, pv.MP_AGGREGATOR}
    assert isinstance(next(iter(p2.get_roles())), pv.MultiPartyRole)
    with pytest.raises(TypeError):
        p2.is_role(0)
    out = pv.ProtocolMessageVector()
    with pytest.raises(RuntimeError, match="^Plaintext aggregator ID is not "
                                           "set.$"):
        p2.execute_next_round(out, pv.ProtocolMessageVector())

    p1 = pv.DecryptProtocol(one)
    p1.set_plaintext_aggregator_id(2)
    p2.set_plaintext_aggregator_id(2)
    enc = pv.Encoder(one)
    with pytest.raises(ValueError, match="^Input is empty$"):
        p1.set_input(pv.CTile(one))
    with pytest.raises(ValueError, match="^Input is empty$"):
        p1.set_input(pv.EncryptedData(one))
    p1.set_input(enc.encode_encrypt([2.0]))
    with pytest.raises(RuntimeError, match="^Input is already set.$"):
        p1.set_input(enc.encode_encrypt([2.0]))
    assert p1.execute_next_round(out, pv.ProtocolMessageVector())
    sent = carry(out[0], two)
    inputs = pv.ProtocolMessageVector([sent])

    # A Python list is not a ProtocolMessageVector; one list for both arguments is refused
    # before it is emptied; the participant's own message, a message from another round and
    # too many messages are refused.
    with pytest.raises(TypeError):
        p2.execute_next_round(out, [sent])
    with pytest.raises(ValueError, match="The output and input message lists must be different lists"):
        p2.execute_next_round(inputs, inputs)
    assert len(inputs) == 1
    with pytest.raises(ValueError, match="^The given message is invalid.\n Error message: "
                                         "The message was created by the participant"):
        p1.execute_next_round(pv.ProtocolMessageVector(), pv.ProtocolMessageVector([out[0]]))
    assert not p2.is_input_message_valid_for_current_round(sent)
    with pytest.raises(ValueError, match="^The given message is invalid.\n Error message: The round number"):
        p2.execute_next_round(out, inputs)
    p2.execute_next_round(out, pv.ProtocolMessageVector())  # round 1 of participant 2
    assert p2.is_input_message_valid_for_current_round(sent)
    with pytest.raises(ValueError, match="^Too many input messages "
                                         "received. Expected: 1, received: 2$"):
        p2.execute_next_round(out, pv.ProtocolMessageVector([sent, sent]))
    with pytest.raises(RuntimeError, match="^Protocol "
                                           "was not initialized with EncryptedData$"):
        p1.get_output_vector_double_tensor()
    p1.reset_protocol()
    assert not p1.is_role(pv.MP_CIPHERTEXT_HOLDER) and p1.get_plaintext_aggregator_id() == 2

    with pytest.raises(ValueError, match="^Plaintext-aggregator which is a non-key-owner "
                                         "is not supported.$"):
        pv.DecryptProtocol(participant_context([1, 2], 1, 3, 3)).set_plaintext_aggregator_id(3)
    with pytest.raises(ValueError, match="^Initiator must be a "
                                         "key-owner.$"):
        pv.InitProtocol(participant_context([1, 2], 5, 2, 2))


def test_contexts_without_protocols(mockup, seal):
    for make in (pv.InitProtocol, pv.DecryptProtocol, pv.ProtocolMessage):
        with pytest.raises(RuntimeError, match="^This HE context is not multi-party$"):
            make(mockup)
        with pytest.raises(RuntimeError, match="^This HeContext cannot provide MultiPartyUtils$"):
            make(seal)


def test_protocols_and_messages_keep_their_context_alive():
    import gc
    he = participant_context([1, 2], 1, 2, 1)
    decrypt = pv.DecryptProtocol(he)
    message = pv.ProtocolMessage(he)
    tile = pv.Encoder(he).encode_encrypt([3.0])
    del he
    gc.collect()
    decrypt.set_plaintext_aggregator_id(1)
    decrypt.set_input(tile)
    out = pv.ProtocolMessageVector()
    assert decrypt.execute_next_round(out, pv.ProtocolMessageVector())
    message.load_from_buffer(out[0].save_to_buffer())
    assert message.get_source_participant_id() == 1
    with pytest.raises(TypeError):
        decrypt.execute_next_round(None, out)


def test_messages_from_the_wrong_sender_or_protocol():
    ids, contexts = setup_contexts("threeOwnersOutsideAggregator")
    init = [pv.InitProtocol(he) for he in contexts]
    for p in init:
        p.execute_next_round(pv.ProtocolMessageVector(), pv.ProtocolMessageVector())
    # Round 2 of participant 2: the id message must come from the initiator, participant 1, not
    # from participant 3 configured as an initiator of its own.
    forged = pv.ProtocolMessageVector()
    forger = pv.InitProtocol(participant_context([1, 2, 3], 3, 4, 3))
    forger.execute_next_round(forged, pv.ProtocolMessageVector())
    with pytest.raises(ValueError, match="^The given message is invalid.\n Error message: "
                                         "The message must come from the INITIATOR "
                                         "\\(participant 1\\), not from participant 3."):
        init[1].execute_next_round(pv.ProtocolMessageVector(),
                                   pv.ProtocolMessageVector([carry(forged[0], contexts[1])]))
    assert init[1].get_current_round() == 2
    fake = pv.ProtocolMessage(contexts[1])
    decrypt = pv.DecryptProtocol(contexts[2])
    decrypt.set_plaintext_aggregator_id(2)
    decrypt.set_input(pv.Encoder(contexts[2]).encode_encrypt([1.0]))
    out = pv.ProtocolMessageVector()
    decrypt.execute_next_round(out, pv.ProtocolMessageVector())
    fake.load_from_buffer(out[0].save_to_buffer())  # DECRYPT, from 3, to the key owners, round 2
    with pytest.raises(ValueError, match="^The given message is invalid.\n Error message: "
                                         "The protocol type of the message does not match"):
        init[1].execute_next_round(pv.ProtocolMessageVector(), pv.ProtocolMessageVector([fake]))

    # Decryption round 3 needs a share from every other key owner.
    dec = [pv.DecryptProtocol(he) for he in contexts]
    for p in dec:
        p.set_plaintext_aggregator_id(1)
    dec[3].set_input(pv.Encoder(contexts[3]).encode_encrypt([1.0]))
    round1 = pv.ProtocolMessageVector()
    for k, p in enumerate(dec):
        o = pv.ProtocolMessageVector()
        p.execute_next_round(o, pv.ProtocolMessageVector())
        round1.extend(o)
    shares = []
    for k in (1, 2):
        o = pv.ProtocolMessageVector()
        dec[k].execute_next_round(o, pv.ProtocolMessageVector([carry(round1[0], contexts[k])]))
        shares.append(carry(o[0], contexts[0]))
    dec[0].execute_next_round(pv.ProtocolMessageVector(), pv.ProtocolMessageVector([carry(round1[0], contexts[0])]))
    with pytest.raises(ValueError, match="^The input messages "
                                         "does not contain messages from all other key-owners. Missing key-owners: 3$"):
        dec[0].execute_next_round(pv.ProtocolMessageVector(), pv.ProtocolMessageVector([shares[0], shares[0]]))
    assert dec[0].execute_next_round(pv.ProtocolMessageVector(), pv.ProtocolMessageVector(shares))
    assert dec[0].get_output_vector_double()[0] == 1.0


def test_a_message_of_an_ended_run_is_refused_after_reset_protocol():
    """Run 1's round-1 message, given to the plaintext aggregator in run 2, used to make it decrypt
    run 1's input and report success."""
    ids, contexts = setup_contexts("twoOwners")
    key_generation(ids, contexts)
    holder, aggregator = [pv.DecryptProtocol(he) for he in contexts]
    enc = pv.Encoder(contexts[0])

    def start(values):
        for p in (holder, aggregator):
            p.reset_protocol()
            p.set_plaintext_aggregator_id(2)
        holder.set_input(enc.encode_encrypt(values))

    def step(protocol, inputs=()):
        out = pv.ProtocolMessageVector()
        assert protocol.execute_next_round(out, pv.ProtocolMessageVector([carry(m, contexts[1]) for m in inputs]))
        return list(out)

    start([1.0, 2.0])
    stale = step(holder)
    step(aggregator)
    share = step(holder)
    step(aggregator, stale)
    step(holder)
    step(aggregator, share)
    np.testing.assert_allclose(aggregator.get_output_vector_double()[:2], [1.0, 2.0])

    start([7.0, 8.0])
    fresh = step(holder)
    step(aggregator)
    stale_here = pv.ProtocolMessageVector([carry(stale[0], contexts[1])])
    assert not aggregator.is_input_message_valid_for_current_round(stale_here[0])
    with pytest.raises(ValueError, match=r"The given message is invalid\.\n Error message: "
                                         r"The message belongs to an earlier run"):
        aggregator.execute_next_round(pv.ProtocolMessageVector(), stale_here)
    assert aggregator.get_current_round() == 2
    share = step(holder)
    step(aggregator, fresh)
    step(holder)
    step(aggregator, share)
    np.testing.assert_allclose(aggregator.get_output_vector_double()[:2], [7.0, 8.0])


@pytest.mark.parametrize("reuse", [True, False], ids=["reused object", "new object"])
def test_a_whole_replay_of_an_old_run(reuse):
    """Everything that reached the plaintext aggregator in run 1, replayed as bytes: the object that
    took part in run 1 refuses it after reset_protocol; a new object has ended no run and takes the
    run of the first message it accepts, so the replay goes through (keep one object per
    participant)."""
    ids, contexts = setup_contexts("twoOwners")
    key_generation(ids, contexts)
    holder, aggregator = [pv.DecryptProtocol(he) for he in contexts]
    for p in (holder, aggregator):
        p.set_plaintext_aggregator_id(2)
    holder.set_input(pv.Encoder(contexts[0]).encode_encrypt([4.0, 5.0]))

    def step(protocol, inputs=()):
        out = pv.ProtocolMessageVector()
        ok = protocol.execute_next_round(out, pv.ProtocolMessageVector([carry(m, contexts[1]) for m in inputs]))
        return ok, list(out)

    _, round_one = step(holder)
    step(aggregator)
    _, share = step(holder)
    step(aggregator, round_one)
    step(holder)
    step(aggregator, share)
    np.testing.assert_allclose(aggregator.get_output_vector_double()[:2], [4.0, 5.0])

    if reuse:
        aggregator.reset_protocol()
        target = aggregator
    else:
        target = pv.DecryptProtocol(contexts[1])
    target.set_plaintext_aggregator_id(2)
    step(target)
    if reuse:
        with pytest.raises(ValueError, match=r"The message belongs to an earlier run"):
            step(target, round_one)
        assert target.get_current_round() == 2
        return
    assert step(target, round_one)[0]
    assert step(target, share)[0]
    np.testing.assert_allclose(target.get_output_vector_double()[:2], [4.0, 5.0])
