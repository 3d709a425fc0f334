"""Refusals a Python user meets, read as such: one row per case, the exception type, the words
that must be there (the argument or key, the value, the fix) and no C++ name, implementation
class or source path in the text."""
import json
import os
import pathlib
import re
import tempfile

import numpy as np
import pytest

import pyorvane as pv
from conftest import MOCKUP, NN_FIXTURES
from predict_flow import encrypted_on_profile
from test_psi import aggregator_contexts, manager as psi_manager

pytestmark = pytest.mark.usefixtures("cost_file")

CLASSICAL = pathlib.Path(__file__).resolve().parents[2] / "tests" / "fixtures" / "classical"
# A C++ member, a count in the wrong number, or the reason of a model family that was not meant.
FORBIDDEN = ["::", "Impl", ".cpp", ".h:", "Assertion", "basic_extents", "hyperParams", " 1 batches", "(ArimaPlain) ***",
             "(AmlPlain) ***"]
# FORBIDDEN less the model factory's section headings, for refusals that name a family on purpose.
NO_CPP_NAME = [w for w in FORBIDDEN if "***" not in w]


def assert_refused(call, kind, words, forbidden=FORBIDDEN):
    """Calls call, which must raise kind with every one of words in its text and none of forbidden;
    returns the text."""
    with pytest.raises(kind) as info:
        call()
    text = str(info.value)
    for word in words:
        assert word in text, (word, text)
    for word in forbidden:
        assert word not in text, (word, text)
    return text


# A C++ spelling that a refusal must not show: a scope or a lowerCamel identifier ("getSlice").
CPP_IDENTIFIER = re.compile(r"::|\b[a-z]+[A-Z][A-Za-z0-9]*\b")


def assert_no_cpp_name(text, own=()):
    """text, less the user's own words in own and the quoted keys of a file ("numberOfEpochs"), shows
    no C++ scope or lowerCamel name."""
    for word in own:
        text = text.replace(word, "")
    text = re.sub(r'"[A-Za-z_]+"', "", text)
    assert not CPP_IDENTIFIER.findall(text), (CPP_IDENTIFIER.findall(text), text)


def lr_file(tmp_path, document):
    path = tmp_path / "lr.json"
    path.write_text(json.dumps(document))
    return lambda: pv.LogisticRegressionPlain().init_from_files(pv.PlainModelHyperParams(), [str(path)])


def lr_plain(tmp_path):
    return pv.PlainModel.create(pv.PlainModelHyperParams(),
                                [lr_file_path(tmp_path, {"coef_": [[1.0, 2.0, 3.0]], "intercept_": [0.5]})])


def lr_file_path(tmp_path, document):
    path = tmp_path / "plain.json"
    path.write_text(json.dumps(document))
    return str(path)


def compiled_model(fixture, trainable=True):
    """A fixture model compiled for a small insecure profile and encrypted on the mockup."""
    model, he, _, _ = compiled_with_plain(fixture, trainable)
    return model, he


def compiled_with_plain(fixture, trainable=True):
    """compiled_model's model and context, with its plain model and profile."""
    hyper = pv.PlainModelHyperParams()
    hyper.trainable = trainable
    # The tree fixture has thresholds beyond 10, which only stored thresholds compare.
    hyper.store_thresholds = fixture.startswith("trees/")
    plain = pv.PlainModel.create(hyper, [str(CLASSICAL / fixture)])
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.optimize_for_batch_size(4)
    profile = pv.HeModel.compile(plain, req)
    profile.set_not_secure_mockup()
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return model, he, plain, profile


def small_seal():
    return pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(256, 4, 40, 10))


def kmeans_model():
    """The k-means fixture compiled and encrypted as compiled_model does, with its plain model and profile."""
    return compiled_with_plain("kmeans/centroids.csv", trainable=False)


def encrypted_twice():
    model, _, plain, profile = kmeans_model()
    return lambda: model.encode_encrypt(plain, profile)


def predicted_on_another_context(which):
    """A prediction whose inputs (or result) are of a context the model was not created on."""
    model, he, _, _ = kmeans_model()
    other_model, other, _, _ = kmeans_model()
    samples = np.loadtxt(CLASSICAL / "kmeans" / "samples.csv", delimiter=",", ndmin=2)[:4]
    own, foreign = pv.EncryptedData(he), pv.EncryptedData(other)
    pv.ModelIoEncoder(model).encode_encrypt(own, [samples])
    if which == "encoder":
        return lambda: pv.ModelIoEncoder(model).encode_encrypt(foreign, [samples])
    if which == "inputs":
        pv.ModelIoEncoder(other_model).encode_encrypt(foreign, [samples])
        return lambda: model.predict(pv.EncryptedData(he), foreign)
    return lambda: model.predict(foreign, own)


def predicted_into_its_inputs(form):
    """A prediction whose result is its inputs' own object (an EncryptedData, or one of its batches)."""
    model, he, _, _ = kmeans_model()
    samples = np.loadtxt(CLASSICAL / "kmeans" / "samples.csv", delimiter=",", ndmin=2)[:4]
    data = pv.EncryptedData(he)
    pv.ModelIoEncoder(model).encode_encrypt(data, [samples])
    both = data if form == "data" else data.get_batch(0)
    return lambda: model.predict(both, both)


def calculator_data_before_metadata(tmp_path):
    he = small_seal()
    path = tmp_path / "t.csv"
    np.savetxt(path, np.random.default_rng(0).normal(0, 1, (20, 3)), delimiter=",", header="a,b,c", comments="")
    data = pv.AnalysisData(he)
    data.encode_encrypt(pv.AnalysisDataPlain(str(path)))
    return lambda: pv.StatisticsCalculator(he, {"simpleStats": {}}).add_data(data)


def kmeans_encoder_with(value, reshape=lambda samples: samples):
    """Encrypts the k-means fixture's samples with sample 2, feature 0 set to value, reshaped."""
    model, he = compiled_model("kmeans/centroids.csv", trainable=False)
    samples = np.loadtxt(CLASSICAL / "kmeans" / "samples.csv", delimiter=",", ndmin=2)[:4].copy()
    samples[2, 0] = value
    return lambda: pv.ModelIoEncoder(model).encode_encrypt(pv.EncryptedData(he), [reshape(samples)])


def mockup_context():
    return pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(16, 6, 40, 20))


def level_short():
    he = mockup_context()
    shape = pv.TTShape([1, 16])
    shape.set_original_sizes([4, 16])
    x = pv.TTEncoder(he).encode_encrypt(shape, np.full((4, 16), 0.5), 1)
    return lambda: x.multiply_over_dim(0)


def tt_encode(values):
    he = mockup_context()
    return lambda: pv.TTEncoder(he).encode_encrypt(pv.TTShape([4, 4]), values)


def table_csv(tmp_path, text, name="t.csv"):
    path = tmp_path / name
    path.write_text(text)
    return lambda: pv.Table(mockup_context(), str(path))


def multi_party_context(participant):
    config = pv.MultiPartyConfig()
    config.participant_id, config.key_owners_ids, config.initiator_id, config.aggregator_id = participant, [1, 2], 1, 2
    req = pv.HeConfigRequirement.insecure(4, 3, 20, 10)
    req.set_multi_party_config(config)
    return pv.HeContext.create(MOCKUP, req)


def empty_decrypt_input():
    he = multi_party_context(1)
    protocol = pv.DecryptProtocol(he)
    protocol.set_plaintext_aggregator_id(2)
    return lambda: protocol.set_input(pv.CTile(he))


def psi_width_mismatch():
    contexts = aggregator_contexts(psi=(16, 10), fl=(16, 10))
    table = psi_manager(contexts, rts_id=2, uid_bits=16).insert_to_hash()
    return lambda: psi_manager(contexts, uid_bits=32).generate_indicator_vector(2, table)


def unknown_linkage_field():
    fields = ["first", "last", "city"]
    config = pv.RecordLinkageConfig()
    config.set_records_fields(fields, "first")
    config.set_num_bands_and_size_bands(4, 2)
    wider = pv.RecordLinkageConfig()
    wider.set_records_fields(fields + ["zip"], "first")
    rule = pv.RecordLinkageRule(wider)
    rule.set_field("zip", pv.RL_RULE_EQUAL)
    return lambda: pv.RecordLinkageManager(config).set_current_rule(rule)


def seal_out_of_levels():
    he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(16, 1, 30, 10))
    tile = pv.Encoder(he).encode_encrypt(np.ones(16), 0)
    return lambda: tile.multiply(tile)


def damaged_aes_key():
    req = pv.HeConfigRequirement.insecure(2048, 8, 10, 40)
    req.bootstrappable = True
    key = pv.AesKey(pv.HeContext.create(MOCKUP, req))
    return lambda: key.load_from_buffer(b"\0" * 64)


def network_fit_in_predict_mode():
    mlp = CLASSICAL.parent / "nn" / "plain_mlp.onnx"
    plain = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(mlp)])
    return lambda: plain.fit([np.ones((2, 2))])


def crf_model():
    crf = pv.Crf(pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(64, 6, 40, 10)))
    crf.set_hyper_params(2, 2, [], [{0, 1, 2}], 1)
    return crf


def wide_product_over_dim():
    he = mockup_context()
    x = pv.TTEncoder(he).encode_encrypt(pv.TTShape([4, 4]), np.ones((4, 4)))
    return lambda: x.multiply_over_dim(0)


def lr_training_hyper_params(**fit):
    """A logistic regression to train on 3 features, with the fit settings given."""
    hp = pv.PlainModelHyperParams()
    hp.trainable, hp.number_of_features = True, 3
    for name, value in fit.items():
        setattr(hp.fit_hyper_params, name, value)
    return hp


def fit_setting(name, value):
    return lambda fit=pv.PlainModelHyperParams().fit_hyper_params: setattr(fit, name, value)


def written(path, text):
    path.write_text(text)
    return path


def plain_create(files, **fields):
    """PlainModel.create of the files with the hyper-parameters given by name."""
    hp = pv.PlainModelHyperParams()
    for name, value in fields.items():
        setattr(hp, name, value)
    return lambda: pv.PlainModel.create(hp, [str(f) for f in files])


def lr_training_create(learning_rate):
    hp = lr_training_hyper_params(fit_batch_size=4)
    hp.fit_hyper_params.learning_rate = learning_rate
    return lambda: pv.PlainModel.create(hp, [])


def lr_fit_in_wrong_batches():
    plain = pv.PlainModel.create(lr_training_hyper_params(fit_batch_size=2, number_of_iterations=3), [])
    return lambda: plain.fit([np.zeros((4, 3)), np.zeros((4, 1))])


def loading_over_data():
    he = mockup_context()
    encoder = pv.TTEncoder(he)
    batch = pv.EncryptedBatch(he)
    batch.add_item(encoder.encode_encrypt(pv.TTShape([4, 4]), np.ones((4, 4))))
    data = pv.EncryptedData(he)
    data.add_batch(batch)
    return lambda: data.load_from_buffer(data.save_to_buffer())


# (case, the call maker (given tmp_path), the exception type, the words the text must hold)
ROWS = [
    ("logistic regression json without intercept_",
     lambda t: lr_file(t, {"coef_": [[1, 2]]}), (RuntimeError, ValueError),
     ['"intercept_"', "m.intercept_", "beside its coef_"]),
    ("intercept_ written as text", lambda t: lr_file(t, {"coef_": [[1, 2]], "intercept_": "0.5"}),
     (RuntimeError, ValueError), ['"intercept_" holds the text "0.5"', "without quotes"]),
    ("a weight written as text", lambda t: lr_file(t, {"coef_": [[1, "0.5"]], "intercept_": [0.1]}),
     (RuntimeError, ValueError), ['"coef_"[0][1] holds the text "0.5"', "without quotes"]),
    ("an array of text to encrypt", lambda t: tt_encode(np.array([["0.5"] * 4] * 4)), ValueError,
     ["TTEncoder.encode_encrypt: vals holds the text '0.5' at flat index 0", "<U3", "np.asarray(x, dtype=float)"]),
    ("a list holding text to encrypt", lambda t: tt_encode([[0.5] * 4] * 3 + [[0.5, 0.5, "1", 0.5]]), ValueError,
     ["TTEncoder.encode_encrypt: vals holds the text '1' at [3][2]", "not strings"]),
    ("text to predict", lambda t: (lambda m=lr_plain(t): m.predict([np.ones((2, 3)), [["0.5", "1", "2"]]])),
     ValueError, ["PlainModel.predict: input 1 holds the text '0.5' at [0][0]", "not strings"]),
    ("a ragged list to predict", lambda t: (lambda m=lr_plain(t): m.predict([[[0.5, 1, 2], [0.5, 1]]])), TypeError,
     ["PlainModel.predict: input 0 is ragged: its row 1 holds 2 values where row 0 holds 3 values",
      "give rows of equal length"]),
    ("a ragged nest of rows to encrypt", lambda t: tt_encode([[[0.5, 1], [0.5, 1]], [[0.5, 1], [0.5]]]), TypeError,
     ["TTEncoder.encode_encrypt: vals is ragged: its row [1][1] holds 1 value where row [1][0] holds 2 values"]),
    ("a 1-D x to predict", lambda t: (lambda m=lr_plain(t): m.predict([np.ones(3)])), ValueError,
     ["shape [3]", "[samples, 3]", "reshape it, x.reshape(1, -1) for one sample"]),
    ("a 1-D x of two samples to predict", lambda t: (lambda m=lr_plain(t): m.predict([np.ones(6)])), ValueError,
     ["shape [6]", "[samples, 3]", "reshape it, x.reshape(-1, 3) for 2 samples of 3 features"]),
    ("a 1-D x of no whole sample to predict", lambda t: (lambda m=lr_plain(t): m.predict([np.ones(4)])), ValueError,
     ["shape [4]", "its length 4 is not a multiple of the model's 3 features", "so no reshape fits",
      "give each sample's 3 features as one row"]),
    ("number_of_classes on a two-class logistic file",
     lambda t: plain_create([lr_file_path(t, {"coef_": [[1.0, 2.0]], "intercept_": [0.5]})], number_of_classes=5),
     RuntimeError, ["number_of_classes is set to 5", "this logistic-regression model classifies 2 classes",
                    'one row of "coef_"', "Leave number_of_classes unset", "one two-class model per class"]),
    ("one level short", lambda t: level_short(), ValueError,
     ["CTileTensor.multiply_over_dim needs 2 levels", "chain index 1", "larger multiplication depth"]),
    ("an empty tile", lambda t: (lambda he=mockup_context(): pv.CTile(he).square()), ValueError,
     ["CTile.square", "the tile is empty", "Encoder.encode_encrypt"]),
    ("a sample that cannot be encrypted", lambda t: kmeans_encoder_with(np.nan), ValueError,
     ["ModelIoEncoder.encode_encrypt", "input 0, sample 2", "nan"]),
    ("no sample to encrypt", lambda t: kmeans_encoder_with(0.5, lambda x: x[:0]), ValueError,
     ["ModelIoEncoder.encode_encrypt", "input 0 has shape (0, ", "give at least one"]),
    ("a feature missing", lambda t: kmeans_encoder_with(0.5, lambda x: x[:, 1:]), ValueError,
     ["The input has shape [4,", "where the model expects [samples,", "the same features"]),
    ("complex values to encrypt", lambda t: kmeans_encoder_with(0.5, lambda x: x + 1j), ValueError,
     ["ModelIoEncoder.encode_encrypt: input 0 is an array of dtype complex128", "imaginary parts would be dropped",
      "x.real"]),
    ("a function the backend lacks",
     lambda t: (lambda he=mockup_context(): pv.NativeFunctionEvaluator(he).power_in_place(
         pv.Encoder(he).encode_encrypt(np.ones(16)), 2)), RuntimeError,
     ["NativeFunctionEvaluator.power_in_place", "TTFunctionEvaluator.pow_in_place"]),
    # One refusal of each area, whose text named C++ members or internal classes before
    # ("Table::sumQuery - ...", "AbstractDecryptProtocol::setInput - input is empty", ...).
    # A header and no row gave a table whose every query refused ("Table.sum_query: ... no field rows").
    ("a CSV file of a header and no row", lambda t: table_csv(t, "age:NUM,score:NUM\n"), RuntimeError,
     ["Illegal CSV file: the file holds the header (line 1) and no row of values",
      "add the rows of data under the header"]),
    ("a CSV cell that is no number", lambda t: table_csv(t, "age:NUM\nx1\n"), ValueError,
     ["line 2, column 1", '"x1" is not a number']),
    ("a product over a wide dimension", lambda t: wide_product_over_dim(), RuntimeError,
     ["CTileTensor.multiply_over_dim: dim to multiply over must be of width 1"]),
    ("one_hot of one value",
     lambda t: (lambda he=mockup_context(): pv.FunctionEvaluator(he).one_hot(pv.Encoder(he).encode_encrypt(np.zeros(16)),
                                                                             [1.0])), ValueError,
     ["FunctionEvaluator.one_hot requires at least two possible values, got 1"]),
    ("decrypting an empty tile jointly", lambda t: empty_decrypt_input(), ValueError, ["Input is empty"]),
    ("PSI tables of two UID widths", lambda t: psi_width_mismatch(), ValueError,
     ["RtsPsiManager.generate_indicator_vector: the hash table of party 2 holds UIDs of 16 bits", "same uid_bits"]),
    ("a linkage rule on an unknown field", lambda t: unknown_linkage_field(), ValueError,
     ["RecordLinkageManager.set_current_rule: the rule names the field 'zip'"]),
    ("a SEAL_CKKS product out of levels", lambda t: seal_out_of_levels(), ValueError,
     ["CTile.multiply needs 1 level", "chain index 0", "larger multiplication depth"]),
    ("a damaged AES key", lambda t: damaged_aes_key(), RuntimeError, ["AesKey: Input file is corrupt"]),
    ("fitting a network made for predict", lambda t: network_fit_in_predict_mode(), RuntimeError,
     ["The neural-network model cannot perform fit-related operations", '"trainable" flag']),
    ("a forest's samples of the wrong shape",
     lambda t: (lambda crf=crf_model(): crf.encode_encrypt_input(np.ones((4, 2)), np.ones((4, 1)))), ValueError,
     ["x_train is expected to be of shape [n, ", "[4,2]"]),
    ("more values than slots",
     lambda t: (lambda he=mockup_context(): pv.Encoder(he).encode_encrypt(np.ones(17))), ValueError,
     ["17 values for 16 slots", "give at most 16 values per ciphertext", "use a context with more slots",
      "TTEncoder"]),
    ("no field names for linkage", lambda t: (lambda: pv.RecordLinkageConfig().set_records_fields([], "a")),
     RuntimeError, ["set_records_fields", "fields_names is an empty list"]),
    ("a linkage name field not among the fields",
     lambda t: (lambda: pv.RecordLinkageConfig().set_records_fields(["a", "b"], "c")), RuntimeError,
     ["set_records_fields", "name_field_name 'c'", "give one of them"]),
    ("a statistic parameter of the wrong kind",
     lambda t: (lambda: pv.StatisticsCalculator(mockup_context(), {"histogram": {"bins": "ten"}})), RuntimeError,
     ['histogram parameter "bins" holds "ten", a str', "give a whole number such as 4, without quotes"]),
    ("an unknown statistic parameter",
     lambda t: (lambda: pv.StatisticsCalculator(mockup_context(), {"histogram": {"binz": 3}})), ValueError,
     ['takes no parameter "binz"', "its parameters are bins, frep, grep"]),
    ("a PSI UID width of 65",
     lambda t: (lambda: psi_manager(aggregator_contexts(psi=(16, 10), fl=(16, 10)), uid_bits=65)), ValueError,
     ["uid_bits is 65", "[1, 64]"]),
    # Logistic-regression training settings, named as Python sets them.
    ("an infinite learning rate", lambda t: lr_training_create(float("inf")), RuntimeError,
     ["PlainModel.create: the learning rate", "learning_rate", "inf", "Set a positive one"]),
    ("a negative learning rate", lambda t: lr_training_create(-0.1), RuntimeError,
     ["PlainModel.create: the learning rate", "-0.1", "Set a positive one"]),
    ("negative epochs", lambda t: fit_setting("number_of_epochs", -1), ValueError,
     ["fit_hyper_params.number_of_epochs", "at least 0, -1 given"]),
    ("fit batch size 0", lambda t: fit_setting("fit_batch_size", 0), ValueError,
     ["fit_hyper_params.fit_batch_size", "must be positive", "0 given"]),
    ("iterations without a fit batch size",
     lambda t: (lambda: pv.PlainModel.create(lr_training_hyper_params(number_of_iterations=2), [])), RuntimeError,
     ["fit_hyper_params.number_of_iterations is set to 2", "set fit_batch_size too"]),
    ("a plain fit in other batches", lambda t: lr_fit_in_wrong_batches(), RuntimeError,
     ["PlainModel.fit: the training data is divided into 2 batches", "number_of_iterations, the batches of one "
      "epoch, is 3", "Give 6 samples (3 batches of fit_batch_size 2)", "set number_of_iterations to 2"]),
    ("loading over data", lambda t: loading_over_data(), RuntimeError,
     ["holds 1 batch:", "load into a new EncryptedData"]),
    # PlainModel.create: the files as given, each section named by the family, reasons in words.
    ("k-means sizes next to a centroid file",
     lambda t: plain_create([written(t / 'Sales "q1".csv', "1,2\n3,4\n")], num_centers=4), RuntimeError,
     ['Sales "q1".csv: k-means takes its sizes from the centroid file', "num_centers is 4",
      "leave number_of_features and num_centers at -1 and init_random_weights False"]),
    ("random k-means without its sizes", lambda t: plain_create([], init_random_weights=True, num_centers=2),
     RuntimeError, ["k-means without a centroid file makes random centroids", "number_of_features is -1",
                    "set them, or give a CSV file of centroids"]),
    ("a tree's bin size 0", lambda t: plain_create([CLASSICAL / "trees" / "tree_depth2.json"], features_bin_size=0),
     RuntimeError, ["A decision tree needs features_bin_size of 1 or more, 0 given",
                    "set it to 1 or more"]),
    ("two tree files", lambda t: plain_create([CLASSICAL / "trees" / "tree_depth2.json"] * 2), RuntimeError,
     ["A decision tree is read from exactly one JSON file, 2 were given: give one file"]),
    ("an XGBoost bin size 0",
     lambda t: plain_create([CLASSICAL / "xgboost" / "binary.json"], features_bin_size=0), RuntimeError,
     ["An XGBoost model needs features_bin_size of 1 or more, 0 given"]),
    # Hyper-parameters named as Python sets them, with the JSON key and the fix.
    ("number_of_features below -1", lambda t: (lambda hp=pv.PlainModelHyperParams(): setattr(
        hp, "number_of_features", -5)), ValueError,
     ['number_of_features ("numberOfFeatures" in a JSON file) must be at least -1', "-5 given",
      "set it to -1 or more"]),
    ("number_of_classes below 0", lambda t: (lambda hp=pv.PlainModelHyperParams(): setattr(
        hp, "number_of_classes", -2)), ValueError,
     ['number_of_classes ("numberOfClasses" in a JSON file) must be at least 0', "-2 given", "set it to 0 or more"]),
    ("a JSON file of too many epochs",
     lambda t: (lambda hp=pv.PlainModelHyperParams(): hp.load_from_buffer(b'{"numberOfEpochs": 2000000000}')),
     ValueError, ['fit_hyper_params.number_of_epochs ("numberOfEpochs" in a JSON file) must be at most',
                  "2000000000 given", "or less"]),
]


