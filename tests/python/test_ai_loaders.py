"""The module functions that load saved encrypted models and model input/output encoders."""
import pathlib

import numpy
import pytest

import pyorvane as pv
from conftest import SEAL, seal_only

LOADERS = [("load_he_model", "HeModel"), ("load_io_encoder", "ModelIoEncoder")]


def saved_encrypted_data(he):
    return pv.EncryptedData(he).save_to_buffer()


def test_loaders_registered_in_order():
    names = [name for name in vars(pv._pyorvane_cppwrappers) if name.startswith("load_he_model")
             or name.startswith("load_io_encoder")]
    assert names == ["load_he_model", "load_he_model_from_file", "load_io_encoder", "load_io_encoder_from_file"]
    for name in names:
        assert getattr(pv, name).__doc__


@pytest.mark.parametrize("loader,expected", LOADERS)
def test_other_kind_of_object(mockup, loader, expected, tmp_path):
    buf = saved_encrypted_data(mockup)
    with pytest.raises(RuntimeError) as err:
        getattr(pv, loader)(mockup, buf)
    assert str(err.value) == refusal("Buffer", expected, "EncryptedData", OWN_LOADERS["EncryptedData"])
    path = tmp_path / "data.bin"
    path.write_bytes(buf)
    with pytest.raises(RuntimeError) as err:
        getattr(pv, loader + "_from_file")(context=mockup, file_name=str(path))
    assert str(err.value) == f"{path}: " + refusal("File", expected, "EncryptedData", OWN_LOADERS["EncryptedData"])


@pytest.mark.parametrize("loader,expected", LOADERS + [("load_statistic_output", "StatisticOutput"),
                                                       ("load_ctile", "CTile")])
def test_a_file_of_another_kind_of_object_is_named(mockup, loader, expected, tmp_path):
    # Before, the file forms said which class they found but not in which file.
    path = tmp_path / "tile.bin"
    pv.PTile(mockup).save_to_file(str(path))
    with pytest.raises(RuntimeError) as err:
        getattr(pv, loader + "_from_file")(mockup, str(path))
    assert str(err.value) == f"{path}: " + refusal("File", expected, "PTile", OWN_LOADERS["PTile"])


@pytest.mark.parametrize("loader,_", LOADERS)
def test_buffer_must_be_bytes(mockup, loader, _):
    buf = saved_encrypted_data(mockup)
    for bad in (bytearray(buf), memoryview(buf), buf.decode("latin-1"), None):
        with pytest.raises(TypeError):
            getattr(pv, loader)(mockup, bad)


@pytest.mark.parametrize("loader,_", LOADERS)
def test_context_must_be_given(mockup, loader, _, tmp_path):
    with pytest.raises(TypeError):
        getattr(pv, loader)(None, saved_encrypted_data(mockup))
    with pytest.raises(TypeError):
        getattr(pv, loader + "_from_file")(None, str(tmp_path / "x.bin"))


@pytest.mark.parametrize("loader,_", LOADERS)
def test_missing_file(mockup, loader, _, tmp_path):
    path = str(tmp_path / "missing.bin")
    with pytest.raises(RuntimeError) as err:
        getattr(pv, loader + "_from_file")(mockup, path)
    assert str(err.value).startswith("Failed to open file " + path)


@pytest.mark.parametrize("loader,_", LOADERS)
@pytest.mark.parametrize("buf", [b"", b"not a saved object at all", b"\x00" * 64])
def test_corrupt_buffer(mockup, loader, _, buf):
    with pytest.raises(RuntimeError):
        getattr(pv, loader)(mockup, buf)


# ---------------------------------------------------------------- every saved kind to every loader

FIXTURE = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "classical" / "logistic_regression"

