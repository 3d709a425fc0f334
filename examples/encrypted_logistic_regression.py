"""Encrypted inference of a logistic regression trained with scikit-learn.

A model is trained in the clear on scikit-learn's breast-cancer data set (569 samples, 30
features); the test set (143 samples) is encrypted as one tile tensor, the score x . w + b is
computed under encryption by a multiply-and-sum against the plain weights, the probability by
the library's degree-9 sigmoid polynomial, and the decrypted probabilities are compared with
scikit-learn's.

    /usr/bin/python3 examples/encrypted_logistic_regression.py              # 128-bit security
    /usr/bin/python3 examples/encrypted_logistic_regression.py --insecure   # a small, fast test ring

The sigmoid polynomial is close to the sigmoid only for scores in [-7.8, 7.8] and diverges
outside (under encryption nothing can notice), so the features are standardised and clipped to
[-3, 3], and the model takes the weakest L2 regularisation (largest C) whose training scores all
stay within +-6.5.
"""
import argparse
import contextlib
import re
import time

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

import pyorvane as pv

SIGMOID = pv.SigmoidType.SIGMOID_DEGREE_9_POLYNOMIAL
SIGMOID_RANGE = 7.8       # the degree-9 polynomial's documented input range
SCORE_BOUND = 6.5         # training scores stay within this, a margin inside the range
FEATURE_CLIP = 3.0        # standardised features are clipped to [-3, 3]
DEPTH = 1 + 5             # the product by the weights, then the degree-9 sigmoid (README: Levels)
FEATURE_TILE = 32         # 30 features padded to a power of two


def train():
    """Returns the scaled train and test sets, their labels and the fitted model."""
    x, y = load_breast_cancer(return_X_y=True)
    x_train, x_test, y_train, y_test = train_test_split(x, y, test_size=0.25, random_state=0, stratify=y)
    scaler = StandardScaler().fit(x_train)
    x_train = np.clip(scaler.transform(x_train), -FEATURE_CLIP, FEATURE_CLIP)
    x_test = np.clip(scaler.transform(x_test), -FEATURE_CLIP, FEATURE_CLIP)
    for c in (1.0, 0.3, 0.1, 0.03, 0.01, 0.006, 0.003, 0.001):
        model = LogisticRegression(C=c, max_iter=5000).fit(x_train, y_train)
        if np.abs(model.decision_function(x_train)).max() <= SCORE_BOUND:
            break
    return x_train, x_test, y_train, y_test, model


def requirement(num_slots, security_level):
    """The context's requirement: depth DEPTH, 40 fractional and 20 integer bits, and only the
    rotation keys that the sum over the features needs (1, 2, 4, 8, 16)."""
    if security_level == 0:
        req = pv.HeConfigRequirement.insecure(num_slots, DEPTH, 40, 20)
    else:
        req = pv.HeConfigRequirement(num_slots=num_slots, multiplication_depth=DEPTH, fractional_part_precision=40,
                                     integer_part_precision=20, security_level=security_level)
    pf = req.public_functions
    pf.rotate = pv.RotationSetType.CUSTOM_ROTATIONS
    pf.set_rotation_steps(np.array([1, 2, 4, 8, 16], dtype=np.int32))
    pf.conjugate = pv.ConjugationSupport.FALSE
    req.public_functions = pf
    return req


def key_memory(he):
    """The "key memory" line of the context's detailed printout."""
    match = re.search(r"key memory\s*: (.*)", he.to_string(pv.VERBOSITY_DETAILED))
    return match.group(1) if match else "?"


def run(num_slots=8192, security_level=128, out=print):
    """Runs the walkthrough and returns what it measured (agreement, errors, times)."""
    times = {}

    @contextlib.contextmanager
    def step(name):
        begin = time.perf_counter()
        yield
        times[name] = time.perf_counter() - begin
        out(f"  {name:<44}{times[name] * 1000:>9.1f} ms")

    out("Encrypted logistic regression on scikit-learn's breast-cancer data")
    with step("train in the clear (scikit-learn)"):
        x_train, x_test, _, y_test, model = train()
    weights = model.coef_.reshape(1, -1)
    intercept = float(model.intercept_[0])

    with step("create the context and keys"):
        he = pv.HeContext.create("SEAL_CKKS", requirement(num_slots, security_level))
        encoder = pv.TTEncoder(he)
        evaluator = pv.TTFunctionEvaluator(he)

    with step("encode and encrypt the test set"):
        # One dimension per array axis: rows tiled by slots / 32, features by 32.
        shape = pv.TTShape([he.slot_count() // FEATURE_TILE, FEATURE_TILE])
        x = encoder.encode_encrypt(shape, x_test)

    with step("encode the weights (plain)"):
        # Dimension 0 duplicated (*): every row of a tile meets the same weights.
        weight_shape = pv.TTShape([he.slot_count() // FEATURE_TILE, FEATURE_TILE]).get_with_duplicated_dim(0)
        w = encoder.encode(weight_shape, weights, x.get_chain_index())

    score = pv.CTileTensor(x)
    with step("score: multiply-and-sum with the weights"):
        score.multiply_plain_and_sum(w, 1)
        score.add_scalar(intercept)

    probability = pv.CTileTensor(score)
    with step("probability: degree-9 sigmoid"):
        evaluator.sigmoid_in_place(probability, SIGMOID)

    with step("decrypt and decode"):
        decrypted = encoder.decrypt_decode_double(probability).reshape(-1)

    expected = model.predict_proba(x_test)[:, 1]
    labels_agree = int(np.sum((decrypted > 0.5) == (expected > 0.5)))
    max_error = float(np.abs(decrypted - expected).max())
    scores = model.decision_function(x_test)
    out("")
    out(f"  context: {he.slot_count()} slots, depth {he.get_top_chain_index()}, "
        f"security level {he.get_security_level()}")
    out(f"  key memory: {key_memory(he)}")
    out(f"  shapes: test set {x.get_shape()}, weights {w.get_shape()}, probabilities {probability.get_shape()}")
    out(f"  model: C={model.C}, accuracy {np.mean((expected > 0.5) == y_test):.3f}, "
        f"test scores in [{scores.min():.2f}, {scores.max():.2f}] (sigmoid range +-{SIGMOID_RANGE})")
    out(f"  labels that agree with scikit-learn: {labels_agree} of {len(expected)}")
    out(f"  largest probability error: {max_error:.2e} (the polynomial is within 1.1e-2 of the sigmoid)")
    out(f"  levels left: chain index {probability.get_chain_index()}")
    return {"labels_agree": labels_agree, "count": len(expected), "max_error": max_error, "times": times,
            "max_abs_score": float(np.abs(scores).max()), "slots": he.slot_count()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--insecure", action="store_true",
                        help="a small insecure ring (1024 slots, security level 0) instead of 8192 slots at 128 bits")
    args = parser.parse_args()
    if args.insecure:
        run(num_slots=1024, security_level=0)
    else:
        run(num_slots=8192, security_level=128)


if __name__ == "__main__":
    main()
