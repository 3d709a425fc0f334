"""K-means from Python: the KMeans and KMeansPlain classes, centroids set by set_centroids, read from
CSV or drawn at random, nearest-centroid predictions against numpy and the committed fixture of
tests/fixtures/classical/kmeans (scikit-learn's labels), and the encrypted flow: compile, encrypt,
predict, decrypt, save and load."""
import pathlib
import re

import numpy
import pytest

import pyorvane as pv

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURE = ROOT / "tests" / "fixtures" / "classical" / "kmeans"
EXAMPLE = numpy.array([[0.0, 0.0], [10.0, 10.0], [0.0, 10.0]])
NO_CONTEXT = ("KMeans has no HE context: construct it on a context, or initialise it with a one-call encode or "
              "encode_encrypt form, which creates one")

needs_he_model_methods = pytest.mark.skipif(not hasattr(pv.HeModel, "encode_encrypt"),
                                            reason="the HeModel methods are not bound in this build")


@pytest.fixture(scope="module")
def fixture():
    centroids = numpy.loadtxt(FIXTURE / "centroids.csv", delimiter=",")
    samples = numpy.loadtxt(FIXTURE / "samples.csv", delimiter=",")
    labels = numpy.loadtxt(FIXTURE / "labels.csv", delimiter=",", dtype=int)
    return centroids, samples, labels


@pytest.fixture(scope="module", autouse=True)
def resources():
    """The repository's cost file prices the "SEAL_CKKS" profiles."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("ORVANE_RESOURCES_DIR", str(ROOT / "resources"))
        yield


def nearest(centroids, samples):
    """The numpy reference: per sample the first centroid of smallest squared distance."""
    distances = ((samples[:, None, :] - centroids[None, :, :]) ** 2).sum(axis=2)
    return distances.argmin(axis=1)


def plain_predict(plain, samples):
    (out,) = plain.predict([numpy.asarray(samples, dtype=float)])
    assert out.shape == (1, len(samples))
    return out[0]


def plain_from_centroids(centroids):
    plain = pv.KMeansPlain()
    plain.set_centroids(centroids)
    return plain


def plain_from_csv(fixture):
    return pv.PlainModel.create(pv.PlainModelHyperParams(), [(FIXTURE / "centroids.csv").read_bytes()],
                                ["centroids.csv"])


# ---------------------------------------------------------------- classes

def test_classes_and_docstrings(mockup):
    assert issubclass(pv.KMeans, pv.HeModel)
    assert issubclass(pv.KMeansPlain, pv.PlainModel)
    assert isinstance(pv.KMeans(), pv.HeModel)
    assert isinstance(pv.KMeans(mockup), pv.HeModel)
    assert isinstance(pv.KMeans(he=mockup), pv.HeModel)
    assert isinstance(pv.KMeansPlain(), pv.PlainModel)
    assert pv.KMeans.__doc__.strip().startswith("An encrypted k-means model that computes the distances from all means")
    assert "learns every squared distance" in " ".join(pv.KMeans.__doc__.split())
    assert pv.KMeansPlain.__doc__.strip().startswith("A plaintext representation of a k-means model")
    assert pv.KMeansPlain.set_centroids.__doc__
    assert [name for name in vars(pv.KMeansPlain) if not name.startswith("_")] == ["set_centroids"]
    with pytest.raises(TypeError):
        pv.KMeansPlain(mockup)


def test_registration_order():
    from pyorvane import _pyorvane_cppwrappers as module
    names = list(vars(module))
    assert names.index("KMeans") < names.index("KMeansPlain") < names.index("CrfPlain")
    if "AggregatorPsiManager" in names:
        assert names.index("AggregatorPsiManager") < names.index("KMeans")


def test_default_model_refuses_context_calls(mockup):
    model = pv.KMeans()
    with pytest.raises(RuntimeError, match="^" + NO_CONTEXT + "$"):
        model.save_to_buffer()
    saved = pv.KMeans(mockup)
    with pytest.raises(RuntimeError):
        saved.save_to_buffer()  # not initialised
    with pytest.raises(RuntimeError, match="^" + NO_CONTEXT + "$"):
        model.load_from_buffer(b"ORVN")


# ---------------------------------------------------------------- centroids

@pytest.mark.parametrize("centroids", [
    EXAMPLE,
    EXAMPLE.tolist(),                                   # a nested list
    EXAMPLE.astype(numpy.int64),                        # an int array
    numpy.asfortranarray(EXAMPLE),                      # not row-major
    numpy.array([[0.0, 10.0, 0.0], [0.0, 10.0, 10.0]]).T,  # a transposed view
], ids=["float64", "list", "int", "fortran", "view"])
def test_set_centroids_example(centroids):
    plain = plain_from_centroids(centroids)
    plain.validate_init()
    assert not plain.is_fit_mode()
    # (1, 9) is nearest to (0, 10); (5, 5) lies at 50 from all three and takes the first.
    numpy.testing.assert_array_equal(plain_predict(plain, [[1, 9], [5, 5]]), [2, 0])
    (metadata,) = plain.get_inputs_plain_tensor_metadata()
    assert metadata.get_shape() == [-1, 2]


def test_set_centroids_refusals_leave_the_model_unchanged():
    fresh = pv.KMeansPlain()
    with pytest.raises(RuntimeError) as err:
        fresh.set_centroids(numpy.array([1.0, 2.0]))
    assert str(err.value) == ("KMeansPlain.set_centroids: the centroids must be a 2-D array, one row per centroid "
                              "and one column per feature, while an array of shape (2,) was given: give one row per "
                              "centroid (a single centroid as c.reshape(1, -1))")
    with pytest.raises(RuntimeError, match="The k-means model has not been initialized yet"):
        fresh.validate_init()

    plain = plain_from_centroids(EXAMPLE)
    for bad, shape in ((numpy.array([1.0, 2.0]), "(2,)"), (numpy.zeros((2, 2, 2)), "(2, 2, 2)"), (3.0, "()"),
                       (None, "()")):
        with pytest.raises(RuntimeError, match=r"^KMeansPlain\.set_centroids: the centroids must be a 2-D array, .* "
                                               r"an array of shape " + re.escape(shape) + " was given: give one row"):
            plain.set_centroids(bad)
    with pytest.raises(RuntimeError, match="The k-means model has already been initialized"):
        plain.set_centroids(numpy.ones((2, 2)))
    numpy.testing.assert_array_equal(plain_predict(plain, [[1, 9], [5, 5], [10, 9]]), [2, 0, 1])
    for bad in ([[0, 0], [numpy.nan, 1]], [[numpy.inf, 0]]):
        with pytest.raises(ValueError, match=r"^The k-means model's centroids must be finite numbers: centroid "):
            pv.KMeansPlain().set_centroids(bad)
    # What numpy cannot make float64 of does not match the argument.
    for bad in ([[1j, 2], [3, 4]], "centroids", [[1, 2], [3]]):
        with pytest.raises((TypeError, ValueError)):  # text: ValueError naming it
            pv.KMeansPlain().set_centroids(bad)


def test_fixture_from_csv_and_from_matrix(fixture):
    centroids, samples, labels = fixture
    from_csv = plain_from_csv(fixture)
    assert isinstance(from_csv, pv.KMeansPlain)
    numpy.testing.assert_array_equal(plain_predict(from_csv, samples), labels)
    numpy.testing.assert_array_equal(nearest(centroids, samples), labels)
    from_file = pv.PlainModel.create(pv.PlainModelHyperParams(), [str(FIXTURE / "centroids.csv")])
    assert isinstance(from_file, pv.KMeansPlain)
    numpy.testing.assert_array_equal(plain_predict(plain_from_centroids(centroids), samples), labels)

    # Random samples, with ties as numpy breaks them (the first).
    grid = numpy.random.default_rng(3).integers(-4, 5, (200, 3)).astype(float)
    numpy.testing.assert_array_equal(plain_predict(from_csv, grid), nearest(centroids, grid))


def test_random_centroids_and_refused_sizes():
    hp = pv.PlainModelHyperParams()
    hp.number_of_features = 3
    hp.num_centers = 5
    hp.init_random_weights = True
    # num_centers is k-means' alone: random logistic-regression weights, which took these settings too,
    # refuse it, and the factory makes k-means (it answered with a conflict of the two).
    assert isinstance(pv.PlainModel.create(hp), pv.KMeansPlain)
    plain = pv.KMeansPlain()
    plain.init(hp, [], [])
    (metadata,) = plain.get_inputs_plain_tensor_metadata()
    assert metadata.get_shape() == [-1, 3]
    out = plain_predict(plain, numpy.zeros((4, 3)))
    assert set(out) <= set(range(5))

    sized = pv.PlainModelHyperParams()
    sized.num_centers = 4
    # num_centers marks k-means as the model meant: its reason is the answer.
    with pytest.raises(RuntimeError, match=r"^k-means takes its sizes from the centroid file \(number_of_features is "
                                           r"-1, num_centers is 4, init_random_weights is False\)"):
        pv.PlainModel.create(sized, [b"0,0\n10,10\n"], ["centroids.csv"])
    with pytest.raises(RuntimeError, match="k-means reads its centroids from a CSV file, a .json file was given"):
        pv.KMeansPlain().init(pv.PlainModelHyperParams(), [b"0,0\n"], ["centroids.json"])


def test_empty_he_model(mockup):
    model = plain_from_centroids(EXAMPLE).get_empty_he_model(mockup)
    assert type(model) is pv.KMeans


# ---------------------------------------------------------------- the encrypted flow

def seal_requirements(batch_size=32):
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.optimize_for_batch_size(batch_size)
    return req


def encrypted_labels(model, samples):
    encoder = pv.ModelIoEncoder(model)
    data = pv.EncryptedData(model.get_he_context())
    encoder.encode_encrypt(data, [samples])
    res = pv.EncryptedData(model.get_he_context())
    model.predict(res, data)
    return encoder.decrypt_decode_output(res)


@needs_he_model_methods
@pytest.mark.parametrize("source", ["set_centroids", "csv"])
def test_compile_encrypt_predict_decrypt(fixture, source):
    centroids, samples, labels = fixture
    plain = plain_from_centroids(centroids) if source == "set_centroids" else plain_from_csv(fixture)
    profile = pv.HeModel.compile(plain, seal_requirements())
    assert profile is not None
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    assert type(model) is pv.KMeans
    model.encode_encrypt(plain, profile)
    out = encrypted_labels(model, samples)
    assert out.shape == (1, len(samples))
    numpy.testing.assert_array_equal(out[0], labels)

    # Saved and loaded, the model gives the same labels.
    loaded = pv.load_he_model(he, model.save_to_buffer())
    assert type(loaded) is pv.KMeans
    numpy.testing.assert_array_equal(encrypted_labels(loaded, samples)[0], labels)


def saved_encoder_setup():
    """The context of the committed saved encoder (a mockup), the profile it was saved for and the
    model of the fixture's centroids on both, as generate_saved_encoder.py made them."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("generate_saved_encoder", FIXTURE / "generate_saved_encoder.py")
    generator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generator)
    plain, profile = generator.saved_encoder_profile()
    he = pv.load_he_context((FIXTURE / "saved_encoder_context.bin").read_bytes())
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    return he, profile, model