@pytest.mark.parametrize("case, make, error, words", ROWS, ids=[r[0] for r in ROWS])
def test_a_refusal_names_the_argument_the_value_and_the_fix(tmp_path, case, make, error, words):
    # A 1-D input is told only the reshapes that fit the model's features.
    text = assert_refused(make(tmp_path), error, words, FORBIDDEN + (["x.reshape(-1, 1)"] if "[samples, 3]" in words
                                                                     else []))
    assert_no_cpp_name(text)
    # Nothing left over where a name was dropped.
    assert text == text.strip() and "  " not in text and not text.startswith(("- ", ": ")), text


def test_numbers_still_convert_as_before(tmp_path):
    """Integers, float32 and nested lists of numbers are taken as they were; file names still
    reach the readers that take them."""
    plain = lr_plain(tmp_path)
    expected = plain.predict([np.ones((2, 3))])[0]
    for x in ([[1, 1, 1], [1, 1, 1]], np.ones((2, 3), dtype=np.float32), np.ones((2, 3), dtype=np.int64)):
        np.testing.assert_array_equal(plain.predict([x])[0], expected)
    one_feature = lr_file_path(tmp_path, {"coef_": [[1]], "intercept_": 0})
    assert pv.PlainModel.create(pv.PlainModelHyperParams(), [one_feature]) is not None


def test_user_content_with_scopes_passes_unchanged(tmp_path):
    """A file name or a CSV cell holding "::" is the user's own: the message quotes it as given."""
    missing = tmp_path / "Sales::q1.csv"
    with pytest.raises(RuntimeError) as info:
        pv.Table(mockup_context(), str(missing))
    assert str(info.value).startswith("Failed to open file " + str(missing)), str(info.value)
    with pytest.raises(ValueError) as info:
        table_csv(tmp_path, "age:NUM\nTable::sumQuery\n", "Region::north.csv")()
    text = str(info.value)
    assert text.startswith(str(tmp_path / "Region::north.csv") + ": "), text
    assert '"Table::sumQuery" is not a number' in text, text


def file_with(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def plain_model_of(path):
    return lambda: pv.PlainModel.create(pv.PlainModelHyperParams(), [path])


# (case, the call maker (given tmp_path), the user's own text that the message must quote as given)
USER_TEXT_ROWS = [
    ("a context name holding a scope",
     lambda t: (lambda: pv.HeRunRequirements().set_he_context_options(["Foo::Bar"])), lambda t: "Foo::Bar"),
    ("a statistic name holding a scope",
     lambda t: (lambda: pv.StatisticsCalculator(mockup_context(), {"Histo::gram": {}})), lambda t: "Histo::gram"),
    ("a model file name holding a scope", lambda t: plain_model_of(str(t / "Net::x")), lambda t: str(t / "Net::x")),
    ("a CSV file named like a class", lambda t: (lambda: pv.AnalysisDataPlain(file_with(t, "SalesData", "a,b\n1,x\n"))),
     lambda t: str(t / "SalesData") + ": "),
    ("a file name opening with an apostrophe", lambda t: plain_model_of(file_with(t, "'lead.csv", "1,2\n3,x\n")),
     lambda t: str(t / "'lead.csv")),
    ("a file name holding a double quote", lambda t: plain_model_of(file_with(t, 'q"x.csv', "1,2\n3,x\n")),
     lambda t: str(t / 'q"x.csv')),
]


@pytest.mark.parametrize("case, make, own", USER_TEXT_ROWS, ids=[r[0] for r in USER_TEXT_ROWS])
def test_the_users_own_text_stands_as_given(tmp_path, case, make, own):
    """Names the user gave (a context, a statistic, a file) reach the message unchanged, and a
    stray quote in them hides no C++ name after it."""
    with pytest.raises(Exception) as info:
        make(tmp_path)()
    text = str(info.value)
    assert own(tmp_path) in text, text
    rest = text.replace(own(tmp_path), "")
    # The model factory's section headings are no C++ name that a quote could hide.
    for word in NO_CPP_NAME:
        assert word not in rest, (word, text)


# Record linkage, PSI and AES: each refusal names the setting, the value and the fix.
def linkage_config(bands=4, size=2):
    config = pv.RecordLinkageConfig()
    config.set_records_fields(["first", "last", "city"], "first")
    if bands is not None:
        config.set_num_bands_and_size_bands(bands, size)
    return config


def linkage_manager_loaded(tmp_path):
    path = written(tmp_path / "r.csv", "John,Smith,Paris\n")
    manager = pv.RecordLinkageManager(linkage_config())
    manager.init_records_from_file(path, -1)
    return manager, path


def psi_with_table_size_factor(factor):
    psi, fl = aggregator_contexts(psi=(16, 10), fl=(16, 3))
    uids = np.array([5, 6, 7], dtype=np.uint64)
    return lambda: pv.RtsPsiManager(psi, fl, 1, uids, np.ones((3, 2)), np.array([1, 2], dtype=np.uint64), 32, factor)


LINKAGE_PSI_AES_ROWS = [
    ("no bands", lambda t: (lambda: linkage_config(None).set_num_bands_and_size_bands(0, 4)), ValueError,
     ["set_num_bands_and_size_bands: num_bands is 0", "give 1 band or more"]),
    ("negative hashes per band", lambda t: (lambda: linkage_config(None).set_num_bands_and_size_bands(16, -1)),
     ValueError, ["size_bands is -1", "give 1 hash per band or more"]),
    ("too many hash functions", lambda t: (lambda: linkage_config(None).set_num_bands_and_size_bands(1048576, 2)),
     ValueError, ["num_bands 1048576 times size_bands 2 is 2097152 hash functions, more than the 1048576 allowed",
                  "give fewer bands or fewer hashes per band"]),
    ("shingles of size 0",
     lambda t: (lambda: pv.RecordLinkageRule(linkage_config()).set_field("first", pv.RL_RULE_SIMILAR, 1, 0)),
     ValueError, ["set_field: shingles_size is 0", "give shingles of 1 character or more"]),
    ("records loaded twice", lambda t: (lambda m=linkage_manager_loaded(t): m[0].init_records_from_file(m[1], -1)),
     RuntimeError, ["Preprocessor was already initialized", "build a new RecordLinkageManager"]),
    ("similar phase before any rule",
     lambda t: (lambda m=linkage_manager_loaded(t): m[0].encrypt_fields_for_similar_rule()), RuntimeError,
     ["encrypt_fields_for_similar_rule: function called when not expected by the protocol",
      "Expecting RecordLinkageManager.set_current_rule"]),
    ("PSI table size factor 17", lambda t: psi_with_table_size_factor(17), ValueError,
     ["table_size_factor must lie in [2, 16]: it is 17", "give a number of bins per UID from 2 to 16"]),
    ("PSI table size factor 1", lambda t: psi_with_table_size_factor(1), ValueError, ["it is 1;"]),
    ("an AES key as text", lambda t: (lambda: pv.AesKey(mockup_context()).he_encrypt("0123456789abcdef")),
     TypeError, ["he_encrypt: plain_key is a str", "give the key as bytes"]),
    ("an AES key of 15 bytes", lambda t: (lambda: pv.AesKey(mockup_context()).he_encrypt(b"x" * 15)), RuntimeError,
     ["Unsupported AES key size: 120-bit", "plain_key must hold 16, 24 or 32 bytes"]),
    ("AES blocks of no input", lambda t: (lambda: pv.prepare_default_plain_blocks_for_aes_encryption(
        [], pv.NumberConfig.integer(pv.NumberSize.SIZE_8_BIT, pv.NumberSigned.SIGNED))), ValueError,
     ["inputs is an empty list", "give the tensors to encrypt"]),
    ("a CSV without a header", lambda t: (lambda: pv.AnalysisDataPlain(written(t / "n.csv", "1,2\n3,4\n"))),
     RuntimeError, ["read the file without a header (with_header=False)"]),
]


@pytest.mark.parametrize("case, make, error, words", LINKAGE_PSI_AES_ROWS, ids=[r[0] for r in LINKAGE_PSI_AES_ROWS])
def test_linkage_psi_and_aes_refusals_name_the_setting_and_the_fix(tmp_path, case, make, error, words):
    test_a_refusal_names_the_argument_the_value_and_the_fix(tmp_path, case, make, error, words)


def test_an_unsaid_step_before_any_rule_is_refused_and_a_rule_without_it_still_skips_it(tmp_path):
    manager, _ = linkage_manager_loaded(tmp_path)
    rule = pv.RecordLinkageRule(linkage_config())
    rule.set_field("first", pv.RL_RULE_EQUAL)
    manager.set_current_rule(rule)
    package = manager.encrypt_fields_for_equal_rule()
    manager.apply_secret_key_to_records(package)
    manager.match_records_by_equal_rule(package, package)
    # The rule has no similar part: its similar phase is a no-op, as before.
    manager.encrypt_fields_for_similar_rule()
    assert manager.get_next_expected_function_name() == "setCurrentRule"


# (case, the call maker given a folder to run in, the user's text that each line naming it holds as given)
USER_TEXT_EXACT_ROWS = [
    ("a model file named like a failed call", lambda: plain_model_of(str(written(pathlib.Path("Data::set failed: x.csv"), "1,2\n3,x\n"))),
     "Data::set failed: x.csv"),
    ("a model file named like a bound member", lambda: plain_model_of(str(written(pathlib.Path("AmlPlain::create"), "1,2\n"))),
     "AmlPlain::create"),
    ("a context named like a bound member",
     lambda: (lambda: pv.HeRunRequirements().set_he_context_options(["HeModel::predict"])), "HeModel::predict"),
    ("a statistic named like a bound member",
     lambda: (lambda: pv.StatisticsCalculator(mockup_context(), {"HeModel::predict": {}})), "HeModel::predict"),
    ("a CSV file named like a bound member",
     lambda: (lambda: pv.AnalysisDataPlain(str(written(pathlib.Path("HeModel::predict"), "1,2\n3,4\n")))), "HeModel::predict"),
    ("a record file named like a bound member",
     lambda: (lambda: pv.RecordLinkageManager(linkage_config()).init_records_from_file("HeModel::predict", -1)),
     "HeModel::predict"),
]


@pytest.mark.parametrize("case, make, own", USER_TEXT_EXACT_ROWS, ids=[r[0] for r in USER_TEXT_EXACT_ROWS])
def test_the_users_text_passes_byte_for_byte(tmp_path, monkeypatch, case, make, own):
    """The name as given, in the head and in every section line that names it, never a Python
    spelling of it or its tail."""
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Exception) as info:
        make()()
    text = str(info.value)
    assert own in text, text
    assert own.replace("::", ".") not in text, text
    tail = own.split(": ")[-1].lower()
    for line in text.splitlines():
        if tail in line.lower() and not line.startswith("***"):
            assert own in line, (line, text)


@pytest.mark.parametrize("kind", ["surrogate-escaped str", "bytes", "os.PathLike"])
def test_a_path_that_is_not_utf8_reaches_the_readers(tmp_path, monkeypatch, kind):
    """A name as os.listdir gives it is opened, and its bytes are named in the reader's refusal."""
    monkeypatch.chdir(tmp_path)
    raw = b"d\xff.csv"
    pathlib.Path(os.fsdecode(raw)).write_bytes(b"1,2\n3,x\n")
    name = {"surrogate-escaped str": os.fsdecode(raw), "bytes": raw, "os.PathLike": pathlib.Path(os.fsdecode(raw))}[kind]
    calls = [lambda: pv.PlainModel.create(pv.PlainModelHyperParams(), [name]),
             lambda: pv.AnalysisDataPlain(name),
             lambda: pv.RecordLinkageManager(linkage_config()).init_records_from_file(name, -1),
             lambda: pv.Table(mockup_context(), name)]
    for call in calls:
        with pytest.raises((RuntimeError, ValueError)) as info:
            call()
        assert "d\\xff.csv" in str(info.value), str(info.value)


def stats_with(params):
    return lambda: pv.StatisticsCalculator(mockup_context(), params)


def histogram_with(**settings):
    return stats_with({"histogram": settings})


def arima_create(**settings):
    """PlainModel.create of an AR(1) forecast from 3 values, with the settings given by name."""
    fields = dict(p=1, d=0, num_values_used_for_prediction=3, mu=0.0, phi=[0.5], theta1=0.0)
    fields.update(settings)
    return plain_create([], **fields)


def encode_into(context_name, values, integer_bits=10):
    he = pv.HeContext.create(context_name, pv.HeConfigRequirement.insecure(16, 2, 30, integer_bits))
    return lambda: pv.Encoder(he).encode_encrypt(values)


