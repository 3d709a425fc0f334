#!/usr/bin/env python3
"""Runs the Python blocks of the README's section "Encrypted models" and prints, per block, its
agreement with the reference library and its times.

    PYTHONPATH=python /usr/bin/python3 bench/readme_snippets.py [--insecure] [title ...]

As written, the blocks ask for 128-bit security; --insecure runs them on insecure contexts
instead, as tests/python/test_readme_snippets.py does (see insecure_requirements). Each block
runs in a fresh temporary folder, in a fresh namespace, after the block of "The flow every model
shares" (PRELUDE, which defines run_encrypted); the checkout files a block names (FIXTURES) are
copied into its folder first. A block leaves its decrypted results and the reference library's
in its namespace, and CHECKS measures their agreement. VARIANTS runs a block again with text
changed, for the figures of an approximation the README quotes (the degree-9 sigmoid polynomial,
the approximate XGBoost mode, the default integer precision).
"""
import argparse
import contextlib
import json
import os
import pathlib
import re
import shutil
import tempfile
import time

import numpy as np

import pyorvane as pv

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
SECTION = "## Encrypted models"
PRELUDE = "The flow every model shares"
# Checkout files a block reads, copied into its folder before it runs.
FIXTURES = {
    "Neural network from a JSON architecture and HDF5 weights": ["tests/fixtures/nn/seq_cnn.json",
                                                                 "tests/fixtures/nn/seq_cnn.h5"],
}
# The start of the error run_encrypted (PRELUDE) raises where compile finds no profile.
REFUSED_BY_COMPILE = "no profile meets the requirements"
# The most slots an insecure HeConfigRequirement keeps (insecure_requirements).
INSECURE_SLOTS = 1024


def snippets(text=None):
    """Returns [(title, code)]: the python blocks of the section, each under its "###" title, in
    order. A title holds at most one block."""
    text = README.read_text() if text is None else text
    start = ("\n" + text).index("\n" + SECTION + "\n")
    end = text.find("\n## ", start + 1)
    section = "\n" + text[start:end if end >= 0 else len(text)]
    res = []
    for part in re.split(r"\n### ", section)[1:]:
        title, _, body = part.partition("\n")
        blocks = re.findall(r"\n```python\n(.*?)\n```", body, re.S)
        if len(blocks) > 1:
            raise ValueError(f"README block \"{title}\" holds {len(blocks)} python blocks; one at most")
        if blocks:
            res.append((title.strip(), blocks[0] + "\n"))
    return res