def record_of(data):
    """The k-means record the encrypted data carries, as its saved form holds it."""
    return re.search(rb"k-means;features=\d+(?:;centroids=[0-9a-f]+)?", data.save_to_buffer()).group(0).decode()


@needs_he_model_methods
def test_a_saved_encoder_keeps_the_models_centroids(fixture):
    """An encoder saved and loaded wrote the record of its data without the CRC of its model's
    centroids (its saved form held none), so a model of other centroids of as many features took that
    data as its own. Now the saved form keeps the CRC: the loaded encoder's data names the centroids
    and that model refuses it. An encoder saved by the earlier build (committed) still loads, and its
    data, which names no centroids, gives the fixture's labels (scikit-learn's)."""
    centroids, samples, labels = fixture
    he, profile, model = saved_encoder_setup()
    other = plain_from_centroids(centroids[::-1]).get_empty_he_model(he)
    other.encode_encrypt(plain_from_centroids(centroids[::-1]), profile)
    refusal = ("HeModel.predict: input 0 was encrypted by a k-means model's encoder for other centroids than this "
               "model's (another model's input?): encrypt the input with this model's encoder, "
               "ModelIoEncoder(model).encode_encrypt")

    def run(encoder, predicting):
        data = pv.EncryptedData(he)
        encoder.encode_encrypt(data, [samples])
        out = pv.EncryptedData(he)
        predicting.predict(out, data)
        return record_of(data), encoder.decrypt_decode_output(out)[0]

    own = run(pv.ModelIoEncoder(model), model)
    loaded = pv.load_io_encoder(he, pv.ModelIoEncoder(model).save_to_buffer())
    assert run(loaded, model)[0] == own[0] and own[0].startswith("k-means;features=3;centroids="), own[0]
    numpy.testing.assert_array_equal(run(loaded, model)[1], labels)
    with pytest.raises(ValueError) as refused:
        run(loaded, other)
    assert str(refused.value) == refusal

    # The earlier form, and that form saved again (it knows no CRC to add).
    earlier = pv.load_io_encoder(he, (FIXTURE / "saved_encoder.bin").read_bytes())
    again = pv.load_io_encoder(he, earlier.save_to_buffer())
    for encoder in (earlier, again):
        record, predicted = run(encoder, model)
        assert record == "k-means;features=3", record
        numpy.testing.assert_array_equal(predicted, labels)


@needs_he_model_methods
def test_one_call_model_creates_its_context(fixture):
    centroids, samples, labels = fixture
    model = pv.KMeans()
    model.encode_encrypt([(FIXTURE / "centroids.csv").read_bytes()], ["centroids.csv"], seal_requirements())
    assert model.get_created_he_context() is not None
    numpy.testing.assert_array_equal(encrypted_labels(model, samples)[0], labels)


# ---------------------------------------------------------------- what the context holds

def readme_samples():
    """The README's k-means set-up on larger numbers: 120 iris samples scaled up to 523."""
    from sklearn.datasets import load_iris
    x, _ = load_iris(return_X_y=True)
    x = x[numpy.random.default_rng(0).choice(len(x), 120, replace=False)]
    return x * (523 / x.max())


def compiled_model(plain, mockup, batch_size):
    """The model of plain, compiled for "SEAL_CKKS" at 10 integer bits (one level: the squared
    distances land at chain index 0, which holds 2^8), on that context or on the mockup."""
    profile = pv.HeModel.compile(plain, seal_requirements(batch_size))
    assert profile is not None
    if mockup:
        profile.set_not_secure_mockup()
    model = plain.get_empty_he_model(pv.HeModel.create_context(profile))
    model.encode_encrypt(plain, profile)
    return model


def named_factor(message):
    import re
    return float(re.search(r"multiply the samples and the centroids by ([0-9.e+-]+) or less", message).group(1))