# (case, the call maker, the exception type, the words the text must hold); the model factory
# gives its RuntimeError with the family's reason.
SETTINGS_ROWS = [
    ("histogram lower bound above its upper bound", histogram_with(lower_bounds={"age": 1}, upper_bounds={"age": 0.5}),
     ValueError, ['"lower_bounds"', '"upper_bounds"', "age", "(1)", "(0.5)", "below the upper bound"]),
    ("histogram bins 3.5", histogram_with(bins=3.5), ValueError, ['"bins"', "3.5", "whole number"]),
    ("histogram bins True", histogram_with(bins=True), ValueError, ['"bins"', "whole number"]),
    ("histogram bins nan", histogram_with(bins=float("nan")), ValueError, ['"bins" holds nan,', "whole number"]),
    ("histogram grep 1.5", histogram_with(grep=1.5), ValueError, ['"grep"', "1.5", "whole number"]),
    ("histogram bounds as a list", histogram_with(lower_bounds=[0, 1], upper_bounds=[5, 6]), RuntimeError,
     ['"lower_bounds"', "[0,1]", "dict of column name to number"]),
    ("histogram bounds as an array", histogram_with(lower_bounds=np.zeros(2), upper_bounds=np.ones(2)), RuntimeError,
     ['"lower_bounds"', "dict of column name to number"]),
    ("params as a list", stats_with(["histogram"]), ValueError, ["params", '["histogram"]', "give a dict"]),
    ("params as a string", stats_with("histogram"), ValueError, ["params", '"histogram"', "give a dict"]),
    ("params holding an object", stats_with({"histogram": {"bins": object()}}), TypeError, ["\"bins\"", "object", "give a number"]),
    ("arima mu inf", arima_create(mu=float("inf")), RuntimeError, ["mu", "inf", "finite", "set mu"]),
    ("arima theta1 -inf", arima_create(theta1=float("-inf")), RuntimeError, ["theta1", "-inf", "set theta1"]),
    ("arima phi 1e300", arima_create(phi=[1e300]), RuntimeError, ["phi[0]", "1e+300", "2^60", "set phi[0]"]),
    ("arima varw -1", arima_create(varw=-1.0), RuntimeError, ["varw", "-1", "0 or more", "leave it unset"]),
    ("arima varw inf", arima_create(varw=float("inf")), RuntimeError, ["varw", "inf"]),
    ("aml transfer beyond num_accounts",
     plain_create([CLASSICAL / "aml" / "small.csv"], trainable=True, num_accounts=2, aml_delta=0.5, aml_iterations=2),
     RuntimeError, ["invalid transfer", "num_accounts is 2", "set num_accounts to 3", "line 2", "num_accounts must be 5"]),
    ("tree number_of_features against its file",
     plain_create([CLASSICAL / "trees" / "tree_depth3.json"], number_of_features=1), RuntimeError,
     ["has 6 features", "number_of_features is 1", "set number_of_features to 6"]),
    ("tree number_of_classes against its file",
     plain_create([CLASSICAL / "trees" / "tree_depth3.json"], number_of_classes=3), RuntimeError,
     ["classifies 2 classes", "number_of_classes is 3", "set number_of_classes to 2"]),
    ("xgboost number_of_classes against its file",
     plain_create([CLASSICAL / "xgboost" / "binary.json"], number_of_classes=7), RuntimeError,
     ["classifies 2 classes", "number_of_classes is 7", "set number_of_classes to 2"]),
    ("xgboost number_of_features against its file",
     plain_create([CLASSICAL / "xgboost" / "binary.json"], number_of_features=9), RuntimeError,
     ['has 5 features ("num_feature")', "number_of_features is 9", "set number_of_features to 5"]),
    ("mockup encoder NaN", encode_into(MOCKUP, np.array([1.0, np.nan, 3.0])), ValueError,
     ["Encoder.encode_encrypt", "index 1 holds nan", "only finite values"]),
    ("mockup encoder inf", encode_into(MOCKUP, [1.0, 2.0, -np.inf]), ValueError, ["index 2 holds -inf"]),
    ("SEAL_CKKS encoder NaN", encode_into("SEAL_CKKS", np.array([1.0, np.nan])), ValueError, ["index 1 holds nan"]),
    ("SEAL_CKKS encoder above the integer part", encode_into("SEAL_CKKS", np.array([1.0, 1e15, 3.0])), ValueError,
     ["index 1 holds 1e+15", "2^10", "integer_part_precision", "Scale the data"]),
    ("SEAL_CKKS encoder 1e300", encode_into("SEAL_CKKS", np.array([1.0, 1e300])), ValueError,
     ["index 1 holds 1e+300", "2^10"]),
    ("SEAL_CKKS scalar at the bound", lambda: encode_into("SEAL_CKKS", 1024.0)(), ValueError,
     ["the value holds 1024", "2^10"]),
]


@pytest.mark.parametrize("case, make, kind, words", SETTINGS_ROWS, ids=[r[0] for r in SETTINGS_ROWS])
def test_settings_and_values_are_refused_by_name_value_and_fix(case, make, kind, words):
    """Statistics, ARIMA, anti-money laundering and tree settings, and encoded values: each refusal
    names the setting or place, the value as written and what to do."""
    # The model factory's heading names the family meant, which is no stray C++ name.
    assert_no_cpp_name(assert_refused(make, kind, words, NO_CPP_NAME))


def test_numpy_numbers_and_values_within_range_are_taken():
    """numpy integers count as the whole numbers they hold; values below 2^integer_part_precision
    encrypt and decrypt back."""
    he = mockup_context()
    assert pv.StatisticsCalculator(he, {"histogram": {"bins": np.int64(4), "grep": np.int32(3),
                                                      "lower_bounds": {"age": np.float64(0)},
                                                      "upper_bounds": {"age": 7}}}) is not None
    for name in (MOCKUP, "SEAL_CKKS"):
        ctx = pv.HeContext.create(name, pv.HeConfigRequirement.insecure(16, 2, 30, 10))
        enc = pv.Encoder(ctx)
        values = np.array([1023.5, -1023.5, 0.25])
        np.testing.assert_allclose(enc.decrypt_decode_double(enc.encode_encrypt(values))[:3], values, atol=1e-3)


# ---------------------------------------------------------------- empty inputs, unencrypted data, model calls


def predict_unencrypted(fixture):
    def make():
        model, he = compiled_model(fixture, trainable=False)
        model.predict(pv.EncryptedData(he), pv.EncryptedData(he))
    return make


def decrypt_unpredicted(fixture):
    def make():
        model, he = compiled_model(fixture, trainable=False)
        pv.ModelIoEncoder(model).decrypt_decode_output(pv.EncryptedData(he))
    return make


def model_call(fixture, call, trainable=False):
    def make():
        model, _ = compiled_model(fixture, trainable)
        getattr(model, call)()
    return make


def estimator_inputs(inputs):
    he = pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(64, 20, 40, 10))
    return lambda: pv.LinearRegressionEstimator(he).encode_encrypt(inputs(np.ones((8, 2)), np.ones((8, 1))))


def encrypted_rows(he):
    """Three columns of 8 rows encrypted on he."""
    path = os.path.join(tempfile.mkdtemp(), "rows.csv")
    np.savetxt(path, np.arange(24.0).reshape(8, 3) % 5, delimiter=",", header="a,b,c", comments="")
    data = pv.AnalysisData(he)
    data.encode_encrypt(pv.AnalysisDataPlain(path))
    return data


def statistic_after(action):
    """A call of action on a heat map whose metadata is set, and its context."""
    def call():
        he = mockup_context()
        statistic = pv.Heatmap(he)
        statistic.set_metadata(encrypted_rows(he).get_metadata())
        action(statistic, he)
    return call


def crf_with_gap():
    he = pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(64, 6, 40, 10))
    return lambda: pv.Crf(he).set_hyper_params(2, 1, [{0, 1, 2}, {3, 4}], [{8}], 7)


def aes_blocks(shape):
    config = pv.NumberConfig.integer(pv.NumberSize.SIZE_8_BIT, pv.NumberSigned.SIGNED)
    return lambda: pv.prepare_default_plain_blocks_for_aes_encryption([np.zeros(shape)], config)


def lr_output_given_inputs():
    """A linear regression's encrypted inputs handed to decrypt_decode_output in place of its output:
    the same tiles, five values per sample where the output holds one."""
    model, he = compiled_model("logistic_regression/linear_regression.json", trainable=False)
    encoder = pv.ModelIoEncoder(model)
    inputs = pv.EncryptedData(he)
    encoder.encode_encrypt(inputs, [np.random.default_rng(0).uniform(-1, 1, (4, model.get_num_features()))])
    outputs = pv.EncryptedData(he)
    model.predict(outputs, inputs)
    assert encoder.decrypt_decode_output(outputs).shape == (4, 1)
    encoder.decrypt_decode_output(inputs)


NO_ELEMENT = ["holds no elements", "at least one"]
MODEL_CALL_ROWS = [
    ("DoubleTensor (0, 3)", lambda: pv.DoubleTensor(np.zeros((0, 3))), ValueError, ["(0, 3)"] + NO_ELEMENT),
    ("DoubleTensor (3, 0)", lambda: pv.DoubleTensor(np.zeros((3, 0))), ValueError, ["(3, 0)"] + NO_ELEMENT),
    ("DoubleTensor (0, 0)", lambda: pv.DoubleTensor(np.zeros((0, 0))), ValueError, ["(0, 0)"] + NO_ELEMENT),
    ("TTEncoder of no element", lambda: pv.TTEncoder(mockup_context()).encode_encrypt(pv.TTShape([2, 2]),
                                                                                      np.zeros((0, 3))),
     ValueError, ["(0, 3)"] + NO_ELEMENT),
    ("AES blocks (0, 3)", aes_blocks((0, 3)), ValueError, ["(0, 3)"] + NO_ELEMENT),
    ("AES blocks (3, 0)", aes_blocks((3, 0)), ValueError, ["(3, 0)"] + NO_ELEMENT),
    ("estimator of no sample", estimator_inputs(lambda x, y: [x[:0], y[:0]]), ValueError,
     ["LinearRegressionEstimator.encode_encrypt: x_train has shape (0, 2), which holds no sample: give at least one"]),
    ("estimator with x alone", estimator_inputs(lambda x, y: [x]), ValueError,
     ["Expecting two inputs, but 1 were received", "[x_train, y_train]"]),
    ("estimator with a 1-D x", estimator_inputs(lambda x, y: [x[:, 0], y]), ValueError,
     ["x_train has shape [8]", "reshape(-1, 1)"]),
    ("estimator with a 1-D y", estimator_inputs(lambda x, y: [x, y[:, 0]]), ValueError,
     ["y_train has shape [8]", "one column", "reshape(-1, 1)"]),
    ("estimator with two targets", estimator_inputs(lambda x, y: [x, np.hstack([y, y])]), ValueError,
     ["y_train has shape [8,2]", "y[:, [k]]"]),
    ("estimator with fewer targets", estimator_inputs(lambda x, y: [x, y[:4]]), ValueError,
     ["x_train holds 8 samples and y_train 4", "one target per sample"]),
    ("estimator with a NaN feature", estimator_inputs(lambda x, y: [np.where(x > 0, np.nan, x), y]), ValueError,
     ["x_train, sample 0, feature 0 holds nan", "remove or replace"]),
    ("estimator with no feature", estimator_inputs(lambda x, y: [x[:, :0], y]), ValueError,
     ["x_train has shape (8, 0)", "at least one"]),
    ("statistic metadata set twice", statistic_after(lambda s, he: s.set_metadata(encrypted_rows(he).get_metadata())),
     RuntimeError, ["may only be called once", "AnalysisMetadata.add", "create a new statistic"]),
    ("statistic data of another context", statistic_after(lambda s, he: s.add_data(encrypted_rows(mockup_context()))),
     ValueError, ["belongs to another context", "encrypt the chunk with the HeContext the statistic was created with"]),
    ("statistic data of 3 dimensions", statistic_after(lambda s, he: s.add_data(pv.TTEncoder(he).encode_encrypt(
        pv.TTShape([8, 1, 2]), np.zeros((4, 3, 2))))), ValueError,
     ["2D data is expected, and the data has 3 dimensions", "AnalysisData.encode_encrypt"]),
    ("statistic data not encrypted", statistic_after(lambda s, he: s.add_data(pv.AnalysisData(he))), ValueError,
     ["hold no encrypted chunk", "AnalysisData.encode_encrypt"]),
    # None in the list of tensors crashed the process.
    ("estimator fit of None", lambda: pv.LinearRegressionEstimator(mockup_context()).fit_multiple_linear_regression(
        [None, None]), ValueError, ["inputs[0] is None", "encode_encrypt returned"]),
    ("tree predict on unencrypted data", predict_unencrypted("trees/tree_depth3.json"), ValueError,
     ["HeModel.predict: the input holds no batches", "ModelIoEncoder.encode_encrypt"]),
    ("XGBoost predict on unencrypted data", predict_unencrypted("xgboost/binary.json"), ValueError,
     ["HeModel.predict: the input holds no batches", "ModelIoEncoder.encode_encrypt"]),
    ("k-means predict on unencrypted data", predict_unencrypted("kmeans/centroids.csv"), ValueError,
     ["HeModel.predict: the input holds no batches", "ModelIoEncoder.encode_encrypt"]),
    ("logistic regression predict on unencrypted data",
     predict_unencrypted("logistic_regression/logistic_regression.json"), ValueError,
     ["HeModel.predict: the input holds no batches", "ModelIoEncoder.encode_encrypt"]),
    ("tree output never predicted", decrypt_unpredicted("trees/tree_depth3.json"), ValueError,
     ["decrypt_decode_output", "holds no batches", "predict"]),
    ("k-means output never predicted", decrypt_unpredicted("kmeans/centroids.csv"), ValueError,
     ["decrypt_decode_output", "holds no batches", "predict"]),
    ("tree switch_to_predict_mode", model_call("trees/tree_depth3.json", "switch_to_predict_mode"), RuntimeError,
     ["switch_to_predict_mode", "no training mode to leave", "no switch is needed"]),
    ("tree decrypt_decode", model_call("trees/tree_depth3.json", "decrypt_decode"), RuntimeError,
     ["ModelIoEncoder.decrypt_decode_output"]),
    ("XGBoost decrypt_decode", model_call("xgboost/binary.json", "decrypt_decode"), RuntimeError,
     ["ModelIoEncoder.decrypt_decode_output"]),
    ("k-means decrypt_decode", model_call("kmeans/centroids.csv", "decrypt_decode"), RuntimeError,
     ["ModelIoEncoder.decrypt_decode_output"]),
    ("logistic regression switch without bootstrapping",
     model_call("logistic_regression/logistic_regression.json", "switch_to_predict_mode", trainable=True),
     RuntimeError, ["unable to switch between fit and predict mode", "bootstrappable context", "predict mode)"]),
    ("Arima decrypt_decode before encode_encrypt or fit", lambda: pv.Arima(mockup_context()).decrypt_decode(),
     RuntimeError, ["Arima.decrypt_decode: the model holds no encrypted coefficients", "(encode_encrypt) or fit it"]),
    ("mockup init_for_generic_packing", lambda: pv.MockupContext().init_for_generic_packing(), RuntimeError,
     ["HeContext.init_for_generic_packing: the Mockup_Mockup backend cannot choose",
      "call init with a HeConfigRequirement"]),
    ("CTileTensor adjust_chain_index(-1)", lambda: tt_encode(np.ones((2, 2)))().adjust_chain_index(-1), ValueError,
     ["CTileTensor.adjust_chain_index: chain index -1 is out of range", "give a chain index from 0 to"]),
    ("CTileTensor set_chain_index(-1)", lambda: tt_encode(np.ones((2, 2)))().set_chain_index(-1), ValueError,
     ["CTileTensor.set_chain_index: chain index -1 is out of range", "give a chain index from 0 to"]),
    ("linear regression output given its inputs", lr_output_given_inputs, ValueError,
     ["ModelIoEncoder.decrypt_decode_output: tensor 0 of batch 0 of the data given holds values of shape [5, 1, 4] "
      "(5 values per sample)", "this model's output 0 has shape [1, 1, samples] (1 value per sample)",
      "not this model's output (another model's output, or this model's inputs?)", "that this model's predict filled"]),
    ("forest predictors with a gap", crf_with_gap(), ValueError,
     ["Column 5 Is not matched to any predictor. No set of categorical_predictors or ordinal_predictors includes it",
      "they include column 4 and then column 8", "add column 5 to the set of the predictor whose value it is"]),
]


@pytest.mark.parametrize("case, make, kind, words", MODEL_CALL_ROWS, ids=[r[0] for r in MODEL_CALL_ROWS])
def test_empty_inputs_unencrypted_data_and_model_calls_are_refused_with_the_fix(case, make, kind, words):
    """Arrays without elements, data never encrypted and calls a model does not take: each refusal
    names the argument or value and what to do, in the names Python gives them."""
    assert_no_cpp_name(assert_refused(make, kind, words))


def kmeans_file_with(tmp_path, text):
    path = tmp_path / "centroids.csv"
    path.write_text(text)
    return plain_create([path])


def xgboost_document_with(tmp_path, change):
    document = json.loads((CLASSICAL / "xgboost" / "binary.json").read_text())
    change(document["learner"]["gradient_booster"]["model"])
    path = tmp_path / "model.json"
    path.write_text(json.dumps(document))
    return plain_create([path])


def tree_fit():
    model = plain_create([CLASSICAL / "trees" / "tree_depth2.json"])()
    model.fit([np.zeros((2, 6))])


def arima_fit_mode_predict():
    hp = pv.PlainModelHyperParams()
    hp.trainable, hp.p, hp.d, hp.num_values_used_for_prediction, hp.num_samples = True, 1, 0, 4, 8
    pv.PlainModel.create(hp, []).predict([np.zeros((8, 1))])


# (case, the call maker given a folder, the exception type, the words the text must hold): each
# refusal of a plain model names its kind as the user knows it, never the class that implements it.
KIND_NAME_ROWS = [
    ("XGBoost get_hyper_params before init", lambda t: pv.XGBoostPlain().get_hyper_params, RuntimeError,
     ["The XGBoost model has not been initialized yet", "PlainModel.create", "init_from_files first"]),
    ("k-means predict before init", lambda t: lambda: pv.KMeansPlain().predict([np.zeros((2, 2))]), RuntimeError,
     ["The k-means model has not been initialized yet", "PlainModel.create"]),
    ("k-means centroid nan", lambda t: kmeans_file_with(t, "1,2\nnan,3\n"), RuntimeError,
     ["The k-means model's centroids must be finite numbers", "line 2, column 1 of the centroid file holds nan"]),
    ("ARIMA given a file", lambda t: lambda: pv.ArimaPlain().init_from_files(pv.PlainModelHyperParams(), ["a.csv"]),
     ValueError, ["The ARIMA model reads no model file, given a.csv", "pass no files"]),
    ("ARIMA predict in fit mode", lambda t: arima_fit_mode_predict, RuntimeError,
     ["PlainModel.predict: the ARIMA model holds no coefficients", "call fit first"]),
    ("XGBoost without trees", lambda t: xgboost_document_with(t, lambda m: m.update(trees=[], tree_info=[])),
     RuntimeError, ["XGBoost model: the model holds no tree"]),
    ("XGBoost tree_info too short", lambda t: xgboost_document_with(t, lambda m: m.update(tree_info=[0])),
     RuntimeError, ["XGBoost model: \"tree_info\" must hold one class index per tree, 1 entries for 8 trees given"]),
    ("XGBoost split on a feature it lacks",
     lambda t: xgboost_document_with(t, lambda m: m["trees"][0]["split_indices"].__setitem__(0, 9)), RuntimeError,
     ["XGBoost model: tree 0: ", "node 0 compares a feature outside [0, 5)", "0 to 4"]),
    ("decision tree fit", lambda t: tree_fit, RuntimeError,
     ["The decision-tree model cannot perform fit-related operations", "predict mode"]),
    ("k-means compare_weights", lambda t: lambda: plain_create([CLASSICAL / "kmeans" / "centroids.csv"])().compare_weights(
        plain_create([CLASSICAL / "kmeans" / "centroids.csv"])(), False, 0.0), RuntimeError,
     ["PlainModel.compare_weights: this k-means model has no trained weights", "Compare the predictions"]),
]


@pytest.mark.parametrize("case, make, kind, words", KIND_NAME_ROWS, ids=[r[0] for r in KIND_NAME_ROWS])
def test_plain_model_refusals_name_the_kind_not_the_class(tmp_path, case, make, kind, words):
    text = assert_refused(make(tmp_path), kind, words, FORBIDDEN + ["Plain:", "Plain.", "Plain has", "Plain "])
    assert not re.search(r"\b[A-Z][A-Za-z]*Plain\b", text), text
    assert_no_cpp_name(text, ["tree_info"])


