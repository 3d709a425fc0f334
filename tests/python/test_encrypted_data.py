"""Encrypted-data containers from Python: what is copied and what is shared across the boundary,
index errors, appending containers (storage-backed ones included), saving and loading."""
import gc

import numpy as np
import pytest

import pyorvane as pv


def shape():
    return pv.TTShape(np.array([4, 4]))


def values(tag):
    """A 3x2 array whose first element is the tag."""
    return np.arange(tag, tag + 6, dtype=float).reshape(3, 2)


@pytest.fixture
def enc(mockup):
    return pv.TTEncoder(mockup)


def item(enc, tag):
    return enc.encode_encrypt(shape(), values(tag))


def batch(he, enc, *tags):
    b = pv.EncryptedBatch(he)
    for t in tags:
        b.add_item(item(enc, t))
    return b


def data(he, enc, *batches):
    d = pv.EncryptedData(he)
    for tags in batches:
        d.add_batch(batch(he, enc, *tags))
    return d


def tags(enc, d):
    """The tag of every item of every batch."""
    res = []
    for i in range(d.get_num_batches()):
        b = d.get_batch(i)
        res.append([enc.decrypt_decode_double(b.get_item(k))[0, 0] for k in range(b.get_num_items())])
    return res


def test_classes_and_empty_objects(mockup):
    assert issubclass(pv.EncryptedBatch, pv.Saveable) and issubclass(pv.EncryptedData, pv.Saveable)
    b = pv.EncryptedBatch(mockup)
    d = pv.EncryptedData(mockup)
    assert b.get_num_items() == 0 and d.get_num_batches() == 0
    assert b.get_class_name() == "EncryptedBatch" and d.get_class_name() == "EncryptedData"
    with pytest.raises(IndexError, match="vector"):
        b.get_item(0)
    with pytest.raises(IndexError, match="i < numBatches: batch index i = 0 is out of range for 0 batches"):
        d.get_batch(0)


@pytest.mark.parametrize("call", [
    lambda b, d: b.get_item(-1),
    lambda b, d: d.get_batch(-1),
    lambda b, d: b.get_item(1.0),
    lambda b, d: d.get_batch(np.float32(0)),
    lambda b, d: d.get_batch(2 ** 70),
    lambda b, d: b.add_item(None),
    lambda b, d: d.add_batch(None),
    lambda b, d: d.add_encrypted_data(None),
    lambda b, d: pv.EncryptedData(None),
], ids=["negative item", "negative batch", "float item", "numpy float batch", "huge batch", "None item", "None batch",
        "None other", "None context"])
def test_argument_errors(mockup, enc, call):
    b = batch(mockup, enc, 1)
    d = data(mockup, enc, [1])
    # Named as Python calls it, with the argument, its value and what to give.
    with pytest.raises(TypeError, match=r"^Encrypted(Batch|Data)(\.\w+|\(\)): .+; give ") as info:
        call(b, d)
    assert "incompatible" not in str(info.value)


def test_numpy_integer_indexes(mockup, enc):
    d = data(mockup, enc, [1], [7])
    assert enc.decrypt_decode_double(d.get_batch(np.int64(1)).get_item(np.uint8(0)))[0, 0] == 7


def test_add_item_copies(mockup, enc):
    t = item(enc, 1)
    b = pv.EncryptedBatch(mockup)
    b.add_item(t)
    chain_index = t.get_chain_index()
    t.reduce_chain_index()
    assert b.get_item(0).get_chain_index() == chain_index
    assert b.get_item(0) is not t
    del t
    gc.collect()
    np.testing.assert_array_equal(enc.decrypt_decode_double(b.get_item(0)), values(1))


def test_get_item_shares_the_stored_tensor(mockup, enc):
    b = batch(mockup, enc, 1)
    first = b.get_item(0)
    assert b.get_item(0) is first  # the same Python object while it is alive
    chain_index = first.get_chain_index()
    first.reduce_chain_index()
    assert b.get_item(0).get_chain_index() == chain_index - 1
    np.testing.assert_array_equal(enc.decrypt_decode_double(b.get_item(0)), values(1))
    del first
    gc.collect()
    assert b.get_item(0).get_chain_index() == chain_index - 1  # the batch keeps its item


def test_add_batch_keeps_its_own_list(mockup, enc):
    b = batch(mockup, enc, 1)
    d = pv.EncryptedData(mockup)
    d.add_batch(b)
    b.add_item(item(enc, 2))
    assert d.get_batch(0).get_num_items() == 1
    # The items are shared: an in-place change through the batch shows in the data object.
    chain_index = b.get_item(0).get_chain_index()
    b.get_item(0).reduce_chain_index()
    assert d.get_batch(0).get_item(0).get_chain_index() == chain_index - 1


def test_get_batch_returns_new_objects_with_shared_items(mockup, enc):
    d = data(mockup, enc, [1, 2])
    first = d.get_batch(0)
    second = d.get_batch(0)
    assert first is not second
    first.add_item(item(enc, 3))
    assert second.get_num_items() == 2 and d.get_batch(0).get_num_items() == 2
    assert first.get_item(1) is second.get_item(1)  # one stored tensor, one Python object
    chain_index = second.get_item(0).get_chain_index()
    first.get_item(0).reduce_chain_index()
    assert d.get_batch(0).get_item(0).get_chain_index() == chain_index - 1