@needs_he_model_methods
@pytest.mark.parametrize("mockup", [False, True], ids=["SEAL_CKKS", "mockup"])
def test_squared_distances_the_context_cannot_hold_are_refused_with_the_scale(mockup, capfd):
    from sklearn.cluster import KMeans
    x = readme_samples()
    km = KMeans(n_clusters=3, n_init=10, random_state=0).fit(x)
    # Centroids near 300 lie at squared distances near 2.8e5 from the origin, which the slots no
    # sample fills compute: compile skips the profiles that cannot hold them and says why, and the
    # model refuses them on a profile made for other centroids (before, "SEAL_CKKS" gave 42 of 120
    # labels).
    held = ("Centroid 0 lies at squared distance 280467 from the origin, which the slots no sample fills compute: it "
            "reaches 256, the largest value the context holds at chain index 0 (integer_part_precision 10 sets it; "
            "each 1 added to integer_part_precision doubles it)")
    plain = plain_from_centroids(km.cluster_centers_)
    capfd.readouterr()
    assert pv.HeModel.compile(plain, seal_requirements(len(x))) is None
    printed = capfd.readouterr().out
    assert "KMeans: " + held in printed, printed
    factor = named_factor(printed)
    assert factor == 0.009

    # Scaled by the factor named, the samples give scikit-learn's labels.
    scaled = x * factor
    km = KMeans(n_clusters=3, n_init=10, random_state=0).fit(scaled)
    model = compiled_model(plain_from_centroids(km.cluster_centers_), mockup, len(x))
    numpy.testing.assert_array_equal(encrypted_labels(model, scaled)[0], km.predict(scaled))
    with pytest.raises(ValueError) as err:
        plain.get_empty_he_model(model.get_he_context()).encode_encrypt(plain, model.get_profile())
    assert str(err.value).startswith("HeModel.encode_encrypt: " + held), str(err.value)
    assert named_factor(str(err.value)) == factor

    # A sample far from the data the centroids came from: the encoder names it and the factor
    # that fits every sample given, which again gives the nearest centroids.
    far = scaled.copy()
    far[37] *= 6
    with pytest.raises(ValueError) as err:
        encrypted_labels(model, far)
    assert str(err.value).startswith("ModelIoEncoder.encode_encrypt: input 0, sample 37: its squared distances under "
                                     "encryption (to the centroids, and to the origin in the slots no centroid fills) "
                                     "can reach ")
    factor = named_factor(str(err.value))
    model = compiled_model(plain_from_centroids(km.cluster_centers_ * factor), mockup, len(x))
    numpy.testing.assert_array_equal(encrypted_labels(model, far * factor)[0],
                                     nearest(km.cluster_centers_ * factor, far * factor))


@needs_he_model_methods
@pytest.mark.parametrize("scale", [50, 500, 1e6], ids=["iris x50", "iris x500", "iris x1e6"])
def test_the_models_advice_applied_once_is_accepted(scale, capfd):
    """Iris times 50: the model's refusal named 0.03 and then the encoder 0.9 more, and the precision
    20 and then 21; the advice now covers the samples near the centroids too, so the factor, or the
    precisions, applied once give scikit-learn's labels. Compile refuses the profiles that cannot hold
    the centroids; on the fractional part precision compile raised them to, the integer part that
    holds the distances needs a lower one, and the refusal names both (times 500, 28 integer bits with
    32 fractional ones, where the 36 fractional bits compile starts from leave no room for 28). Times
    1e6, no profile has the precision that would hold the distances (52 bits): the refusal says so and
    names the factor alone."""
    from sklearn.cluster import KMeans
    from sklearn.datasets import load_iris
    x, _ = load_iris(return_X_y=True)
    x = x * scale

    def run(samples, precisions=None):
        km = KMeans(n_clusters=3, n_init=10, random_state=0).fit(samples)
        req = seal_requirements(len(samples))
        if precisions is not None:
            req.set_integer_part_precision(precisions[0])
            req.set_fractional_part_precision(precisions[1])
        plain = plain_from_centroids(km.cluster_centers_)
        capfd.readouterr()
        profile = pv.HeModel.compile(plain, req)
        if profile is None:
            raise ValueError(capfd.readouterr().out)
        model = plain.get_empty_he_model(pv.HeModel.create_context(profile))
        model.encode_encrypt(plain, profile)
        numpy.testing.assert_array_equal(encrypted_labels(model, samples)[0], km.predict(samples))

    with pytest.raises(ValueError) as refused:
        run(x)
    text = str(refused.value)
    assert "KMeans: Centroid " in text, text
    run(x * named_factor(text))
    precisions = re.search(r", or call HeRunRequirements.set_integer_part_precision\((\d+)\) and "
                           r"set_fractional_part_precision\((\d+)\) together", text)
    if scale < 1e6:
        assert precisions is not None, text
        run(x, (int(precisions[1]), int(precisions[2])))
    else:
        assert precisions is None
        assert ("; raising integer_part_precision would not do: no profile of 1024 slots or more at this security "
                "has the 52 bits that would hold it") in text


