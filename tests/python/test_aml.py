"""The anti-money-laundering models from Python: the plain model from the CSV fixture
(tests/fixtures/classical/aml, written by its generate.py), compiled, encrypted and trained on an
insecure "SEAL_CKKS" context, its decrypted risks compared with the plain training and with the
fixture's numpy reference; prediction refused; a model without context."""
import pathlib

import numpy
import pytest

import pyorvane as pv

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURE = ROOT / "tests" / "fixtures" / "classical" / "aml"
# The delta of the fixture's reference risks (DELTA in generate.py).
DELTA = 0.35
NO_CONTEXT = ("Aml has no HE context: construct it on a context, or initialise it with a one-call encode or "
              "encode_encrypt form, which creates one")
# CKKS on the insecure context adds errors far below this; a wrong weight or layout breaks it.
HE_TOLERANCE = 1e-3


@pytest.fixture(scope="module", autouse=True)
def resources():
    """The repository's cost file prices the "SEAL_CKKS" profiles."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("ORVANE_RESOURCES_DIR", str(ROOT / "resources"))
        yield


def hyper_params(iterations, accounts, delta=DELTA):
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.aml_delta = delta
    hp.aml_iterations = iterations
    hp.num_accounts = accounts
    return hp


def reference(graph):
    """The reference table: per account the input risks, then the risks after 0 to 3 iterations."""
    return numpy.loadtxt(FIXTURE / (graph + "_risks.csv"), delimiter=",")


def risk_row(values):
    return numpy.asarray(values, dtype=numpy.float64).reshape(1, -1, 1)


def requirements():
    req = pv.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    return req


def reference_model(he_model, risks):
    """An AmlPlain holding given risks, with the settings and transfers of a fitted model."""
    return he_model.get_plain_model_from_decoded_internals([risks])


def test_registration():
    assert issubclass(pv.Aml, pv.HeModel) and issubclass(pv.AmlPlain, pv.PlainModel)
    assert isinstance(pv.Aml(), pv.HeModel)
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(64, 3, 30, 10))
    assert isinstance(pv.Aml(he), pv.HeModel)
    assert isinstance(pv.AmlPlain(), pv.PlainModel)
    assert "anti-money-laundering" in pv.Aml.__doc__ and "AML model" in pv.AmlPlain.__doc__
    with pytest.raises(TypeError):
        pv.AmlPlain(he)


@pytest.mark.parametrize("graph,accounts", [("small", 5), ("large", 150)])
def test_plain_model_from_the_fixture(graph, accounts):
    plain = pv.PlainModel.create(hyper_params(3.0, accounts), [str(FIXTURE / (graph + ".csv"))])
    assert type(plain) is pv.AmlPlain
    hp = plain.get_hyper_params()
    assert hp.trainable and hp.aml_delta == DELTA and hp.aml_iterations == 3 and hp.num_accounts == accounts
    (metadata,) = plain.get_inputs_plain_tensor_metadata()
    assert metadata.get_shape() == [1, accounts, -1]
    # The same from buffers.
    buffered = pv.PlainModel.create(hyper_params(2, accounts), [(FIXTURE / (graph + ".csv")).read_bytes()],
                                    [graph + ".csv"])
    assert type(buffered) is pv.AmlPlain


def test_plain_refusals():
    plain = pv.AmlPlain()
    with pytest.raises(ValueError, match=r"aml_delta must lie in \[0, 1\], 1\.5 given: set a value within it$"):
        plain.init(hyper_params(1, 5, delta=1.5), [], [])
    with pytest.raises(ValueError, match="num_accounts is 0: set num_accounts to the number of accounts"):
        plain.init(hyper_params(1, 0), [], [])
    with pytest.raises(ValueError, match="invalid transfer. Source account ID: 0. Destination account ID: 5"):
        plain.init(hyper_params(1, 5), [b"0,5,1\n"], ["t.csv"])
    with pytest.raises(ValueError, match="line 1, column 2 of the transfer CSV file holds nan"):
        plain.init(hyper_params(1, 5), [b"0,nan,1\n"], ["t.csv"])
    plain.init(hyper_params(1, 5), [b"0,1,1\n"], ["t.csv"])
    with pytest.raises(RuntimeError, match=r"^PlainModel.predict: the anti-money-laundering model does not predict: it "
                                           r"computes the accounts' risks when it is fitted; call fit instead$"):
        plain.predict([risk_row([0.1] * 5)])


ID_FIX = (" is not an integer: account IDs are whole numbers, from 0 to num_accounts - 1: write the account's ID "
          "in base 10 (such as 0 or 42)")
AMOUNT_FIX = (" is not an integer: amounts are whole units: write every amount in the smallest unit, for example "
              "in cents (350 for 3.50); scaling all amounts alike leaves the risks unchanged")


@pytest.mark.parametrize("text, refusal", [
    ("1.5,2,3\n", 'line 1, column 1: the cell "1.5"' + ID_FIX),
    ("1.9,2,3\n", 'line 1, column 1: the cell "1.9"' + ID_FIX),
    ("0,1,2\n1,2.5,3\n", 'line 2, column 2: the cell "2.5"' + ID_FIX),
    ("1,2,3.5\n", 'line 1, column 3: the cell "3.5"' + AMOUNT_FIX),
    ("1,2,0.4\n", 'line 1, column 3: the cell "0.4"' + AMOUNT_FIX),
])
def test_a_fraction_in_the_transfer_file_is_refused_not_truncated(tmp_path, text, refusal):
    path = tmp_path / "transfers.csv"
    path.write_text(text)
    with pytest.raises(RuntimeError) as info:
        pv.PlainModel.create(hyper_params(1, 5), [str(path)])
    # num_accounts marks the model meant: the factory answers with its refusal alone.
    assert str(info.value) == str(path) + ": Illegal CSV file: " + refusal


def test_whole_numbers_load_as_before(tmp_path):
    """Whole numbers, written plainly or not ("3.0", "1e0"), give the transfers they always gave."""
    plain_path, written_path = tmp_path / "plain.csv", tmp_path / "written.csv"
    plain_path.write_text("0,1,5\n3,1,7\n1,4,250\n")
    written_path.write_text("0,1,5\n3.0,1e0,7.00\n1,4,2.5e2\n")
    rows = [line.split() for line in str(pv.PlainModel.create(hyper_params(1, 5), [str(plain_path)])).splitlines()
            if len(line.split()) == 3 and line.split()[0].isdigit()]
    assert rows == [["0", "1", "5"], ["1", "4", "250"], ["3", "1", "7"]]
    assert str(pv.PlainModel.create(hyper_params(1, 5), [str(written_path)])) == str(
        pv.PlainModel.create(hyper_params(1, 5), [str(plain_path)]))


def test_encrypted_training_equals_the_plain_training_and_the_reference(capfd):
    table = reference("large")
    risks = risk_row(table[:, 0])
    plain = pv.PlainModel.create(hyper_params(3, 150), [str(FIXTURE / "large.csv")])
    profile = pv.HeModel.compile(plain, requirements())
    assert profile is not None
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    assert type(model) is pv.Aml
    model.encode_encrypt(plain, profile)
    encoder = pv.ModelIoEncoder(model)
    data = pv.EncryptedData(he)
    encoder.encode_encrypt(data, [risks])
    model.fit(data)
    decrypted = model.decrypt_decode()
    assert type(decrypted) is pv.AmlPlain

    plain.fit([risks])
    # Three iterations end as a column [n, 1, 1]; the plain model equals the numpy reference.
    expected = reference_model(model, table[:, 4].reshape(150, 1, 1))
    expected.compare_weights(plain, False, 1e-12)
    decrypted.compare_weights(plain, False, HE_TOLERANCE)
    decrypted.compare_weights(expected, True, HE_TOLERANCE)
    assert capfd.readouterr().out.startswith("Mean squared error of HE compared to plain: ")
    # A real difference is caught.
    shifted = reference_model(model, table[:, 4].reshape(150, 1, 1) + 0.01)
    with pytest.raises(RuntimeError, match="Assert Equals Failed"):
        decrypted.compare_weights(shifted, False, HE_TOLERANCE)
    capfd.readouterr()

    # Prediction is refused; the internals hold the risks.
    with pytest.raises(RuntimeError):
        model.predict(pv.EncryptedData(he), data)
    assert model.get_encrypted_internals().get_num_batches() == 1

    # The saved model loads as an Aml and decrypts to the same risks.
    loaded = pv.load_he_model(he, model.save_to_buffer())
    assert type(loaded) is pv.Aml
    loaded.decrypt_decode().compare_weights(decrypted, False, 1e-12)


def numpy_risks(transfers, accounts, risks, iterations, delta=DELTA):
    """The propagated risks of a transfer graph given as {(source, destination): amount}."""
    w = numpy.zeros((accounts, accounts))
    for (source, destination), amount in transfers.items():
        w[source, destination] = amount
    received = w.sum(axis=0)
    w = numpy.where(received > 0, w * delta / numpy.where(received > 0, received, 1), 0.0)
    r = numpy.asarray(risks, dtype=numpy.float64)
    for _ in range(iterations):
        r = (1 - delta) * r + r @ w
    return r


def test_a_repeated_pair_of_accounts_keeps_its_last_amount_and_says_so(tmp_path, capfd):
    """One amount per (source, destination) pair: a later line of the pair replaces the earlier
    amount, with a warning naming the lines and the fix (summing them into one line)."""
    accounts, iterations = 50, 2
    rng = numpy.random.default_rng(4)
    rows = [(int(s), int(d), int(a)) for s, d, a in
            zip(rng.integers(0, accounts, 120), rng.integers(0, accounts, 120), rng.integers(1, 1000, 120))]
    rows = list({(s, d): (s, d, a) for s, d, a in rows}.values())  # distinct pairs
    repeats = [(s, d, a + 500) for s, d, a in rows[:5]]  # five pairs appear twice
    lines = rows + repeats
    last, summed = {}, {}
    for s, d, a in lines:
        last[(s, d)] = a
        summed[(s, d)] = summed.get((s, d), 0) + a
    path = tmp_path / "transfers.csv"
    path.write_text("".join(f"{s},{d},{a}\n" for s, d, a in lines))
    capfd.readouterr()
    plain = pv.PlainModel.create(hyper_params(iterations, accounts), [str(path)])
    warning = capfd.readouterr().err
    first = len(rows) + 1
    s, d, a = repeats[0]
    assert warning.startswith(
        "WARNING: the transfer CSV file repeats a (source, destination) pair on 5 lines; the model keeps one amount per "
        f"pair, that of the pair's last line: line {first} ({s} -> {d}: {a}) replaces line 1 ({rows[0][2]}), ")
    assert warning.rstrip().endswith("To count every transfer between two accounts, write one line per pair holding "
                                     "the sum of their amounts.")
    risks = rng.random(accounts)
    profile = pv.HeModel.compile(plain, requirements())
    he = pv.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    data = pv.EncryptedData(he)
    pv.ModelIoEncoder(model).encode_encrypt(data, [risk_row(risks)])
    model.fit(data)
    decrypted = model.decrypt_decode()
    plain.fit([risk_row(risks)])
    # Two iterations end as a row [1, n, 1].
    expected = reference_model(model, numpy_risks(last, accounts, risks, iterations).reshape(1, accounts, 1))
    expected.compare_weights(plain, False, 1e-12)
    expected.compare_weights(decrypted, False, HE_TOLERANCE)
    # The ledger's totals per pair differ by far more than the tolerance; written so, the file
    # reads without a warning and gives them.
    ledger = numpy_risks(summed, accounts, risks, iterations)
    assert numpy.abs(ledger - numpy_risks(last, accounts, risks, iterations)).max() > 10 * HE_TOLERANCE
    path.write_text("".join(f"{s},{d},{a}\n" for (s, d), a in summed.items()))
    capfd.readouterr()
    totals = pv.PlainModel.create(hyper_params(iterations, accounts), [str(path)])
    assert capfd.readouterr().err == ""
    totals.fit([risk_row(risks)])
    reference_model(model, ledger.reshape(1, accounts, 1)).compare_weights(totals, False, 1e-12)


def test_model_without_context():
    model = pv.Aml()
    plain = pv.PlainModel.create(hyper_params(1, 5), [str(FIXTURE / "small.csv")])
    for call in (lambda: model.get_he_context(),
                 lambda: model.save_to_buffer(),
                 lambda: model.encode_encrypt(plain, pv.HeProfile())):
        with pytest.raises(RuntimeError, match=NO_CONTEXT):
            call()
    with pytest.raises(RuntimeError):
        model.decrypt_decode()
    # The one-call form creates its context.
    model.encode_encrypt([(FIXTURE / "small.csv").read_bytes()], ["small.csv"], requirements(), hyper_params(1, 5))
    he = model.get_created_he_context()
    assert he is not None
    table = reference("small")
    data = pv.EncryptedData(he)
    pv.ModelIoEncoder(model).encode_encrypt(data, [risk_row(table[:, 0])])
    model.fit(data)
    model.decrypt_decode().compare_weights(reference_model(model, table[:, 2].reshape(5, 1, 1)), False, HE_TOLERANCE)
