"""Every saved form checked whole: for each saveable class (contexts, secret keys, tiles, tile
tensors, encrypted data, statistics metadata, data and outputs, tables and their fields, PSI
messages, the linear-regression estimator), every byte outside the engine frames and a sample of
bytes inside them is flipped in turn, and every flip is refused before the object changes; a file
names itself and the class.
Forms of an earlier release (no check value) are refused as such. The classes saved in a plain form,
without a check value, load all or nothing: a refused buffer leaves the object as it was."""
import os
import re

import numpy as np
import pytest

import pyorvane as pv
from checked_forms import content, sealed
from conftest import MOCKUP, SEAL

FRAME_MAGIC = b"OCKS"
PSI_SECRET = np.array([0x0123456789ABCDEF, 0xFEDCBA9876543210], dtype=np.uint64)


def frame_ranges(buf):
    """The byte ranges of the engine frames in buf (magic "OCKS", version 2, a size in range)."""
    ranges, at = [], buf.find(FRAME_MAGIC)
    while at >= 0:
        total = int.from_bytes(buf[at + 8:at + 16], "little") if at + 16 <= len(buf) else 0
        if buf[at + 4:at + 6] == b"\x02\x00" and 40 <= total <= len(buf) - at:
            ranges.append((at, at + total))
            at = buf.find(FRAME_MAGIC, at + total)
        else:
            at = buf.find(FRAME_MAGIC, at + 1)
    return ranges


def flip_positions(buf, frame_samples=64):
    """Every byte outside the engine frames, and frame_samples bytes spread over them."""
    inside = np.zeros(len(buf), dtype=bool)
    for lo, hi in frame_ranges(buf):
        inside[lo:hi] = True
    framed = np.flatnonzero(inside)
    sample = framed[np.linspace(0, len(framed) - 1, min(frame_samples, len(framed))).astype(int)]
    return sorted(set(np.flatnonzero(~inside).tolist()) | set(sample.tolist()))


def flipped(buf, i):
    """buf with byte i changed: each position has a bit of its own (i mod 8) flipped."""
    b = bytearray(buf)
    b[i] ^= 1 << (i % 8)
    return bytes(b)


def into(make_empty):
    """A loader that loads bytes into make_empty() and returns what it saves again."""
    def load(buf):
        obj = make_empty()
        obj.load_from_buffer(buf)
        return obj.save_to_buffer()
    return load


def secret_key_case(he, directory):
    path = os.path.join(directory, "key.bin")
    he.save_secret_key_to_file(path)
    with open(path, "rb") as f:
        buf = f.read()
    saved_context = he.save_to_buffer()

    def load(b):
        with open(path, "wb") as f:
            f.write(b)
        target = he.clone()
        target.load_from_buffer(saved_context)
        target.load_secret_key_from_file(path)
        target.save_secret_key_to_file(path)
        with open(path, "rb") as f:
            return f.read()
    return buf, load