def run_requirement(samples, precisions=None, slots=None):
    """The 128-bit requirement of a k-means run on the samples given in one batch, with the precisions
    (integer, fractional) and the ring of the slots given only."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.optimize_for_batch_size(len(samples))
    if precisions is not None:
        req.set_integer_part_precision(precisions[0])
        req.set_fractional_part_precision(precisions[1])
    if slots is not None:
        req.set_fixed_num_slots(slots)
    return req


def advised_run(samples, k, capfd=None, precisions=None, slots=None):
    """Fits k-means on the samples and runs it encrypted at 128-bit (at the integer and fractional part
    precisions given, on a ring of the slots given only); returns the share of labels equal to
    scikit-learn's, or the model's or the encoder's refusal (with capfd, compile's refusals, one per
    tile layout it tried, after "compile: ")."""
    from sklearn.cluster import KMeans
    km = KMeans(n_clusters=k, n_init=3, random_state=0).fit(samples)
    req = run_requirement(samples, precisions, slots)
    plain = plain_from_centroids(km.cluster_centers_)
    try:
        if capfd is not None:
            capfd.readouterr()
        profile = pv.HeModel.compile(plain, req)
        if profile is None and capfd is not None:
            return "compile: " + capfd.readouterr().out
        model = plain.get_empty_he_model(pv.HeModel.create_context(profile))
        model.encode_encrypt(plain, profile)
        return numpy.mean(encrypted_labels(model, samples)[0] == km.predict(samples))
    except ValueError as err:
        return str(err)


def resolving_factor(message):
    import re
    return float(re.search(r"multiply the samples and the centroids by ([0-9.e+-]+) or more", message).group(1))


def raw_data(name):
    from sklearn import datasets
    loaders = {"iris": datasets.load_iris, "wine": datasets.load_wine, "breast cancer": datasets.load_breast_cancer,
               "diabetes": datasets.load_diabetes, "digits": datasets.load_digits}
    return loaders[name](return_X_y=True)[0]


@needs_he_model_methods
@pytest.mark.parametrize("name, scale, k", [
    ("iris", 1, 3), ("iris", 50, 3), ("wine", 1, 3), ("breast cancer", 1, 2), ("diabetes", 1e4, 4), ("digits", 1, 10),
], ids=["iris", "iris x50", "wine", "breast cancer", "diabetes x1e4", "digits"])
def test_the_first_refusals_factor_applied_once_is_accepted(name, scale, k, capfd):
    """Raw data sets whose squared distances the context cannot hold: compile finds no profile that
    holds the centroids and names a factor that covers the samples near them, and says so. Breast
    cancer's sample 461 lay beyond the samples the advice covered (the centroids' ranges widened by the
    range on either side: 0.004): the encoder then refused it and named 0.8 more. The advice now covers
    the ranges widened by three times the range, and the factor, applied once, gives scikit-learn's
    labels."""
    x = raw_data(name) * scale
    out = advised_run(x, k, capfd)
    if out == 1.0:
        return
    assert isinstance(out, str) and out.startswith("compile: "), out
    assert "KMeans: Centroid " in out, out
    assert ("This advice covers the samples whose every feature lies within the centroids' range of that feature widened "
            "by three times the range on either side") in out
    assert advised_run(x * named_factor(out), k) == 1.0


def outlier_run(samples, centroids, precisions=None):
    """Runs at 128-bit the k-means of the centroids given on the samples; returns the share of labels
    equal to the nearest centroids (numpy), or the model's or the encoder's refusal."""
    req = run_requirement(samples, precisions)
    plain = plain_from_centroids(centroids)
    try:
        profile = pv.HeModel.compile(plain, req)
        assert profile is not None
        model = plain.get_empty_he_model(pv.HeModel.create_context(profile))
        model.encode_encrypt(plain, profile)
        return numpy.mean(encrypted_labels(model, samples)[0] == nearest(centroids, samples))
    except ValueError as err:
        return str(err)


@needs_he_model_methods
@pytest.mark.parametrize("value, advice", [(2000, "factor"), (2000, "precisions"), (-1500, "factor"),
                                           (-1500, "precisions")])
def test_a_value_beyond_the_integer_range_gets_advice_that_holds_its_distances(value, advice):
    """Iris, its centroids from the data without sample 7, and sample 7 moved to 2000 (beyond 2^10): the
    encoder's value check named the integer part precision that holds 2000 (11, with 49 fractional
    bits), and under it the squared distances (4e6) were refused, naming 0.007. The refusal now sizes
    its advice from the squared distances k-means forms: the factor, or the precisions, applied once,
    give the nearest centroids."""
    from sklearn.cluster import KMeans
    x = raw_data("iris").copy()
    x[7, 0] = value
    centroids = KMeans(n_clusters=3, n_init=3, random_state=0).fit(numpy.delete(x, 7, axis=0)).cluster_centers_
    out = outlier_run(x, centroids)
    assert isinstance(out, str) and out.startswith("ModelIoEncoder.encode_encrypt: input 0, sample 7: its squared "
                                                   "distances under encryption"), out
    assert "To fit every sample given, multiply the samples and the centroids by " in out, out
    if advice == "factor":
        factor = named_factor(out)
        assert outlier_run(x * factor, centroids * factor) == 1.0
        return
    precisions = re.search(r"set_integer_part_precision\((\d+)\) and set_fractional_part_precision\((\d+)\)", out)
    assert precisions is not None, out
    assert outlier_run(x, centroids, (int(precisions[1]), int(precisions[2]))) == 1.0


def outlier_step(samples, centroids, capfd, precisions=None):
    """outlier_run with compile's refusal: what compile printed after "compile: " where it finds no
    profile."""
    req = run_requirement(samples, precisions)
    plain = plain_from_centroids(centroids)
    capfd.readouterr()
    profile = pv.HeModel.compile(plain, req)
    if profile is None:
        return "compile: " + capfd.readouterr().out
    try:
        model = plain.get_empty_he_model(pv.HeModel.create_context(profile))
        model.encode_encrypt(plain, profile)
        return numpy.mean(encrypted_labels(model, samples)[0] == nearest(centroids, samples))
    except ValueError as err:
        return str(err)


FARTHER = ("up to three ranges from the centroids; ModelIoEncoder.encode_encrypt checks every sample it encrypts and "
           "refuses one farther away, naming the factor that fits every sample given")
FARTHER_SUMMARY = ("This covers the samples up to three ranges from the centroids; ModelIoEncoder.encode_encrypt refuses "
                   "one farther away, naming the factor that fits every sample given.")


@needs_he_model_methods
@pytest.mark.parametrize("name, k", [("iris", 3), ("wine", 3), ("breast cancer", 2)])
@pytest.mark.parametrize("ranges", [5, 20])
def test_an_outliers_advice_applied_once_is_accepted_once_the_data_is_seen(name, k, ranges, capfd):
    """One sample moved beyond the centroids' range of every feature by 5 and 20 times that range, the
    centroids fit without it. Compile sees no sample: where it refuses, its advice covers the samples
    up to three ranges from the centroids, and it says so and that encode_encrypt refuses a sample
    farther away, naming its factor; that one then does (the second round of advice). The encoder's
    refusal, the first to see the data, names the factor and the precisions that fit every sample
    given: either, applied once, gives the nearest centroids."""
    from sklearn.cluster import KMeans
    x = raw_data(name).copy()
    centroids = KMeans(n_clusters=k, n_init=3, random_state=0).fit(x).cluster_centers_
    low, high = centroids.min(axis=0), centroids.max(axis=0)
    x[0] = high + ranges * (high - low)
    out = outlier_step(x, centroids, capfd)
    if isinstance(out, str) and out.startswith("compile: "):
        assert FARTHER in out and FARTHER_SUMMARY in out, out
        factor = named_factor(out)
        x, centroids = x * factor, centroids * factor
        out = outlier_step(x, centroids, capfd)
    assert isinstance(out, str) and out.startswith("ModelIoEncoder.encode_encrypt: input 0, sample 0: "), out
    assert "To fit every sample given, multiply the samples and the centroids by " in out, out
    factor = named_factor(out)
    assert outlier_step(x * factor, centroids * factor, capfd) == 1.0
    precisions = re.search(r"set_integer_part_precision\((\d+)\) and set_fractional_part_precision\((\d+)\)", out)
    assert precisions is not None, out
    assert outlier_step(x, centroids, capfd, (int(precisions[1]), int(precisions[2]))) == 1.0


def apply_compile_advice(x, out):
    """x transformed as compile's refusal out advises: centered (and multiplied by the factor named for
    the centered data), or multiplied by the factor named."""
    if "Center the features instead: subtract each feature's mean over the samples" in out:
        x = x - x.mean(axis=0)
        scaled = re.search(r"then multiply the centered samples and centroids by ([0-9.e+-]+) or (more|less)", out)
        return x * float(scaled.group(1)) if scaled else x
    return x * named_factor(out)


@needs_he_model_methods
@pytest.mark.parametrize("name, scale, offset, k, centers", [
    ("diabetes", 0.00292, 300, 3, True), ("iris", 1, 300, 3, False), ("breast cancer", 0.213, 0, 3, False),
], ids=["diabetes x0.00292 + 300", "iris + 300", "breast cancer x0.213"])
def test_compile_advice_applied_once_is_accepted_even_where_no_one_factor_does(name, scale, offset, k, centers,
                                                                                 capfd):
    """Diabetes times 0.00292 plus 300: compile named the factor 0.01 that fits the centroids' norms, and
    then refused the data so scaled as too small for the noise, asking for 20000 more; no one factor
    does both. The refusal now says so and says to center the features (and the factor that fits and
    resolves the centered data); applied once, as where a factor does, compile accepts and the labels
    are scikit-learn's."""
    x = raw_data(name) * scale + offset
    out = advised_run(x, k, capfd)
    assert isinstance(out, str) and out.startswith("compile: "), out
    assert "KMeans: Centroid " in out, out
    assert ("no one factor does: the squared distances ask for a factor of at most " in out) == centers, out
    if centers:
        assert "Center the features instead: subtract each feature's mean over the samples from the samples and " \
               "from the centroids (x - x.mean(axis=0))" in out, out
        assert "To fit, multiply the samples and the centroids by" not in out, out
    x = apply_compile_advice(x, out)
    assert advised_run(x, k, capfd) == 1.0


def advised_transforms(x, out):
    """Every way a compile refusal out advises to transform the samples x, applied once: per k-means
    refusal, centered (then multiplied by the factor named for the centered data), or multiplied by
    the factor named."""
    res = {}
    for refusal in re.findall(r"^KMeans: .*$", out, re.M):
        if "Center the features instead" in refusal:
            scaled = re.search(r"then multiply the centered samples and centroids by ([0-9.e+-]+) or (?:more|less)",
                               refusal)
            factor = float(scaled.group(1)) if scaled else 1.0
            res[("center", factor)] = (x - x.mean(axis=0)) * factor
        else:
            factor = named_factor(refusal)
            res[("scale", factor)] = x * factor
    return res


@needs_he_model_methods
@pytest.mark.parametrize("name, scale, offset, k, slots, centers", [
    ("iris", 0.001, 1000, 5, 4096, True), ("iris", 0.001, 1000, 5, 8192, True), ("iris", 1, 300, 3, 4096, False),
    ("diabetes", 0.00292, 300, 3, 4096, True), ("wine", 1, 0, 3, 4096, False), ("iris", 50, 0, 3, 4096, False),
], ids=["iris x0.001 + 1000 on 4096", "iris x0.001 + 1000 on 8192", "iris + 300 on 4096",
        "diabetes x0.00292 + 300 on 4096", "wine on 4096", "iris x50 on 4096"])
def test_each_rings_advice_applied_once_is_accepted(name, scale, offset, k, slots, centers, capfd):
    """Compile on one ring at 128-bit, refused for centroids the context cannot hold: the advice of
    each tile layout it tried, applied once, compiles on that ring and gives scikit-learn's labels.
    Iris times 0.001 plus 1000, 5 clusters, on 4096 slots: the refusal named the factor 0.007, which
    fits the centroids' norms, but the data so scaled was then refused as too small for the noise (the
    offset dominates the norms, and no factor both fits and resolves); it now says to center the
    features, as on 8192 slots."""
    x = raw_data(name) * scale + offset
    out = advised_run(x, k, capfd, slots=slots)
    assert isinstance(out, str) and out.startswith("compile: "), out
    assert "KMeans: Centroid " in out, out
    assert ("Center the features instead" in out) == centers, out
    transforms = advised_transforms(x, out)
    assert transforms, out
    for advice, transformed in transforms.items():
        assert advised_run(transformed, k, capfd, slots=slots) == 1.0, (advice, out)