# (case, the setting, its value, the model file, the words the refusal holds): a setting that the
# kind of the file does not read would be ignored, and is refused naming it, its value, the kind
# that reads it and the fix.
FOREIGN_SETTING_ROWS = [
    ("num_centers with an XGBoost model", "num_centers", 3, "xgboost/binary.json",
     ["num_centers is set to 3, which this XGBoost model does not read", "a setting of the k-means model"]),
    ("grep with a k-means model", "grep", 5, "kmeans/centroids.csv",
     ["grep is set to 5, which this k-means model does not read", "the decision-tree and XGBoost models"]),
    ("store_thresholds with a logistic regression", "store_thresholds", True, "logistic_regression/logistic_regression.json",
     ["store_thresholds is set to True, which this logistic-regression model does not read", "XGBoost models"]),
    ("p with a decision tree", "p", 2, "trees/tree_depth2.json",
     ["p is set to 2, which this decision-tree model does not read", "a setting of the ARIMA model"]),
    ("phi with an XGBoost model", "phi", [0.5], "xgboost/binary.json", ["phi is set to [0.5]", "ARIMA model"]),
    ("aml_delta with a k-means model", "aml_delta", 0.25, "kmeans/centroids.csv",
     ["aml_delta is set to 0.25, which this k-means model does not read", "the anti-money-laundering model"]),
    ("the activation with a decision tree", "logistic_regression_activation", pv.LRActivation.NONE,
     "trees/tree_depth2.json", ["logistic_regression_activation is set to NONE, which this decision-tree model",
                                "the logistic- and linear-regression models"]),
    ("model_subclass with an XGBoost model", "model_subclass", "bert", "xgboost/binary.json",
     ["model_subclass is set to 'bert', which this XGBoost model does not read", "the neural-network model"]),
    ("store_thresholds with a k-means model", "store_thresholds", True, "kmeans/centroids.csv",
     ["store_thresholds is set to True, which this k-means model does not read", "XGBoost models"]),
    ("inverse_approximation_precision with a k-means model", "inverse_approximation_precision", 9,
     "kmeans/centroids.csv", ["inverse_approximation_precision is set to 9, which this k-means model does not read",
                              "the logistic- and linear-regression models"]),
    ("number_of_classes with a k-means model", "number_of_classes", 3, "kmeans/centroids.csv",
     ["number_of_classes is set to 3, which this k-means model does not read",
      "the regression, decision-tree and XGBoost models"]),
    ("negate_sigmoid_input with an XGBoost model", "negate_sigmoid_input", True, "xgboost/binary.json",
     ["negate_sigmoid_input is set to True, which this XGBoost model does not read", "no model reads it"]),
    ("negate_sigmoid_input with a logistic regression", "negate_sigmoid_input", True,
     "logistic_regression/logistic_regression.json",
     ["negate_sigmoid_input is set to True, which this logistic-regression model does not read",
      "no model reads it"]),
    ("sparse_rate with an XGBoost model", "sparse_rate", 0.5, "xgboost/binary.json",
     ["sparse_rate is set to 0.5, which this XGBoost model does not read", "can start from random weights"]),
    ("init_random_weights with an XGBoost model", "init_random_weights", True, "xgboost/binary.json",
     ["init_random_weights is set to True, which this XGBoost model does not read",
      "can start from random weights"]),
]


@pytest.mark.parametrize("case, setting, value, file, words", FOREIGN_SETTING_ROWS,
                         ids=[r[0] for r in FOREIGN_SETTING_ROWS])
def test_a_setting_of_another_kind_is_refused_by_name(case, setting, value, file, words):
    # A JSON document marks the kind that reads it, whose refusal is the answer; a CSV file is read by
    # two kinds, of which the one that reads it without the setting gives the answer, leading with it.
    text = assert_refused(plain_create([CLASSICAL / file], **{setting: value}), RuntimeError,
                          words + ["PlainModel.create", "Leave it unset"], FORBIDDEN + ["not a valid representation"])
    assert text.startswith("PlainModel.create: " + setting + " is set to "), text
    assert_no_cpp_name(text)
    # Without the setting the same file is read.
    plain_create([CLASSICAL / file])()


NN_FILES = CLASSICAL.parent / "nn"
LR_JSON = CLASSICAL / "logistic_regression" / "logistic_regression.json"
FROM_LR_FILE = "its weights come from the file. Leave it unset, or give no file to start from random weights"
FROM_NN_FILE = "its weights come from the file. Leave it unset, or set init_random_weights to True"
FROM_H5_FILE = "its weights come from the HDF5 file. Leave it unset, or give the JSON architecture alone"
FROM_CSV_FILE = "its centroids come from the file. Leave it unset, or give no file to draw random centroids"
CLOSED_FORM_FIT = {"trainable": True, "number_of_features": 1, "logistic_regression_activation": pv.LRActivation.NONE}
FROM_NO_WEIGHTS = ("which this linear-regression model does not read: a trainable linear regression with "
                   "use_linear_regression_estimator True, the default, is fitted in closed form (least squares), "
                   "which starts from no weights. Leave it unset, or set use_linear_regression_estimator to False to "
                   "fit its weights by gradient descent from random weights")
# (case, the setting, its value, the model files, the other settings, the words the refusal holds): a
# kind that can start from random weights draws none when its weights come from a file (or, for a
# regression to train, from zeros), and a random-weight setting would then be ignored: it is refused
# naming it, its value, where the weights come from and the fix, by the kind's own reason alone.
UNREAD_RANDOM_WEIGHT_ROWS = [
    ("init_random_weights with a logistic regression's JSON", "init_random_weights", True, [LR_JSON], {},
     ["init_random_weights is set to True, which this logistic-regression model does not read", FROM_LR_FILE]),
    ("sparse_rate with a logistic regression's JSON", "sparse_rate", 0.5, [LR_JSON], {},
     ["sparse_rate is set to 0.5, which this logistic-regression model does not read", FROM_LR_FILE]),
    ("max_rand_value with a linear regression's JSON", "max_rand_value", 2.0,
     [CLASSICAL / "logistic_regression" / "linear_regression.json"],
     {"logistic_regression_activation": pv.LRActivation.NONE},
     ["max_rand_value is set to 2, which this linear-regression model does not read", FROM_LR_FILE]),
    ("min_rand_value with a logistic regression's HDF5", "min_rand_value", -1.0,
     [CLASSICAL / "logistic_regression" / "logistic_regression.h5"], {},
     ["min_rand_value is set to -1, which this logistic-regression model does not read", FROM_LR_FILE]),
    ("sparse_rate with a trainable regression from zeros", "sparse_rate", 0.25, [],
     {"trainable": True, "number_of_features": 3},
     ["sparse_rate is set to 0.25, which this logistic-regression model does not read: it starts from zero "
      "weights while init_random_weights is False. Leave it unset, or set init_random_weights to True"]),
    # The closed-form fit draws no weights, with init_random_weights or without: the fix is the descent.
    ("init_random_weights with the closed-form linear fit", "init_random_weights", True, [], CLOSED_FORM_FIT,
     ["init_random_weights is set to True, " + FROM_NO_WEIGHTS]),
    ("min_rand_value with the closed-form linear fit", "min_rand_value", -1.0, [], CLOSED_FORM_FIT,
     ["min_rand_value is set to -1, " + FROM_NO_WEIGHTS]),
    ("sparse_rate with an ONNX network", "sparse_rate", 0.5, [NN_FILES / "plain_mlp.onnx"], {},
     ["sparse_rate is set to 0.5, which this neural-network model does not read", FROM_NN_FILE]),
    ("min_rand_value with an ONNX network", "min_rand_value", -2.0, [NN_FILES / "plain_mlp.onnx"], {},
     ["min_rand_value is set to -2, which this neural-network model does not read", FROM_NN_FILE]),
    ("max_rand_value with a network's HDF5 weights", "max_rand_value", 0.75,
     [NN_FILES / "func_net.h5", NN_FILES / "func_net.json"], {},
     ["max_rand_value is set to 0.75, which this neural-network model does not read", FROM_H5_FILE]),
    # A CSV file is read by k-means and the anti-money-laundering model: k-means' reason alone answers.
    ("init_random_weights with k-means centroids", "init_random_weights", True, [CLASSICAL / "kmeans" / "centroids.csv"],
     {}, ["init_random_weights is set to True, which this k-means model does not read", FROM_CSV_FILE]),
    ("sparse_rate with k-means centroids", "sparse_rate", 0.5, [CLASSICAL / "kmeans" / "centroids.csv"], {},
     ["sparse_rate is set to 0.5, which this k-means model does not read", FROM_CSV_FILE]),
]


@pytest.mark.parametrize("case, setting, value, files, others, words", UNREAD_RANDOM_WEIGHT_ROWS,
                         ids=[r[0] for r in UNREAD_RANDOM_WEIGHT_ROWS])
def test_a_random_weight_setting_no_weights_are_drawn_for_is_refused(case, setting, value, files, others, words):
    # The closed-form fit refuses the settings it does not read as bad input (ValueError) on every route;
    # the other kinds' refusals reach create as a model type's failure to read the content.
    error = ValueError if case.endswith("with the closed-form linear fit") else RuntimeError
    text = assert_refused(plain_create(files, **others, **{setting: value}), error, words,
                          FORBIDDEN + ["not a valid representation", "***", "anti-money", "another kind"])
    assert text.startswith("PlainModel.create: " + setting + " is set to "), text
    assert_no_cpp_name(text)
    # Without the setting, or with its default, the same model is made.
    plain_create(files, **others)()
    plain_create(files, **others, **{setting: getattr(pv.PlainModelHyperParams(), setting)})()


# (case, the model files, the settings): where random weights are drawn, every random-weight setting
# is read and accepted.
DRAWN_RANDOM_WEIGHT_ROWS = [
    ("an ONNX architecture with random weights", [NN_FILES / "plain_mlp.onnx"], {}),
    ("a JSON architecture with random weights", [NN_FILES / "func_net.json"], {}),
    ("random regression weights", [], {"number_of_features": 3}),
    ("random regression weights to train", [], {"number_of_features": 3, "trainable": True}),
    ("random weights for a linear descent", [], {**CLOSED_FORM_FIT, "use_linear_regression_estimator": False}),
    ("random k-means centroids", [], {"number_of_features": 3, "num_centers": 2}),
]


@pytest.mark.parametrize("case, files, others", DRAWN_RANDOM_WEIGHT_ROWS, ids=[r[0] for r in DRAWN_RANDOM_WEIGHT_ROWS])
def test_random_weight_settings_are_accepted_where_weights_are_drawn(case, files, others):
    plain = plain_create(files, init_random_weights=True, min_rand_value=1.0, max_rand_value=2.0, sparse_rate=0.25,
                         **others)()
    if isinstance(plain, pv.LogisticRegressionPlain):
        # Drawn from the settings' [1, 2), a quarter of them 0, not from the default [-0.5, 0.5).
        drawn = np.append(np.asarray(plain.get_weights()).ravel(), np.asarray(plain.get_bias()).ravel())
        assert np.all((drawn == 0) | ((drawn >= 1) & (drawn < 2))), drawn


def closed_form_hyper_params(estimator=True, **fit):
    """The settings of a trainable linear regression of one feature, with the fit settings given."""
    hp = pv.PlainModelHyperParams()
    hp.trainable, hp.number_of_features = True, 1
    hp.logistic_regression_activation = pv.LRActivation.NONE
    hp.use_linear_regression_estimator = estimator
    for name, value in fit.items():
        setattr(hp.fit_hyper_params, name, value)
    return hp


def closed_form_fit(estimator=True, **fit):
    """A trainable linear regression of one feature, with the fit settings given."""
    hp = closed_form_hyper_params(estimator, **fit)
    return lambda: pv.PlainModel.create(hp, [])


CLOSED_FORM = ("which this linear-regression model does not read: a trainable linear regression with "
               "use_linear_regression_estimator True, the default, is fitted in closed form (least squares)")
DESCENT = "Leave it unset, or set use_linear_regression_estimator to False to fit its weights by gradient descent"
# (the fit setting, its value, the words of its refusal): the closed-form fit takes no step of gradient
# descent and fits the same line from one epoch's samples; a learning rate or a number of epochs would
# be ignored.
CLOSED_FORM_FIT_ROWS = [
    ("learning_rate", 0.5, ["fit_hyper_params.learning_rate is set to 0.5, " + CLOSED_FORM, DESCENT]),
    ("number_of_epochs", 3, ["fit_hyper_params.number_of_epochs is set to 3, " + CLOSED_FORM, DESCENT]),
    ("number_of_epochs", 0, ["fit_hyper_params.number_of_epochs is set to 0, " + CLOSED_FORM, DESCENT]),
]


@pytest.mark.parametrize("setting, value, words", CLOSED_FORM_FIT_ROWS,
                         ids=[f"{r[0]} {r[1]}" for r in CLOSED_FORM_FIT_ROWS])
def test_a_descent_setting_of_the_closed_form_fit_is_refused(setting, value, words):
    text = assert_refused(closed_form_fit(**{setting: value}), ValueError, words,
                          FORBIDDEN + ["not a valid representation", "***"])
    assert text.startswith("PlainModel.create: fit_hyper_params." + setting + " is set to "), text
    assert_no_cpp_name(text)
    # The descent reads it; the closed form takes it unset, or at its default.
    closed_form_fit(False, **{setting: value})()
    closed_form_fit()()
    closed_form_fit(**{setting: getattr(pv.PlainModelHyperParams().fit_hyper_params, setting)})()


WEIGHT_FILE = {"coef_": [[5.0]], "intercept_": [3.0]}
FILE_UNREAD = ("PlainModel.create: the weight file {name} is given, which this linear-regression model does not "
               "read: a trainable linear regression with use_linear_regression_estimator True, the default, is fitted "
               "in closed form (least squares), which starts from no weights. Give no weight file, or set "
               "use_linear_regression_estimator to False to start gradient descent from its weights")
# (case, whether the closed form fits, the fit settings, the start of the refusal): a weight file is read
# by the descent alone, and a setting beside it is refused as it is without the file, not as a fault of
# the file ("w1.json: PlainModel.create: ...").
WEIGHT_FILE_ROWS = [
    ("a weight file for the closed form", True, {}, ValueError, FILE_UNREAD),
    ("a learning rate for the closed form", True, {"learning_rate": 0.5}, ValueError,
     "PlainModel.create: this linear-regression model does not read 2 of the settings given: "),
    ("an infinite learning rate for the descent", False, {"learning_rate": float("inf")}, RuntimeError,
     "PlainModel.create: the learning rate"),
]


@pytest.mark.parametrize("source", ["file", "bytes"])
@pytest.mark.parametrize("case, estimator, fit, error, start", WEIGHT_FILE_ROWS, ids=[r[0] for r in WEIGHT_FILE_ROWS])
def test_a_weight_file_the_linear_fit_does_not_read_is_refused_by_name(tmp_path, source, case, estimator, fit, error,
                                                                       start):
    """The closed-form fit took a weight file and fitted the same slope as without it: it is refused by
    the name it was given as. A setting refused beside a file was named as a fault of the file, and an
    infinite learning rate with a file was taken. The descent starts from the file's weights."""
    path = tmp_path / "w1.json"
    path.write_text(json.dumps(WEIGHT_FILE))
    hp = closed_form_hyper_params(estimator, **fit)

    def create(h):
        if source == "file":
            return pv.PlainModel.create(h, [str(path)])
        return pv.PlainModel.create(h, [path.read_bytes()], ["w1.json"])

    with pytest.raises(error) as info:
        create(hp)
    assert str(info.value).startswith(start.format(name=str(path) if source == "file" else "w1.json")), info.value
    assert_no_cpp_name(str(info.value))
    plain = create(closed_form_hyper_params(False))
    assert np.asarray(plain.get_weights()).ravel().tolist() == [5.0]
    assert np.asarray(plain.get_bias()).ravel().tolist() == [3.0]


def closed_form_refusal(route, settings, files):
    """The refusal of the closed-form fit with the settings given (random-weight ones on the record,
    fit ones on its fit_hyper_params), by PlainModel.create or by the one-call encode_encrypt of an
    empty encrypted model; None when the settings are taken."""
    hp = closed_form_hyper_params()
    for name, value in settings.items():
        setattr(hp.fit_hyper_params if name in ("learning_rate", "number_of_epochs") else hp, name, value)
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    call = {"create": lambda: pv.PlainModel.create(hp, files),
            "encode_encrypt": lambda: pv.LogisticRegression(pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(
                64, 4, 40, 10))).encode_encrypt(files, req, hp)}[route]
    try:
        call()
    except ValueError as refused:
        return str(refused)
    return None


# (case, the settings, the lines of the refusal, one per setting with its fix): the closed-form fit named
# one setting it does not read per run, so that a user who set three needed three runs; every one is
# named in one refusal, each with its value as set (not rounded to look like its default).
SEVERAL_UNREAD_ROWS = [
    ("three random-weight settings and a learning rate",
     {"init_random_weights": True, "max_rand_value": 2.0, "sparse_rate": 0.25, "learning_rate": 0.1000001},
     ["init_random_weights is set to True (the least squares start from no weights): leave it unset",
      "max_rand_value is set to 2 (the least squares start from no weights): leave it unset",
      "sparse_rate is set to 0.25 (the least squares start from no weights): leave it unset",
      "fit_hyper_params.learning_rate is set to 0.1000001 (the least squares take no step): leave it unset"]),
    ("a random-weight setting and a number of epochs", {"min_rand_value": -0.5000001, "number_of_epochs": 4},
     ["min_rand_value is set to -0.5000001 (the least squares start from no weights): leave it unset",
      "fit_hyper_params.number_of_epochs is set to 4 (the least squares take no step): leave it unset"]),
]


@pytest.mark.parametrize("route", ["create", "encode_encrypt"])
@pytest.mark.parametrize("case, settings, lines", SEVERAL_UNREAD_ROWS, ids=[r[0] for r in SEVERAL_UNREAD_ROWS])
def test_every_setting_the_closed_form_fit_does_not_read_is_named_in_one_refusal(route, case, settings, lines):
    """One ValueError names them all, by either route (create raised RuntimeError where the one-call
    encode_encrypt raised ValueError); settings given their defaults are taken, and so is the model once
    the named settings are left unset."""
    text = closed_form_refusal(route, settings, [])
    assert text == ("PlainModel.create: this linear-regression model does not read %d of the settings given: a "
                    "trainable linear regression with use_linear_regression_estimator True, the default, is fitted in "
                    "closed form (least squares), which starts from no weights and takes no step of gradient "
                    "descent. Each with its fix, or set use_linear_regression_estimator to False to fit its weights "
                    "by gradient descent instead:\n  " % len(lines) + "\n  ".join(lines)), text
    defaults = pv.PlainModelHyperParams()
    assert closed_form_refusal(route, {name: getattr(defaults.fit_hyper_params if name in (
        "learning_rate", "number_of_epochs") else defaults, name) for name in settings}, []) is None
    assert closed_form_refusal(route, {}, []) is None