def tile_tensor(he):
    shape = pv.TTShape(np.array([4, he.slot_count() // 4]))
    return pv.TTEncoder(he).encode_encrypt(shape, np.arange(1.0, 16.0).reshape(3, 5) / 16, he.get_top_chain_index())


def statistics_chunk(he, directory):
    rows = np.round(np.random.default_rng(3).uniform(-5, 5, (12, 3)), 3)
    path = os.path.join(directory, "chunk.csv")
    with open(path, "w") as f:
        f.write("a,b,c\n" + "".join(",".join(repr(float(v)) for v in r) + "\n" for r in rows))
    data = pv.AnalysisData(he)
    data.encode_encrypt(pv.AnalysisDataPlain(path))
    return data


def kmeans_model():
    """A small k-means model on the mockup that its compilation picks (512 slots)."""
    plain = pv.KMeansPlain()
    plain.set_centroids(np.array([[0.0, 0.0], [10.0, 10.0], [0.0, 10.0]]))
    req = pv.HeRunRequirements()
    req.set_he_context_options([SEAL])
    req.set_not_secure()
    req.optimize_for_batch_size(4)
    profile = pv.HeModel.compile(plain, req)
    profile.set_not_secure_mockup()
    model = plain.get_empty_he_model(pv.HeModel.create_context(profile))
    model.encode_encrypt(plain, profile)
    return model


def build_cases(directory):
    """name -> (saved bytes, loader of bytes returning the loaded object's saved form)."""
    res = {}
    he = pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(16, 3, 20, 10))
    # Without rotation keys the saved context is small (each flip copies it), its layout the same.
    seal_req = pv.HeConfigRequirement.insecure(1024, 2, 30, 10)
    pf = seal_req.public_functions
    pf.rotate = pv.RotationSetType.NO_ROTATIONS
    pf.conjugate = pv.ConjugationSupport.FALSE
    seal_req.public_functions = pf
    seal = pv.HeContext.create(SEAL, seal_req)
    for name, ctx in (("mockup", he), ("SEAL_CKKS", seal)):
        res[f"HeContext {name}"] = (ctx.save_to_buffer(), into(ctx.clone))
        res[f"secret key {name}"] = secret_key_case(ctx, directory)
        res[f"CTileTensor {name}"] = (tile_tensor(ctx).save_to_buffer(), into(lambda c=ctx: pv.CTileTensor(c)))
        encoder = pv.Encoder(ctx)
        values = np.linspace(-1, 1, ctx.slot_count())
        res[f"CTile {name}"] = (encoder.encode_encrypt(values).save_to_buffer(), into(lambda c=ctx: pv.CTile(c)))
        res[f"PTile {name}"] = (encoder.encode(values).save_to_buffer(), into(lambda c=ctx: pv.PTile(c)))
    p = pv.TTEncoder(he).encode(pv.TTShape(np.array([4, 4])), np.arange(1.0, 16.0).reshape(3, 5))
    res["PTileTensor mockup"] = (p.save_to_buffer(), into(lambda: pv.PTileTensor(he)))
    batch = pv.EncryptedBatch(he)
    batch.add_item(tile_tensor(he))
    data = pv.EncryptedData(he)
    data.add_batch(batch)
    res["EncryptedData"] = (data.save_to_buffer(), into(lambda: pv.EncryptedData(he)))
    res["EncryptedBatch"] = (batch.save_to_buffer(), into(lambda: pv.EncryptedBatch(he)))

    stats_he = pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(16, 24, 40, 10))
    chunk = statistics_chunk(stats_he, directory)
    md = chunk.get_metadata()
    res["AnalysisMetadata"] = (md.save_to_buffer(), into(lambda: pv.AnalysisMetadata(stats_he)))
    res["AnalysisData"] = (chunk.save_to_buffer(), into(lambda: pv.AnalysisData(stats_he)))
    for cls, out_cls in ((pv.SimpleStats, pv.SimpleStatsOutput), (pv.Heatmap, pv.HeatmapOutput),
                         (pv.Histogram, pv.HistogramOutput)):
        statistic = cls(stats_he)
        statistic.set_metadata(md)
        statistic.add_data(chunk.get_data())
        res[out_cls.__name__] = (statistic.compute().save_to_buffer(), into(lambda o=out_cls: o(stats_he)))
    calc = pv.StatisticsCalculator(stats_he, {"simpleStats": {}, "heatmap": {}})
    calc.set_metadata(md)
    calc.add_data(chunk.get_data())
    res["StatisticOutputs"] = (calc.compute().save_to_buffer(),
                               lambda b: pv.load_statistic_output(stats_he, b).save_to_buffer())

    table_he = pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(16, 12, 20, 10))
    csv = os.path.join(directory, "table.csv")
    with open(csv, "w") as f:
        f.write("age:HYBRID_BITWISE;4,score:NUM\n3,1.5\n5,2.25\n7,-0.5\n")
    table = pv.Table(table_he, csv)
    res["Table"] = (table.save_to_buffer(), into(lambda: pv.Table(table_he)))
    res["Field"] = (table.create_compare_value(4, "age").save_to_buffer(), into(lambda: pv.Field(table_he)))

    model = kmeans_model()
    model_he = model.get_he_context()
    res["KMeans"] = (model.save_to_buffer(), lambda b: pv.load_he_model(model_he, b).save_to_buffer())
    res["ModelIoEncoder"] = (pv.ModelIoEncoder(model).save_to_buffer(),
                             lambda b: pv.load_io_encoder(model_he, b).save_to_buffer())

    fit_he = pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(16, 20, 20, 10))
    estimator = pv.LinearRegressionEstimator(fit_he)
    x = np.linspace(-2.4, 2.4, 16).reshape(-1, 1)  # det(C)^2 near 5, the middle of the fit's range
    estimator.fit_multiple_linear_regression(estimator.encode_encrypt([x, 2 * x + 1]))
    res["LinearRegressionEstimator"] = (estimator.save_to_buffer(),
                                        into(lambda: pv.LinearRegressionEstimator(fit_he)))

    psi_he = pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(16, 10, 40, 10))
    manager = pv.RtsPsiManager(psi_he, he, 1, np.array([5, 6, 7], dtype=np.uint64), np.zeros((3, 2)), PSI_SECRET)
    res["PsiMessage"] = (manager.insert_to_hash().save_to_buffer(), into(lambda: pv.PsiMessage(psi_he)))
    return res


CASE_NAMES = [f"{kind} {backend}" for backend in ("mockup", "SEAL_CKKS")
              for kind in ("HeContext", "secret key", "CTileTensor", "CTile", "PTile")] + [
    "PTileTensor mockup", "EncryptedData", "EncryptedBatch", "AnalysisMetadata", "AnalysisData", "SimpleStatsOutput",
    "HeatmapOutput", "HistogramOutput", "StatisticOutputs", "Table", "Field", "KMeans", "ModelIoEncoder", "LinearRegressionEstimator", "PsiMessage"]


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    if not pv.HeContext.is_registered_context(SEAL):
        pytest.skip("the SEAL CKKS context is not registered")
    return build_cases(str(tmp_path_factory.mktemp("saved_forms")))