# What a refusal of a saved object given to another loader says of the loader that reads it, by the
# class name in its header: a model given to load_he_context was sent to "the class or loader that
# saved it", encrypted data given to load_he_model named no loader.
FOR_BYTES = " for the bytes that save_to_buffer wrote"
OWN_LOADERS = {
    "HeContext": "load the context with load_he_context_from_file(file_name), or load_he_context(buffer)" + FOR_BYTES,
    "SECRETKEY": "load it into its context with he.load_secret_key_from_file(file_name), or "
                 "he.load_secret_key(buffer) for the bytes that save_secret_key wrote",
    "LogisticRegression": "load the model with load_he_model_from_file(context, file_name), or "
                          "load_he_model(context, buffer)" + FOR_BYTES,
    "ModelIoEncoder": "load the encoder with load_io_encoder_from_file(context, file_name), or "
                      "load_io_encoder(context, buffer)" + FOR_BYTES,
    "CTile": "load the ciphertext with load_ctile_from_file(context, file_name), or load_ctile(context, buffer)"
             + FOR_BYTES,
    "EncryptedData": "load the data with EncryptedData(context).load_from_file(file_name), or "
                     "load_encrypted_data(context, buffer)" + FOR_BYTES,
    "CTileTensor": "load it into a new CTileTensor object with its load_from_file(file_name), or "
                   "load_from_buffer(buffer)" + FOR_BYTES,
    "PTile": "load it into a new PTile object with its load_from_file(file_name), or load_from_buffer(buffer)"
             + FOR_BYTES,
    "Crf": "load it into a new Crf object with its load_from_file(file_name), or load_from_buffer(buffer)" + FOR_BYTES,
    "LinearRegressionEstimator": "load it into a new LinearRegressionEstimator(context) with its "
                                 "load_from_buffer(buffer)" + FOR_BYTES,
    "StatisticOutputs": "load the output with load_statistic_output_from_file(context, file_name), or "
                        "load_statistic_output(context, buffer)" + FOR_BYTES,
}
# How a refusal names a saved kind, by the class name in its header: in the user's words, with the
# module's class where the words leave it unsaid (it said "SECRETKEY", "StatisticOutputs",
# "LogisticRegression"). A saved LogisticRegression is either kind: its header does not tell which.
KIND_NAMES = {"HeContext": ("an", "HE context"), "SECRETKEY": ("a", "secret key"), "HeModel": ("a", "model"),
              "LogisticRegression": ("a", "logistic-regression model (linear regression when its activation is NONE)"),
              "KMeans": ("a", "k-means model"),
              "ModelIoEncoder": ("a", "model encoder (ModelIoEncoder)"), "CTile": ("a", "ciphertext (CTile)"),
              "EncryptedData": ("", "encrypted data (EncryptedData)"),
              "CTileTensor": ("an", "encrypted tile tensor (CTileTensor)"), "PTile": ("a", "plaintext tile (PTile)"),
              "Crf": ("a", "completely random forest (Crf)"),
              "LinearRegressionEstimator": ("a", "linear-regression estimator (LinearRegressionEstimator)"),
              "StatisticOutput": ("a", "statistics output (StatisticOutput)"),
              "StatisticOutputs": ("the", "outputs of several statistics (StatisticOutput, from "
                                          "StatisticsCalculator.compute)")}


def kind_name(class_name):
    """What a loader expected: "a ciphertext (CTile)"."""
    article, noun = KIND_NAMES[class_name]
    return f"{article} {noun}" if article else noun


def saved_kind(class_name):
    """What a buffer or file holds: "a saved k-means model"."""
    article, noun = KIND_NAMES[class_name]
    return {"": "", "the": "the "}.get(article, "a ") + "saved " + noun


def refusal(source, expects, found, own):
    """Every loader's refusal of a saved object of another kind, in one style: what the buffer or file
    holds, what was expected, and the call that loads what it holds."""
    return f"{source} holds {saved_kind(found)}, not {kind_name(expects)}: {own}."


def model_of(he):
    """The compiled model of the context of saved_kinds, loaded back."""
    return pv.load_he_model(he, SAVED_MODELS[id(he)])


SAVED_MODELS = {}


def forest(he):
    crf = pv.Crf(he)
    crf.set_hyper_params(1, 1, [{0, 1}], [], 3)
    return crf