@pytest.mark.parametrize("source", ["memory", "self", "input storage"])
def test_add_encrypted_data(mockup, enc, tmp_path, source):
    d = data(mockup, enc, [1])
    other = [[11, 12], [21]]
    if source == "self":
        d.add_encrypted_data(d)
        assert tags(enc, d) == [[1], [1]]
        return
    if source == "memory":
        src = data(mockup, enc, *other)
    else:
        out = pv.EncryptedData(mockup)
        out.attach_output_storage(pv.FileStorage(str(tmp_path / "st"), True))
        for t in other:
            out.add_batch(batch(mockup, enc, *t))
        out.flush_to_storage()
        src = pv.EncryptedData(mockup)
        src.attach_input_storage(pv.FileStorage(str(tmp_path / "st")))
    d.add_encrypted_data(src)
    assert d.get_num_batches() == 3
    assert tags(enc, d) == [[1], [11, 12], [21]]


def test_output_storage(mockup, enc, tmp_path):
    out = pv.EncryptedData(mockup)
    out.attach_output_storage(pv.FileStorage(str(tmp_path / "st"), True))
    for t in ([1, 2], [3]):
        out.add_batch(batch(mockup, enc, *t))
    assert sorted(p.name for p in (tmp_path / "st").iterdir() if not p.name.startswith(".")) == [
        "batch-0", "batch-1", "header"]
    assert out.get_num_batches() == 2
    with pytest.raises(IndexError):
        out.get_batch(0)
    # Printing does not try to read them back.
    assert "written to the output storage" in repr(out)
    # Its batches cannot be read back, so it cannot be a source either.
    d = pv.EncryptedData(mockup)
    with pytest.raises(RuntimeError, match="output storage"):
        d.add_encrypted_data(out)
    assert d.get_num_batches() == 0
    # Without the flush the storage has no batch count.
    with pytest.raises(RuntimeError, match="metadata"):
        pv.EncryptedData(mockup).attach_input_storage(pv.FileStorage(str(tmp_path / "st")))
    out.flush_to_storage()
    back = pv.EncryptedData(mockup)
    back.attach_input_storage(pv.FileStorage(str(tmp_path / "st")))
    assert tags(enc, back) == [[1, 2], [3]]
    assert back.get_batch(0).get_item(0) is not back.get_batch(0).get_item(0)  # read again on each call
    with pytest.raises(RuntimeError, match="input storage"):
        back.add_batch(batch(mockup, enc, 4))
    assert back.get_num_batches() == 2


def test_save_and_load(mockup, enc, tmp_path):
    d = data(mockup, enc, [1, 2, 3], [4])
    loaded = pv.EncryptedData(mockup)
    loaded.load_from_buffer(d.save_to_buffer())
    assert tags(enc, loaded) == [[1, 2, 3], [4]]
    np.testing.assert_array_equal(enc.decrypt_decode_double(loaded.get_batch(0).get_item(2)), values(3))
    d.save_to_file(str(tmp_path / "d.bin"))
    from_file = pv.EncryptedData(mockup)
    from_file.load_from_file(str(tmp_path / "d.bin"))
    assert tags(enc, from_file) == [[1, 2, 3], [4]]
    b = pv.EncryptedBatch(mockup)
    b.load_from_buffer(d.get_batch(1).save_to_buffer())
    assert b.get_num_items() == 1
    with pytest.raises(RuntimeError):
        pv.EncryptedData(mockup).load_from_buffer(b.save_to_buffer())


def test_containers_keep_their_context_alive():
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(16, 3, 20, 10))
    empty = pv.EncryptedData(he)
    empty_batch = pv.EncryptedBatch(he)
    saved = empty.save_to_buffer()
    saved_batch = empty_batch.save_to_buffer()
    del he
    gc.collect()
    assert empty.save_to_buffer() == saved
    assert empty_batch.save_to_buffer() == saved_batch


def test_printing(mockup, enc):
    d = data(mockup, enc, [1, 2], [3])
    text = d.to_string()
    assert text.index("Batch #1") < text.index("item #2") < text.index("Batch #2")


def test_items_and_batches_of_another_context_are_refused(mockup, enc):
    other = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(16, 3, 20, 10))
    other_enc = pv.TTEncoder(other)
    b = pv.EncryptedBatch(mockup)
    with pytest.raises(ValueError, match="operand belongs to another context: make both with the same HeContext object"):
        b.add_item(item(other_enc, 1))
    assert b.get_num_items() == 0
    d = pv.EncryptedData(mockup)
    with pytest.raises(ValueError, match="operand belongs to another context: make both with the same HeContext object"):
        d.add_batch(batch(other, other_enc, 1))
    assert d.get_num_batches() == 0


def test_loading_into_a_filled_container_says_why(mockup, enc):
    d = data(mockup, enc, [1])
    with pytest.raises(RuntimeError, match=r"^data loads only into an empty EncryptedData, and this one "
                                           r"holds 1 batch: load into a new EncryptedData$"):
        d.load_from_buffer(data(mockup, enc, [2]).save_to_buffer())
    assert tags(enc, d) == [[1]]
    with pytest.raises(IndexError, match="i < numBatches: batch index i = 1 is out of range for 1 batches"):
        d.get_batch(1)