def test_a_weight_file_is_named_with_the_settings_the_closed_form_fit_does_not_read(tmp_path):
    path = tmp_path / "w1.json"
    path.write_text(json.dumps(WEIGHT_FILE))
    text = closed_form_refusal("create", {"sparse_rate": 0.5, "number_of_epochs": 2}, [str(path)])
    assert text.endswith(":\n  sparse_rate is set to 0.5 (the least squares start from no weights): leave it unset"
                         "\n  fit_hyper_params.number_of_epochs is set to 2 (the least squares take no step): leave it "
                         "unset\n  the weight file %s is given (the least squares start from no weights): give no weight "
                         "file" % path), text
    assert text.startswith("PlainModel.create: this linear-regression model does not read 3 of the settings given"), text


# A learning rate is read by the fit of a trainable model alone: set on a model created to predict, it
# would be ignored, and is refused naming it, its value and the fix, whatever the kind.
LEARNING_RATE_ROWS = [
    ("a network", CLASSICAL.parent / "nn" / "plain_mlp.onnx", "neural-network model"),
    ("a logistic regression", CLASSICAL / "logistic_regression" / "logistic_regression.json",
     "logistic-regression model"),
    ("a k-means model", CLASSICAL / "kmeans" / "centroids.csv", "k-means model"),
    ("an XGBoost model", CLASSICAL / "xgboost" / "binary.json", "XGBoost model"),
]


@pytest.mark.parametrize("case, file, kind", LEARNING_RATE_ROWS, ids=[r[0] for r in LEARNING_RATE_ROWS])
def test_a_learning_rate_without_trainable_is_refused_by_name(case, file, kind):
    hp = pv.PlainModelHyperParams()
    hp.fit_hyper_params.learning_rate = 0.5
    text = assert_refused(lambda: pv.PlainModel.create(hp, [str(file)]), RuntimeError,
                          ["PlainModel.create: fit_hyper_params.learning_rate is set to 0.5, which this " + kind +
                           " does not read while trainable is False", "Leave it unset", "set trainable to True"],
                          FORBIDDEN + ["not a valid representation"])
    assert_no_cpp_name(text)
    plain_create([file])()


# Inverse precisions out of range are refused where they are set.
def _set_inverse_precision(value):
    pv.LinearRegressionEstimator(mockup_context()).set_inverse_approximation_precision(value)


def custom_rotations():
    functions = pv.PublicFunctions()
    functions.rotate = pv.RotationSetType.CUSTOM_ROTATIONS
    functions.set_rotation_steps(np.array([1, 2], dtype=np.int32))
    functions.conjugate = pv.ConjugationSupport.FALSE
    return functions


def loader_given(load, data):
    """load(context, data) on a small SEAL context."""
    he = small_seal()
    return lambda: load(he, data(he))


def key_loaded(change):
    """Loads the secret key of a context, changed by change, into its public copy."""
    he = small_seal()
    return lambda: pv.load_he_context(he.save_to_buffer()).load_secret_key(change(he.save_secret_key()))


def two_tensors(a, b, b_tiles=(32, 32)):
    """CTileTensor.add of values of shapes a and b, encoded with tile sizes [32, 32] and b_tiles."""
    enc = pv.TTEncoder(pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(1024, 3, 40, 10)))
    x = enc.encode_encrypt(pv.TTShape([32, 32]), np.ones(a))
    y = enc.encode_encrypt(pv.TTShape(list(b_tiles)), np.ones(b))
    return lambda: x.add(y)


def trainable_lr_model():
    """A logistic regression to train on 3 features, one batch of 4 an epoch, compiled and encrypted on the
    mockup, with its context."""
    plain = pv.PlainModel.create(lr_training_hyper_params(fit_batch_size=4, number_of_iterations=1), [])
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    profile = pv.HeModel.compile(plain, req)
    profile.set_not_secure_mockup()
    return encrypted_on_profile(plain, profile)


def fit_on_empty_data():
    model, he = trainable_lr_model()
    return lambda: model.fit(pv.EncryptedData(he))


EMPTY_FORM_FIX = "Give the bytes that save_to_buffer returned, or the file that save_to_file wrote"
# (case, the call maker, the exception type, the words the text must hold, the words it must not)
NAMED_FIX_ROWS = [
    # A secret key is written by save_secret_key: its refusals named the header's tag ("SECRETKEY")
    # and save_to_buffer or save_to_file, which never write the key.
    ("a secret key with a byte appended", lambda: key_loaded(lambda k: k + b"\0"), RuntimeError,
     ["secret key: the saved form is damaged (1 byte follows its end", "the bytes that save_secret_key returned"],
     ["SECRETKEY", "save_to_buffer", "save_to_file"]),
    ("a secret key a byte short", lambda: key_loaded(lambda k: k[:-1]), RuntimeError,
     ["secret key: the saved form is truncated", "the bytes that save_secret_key returned",
      "save_secret_key_to_file"], ["SECRETKEY", "save_to_buffer", "save_to_file wrote"]),
    ("an empty secret key", lambda: key_loaded(lambda k: b""), RuntimeError,
     ["secret key: the saved form is empty", "save_secret_key returned"], ["save_to_buffer"]),
    # An empty buffer names what to give.
    ("an empty context", lambda: lambda: pv.load_he_context(b""), RuntimeError,
     ["HeContext: the saved form is empty", EMPTY_FORM_FIX], []),
    ("an empty model", lambda: loader_given(pv.load_he_model, lambda he: b""), RuntimeError,
     ["the saved form is empty", EMPTY_FORM_FIX], []),
    ("an empty model encoder", lambda: loader_given(pv.load_io_encoder, lambda he: b""), RuntimeError,
     ["the saved form is empty", EMPTY_FORM_FIX], []),
    ("empty encrypted data", lambda: loader_given(pv.load_encrypted_data, lambda he: b""), RuntimeError,
     ["the saved form is empty", EMPTY_FORM_FIX], []),
    # Tile tensors: the argument, the values and the fix.
    ("a tile size not a power of 2", lambda: lambda: pv.TTShape([24, 40]), ValueError,
     ["Tile size must be a power of 2: tshape[0] is 24", "such as 16 or 32", "whose product is the slot count",
      "TTShape([32, 32]) for 1024 slots"], []),
    ("a dimension's tile size not a power of 2", lambda: lambda: pv.TTDim(4, 6), ValueError,
     ["Tile size must be a power of 2: 6 given", "such as 4 or 8"], []),
    # A tile size of 0 or less said "Tile size must be a positive number" alone.
    ("a tile size of 0", lambda: lambda: pv.TTShape([0, 4]), ValueError,
     ["Tile size must be a positive number: tshape[0] is 0", "give positive powers of 2",
      "whose product is the slot count", "TTShape([32, 32]) for 1024 slots"], []),
    ("a negative tile size", lambda: lambda: pv.TTShape([16, -2]), ValueError,
     ["Tile size must be a positive number: tshape[1] is -2", "give positive powers of 2"], []),
    ("a dimension's tile size of 0", lambda: lambda: pv.TTDim(4, 0), ValueError,
     ["Tile size must be a positive number: 0 given", "give a power of 2 such as 1, 2 or 4"], []),
    ("a dimension's tile size set to -8", lambda: lambda: pv.TTDim(4, 8).set_tile_size(-8), ValueError,
     ["Tile size must be a positive number: -8 given", "give a power of 2 such as 1, 2 or 4"], []),
    # A plain form names no class: another's bytes were read as this one, and its values refused
    # as if given ("Tile size must be a positive number").
    ("a dimension loaded from a rotation set's bytes",
     lambda: lambda: pv.TTDim(4, 8).load_from_buffer(bytes(custom_rotations().save_to_buffer())), RuntimeError,
     ["TTDim: the buffer holds no saved TTDim: it holds another kind of object, or a damaged TTDim",
      "Give exactly the bytes that save_to_buffer returned"], ["Tile size"]),
    ("2-D values for a 3-D shape",
     lambda: lambda: pv.TTEncoder(mockup_context()).encode_encrypt(pv.TTShape([2, 2, 4]), np.zeros((3, 3))),
     ValueError, ["received 2 dimensions, expecting 3 dimensions", "the values have shape [3,3] and the tile tensor shape [-1/2, -1/2, -1/4] has 3",
                  "Give values of 3 dimensions", "a shape of 2 tile sizes"], []),
    ("tensors of different sizes", lambda: two_tensors((3, 3), (3, 4)), ValueError,
     ["incompatible shape: [3/32, 4/32] (the other tensor's), where this tensor's shape is [3/32, 3/32]",
      "dimension 1 is 3/32 in this tensor and 4/32 in the other", "equal original sizes",
      "TTShape.get_with_duplicated_dim"], []),
    ("tensors of different orders", lambda: two_tensors((3, 3), (3, 3, 2), (16, 16, 4)), ValueError,
     ["(the other tensor's), where this tensor's shape is [3/32, 3/32]: the other tensor has 3 dimensions, this one 2"],
     []),
    # Settings given as a list where a dict is expected, in Python's words.
    ("histogram bounds as a list",
     lambda: lambda: pv.StatisticsCalculator(mockup_context(), {"histogram": {"bins": 4, "lower_bounds": [0, 0]}}),
     RuntimeError, ['"lower_bounds" holds [0,0], a list, where a dict of column name to number is expected',
                    '{"age": 0}'], ["type must be object", "array"]),
    ("forest predictors overlapping",
     lambda: lambda: pv.Crf(mockup_context()).set_hyper_params(3, 2, [{0, 1}, {1, 2}], [], 7), ValueError,
     ["The predcitors with indexes 1 and 0 both include column 1", "give column 1 to only one of them"],
     ["predictor_descriptions"]),
    ("forest predictors from column 1",
     lambda: lambda: pv.Crf(mockup_context()).set_hyper_params(3, 2, [{1, 2}], [], 7), ValueError,
     ["Column 0 is not matched to any predictor. No set of categorical_predictors or ordinal_predictors includes it",
      "where their first column is 1", "add column 0"], ["predictor_descriptions"]),
    # A fit on data that holds nothing wants data, not fewer iterations.
    ("a fit on empty data", fit_on_empty_data, RuntimeError,
     ["HeModel.fit: the training data holds no batch", "Give 4 samples",
      "ModelIoEncoder(model).encode_encrypt(data, [x, y])"], ["number_of_iterations to 0"]),
]


@pytest.mark.parametrize("case, make, kind, words, absent", NAMED_FIX_ROWS, ids=[r[0] for r in NAMED_FIX_ROWS])
def test_refusals_name_the_call_that_makes_what_to_give(case, make, kind, words, absent):
    """Each refusal says what is wrong and the fix in the calls the user makes, never an internal tag."""
    text = assert_refused(make(), kind, words, FORBIDDEN + absent)
    assert_no_cpp_name(text)


def lr_training_with(activation):
    hp = lr_training_hyper_params(fit_batch_size=4, number_of_iterations=1)
    hp.logistic_regression_activation = activation
    return hp


def loaded_model_text():
    model, he = trainable_lr_model()
    return str(pv.load_he_model(he, model.save_to_buffer()))


def kmeans_plain_text():
    """The print of a k-means model of 3 centroids of 4 features read from a file."""
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "c.csv"
        np.savetxt(path, np.array([[1.5, 2, 3, 4], [0, 1, 0, 1], [5, 5, 5, 5]]), delimiter=",")
        return str(pv.PlainModel.create(pv.PlainModelHyperParams(), [str(path)]))


def closed_form_fit_text():
    """The print of the one-feature closed-form fit, x stated uniform on [-3, 7]."""
    hp = pv.PlainModelHyperParams()
    hp.trainable, hp.number_of_features = True, 1
    hp.logistic_regression_activation = pv.LRActivation.NONE
    hp.linear_regression_min_x, hp.linear_regression_max_x = -3, 7
    return str(pv.PlainModel.create(hp, []))


def arima_plain_text():
    hp = pv.PlainModelHyperParams()
    hp.p, hp.d, hp.num_values_used_for_prediction = 1, 0, 4
    hp.mu, hp.phi, hp.theta1 = 0.1, [0.4], 0.5
    return str(pv.PlainModel.create(hp, []))


def tree_plain_text():
    return str(pv.PlainModel.create(pv.PlainModelHyperParams(), [str(CLASSICAL / "trees" / "tree_depth2.json")]))


def tree_print_words():
    """What the print of trees/tree_depth2.json says, counted from the document itself."""
    document = json.loads((CLASSICAL / "trees" / "tree_depth2.json").read_text())
    tree, features = document["tree_"], document["n_features_"]
    leaves = sum(1 for node in tree["nodes"] if node[0] == -1)
    return [f"decision-tree model of {features} features and 2 classes: {tree['node_count']} nodes, {leaves} of them "
            f"leaves, depth {tree['max_depth']}\nPlain model in predict mode", f"Expecting input of shape [batch,{features}]"]


def xgboost_plain_text():
    return str(pv.PlainModel.create(pv.PlainModelHyperParams(), [str(CLASSICAL / "xgboost" / "binary.json")]))


def xgboost_print_words():
    """What the print of xgboost/binary.json says, counted from the document itself: its trees, their
    comparisons, and per feature the comparisons and the distinct thresholds."""
    model = json.loads((CLASSICAL / "xgboost" / "binary.json").read_text())["learner"]["gradient_booster"]["model"]
    features = int(model["trees"][0]["tree_param"]["num_feature"])
    splits = [(tree["split_indices"][i], tree["split_conditions"][i]) for tree in model["trees"]
              for i, left in enumerate(tree["left_children"]) if left != -1]
    words = [f"XGBoost model of {features} features and 2 classes: {len(model['trees'])} trees, {len(splits)} "
             "comparisons\nPlain model in predict mode"]
    for f in range(features):
        thresholds = {t for feature, t in splits if feature == f}
        words.append(f"feature {f}: {sum(1 for feature, _ in splits if feature == f)} comparisons, {len(thresholds)} "
                     "thresholds\n")
    return words + [f"Expecting input of shape [batch,{features}]"]


def xgboost_regression_text():
    """The print of xgboost/binary.json's trees as a regression's (objective "reg:squarederror")."""
    document = json.loads((CLASSICAL / "xgboost" / "binary.json").read_text())
    document["learner"]["objective"] = {"name": "reg:squarederror"}
    return str(pv.PlainModel.create(pv.PlainModelHyperParams(), [json.dumps(document).encode()], ["model.json"]))


def xgboost_regression_words():
    """What the print of a regression says: xgboost_print_words without classes (one output, a value)."""
    words = xgboost_print_words()
    return [words[0].replace("XGBoost model of", "XGBoost regression model of").replace(" and 2 classes", "")] + words[1:]


def linear_plain_text():
    """The print of a plain linear model of two features loaded from scikit-learn's fields."""
    hp = pv.PlainModelHyperParams()
    hp.logistic_regression_activation = pv.LRActivation.NONE
    content = json.dumps({"coef_": [[1.0, 2.0]], "intercept_": [0.5]}).encode()
    return str(pv.PlainModel.create(hp, [content], ["model.json"]))


def linear_plain_text_of(coef, intercept):
    """The print of a plain linear model loaded from scikit-learn's fields."""
    hp = pv.PlainModelHyperParams()
    hp.logistic_regression_activation = pv.LRActivation.NONE
    content = json.dumps({"coef_": [coef], "intercept_": [intercept]}).encode()
    return str(pv.PlainModel.create(hp, [content], ["model.json"]))


def printed_row(values):
    """A row as the prints write it: numbers as %g does, a row of more than 10 shortened to its first and
    last 3 around "...", as numpy shortens a long array."""
    texts = [f"{v:g}" for v in values]
    return "[" + ", ".join(texts if len(texts) <= 10 else texts[:3] + ["..."] + texts[-3:]) + "]"


WIDE_COEF = [round(0.37 * i - 2.1, 2) for i in range(12)]


def network_plain_text():
    return str(pv.PlainModel.create(pv.PlainModelHyperParams(), [str(NN_FIXTURES / "flatten_mlp.onnx")]))


def network_print_words():
    """What the print of flatten_mlp.onnx says, read from the ONNX graph itself: its input and output shapes,
    its parameters, and each fully connected layer's line with its weights' count."""
    import onnx
    graph = onnx.load(str(NN_FIXTURES / "flatten_mlp.onnx")).graph
    sizes = {t.name: int(np.prod(t.dims)) for t in graph.initializer}

    def shape(value):
        return "[" + ",".join(d.dim_param or str(d.dim_value) for d in value.type.tensor_type.shape.dim) + "]"

    # Each of its four nodes is one layer (its Mul squares, a polynomial).
    words = [f"neural-network model of {len(graph.node)} layers and {sum(sizes.values())} parameters:\n"
             "Plain model in predict mode", "\nPolynomial: [batch,8] -> [batch,8]\n",
             f"Expecting input of shape {shape(graph.input[0])}\n", f"Returning output of shape {shape(graph.output[0])}\n"]
    for node in graph.node:
        if node.op_type == "Gemm":
            weight = next(t for t in graph.initializer if t.name == node.input[1])
            words.append(f"({node.name}): [batch,{weight.dims[1]}] -> [batch,{weight.dims[0]}], "
                         f"{sum(sizes[name] for name in node.input[1:])} parameters\n")
    return words