@pytest.fixture(scope="module")
def saved_kinds(cost_file):
    """A context of a compiled model, and the saved bytes of each kind: (class name in the header,
    bytes) by kind."""
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [(FIXTURE / "logistic_regression.json").read_bytes()],
                                 ["logistic_regression.json"])
    req = pv.HeRunRequirements()
    req.set_he_context_options([SEAL])
    req.set_not_secure()
    req.optimize_for_batch_size(16)
    profile = pv.HeModel.compile(plain, req)
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    tile = pv.Encoder(he).encode_encrypt(1.5)
    SAVED_MODELS[id(he)] = model.save_to_buffer()
    kinds = {
        "context": ("HeContext", he.save_to_buffer()),
        "secret key": ("SECRETKEY", he.save_secret_key()),
        "model": ("LogisticRegression", model.save_to_buffer()),
        "encoder": ("ModelIoEncoder", pv.ModelIoEncoder(model).save_to_buffer()),
        "ciphertext": ("CTile", tile.save_to_buffer()),
        "encrypted data": ("EncryptedData", pv.EncryptedData(he).save_to_buffer()),
        "tile tensor": ("CTileTensor", pv.TTEncoder(he).encode_encrypt(pv.TTShape([2, 256]), [[1.0, 2.0]]).save_to_buffer()),
        "plain tile": ("PTile", pv.PTile(he).save_to_buffer()),
        "forest": ("Crf", forest(he).save_to_buffer()),
        "estimator": ("LinearRegressionEstimator", pv.LinearRegressionEstimator(he).save_to_buffer()),
    }
    return he, kinds


# (loader, what it reads: the kind whose bytes it takes, the class its refusals expect, and how it
# loads from bytes and from a file given the context)
LOADER_ROWS = [
    ("load_he_context", "context", "HeContext",
     lambda he, data: pv.load_he_context(data), lambda he, path: pv.load_he_context_from_file(path)),
    ("load_secret_key", "secret key", "SECRETKEY",
     lambda he, data: pv.load_he_context(he.save_to_buffer()).load_secret_key(data),
     lambda he, path: pv.load_he_context(he.save_to_buffer()).load_secret_key_from_file(path)),
    ("load_he_model", "model", "HeModel", pv.load_he_model, pv.load_he_model_from_file),
    ("load_io_encoder", "encoder", "ModelIoEncoder", pv.load_io_encoder, pv.load_io_encoder_from_file),
    ("load_ctile", "ciphertext", "CTile", pv.load_ctile, pv.load_ctile_from_file),
    ("load_statistic_output", None, "StatisticOutput", pv.load_statistic_output, pv.load_statistic_output_from_file),
    ("load_encrypted_data", "encrypted data", "EncryptedData", pv.load_encrypted_data,
     lambda he, path: model_of(he).load_encrypted_data_from_file(path)),
    ("tile_tensor_load", "tile tensor", "CTileTensor", lambda he, data: pv.CTileTensor(he).load_from_buffer(data),
     lambda he, path: pv.CTileTensor(he).load_from_file(path)),
    ("forest_load", "forest", "Crf", lambda he, data: pv.Crf(he).load_from_buffer(data),
     lambda he, path: pv.Crf(he).load_from_file(path)),
    # The estimator is loaded from bytes alone.
    ("estimator_load", "estimator", "LinearRegressionEstimator",
     lambda he, data: pv.LinearRegressionEstimator(he).load_from_buffer(data), None),
]
# The loaders that read into an object of the class they expect, checking the header's class name.
OBJECT_LOADERS = ("load_he_context", "load_secret_key", "tile_tensor_load", "forest_load", "estimator_load")


def expected_refusal(loader, expects, found, source):
    """The refusal of a loader of the class expects given a saved object of the class found, read from
    source ("File" or "Buffer"). The loaders read in three styles: "Loading failed due to a mismatching
    class name field. Expecting: ... Received: ...", "Expected input to contain an object of type ...
    Instead found ..." and "Buffer contains a saved ..."."""
    return refusal(source, expects, found, OWN_LOADERS[found])


@seal_only
@pytest.mark.parametrize("loader,reads,expects,from_bytes,from_file", LOADER_ROWS, ids=[row[0] for row in LOADER_ROWS])
def test_every_saved_kind_given_to_another_loader_names_what_it_is(saved_kinds, tmp_path, loader, reads, expects,
                                                                   from_bytes, from_file):
    """A saved context given to load_he_model used to be called an object that no loader of this
    library reads; every saved kind is named with the Python call that reads it."""
    he, kinds = saved_kinds
    for kind, (found, data) in kinds.items():
        if kind == reads:
            continue
        with pytest.raises(RuntimeError) as err:
            from_bytes(he, data)
        assert str(err.value) == expected_refusal(loader, expects, found, "Buffer"), kind
        if from_file is None:
            continue
        path = tmp_path / (kind.replace(" ", "_") + ".bin")
        path.write_bytes(data)
        with pytest.raises(RuntimeError) as err:
            from_file(he, str(path))
        assert str(err.value) == f"{path}: {expected_refusal(loader, expects, found, 'File')}", kind
    # The loader takes its own kind.
    if reads is not None:
        from_bytes(he, kinds[reads][1])