@needs_he_model_methods
@pytest.mark.parametrize("scale", [1, 1e-2, 1e-4, 4e-5, 1e-5, 1e-6, 1e-7])
def test_data_too_small_for_the_noise_is_refused_with_the_factor(scale, capfd):
    """Iris scaled down: at 1e-6 and 1e-7 only 0.62 and 0.40 of the labels were scikit-learn's, with no
    word, and at 1e-5 one label differed in about a quarter of the runs. Data whose centroids' squared
    span the noise of the squared distances cannot resolve (to 1/400, below iris' smallest gap between
    two squared distances) is refused, naming the span and the factor; applied once, it gives all
    labels. Iris times 4e-5 is resolved (it was refused for a thousandth). From 1e-5 down not even a
    sample amid the centroids is resolved on any profile: compile finds none and names, per profile,
    the factor and the precisions that resolve them where a profile of its slots at 128-bit has them
    (at 1e-5 only); the smallest and the largest factor, and the precisions named for the 4096-slot
    profile, each applied once, give all labels."""
    x = raw_data("iris") * scale
    out = advised_run(x, 3, capfd)
    if scale >= 4e-5:
        assert out == 1.0
        return
    assert isinstance(out, str) and out.startswith("compile: Couldn't find any feasible HE profile."), out
    assert ("KMeans: the centroids span %s (the sum over the features of their range squared), and on a profile of "
            "4096 slots with fractional_part_precision 50 a difference of two squared distances decrypts within "
            % {1e-5: "2.55123e-09", 1e-6: "2.55123e-11", 1e-7: "2.55123e-13"}[scale]) in out, out
    factors = sorted({float(f) for f in re.findall(r"centroids by ([0-9.e+]+) or more", out)})
    for factor in (factors[0], factors[-1]):
        assert advised_run(x * factor, 3) == 1.0
    # The line after compile's opening says it in one sentence, as for data beyond the range: the
    # span, the noise and the factor of the largest ring refused, which applied once gives all labels.
    lines = out.splitlines()
    summary = lines[1 + next(i for i, line in enumerate(lines) if "Couldn't find any feasible HE profile" in line)]
    assert summary.startswith("The k-means squared distances lie too close together for the noise of the ring of "), out
    assert "the centroids span %s" % {1e-5: "2.55123e-09", 1e-6: "2.55123e-11", 1e-7: "2.55123e-13"}[scale] in summary
    assert summary.endswith("."), summary
    assert resolving_factor(summary) in factors, out
    if resolving_factor(summary) not in (factors[0], factors[-1]):
        assert advised_run(x * resolving_factor(summary), 3) == 1.0
    precisions = re.search(r"4096 slots with [^\n]*? or call HeRunRequirements.set_integer_part_precision\((\d+)\) "
                           r"and set_fractional_part_precision\((\d+)\)", out)
    if scale < 1e-5:
        assert precisions is None and ("No profile of 4096 slots at 128-bit security has the %s fractional bits "
                                       "that would resolve them with an integer part that holds these values: scale "
                                       "the inputs" % {1e-6: 61, 1e-7: 68}[scale]) in out, out
        return
    assert precisions is not None, out
    assert advised_run(x, 3, capfd, (int(precisions[1]), int(precisions[2]))) == 1.0


def compile_refusal_summary(out):
    """The line after compile's opening, which sums up why it found no profile; compile's reasons
    read as its own: no other step's method prefix and no failed trial of the model's encoding."""
    lines = out.splitlines()
    assert lines and lines[0].startswith("Couldn't find any feasible HE profile"), out
    assert "HeModel.encode_encrypt" not in out and "Initializing the HE model" not in out, out
    return lines[1]


@needs_he_model_methods
@pytest.mark.parametrize("centroids, refusal", [
    ([[1.0, 1.0, 1.0]] * 3, "centroids 0 and 1 coincide (both at [1, 1, 1])"),
    ([[0.0, 0.0], [3.0, 3.0], [0.0, 0.0]], "centroids 0 and 2 coincide (both at [0, 0])"),
    # One centroid ties with none: every label is 0.
    ([[0.5, 0.5]], None),
], ids=["all three", "the first and the last", "one centroid"])
def test_coincident_centroids_are_refused_naming_the_pair(centroids, refusal, capfd):
    """Three centroids all at [1, 1, 1] spanned 0, which the span check took for nothing to resolve:
    six identical samples got the labels [2 1 1 2 0 1], where scikit-learn gives the first centroid's.
    Coincident centroids are refused by compile and by the model's encode_encrypt on a profile of
    distinct ones, naming the pair and the fix; with the repeated rows dropped, the labels are
    numpy's. Compile names the pair in the line after its opening and in its own reasons (they opened
    with the model's "HeModel.encode_encrypt: ", from its trial encoding)."""
    centroids = numpy.array(centroids)
    samples = numpy.vstack([numpy.tile(centroids[:1] + 0.3, (6, 1)), centroids + 0.1])
    capfd.readouterr()
    profile = pv.HeModel.compile(plain_from_centroids(centroids), seal_requirements(16))
    out = capfd.readouterr().out
    if refusal is None:
        model = plain_from_centroids(centroids).get_empty_he_model(pv.HeModel.create_context(profile))
        model.encode_encrypt(plain_from_centroids(centroids), profile)
        assert list(encrypted_labels(model, samples)[0]) == [0] * len(samples)
        return
    fix = "Give distinct centroids: drop the repeated rows of the centroid file"
    assert profile is None and refusal in out and fix in out, out
    assert compile_refusal_summary(out).startswith("The k-means " + refusal), out
    # On a profile of distinct centroids of the same shape, the model's own encode_encrypt refuses them.
    distinct = centroids + numpy.arange(len(centroids))[:, None]
    profile = pv.HeModel.compile(plain_from_centroids(distinct), seal_requirements(16))
    model = plain_from_centroids(distinct).get_empty_he_model(pv.HeModel.create_context(profile))
    with pytest.raises(ValueError) as refused:
        model.encode_encrypt(plain_from_centroids(centroids), profile)
    assert str(refused.value).startswith("HeModel.encode_encrypt: the k-means " + refusal), str(refused.value)
    assert fix in str(refused.value)
    # The fix applied: the first of each repeated row kept.
    _, first = numpy.unique(centroids, axis=0, return_index=True)
    kept = centroids[numpy.sort(first)]
    profile = pv.HeModel.compile(plain_from_centroids(kept), seal_requirements(16))
    model = plain_from_centroids(kept).get_empty_he_model(pv.HeModel.create_context(profile))
    model.encode_encrypt(plain_from_centroids(kept), profile)
    assert list(encrypted_labels(model, samples)[0]) == list(nearest(kept, samples))