# (case, the text maker, the words the print must hold, the words it must not)
PRINT_ROWS = [
    # The settings by their Python names, apart, the activation by name (it printed
    # "numFeatures=3activation=0 numIterations=1 ...").
    ("a trainable plain model", lambda: str(pv.PlainModel.create(lr_training_with(pv.LRActivation.SIGMOID_POLY_7), [])),
     ["number_of_features=3, activation=SIGMOID_POLY_7, number_of_iterations=1, number_of_epochs=", "learning_rate="],
     ["numFeatures", "activation=0"]),
    # The base of every plain model's print says its mode in the settings' names (it printed
    # "Plain Model\tinitialized=true\n\tfitMode=false\n\tverbose=false").
    ("a plain linear model", linear_plain_text,
     ["Plain model in predict mode (trainable=False, verbose=False)", "number_of_features=2, activation=NONE\n"],
     ["Plain Model", "initialized=", "fitMode", "\t", "learning_rate", "number_of_epochs"]),
    # Its weights as numbers in scikit-learn's fields, a long row shortened (it printed "Weights:Tensor[2,1,1]" and
    # the column "[1 ; 2 ]").
    ("a plain linear model's weights", lambda: linear_plain_text_of([1.0, 2.0], 0.5),
     ["\nWeights: coef_ = [[1, 2]]\nBias: intercept_ = [0.5]\n"], ["Tensor[", ";"]),
    ("a plain linear model of 12 features", lambda: linear_plain_text_of(WIDE_COEF, -0.75),
     [f"\nWeights: coef_ = [{printed_row(WIDE_COEF)}]\nBias: intercept_ = [-0.75]\n", ", ..., "], ["Tensor["]),
    # A network says what it is and its layers in the order they run (it printed its mode line alone).
    ("a neural-network model", network_plain_text, network_print_words(),
     ["NeuralNetPlain", "Tensor[", "channels last", "autonamed"]),
    # What each model is and uses, by no class name: k-means printed "KMeansPlain" and its centroids one
    # per column inside "Tensor[4,3,1] cat(3,... [ ... ])"; the one-feature fit a learning rate and epochs
    # it never uses and not its stated distribution of x.
    ("a k-means model", kmeans_plain_text,
     ["k-means model of 3 centroids of 4 features:\n1.5 2 3 4\n0 1 0 1\n5 5 5 5\n"],
     ["KMeansPlain", "Tensor[", "cat(", "[ ..."]),
    ("the one-feature closed-form fit", closed_form_fit_text,
     ["linear-regression model\n", "x: uniform (linear_regression_min_x=-3, linear_regression_max_x=7)"],
     ["LogisticRegressionPlain", "learning_rate", "number_of_epochs", "number_of_iterations"]),
    ("an ARIMA model", arima_plain_text, ["ARIMA model\n", "phi1   = 0.4"], ["ArimaPlain"]),
    # A tree and boosted trees say what they are and read (they printed "DTreePlain" and "XGBoostPlain",
    # then the encoding's "featuresManager" and "passthrough ranges").
    ("a decision-tree model", tree_plain_text, tree_print_words(), ["DTreePlain", "featuresManager", "passthrough"]),
    ("an XGBoost model", xgboost_plain_text, xgboost_print_words(),
     ["XGBoostPlain", "featuresManager", "passthrough", "num internal nodes", "#"]),
    # A regression has one output, a value: no classes (it printed "2 classes").
    ("an XGBoost regression model", xgboost_regression_text, xgboost_regression_words(), ["classes"]),
    ("a trainable plain model's mode", lambda: str(pv.PlainModel.create(lr_training_with(pv.LRActivation.NONE), [])),
     ["Plain model in fit mode (trainable=True, verbose=False)"], ["initialized="]),
    # A loaded model says what it is (it printed "Object (detailed printing not implemented yet)").
    ("a loaded model", loaded_model_text,
     ["HeModel: a logistic-regression model", " context of "], ["Object", "not implemented"]),
]


@pytest.mark.parametrize("case, text, words, absent", PRINT_ROWS, ids=[r[0] for r in PRINT_ROWS])
def test_prints_name_what_the_user_set(case, text, words, absent):
    printed = text()
    for word in words:
        assert word in printed, (word, printed)
    for word in absent:
        assert word not in printed, (word, printed)


# A plain model holding no model yet: its print raised the not-initialised error, or printed nothing
# (CrfPlain).
EMPTY_PLAIN_MODELS = {
    "ArimaPlain": "create one with PlainModel.create, or call init or init_from_files",
    "AmlPlain": "create one with PlainModel.create, or call init or init_from_files",
    "DTreePlain": "create one with PlainModel.create, or call init or init_from_files",
    "XGBoostPlain": "create one with PlainModel.create, or call init or init_from_files",
    "LogisticRegressionPlain": "create one with PlainModel.create, or call init or init_from_files",
    "NeuralNetPlain": "create one with PlainModel.create, or call init or init_from_files",
    "KMeansPlain": "create one with PlainModel.create, or call init or init_from_files",
    "CrfPlain": "get one from Crf.decrypt_decode, or load a saved one with load_from_file or load_from_buffer",
}


@pytest.mark.parametrize("cls", EMPTY_PLAIN_MODELS)
def test_a_plain_model_holding_no_model_prints_so(cls):
    empty = getattr(pv, cls)()
    expected = f"{cls} holding no model yet: {EMPTY_PLAIN_MODELS[cls]}"
    assert str(empty) == repr(empty) == empty.to_string() == expected
    assert empty.to_string(pv.VERBOSITY_NONE) == ""


INVERSE_PRECISION_ROWS = [
    ("inverse precision -100", lambda: _set_inverse_precision(-100), ["precision is -100", "0 to 64"]),
    ("inverse precision 10**6", lambda: _set_inverse_precision(10**6), ["precision is 1000000", "0 to 64"]),
]


@pytest.mark.parametrize("case, make, words", INVERSE_PRECISION_ROWS,
                         ids=[r[0] for r in INVERSE_PRECISION_ROWS])
def test_out_of_range_inverse_precisions_are_refused(case, make, words):
    """An inverse precision outside 0 to 64 is refused, naming the value and the range."""
    assert_refused(make, ValueError, words)


def test_inverse_precisions_in_range_are_taken():
    est = pv.LinearRegressionEstimator(mockup_context())
    for value in (0, 5, 64):
        est.set_inverse_approximation_precision(value)


BOOL_COUNT_ROWS = [
    ("record linkage num_bands True",
     lambda: pv.RecordLinkageConfig().set_num_bands_and_size_bands(True, 2), ["num_bands is True", "a bool"]),
    ("record linkage size_bands numpy bool",
     lambda: pv.RecordLinkageConfig().set_num_bands_and_size_bands(4, np.bool_(True)), ["size_bands is True"]),
    ("record linkage num_bands 2**31",
     lambda: pv.RecordLinkageConfig().set_num_bands_and_size_bands(2**31, 1), ["num_bands is 2147483648"]),
    ("crf num_trees True",
     lambda: pv.Crf(mockup_context()).set_hyper_params(True, 1, [{0, 1}], [], 7), ["Crf.set_hyper_params: num_trees is True, a bool"]),
    ("crf depth 2.5",
     lambda: pv.Crf(mockup_context()).set_hyper_params(3, 2.5, [{0, 1}], [], 7),
     ["Crf.set_hyper_params: depth is 2.5, a float"]),
    ("crf num_trees 2**63",
     lambda: pv.Crf(mockup_context()).set_hyper_params(2**63, 1, [{0, 1}], [], 7),
     ["Crf.set_hyper_params: num_trees is 9223372036854775808"]),
    ("crf depth 2**31",
     lambda: pv.Crf(mockup_context()).set_hyper_params(3, 2**31, [{0, 1}], [], 7),
     ["Crf.set_hyper_params: depth is 2147483648"]),
]


@pytest.mark.parametrize("case, make, words", BOOL_COUNT_ROWS, ids=[r[0] for r in BOOL_COUNT_ROWS])
def test_bools_and_floats_are_refused_as_counts(case, make, words):
    """A bool or a float where a count is expected is refused naming the argument and its value."""
    assert_refused(make, TypeError, words)


def test_numpy_integer_counts_are_taken():
    config = pv.RecordLinkageConfig()
    config.set_num_bands_and_size_bands(np.int64(4), np.int32(2))
    assert (config.get_num_bands(), config.get_size_bands()) == (4, 2)
    pv.Crf(mockup_context()).set_hyper_params(np.int64(3), np.int64(1), [{0, 1}], [], 7)


NUL_ROWS = [
    ("context name", lambda: pv.HeContext.create(MOCKUP + "\x00junk", pv.HeConfigRequirement.insecure(16, 2, 30, 10)),
     ["context_name", "\\x00junk", "NUL byte"]),
    ("statistic key", lambda: pv.StatisticsCalculator(mockup_context(), {"simpleStats\x00": {}}),
     ["key", "simpleStats\\x00", "NUL byte"]),
    ("histogram column", lambda: pv.StatisticsCalculator(
        mockup_context(), {"histogram": {"bins": 2, "lower_bounds": {"a\x00b": 0}, "upper_bounds": {"a\x00b": 1}}}),
     ["a\\x00b"]),
    ("record field", lambda: pv.RecordLinkageConfig().set_records_fields(["a", "b\x00x"], "b"),
     ["field name", "b\\x00x", "NUL byte"]),
]


@pytest.mark.parametrize("case, make, words", NUL_ROWS, ids=[r[0] for r in NUL_ROWS])
def test_text_holding_a_nul_byte_is_refused_whole(case, make, words):
    """A name holding a NUL byte is refused with the whole name shown escaped, never read as the
    text before the NUL."""
    assert_refused(make, ValueError, words)


# User names shaped like C++ members, in several scripts: each reaches every message that names
# it byte for byte, wherever the message puts it.
SCOPED_NAMES = ["HeModel::predictX", "Encoder::encodeEncrypt", "HeContext::loadImpl", "Net::run - y",
                "Zed::q failed: z", "x::y::z", "Table::sumQuery", "数据::列 - 值", "بيانات::عمود"]


def histogram_of_column(name):
    """A histogram whose bounds name a column that the data lacks; the data's columns (name among
    them) are listed."""
    path = written(pathlib.Path("c.csv"), f"{name},score\n1,2\n3,4\n")
    he = mockup_context()
    data = pv.AnalysisData(he)
    data.encode_encrypt(pv.AnalysisDataPlain(str(path)))
    calc = pv.StatisticsCalculator(he, {"histogram": {"bins": 2, "lower_bounds": {"nope": 0},
                                                                    "upper_bounds": {"nope": 5}}})
    calc.set_metadata(data.get_metadata())


def garbage_file(name):
    return str(written(pathlib.Path(name), "garbage"))


def linkage_rule_field(name):
    rule = pv.RecordLinkageRule(linkage_config())
    rule.set_field(name, pv.RL_RULE_EQUAL)


# (site, the call given the user's name)
USER_NAME_SITES = [
    ("histogram column", histogram_of_column),
    ("record file, empty", lambda n: pv.RecordLinkageManager(linkage_config()).init_records_from_file(
        str(written(pathlib.Path(n), "")), -1)),
    ("record file, short record", lambda n: pv.RecordLinkageManager(linkage_config()).init_records_from_file(
        str(written(pathlib.Path(n), "x\n")), -1)),
    ("context file", lambda n: pv.load_he_context_from_file(garbage_file(n))),
    ("model file", lambda n: pv.load_he_model_from_file(mockup_context(), garbage_file(n))),
    ("saved context in a missing folder", lambda n: mockup_context().save_to_file("no_such_folder/" + n)),
    ("plain model file", lambda n: pv.PlainModel.create(pv.PlainModelHyperParams(), [garbage_file(n + ".json")])),
    ("CSV file", lambda n: pv.AnalysisDataPlain(str(written(pathlib.Path(n), "a,b\n1,x\n")))),
    ("context name", lambda n: pv.HeRunRequirements().set_he_context_options([n])),
    ("statistic name", lambda n: pv.StatisticsCalculator(mockup_context(), {n: {}})),
    ("record field", linkage_rule_field),
]


@pytest.mark.parametrize("site, call", USER_NAME_SITES, ids=[s[0] for s in USER_NAME_SITES])
def test_scoped_user_names_pass_byte_for_byte_in_every_message(tmp_path, monkeypatch, site, call):
    monkeypatch.chdir(tmp_path)
    for name in SCOPED_NAMES:
        with pytest.raises(Exception) as info:
            call(name)
        text = str(info.value)
        assert name in text, (name, text)
        # No Python spelling of it, and no tail of it left where its head was dropped.
        tail = name.split("::", 1)[1]
        assert text.count(tail) == text.count(name), (name, text)
        assert name.replace("::", ".") not in text, (name, text)


# Arguments of the wrong type: the refusal names the function or setting, the value and its type,
# and what to give, never pybind11's "incompatible function arguments" listing.
PYBIND_WORDS = ["incompatible", "Invoked with", "_pyorvane_cppwrappers", "The following argument types"]


def encrypted_tile():
    return pv.Encoder(mockup_context()).encode_encrypt([1.0, 2.0])


def hyper_param(name, value):
    return lambda: setattr(pv.PlainModelHyperParams(), name, value)


WRONG_TYPE_ROWS = [
    ("an int setting given a float", hyper_param("p", 2.5),
     ["PlainModelHyperParams.p: the value is a float (2.5); give an int"]),
    ("an int setting given a str", hyper_param("number_of_features", "6"),
     ["PlainModelHyperParams.number_of_features: the value is a str ('6'); give an int"]),
    ("an int setting given None", hyper_param("num_accounts", None), ["num_accounts: the value is None; give an int"]),
    ("an int setting beyond its range", hyper_param("p", 2**40),
     ["PlainModelHyperParams.p: the value is 1099511627776, outside the range of integers it holds; "
      "give an int of 1 to 10, the orders p that ARIMA takes"]),
    ("a float setting given a str", hyper_param("mu", "x"), ["PlainModelHyperParams.mu: the value is a str ('x')",
                                                            "give a float (or an int)"]),
    ("a bool setting given a str", hyper_param("trainable", "yes"), ["trainable: the value is a str ('yes')",
                                                                    "give a bool (True or False)"]),
    ("a list setting given a str", hyper_param("phi", "abc"), ["phi: the value is a str ('abc'); give a list of float"]),
    ("a list setting holding a str", hyper_param("phi", [1, "a"]), ["phi: the value is a list ([1, 'a'])",
                                                                   "give a list of float"]),
    ("a list setting given a number", hyper_param("phi", 0.5), ["phi: the value is a float (0.5)"]),
    ("pairs given as triples", hyper_param("feature_ranges", [[0, 1, 2]]),
     ["feature_ranges: the value is a list ([[0, 1, 2]])", "give a list of tuples (float, float)"]),
    ("a fit setting given a str", lambda: setattr(pv.PlainModelHyperParams().fit_hyper_params, "learning_rate", "fast"),
     ["FitHyperParams.learning_rate: the value is a str ('fast')", "give a float"]),
    ("a constructor given a str", lambda: pv.TTEncoder("SEAL_CKKS"),
     ["TTEncoder(): he is a str ('SEAL_CKKS'); give a HeContext"]),
    ("a method given a 3-D array for a context", lambda: pv.HeModel.create_context(np.zeros((2, 2, 2))),
     ["HeModel.create_context: profile is a numpy array of shape (2, 2, 2)", "give a HeProfile"]),
    ("a method given too many arguments", lambda: pv.PlainModelHyperParams().load_from_buffer(b"{}", b"{}"),
     ["PlainModelHyperParams.load_from_buffer takes 1 argument, 2 were given"]),
    ("a method given an unknown keyword", lambda: pv.PlainModelHyperParams().load_from_buffer(buf=b"{}"),
     ["PlainModelHyperParams.load_from_buffer takes no argument named buf"]),
    ("a method of no arguments given one", lambda: pv.HeContext.slot_count(mockup_context(), 1),
     ["HeContext.slot_count takes 0 arguments, 1 was given; it takes no arguments"]),
    ("a rotation given an array of one int", lambda: encrypted_tile().rotate(np.array([1])),
     ["CTile.rotate: n is a numpy array of shape (1,) and dtype int64; give an int"]),
    ("a table's flag given a float", lambda: pv.Table(mockup_context(), 2.5),
     ["Table(): one_slot_res is a float (2.5); give a bool (True or False)"]),
    ("a table's flag given an int", lambda: pv.Table(mockup_context(), "t.csv", inverse_optimisation_on=1),
     ["Table(): inverse_optimisation_on is an int (1); give a bool (True or False)"]),
]


@pytest.mark.parametrize("case, call, words", WRONG_TYPE_ROWS, ids=[r[0] for r in WRONG_TYPE_ROWS])
def test_an_argument_of_the_wrong_type_is_named_with_what_to_give(case, call, words):
    assert_refused(call, TypeError, words, FORBIDDEN + PYBIND_WORDS)


def writable_properties(cls):
    return [name for name, member in vars(cls).items() if isinstance(member, property) and member.fset is not None]


# A method called through its class on None used to end the process (pybind11 hands None on as a
# null object); any self that is not an object of the class is refused naming the class.
@pytest.mark.parametrize("call, words", [
    (lambda: pv.HeContext.slot_count(None), ["HeContext.slot_count: called on None; call it on a HeContext object"]),
    (lambda: pv.EncryptedData.get_num_batches(None), ["call it on an EncryptedData object"]),
    (lambda: pv.Encoder.encode_encrypt(None, [1.0]), ["Encoder.encode_encrypt: called on None"]),
    (lambda: pv.CTile.rotate(5, 1), ["CTile.rotate: called on an int (5); call it on a CTile object"]),
])
def test_a_method_called_on_something_else_than_its_object(call, words):
    assert_refused(call, TypeError, words, FORBIDDEN + PYBIND_WORDS)


@pytest.mark.parametrize("cls", [pv.PlainModelHyperParams, pv.FitHyperParams, pv.HeConfigRequirement])
def test_every_setting_refuses_an_object_by_its_name(cls):
    """Each writable property given an object of no convertible type names itself and what to give;
    the value it held stays."""
    owner = pv.PlainModelHyperParams().fit_hyper_params if cls is pv.FitHyperParams else \
        pv.HeConfigRequirement.insecure(16, 2, 30, 10) if cls is pv.HeConfigRequirement else cls()
    for name in writable_properties(cls):
        before = repr(getattr(owner, name))
        text = assert_refused(lambda: setattr(owner, name, object()), TypeError,
                              [f"{cls.__name__}.{name}: the value is an object; give "], FORBIDDEN + PYBIND_WORDS)
        # A record held by value reads as a new object each time: its repr names its address.
        assert before.startswith("<") or repr(getattr(owner, name)) == before, (name, text)


# Names shaped like the library's former internal phrases ("Runner::run - "), at the start of the
# name or after ". ", ": ", "; " or a line break: each reaches the message byte for byte.
PHRASE_SHAPED_NAMES = ["A::b.json", "A::b - c.json", "BinIoUtils::readInt32Checked() failed: x.json",
                       "Runner::run - m.json", "x: Runner::run - m.json", "x. Runner::run - m.json",
                       "a\nRunner::run - b.json", "a; Node::getOutput - b.json", "q'\"uote.json", "ни.json",
                       "模型.json", "orvane::x.json", "x: BinIoUtils::readSizeTChecked() failed: y.json",
                       "Runner::run - ", "TensorImpl::at - ", "ColMetadata::add() failed: z"]


def plain_model_file(name, text):
    return lambda: pv.PlainModel.create(pv.PlainModelHyperParams(), [str(written(pathlib.Path(name), text))])


# (site, the call given the user's name)
PHRASE_NAME_SITES = [
    ("missing model file", lambda n: pv.PlainModel.create(pv.PlainModelHyperParams(), [n])),
    ("model file of bad JSON", lambda n: plain_model_file(n, "{not json")()),
    ("model file of a bad field", lambda n: plain_model_file(n, json.dumps({"coef_": [[1, 2]], "intercept_": "x"}))()),
    ("context name", lambda n: pv.HeContext.create(n, pv.HeConfigRequirement.insecure(64, 2, 30, 10))),
    ("statistic name", lambda n: pv.StatisticsCalculator(mockup_context(), {n: {}})),
    ("CSV column", histogram_of_column),
]