class _InsecureRunRequirements(pv.HeRunRequirements):
    """HeRunRequirements at security level 0."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.set_not_secure()


class _InsecureConfigRequirement(pv.HeConfigRequirement):
    """HeConfigRequirement at security level 0 and with at most INSECURE_SLOTS slots."""

    def __init__(self, *args, **kwargs):
        kwargs.pop("security_level", None)
        super().__init__(*args[:4], **kwargs)
        self.security_level = 0
        self.num_slots = min(self.num_slots, INSECURE_SLOTS)


@contextlib.contextmanager
def insecure_requirements():
    """Replaces pv.HeRunRequirements by a subclass that calls set_not_secure(), and
    pv.HeConfigRequirement by one at security level 0 with at most INSECURE_SLOTS slots; restores
    both on exit. The blocks run unchanged otherwise."""
    saved = pv.HeRunRequirements, pv.HeConfigRequirement
    pv.HeRunRequirements, pv.HeConfigRequirement = _InsecureRunRequirements, _InsecureConfigRequirement
    try:
        yield
    finally:
        pv.HeRunRequirements, pv.HeConfigRequirement = saved


class Timers:
    """Adds up the seconds spent in the encrypted steps (HeModel.predict and fit, Crf.fit,
    StatisticsCalculator.add_data) while active."""

    METHODS = [(pv.HeModel, "predict"), (pv.HeModel, "fit"), (pv.Crf, "fit"), (pv.StatisticsCalculator, "add_data")]

    def __init__(self):
        self.seconds = 0.0

    def __enter__(self):
        self.saved = [(cls, name, vars(cls).get(name)) for cls, name in self.METHODS]
        for cls, name, _ in self.saved:
            setattr(cls, name, self.timed(getattr(cls, name)))
        return self

    def __exit__(self, *exc):
        for cls, name, own in self.saved:
            if own is None:
                delattr(cls, name)   # inherited: the base's method shows again
            else:
                setattr(cls, name, own)

    def timed(self, method):
        def run(*args, **kwargs):
            start = time.perf_counter()
            try:
                return method(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - start
        return run


def run(title, code, prelude, folder):
    """Runs a block in folder (its fixtures copied in first) after the prelude, in a new
    namespace, and returns the namespace."""
    for name in FIXTURES.get(title, []):
        shutil.copy(ROOT / name, folder)
    ns = {"__name__": "__readme__"}
    with contextlib.chdir(folder):
        if prelude is not None:
            exec(compile(prelude, f"README: {PRELUDE}", "exec"), ns)
        exec(compile(code, f"README: {title}", "exec"), ns)
    return ns


def largest_error(out, expected):
    return float(np.max(np.abs(np.asarray(out, dtype=float) - np.asarray(expected, dtype=float))))


def _same_labels(a, b):
    return int(np.sum(np.asarray(a) == np.asarray(b))), int(np.size(a))


def _probability_check(ns):
    return {"error": largest_error(ns["out"], ns["expected"]), "labels": _same_labels(ns["out"] > 0.5,
                                                                                     ns["expected"] > 0.5)}


def _argmax_check(ns):
    return {"error": largest_error(ns["out"], ns["expected"]), "labels": _same_labels(ns["out"].argmax(1),
                                                                                     ns["expected"].argmax(1))}


def _margin_check(ns):
    return {"error": largest_error(ns["out"], ns["expected"]), "labels": _same_labels(ns["out"] > 0,
                                                                                     ns["expected"] > 0)}


def _arima_check(ns):
    # numpy: the one-step forecasts over the window, with the errors starting at 0.
    v, mu, phi, theta1 = ns["window"].ravel(), ns["mu"], ns["phi"], ns["theta1"]
    p = len(phi)
    err = np.zeros(len(v))
    for t in range(p, len(v)):
        err[t] = v[t] - (mu + np.dot(phi, v[t - 1::-1][:p]) + theta1 * err[t - 1])
    numpy_forecast = mu + np.dot(phi, v[::-1][:p]) + theta1 * err[-1]
    return {"error": max(largest_error(ns["out"], ns["expected"]), largest_error(ns["out"], numpy_forecast))}


def _statistics_check(ns):
    """The block's numpy lines against the library: every figure of "age" (the kurtosis relative),
    the correlations, scipy's and pandas' conversions (pandas' equal scipy's bias=False), the
    histogram's counts and edges, and the edges without bounds against a histogram run without
    them here, on the mockup."""
    import scipy.stats
    res, table, names = ns["res"], ns["table"], ns["names"]
    stats, x, n = res["simpleStats"], ns["x"], ns["n"]
    errors = [abs(e["value"] - ns["correlation"][names.index(e["row"]), names.index(e["col"])])
              for e in res["heatmap"]["data"]]
    errors += [abs(stats["mean"]["age"] - ns["mean"]), abs(stats["std"]["age"] - ns["std"]),
               abs(stats["variance"]["age"] - ns["std"] ** 2) / ns["std"] ** 2,
               abs(stats["skewness"]["age"] - ns["skewness"]), abs(stats["kurtosis"]["age"] / ns["kurtosis"] - 1),
               max(abs(a - b) for a, b in zip(stats["confidence_interval"]["age"], ns["interval"]))]
    errors += [abs(ns["scipy_skew"] - scipy.stats.skew(x)), abs(ns["scipy_excess"] - scipy.stats.kurtosis(x)),
               abs(ns["pandas_skew"] - scipy.stats.skew(x, bias=False)),
               abs(ns["pandas_excess"] - scipy.stats.kurtosis(x, bias=False))]
    counts = [_same_labels([b["samples"] for b in res["histogram"][name]["bins"]], ns["counts"][name])
              for name in names]
    for name in names:
        bins = res["histogram"][name]["bins"]
        errors.append(largest_error([b["min"] for b in bins] + [bins[-1]["max"]], np.round(ns["edges"][name], 2)))
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(1024, 17, 40, 20))
    data = pv.AnalysisData(he)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "data.csv")
        np.savetxt(path, table, delimiter=",", header=",".join(names), comments="")
        data.encode_encrypt(pv.AnalysisDataPlain(path))
    calc = pv.StatisticsCalculator(he, {"histogram": {"bins": 4}})
    calc.set_metadata(data.get_metadata())
    calc.add_data(data)
    auto = calc.compute().decrypt_decode()["histogram"]
    for name in names:
        bins = auto[name]["bins"]
        # The printed edges are rounded to two decimals, from edges computed under encryption.
        errors.append(max(0.0, largest_error([b["min"] for b in bins] + [bins[-1]["max"]],
                                             ns["edges_without_bounds"][name]) - 0.005))
    return {"error": max(errors), "labels": (sum(k for k, _ in counts), sum(n for _, n in counts))}


# Per block: its agreement with the reference, {"error": largest absolute error, "labels": (equal,
# total)} (labels: the class, the nearest centroid, the sign of a margin or a histogram count).
CHECKS = {
    "Neural network from ONNX": _argmax_check,
    "Neural network from a JSON architecture and HDF5 weights": _argmax_check,
    "Logistic regression": _probability_check,
    "Logistic regression with more than two classes": _argmax_check,
    "Logistic regression: training under encryption": lambda ns: {"error": largest_error(ns["out"], ns["expected"])},
    "Linear regression": lambda ns: {"error": largest_error(ns["out"], ns["expected"])},
    "Decision tree": _probability_check,
    "XGBoost": _margin_check,
    "K-means": lambda ns: {"labels": _same_labels(ns["out"], ns["expected"])},
    "Completely random forest": lambda ns: {"error": largest_error(ns["out"], ns["expected"]),
                                            "labels": _same_labels(ns["out"][:, 1] > 0.5, ns["expected"][:, 1] > 0.5)},
    "ARIMA": _arima_check,
    "Anti-money laundering": lambda ns: {"error": largest_error(ns["out"], ns["expected"])},
    "Integer precision: what integer_part_precision bounds": _argmax_check,
    "Statistics": _statistics_check,
}

# Blocks run again with some text replaced: (title, label, [(old text, new text), ...]).
VARIANTS = [
    ("Logistic regression", "degree-9 sigmoid polynomial under encryption",
     [("pv.LRActivation.NONE", "pv.LRActivation.SIGMOID_POLY_9"), ("out = 1 / (1 + np.exp(-scores))", "out = scores")]),
    ("XGBoost", "approximate mode (feature_ranges, no stored thresholds)",
     [("hp.store_thresholds = True", "hp.feature_ranges = [(float(a), float(b)) for a, b in zip(x.min(0), x.max(0))]")]),
    ("XGBoost", "stored thresholds, default frep=1", [("hp.frep = 2", "hp.frep = 1")]),
    ("XGBoost", "neither stored thresholds nor feature ranges: raw values", [("hp.store_thresholds = True", "pass")]),
    ("Integer precision: what integer_part_precision bounds", "default integer precision (10 bits)",
     [("req.set_integer_part_precision(bits)", "pass")]),
    ("Integer precision: what integer_part_precision bounds", "inputs in [-300, 300], default integer precision",
     [("uniform(-1000, 1000", "uniform(-300, 300"), ("req.set_integer_part_precision(bits)", "pass")]),
]


def variant_code(code, replacements):
    for old, new in replacements:
        if old not in code:
            raise ValueError(f"the block no longer holds {old!r}")
        code = code.replace(old, new)
    return code


def describe(check):
    parts = []
    if "labels" in check:
        parts.append("%d of %d labels equal" % check["labels"])
    if "error" in check:
        parts.append("largest error %.2g" % check["error"])
    return ", ".join(parts)


def measure(title, code, prelude):
    """Runs a block in a temporary folder; returns its namespace, its check, its seconds in all and
    in the encrypted steps."""
    with tempfile.TemporaryDirectory() as folder, Timers() as timers:
        start = time.perf_counter()
        ns = run(title, code, prelude, folder)
        total = time.perf_counter() - start
    return ns, CHECKS[title](ns), total, timers.seconds


def extra(ns):
    """What a block's namespace tells beyond its check: for the integer precision, the largest
    intermediate value, the bits chosen and the profile's precisions; for the logistic regression,
    the largest error among the scores inside the degree-9 polynomial's range [-7.8, 7.8]."""
    res = ""
    if "largest" in ns:
        req = json.loads(ns["profile"].to_string())["he_conf_req"]
        res += "; largest intermediate %.3g, largest output %.3g, %d bits asked, profile: %s integer and %s " \
               "fractional bits" % (max(ns["largest"]), float(np.abs(ns["expected"]).max()), ns["bits"],
                                    req["integer_part_precision"], req["fractional_part_precision"])
    if "scores" in ns and "m" in ns:
        inside = np.abs(ns["m"].decision_function(ns["x"])) <= 7.8
        res += "; largest error among the %d scores inside [-7.8, 7.8] %.2g" % (
            int(inside.sum()), largest_error(ns["out"][inside], ns["expected"][inside]))
    return res


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--insecure", action="store_true", help="run on insecure contexts, as the tests do")
    parser.add_argument("titles", nargs="*", help="the blocks to run (default: all)")
    args = parser.parse_args()
    # compile prices profiles with the cost file of this checkout's resources.
    os.environ.setdefault("ORVANE_RESOURCES_DIR", str(ROOT / "resources"))
    blocks = snippets()
    prelude = dict(blocks)[PRELUDE]
    chosen = [(t, c) for t, c in blocks if t != PRELUDE and (not args.titles or t in args.titles)]
    with insecure_requirements() if args.insecure else contextlib.nullcontext():
        print("security:", "insecure" if args.insecure else "128-bit", "| threads:",
              os.environ.get("OMP_NUM_THREADS", "all cores"))
        for title, code in chosen:
            ns, check, total, step = measure(title, code, prelude)
            print(f"{title}: {describe(check)}; {total:.1f} s in all, {step:.2f} s predict or fit{extra(ns)}",
                  flush=True)
        for title, label, replacements in VARIANTS:
            if (title, dict(blocks).get(title)) not in chosen:
                continue
            try:
                ns, check, _, _ = measure(title, variant_code(dict(blocks)[title], replacements), prelude)
            except (ValueError, RuntimeError) as refusal:
                # A variant the library refuses says so: compile finds no profile for raw XGBoost
                # features (run_encrypted raises RuntimeError with REFUSED_BY_COMPILE); any other
                # RuntimeError is a fault.
                if isinstance(refusal, RuntimeError) and not str(refusal).startswith(REFUSED_BY_COMPILE):
                    raise
                print(f"  variant of {title}, {label}: refused: {refusal}", flush=True)
                continue
            print(f"  variant of {title}, {label}: {describe(check)}{extra(ns)}", flush=True)


if __name__ == "__main__":
    main()