@needs_he_model_methods
@pytest.mark.parametrize("offset", [1e-12, 1e-9])
def test_centroids_closer_than_the_noise_resolves_are_refused_naming_the_pair(offset, capfd):
    """Iris' centroids and a copy of centroid 0 moved by offset in every feature: the exact copy was
    refused, the near one accepted, and the noise chose between the two labels (2, 4 and 5 of the 150
    encrypted labels differed from the plain model's on three runs at 1e-12). Compile and the model's
    encode_encrypt refuse the pair, their distance and the fix; with one of the two dropped, the labels
    are scikit-learn's. Compile's refusal opened its reasons with "HeModel.encode_encrypt: ", as its
    trial encoding of the model refused the pair before compile judged its profiles; now the pair is
    compile's own reason and the line after its opening."""
    from sklearn.cluster import KMeans
    x = raw_data("iris")
    kmeans = KMeans(3, n_init=10, random_state=0).fit(x)
    near = numpy.vstack([kmeans.cluster_centers_, kmeans.cluster_centers_[0] + offset])
    words = ["centroids 0 and 3 lie %g apart" % numpy.linalg.norm(near[3] - near[0]), "closer than the noise resolves",
             "drop one of the two from the centroid file, or merge them into one (their mean)"]
    capfd.readouterr()
    assert pv.HeModel.compile(plain_from_centroids(near), seal_requirements(16)) is None
    out = capfd.readouterr().out
    assert all(word in out for word in words), out
    assert compile_refusal_summary(out).startswith("The k-means " + words[0]), out
    assert "KMeans: the " + words[0] in out, out
    # On a profile of four distinct centroids, the model's own encode_encrypt refuses them.
    distinct = numpy.vstack([kmeans.cluster_centers_, kmeans.cluster_centers_[0] + 1.0])
    profile = pv.HeModel.compile(plain_from_centroids(distinct), seal_requirements(16))
    model = plain_from_centroids(distinct).get_empty_he_model(pv.HeModel.create_context(profile))
    with pytest.raises(ValueError) as refused:
        model.encode_encrypt(plain_from_centroids(near), profile)
    assert str(refused.value).startswith("HeModel.encode_encrypt: the k-means " + words[0]), str(refused.value)
    assert all(word in str(refused.value) for word in words[1:]), str(refused.value)
    # The fix applied: the copy dropped.
    kept = near[:3]
    profile = pv.HeModel.compile(plain_from_centroids(kept), seal_requirements(16))
    model = plain_from_centroids(kept).get_empty_he_model(pv.HeModel.create_context(profile))
    model.encode_encrypt(plain_from_centroids(kept), profile)
    assert list(encrypted_labels(model, x)[0]) == list(kmeans.predict(x))


def small_data_compile(centroids, integer_bits, fractional_bits, capfd):
    """Compiles the k-means of centroids without security for a batch of 16 at the precisions given;
    returns the profile (None when compile refuses) and what compile printed."""
    req = seal_requirements(16)
    req.set_integer_part_precision(integer_bits)
    req.set_fractional_part_precision(fractional_bits)
    capfd.readouterr()
    profile = pv.HeModel.compile(plain_from_centroids(centroids), req)
    return profile, capfd.readouterr().out


@needs_he_model_methods
def test_compile_skips_profiles_whose_precision_cannot_resolve_the_centroids(capfd):
    """Centroids of span 0.44 at integer_part_precision 40, whose largest fractional part precision
    (20) leaves a difference of two squared distances within 0.0113 even at 512 slots: compile gave a
    profile whose encoder then refused every input. Now compile finds none and names, per profile it
    skipped, a factor and a pair of precisions; each, applied once, compiles to a profile that labels
    normal samples as numpy does."""
    rng = numpy.random.default_rng(1)
    centroids = rng.normal(0, 0.3, (3, 4))
    samples = rng.normal(0, 0.3, (16, 4))
    profile, out = small_data_compile(centroids, 40, 20, capfd)
    assert profile is None
    assert out.startswith("Couldn't find any feasible HE profile.")
    assert ("KMeans: the centroids span 0.4405 (the sum over the features of their range squared), and on a profile "
            "of 512 slots with fractional_part_precision 20 a difference of two squared distances decrypts within "
            "0.0113468 even for a sample amid the centroids") in out
    factors = sorted({float(f) for f in re.findall(r"centroids by ([0-9.e+]+) or more", out)})
    precisions = sorted({(int(i), int(f)) for i, f in
                         re.findall(r"set_integer_part_precision\((\d+)\) and set_fractional_part_precision\((\d+)\)",
                                    out)})
    assert factors[0] == 10 and (36, 24) in precisions, out
    runs = [(centroids * f, samples * f, 40, 20) for f in factors] + [(centroids, samples, i, f) for i, f in precisions]
    for c, x, integer_bits, fractional_bits in runs:
        profile, out = small_data_compile(c, integer_bits, fractional_bits, capfd)
        assert profile is not None, out
        model = plain_from_centroids(c).get_empty_he_model(pv.HeModel.create_context(profile))
        model.encode_encrypt(plain_from_centroids(c), profile)
        numpy.testing.assert_array_equal(encrypted_labels(model, x)[0], nearest(c, x))


@needs_he_model_methods
def test_compile_keeps_the_largest_fractional_precision_offered(capfd):
    """Fractional part precision 15 asked at integer part precision 40: the profile has 20, the most
    that integer part offers, which only lowers the noise; centroids of six times the spread run on it."""
    rng = numpy.random.default_rng(1)
    centroids, samples = rng.normal(0, 1.8, (3, 4)), rng.normal(0, 1.8, (16, 4))
    profile, out = small_data_compile(centroids, 40, 15, capfd)
    assert profile is not None, out
    assert profile.get_he_config_requirement().fractional_part_precision == 20
    model = plain_from_centroids(centroids).get_empty_he_model(pv.HeModel.create_context(profile))
    model.encode_encrypt(plain_from_centroids(centroids), profile)
    numpy.testing.assert_array_equal(encrypted_labels(model, samples)[0], nearest(centroids, samples))