@pytest.mark.parametrize("site, call", PHRASE_NAME_SITES, ids=[s[0] for s in PHRASE_NAME_SITES])
def test_names_shaped_like_internal_phrases_pass_byte_for_byte(tmp_path, monkeypatch, site, call):
    monkeypatch.chdir(tmp_path)
    for name in PHRASE_SHAPED_NAMES:
        if site == "CSV column" and ("\n" in name or '"' in name):
            continue  # no single CSV header cell
        with pytest.raises(Exception) as info:
            call(name)
        text = str(info.value)
        assert name in text, (name, text)
        assert_no_cpp_name(text, [name, str(tmp_path)])


def sliced(start, depth):
    ct = pv.TTEncoder(mockup_context()).encode_encrypt(pv.TTShape([4, 4]), np.ones((4, 4)))
    return lambda: ct.get_slice(0, start, depth)


def poly_of_no_coefficient():
    he = mockup_context()
    ct = pv.TTEncoder(he).encode_encrypt(pv.TTShape([4, 4]), np.ones((4, 4)))
    return lambda: pv.TTFunctionEvaluator(he).poly_eval_in_place(ct, np.array([], dtype=float))


def uninitialised_io_encoder(tmp_path):
    return lambda: pv.ModelIoEncoder(lr_plain(tmp_path).get_empty_he_model(mockup_context()))


# Refusals that named C++ functions or showed the standard library's own texts.
def plain_sum_across_contexts(method):
    """A tensor of one context multiplied by a plaintext encoded under another."""
    x = pv.TTEncoder(mockup_context()).encode_encrypt(pv.TTShape([4, 4]), np.ones((4, 4)))
    p = pv.TTEncoder(mockup_context()).encode(pv.TTShape([4, 4]), np.ones((4, 4)))
    return lambda: getattr(x, method)(p, 0)


PYTHON_NAME_ROWS = [
    ("a dim past the shape", lambda t: (lambda: pv.TTShape([4, 4]).get_with_duplicated_dim(7)), IndexError,
     ["dim 7 is out of range", "from 0 to 1", "2 dimensions"]),
    ("a negative dim among dims", lambda t: (lambda: pv.TTShape([4, 4]).get_with_duplicated_dims([0, -1])), IndexError,
     ["dim -1 is out of range", "from 0 to 1"]),
    ("a polynomial of no coefficient", lambda t: poly_of_no_coefficient(), IndexError,
     ["TTFunctionEvaluator.poly_eval_in_place", "coefs is empty", "at least one coefficient"]),
    ("a slice starting past its dim", lambda t: sliced(9, 1), ValueError,
     ["CTileTensor.get_slice: start_index 9 is outside dim 0 of size 4", "from 0 to 3"]),
    ("a slice running past its dim", lambda t: sliced(3, 2), ValueError,
     ["CTileTensor.get_slice: slice_depth 2 from start_index 3", "at most 1"]),
    ("a security level below 128", lambda t: (lambda: pv.HeRunRequirements().set_security_level(100)), ValueError,
     ["below 128", "set_not_secure()"]),
    ("an encoder of a model never encrypted", uninitialised_io_encoder, RuntimeError,
     ["has not been initialized yet", "encode or encode_encrypt"]),
    ("an unknown keyword of an overloaded function",
     lambda t: (lambda: pv.HeContext.create(context_name=MOCKUP, rq=pv.HeConfigRequirement.insecure(64, 2, 30, 10))),
     TypeError, ["HeContext.create takes no argument named rq", "context_name, req, prioritized_context_names"]),
    ("a requirement's slots given as -1", lambda t: (lambda: pv.HeContext.create(
        "SEAL_CKKS", pv.HeConfigRequirement.insecure(-1, 3, 40, 10))), ValueError,
     ["HeConfigRequirement.insecure: num_slots is -1; give an int of 1 to 1048576"]),
    ("a requirement's depth given as -1", lambda t: (lambda: pv.HeConfigRequirement.insecure(64, -1)), ValueError,
     ["HeConfigRequirement.insecure: multiplication_depth is -1; give an int of 0 to 10000"]),
    ("a fixed number of slots of 0", lambda t: (lambda: pv.HeRunRequirements().set_fixed_num_slots(0)), ValueError,
     ["HeRunRequirements.set_fixed_num_slots(0): give a power of 2 from 512 to 16384", "leave it unset",
      "Number of fixed slots must be a power of 2, 0 given"]),
    ("a batch size of 0", lambda t: (lambda: pv.HeRunRequirements().optimize_for_batch_size(0)), ValueError,
     ["HeRunRequirements.optimize_for_batch_size: the batch size must be positive, 0 given: give 1 or more"]),
    ("a forest of -1 trees", lambda t: (lambda: pv.Crf(small_seal()).set_hyper_params(-1, 2, [{0, 1}], [], 7)),
     ValueError, ["Crf.set_hyper_params: invalid num_trees -1: give 1 to 10000 trees"]),
    ("a forest of depth 0", lambda t: (lambda: pv.Crf(small_seal()).set_hyper_params(2, 0, [{0, 1}], [], 7)),
     ValueError, ["Crf.set_hyper_params: invalid depth 0: give 1 to 11"]),
    ("a forest decrypted before fit", lambda t: pv.Crf(small_seal()).decrypt_decode, RuntimeError,
     ["model is not fit yet. Can not decrypt and post process. Crf.decrypt_decode needs a fitted forest: call Crf.fit "
      "first (after set_hyper_params and encode_encrypt_input), or load a fitted model."]),
    ("a model encrypted a second time", lambda t: encrypted_twice(), RuntimeError,
     ["KMeans has already been initialized (HeModel.encode_encrypt): a model is initialised once",
      "use a new HeModel (PlainModel.get_empty_he_model)"]),
    ("a prediction over data of another context", lambda t: predicted_on_another_context("inputs"), ValueError,
     ["HeModel.predict: inputs belongs to another context than the model: encrypt the data with the model's "
      "context (the same HeContext object"]),
    ("an encryption into data of another context", lambda t: predicted_on_another_context("encoder"), ValueError,
     ["ModelIoEncoder.encode_encrypt: res belongs to another context than the encoder's model: give an EncryptedData "
      "of the model's context (the same HeContext object"]),
    ("a prediction into a result of another context", lambda t: predicted_on_another_context("res"), ValueError,
     ["HeModel.predict: res belongs to another context than the model"]),
    ("a prediction into its own inputs", lambda t: predicted_into_its_inputs("data"), ValueError,
     ["HeModel.predict: res and inputs are the same EncryptedData, so the predictions would be added to the inputs: "
      "give a new empty EncryptedData as res"]),
    ("a batch's prediction into its own inputs", lambda t: predicted_into_its_inputs("batch"), ValueError,
     ["HeModel.predict: res and inputs are the same EncryptedBatch, so the predictions would be added to the "
      "inputs: give a new empty EncryptedBatch as res"]),
    ("a context of two bytes", lambda t: (lambda: pv.load_he_context(b"xx")), RuntimeError,
     ["HeContext: the saved form is too short: it holds 2 bytes, where a saved form has at least 16."]),
    ("a calculator given data before its metadata", lambda t: calculator_data_before_metadata(t), RuntimeError,
     ["StatisticsCalculator.set_metadata() must be called before StatisticsCalculator.add_data()."]),
    ("a requirement's fractional precision of 0", lambda t: (lambda: pv.HeContext.create(
        "SEAL_CKKS", pv.HeConfigRequirement.insecure(64, 3, 0, 10))), RuntimeError,
     ["fractional part precision 0 is below the 2 bits of the smallest prime",
      "give fractional_part_precision 2 to 60"]),
    ("a requirement's negative integer precision", lambda t: (lambda: pv.HeContext.create(
        "SEAL_CKKS", pv.HeConfigRequirement.insecure(64, 3, 40, -5))), RuntimeError,
     ["integer part precision -5 is negative", "give integer_part_precision 0 or more"]),
    ("a pop of an empty list", lambda t: pv.CTileVector().pop, IndexError, ["pop from empty CTileVector"]),
    ("a pop by index of an empty list", lambda t: (lambda: pv.FieldVector().pop(0)), IndexError,
     ["pop from empty FieldVector"]),
    ("a pop past the end", lambda t: (lambda: pv.CTileVector([encrypted_tile()]).pop(1)), IndexError,
     ["pop index out of range"]),
    ("an index past the end", lambda t: (lambda: pv.FieldVector()[0]), IndexError, ["FieldVector index out of range"]),
    ("an assignment past the end", lambda t: (lambda: pv.CTileVector().__setitem__(-1, encrypted_tile())),
     IndexError, ["CTileVector assignment index out of range"]),
    ("a deletion past the end", lambda t: (lambda: pv.FieldVector().__delitem__(0)), IndexError,
     ["FieldVector assignment index out of range"]),
    ("an insertion past the end", lambda t: (lambda: pv.CTileVector([encrypted_tile()]).insert(3, encrypted_tile())),
     IndexError, ["CTileVector.insert: index 3 is outside a list of 1 elements; give -1 to 1"]),
    ("a constructor's forms", lambda t: (lambda: pv.Padding2d(1, 2)), TypeError,
     ["Padding2d(): the arguments given", "\n    Padding2d()\n", "\n    Padding2d(left: int, right: int"]),
    ("a constructor of no arguments given some", lambda t: (lambda: pv.BootstrapConfig(1, 2)), TypeError,
     ["BootstrapConfig() takes 0 arguments, 2 were given; it takes no arguments"]),
    ("a context class constructed", lambda t: pv.HeContext, TypeError,
     ["HeContext() has no constructor", "HeContext.create(context_name, req)", "load_he_context_from_file"]),
    ("a base class constructed", lambda t: pv.Tile, TypeError, ["Tile() has no constructor", "base class", "CTile"]),
    ("a subclass without a constructor", lambda t: pv.TrackingContext, TypeError,
     ["TrackingContext() has no constructor", "MockupContext"]),
    ("options constructed", lambda t: pv.PrintOptions, TypeError, ["PrintOptions() has no constructor",
                                                                   "get_print_options()"]),
    ("k-means centroids of one dimension", lambda t: (lambda: pv.KMeansPlain().set_centroids(np.array([1.0, 2.0]))),
     RuntimeError, ["KMeansPlain.set_centroids: the centroids must be a 2-D array, one row per centroid and one "
                    "column per feature, while an array of shape (2,) was given: give one row per centroid (a single "
                    "centroid as c.reshape(1, -1))"]),
    ("a plaintext of another context summed in place", lambda t: plain_sum_across_contexts("multiply_plain_and_sum"),
     ValueError, ["CTileTensor.multiply_plain_and_sum: other belongs to another context than this tensor: encode it "
                  "with the same HeContext object this tensor was encrypted with"]),
    ("a plaintext of another context summed into a copy",
     lambda t: plain_sum_across_contexts("get_multiply_plain_and_sum"), ValueError,
     ["CTileTensor.get_multiply_plain_and_sum: other belongs to another context than this tensor"]),
]


@pytest.mark.parametrize("case, make, error, words", PYTHON_NAME_ROWS, ids=[r[0] for r in PYTHON_NAME_ROWS])
def test_refusals_name_python_calls_and_arguments(tmp_path, case, make, error, words):
    assert_no_cpp_name(assert_refused(make(tmp_path), error, words, FORBIDDEN + PYBIND_WORDS))


def test_no_class_shows_pybinds_constructor_text():
    """Every class that cannot be constructed says how to obtain one of its objects."""
    for name in dir(pv):
        cls = getattr(pv, name)
        if not isinstance(cls, type) or issubclass(cls, BaseException):
            continue
        try:
            cls()
        except TypeError as e:
            assert "No constructor defined" not in str(e), (name, str(e))
        except Exception:
            pass

def encrypted_tensor():
    he = mockup_context()
    return he, pv.TTEncoder(he).encode_encrypt(pv.TTShape([1, 16]), np.ones((1, 4)))


def multiplied_plain_and_summed(dim):
    he, x = encrypted_tensor()
    x.multiply_plain_and_sum(pv.TTEncoder(he).encode(pv.TTShape([1, 16]), np.ones((1, 4))), dim)


def pow_in_place(degree):
    he, x = encrypted_tensor()
    pv.TTFunctionEvaluator(he).pow_in_place(x, degree)


# A bool given for a count was taken as 1 or 0; a fraction of a tile size was cut to an int. Each is
# refused in the wording of the count settings, naming the call, the argument and the value.
COUNT_ROWS = [
    ("a bin size given a bool", TypeError, hyper_param("features_bin_size", True),
     ["PlainModelHyperParams.features_bin_size: the value is a bool (True); give an int"]),
    ("a memory limit given a bool", TypeError, lambda: pv.HeRunRequirements().set_max_inference_memory(True),
     ["HeRunRequirements.set_max_inference_memory: max_inference_memory is a bool (True); give an int"]),
    ("a batch size given a bool", TypeError, lambda: pv.HeRunRequirements().optimize_for_batch_size(True),
     ["HeRunRequirements.optimize_for_batch_size: batch_size is a bool (True); give an int"]),
    ("a precision given a numpy bool", TypeError,
     lambda: pv.HeRunRequirements().set_integer_part_precision(np.bool_(True)),
     ["HeRunRequirements.set_integer_part_precision: integer_part_precision is a bool", "give an int"]),
    ("a requirement's slots given a bool", TypeError, lambda: pv.HeConfigRequirement(True, 3, 40, 20, 128),
     ["HeConfigRequirement: num_slots is a bool (True); give an int"]),
    ("an insecure requirement's depth given a bool", TypeError, lambda: pv.HeConfigRequirement.insecure(64, True),
     ["HeConfigRequirement.insecure: multiplication_depth is a bool (True); give an int"]),
    ("a requirement's precision set to a bool", TypeError,
     lambda: setattr(pv.HeConfigRequirement.insecure(64, 3), "fractional_part_precision", False),
     ["HeConfigRequirement.fractional_part_precision: the value is a bool (False); give an int"]),
    ("a chain index given a bool", TypeError,
     lambda: pv.Encoder(mockup_context()).encode_encrypt([1.0], chain_index=True),
     ["Encoder.encode_encrypt: chain_index is a bool (True); give an int"]),
    ("a tensor's chain index given a bool", TypeError,
     lambda: pv.TTEncoder(mockup_context()).encode(pv.TTShape([1, 16]), np.ones((1, 4)), True),
     ["TTEncoder.encode: chain_index is a bool (True); give an int"]),
    ("a padding given a bool", TypeError, lambda: pv.Padding2d(True, 1, 1, 1),
     ["Padding2d: left is a bool (True); give an int"]),
    ("a tile size given a bool", TypeError, lambda: pv.TTShape([True, 4]),
     ["TTShape: tshape[0] is a bool (True); give an int"]),
    ("a tile size given a fraction", ValueError, lambda: pv.TTShape([4.5, 4]),
     ["TTShape: tshape[0] is 4.5, not a whole number", "give each tile size as an int"]),
    ("a tensor's chain index adjusted to a bool", TypeError, lambda: encrypted_tensor()[1].adjust_chain_index(True),
     ["CTileTensor.adjust_chain_index: chain_index is a bool (True); give an int"]),
    ("a slice's dim given a bool", TypeError, lambda: encrypted_tensor()[1].get_slice(True, 0, 1),
     ["CTileTensor.get_slice: dim is a bool (True); give an int"]),
    ("a slice's depth given a numpy bool", TypeError, lambda: encrypted_tensor()[1].get_slice(0, 0, np.bool_(True)),
     ["CTileTensor.get_slice: slice_depth is a bool", "give an int"]),
    ("a rotation given a bool", TypeError, lambda: encrypted_tile().rotate(True),
     ["CTile.rotate: n is a bool (True); give an int"]),
    ("a thread count given a bool", TypeError,
     lambda: pv.HeRunRequirements().set_circuit_optimization(True, num_threads=True),
     ["HeRunRequirements.set_circuit_optimization: num_threads is a bool (True); give an int"]),
    ("a circuit memory limit given a bool", TypeError,
     lambda: pv.HeRunRequirements().set_circuit_optimization(True, "", 2, True),
     ["HeRunRequirements.set_circuit_optimization: memory_limit is a bool (True); give an int"]),
    ("a device id given a bool", TypeError,
     lambda: mockup_context().set_default_device(pv.DeviceType.DEVICE_CPU, True),
     ["HeContext.set_default_device: device_id is a bool (True); give an int"]),
    ("a padding set to a bool", TypeError, lambda: pv.Padding2d().set(0, 0, False, 0),
     ["Padding2d.set: up is a bool (False); give an int"]),
    ("an optional int setting beyond its range", TypeError,
     lambda: setattr(pv.PlainModelHyperParams().fit_hyper_params, "fit_batch_size", 2**31),
     ["FitHyperParams.fit_batch_size: the value is 2147483648, outside the range of integers it holds; "
      "give an int of 1 to 16777216, or None"]),
    ("a count beyond 64 bits", TypeError, lambda: pv.HeRunRequirements().set_max_inference_memory(2**64),
     ["HeRunRequirements.set_max_inference_memory: max_inference_memory is 18446744073709551616, outside the range",
      "give an int of 1 to 9223372036854775807"]),
    ("a slot count beyond 32 bits", TypeError, lambda: pv.HeConfigRequirement.insecure(2**31, 3),
     ["HeConfigRequirement.insecure: num_slots is 2147483648, outside the range of integers it holds; "
      "give an int of 1 to 2147483647"]),
    ("a batch size of 2**63", TypeError, lambda: pv.HeRunRequirements().optimize_for_batch_size(2**63),
     ["HeRunRequirements.optimize_for_batch_size: batch_size is 9223372036854775808, outside the range",
      "give a batch size of 1 to 32767 (rounded down to a power of two: at most 16384, the most slots of the "
      "SEAL_CKKS context)"]),
    ("a tile size of 2**63 in a numpy array", ValueError, lambda: pv.TTShape(np.array([2**63, 4])),
     ["TTShape: tshape[0] is 9.223372036854776e+18, too large for a tile size; give a positive power of 2 of at "
      "most 1073741824 (2**30)"]),
    ("a tile's method called on a CTile with an argument too many", TypeError,
     lambda: encrypted_tile().get_chain_index(5), ["CTile.get_chain_index takes 0 arguments, 1 was given"]),
    ("a rotation of 2**63", TypeError, lambda: encrypted_tile().rotate(2**63),
     ["CTile.rotate: n is 9223372036854775808, outside the range of integers it holds; give an int from "
      "-9223372036854775808 to 9223372036854775807"]),
    ("a rotation below -2**63", TypeError, lambda: encrypted_tile().rotate(-2**63 - 1),
     ["CTile.rotate: n is -9223372036854775809, outside the range", "at most 64 bits"]),
    ("a rotation beyond 32 bits", TypeError, lambda: encrypted_tile().rotate(2**40),
     ["CTile.rotate: n is 1099511627776, outside the range", "give an int of at most 32 bits: -2147483648 to "
      "2147483647, or 0 to 4294967295 where it takes no negative value"]),
    ("a duplicated dimension of 2**63", TypeError, lambda: pv.TTShape([4, 8]).get_with_duplicated_dim(2**63),
     ["TTShape.get_with_duplicated_dim: dim is 9223372036854775808, outside the range of integers it holds; give a "
      "dimension index of 0 to 1 (the shape has 2 dimensions)"]),
    ("a duplicated dimension outside the shape", IndexError, lambda: pv.TTShape([4, 8]).get_with_duplicated_dim(5),
     ["TTShape.get_with_duplicated_dim: dim 5 is out of range: give a dimension index from 0 to 1 (the shape has 2 "
      "dimensions)"]),
    ("a summed dimension of 2**63", TypeError,
     lambda: multiplied_plain_and_summed(2**63),
     ["CTileTensor.multiply_plain_and_sum: sum_dim is 9223372036854775808, outside the range of integers it holds; "
      "give a dimension index of 0 to 1 (the shape has 2 dimensions)"]),
    ("a summed dimension outside the shape", ValueError,
     lambda: multiplied_plain_and_summed(5),
     ["Dimension 5 does not exist for this shape (CTileTensor.multiply_plain_and_sum): give sum_dim a dimension "
      "index of 0 to 1 (the shape has 2 dimensions)"]),
    ("a negative summed dimension", ValueError, lambda: encrypted_tensor()[1].get_sum_over_dim(-1),
     ["Dimension -1 does not exist for this shape (CTileTensor.get_sum_over_dim): give dim a dimension index of 0 "
      "to 1 (the shape has 2 dimensions)"]),
    ("a slice start of 2**64 after a small dim", TypeError, lambda: encrypted_tensor()[1].get_slice(0, 2**64, 1),
     ["CTileTensor.get_slice: start_index is 18446744073709551616, outside the range"]),
    ("a batch index below 0", TypeError, lambda: pv.EncryptedData(mockup_context()).get_batch(-1),
     ["EncryptedData.get_batch: i is -1, outside the range of integers it holds; give an int of 0 or more"]),
    ("a batch index given a bool", TypeError, lambda: pv.EncryptedData(mockup_context()).get_batch(True),
     ["EncryptedData.get_batch: i is a bool (True); give an int"]),
    ("a batch dimension set to a bool", TypeError, lambda: setattr(pv.GenericPackingConfig(), "batch_dim", True),
     ["GenericPackingConfig.batch_dim: the value is a bool (True); give an int"]),
    ("a storage's flag given a float", TypeError, lambda: pv.FileStorage("no_such_storage", 1.0),
     ["FileStorage(): create is a float (1.0); give a bool (True or False) or an int"]),
    ("a memory limit below 1", ValueError, lambda: pv.HeRunRequirements().set_max_inference_memory(-1),
     ["Limit value must be positive: HeRunRequirements.set_max_inference_memory got max_inference_memory=-1; "
      "give a number of bytes"]),
    ("a memory limit of 0", ValueError, lambda: pv.HeRunRequirements().set_max_inference_memory(0),
     ["Limit value must be positive: HeRunRequirements.set_max_inference_memory got max_inference_memory=0; "
      "give a number of bytes"]),
    ("a chain index above the top", ValueError,
     lambda: pv.Encoder(mockup_context()).encode_encrypt([1.0], chain_index=99),
     ["Illegal chain index value 99 where max=", "; Encoder.encode_encrypt takes chain_index 0 to ",
      "or -1 (the default) for the top"]),
    ("a negative exponent", RuntimeError, lambda: pow_in_place(-1),
     ["degree must be >= 0", "TTFunctionEvaluator.pow_in_place got degree=-1;", "the supported exponents are the ints 0, 1, 2"]),
]


