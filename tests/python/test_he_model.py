"""HeModel and ModelIoEncoder from Python: compiling, the encode forms, prediction, training, the
encoders, saved models, encoders and data, and the refusals of wrong arguments.

The models are the linear scorer of the C++ AI tests and its encrypted twin (module
_orvane_test_models, built with the tests), y = x.w + b over four features, on a small insecure
"SEAL_CKKS" context priced by the repository's cost file."""
import pathlib

import numpy
import pytest

import pyorvane as pv

ROOT = pathlib.Path(__file__).resolve().parents[2]
WEIGHTS = numpy.array([0.5, -0.25, 0.125, 1.0])
BIAS = 0.1
MODEL_JSON = b'{"weights": [0.5, -0.25, 0.125, 1.0], "bias": 0.1}'
NO_CONTEXT = ("TestLinear has no HE context: construct it on a context, or initialise it with a one-call encode or "
              "encode_encrypt form, which creates one")
# CKKS at a 50-bit scale adds errors far below this; a wrong weight or bias breaks it.
TOLERANCE = 1e-6

HE_MODEL_METHODS = [
    "compile", "create_context", "get_created_he_context", "get_he_context", "encode_encrypt", "encode",
    "get_profile", "predict", "fit", "decrypt_decode", "get_fit_hyperparams", "get_encrypted_internals",
    "get_plain_model_from_decoded_internals", "create_model_io_encoder", "load_encrypted_data",
    "load_encrypted_data_from_file", "get_can_switch_between_predict_fit_modes", "switch_to_predict_mode"]
ENCODER_METHODS = ["__init__", "encode_encrypt", "encode_encrypt_random_inputs", "adjust_generic_packing_inputs",
                   "decrypt_decode_outputs", "decrypt_decode_output", "get_data_packing"]


@pytest.fixture(scope="module")
def tm():
    return pytest.importorskip("_orvane_test_models", reason="the test model module is built with the tests")