def secure_requirements(precisions, secure=True, batch=16):
    """128-bit "SEAL_CKKS" (not secure where secure is False) for a batch of the size given at the
    integer and fractional part precisions given (None: the default)."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    if not secure:
        req.set_not_secure()
    req.optimize_for_batch_size(batch)
    if precisions[0] is not None:
        req.set_integer_part_precision(precisions[0])
    if precisions[1] is not None:
        req.set_fractional_part_precision(precisions[1])
    return req


def secure_labels(centroids, samples, precisions, capfd, secure=True, batch=16):
    """Compiles the k-means of centroids on secure_requirements(precisions, secure, batch); returns
    whether the encrypted labels of the samples are numpy's nearest centroids, or what compile printed
    when it found no profile, after "compile: "."""
    plain = plain_from_centroids(centroids)
    capfd.readouterr()
    profile = pv.HeModel.compile(plain, secure_requirements(precisions, secure, batch))
    if profile is None:
        return "compile: " + capfd.readouterr().out
    model = plain.get_empty_he_model(pv.HeModel.create_context(profile))
    model.encode_encrypt(plain, profile)
    return bool(numpy.array_equal(encrypted_labels(model, samples)[0], nearest(centroids, samples)))


PAIR = r"set_integer_part_precision\((\d+)\) and set_fractional_part_precision\((\d+)\) together"


@needs_he_model_methods
@pytest.mark.parametrize("scale, precisions, pair", [
    (1, (2, None), (9, 51)), (10, (None, 50), (16, 44)), (100, (None, 50), (23, 37)),
], ids=["integer 2", "x10 fractional 50", "x100 fractional 50"])
def test_compile_refuses_centroids_the_precisions_cannot_hold(scale, precisions, pair, capfd):
    """Normal centroids at integer_part_precision 2 (squared norm 2.99 against the 1 held): compile
    gave a profile (fractional part precision 58) whose model encode_encrypt then refused. Ten and a
    hundred times them at fractional_part_precision 50: the refusal named an integer part precision
    (14, 21) that no profile has with 50 fractional bits, so applied alone compile refused it. Now
    compile refuses the profiles that cannot hold the centroids, naming the factor and the pair of
    precisions to set together; each, applied once, gives numpy's labels. encode_encrypt, on a
    profile made for other centroids, refuses them with the same advice."""
    rng = numpy.random.default_rng(7)
    base = rng.normal(0, 1, (3, 4))
    samples = base[rng.integers(0, 3, 16)] + rng.normal(0, 0.3, (16, 4))
    centroids, samples = base * scale, samples * scale
    out = secure_labels(centroids, samples, precisions, capfd)
    assert isinstance(out, str) and out.startswith("compile: "), out
    assert "KMeans: Centroid " in out and " from the origin, which the slots no sample fills compute" in out, out
    factor = named_factor(out)
    pairs = {(int(i), int(f)) for i, f in re.findall(PAIR, out)}
    assert pairs == {pair}, out
    assert secure_labels(centroids * factor, samples * factor, precisions, capfd) is True
    assert secure_labels(centroids, samples, pair, capfd) is True

    profile = pv.HeModel.compile(plain_from_centroids(centroids * factor), secure_requirements(precisions))
    plain = plain_from_centroids(centroids)
    with pytest.raises(ValueError) as err:
        plain.get_empty_he_model(pv.HeModel.create_context(profile)).encode_encrypt(plain, profile)
    text = str(err.value)
    assert text.startswith("HeModel.encode_encrypt: Centroid "), text
    assert named_factor(text) == factor and {(int(i), int(f)) for i, f in re.findall(PAIR, text)} == {pair}, text


def explicit_labels(centroids, samples, fields, capfd):
    """Compiles the k-means of centroids for a batch of 16 under the insecure explicit HE config
    requirement of fields (HeConfigRequirement.insecure's arguments); returns whether the encrypted
    labels of the samples are numpy's nearest centroids, or what compile printed when it found no
    profile, after "compile: "."""
    model = explicit_model(plain_from_centroids(centroids), 16, pv.HeConfigRequirement.insecure(**fields), capfd)
    if isinstance(model, str):
        return model
    return bool(numpy.array_equal(encrypted_labels(model, samples)[0], nearest(centroids, samples)))


def explicit_model(plain, batch, requirement, capfd):
    """plain compiled on "SEAL_CKKS" for a batch under the explicit HE config requirement given, and
    its encrypted model; or what compile printed when it found no profile, after "compile: "."""
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.optimize_for_batch_size(batch)
    req.set_explicit_he_config_requirement(requirement)
    capfd.readouterr()
    profile = pv.HeModel.compile(plain, req)
    if profile is None:
        return "compile: " + capfd.readouterr().out
    model = plain.get_empty_he_model(pv.HeModel.create_context(profile))
    model.encode_encrypt(plain, profile)
    return model


EXPLICIT_FIELDS = r"set ((?:\w+ = \d+)(?:(?:, | and )\w+ = \d+)*) in the explicit HE config requirement " \
                  r"\(set_explicit_he_config_requirement\)"


@needs_he_model_methods
@pytest.mark.parametrize("scale, integer, fractional, named", [
    (1, 2, 40, {"integer_part_precision": 9}),
    (100, 10, 40, {"integer_part_precision": 23, "fractional_part_precision": 37}),
    (2**-15, 16, 20, {"integer_part_precision": 9, "fractional_part_precision": 51}),
], ids=["integer 2", "x100 integer 10", "2^-15 integer 16 fractional 20"])
def test_an_explicit_requirements_refusal_names_its_fields(scale, integer, fractional, named, capfd):
    """Under an explicit HE config requirement of 1024 slots, centroids its integer part precision
    cannot hold (squared norm 2.99 against 1, 9576 against 256), or too close together for its noise
    (span 7e-9): the refusal named HeRunRequirements.set_integer_part_precision and
    set_fractional_part_precision, which compile refuses beside an explicit requirement. Now it names
    the requirement's fields; each change named, the factor or the fields, applied once gives numpy's
    labels."""
    rng = numpy.random.default_rng(7)
    base = rng.normal(0, 1, (3, 4))
    samples = base[rng.integers(0, 3, 16)] + rng.normal(0, 0.3, (16, 4))
    centroids, samples = base * scale, samples * scale
    fields = dict(num_slots=1024, multiplication_depth=1, fractional_part_precision=fractional,
                  integer_part_precision=integer)
    out = explicit_labels(centroids, samples, fields, capfd)
    assert isinstance(out, str) and out.startswith("compile: "), out
    assert "set_integer_part_precision" not in out and "set_fractional_part_precision" not in out, out
    changes = {tuple(sorted((k, int(v)) for k, v in re.findall(r"(\w+) = (\d+)", m)))
               for m in re.findall(EXPLICIT_FIELDS, out)}
    assert changes == {tuple(sorted(named.items()))}, out
    factors = {float(f) for f in re.findall(r"centroids by ([0-9.e+-]+) or (?:less|more)", out)}
    assert factors, out
    for factor in sorted(factors):
        assert explicit_labels(centroids * factor, samples * factor, fields, capfd) is True, (factor, out)
    assert explicit_labels(centroids, samples, dict(fields, **named), capfd) is True, out


def explicit_run(x, fields, capfd, k=3):
    """Fits k-means on the samples x and runs it encrypted under the 128-bit explicit HE config
    requirement of fields (HeConfigRequirement's arguments); returns the share of labels equal to
    scikit-learn's, or what compile printed when it found no profile, after "compile: "."""
    from sklearn.cluster import KMeans
    km = KMeans(n_clusters=k, n_init=3, random_state=0).fit(x)
    model = explicit_model(plain_from_centroids(km.cluster_centers_), len(x),
                           pv.HeConfigRequirement(security_level=128, **fields), capfd)
    if isinstance(model, str):
        return model
    return numpy.mean(encrypted_labels(model, x)[0] == km.predict(x))


@needs_he_model_methods
@pytest.mark.parametrize("name, scale, ring, factor_named", [
    ("wine", 1e-6, (8192, 20, 10), False), ("iris", 1e-3, (4096, 20, 10), False), ("iris", 1e-2, (4096, 25, 5), False),
    ("iris", 1e-6, (8192, 20, 10), False), ("iris", 1e-6, (4096, 30, 5), True), ("wine", 1, (8192, 20, 10), False),
    ("iris", 1, (4096, 25, 5), False),
], ids=["wine x1e-6 on 8192/20/10", "iris x1e-3 on 4096/20/10", "iris x1e-2 on 4096/25/5", "iris x1e-6 on 8192/20/10",
        "iris x1e-6 on 4096/30/5", "wine on 8192/20/10", "iris on 4096/25/5"])
def test_an_explicit_requirements_advice_holds_on_its_ring(name, scale, ring, factor_named, capfd):
    """Data too small for the noise of an explicit HE config requirement at 128-bit: compile's refusal
    named the factor that resolves the samples (wine times 1e-6: 200000), which left their squared
    distances beyond the requirement's integer part precision (wine times 0.2 needs 21 bits, against
    its 10), so compile refused the data so scaled. Now it names a factor only where the data so scaled
    fits the requirement, and says otherwise that no one factor does; every change it names (a factor,
    centering, the requirement's fields, or a factor with them where the fields alone would not do:
    iris times 1e-6 asks for 62 fractional bits unscaled), applied once, gives scikit-learn's labels.
    Raw wine on 8192 slots and iris on 4096, too large for the integer part: where no one factor does,
    the refusal said "Center the features instead", which, applied, left it so ("centered, they still
    ask for ..."); it now names centering only where it lets one factor do."""
    x = raw_data(name) * scale
    fields = dict(num_slots=ring[0], multiplication_depth=1, fractional_part_precision=ring[1],
                  integer_part_precision=ring[2])
    out = explicit_run(x, fields, capfd)
    assert isinstance(out, str) and out.startswith("compile: "), out
    lines = out[len("compile: "):].splitlines()
    assert lines[1].startswith("The k-means squared distances " + ("do not fit" if scale == 1 else "lie too close")), out
    refusals = [line for line in lines if line.startswith("KMeans: ")] + [lines[1]]
    runs = set()
    together = r"multiply the samples and the centroids by ([0-9.e+-]+) \(fit the k-means on samples scaled so\) " \
               r"and " + EXPLICIT_FIELDS
    for refusal in refusals:
        for factor, change in re.findall(together, refusal):
            fields_changed = tuple(sorted((k, int(v)) for k, v in re.findall(r"(\w+) = (\d+)", change)))
            runs.add((("scale", float(factor)), fields_changed))
        refusal = re.sub(together, "", refusal)
        scaled = re.search(r"multiply the samples and the centroids by ([0-9.e+-]+) or more", refusal)
        centered = re.search(r"then multiply the centered samples and centroids by ([0-9.e+-]+) or (?:more|less)",
                             refusal)
        assert scaled or "no one factor does" in refusal, refusal
        if scaled:
            runs.add((("scale", float(scaled.group(1))), ()))
        if "Center the features instead" in refusal:
            runs.add((("center", float(centered.group(1)) if centered else 1.0), ()))
        for change in re.findall(EXPLICIT_FIELDS, refusal):
            runs.add((("scale", 1.0), tuple(sorted((k, int(v)) for k, v in re.findall(r"(\w+) = (\d+)", change)))))
    assert any(how == "scale" and factor != 1 and not changed for (how, factor), changed in runs) == factor_named, out
    assert runs, out
    for (how, factor), changed in sorted(runs):
        transformed = (x - x.mean(axis=0) if how == "center" else x) * factor
        assert explicit_run(transformed, dict(fields, **dict(changed)), capfd) == 1.0, (how, factor, changed, out)


def named_changes(text, precisions):
    """Every change a compile refusal names, as (factor, (integer, fractional)) to apply once: a
    factor alone, a pair, each end of a range (with the factor it comes with)."""
    changes = set()
    ranged = (r"(?:centroids by ([0-9.e+-]+) or (?:less|more) \(fit the k-means on samples scaled so\) and )?call "
              r"set_(integer|fractional)_part_precision with a value of (\d+)(?: to (\d+))? \(with "
              r"(?:integer|fractional) part precision (\d+)\)")
    for m in re.finditer(ranged, text):
        for value in (m[3], m[4] or m[3]):
            pair = (int(value), int(m[5])) if m[2] == "integer" else (int(m[5]), int(value))
            changes.add((float(m[1] or 1), pair))
    text = re.sub(ranged, "", text)
    changes |= {(float(f), precisions) for f in re.findall(r"centroids by ([0-9.e+-]+) or (?:less|more)", text)}
    changes |= {(1.0, (int(i), int(f))) for i, f in re.findall(PAIR, text)}
    return changes


SECURE_16 = (True, 16)


@needs_he_model_methods
@pytest.mark.parametrize("span, precisions, setup", [
    (1000, (24, 30), SECURE_16), (1000, (24, 17), SECURE_16), (1000, (16, 15), SECURE_16),
    (1000, (16, 50), SECURE_16), (1, (2, 15), SECURE_16), (1, (2, 16), SECURE_16), (1, (16, 50), SECURE_16),
    (1, (24, 50), SECURE_16), (1e-6, (24, 50), SECURE_16), (1e5, (None, None), SECURE_16),
    (2**-15, (10, 61), (False, 1024)),
])
def test_every_named_change_fits_the_samples_within_the_centroids(span, precisions, setup, capfd):
    """Samples within the centroids' range of every feature widened by the range on either side (within the
    box the factor advice covers), the centroids among them, at 128-bit (or not secure, for a batch of
    1024, which leaves compile no ring below 1024 slots). Compile gave a profile (span
    1000 at 24/30 and 24/17) under which the encoder refused even the centroids; its precision ranges
    named ends that did not hold the centroids (2/15: fractional 16 to 58; 16/50: integer 2 to 10;
    span 1000: every end), or held them but not the samples near them (24/50: integer 5), or did not
    resolve them (span 1e-6: every end); at 2/16 it said no profile had the integer part precision,
    though 7 with 17 fractional bits holds them; at span 1e5 the pair it named gave a profile whose
    context could not be built. Not secure for a batch of 1024 at span 2^-15, the range named
    fractional part precision 50, which resolves those samples on 512 slots but not on the 1024 slots
    compile takes for that batch: compile then found no profile. Now a profile compile gives labels
    them as numpy does, and so does every change a refusal names, applied once."""
    rng = numpy.random.default_rng(7)
    centroids = rng.normal(0, 1, (3, 4)) * span
    low, high = centroids.min(0), centroids.max(0)
    width = high - low
    samples = numpy.vstack([rng.uniform(low, high, (7, 4)), rng.uniform(low - 0.9 * width, high + 0.9 * width, (6, 4)),
                            centroids])
    out = secure_labels(centroids, samples, precisions, capfd, *setup)
    if out is not True:
        assert isinstance(out, str) and out.startswith("compile: "), out
        # A claim that no profile at all has the precisions contradicts a change named beside it; a
        # ring's own reason may say its larger rings have none.
        assert not re.search(r"would not do: no profile at", out), out
        changes = named_changes(out, precisions)
        assert changes, out
        for factor, pair in sorted(changes):
            assert secure_labels(centroids * factor, samples * factor, pair, capfd, *setup) is True, (factor, pair,
                                                                                                      out)


@needs_he_model_methods
def test_compile_returns_only_profiles_whose_context_builds(capfd):
    """Centroids of span 1e5 at integer_part_precision 41 and fractional_part_precision 18, 128-bit:
    compile raised the profile's fractional part precision to 19, the most the modulus budget allows
    at 4096 slots, though that ring has no prime of 19 bits for its chain, and create_context refused
    the profile. Now compile keeps the most fractional bits whose chain builds, and the labels are
    numpy's."""
    rng = numpy.random.default_rng(7)
    centroids = rng.normal(0, 1, (3, 4)) * 1e5
    samples = numpy.vstack([centroids[rng.integers(0, 3, 13)] + rng.normal(0, 3e4, (13, 4)), centroids])
    profile = pv.HeModel.compile(plain_from_centroids(centroids), secure_requirements((41, 18)))
    assert profile is not None, capfd.readouterr().out
    assert secure_labels(centroids, samples, (41, 18), capfd) is True


# Raw digits: the 2048-slot ring holds no level, but larger rings hold the model's one level and are
# refused for the squared distances' range. The summary after compile's opening named the depth
# ("uses 1 multiplication levels, while the deepest ring searched ... holds 0"), sending the user to
# make a one-level model shallower; the range refusal and its factor are the cause.
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
def test_a_search_refused_for_the_range_is_not_summarised_as_too_deep(capfd):
    from sklearn.cluster import KMeans
    from sklearn.datasets import load_digits
    x = load_digits().data
    km = KMeans(n_clusters=10, n_init=3, random_state=0).fit(x)
    capfd.readouterr()
    assert pv.HeModel.compile(plain_from_centroids(km.cluster_centers_), run_requirement(x)) is None
    printed = "".join(capfd.readouterr())
    assert "Couldn't find any feasible HE profile" in printed, printed
    assert "multiplication levels, while the deepest ring searched" not in printed, printed
    assert re.search(r"multiply the samples and the centroids by [0-9.]+ or less", printed), printed


# The same search, as the user reads it: the line after compile's opening is the cause (the squared
# distances beyond the context's range) and the fix (the factor, or the precisions to set together),
# as the refusal of the centroids on one context names them; before, the opening was followed by the
# reasons' list alone.
@pytest.mark.skipif(not pv.HeContext.is_registered_context("SEAL_CKKS"),
                    reason="the SEAL CKKS context is not registered")
def test_a_search_refused_for_the_range_summarises_the_range_and_the_fix(capfd):
    from sklearn.cluster import KMeans
    from sklearn.datasets import load_digits
    x = load_digits().data
    km = KMeans(n_clusters=10, n_init=3, random_state=0).fit(x)
    capfd.readouterr()
    assert pv.HeModel.compile(plain_from_centroids(km.cluster_centers_), run_requirement(x)) is None
    lines = "".join(capfd.readouterr()).splitlines()
    opening = next(i for i, line in enumerate(lines) if line.startswith("Couldn't find any feasible HE profile"))
    summary = lines[opening + 1]
    assert summary.startswith("The k-means squared distances do not fit"), "\n".join(lines)
    assert "the largest value the context holds" in summary, summary
    # It names the samples its advice covers as the advice does (three ranges, not one).
    assert "widened by three times the range on either side" in summary, summary
    factor = re.search(r"multiply the samples and the centroids by ([0-9.e-]+) or less", summary)
    pair = re.search(r"set_integer_part_precision\((\d+)\) and set_fractional_part_precision\((\d+)\) together",
                     summary)
    assert factor and pair, summary
    # The factor fits the data it names: the scaled data compiles to a profile.
    scale = float(factor.group(1))
    scaled = pv.KMeansPlain()
    scaled.set_centroids(km.cluster_centers_ * scale)
    assert pv.HeModel.compile(scaled, run_requirement(x * scale)) is not None, capfd.readouterr().out
    # So do the precisions, on the data as it is.
    precisions = (int(pair.group(1)), int(pair.group(2)))
    assert pv.HeModel.compile(plain_from_centroids(km.cluster_centers_), run_requirement(x, precisions)) is not None, \
        capfd.readouterr().out
    assert not any(name in summary for name in ("KMeansRanges", "getProfileRefusal", "PlainModel"))