@pytest.mark.parametrize("name", CASE_NAMES)
def test_every_flipped_byte_is_refused(cases, name):
    buf, load = cases[name]
    assert load(buf) == buf
    loaded = [i for i in flip_positions(buf) if _loads(load, flipped(buf, i))]
    assert loaded == [], f"{name}: {len(loaded)} flipped bytes loaded, the first at {loaded[:5]}"


APPENDED_CASES = [n for n in CASE_NAMES if not n.startswith("secret key")]


@pytest.mark.parametrize("extra", [1, 100])
@pytest.mark.parametrize("name", APPENDED_CASES)
def test_bytes_appended_to_a_saved_form_are_refused(cases, name, extra):
    """A buffer given to a load holds one saved object: bytes after its end are refused, naming
    their count and the fix; the buffer unchanged still loads."""
    buf, load = cases[name]
    with pytest.raises(RuntimeError, match=rf"the saved form is damaged \({extra} bytes? follows? its end.*"
                                           r"Give exactly the bytes that save_to_buffer returned"):
        load(buf + b"\x00" * extra)
    assert load(buf) == buf


def test_bytes_appended_to_the_other_buffer_loaders_are_refused(mockup):
    """The loaders of a buffer that are functions, and a secret key, refuse appended bytes too."""
    tile = pv.Encoder(mockup).encode_encrypt(np.ones(16))
    data = pv.EncryptedData(mockup)
    saved_context = mockup.save_to_buffer()

    def load_key(b):
        target = mockup.clone()
        target.load_from_buffer(saved_context)
        target.load_secret_key(b)
    loaders = {
        "load_he_context": (mockup.save_to_buffer(), pv.load_he_context),
        "load_ctile": (tile.save_to_buffer(), lambda b: pv.load_ctile(mockup, b)),
        "load_encrypted_data": (data.save_to_buffer(), lambda b: pv.load_encrypted_data(mockup, b)),
        "load_secret_key": (mockup.save_secret_key(), load_key),
    }
    for name, (buf, load) in loaders.items():
        for extra in (b"\x00", b"j" * 100, buf):
            with pytest.raises(RuntimeError, match=rf"damaged \({len(extra)} bytes? follows? its end"):
                load(buf + extra)
        load(buf)


def test_appended_bytes_are_refused_before_the_object_changes(mockup):
    batch = pv.EncryptedBatch(mockup)
    batch.add_item(tile_tensor(mockup))
    data = pv.EncryptedData(mockup)
    data.add_batch(batch)
    target = pv.EncryptedData(mockup)
    before = target.save_to_buffer()
    with pytest.raises(RuntimeError, match=r"^EncryptedData: the saved form is damaged \(3 bytes follow its end"):
        target.load_from_buffer(data.save_to_buffer() + b"abc")
    assert target.save_to_buffer() == before


def plain_tensor_metadata(features):
    """The metadata of a linear model's input of features features: [-1 (batch), features]."""
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = features
    return pv.PlainModel.create(hp, []).get_inputs_plain_tensor_metadata()[0]


def public_functions(steps):
    functions = pv.PublicFunctions()
    functions.rotate = pv.RotationSetType.CUSTOM_ROTATIONS
    functions.set_rotation_steps(np.array(steps, dtype=np.int32))
    return functions


def diagonalized_shape():
    shape = pv.TTShape([4, 8, 2])
    shape.set_diagonalized(True)
    return shape


# The classes saved in a plain form, without a check value: (what a buffer holds, an object that
# already holds something else).
PLAIN_FORMS = {
    "PublicFunctions": (lambda: public_functions([1, -2, 8]), lambda: public_functions([4])),
    "NumberConfig": (lambda: pv.NumberConfig.fixed_point(pv.NumberSize.SIZE_16_BIT, pv.NumberSigned.UNSIGNED, 5),
                     lambda: pv.NumberConfig.integer(pv.NumberSize.SIZE_8_BIT, pv.NumberSigned.SIGNED)),
    "TTDim": (lambda: pv.TTDim(3, 4, 1, True), lambda: pv.TTDim(20, 32)),
    "TTShape": (lambda: pv.TTShape([2, 4]), diagonalized_shape),
    "PlainTensorMetadata": (lambda: plain_tensor_metadata(3), lambda: plain_tensor_metadata(7)),
}


def test_every_class_saved_in_a_plain_form_is_in_the_table():
    """A class of the module saved without a check value, left out of PLAIN_FORMS, would go untested."""
    plain = {name for name, cls in vars(pv).items()
             if isinstance(cls, type) and issubclass(cls, pv.SaveableBasic) and not issubclass(cls, pv.Saveable)
             and cls is not pv.SaveableBasic and cls is not pv.LinearRegressionEstimator}
    assert plain == set(PLAIN_FORMS)