def test_the_results_of_a_statistics_calculator_given_to_another_loader_are_named_in_the_modules_words(tmp_path):
    """A calculator's results given to load_he_model were "Instead found StatisticOutputs", a class the
    module does not have."""
    from test_saved_forms import statistics_chunk
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(16, 24, 40, 10))
    chunk = statistics_chunk(he, str(tmp_path))
    calc = pv.StatisticsCalculator(he, {"simpleStats": {}, "heatmap": {}})
    calc.set_metadata(chunk.get_metadata())
    calc.add_data(chunk.get_data())
    data = calc.compute().save_to_buffer()
    with pytest.raises(RuntimeError) as err:
        pv.load_he_model(he, data)
    assert str(err.value) == expected_refusal("load_he_model", "HeModel", "StatisticOutputs", "Buffer")
    with pytest.raises(RuntimeError) as err:
        pv.CTileTensor(he).load_from_buffer(data)
    assert str(err.value) == expected_refusal("tile_tensor_load", "CTileTensor", "StatisticOutputs", "Buffer")
    assert pv.load_statistic_output(he, data).save_to_buffer() == data


@seal_only
def test_a_saved_k_means_model_given_to_another_loader_is_named_in_the_users_words(cost_file, tmp_path):
    """A k-means model given to a tile tensor's or a context's loader read "Loading failed due to a
    mismatching class name field. Expecting: CTileTensor. Received: KMeans"; to load_ctile, "Expected
    input to contain an object of type CTile. Instead found KMeans"."""
    plain = pv.KMeansPlain()
    plain.set_centroids(numpy.array([[0.0, 0.0], [1.0, 1.0]]))
    req = pv.HeRunRequirements()
    req.set_he_context_options([SEAL])
    req.set_not_secure()
    req.optimize_for_batch_size(4)
    profile = pv.HeModel.compile(plain, req)
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    data = model.save_to_buffer()
    path = tmp_path / "kmeans.bin"
    path.write_bytes(data)
    own = OWN_LOADERS["LogisticRegression"]
    for expects, from_bytes, from_file in [
            ("CTileTensor", lambda: pv.CTileTensor(he).load_from_buffer(data),
             lambda: pv.CTileTensor(he).load_from_file(str(path))),
            ("HeContext", lambda: pv.load_he_context(data), lambda: pv.load_he_context_from_file(str(path))),
            ("CTile", lambda: pv.load_ctile(he, data), lambda: pv.load_ctile_from_file(he, str(path))),
            ("ModelIoEncoder", lambda: pv.load_io_encoder(he, data), lambda: pv.load_io_encoder_from_file(he, str(path)))]:
        with pytest.raises(RuntimeError) as err:
            from_bytes()
        assert str(err.value) == refusal("Buffer", expects, "KMeans", own), expects
        assert str(err.value).startswith("Buffer holds a saved k-means model, not "), expects
        with pytest.raises(RuntimeError) as err:
            from_file()
        assert str(err.value) == f"{path}: " + refusal("File", expects, "KMeans", own), expects
    assert type(pv.load_he_model(he, data)) is pv.KMeans


@seal_only
def test_a_saved_linear_regression_is_not_called_a_logistic_regression_alone(trainable_linear_model):
    """A trainable linear model (activation NONE) saves the class LogisticRegression, and the refusals
    of its saved form called it "a saved logistic regression model" and "LogisticRegression" alone.
    Where only the header is read they name either kind."""
    _, model, he = trainable_linear_model
    data = model.save_to_buffer()
    either = "logistic-regression model (linear regression when its activation is NONE)"
    with pytest.raises(RuntimeError) as err:
        pv.load_ctile(he, data)
    assert str(err.value) == refusal("Buffer", "CTile", "LogisticRegression", OWN_LOADERS["LogisticRegression"])
    assert str(err.value).startswith(f"Buffer holds a saved {either}, not a ciphertext (CTile): ")
    with pytest.raises(RuntimeError) as err:
        pv.load_he_model(he, data + b"\x00")
    assert str(err.value).startswith("LogisticRegression (a logistic-regression model, or a linear-regression model "
                                     "when its activation is NONE): the saved form is damaged (1 byte follows its end")
    assert pv.load_he_model(he, data).save_to_buffer() == data