@pytest.mark.parametrize("case, kind, call, words", COUNT_ROWS, ids=[r[0] for r in COUNT_ROWS])
def test_counts_are_refused_naming_the_argument_the_value_and_the_fix(case, kind, call, words):
    assert_refused(call, kind, words, FORBIDDEN + PYBIND_WORDS)


# Each int setting's range in its refusal of 2**63 is the range its check takes: the values at its
# ends are accepted, the next ones refused. Those of the run requirements name what compile takes on
# the context option, beyond which it refuses naming the setter (test_ai_run_requirements).
MOST = 2**31 - 1
RANGE_ROWS = [
    ("security level", lambda v: pv.HeRunRequirements().set_security_level(v),
     "HeRunRequirements.set_security_level: security_level",
     "128, 192 or 256 (a level in between is raised to the next one)", [128, 192, 256], [127]),
    ("integer part precision", lambda v: pv.HeRunRequirements().set_integer_part_precision(v),
     "HeRunRequirements.set_integer_part_precision: integer_part_precision",
     "an integer part precision of 2 to 24 (what the SEAL_CKKS context offers with fractional part precision 36), "
     "or -1 for the default", [-1, 2, 24], []),
    ("frep", lambda v: setattr(pv.PlainModelHyperParams(), "frep", v), "PlainModelHyperParams.frep: the value",
     "an int of 0 to 64", [0, 64], [-1, 65]),
    ("grep", lambda v: setattr(pv.PlainModelHyperParams(), "grep", v), "PlainModelHyperParams.grep: the value",
     "an int of 0 to 64", [0, 64], [-1, 65]),
    ("number of features", lambda v: setattr(pv.PlainModelHyperParams(), "number_of_features", v),
     "PlainModelHyperParams.number_of_features: the value", "-1 (not given) or an int of 1 to 16777216",
     [-1, 1, 2**24], [-2, 0, 2**24 + 1]),
    ("values used for prediction", lambda v: setattr(pv.PlainModelHyperParams(), "num_values_used_for_prediction", v),
     "PlainModelHyperParams.num_values_used_for_prediction: the value", "an int of -1 to 16777216", [-1, 2**24],
     [-2, 2**24 + 1]),
    ("number of classes", lambda v: setattr(pv.PlainModelHyperParams(), "number_of_classes", v),
     "PlainModelHyperParams.number_of_classes: the value", "an int of 0 to 16777216", [0, 2**24], [-1, 2**24 + 1]),
    ("epochs", lambda v: setattr(pv.PlainModelHyperParams().fit_hyper_params, "number_of_epochs", v),
     "FitHyperParams.number_of_epochs: the value", "an int of 0 to 10000", [0, 10000], [-1, 10001]),
    ("fit batch size", lambda v: setattr(pv.PlainModelHyperParams().fit_hyper_params, "fit_batch_size", v),
     "FitHyperParams.fit_batch_size: the value", "an int of 1 to 16777216, or None", [1, 2**24], [0, 2**24 + 1]),
]


@pytest.mark.parametrize("case, call, who, range_text, accepted, refused", RANGE_ROWS, ids=[r[0] for r in RANGE_ROWS])
def test_the_range_a_refusal_names_is_the_range_the_check_takes(case, call, who, range_text, accepted, refused):
    assert_refused(lambda: call(2**63), TypeError,
                   [who + " is 9223372036854775808, outside the range of integers it holds; give " + range_text],
                   FORBIDDEN + PYBIND_WORDS)
    for value in accepted:
        call(value)
    for value in refused:
        with pytest.raises(ValueError):
            call(value)


# The orders only ARIMA reads: the refusal of 2**63 names the values ARIMA takes, not the record's
# bounds (p = 16777216 passes the setter but no window could hold it): each end named is accepted by
# the model, and the values next to them are refused there.
ORDER_ROWS = [
    ("p", "an int of 1 to 10, the orders p that ARIMA takes", [1, 10], [0, 11]),
    ("d", "0 or 1, the orders d that ARIMA takes", [0, 1], [2]),
    ("q", "1, the only order q that ARIMA takes", [1], [0, 2]),
]


@pytest.mark.parametrize("name, range_text, used, unused", ORDER_ROWS, ids=[r[0] for r in ORDER_ROWS])
def test_an_order_hint_names_the_orders_the_model_takes(name, range_text, used, unused):
    assert_refused(lambda: setattr(pv.PlainModelHyperParams(), name, 2**63), TypeError,
                   ["PlainModelHyperParams." + name + ": the value is 9223372036854775808, outside the range of "
                    "integers it holds; give " + range_text], FORBIDDEN + PYBIND_WORDS)

    def create(value):
        orders = dict(dict(p=1, d=0, q=1), **{name: value})
        hp = pv.PlainModelHyperParams()
        for key, order in orders.items():
            setattr(hp, key, order)
        hp.phi = [0.1] * max(orders["p"], 1)
        hp.num_values_used_for_prediction = orders["p"] + orders["d"] + 2
        hp.mu, hp.theta1 = 0.0, 0.0
        pv.ArimaPlain().init(hp, [], [])

    for value in used:
        create(value)
    # The model's refusal names the attribute, the value and the orders it takes.
    for value in unused:
        with pytest.raises(ValueError, match="^ARIMA: PlainModelHyperParams.%s = %d is not an order the model takes "
                           r"\(.*\): give %s " % (name, value, name)):
            create(value)
    # The record takes every count up to its bound; its refusal beyond names what the models use.
    assert_refused(lambda: setattr(pv.PlainModelHyperParams(), name, 16777217), ValueError,
                   ['Hyperparameters %s ("%s" in a JSON file) must be at most 16777216, 16777217 given: set it to '
                    "16777216 or less; the models use %s" % (name, name, range_text)], FORBIDDEN + PYBIND_WORDS)


def test_counts_still_take_ints_and_whole_numbers():
    req = pv.HeRunRequirements()
    req.set_max_inference_memory(np.int64(2**33))
    req.optimize_for_batch_size(np.int32(16))
    assert pv.HeConfigRequirement(np.int64(4096), 3, 40, 20).num_slots == 4096
    assert list(pv.TTShape(np.array([4.0, 8.0])).get_tile_sizes()) == [4, 8]
    he = mockup_context()
    assert pv.Encoder(he).encode_encrypt([1.0], chain_index=np.int64(2)).get_chain_index() == 2
    # An int argument takes a numpy int; a list takes a bool as an index, as a Python list does.
    tile = pv.Encoder(he).encode_encrypt(np.arange(16.0))
    tile.rotate(np.int64(1))
    assert pv.Encoder(he).decrypt_decode_double(tile)[0] == pytest.approx(1.0, abs=1e-3)
    tiles = pv.CTileVector([tile, tile])
    assert tiles[True].get_chain_index() == tile.get_chain_index()
    assert pv.Table(he, np.bool_(True), False).get_num_of_rows() == 0  # a flag takes a numpy bool
    ten = pv.TTEncoder(he).encode_encrypt(pv.TTShape([1, 16]), np.ones((1, 4)))
    ten.adjust_chain_index(np.int32(1))
    assert ten.get_chain_index() == 1



@pytest.mark.parametrize("offset", [0, 2, 4])
def test_a_damaged_class_name_is_not_shown_as_the_caller(offset):
    """A load whose saved class name was damaged names the kind it loads, not the damaged bytes."""
    he = mockup_context()
    buf = bytearray(pv.Encoder(he).encode_encrypt([1.0, 2.0]).save_to_buffer())
    start = bytes(buf).index(b"CTile")
    buf[start + offset] ^= 0x01
    damaged = bytes(buf[start:start + 5]).decode("latin-1")
    text = assert_refused(lambda: pv.load_ctile(he, bytes(buf)), RuntimeError,
                          ["CTile: the saved form is damaged (its check value does not match its bytes)"])
    assert damaged not in text, text


def linear_fit_refusal(route, settings, features=1, **record):
    """The refusal of the fit by the estimator of the features given, with the settings (fit ones on its
    fit_hyper_params) and the record's own, by PlainModel.create or the one-call encode_encrypt of an
    empty encrypted model, as (type, text); None when taken."""
    hp = closed_form_hyper_params()
    hp.number_of_features = features
    for name, value in {**settings, **record}.items():
        setattr(hp.fit_hyper_params if name in ("learning_rate", "number_of_epochs") else hp, name, value)
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    try:
        if route == "create":
            pv.PlainModel.create(hp, [])
        else:
            pv.LogisticRegression(pv.HeContext.create(MOCKUP, pv.HeConfigRequirement.insecure(
                64, 4, 40, 10))).encode_encrypt([], req, hp)
    except Exception as refused:  # noqa: BLE001 - the type is what is checked
        return type(refused), str(refused)
    return None


MEAN_STD = {"linear_regression_mean_x": 3.0, "linear_regression_std_x": 2.0}
BESIDE_UNIFORM = ("linear_regression_mean_x is 3 and linear_regression_std_x is 2, which the stated uniform "
                  "distribution of x does not read")
# (case, the settings, the record's distribution settings, the words of the one refusal): the settings of
# the distribution not chosen were refused after the others, in a second run, as RuntimeError by create.
DISTRIBUTION_UNREAD_ROWS = [
    ("a learning rate, a sparse rate and a mean and std beside uniform", {"learning_rate": 0.5, "sparse_rate": 0.25},
     MEAN_STD, ["PlainModel.create: this linear-regression model does not read 4 of the settings given: ",
                "\n  fit_hyper_params.learning_rate is set to 0.5 (the least squares take no step): leave it unset",
                "\n  sparse_rate is set to 0.25 (the least squares start from no weights): leave it unset",
                "\n  " + BESIDE_UNIFORM]),
    ("a mean and std beside uniform alone", {}, MEAN_STD, ["PlainModel.create: " + BESIDE_UNIFORM]),
    ("bounds beside normal and a number of epochs", {"number_of_epochs": 2},
     {"linear_regression_distribution_x": pv.LRDistribution.LR_NORMAL_DISTRIBUTION, "linear_regression_max_x": 4.0},
     ["does not read 2 of the settings given",
      "\n  fit_hyper_params.number_of_epochs is set to 2 (the least squares take no step): leave it unset",
      "\n  linear_regression_max_x is 4, which the stated normal distribution of x does not read"]),
]


@pytest.mark.parametrize("route", ["create", "encode_encrypt"])
@pytest.mark.parametrize("case, settings, record, words", DISTRIBUTION_UNREAD_ROWS,
                         ids=[r[0] for r in DISTRIBUTION_UNREAD_ROWS])
def test_the_distribution_settings_the_closed_form_fit_does_not_read_are_named_with_the_rest(route, case, settings,
                                                                                            record, words):
    error, text = linear_fit_refusal(route, settings, **record)
    assert error is ValueError, (error, text)
    for w in words:
        assert w in text, (w, text)
    assert_no_cpp_name(text)
    # Every one named, left unset, the fit is taken.
    assert linear_fit_refusal(route, {}) is None


SEVERAL_FEATURES_FIXES = ("set number_of_features to 1 for the closed form of one feature, or fit the 10 features in "
                          "closed form with pv.LinearRegressionEstimator (fit_multiple_linear_regression)")
# (case, route, the settings, the words of the refusal): a fit by the estimator of several features was
# refused by the one-call encode_encrypt as "No HE configuration meets ..." with the reason on stdout,
# and, given settings it does not read, with gradient descent's rule for a model of zeros ("set
# init_random_weights to True", which leaves a model no route fits), without the feature count.
SEVERAL_FEATURES_ROWS = [
    ("2 features by the one call", "encode_encrypt", {}, 2,
     ["HeModel.encode_encrypt: A trainable linear regression (activation none) with use_linear_regression_estimator "
      "True, the default, is fitted in closed form for one feature, and number_of_features is 2: set "
      "use_linear_regression_estimator to False"]),
    ("10 features, a learning rate and a sparse rate by create", "create", {"learning_rate": 0.5, "sparse_rate": 0.25},
     10, ["PlainModel.create: this linear-regression model of 10 features does not read 2 of the settings given",
          "and number_of_features is 10:\n  sparse_rate is set to 0.25 (the least squares start from no weights)"
          "\n  fit_hyper_params.learning_rate is set to 0.5 (the least squares take no step)\n",
          SEVERAL_FEATURES_FIXES]),
    ("10 features, a learning rate and a sparse rate by the one call", "encode_encrypt",
     {"learning_rate": 0.5, "sparse_rate": 0.25}, 10,
     ["this linear-regression model of 10 features does not read 2 of the settings given", SEVERAL_FEATURES_FIXES]),
    ("10 features and init_random_weights by create", "create", {"init_random_weights": True}, 10,
     ["of 10 features does not read a setting given", "init_random_weights is set to True", SEVERAL_FEATURES_FIXES]),
    # The mean and standard deviation beside the default uniform distribution were left out of the one
    # refusal, and alone were refused as RuntimeError, one at a time.
    ("2 features, a learning rate and a mean by create", "create", {"learning_rate": 0.5,
                                                                    "linear_regression_mean_x": 3.0}, 2,
     ["of 2 features does not read 2 of the settings given", "fit_hyper_params.learning_rate is set to 0.5",
      "linear_regression_mean_x is set to 3 (the distribution of x is read by the fit of one feature)",
      "by gradient descent (with the distribution of x left unset"]),
    ("10 features, a mean and a standard deviation by create", "create", MEAN_STD, 10,
     ["of 10 features does not read 2 of the settings given", "linear_regression_mean_x is set to 3",
      "linear_regression_std_x is set to 2", SEVERAL_FEATURES_FIXES]),
    ("10 features, a mean and a standard deviation by the one call", "encode_encrypt", MEAN_STD, 10,
     ["of 10 features does not read 2 of the settings given", "linear_regression_mean_x is set to 3",
      "linear_regression_std_x is set to 2", SEVERAL_FEATURES_FIXES]),
    ("2 features by gradient descent, a learning rate and a mean", "create",
     {"learning_rate": 0.5, "linear_regression_mean_x": 3.0, "use_linear_regression_estimator": False}, 2,
     ["PlainModel.create: this linear-regression model of 2 features does not read a setting given",
      "\n  linear_regression_mean_x is set to 3\nLeave it unset: a model of 2 features reads no distribution of x"]),
]


@pytest.mark.parametrize("case, route, settings, features, words", SEVERAL_FEATURES_ROWS,
                         ids=[r[0] for r in SEVERAL_FEATURES_ROWS])
def test_the_closed_form_fit_of_several_features_names_them_with_its_settings_by_every_route(case, route, settings,
                                                                                           features, words):
    error, text = linear_fit_refusal(route, settings, features)
    assert error is ValueError, (error, text)
    for w in words:
        assert w in text, (w, text)
    assert "No HE configuration" not in text and "init_random_weights to True" not in text, text
    assert_no_cpp_name(text)
    # The fixes it names lead to a fit that is taken: one feature with the settings unset, or the descent
    # of these features with them (random weights drawn where a random-weight setting is given).
    assert linear_fit_refusal(route, {}, 1) is None
    drawn = {"init_random_weights": True} if set(settings) & {"sparse_rate", "init_random_weights"} else {}
    read = {k: v for k, v in settings.items() if not k.startswith("linear_regression_")}
    assert linear_fit_refusal(route, {**read, **drawn, "use_linear_regression_estimator": False}, features) is None