@pytest.fixture(scope="module", autouse=True)
def resources():
    """The repository's cost file prices the "SEAL_CKKS" profiles."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("ORVANE_RESOURCES_DIR", str(ROOT / "resources"))
        yield


def make_plain(tm, trainable=False):
    hp = pv.PlainModelHyperParams()
    hp.trainable = trainable
    plain = tm.empty_test_linear_plain()
    plain.init(hp, [MODEL_JSON], ["model.json"])
    return plain


def requirements(encrypted=True, batch_size=None):
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.set_model_encrypted(encrypted)
    if batch_size is not None:
        req.optimize_for_batch_size(batch_size)
    return req


def samples(n, seed=1):
    return numpy.random.default_rng(seed).uniform(-1, 1, (n, len(WEIGHTS)))


def expected(x):
    return (x @ WEIGHTS + BIAS).reshape(-1, 1)


@pytest.fixture(scope="module")
def built(tm):
    """A compiled model with encrypted weights on the context its profile names (batches of 4)."""
    plain = make_plain(tm)
    profile = pv.HeModel.compile(plain, requirements(batch_size=4))
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return plain, profile, he, model


def encrypt(encoder, he, x):
    data = pv.EncryptedData(he)
    encoder.encode_encrypt(data, [x])
    return data


def predicted(model, encoder, data):
    res = pv.EncryptedData(model.get_he_context())
    model.predict(res, data)
    return encoder.decrypt_decode_output(res)


# ---------------------------------------------------------------- registration

def test_method_sets_docstrings_and_overloads():
    own = [name for name in vars(pv.HeModel) if not name.startswith("_")]
    assert own == HE_MODEL_METHODS
    assert [name for name in vars(pv.ModelIoEncoder) if name in ENCODER_METHODS] == ENCODER_METHODS
    for cls, names in ((pv.HeModel, HE_MODEL_METHODS), (pv.ModelIoEncoder, ENCODER_METHODS)):
        for name in names:
            assert getattr(cls, name).__doc__, name
    for name in ("encode_encrypt", "encode"):
        doc = getattr(pv.HeModel, name).__doc__
        forms = [doc.index(f"{i}. {name}(self: pyorvane._pyorvane_cppwrappers.HeModel, {first}") for i, first in
                 ((1, "plain: pyorvane._pyorvane_cppwrappers.PlainModel, profile: "), (2, "streams: List[bytes], "
                  "files: List[str], he_run_req: "), (3, "files: List[str], he_run_req: "))]
        assert forms == sorted(forms)
        assert "hyper_params: pyorvane._pyorvane_cppwrappers.PlainModelHyperParams = PlainModelHyperParams()" in doc
    assert "he_model: pyorvane._pyorvane_cppwrappers.HeModel" in pv.ModelIoEncoder.__init__.__doc__
    assert "-> Optional[pyorvane._pyorvane_cppwrappers.HeProfile]" in pv.HeModel.compile.__doc__


def test_data_packing_is_opaque():
    assert pv.DataPacking.__doc__ is None
    assert [name for name in vars(pv.DataPacking) if not name.startswith("_")] == []
    with pytest.raises(TypeError, match="has no constructor: "):
        pv.DataPacking()


# ---------------------------------------------------------------- compiling and contexts

def test_compile_returns_a_profile_or_none(tm, capfd):
    plain = make_plain(tm)
    profile = pv.HeModel.compile(plain, requirements())
    assert isinstance(profile, pv.HeProfile) and profile.get_context_name() == "SEAL_CKKS"
    assert isinstance(pv.HeModel.create_context(profile), pv.SealCkksContext)
    capfd.readouterr()
    req = requirements()
    req.set_max_predict_cpu_time(1)
    assert pv.HeModel.compile(plain, req) is None
    assert "Couldn't find any HE profile that meets the HE run requirements" in capfd.readouterr().out
    with pytest.raises(RuntimeError, match="TestLinearPlain has not been initialized yet"):
        pv.HeModel.compile(tm.empty_test_linear_plain(), requirements())


def test_contexts_of_a_model(built, tm, tmp_path):
    plain, profile, he, model = built
    assert model.get_he_context() is he
    assert model.get_created_he_context() is None

    # A one-call form creates the context the model owns; both getters give one Python object.
    path = tmp_path / "model.json"
    path.write_bytes(MODEL_JSON)
    owner = make_plain(tm).get_empty_he_model(he)
    owner.encode_encrypt([str(path)], requirements())
    first = owner.get_he_context()
    assert first is not he and isinstance(first, pv.SealCkksContext)
    assert owner.get_created_he_context() is first
    # The model keeps its context alive.
    del first
    encoder = owner.create_model_io_encoder()
    x = samples(3)
    assert numpy.abs(predicted(owner, encoder, encrypt(encoder, owner.get_he_context(), x)) - expected(x)).max() < (
        TOLERANCE)


# ---------------------------------------------------------------- initialisation

def test_encrypted_and_encoded_weights_predict_as_the_plain_model(tm):
    plain = make_plain(tm)
    for encrypted in (True, False):
        profile = pv.HeModel.compile(plain, requirements(encrypted))
        assert profile.get_is_model_encrypted() == encrypted
        he = pv.HeModel.create_context(profile)
        model = plain.get_empty_he_model(he)
        init = model.encode_encrypt if encrypted else model.encode
        init(plain=plain, profile=profile, inputs=[samples(2)])
        encoder = pv.ModelIoEncoder(model)
        x = samples(5)
        assert numpy.abs(predicted(model, encoder, encrypt(encoder, he, x)) - expected(x)).max() < TOLERANCE
        call = "HeModel.encode_encrypt" if encrypted else "HeModel.encode"
        with pytest.raises(RuntimeError, match="^TestLinear has already been initialized \\(" + call + "\\): a model is "
                           "initialised once, by encode, "
                           r"encode_encrypt or a load; to initialise another, use a new HeModel \(PlainModel.get_empty_he_model\)$"):
            init(plain, profile)


def test_profile_of_the_other_kind_is_refused(tm):
    plain = make_plain(tm)
    # The test model reads as a bound model does ("NeuralNet.encode was called ...").
    for encrypted, method, text in (
            (True, "encode", "TestLinear.encode was called with a profile that indicates an encrypted model."),
            (False, "encode_encrypt", "TestLinear.encode_encrypt was called with a profile that indicates a "
                                      "non-encrypted model.")):
        profile = pv.HeModel.compile(plain, requirements(encrypted))
        model = plain.get_empty_he_model(pv.HeModel.create_context(profile))
        with pytest.raises(RuntimeError) as err:
            getattr(model, method)(plain, profile)
        assert str(err.value).startswith(text)
        with pytest.raises(RuntimeError, match="TestLinear has not been initialized yet"):
            model.get_profile()


def test_a_context_not_made_from_the_profile_is_refused_naming_the_fix(tm):
    """A model built on another model's context named what differed and the compile settings only;
    the refusal now ends with the fix in the calls the user makes, which, applied, is accepted."""
    plain = make_plain(tm)
    profile = pv.HeModel.compile(plain, requirements())
    depth = profile.get_he_config_requirement().multiplication_depth
    other = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(
        profile.get_he_config_requirement().num_slots, depth + 1, 40, 20))
    with pytest.raises(RuntimeError) as err:
        plain.get_empty_he_model(other).encode_encrypt(plain, profile)
    text = str(err.value)
    assert text.startswith("When building TestLinear model, received HE context that does not match the HE profile: "
                           "expecting top chain index of %d, given %d. Be sure to provide HE context" % (depth, depth + 1))
    assert text.endswith(". This context was not made from this profile: make it with "
                         "HeModel.create_context(profile), and the model on it (plain.get_empty_he_model(he))."), text
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = pv.ModelIoEncoder(model)
    x = samples(3)
    assert numpy.abs(predicted(model, encoder, encrypt(encoder, he, x)) - expected(x)).max() < TOLERANCE


@pytest.mark.parametrize("method,encrypted", [("encode_encrypt", True), ("encode", False)])
@pytest.mark.parametrize("form", ["buffers", "files"])
def test_one_call_forms(tm, built, tmp_path, method, encrypted, form):
    he = built[2]
    path = tmp_path / "model.json"
    path.write_bytes(MODEL_JSON)
    model = make_plain(tm).get_empty_he_model(he)
    call = getattr(model, method)
    hp = pv.PlainModelHyperParams()
    if form == "buffers":
        call([MODEL_JSON], ["model.json"], requirements(encrypted), hp, [])
    else:
        call(files=[str(path)], he_run_req=requirements(encrypted))
    assert model.get_created_he_context() is not None
    assert model.get_profile().get_is_model_encrypted() == encrypted
    encoder = model.create_model_io_encoder()
    x = samples(4)
    assert numpy.abs(predicted(model, encoder, encrypt(encoder, model.get_he_context(), x)) - expected(x)).max() < (
        TOLERANCE)

    # The requirements' flag must match the method; checked before any file is read.
    other = make_plain(tm).get_empty_he_model(he)
    with pytest.raises(RuntimeError) as err:
        getattr(other, method)(["/nonexistent/model.json"], requirements(not encrypted))
    other_method = "encode" if encrypted else "encode_encrypt"
    assert str(err.value) == (f"HeModel.{method}: the HeRunRequirements given have model_encrypted {not encrypted}; "
                              f"call {other_method} instead, or set_model_encrypted({encrypted}) on them")
    assert other.get_created_he_context() is None


def test_one_call_form_without_a_fitting_profile(tm, built, capfd):
    model = make_plain(tm).get_empty_he_model(built[2])
    req = requirements()
    req.set_max_predict_cpu_time(1)
    with pytest.raises(RuntimeError, match="^No HE configuration meets the HeRunRequirements given"):
        model.encode_encrypt([MODEL_JSON], ["model.json"], req)
    assert model.get_created_he_context() is None


# ---------------------------------------------------------------- prediction and results

def test_prediction_over_batches(built):
    plain, profile, he, model = built
    encoder = model.create_model_io_encoder()
    x = samples(10)
    data = encrypt(encoder, he, x)
    assert data.get_num_batches() == 3
    res = pv.EncryptedData(he)
    model.predict(res, data)
    assert res.get_num_batches() == 3
    single = encoder.decrypt_decode_output(res)
    listed = encoder.decrypt_decode_outputs(res)
    assert isinstance(listed, list) and len(listed) == 1
    assert single.dtype == numpy.float64 and single.shape == (10, 1)
    assert numpy.array_equal(single, listed[0])
    assert numpy.abs(single - expected(x)).max() < TOLERANCE
    assert numpy.abs(plain.predict([x])[0] - expected(x)).max() < 1e-12

    # One batch: the second holds samples 4-7.
    batch = pv.EncryptedBatch(he)
    model.predict(batch, data.get_batch(1))
    (out,) = encoder.decrypt_decode_outputs(batch)
    assert numpy.abs(out - expected(x[4:8])).max() < TOLERANCE
    # The arrays are new: changing them changes nothing encrypted.
    out[:] = 0
    assert numpy.abs(encoder.decrypt_decode_outputs(batch)[0] - expected(x[4:8])).max() < TOLERANCE


def test_copies_and_the_not_implemented_operations(built):
    model = built[3]
    first = model.get_profile()
    assert first is not model.get_profile()
    first.set_not_secure_mockup()
    assert model.get_profile().get_context_name() == "SEAL_CKKS"
    fit = model.get_fit_hyperparams()
    fit.learning_rate = 7.0
    assert model.get_fit_hyperparams().learning_rate == 0.1
    assert model.get_can_switch_between_predict_fit_modes() is False
    for call, text in (
            (model.decrypt_decode, "TestLinear.decrypt_decode: this model only predicts and holds no trained weights to "
             "decrypt: read its predictions with ModelIoEncoder.decrypt_decode_output. The models that train (Aml, "
             "Arima, LogisticRegression and NeuralNet) decrypt into a plain model with decrypt_decode."),
            (model.get_encrypted_internals, "TestLinear.get_encrypted_internals: this model holds no encrypted weights "
             "to hand out; Aml and LogisticRegression do. Decrypt a trained model with decrypt_decode, or read "
             "predictions with ModelIoEncoder.decrypt_decode_output."),
            (lambda: model.get_plain_model_from_decoded_internals([[1, 2], numpy.zeros(3, numpy.int32)]),
             "TestLinear.get_plain_model_from_decoded_internals: this model has no encrypted weights to rebuild a "
             "plain model from; Aml and LogisticRegression do, from what their get_encrypted_internals gives. "
             "Decrypt a trained model with decrypt_decode instead."),
            (model.switch_to_predict_mode, "switch_to_predict_mode: this model has no training mode to leave; it already predicts, so no "
             "switch is needed."),
            (lambda: model.fit(pv.EncryptedData(model.get_he_context())),
             "TestLinear cannot perform fit-related operations at it is in predict mode.")):
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value).startswith(text)
    with pytest.raises(ValueError, match="could not convert string to float"):
        model.get_plain_model_from_decoded_internals(["abc"])


def test_training(tm):
    # Three samples in one fit batch, which compile prices.
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.fit_hyper_params.fit_batch_size = 3
    plain = tm.empty_test_linear_plain()
    plain.init(hp, [MODEL_JSON], ["model.json"])
    profile = pv.HeModel.compile(plain, requirements())
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    encoder = model.create_model_io_encoder()
    data = pv.EncryptedData(he)
    x = samples(3)
    encoder.encode_encrypt(data, [x, expected(x)])
    model.fit(data)
    trained = model.decrypt_decode()
    assert type(trained) is pv.PlainModel and trained.is_fit_mode()
    with pytest.raises(RuntimeError) as err:
        model.predict(pv.EncryptedData(he), data)
    assert str(err.value).startswith("TestLinear cannot perform predict-related operations at it is in fit mode.")


# ---------------------------------------------------------------- saved models, encoders and data

def test_saved_model_encoder_and_data(built, tmp_path):
    he, model = built[2], built[3]
    x = samples(6)
    loaded = pv.load_he_model(he, model.save_to_buffer())
    assert type(loaded) is pv.HeModel and loaded.get_he_context() is he

    # A client holding the context and the saved encoder only.
    client = pv.load_io_encoder(he, model.create_model_io_encoder().save_to_buffer())
    empty = pv.ModelIoEncoder(he)
    empty.load_from_buffer(client.save_to_buffer())
    data = encrypt(empty, he, x)
    assert numpy.abs(predicted(loaded, client, data) - expected(x)).max() < TOLERANCE

    buf = data.save_to_buffer()
    again = model.load_encrypted_data(buf)
    assert again.get_num_batches() == data.get_num_batches()
    path = tmp_path / "data.bin"
    path.write_bytes(buf)
    from_file = model.load_encrypted_data_from_file(path=str(path))
    assert numpy.abs(predicted(model, client, from_file) - expected(x)).max() < TOLERANCE
    with pytest.raises(RuntimeError, match="^Failed to open file /nonexistent/data.bin"):
        model.load_encrypted_data_from_file("/nonexistent/data.bin")
    with pytest.raises(RuntimeError, match=r"^Buffer holds a saved model encoder \(ModelIoEncoder\), not encrypted data \(EncryptedData\): "):
        model.load_encrypted_data(model.create_model_io_encoder().save_to_buffer())


# ---------------------------------------------------------------- the encoder

def test_encoder_operations(built):
    he, model = built[2], built[3]
    encoder = pv.ModelIoEncoder(he_model=model)
    res = pv.EncryptedData(he)
    with pytest.raises(RuntimeError) as err:
        encoder.encode_encrypt(res, [samples(2), samples(2)])
    assert str(err.value) == ("ModelIoEncoder.encode_encrypt: The model requires 1 input(s), 2 input(s) given: a list "
                              "of input arrays is expected, one per model input ([x] for a model of one input x)")
    encoder.encode_encrypt_random_inputs(res)
    assert res.get_num_batches() == 1
    encoder.encode_encrypt_random_inputs(res, num_batches=3)
    assert res.get_num_batches() == 4
    assert isinstance(encoder.get_data_packing(10), pv.DataPacking)
    # Without the number of samples, a model with a batch dimension refuses alike.
    errors = []
    for call in (encoder.get_data_packing, lambda: encoder.get_data_packing(None)):
        with pytest.raises(RuntimeError) as err:
            call()
        errors.append(str(err.value))
    assert errors[0] == errors[1] and "numElements.has_value()" in errors[0]

    # An encoder built from a context encodes nothing until a saved encoder is loaded.
    with pytest.raises(RuntimeError, match="holds no model encoding"):
        pv.ModelIoEncoder(he).encode_encrypt(pv.EncryptedData(he), [samples(2)])


def test_wrong_argument_types(built):
    he, model = built[2], built[3]
    encoder = model.create_model_io_encoder()
    data = encrypt(encoder, he, samples(2))
    batch = data.get_batch(0)
    buf = data.save_to_buffer()
    calls = [
        lambda: model.predict(pv.EncryptedData(he), batch),
        lambda: model.predict(None, data),
        lambda: model.load_encrypted_data(bytearray(buf)),
        lambda: model.encode_encrypt(["not bytes"], ["model.json"], requirements()),
        lambda: model.encode(("model.json",), requirements(), None),
        lambda: model.get_plain_model_from_decoded_internals((numpy.zeros(2),)),
        lambda: encoder.encode_encrypt_random_inputs(pv.EncryptedData(he), -1),
        lambda: encoder.encode_encrypt_random_inputs(pv.EncryptedData(he), 1.0),
        lambda: encoder.encode_encrypt_random_inputs(pv.EncryptedData(he), numpy.float32(1)),
        lambda: encoder.decrypt_decode_output(batch),
        lambda: encoder.decrypt_decode_outputs(None),
        lambda: encoder.adjust_generic_packing_inputs(pv.EncryptedData(he), [1]),
        lambda: encoder.get_data_packing(1.5),
        lambda: pv.ModelIoEncoder(None),
    ]
    for i, call in enumerate(calls):
        with pytest.raises(TypeError):
            call()
        assert data.get_num_batches() == 1, i


# ---------------------------------------------------------------- a model without a context

def test_model_without_context(tm, built, tmp_path):
    he = built[2]
    model = tm.test_linear_he_without_context()
    data = pv.EncryptedData(he)
    refused = [
        model.get_he_context,
        model.save_to_buffer,
        lambda: model.save_to_file(str(tmp_path / "model.bin")),
        lambda: model.predict(data, data),
        lambda: model.predict(pv.EncryptedBatch(he), pv.EncryptedBatch(he)),
        lambda: model.fit(data),
        model.create_model_io_encoder,
        lambda: pv.ModelIoEncoder(model),
        lambda: model.load_encrypted_data(data.save_to_buffer()),
        lambda: model.encode_encrypt(built[0], built[1]),
    ]
    for i, call in enumerate(refused):
        with pytest.raises(RuntimeError) as err:
            call()
        assert str(err.value) == NO_CONTEXT, i
    assert not (tmp_path / "model.bin").exists()

    # The one-call forms create it.
    model.encode_encrypt([MODEL_JSON], ["model.json"], requirements())
    created = model.get_created_he_context()
    assert model.get_he_context() is created
    encoder = pv.ModelIoEncoder(model)
    x = samples(2)
    assert numpy.abs(predicted(model, encoder, encrypt(encoder, created, x)) - expected(x)).max() < TOLERANCE
    assert len(model.save_to_buffer()) > 0