@pytest.mark.parametrize("cls", sorted(PLAIN_FORMS))
def test_a_refused_plain_form_leaves_the_object_as_it_was(cls):
    """A plain form (no check value) shows where it ends only once read: one with bytes appended was
    loaded into the object before the refusal, which left the object changed. The load is all or
    nothing: every refusal leaves the object saving the bytes it saved before, and the buffer
    unchanged still loads."""
    make, other = PLAIN_FORMS[cls]
    buf = make().save_to_buffer()
    target = other()
    before = target.save_to_buffer()
    assert before != buf
    with pytest.raises(RuntimeError, match=rf"^{cls}: the saved form is damaged \(1 byte follows its end"):
        target.load_from_buffer(buf + b"\x00")
    assert target.save_to_buffer() == before
    for cut in (buf[:-1], buf[:len(buf) // 2], b""):
        with pytest.raises((RuntimeError, ValueError)):
            target.load_from_buffer(cut)
        assert target.save_to_buffer() == before
    target.load_from_buffer(buf)
    assert target.save_to_buffer() == buf


@pytest.mark.parametrize("cls", sorted(PLAIN_FORMS))
def test_a_plain_form_loader_names_what_it_was_given_and_the_fix(mockup, cls):
    """A saved object given to a plain form's loader was read as that form ("The loaded value
    (1129730639) doesn't fall in the specified valid range", "Invalid rotation type: 5981014"); other
    bytes were refused without the class or the fix. The loader names the saved kind and its loader,
    or its own class and the fix; the object stays as it was."""
    make, other = PLAIN_FORMS[cls]
    target = other()
    before = target.save_to_buffer()
    tile = pv.Encoder(mockup).encode_encrypt(np.ones(16)).save_to_buffer()
    with pytest.raises(RuntimeError) as err:
        target.load_from_buffer(tile)
    assert str(err.value) == (f"Buffer holds a saved ciphertext (CTile), not an object of type {cls}: load the "
                              "ciphertext with load_ctile_from_file(context, file_name), or load_ctile(context, "
                              "buffer) for the bytes that save_to_buffer wrote."), str(err.value)
    buf = make().save_to_buffer()
    for damaged in (buf[:len(buf) // 2], b"\xff" * 3):
        with pytest.raises(RuntimeError) as err:
            target.load_from_buffer(damaged)
        assert str(err.value) == DAMAGED_AT_ONCE.get((cls, damaged), plain_form_refusal(cls)), err.value
    assert target.save_to_buffer() == before


def plain_form_refusal(cls):
    return (f"{cls}: the buffer holds no saved {cls}: it holds another kind of object, or a damaged {cls}. Give "
            "exactly the bytes that save_to_buffer returned, unchanged.")


# Bytes whose first value no saved form of the class holds: its reader says what it found.
DAMAGED_AT_ONCE = {
    ("PublicFunctions", b"\xff" * 3): "PublicFunctions: the saved form is damaged (the encrypt flag holds the byte 255, "
                                      "where a flag is 0 or 1). Give exactly the bytes that save_to_buffer returned, "
                                      "unchanged.",
}


@pytest.mark.parametrize("cls", sorted(PLAIN_FORMS))
def test_a_plain_form_loader_given_another_plain_form_says_so(cls):
    """A plain form names no class, so another plain form's bytes are read as this one: the refusal
    passed on what the reading met ("Invalid rotation type: 262144", "The loaded value (131329)
    doesn't fall in the specified valid range"), or was a ValueError of the values read ("Tile size
    must be a positive number" for a PublicFunctions' bytes given to TTDim). It says the buffer holds
    another kind of object or a damaged one, and what to give; the object stays as it was."""
    target = PLAIN_FORMS[cls][1]()
    before = target.save_to_buffer()
    for other, (make, _) in PLAIN_FORMS.items():
        if other == cls:
            continue
        buf = make().save_to_buffer()
        with pytest.raises(RuntimeError) as err:
            target.load_from_buffer(buf)
        text = str(err.value)
        # Read whole as this kind with bytes left over, it is refused as damaged.
        assert text == plain_form_refusal(cls) or text.startswith(f"{cls}: the saved form is damaged ("), (other, text)
        assert text.endswith("Give exactly the bytes that save_to_buffer returned, unchanged.") or \
            text.endswith("without bytes appended."), (other, text)
        assert target.save_to_buffer() == before, other


# Every plain form with each of its bytes damaged in turn (each of its 8 bits): a damaged form is
# refused, or it is a valid form of another object, which then saves exactly the damaged bytes. The
# forms have no check value (the objects that hold them check them), so values that are valid either
# way cannot show damage: these are the byte positions listed, and each other position is refused
# for every bit. A flag that loaded as true from any nonzero byte, rotation steps outside every
# ring or listed twice, and steps saved with a rotation type other than CUSTOM_ROTATIONS loaded; so did
# steps beyond the largest ring's 65536 slots (within 2^20).
PLAIN_FLIPS = [
    # encrypt and relinearize flags, conjugation DEFAULT -> FALSE, the low 16 bits of each step
    ("PublicFunctions", lambda: public_functions([1, -2, 8]),
     {0, 1, 6, 14, 15, 18, 19, 22, 23}),
    # the flags, rotation type DEFAULT -> NO_ROTATIONS, conjugation DEFAULT -> FALSE
    ("PublicFunctions", pv.PublicFunctions, {0, 1, 2, 6}),
    # size 16 -> 32 bits, sign, fraction bits within the magnitude bits
    ("NumberConfig", PLAIN_FORMS["NumberConfig"][0], {4, 8, 13}),
    # the original size, the unknown-values flag
    ("TTDim", PLAIN_FORMS["TTDim"][0], {0, 1, 2, 3, 12}),
    # an incomplete size -1 turned into 2^31 - 1, complex packing of an incomplete dimension
    ("TTShape", PLAIN_FORMS["TTShape"][0], {8, 18, 24, 34}),
    ("TTShape", diagonalized_shape, {8, 18, 32, 42, 56, 66}),
    # the number of features, the channels-last flag
    ("PlainTensorMetadata", PLAIN_FORMS["PlainTensorMetadata"][0], {8, 9, 10, 11, 12}),
]


@pytest.mark.parametrize("cls,make,undetected", PLAIN_FLIPS, ids=[f"{row[0]}-{i}" for i, row in enumerate(PLAIN_FLIPS)])
def test_every_damaged_byte_of_a_plain_form_is_refused_or_loads_as_what_it_says(cls, make, undetected):
    buf = make().save_to_buffer()
    loaded = set()
    for i in range(len(buf)):
        for bit in range(8):
            damaged = bytearray(buf)
            damaged[i] ^= 1 << bit
            damaged = bytes(damaged)
            target = PLAIN_FORMS[cls][1]()
            before = target.save_to_buffer()
            try:
                target.load_from_buffer(damaged)
            except (RuntimeError, ValueError) as err:
                text = str(err)
                assert "Assertion" not in text and ".cpp" not in text and ".h:" not in text, (i, bit, text)
                if isinstance(err, RuntimeError):
                    assert text.startswith(f"{cls}: "), (i, bit, text)
                assert target.save_to_buffer() == before, (i, bit)
                continue
            assert target.save_to_buffer() == damaged, (i, bit)
            loaded.add(i)
    assert loaded == undetected


# The 23 bytes of a PublicFunctions of CUSTOM_ROTATIONS steps 1 and 2 without conjugation, damaged at
# (byte, new value): values that no saved PublicFunctions holds. A step flipped beyond the largest
# ring (65538) loaded as that step; the others were refused without saying the form is damaged or
# what was found.
DAMAGED_PUBLIC_FUNCTIONS = [
    (0, 2, "the encrypt flag holds the byte 2, where a flag is 0 or 1"),
    (1, 0x81, "the relinearize flag holds the byte 129, where a flag is 0 or 1"),
    (2, 3, "the rotation set type is 3, where it is 0 (NO_ROTATIONS) to 2 (CUSTOM_ROTATIONS)"),
    (5, 0x80, "the rotation set type is -2147483646, where it is 0 (NO_ROTATIONS) to 2 (CUSTOM_ROTATIONS)"),
    (6, 4, "the conjugation support is 4, where it is 0 (FALSE) to 2 (TRUE)"),
    (2, 1, "2 rotation steps are saved with a rotation type other than CUSTOM_ROTATIONS"),
    (13, 0x80, "it counts -2147483646 rotation steps, where a count is 0 to 100000"),
    (16, 1, "the rotation step 65537 is out of range: a step lies strictly between -65536 and 65536"),
    (20, 2, "the rotation step 131074 is out of range: a step lies strictly between -65536 and 65536"),
    (18, 1, "the rotation step 1 is listed twice"),
    (22, 2, "the hierarchical rotation keys flag holds the byte 2, where a flag is 0 or 1"),
]


@pytest.mark.parametrize("at,value,found", DAMAGED_PUBLIC_FUNCTIONS)
def test_a_damaged_public_functions_is_refused_as_damaged_naming_what_was_found(at, value, found):
    pf = public_functions([1, 2])
    pf.conjugate = pv.ConjugationSupport.FALSE
    buf = bytearray(pf.save_to_buffer())
    assert buf.hex() == "0101020000000000000002000000010000000200000000"
    buf[at] = value
    target = public_functions([4])
    with pytest.raises(RuntimeError) as err:
        target.load_from_buffer(bytes(buf))
    assert str(err.value) == (f"PublicFunctions: the saved form is damaged ({found}). Give exactly the bytes that "
                              "save_to_buffer returned, unchanged.")
    assert list(target.get_rotation_steps()) == [4]


def test_a_refused_shape_leaves_the_dimensions_it_shares_as_they_were():
    """A dimension taken from a shape stays the shape's own through a refused load and a loaded one."""
    shape = pv.TTShape([4, 8])
    dim = shape.get_dim(0)
    dim.set_original_size(3)
    buf = pv.TTShape([16, 2]).save_to_buffer()
    with pytest.raises(RuntimeError, match="1 byte follows its end"):
        shape.load_from_buffer(buf + b"\x01")
    assert dim.get_original_size() == 3 and dim.get_tile_size() == 4
    shape.load_from_buffer(buf)
    assert dim.get_tile_size() == 16
    dim.set_original_size(9)
    assert shape.get_dim(0).get_original_size() == 9


def test_an_encrypted_model_with_bytes_appended_is_refused(trainable_linear_model):
    """An encrypted trainable model refuses bytes after its saved form, loaded either way."""
    plain, model, he = trainable_linear_model
    buf = model.save_to_buffer()
    for extra in (1, 100):
        with pytest.raises(RuntimeError, match=rf"damaged \({extra} bytes? follows? its end"):
            plain.get_empty_he_model(he).load_from_buffer(buf + b"t" * extra)
        with pytest.raises(RuntimeError, match=rf"damaged \({extra} bytes? follows? its end"):
            pv.load_he_model(he, buf + b"t" * extra)
    plain.get_empty_he_model(he).load_from_buffer(buf)
    assert pv.load_he_model(he, buf).save_to_buffer() == buf


def _loads(load, buf):
    try:
        load(buf)
    except RuntimeError:
        return False
    return True


def test_damage_is_named_with_the_class_and_the_file(mockup, tmp_path):
    saved = {"CTile": (pv.Encoder(mockup).encode_encrypt(np.ones(16)), lambda: pv.CTile(mockup)),
             "HeContext": (mockup, mockup.clone),
             "EncryptedData": (pv.EncryptedData(mockup), lambda: pv.EncryptedData(mockup))}
    for cls, (obj, empty) in saved.items():
        buf = obj.save_to_buffer()
        damaged = flipped(buf, len(buf) // 2)
        with pytest.raises(RuntimeError, match=rf"^{cls}: the saved form is damaged \(its check value does not match "
                                               r"its bytes\)\. Give the bytes that save_to_buffer or save_to_file "
                                               r"wrote, unchanged \(an undamaged copy\)\.$"):
            empty().load_from_buffer(damaged)
        path = tmp_path / f"{cls}.bin"
        path.write_bytes(damaged)
        with pytest.raises(RuntimeError, match=rf"^{path}: {cls}: the saved form is damaged"):
            empty().load_from_file(str(path))


def test_forms_of_an_earlier_release_are_refused_as_such(mockup):
    # The previous release wrote the saved-object header first ("ORVN"), without check value.
    earlier = b"NVRO\x00\x04\x05\x01\x06\x00\x00\x00PTile\x00" + bytes(40)
    with pytest.raises(RuntimeError, match=r"^PTile: the saved form has no check value: it was saved by an earlier "
                                           r"release of this library, whose saved forms are no longer loaded; make it "
                                           r"again and save it with this release$"):
        pv.PTile(mockup).load_from_buffer(earlier)
    with pytest.raises(RuntimeError, match="^HeContext: the saved form has no check value"):
        pv.load_he_context(b"NVRO\x00\x04\x05\x01" + bytes(40))


def test_a_loaded_seal_context_reports_the_signature_it_was_saved_with():
    if not pv.HeContext.is_registered_context(SEAL):
        pytest.skip("the SEAL CKKS context is not registered")
    he = pv.HeContext.create(SEAL, pv.HeConfigRequirement.insecure(1024, 2, 30, 10))
    assert he.get_signature().startswith("context_SEAL_KEY_DEG2048_")
    assert pv.load_he_context(he.save_to_buffer()).get_signature() == he.get_signature()


# The checks of a saved object's header, in the order they run, each with the words of its
# refusal and of its fix: (name, bytes of the content, words, one of these fixes).
GIVE_THE_BYTES = "Give the bytes that save_to_buffer or save_to_file wrote, unchanged"
UNDAMAGED = "undamaged copy"
HEADER_CHECKS = [
    ("magic", range(0, 4), ["not an Orvane file", "First 4 bytes are"], [GIVE_THE_BYTES]),
    ("version", range(4, 8), ["unsupported version"], ["save it again with this release"]),
    ("class name length", range(8, 12), ["Input stream is corrupt", "header is damaged"], [UNDAMAGED]),
]


def header_refusal(load, content_bytes, i):
    """The refusal of content_bytes with byte i changed, sealed again with its check value, so that
    the header's own checks find the damage."""
    damaged = bytearray(content_bytes)
    damaged[i] ^= 0x5A
    with pytest.raises(RuntimeError) as info:
        load(sealed(bytes(damaged)))
    return str(info.value)


@pytest.mark.parametrize("cls", ["CTile", "CTileTensor", "HeContext", "EncryptedData", "LinearRegressionEstimator"])
def test_a_damaged_header_is_refused_by_the_check_that_describes_it_with_the_fix(mockup, cls):
    """Each byte of the header damaged in turn: the magic is reported as not an Orvane object, the
    version as another release, a damaged class name field as a damaged header; the class name's
    own bytes as another class or a damaged header, its end as a damaged field; each with its fix."""
    objects = {"CTile": (lambda: pv.Encoder(mockup).encode_encrypt(np.ones(16)), lambda: pv.CTile(mockup)),
               "CTileTensor": (lambda: pv.TTEncoder(mockup).encode_encrypt(pv.TTShape([4, 4]), np.ones((4, 4))),
                               lambda: pv.CTileTensor(mockup)),
               "HeContext": (lambda: mockup, mockup.clone),
               "EncryptedData": (lambda: pv.EncryptedData(mockup), lambda: pv.EncryptedData(mockup)),
               "LinearRegressionEstimator": (lambda: pv.LinearRegressionEstimator(mockup),
                                             lambda: pv.LinearRegressionEstimator(mockup))}
    make, empty = objects[cls]
    body = content(make().save_to_buffer())
    load = lambda b: empty().load_from_buffer(b)  # noqa: E731
    assert body[12:12 + len(cls)] == cls.encode()
    for name, positions, words, fixes in HEADER_CHECKS:
        for i in positions:
            text = header_refusal(load, body, i)
            assert any(w in text for w in words), (name, i, text)
            assert any(f in text for f in fixes), (name, i, text)
    for i in range(12, 12 + len(cls)):
        text = header_refusal(load, body, i)
        if "header is damaged" not in text:
            assert text.startswith("Buffer holds a saved ") and ", not " in text, (i, text)
            assert "load it with the class or loader that saved it" in text, (i, text)
    text = header_refusal(load, body, 12 + len(cls))
    assert "does not end where its length says" in text and UNDAMAGED in text, text


# ---------------------------------------------------------------- every kind's bytes to every loader

AES_KEY = bytes(range(1, 17))


def all_kinds_cases(cases):
    """build_cases and the plain forms, with the kinds saved in neither: name -> (saved bytes, loader).
    The hyperparameters' loader reads a JSON document; its bytes are one."""
    res = dict(cases)
    for cls, (make, other) in PLAIN_FORMS.items():
        res[cls] = (make().save_to_buffer(), into(other))
    req = pv.HeConfigRequirement.insecure(2048, 8, 10, 40)
    req.bootstrappable = True
    aes_he = pv.HeContext.create(MOCKUP, req)
    key = pv.AesKey(aes_he)
    key.he_encrypt(AES_KEY)
    res["AesKey"] = (key.save_to_buffer(), into(lambda: pv.AesKey(aes_he)))
    crf_he = pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(16, 3, 20, 10))
    crf = pv.Crf(crf_he)
    crf.set_hyper_params(1, 1, [{0, 1}], [], 3)
    res["Crf"] = (crf.save_to_buffer(), into(lambda: pv.Crf(crf_he)))
    res["CrfPlain"] = (pv.CrfPlain().save_to_buffer(), into(pv.CrfPlain))
    from test_protocols import participant_context
    mp_he = participant_context([1, 2], 1, 2, 1)
    decrypt = pv.DecryptProtocol(mp_he)
    decrypt.set_plaintext_aggregator_id(2)
    decrypt.set_input(pv.Encoder(mp_he).encode_encrypt([1.0]))
    out = pv.ProtocolMessageVector()
    decrypt.execute_next_round(out, pv.ProtocolMessageVector())
    res["ProtocolMessage"] = (out[0].save_to_buffer(), into(lambda: pv.ProtocolMessage(mp_he)))
    res["PlainModelHyperParams"] = (b'{"number_of_features": 2}',
                                    lambda b: pv.PlainModelHyperParams().load_from_buffer(b))
    return res


ALL_KIND_NAMES = CASE_NAMES + sorted(PLAIN_FORMS) + ["AesKey", "Crf", "CrfPlain", "ProtocolMessage",
                                                     "PlainModelHyperParams"]
# The classes of the module whose loader is another's: the row that loads their bytes.
LOADED_BY_ROW = {**{cls: "KMeans" for cls in ("HeModel", "Aml", "Arima", "DTree", "LogisticRegression", "NeuralNet",
                                              "XGBoost")},
                 **{cls: "HeContext mockup" for cls in ("DebugContext", "MockupContext", "TrackingContext")},
                 "SealCkksContext": "HeContext SEAL_CKKS", "StatisticOutput": "StatisticOutputs"}
# A loader that reads several kinds: the statistics outputs' loader reads each statistic's output.
READS_TOO = {"StatisticOutputs": {"SimpleStatsOutput", "HeatmapOutput", "HistogramOutput"}}
# What a refusal says the buffer holds (a saved kind by name, another kind or a damaged one, no
# saved object at all), and its fix.
HOLDS = re.compile(r"holds (a |an |the )?saved |holds no saved |the saved form is damaged|not an Orvane file|"
                   r"the bytes hold a bare CTileTensor")
FIXES = ("load it", "load the", "Load it", "Give ", "give ", "make it again")
# Texts of what the reading met, and internal names, which tell the user nothing of the bytes.
INNER = ("The loaded value", "doesn't fall in", "Invalid rotation type", "Tile size", "Cannot have", "complex-packing",
         "mismatching contexts", "type must be", "Unexpected end of stream", "::", ".cpp", "Assertion", "CheckedForm",
         "SaveableHeader", "BinIoUtils")


def test_the_table_of_kinds_holds_every_saveable_class_of_the_module():
    """A class of the module with a loader of its own, left out of the table below, would go
    unchecked."""
    loaders = {name for name, cls in vars(pv).items() if isinstance(cls, type) and hasattr(cls, "load_from_buffer")
               and name not in ("Saveable", "SaveableBasic", "Tile", "TileTensor")}
    rows = {name.split(" ")[0] for name in ALL_KIND_NAMES}
    assert loaders - rows - set(LOADED_BY_ROW) == set()
    assert set(LOADED_BY_ROW.values()) <= set(ALL_KIND_NAMES)


@pytest.fixture(scope="module")
def all_kinds(cases):
    return all_kinds_cases(cases)


@pytest.mark.parametrize("loader", ALL_KIND_NAMES)
def test_every_loader_given_another_kinds_bytes_says_what_they_hold_and_the_fix(all_kinds, loader):
    """Every loader given each other kind's saved bytes: a field's loader read a saved object's header
    as its count ("The loaded value (73469368298788430) is larger than the specified maximum"), the
    model, encoder and output loaders refused a ciphertext of another context as a context mismatch
    and read a SEAL plaintext as their own count, the plain forms' loaders passed on what they met
    ("Invalid rotation type: 262144", "Tile size must be a power of 2: 1205 given"). Each refusal
    names what the buffer holds, or says it is another kind or damaged, with the fix."""
    load = all_kinds[loader][1]
    kind = loader.split(" ")[0]
    for given, (buf, _) in all_kinds.items():
        if given.split(" ")[0] == kind or given in READS_TOO.get(loader, ()):
            continue
        with pytest.raises(RuntimeError) as err:
            load(buf)
        text = str(err.value)
        assert HOLDS.search(text), (given, text)
        assert any(fix in text for fix in FIXES), (given, text)
        assert not [word for word in INNER if word in text], (given, text)
        # A field's form has no header: it read as a damaged header ("not an Orvane file"), and as
        # another kind or a damaged plain form.
        if given == "Field" and loader != "PlainModelHyperParams":
            assert "holds a saved field of a table (Field)" in text, text


# (the count forged, the value written, the refusal): forms whose check value was computed again
# over the forged bytes, so that the loader meets the counts themselves. A body count other than
# the header's was refused with an internal assertion naming a source file.
FORGED_BATCH_COUNTS = [
    ("header", 0, "The saved encrypted data holds 2 batches where its header says 0"),
    ("header", 1, "The saved encrypted data holds 2 batches where its header says 1"),
    ("header", 3, "The saved encrypted data holds 2 batches where its header says 3"),
    ("header", 1 << 40, "The saved encrypted data header says 1099511627776 batches, more than the 100000 that "
                        "encrypted data holds"),
    ("body", 0, "The saved encrypted data holds 0 batches where its header says 2"),
    ("body", 1, "The saved encrypted data holds 1 batch where its header says 2"),
    ("body", 3, "The saved encrypted data holds 3 batches where its header says 2"),
    ("body", 1 << 40, "The saved encrypted data holds 1099511627776 batches, more than the 100000 that encrypted "
                      "data holds"),
]


@pytest.mark.parametrize("where,count,refusal", FORGED_BATCH_COUNTS)
def test_a_forged_batch_count_is_refused_with_the_fix(mockup, where, count, refusal):
    batch = pv.EncryptedBatch(mockup)
    batch.add_item(tile_tensor(mockup))
    data = pv.EncryptedData(mockup)
    data.add_batch(batch)
    data.add_batch(batch)
    body = content(data.save_to_buffer())
    # The header's count follows the class name and the context id; the body's count follows it.
    at = body.index(b"EncryptedData\x00") + len("EncryptedData\x00") + 4
    assert body[at:at + 16] == (2).to_bytes(8, "little") * 2
    at += 0 if where == "header" else 8
    forged = body[:at] + count.to_bytes(8, "little") + body[at + 8:]
    target = pv.EncryptedData(mockup)
    with pytest.raises(RuntimeError) as err:
        target.load_from_buffer(sealed(forged))
    assert str(err.value) == refusal + ": the bytes are damaged; give an undamaged copy"
    assert target.get_num_batches() == 0
