"""Encrypted statistics from Python: histograms, correlations and moments over encrypted CSV
columns, in one chunk or several, against numpy; the calculator, the outputs and their loaders,
and the refusals."""
import gc
import json
import math
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import pyorvane as pv
from conftest import under_memory_limit

NAMES = ["age", "delta", "score"]
# Each column's range; rows 0 and 1 hold its minimum and maximum. "delta" is all negative.
RANGES = [(20.0, 80.0), (-100.0, -60.0), (-8.0, 10.0)]
Z95 = 1.959964
Z90 = 1.644854


def limit(value, index):
    """The histogram limit of a plain value: widened outward by 5% of its magnitude (0.5 at 0)."""
    if value == 0:
        return -0.5 if index == 0 else 0.5
    margin = 0.05 * abs(value)
    return value - margin if index == 0 else value + margin


def edges_of(lo, hi, bins):
    return np.array([lo + (hi - lo) * j / bins for j in range(bins + 1)])


def fixture_rows(n=37, seed=73, bins=5):
    """n seeded rows; every value but the extremes lies at least 15% of a bin's width away from
    the edges of `bins` bins between the column's histogram limits."""
    rng = np.random.default_rng(seed)
    rows = np.zeros((n, len(NAMES)))
    for c, (lo, hi) in enumerate(RANGES):
        edges = edges_of(limit(lo, 0), limit(hi, 1), bins)
        rows[0, c], rows[1, c] = lo, hi
        for r in range(2, n):
            while True:
                b = rng.integers(0, bins)
                v = round(edges[b] + (edges[b + 1] - edges[b]) * rng.uniform(0.15, 0.85), 3)
                if lo < v < hi:
                    break
            rows[r, c] = v
    return rows


def write_csv(path, rows, header=True):
    with open(path, "w") as f:
        if header:
            f.write(",".join(NAMES) + "\n")
        for r in rows:
            f.write(",".join(repr(float(v)) for v in r) + "\n")
    return str(path)


def encrypt_chunk(he, tmp_path, rows, name):
    data = pv.AnalysisData(he)
    data.encode_encrypt(pv.AnalysisDataPlain(write_csv(tmp_path / name, rows)))
    return data


def merged(he, chunks):
    md = pv.AnalysisMetadata(he)
    for c in chunks:
        md.add(c.get_metadata())
    return md


def run(statistic, chunks, md=None):
    statistic.set_metadata(md if md is not None else chunks[0].get_metadata())
    # Bare values for one chunk; several are told apart by their ids (chunks of equal rows must be).
    for c in chunks:
        statistic.add_data(c.get_data() if len(chunks) == 1 else c)
    return statistic.compute().decrypt_decode()


@pytest.fixture
def he():
    return pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(16, 24, 40, 10))


@pytest.fixture
def rows():
    return fixture_rows()


@pytest.fixture
def one_chunk(he, tmp_path, rows):
    return [encrypt_chunk(he, tmp_path, rows, "all.csv")]


@pytest.fixture
def two_chunks(he, tmp_path, rows):
    return [encrypt_chunk(he, tmp_path, rows[:20], "a.csv"), encrypt_chunk(he, tmp_path, rows[20:], "b.csv")]


def expect_histogram(column, values, edges):
    counts, _ = np.histogram(values, bins=edges)
    assert [b["samples"] for b in column["bins"]] == counts.tolist()
    # Six significant digits of the largest edge (they were two decimals, which made the edges of
    # small columns all 0).
    close = 1e-5 * max(abs(edges[0]), abs(edges[-1]))
    assert [b["min"] for b in column["bins"]] == pytest.approx(list(edges[:-1]), rel=0, abs=close)
    assert [b["max"] for b in column["bins"]] == pytest.approx(list(edges[1:]), rel=0, abs=close)
    assert all(isinstance(b["samples"], float) for b in column["bins"])


# ---------------------------------------------------------------- analysis data

def test_plain_data_allows_trailing_blank_lines(tmp_path):
    path = tmp_path / "t.csv"
    path.write_text("a,b\n1,2\n3,4\n\n  \n")
    plain = pv.AnalysisDataPlain(str(path))
    assert plain.get_column_names() == ["a", "b"]
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(16, 2, 40, 10))
    data = pv.AnalysisData(he)
    data.encode_encrypt(plain)
    np.testing.assert_array_equal(pv.TTEncoder(he).decrypt_decode_double(data.get_data()), [[1, 2], [3, 4]])


def test_plain_data_reads_names_and_values(tmp_path, rows):
    plain = pv.AnalysisDataPlain(write_csv(tmp_path / "h.csv", rows))
    assert plain.get_column_names() == NAMES
    plain = pv.AnalysisDataPlain(write_csv(tmp_path / "n.csv", rows, header=False), with_header=False)
    assert plain.get_column_names() == ["COL_0", "COL_1", "COL_2"]
    # Without with_header the first line names the columns.
    assert pv.AnalysisDataPlain(write_csv(tmp_path / "d.csv", rows)).get_column_names() == NAMES
    with pytest.raises(TypeError):
        pv.AnalysisDataPlain()


@pytest.mark.parametrize("text, message", [
    ("a,b\n1,2\n3\n", "Illegal CSV file: line 3 holds 1 cell, while the header (line 1) names 2 columns"),
    # A ',' at the end of a line opens no cell: a row short by it says so.
    ("a,b\n1,\n", "Illegal CSV file: line 2 holds 1 cell, while the header (line 1) names 2 columns; a ',' at the end "
                  "of a line opens no cell: write the missing value (for example its column's mean) or remove the row"),
    ("a,b\n,1\n", "Illegal CSV file: line 2, column 1 (\"a\"): the cell is empty"),
    ("a,b,c\n1,2,3\n4, ,6\n", "Illegal CSV file: line 3, column 2 (\"b\"): the cell is empty"),
    ("a,b,c\n1,\n", "Illegal CSV file: line 2 holds 1 cell, while the header (line 1) names 3 columns; a ',' at "
                    "the end of a line opens no cell"),
    ("a,b\n1,x\n", "Illegal CSV file: line 2, column 2: the cell \"x\" is not a number"),
    ("a,b\n1,2\n\n3,4\n", "Illegal CSV file: line 3 is blank; blank lines may only end the file"),
    ("a,b\n1,2,3\n", "Illegal CSV file: line 2 holds 3 cells, while the header (line 1) names 2 columns"),
    ("a,b\n1,nan\n", "Illegal CSV file: line 2, column 2: the value nan is not a finite number; AnalysisDataPlain "
                     "reads finite numbers only: remove the row or replace the value (a missing one, for example, "
                     "by its column's mean), then read the file again"),
    ("a,b\n-inf,1\n", "Illegal CSV file: line 2, column 1: the value -inf is not a finite number; AnalysisDataPlain "
                      "reads finite numbers only: remove the row or replace the value"),
])
def test_plain_data_refuses_malformed_files(tmp_path, text, message):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    with pytest.raises(RuntimeError, match=None) as err:
        pv.AnalysisDataPlain(str(path))
    assert message in str(err.value)
    with pytest.raises(RuntimeError, match="Failed to open file /no/such.csv"):
        pv.AnalysisDataPlain("/no/such.csv")


def test_plain_data_without_header_names_an_empty_cell_by_its_place(tmp_path):
    path = tmp_path / "bad.csv"
    path.write_text("1,2,3\n4,,6\n")
    with pytest.raises(RuntimeError) as err:
        pv.AnalysisDataPlain(str(path), with_header=False)
    assert str(err.value) == (f"{path}: Illegal CSV file: line 2, column 2: the cell is empty; every cell must hold "
                              "a number: fill it in (a missing value, for example, with its column's mean) or "
                              "remove the row")


def test_analysis_data_getters_return_copies(he, tmp_path, rows):
    data = pv.AnalysisData(he)
    assert data.get_column_names() == []
    plain = pv.AnalysisDataPlain(write_csv(tmp_path / "x.csv", rows))
    data.encode_encrypt(plain)
    assert data.get_column_names() == data.get_metadata().get_column_names() == plain.get_column_names()
    a, b = data.get_data(), data.get_data()
    assert a is not b
    enc = pv.TTEncoder(he)
    np.testing.assert_allclose(enc.decrypt_decode_double(a), rows, atol=1e-9)
    np.testing.assert_array_equal(enc.decrypt_decode_double(a), enc.decrypt_decode_double(b))
    # A snapshot does not follow a later encode_encrypt.
    md = data.get_metadata()
    data.encode_encrypt(pv.AnalysisDataPlain(write_csv(tmp_path / "y.csv", rows[:3])))
    assert enc.decrypt_decode_double(a).shape == (37, 3)
    assert md.get_column_names() == NAMES
    assert pv.AnalysisMetadata(he).get_column_names() == []
    for cls in (pv.AnalysisData, pv.AnalysisMetadata):
        with pytest.raises(TypeError):
            cls()


def test_metadata_add_merges_and_refuses(he, tmp_path, rows, two_chunks):
    md = pv.AnalysisMetadata(he)
    md.add(two_chunks[0].get_metadata())
    assert md.get_column_names() == NAMES
    md.add(two_chunks[1].get_metadata())
    reordered = tmp_path / "r.csv"
    reordered.write_text("age,score,delta\n1,2,3\n")
    other = pv.AnalysisMetadata(he)
    other.init(pv.AnalysisDataPlain(str(reordered)))
    with pytest.raises(ValueError, match="Column at index 1 of this AnalysisMetadata is delta, while column at index "
                                         "1 of the given AnalysisMetadata is score."):
        md.add(other)
    fewer = tmp_path / "f.csv"
    fewer.write_text("age\n1\n")
    other.init(pv.AnalysisDataPlain(str(fewer)))
    with pytest.raises(ValueError, match="This AnalysisMetadata has 3 columns, while the given AnalysisMetadata has 1."):
        md.add(other)
    he2 = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(16, 24, 40, 10))
    with pytest.raises(ValueError, match=r"The context ID of the given other AnalysisMetadata \(%d\) is different "
                                         r"than the context ID of this \(%d\)." % (he2.get_context_id(),
                                                                                  he.get_context_id())):
        md.add(pv.AnalysisMetadata(he2))
    with pytest.raises(TypeError):
        md.add(None)


# ---------------------------------------------------------------- histogram

def test_histogram_one_chunk_against_numpy(he, rows, one_chunk):
    res = run(pv.Histogram(he), one_chunk)
    assert list(res) == NAMES
    for c, name in enumerate(NAMES):
        lo, hi = RANGES[c]
        edges = edges_of(limit(lo, 0), limit(hi, 1), 5)
        expect_histogram(res[name], rows[:, c], edges)
        # The extremes are counted, also those of the all-negative column.
        assert sum(b["samples"] for b in res[name]["bins"]) == 37


def test_histogram_two_chunks_with_bounds_against_numpy(he, rows, two_chunks, one_chunk):
    params = {"histogram": {"lower_bounds": {n: limit(lo, 0) for n, (lo, _) in zip(NAMES, RANGES)},
                            "upper_bounds": {n: limit(hi, 1) for n, (_, hi) in zip(NAMES, RANGES)}}}
    res = run(pv.StatisticsCalculator(he, params), two_chunks, merged(he, two_chunks))["histogram"]
    for c, name in enumerate(NAMES):
        lo, hi = RANGES[c]
        expect_histogram(res[name], rows[:, c], edges_of(limit(lo, 0), limit(hi, 1), 5))
    # The same bins; the edge zones follow the scale of each (the bounds' or the metadata's).
    assert {n: r["bins"] for n, r in res.items()} == {n: r["bins"] for n, r in run(pv.Histogram(he), one_chunk).items()}


WINE = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "statistics" / "wine.csv"


@pytest.mark.parametrize("column, lower, upper, bins", [
    ("alcohol", 11, 15, 4),  # 3 values on the inner edges 12, 13 and 14
    ("ash", 1, 4, 6),
    ("alcalinity_of_ash", 10, 30, 4),  # the maximum, 30, on the last edge
    ("total_phenols", 0, 4, 8),
])
def test_histogram_edges_of_the_wine_data_against_numpy(tmp_path, column, lower, upper, bins):
    """A value on an inner edge counts in the bin above it, one on the last edge in the last bin,
    as numpy counts them, with the default sign (grep 3, frep 1) and with grep 5, frep 2: on 256
    slots (one row tile), on 16 slots (12 row tiles) and in two chunks."""
    names = WINE.read_text().splitlines()[0].split(",")
    values = np.loadtxt(WINE, delimiter=",", skiprows=1)[:, names.index(column)]
    path = tmp_path / "wine.csv"
    path.write_text(column + "\n" + "".join("%g\n" % v for v in values))
    edges = np.linspace(lower, upper, bins + 1)
    assert np.isin(values, edges).sum() > 0
    counts, _ = np.histogram(values, bins=edges)
    in_range = ((values >= lower) & (values <= upper)).sum()
    half = tmp_path / "half.csv"
    half.write_text(column + "\n" + "".join("%g\n" % v for v in values[:90]))
    rest = tmp_path / "rest.csv"
    rest.write_text(column + "\n" + "".join("%g\n" % v for v in values[90:]))
    for slots, files in ((256, [path]), (16, [path]), (16, [half, rest])):
        # Deep enough for 7 sign steps.
        he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(slots, 30, 40, 10))
        chunks = []
        for f in files:
            chunks.append(pv.AnalysisData(he))
            chunks[-1].encode_encrypt(pv.AnalysisDataPlain(str(f)))
        for reps in ({}, {"grep": 5, "frep": 2}):
            params = {"histogram": {"bins": bins, "lower_bounds": {column: lower}, "upper_bounds": {column: upper},
                                    **reps}}
            res = run(pv.StatisticsCalculator(he, params), chunks, merged(he, chunks))["histogram"][column]
            got = [b["samples"] for b in res["bins"]]
            assert sum(got) == in_range
            assert got == counts.tolist(), (slots, len(files), reps)


def test_histogram_settings(he, one_chunk):
    calc = pv.StatisticsCalculator(he, {"histogram": {"bins": 10}})
    res = run(calc, one_chunk)["histogram"]
    assert all(len(res[n]["bins"]) == 10 for n in NAMES)
    for bad, message in [({"bins": 0}, "\"bins\" must be at least 1, while the given bins is 0."),
                         ({"grep": -1}, "\"grep\" and \"frep\" must not be negative"),
                         ({"grep": 0, "frep": 0}, "while the given grep is 0 and frep is 0."),
                         ({"lower_bounds": {"age": 5}, "upper_bounds": {"age": 1}},
                          'the "lower_bounds" value of column age (5) must be below its "upper_bounds" value (1); '
                          "give a lower bound below the upper bound")]:
        with pytest.raises(ValueError) as err:
            pv.StatisticsCalculator(he, {"histogram": bad})
        assert message in str(err.value)
    # A setting of another kind is named in Python's words, with a value to give; the JSON library's
    # text ("type must be number, but is array") named neither.
    for bad, message in [({"bins": "5"}, '"bins" holds "5", a str; give a whole number such as 4, without quotes'),
                         ({"bins": [4]}, '"bins" holds [4], a list; give a whole number such as 4'),
                         ({"grep": None}, '"grep" holds None; give a whole number such as 3'),
                         ({"upper_bounds": {"age": "x"}},
                          '"upper_bounds" of column "age" holds "x", a str; give a number such as 80, without quotes')]:
        with pytest.raises(RuntimeError) as err:
            pv.StatisticsCalculator(he, {"histogram": bad})
        assert str(err.value) == "Statistic creation failed: the histogram parameter " + message, err.value
        assert "type must be" not in str(err.value)


ANY_SETTINGS = "where a dict of setting name to value is expected; give "


@pytest.mark.parametrize("params, message", [
    ({"histogram": [("bins", 4)]}, 'the histogram settings are [["bins",4]], a list, ' + ANY_SETTINGS +
     'a dict such as {"bins": 4}, or {} for the default settings'),
    ({"histogram": [["bins", 3.5]]}, 'the histogram settings are [["bins",3.5]], a list'),
    ({"histogram": [4]}, "the histogram settings are [4], a list"),
    ({"histogram": 5}, "the histogram settings are 5, a number, " + ANY_SETTINGS + 'a dict such as {"bins": 4}'),
    ({"histogram": "x"}, 'the histogram settings are "x", a str'),
    ({"histogram": None}, "the histogram settings are None, " + ANY_SETTINGS + 'a dict such as {"bins": 4}, or {} '
     "for the default settings"),
    ({"heatmap": [1, 2]}, "the heatmap settings are [1,2], a list, " + ANY_SETTINGS + "{}: the heatmap takes no "
     "settings"),
    ({"heatmap": None}, "the heatmap settings are None, " + ANY_SETTINGS + "{}: the heatmap takes no settings"),
    ({"simpleStats": [("foo", 1)]}, 'the simpleStats settings are [["foo",1]], a list, ' + ANY_SETTINGS +
     'a dict such as {"confidence_level": 0.95}, or {} for the default settings'),
    ({"simpleStats": True}, "the simpleStats settings are true, a bool"),
])
def test_a_statistics_settings_that_are_not_a_dict_are_refused(he, params, message):
    """A statistic's settings given as a list of pairs, a number or None were taken as no settings:
    the defaults ran in place of what was meant."""
    with pytest.raises(ValueError) as err:
        pv.StatisticsCalculator(he, params)
    assert str(err.value).startswith("Statistic creation failed: " + message), err.value


def test_a_statistic_given_no_settings_takes_its_defaults(he, one_chunk):
    """{} asks for a statistic's defaults (README); unknown settings are refused naming the known
    ones."""
    res = run(pv.StatisticsCalculator(he, {"heatmap": {}, "histogram": {}, "simpleStats": {}}), one_chunk)
    assert list(res) == ["heatmap", "histogram", "simpleStats"]
    assert all(len(res["histogram"][n]["bins"]) == 5 for n in NAMES)
    with pytest.raises(ValueError) as err:
        pv.StatisticsCalculator(he, {"simpleStats": {"foo": 1}})
    assert str(err.value) == ('Statistic creation failed: simpleStats takes no parameter "foo"; its parameters are '
                              "confidence_level."), err.value


def test_merged_metadata_saved_and_loaded_still_needs_bounds(he, two_chunks):
    md = pv.AnalysisMetadata(he)
    md.load_from_buffer(merged(he, two_chunks).save_to_buffer())
    h = pv.Histogram(he)
    with pytest.raises(RuntimeError) as err:
        h.set_metadata(md)
    assert str(err.value) == ("The lower and upper bounds on column age are not fully provided. Computing a histogram "
                              "on more than one chunk of data requires providing lower and upper bounds on all of "
                              "the histogram columns.")


# ---------------------------------------------------------------- heat map and simple statistics

@pytest.mark.parametrize("split", [False, True])
def test_correlations_against_numpy(he, rows, one_chunk, two_chunks, split):
    chunks = two_chunks if split else one_chunk
    res = run(pv.Heatmap(he), chunks, merged(he, chunks))
    ref = np.corrcoef(rows.T)
    pairs = [(0, 0), (0, 1), (1, 0), (0, 2), (2, 0), (1, 1), (1, 2), (2, 1), (2, 2)]
    assert [(NAMES.index(e["row"]), NAMES.index(e["col"])) for e in res["data"]] == pairs
    for e in res["data"]:
        assert e["value"] == pytest.approx(ref[NAMES.index(e["row"]), NAMES.index(e["col"])], abs=1e-9)


def moments_reference(x, z):
    n = len(x)
    d = x - x.mean()
    var = x.var(ddof=1)
    sd = math.sqrt(var)
    return {"mean": x.mean(), "variance": var, "std": sd, "skewness": (d ** 3).sum() / (n - 1) / sd ** 3,
            "kurtosis": (d ** 4).sum() / (n - 1) / sd ** 4,
            "confidence_interval": [x.mean() - z * sd / math.sqrt(n), x.mean() + z * sd / math.sqrt(n)]}


@pytest.mark.parametrize("split", [False, True])
def test_moments_against_numpy(he, rows, one_chunk, two_chunks, split):
    chunks = two_chunks if split else one_chunk
    res = run(pv.SimpleStats(he), chunks, merged(he, chunks))
    assert list(res) == ["confidence_interval", "kurtosis", "mean", "skewness", "std", "variance"]
    for c, name in enumerate(NAMES):
        ref = moments_reference(rows[:, c], Z95)
        for key in ("mean", "variance", "std", "skewness", "kurtosis"):
            assert res[key][name] == pytest.approx(ref[key], rel=1e-9, abs=1e-9)
        assert res["confidence_interval"][name] == pytest.approx(ref["confidence_interval"], rel=1e-6)


def test_moments_of_one_two_three_four(he, tmp_path):
    path = tmp_path / "x.csv"
    path.write_text("x\n1\n2\n3\n4\n")
    data = pv.AnalysisData(he)
    data.encode_encrypt(pv.AnalysisDataPlain(str(path)))
    calc = pv.StatisticsCalculator(he, {"simpleStats": {"confidence_level": 0.9}})
    res = run(calc, [data])["simpleStats"]
    assert res["mean"]["x"] == pytest.approx(2.5)
    assert res["variance"]["x"] == pytest.approx(5 / 3)
    assert res["std"]["x"] == pytest.approx(math.sqrt(5 / 3))
    assert res["skewness"]["x"] == pytest.approx(0, abs=1e-12)
    assert res["kurtosis"]["x"] == pytest.approx(1.23)
    half = Z90 * math.sqrt(5 / 3) / 2
    assert res["confidence_interval"]["x"] == pytest.approx([2.5 - half, 2.5 + half], rel=1e-6)


def test_skewness_and_kurtosis_are_the_documented_forms_of_scipys(he, tmp_path):
    """The kurtosis is sum(d^4) / (n - 1) / s^4 with s^2 the sample variance: 1.0 for 1.5, 2.5,
    0.5, where the population (scipy non-excess) kurtosis is 1.5. The README's conversions, times
    n / (n - 1) for the kurtosis and sqrt(n / (n - 1)) for the skewness, give scipy's figures."""
    stats = pytest.importorskip("scipy.stats")
    x, y = np.array([1.5, 2.5, 0.5]), np.array([0.5, 1.0, 3.0])
    path = tmp_path / "xy.csv"
    path.write_text("x,y\n" + "".join(f"{a},{b}\n" for a, b in zip(x, y)))
    data = pv.AnalysisData(he)
    data.encode_encrypt(pv.AnalysisDataPlain(str(path)))
    res = run(pv.SimpleStats(he), [data])
    n = 3
    assert res["kurtosis"]["x"] == pytest.approx(1.0, rel=1e-9)
    for name, col in (("x", x), ("y", y)):
        kurtosis, skewness = res["kurtosis"][name], res["skewness"][name]
        assert kurtosis * n / (n - 1) == pytest.approx(stats.kurtosis(col, fisher=False), rel=1e-9)
        assert kurtosis * n / (n - 1) - 3 == pytest.approx(stats.kurtosis(col), rel=1e-9)
        assert skewness * math.sqrt(n / (n - 1)) == pytest.approx(stats.skew(col), rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("backend, value", [("mockup", 0.1), ("mockup", -3.3), ("mockup", 1000.0), ("seal", 0.0),
                                            ("seal", 0.1), ("seal", -3.3), ("seal", 1000.0)])
def test_a_constant_column_has_no_correlations_nor_shape(he, request, tmp_path, backend, value):
    """A constant column has variance 0 and undefined (NaN) correlations, skewness and kurtosis,
    not the finite quotients of the noise left in its sums (numpy's own corrcoef gives 1 and
    8e-17 for -3.3 and 1000, from the rounding of their means)."""
    context = he if backend == "mockup" else request.getfixturevalue("seal")
    y = np.cos(1.3 * np.arange(37)) * 3 + 1
    path = tmp_path / "c.csv"
    path.write_text("x,y\n" + "".join("%r,%r\n" % (value, v) for v in y))
    data = pv.AnalysisData(context)
    data.encode_encrypt(pv.AnalysisDataPlain(str(path)))
    res = run(pv.StatisticsCalculator(context, {"heatmap": {}, "simpleStats": {}}), [data])
    tol = 1e-9 if backend == "mockup" else 1e-3
    for e in res["heatmap"]["data"]:
        if "x" in (e["row"], e["col"]):
            assert math.isnan(e["value"])
        else:
            assert e["value"] == pytest.approx(np.corrcoef(y, y)[0, 1], abs=tol)
    stats = res["simpleStats"]
    assert stats["mean"]["x"] == pytest.approx(value, rel=tol, abs=tol)
    assert stats["variance"]["x"] == 0 and stats["std"]["x"] == 0
    assert math.isnan(stats["skewness"]["x"]) and math.isnan(stats["kurtosis"]["x"])
    assert stats["confidence_interval"]["x"] == [stats["mean"]["x"]] * 2
    assert stats["variance"]["y"] == pytest.approx(y.var(ddof=1), rel=tol)


@pytest.mark.parametrize("cls", [pv.Heatmap, pv.SimpleStats])
def test_one_row_is_refused(he, tmp_path, cls):
    path = tmp_path / "one.csv"
    path.write_text("x,y\n1,2\n")
    data = pv.AnalysisData(he)
    data.encode_encrypt(pv.AnalysisDataPlain(str(path)))
    what = "the heat map" if cls is pv.Heatmap else "the simple statistics"
    text = ("set_metadata: at least 2 rows are needed for %s, while the metadata holds 1 row: encrypt a table of 2 "
            "rows or more (AnalysisData.encode_encrypt) and give its get_metadata(), or leave %s out of the "
            "statistics" % (what, what))
    with pytest.raises(ValueError) as err:
        cls(he).set_metadata(data.get_metadata())
    assert str(err.value) == text
    params = {"heatmap": {}} if cls is pv.Heatmap else {"simpleStats": {}}
    with pytest.raises(ValueError) as err:
        pv.StatisticsCalculator(he, params).set_metadata(data.get_metadata())
    assert str(err.value) == text


# Metadata of another context (another id, or another context object) is refused in the caller's terms,
# with the fix; the statistics stay without metadata and take that of their own context.
@pytest.mark.parametrize("make", [lambda he: pv.StatisticsCalculator(he, {"simpleStats": {}, "heatmap": {}}),
                                  lambda he: pv.SimpleStats(he), lambda he: pv.Heatmap(he)])
def test_metadata_of_another_context_is_refused(he, tmp_path, rows, one_chunk, make):
    other = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(16, 24, 40, 10))
    foreign = encrypt_chunk(other, tmp_path, rows, "other.csv")
    statistic = make(he)
    with pytest.raises(ValueError) as err:
        statistic.set_metadata(foreign.get_metadata())
    assert str(err.value) == (
        "set_metadata: the metadata belongs to another HeContext than the statistics' (the one the "
        "StatisticsCalculator was created with): encrypt the table with that HeContext (AnalysisData(he)."
        "encode_encrypt) and give its get_metadata()")
    statistic.set_metadata(one_chunk[0].get_metadata())


# ---------------------------------------------------------------- calculator, outputs, loaders

def test_calculator_order_and_output_class(he, one_chunk):
    calc = pv.StatisticsCalculator(he, {"simpleStats": {}, "heatmap": {}})
    out = calc.compute()
    assert type(out) is pv.StatisticOutput
    calc.set_metadata(one_chunk[0].get_metadata())
    calc.add_data(one_chunk[0].get_data())
    res = calc.compute().decrypt_decode()
    assert list(res) == ["heatmap", "simpleStats"]
    # The combined output shares the statistics' outputs: it sees data added after it was taken.
    empty = pv.StatisticsCalculator(he, None)
    empty.set_metadata(one_chunk[0].get_metadata())
    empty.add_data(one_chunk[0].get_data())
    assert empty.compute().decrypt_decode() is None
    assert pv.StatisticsCalculator(he, []).compute().decrypt_decode() is None


@pytest.mark.parametrize("params, key", [({"mean": {}}, "mean"), ({"Heatmap": {}}, "Heatmap")])
def test_calculator_refuses_unknown_statistics(he, params, key):
    with pytest.raises(ValueError) as err:
        pv.StatisticsCalculator(he, params)
    assert str(err.value).startswith("Statistic creation failed: Unknown statistic type " + key + ". The statistic "
                                     'types are "heatmap", "histogram" and "simpleStats"'), err.value


@pytest.mark.parametrize("params, shown", [([{}], "[{}], an array"), ("heatmap", '"heatmap", a string'),
                                           (3, "3, a number")])
def test_calculator_refuses_params_that_are_no_dict(he, params, shown):
    """A list or a plain value names no statistic ("0", ""): refused as a whole, with the form to give."""
    with pytest.raises(ValueError) as err:
        pv.StatisticsCalculator(he, params)
    assert str(err.value) == ("Statistic creation failed: params holds " + shown + '; give a dict from statistic type '
                              '("heatmap", "histogram" or "simpleStats") to its parameters, e.g. {"histogram": '
                              '{"bins": 10}}'), err.value


def test_calculator_confidence_levels(he):
    for c in (0, 1, 1.5):
        with pytest.raises(ValueError) as err:
            pv.StatisticsCalculator(he, {"simpleStats": {"confidence_level": c}})
        assert str(err.value) == ('SimpleStats initialization failed: "confidence_level" parameter must be in the range '
                                  '(0, 1), while the given confidence_level is %f.' % c)
    pv.StatisticsCalculator(he, {"simpleStats": {"confidence_level": 0.5}})
    with pytest.raises(TypeError):
        pv.StatisticsCalculator(he, {"histogram": {1, 2}})
    with pytest.raises(TypeError):
        pv.StatisticsCalculator(he, {"histogram": {"bins": 2 ** 70}})


def test_compute_returns_the_same_object(he, one_chunk):
    h = pv.Heatmap(he)
    h.set_metadata(one_chunk[0].get_metadata())
    with pytest.raises(RuntimeError, match="Can't compute the heatmap: the metadata describes 1 chunk of 37 rows"):
        h.compute()
    h.add_data(one_chunk[0])
    first = h.compute()
    assert type(first) is pv.HeatmapOutput
    assert h.compute() is first
    assert first.decrypt_decode()["data"]
    assert type(pv.Histogram(he).compute()) is pv.HistogramOutput
    assert type(pv.SimpleStats(he).compute()) is pv.SimpleStatsOutput
    for cls in (pv.StatisticApi, pv.Statistic, pv.StatisticOutput):
        with pytest.raises(TypeError):
            cls()


def test_statistic_call_order_and_refusals(he, tmp_path, rows, one_chunk):
    data = one_chunk[0]
    s = pv.SimpleStats(he)
    with pytest.raises(RuntimeError, match=r"Statistic\.set_metadata\(\) must be called before Statistic\.add_data\(\)."):
        s.add_data(data.get_data())
    s.set_metadata(data.get_metadata())
    with pytest.raises(RuntimeError, match=r"Statistic\.set_metadata\(\) may only be called once."):
        s.set_metadata(data.get_metadata())
    s.add_data(data.get_data())
    before = s.compute().decrypt_decode()
    # A chunk of another context: refused, the output unchanged.
    he2 = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(16, 24, 40, 10))
    foreign = encrypt_chunk(he2, tmp_path, rows, "other.csv")
    with pytest.raises(ValueError, match="Can't add data to statistic: the data belongs to another context"):
        s.add_data(foreign.get_data())
    enc = pv.TTEncoder(he)
    three_d = enc.encode_encrypt(pv.TTShape([8, 1, 2]), np.zeros((4, 3, 2)))
    with pytest.raises(ValueError, match="Can't add data to statistic: 2D data is expected"):
        s.add_data(three_d)
    wide = enc.encode_encrypt(pv.TTShape([8, 2]), np.zeros((4, 3)))
    with pytest.raises(ValueError, match="the tile size of the second dimension is 2, expected to be 1"):
        s.add_data(wide)
    assert s.compute().decrypt_decode() == before
    for bad in (lambda: s.add_data(None), lambda: s.set_metadata(None), lambda: pv.Heatmap(None)):
        with pytest.raises(TypeError):
            bad()


def test_a_histogram_from_python_needs_a_single_chunk(he, two_chunks):
    h = pv.Histogram(he)
    with pytest.raises(RuntimeError, match="The lower and upper bounds on column age are not fully provided."):
        h.set_metadata(merged(he, two_chunks))


def test_chunks_must_be_those_of_the_metadata(he, tmp_path, rows, two_chunks):
    """Before, each refusal below gave other figures with no error."""
    a, b = two_chunks
    other_a = encrypt_chunk(he, tmp_path, rows[:20], "c.csv")   # another chunk of as many rows as a
    md = merged(he, two_chunks)
    with pytest.raises(ValueError, match=r"AnalysisMetadata\.add\(\) failed: chunk [0-9a-f]{16} of 20 rows is already "
                                         r"merged into this metadata"):
        md.add(a.get_metadata())
    cases = [("missing", [a], RuntimeError, r"of which 1 chunk of 20 rows is added; missing: chunk [0-9a-f]{16} of 17 "
                                            r"rows\. Add every chunk"),
             ("twice", [a, a], ValueError, r"chunk [0-9a-f]{16} of 20 rows is already added"),
             ("another chunk's data", [other_a], ValueError, "of 20 rows, which the metadata does not hold"),
             ("bare values of no chunk left", [a, a.get_data()], ValueError, "the data hold 20 rows, while no chunk")]
    for label, chunks, error, message in cases:
        calc = pv.StatisticsCalculator(he, {"heatmap": {}, "simpleStats": {}})
        calc.set_metadata(md)
        with pytest.raises(error, match=message):
            for c in chunks:
                calc.add_data(c)
            calc.compute()
    calc = pv.StatisticsCalculator(he, {"simpleStats": {}})
    calc.set_metadata(md)
    calc.add_data(b)
    calc.add_data(a.get_data())
    res = calc.compute().decrypt_decode()["simpleStats"]
    assert res["std"]["age"] == pytest.approx(rows[:, 0].std(ddof=1), rel=1e-9)
    # Two chunks of equal rows: their bare values cannot be told apart, before or after the first
    # is added by its id (before, a's values given twice were taken for both chunks).
    calc = pv.StatisticsCalculator(he, {"simpleStats": {}})
    calc.set_metadata(merged(he, [a, other_a]))
    for first in (None, other_a):
        if first is not None:
            calc.add_data(first)
        with pytest.raises(ValueError, match=r"2 chunks of the metadata hold 20 rows \(chunk [0-9a-f]{16} of 20 rows and "
                                             r"chunk [0-9a-f]{16} of 20 rows\), which values alone cannot tell apart\. "
                                             r"Add each chunk as its AnalysisData"):
            calc.add_data(a.get_data())
    calc.add_data(a)
    calc.compute()


def test_names_come_before_the_depth(he, tmp_path, rows):
    """Before, "Age" for age was refused as "needs 17 levels" on this context of depth 4."""
    shallow = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(16, 4, 40, 10))
    data = encrypt_chunk(shallow, tmp_path, rows, "x.csv")
    calc = pv.StatisticsCalculator(shallow, {"heatmap": {}, "histogram": {"lower_bounds": {"Age": 0},
                                                                          "upper_bounds": {"Age": 100}}})
    with pytest.raises(ValueError, match="names the column Age, which the data do not have; the data's columns are "
                                         "age, delta, score."):
        calc.set_metadata(data.get_metadata())


@pytest.mark.parametrize("cls, out_cls", [(pv.Heatmap, pv.HeatmapOutput), (pv.Histogram, pv.HistogramOutput),
                                          (pv.SimpleStats, pv.SimpleStatsOutput)])
def test_load_statistic_output_returns_its_class(he, tmp_path, one_chunk, cls, out_cls):
    res = run(cls(he), one_chunk)
    statistic = cls(he)
    statistic.set_metadata(one_chunk[0].get_metadata())
    statistic.add_data(one_chunk[0].get_data())
    buf = statistic.compute().save_to_buffer()
    loaded = pv.load_statistic_output(he, buf)
    assert type(loaded) is out_cls
    assert loaded.decrypt_decode() == res
    path = str(tmp_path / "out.bin")
    statistic.compute().save_to_file(path)
    assert type(pv.load_statistic_output_from_file(he, path)) is out_cls
    target = out_cls(he)
    target.load_from_buffer(buf)
    assert target.decrypt_decode() == res
    with pytest.raises(TypeError):
        pv.load_statistic_output(he, bytearray(buf))


def test_loaders_refuse_other_objects(he, one_chunk):
    calc = pv.StatisticsCalculator(he, {"heatmap": {}})
    calc.set_metadata(one_chunk[0].get_metadata())
    calc.add_data(one_chunk[0].get_data())
    loaded = pv.load_statistic_output(he, calc.compute().save_to_buffer())
    assert type(loaded) is pv.StatisticOutput
    assert list(loaded.decrypt_decode()) == ["heatmap"]
    with pytest.raises(RuntimeError, match=r"Buffer holds saved analysis metadata \(AnalysisMetadata\), not a statistics "
                                           r"output \(StatisticOutput\): load it into a new AnalysisMetadata object"):
        pv.load_statistic_output(he, one_chunk[0].get_metadata().save_to_buffer())
    with pytest.raises(RuntimeError, match="Failed to open file /no/such/output.bin"):
        pv.load_statistic_output_from_file(he, "/no/such/output.bin")
    with pytest.raises(TypeError):
        pv.load_statistic_output(None, b"")


def test_outputs_keep_their_context_alive(tmp_path, rows):
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(16, 24, 40, 10))
    data = encrypt_chunk(he, tmp_path, rows, "x.csv")
    s = pv.Heatmap(he)
    s.set_metadata(data.get_metadata())
    s.add_data(data.get_data())
    out = s.compute()
    del he, data, s
    gc.collect()
    assert len(out.decrypt_decode()["data"]) == 9


# ---------------------------------------------------------------- small spreads, pieces, names, depth

def spread_table(tmp_path, he, x, y, chunks):
    """Encrypts the columns x and y in `chunks` chunks and returns the chunks."""
    res = []
    for k, part in enumerate(np.array_split(np.arange(len(x)), chunks)):
        path = tmp_path / ("spread%d.csv" % k)
        path.write_text("x,y\n" + "".join("%r,%r\n" % (float(x[i]), float(y[i])) for i in part))
        res.append(pv.AnalysisData(he))
        res[-1].encode_encrypt(pv.AnalysisDataPlain(str(path)))
    return res


@pytest.mark.parametrize("chunks", [1, 3])
def test_a_small_spread_is_not_a_constant(tmp_path, chunks):
    """Rates of mean 0.05 and standard deviation 0.018 over 500 rows at 16384 slots and 30
    fractional bits: numpy's variance, deviation, moments and correlation to 1e-9 on the
    mockup, where they were once reported as a constant column's (0, NaN)."""
    rng = np.random.default_rng(7)
    x = rng.normal(0.05, 0.018, 500)
    y = 3 * x + rng.normal(0, 0.05, 500)
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(16384, 4, 30, 10))
    parts = spread_table(tmp_path, he, x, y, chunks)
    res = run(pv.StatisticsCalculator(he, {"heatmap": {}, "simpleStats": {}}), parts, merged(he, parts))
    stats = res["simpleStats"]
    ref = moments_reference(x, Z95)
    for key in ("variance", "std", "skewness", "kurtosis"):
        assert stats[key]["x"] == pytest.approx(ref[key], rel=1e-9, abs=1e-12), key
    corr = {(e["row"], e["col"]): e["value"] for e in res["heatmap"]["data"]}
    assert corr[("x", "y")] == pytest.approx(np.corrcoef(x, y)[0, 1], rel=1e-9)
    assert "precision_notes" not in stats and "precision_notes" not in res["heatmap"]


def test_a_spread_within_the_rings_noise_is_noted(seal4, tmp_path):
    """On a small ring a spread it resolves keeps its figures; one within its noise keeps them too,
    with a note naming the column and the bits it needs, never a silent 0."""
    t = np.arange(37)
    y = np.sin(0.7 * t + 0.2) + np.cos(1.3 * t)
    for spread, noted in ((8e-5, False), (1e-6, True)):
        x = 0.05 + spread * np.sin(0.7 * t + 0.2)
        res = run(pv.SimpleStats(seal4), spread_table(tmp_path, seal4, x, y, 1))
        if noted:
            assert res["variance"]["x"] != 0
            assert res["precision_notes"]["x"].startswith("column x: its variance ")
            assert "of the context's 40 fractional bits; resolving it needs" in res["precision_notes"]["x"]
        else:
            # The variance resolved; the fourth powers, near 1e-12 each once scaled, are below the
            # noise of a slot.
            assert res["variance"]["x"] == pytest.approx(np.var(x, ddof=1), rel=2e-3)
            # A note on the fourth powers may name a shift, whose advice says the variance stays as it
            # is; the variance itself is not noted.
            assert "its variance" not in res.get("precision_notes", {}).get("x", "")


FIGURE_NOTE = re.compile(r"(mean|variance|std|skewness|kurtosis|confidence_interval) (?:\[[^\]]*\]|\S+) "
                         r"\((?:off by up to (\S+)|not resolved)\)")
SCALE_UP = re.compile(r"(?:multiply its values|column \"(\w+)\") by (1e\d+)")
# The tolerances a figure keeps without a note: the larger of the absolute and the relative one.
TOLERANCES = {"mean": (0, 1e-5), "variance": (0, 2e-3), "std": (0, 1e-3), "skewness": (0.01, 0.01),
              "kurtosis": (0, 0.01)}



def simple_stats_of(he, tmp_path, table):
    """The simple statistics of the table's columns a and b, with the heat map's output under
    "heatmap"."""
    path = tmp_path / "m.csv"
    np.savetxt(path, table, delimiter=",", header="a,b", comments="", fmt="%.17g")
    data = pv.AnalysisData(he)
    data.encode_encrypt(pv.AnalysisDataPlain(str(path)))
    res = run(pv.StatisticsCalculator(he, {"heatmap": {}, "simpleStats": {}}), [data])
    return dict(res["simpleStats"], heatmap=res["heatmap"])


def expect_within_the_notes(res, table):
    """Every figure numpy's within its tolerance, or within the bound its note states."""
    for c, name in enumerate(("a", "b")):
        ref = moments_reference(table[:, c], Z95)
        stated = {m.group(1): m.group(2) for m in FIGURE_NOTE.finditer(res.get("precision_notes", {}).get(name, ""))}
        for key, (absolute, relative) in TOLERANCES.items():
            if key in stated:
                if stated[key] is not None:
                    assert abs(res[key][name] - ref[key]) <= float(stated[key]), (name, key)
                continue
            assert abs(res[key][name] - ref[key]) <= max(absolute, relative * abs(ref[key])), (name, key)
    corr = {(e["row"], e["col"]): e["value"] for e in res["heatmap"]["data"]}
    note = res["heatmap"].get("precision_notes", {}).get("a", "")
    stated = re.search(r"correlation with b \S+ \((?:off by up to (\S+)|not resolved)\)", note)
    bound = (float(stated.group(1)) if stated.group(1) else math.inf) if stated else 1e-3
    assert abs(corr[("a", "b")] - np.corrcoef(table.T)[0, 1]) <= bound or math.isinf(bound), note


@pytest.mark.parametrize("magnitude", [1e-300, 1e-20, 1e-9, 1e-6, 1.0, 1e4])
def test_column_magnitudes_are_resolved_or_named_with_their_factor(seal1024, tmp_path, magnitude):
    """Columns of magnitudes down to 1e-300 and up to the most 20 integer bits hold: the simple
    statistics and the heat map's correlation are numpy's within the note's stated error, or the column is refused (too small for
    the 40 fractional bits, once its histogram scale overflowed the encoder) naming it and the power
    of ten that, applied once, gives numpy's figures; a note on a column too small names the
    factor too, and applied once it leaves none. Too small values are never told to shift nearer
    0, nor to take more fractional bits than the ring's 60 bits give beside 20 integer ones."""
    rng = np.random.default_rng(0)
    table = np.column_stack([rng.normal(40, 10, 500), rng.normal(0, 1, 500)]) * magnitude
    try:
        res = simple_stats_of(seal1024, tmp_path, table)
        notes = [res.get("precision_notes", {}), res["heatmap"].get("precision_notes", {})]
        advice = " ".join(" ".join(n.values()) for n in notes)
        expect_within_the_notes(res, table)
        # The simple statistics and the heat map name the same factor for a column.
        named = [{name: float(m.group(2)) for name, text in n.items() for m in [SCALE_UP.search(text)] if m}
                 for n in notes]
        assert all(named[0][c] == named[1][c] for c in set(named[0]) & set(named[1])), named
        factors = dict(named[1], **named[0])
    except ValueError as err:
        advice = str(err)
        assert magnitude < 1e-12, advice
        assert advice.startswith("AnalysisData.encode_encrypt: the values of columns \"a\" (largest magnitude ")
        assert "too small for the context's 40 fractional bits" in advice
        factors = {m.group(1): float(m.group(2)) for m in SCALE_UP.finditer(advice)}
        assert sorted(factors) == ["a", "b"], advice
    assert "nearer 0" not in advice and "at least 6" not in advice
    if magnitude <= 1e-9:
        assert factors, advice
    if not factors:
        return
    scaled = table * np.array([factors.get("a", 1.0), factors.get("b", 1.0)])
    assert 1 <= np.abs(scaled).max(axis=0).min() and np.abs(scaled).max() < 20
    res = simple_stats_of(seal1024, tmp_path, scaled)
    expect_within_the_notes(res, scaled)
    assert "scaled up" not in " ".join(res.get("precision_notes", {}).values())
    assert "scaled up" not in " ".join(res["heatmap"].get("precision_notes", {}).values())


@pytest.mark.parametrize("backend, slots, rows, chunks", [
    ("mockup", 16, 96, 1), ("mockup", 16, 96, 2), ("mockup", 16, 96, 3), ("mockup", 1024, 2048, 1),
    ("seal", 32, 70, 1), ("seal", 32, 70, 3)])
def test_histogram_counts_in_pieces_against_numpy(tmp_path, backend, slots, rows, chunks):
    """Integer ages on integer edges in one to three chunks and row tiles: every count is numpy's."""
    if backend == "seal" and not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    name = "SEAL_CKKS" if backend == "seal" else "Mockup_Mockup"
    he = pv.HeContext.create(name, pv.HeConfigRequirement.insecure(slots, 15, 40, 20 if backend == "seal" else 10))
    r = np.arange(rows)
    age = (r * 37 + 11) % 101
    t = (r * 13) % 41 - 20
    parts = spread_table(tmp_path, he, age, t, chunks)
    params = {"histogram": {"bins": 10, "lower_bounds": {"x": 0, "y": -20}, "upper_bounds": {"x": 100, "y": 20}}}
    res = run(pv.StatisticsCalculator(he, params), parts, merged(he, parts))["histogram"]
    expect_histogram(res["x"], age, np.linspace(0, 100, 11))
    expect_histogram(res["y"], t, np.linspace(-20, 20, 11))


@pytest.mark.parametrize("backend", ["mockup", "seal"])
def test_histogram_values_beyond_the_bounds_are_not_counted(tmp_path, backend):
    """Values far beyond the bounds, on both sides, are left out as numpy's histogram(range=...)
    leaves them, and every other value counts in its bin: the comparisons of such values stay
    within the sign's domain."""
    if backend == "seal" and not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    name = "SEAL_CKKS" if backend == "seal" else "Mockup_Mockup"
    he = pv.HeContext.create(name, pv.HeConfigRequirement.insecure(64, 15, 40, 20))
    rng = np.random.default_rng(11)
    x = np.concatenate([[0.0, 5.0, 10.0], np.round(rng.uniform(0, 10, 15), 2), [25.0, -13.0, 12.5, -3.0]])
    y = np.concatenate([[-110.0, -80.0, -50.0], np.round(rng.uniform(-110, -50, 15), 1), [-400.0, 300.0, -36.0, -125.0]])
    chunk = spread_table(tmp_path, he, x, y, 1)
    params = {"bins": 2, "lower_bounds": {"x": 0, "y": -110}, "upper_bounds": {"x": 10, "y": -50}}
    res = run(pv.StatisticsCalculator(he, {"histogram": params}), chunk)["histogram"]
    expect_histogram(res["x"], x, np.linspace(0, 10, 3))
    expect_histogram(res["y"], y, np.linspace(-110, -50, 3))
    assert sum(b["samples"] for b in res["x"]["bins"]) == 18


# (backend, slots, the bounds of x): bounds of digits below six significant ones of the column's largest
# edge, and of a ring whose error sets a coarser step than that.
GIVEN_BOUNDS_ROWS = [("mockup", 64, -1234.5678, -0.001), ("seal", 64, -1234.5678, -0.001),
                     ("seal", 1024, -1234.5678, -0.001), ("seal", 64, 0.001, 98765.4321)]


@pytest.mark.parametrize("backend, slots, lower, upper", GIVEN_BOUNDS_ROWS)
def test_histogram_bounds_given_print_as_given(tmp_path, backend, slots, lower, upper):
    """Bounds [-1234.5678, -0.001] printed as [-1234.57, 0.0]: the outer edges kept six significant
    digits of the column's largest edge, which moved the upper bound to 0, beyond the values' side of
    it. The bounds given now print as given; the counts stay numpy's."""
    if backend == "seal" and not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    name = "SEAL_CKKS" if backend == "seal" else "Mockup_Mockup"
    he = pv.HeContext.create(name, pv.HeConfigRequirement.insecure(slots, 15, 40, 20))
    edges = np.linspace(lower, upper, 5)
    rng = np.random.default_rng(5)
    # Every value a fifth of a bin's width or more from an inner edge.
    x = np.concatenate([[lower, upper], [rng.uniform(a, b) for a, b in zip(edges[:-1] + (edges[1] - edges[0]) / 5,
                                                                          edges[1:] - (edges[1] - edges[0]) / 5)] * 4])
    chunk = spread_table(tmp_path, he, x, x, 1)
    params = {"bins": 4, "lower_bounds": {"x": lower, "y": lower}, "upper_bounds": {"x": upper, "y": upper}}
    res = run(pv.StatisticsCalculator(he, {"histogram": params}), chunk)["histogram"]["x"]
    assert (res["bins"][0]["min"], res["bins"][-1]["max"]) == (lower, upper), res
    assert [b["samples"] for b in res["bins"]] == np.histogram(x, bins=edges)[0].tolist()


def test_histogram_bounds_name_columns_of_the_data(he, one_chunk):
    calc = pv.StatisticsCalculator(he, {"histogram": {"lower_bounds": {"agee": 0}, "upper_bounds": {"agee": 100}}})
    with pytest.raises(ValueError) as err:
        calc.set_metadata(one_chunk[0].get_metadata())
    assert str(err.value) == ("Histogram: \"lower_bounds\" names the column agee, which the data do not have; "
                              "the data's columns are age, delta, score.")


@pytest.mark.parametrize("bounds, column, given, missing", [
    ({"lower_bounds": {"age": 0}}, "age", "lower_bounds", "upper_bounds"),
    ({"upper_bounds": {"age": 100}}, "age", "upper_bounds", "lower_bounds"),
    ({"lower_bounds": {"age": 0}, "upper_bounds": {"score": 5}}, "age", "lower_bounds", "upper_bounds"),
    ({"lower_bounds": {"age": 0, "score": -5}, "upper_bounds": {"age": 100}}, "score", "lower_bounds",
     "upper_bounds")])
def test_histogram_bounds_come_in_pairs(he, one_chunk, bounds, column, given, missing):
    # A half-given range was left unused: the range came from the data without a word. Refused once
    # the columns are known, so that a misspelt column is named as such.
    calc = pv.StatisticsCalculator(he, {"histogram": dict(bins=4, **bounds)})
    with pytest.raises(ValueError) as err:
        calc.set_metadata(one_chunk[0].get_metadata())
    assert str(err.value) == (f'Histogram initialization failed: column {column} has a value in "{given}" but none '
                              f'in "{missing}"; give both bounds for the column, or neither (its range then comes '
                              f"from the data).")


@pytest.mark.parametrize("params, levels, says", [
    ({"heatmap": {}}, 3, "the heat map needs"), ({"simpleStats": {}}, 4, "the simple statistics need"),
    ({"histogram": {}}, 17, "the histogram needs"),
    ({"histogram": {"lower_bounds": dict.fromkeys(NAMES, -200), "upper_bounds": dict.fromkeys(NAMES, 200)}}, 15,
     "the histogram needs")])
def test_too_little_depth_is_refused_saying_what_is_needed(tmp_path, rows, params, levels, says):
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(16, levels - 1, 40, 10))
    data = encrypt_chunk(he, tmp_path, rows, "d.csv")
    with pytest.raises(ValueError) as err:
        pv.StatisticsCalculator(he, params).set_metadata(data.get_metadata())
    assert str(err.value).startswith("Can't set the metadata: %s %d multiplication levels" % (says, levels))
    assert "while the context's top chain index is %d (at 16 slots)" % (levels - 1) in str(err.value)


# ---------------------------------------------------------------- CKKS

@pytest.fixture(scope="module")
def seal():
    if not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    return pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(32, 10, 40, 20))


@pytest.fixture(scope="module")
def seal4():
    if not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    return pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(32, 4, 40, 20))


@pytest.fixture(scope="module")
def seal1024():
    if not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    req = pv.HeConfigRequirement.insecure(1024, 4, 40, 20)
    functions = req.public_functions
    functions.rotate = pv.RotationSetType.NO_ROTATIONS
    functions.conjugate = pv.ConjugationSupport.FALSE
    req.public_functions = functions
    return pv.HeContext.create("SEAL_CKKS", req)


def test_ckks_within_tolerance(seal, tmp_path, rows):
    chunks = [encrypt_chunk(seal, tmp_path, rows[:20], "a.csv"), encrypt_chunk(seal, tmp_path, rows[20:], "b.csv")]
    res = run(pv.StatisticsCalculator(seal, {"heatmap": {}, "simpleStats": {}}), chunks, merged(seal, chunks))
    ref = np.corrcoef(rows.T)
    for e in res["heatmap"]["data"]:
        assert e["value"] == pytest.approx(ref[NAMES.index(e["row"]), NAMES.index(e["col"])], abs=1e-3)
    for c, name in enumerate(NAMES):
        ref = moments_reference(rows[:, c], Z95)
        for key in ("mean", "variance", "std", "skewness", "kurtosis"):
            assert res["simpleStats"][key][name] == pytest.approx(ref[key], rel=1e-3, abs=1e-3)

    # The histogram's indicators at grep 1, frep 1: values at the quarter points of two bins.
    rng = np.random.default_rng(3)
    xy = np.stack([rng.choice([1.0, 3.0], 40), rng.choice([-3.0, -1.0], 40)], axis=1)
    path = tmp_path / "q.csv"
    path.write_text("x,y\n" + "".join("%g,%g\n" % (a, b) for a, b in xy))
    data = pv.AnalysisData(seal)
    data.encode_encrypt(pv.AnalysisDataPlain(str(path)))
    calc = pv.StatisticsCalculator(seal, {"histogram": {"bins": 2, "grep": 1, "frep": 1,
                                                        "lower_bounds": {"x": 0, "y": -4},
                                                        "upper_bounds": {"x": 4, "y": 0}}})
    hist = run(calc, [data])["histogram"]
    expect_histogram(hist["x"], xy[:, 0], np.array([0.0, 2.0, 4.0]))
    expect_histogram(hist["y"], xy[:, 1], np.array([-4.0, -2.0, 0.0]))


# ---------------------------------------------------------------- real data sets

def house_table(n=400, seed=5):
    """House-like columns: prices of 1e5 to 9e5, areas, rooms and population counts up to 35,682."""
    rng = np.random.default_rng(seed)
    price = np.round(rng.uniform(1e5, 9e5, n))
    area = np.round(rng.uniform(40, 400, n), 1)
    rooms = rng.integers(1, 9, n).astype(float)
    population = np.clip(np.round(np.exp(rng.normal(6.5, 1.3, n))), 3, 35682)
    price[0], population[0] = 9e5, 35682
    return ["price", "area", "rooms", "population"], np.column_stack([price, area, rooms, population])


def data_set(name):
    """The columns and values of a data set: scikit-learn's wine, breast cancer and diabetes as
    measured (with its target), or the house-like table."""
    if name == "houses":
        return house_table()
    skd = pytest.importorskip("sklearn.datasets")
    if name == "diabetes":
        d = skd.load_diabetes(scaled=False)
        return list(d.feature_names) + ["target"], np.column_stack([d.data, d.target])
    d = skd.load_wine() if name == "wine" else skd.load_breast_cancer()
    return [n.replace(" ", "_").replace("/", "_") for n in d.feature_names], d.data


def encrypt_table(he, tmp_path, names, table):
    path = tmp_path / "table.csv"
    np.savetxt(path, table, delimiter=",", header=",".join(names), comments="", fmt="%.17g")
    data = pv.AnalysisData(he)
    data.encode_encrypt(pv.AnalysisDataPlain(str(path)))
    return data


ZONE_VALUES = [378.4, 496.4, 496.6, 732.4]


@pytest.mark.parametrize("backend, grep, zone, within_zone", [("mockup", 3, 0.452, ZONE_VALUES),
                                                              ("mockup", 4, 0.0809, []), ("seal", 3, 0.452, ZONE_VALUES)])
def test_histogram_counts_values_beyond_the_edge_zone_as_numpy(tmp_path, backend, grep, zone, within_zone):
    """Breast cancer's mean area, 20 bins over [143, 2501]: the result states the zone below an
    inner edge within which a value may count in the bin above (0.45 with grep 3, 0.081 with grep
    4); values farther from every edge count as numpy counts them. Before, no zone was stated and
    496.6 and 732.4, 0.1 below an edge, counted one bin up with grep 3 against the README's promise
    of numpy's counts."""
    names, table = data_set("breast_cancer")
    x = table[:, names.index("mean_area")]
    lower, upper, bins = 143.0, 2501.0, 20
    edges = np.cumsum([lower] + [(upper - lower) / bins] * bins)
    depth = 3 * (grep + 1) + 3
    he = (pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(1024, depth, 40, 20)) if
          backend == "mockup" else pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(1024, depth, 40, 20)))
    params = {"histogram": {"bins": bins, "grep": grep, "lower_bounds": {"area": lower}, "upper_bounds": {"area": upper}}}

    def histogram(values):
        data = encrypt_table(he, tmp_path, ["area"], values[:, None])
        return run(pv.StatisticsCalculator(he, params), [data], data.get_metadata())["histogram"]["area"]

    res = histogram(x)
    assert res["edge_zone"]["inner"] == pytest.approx(zone, rel=0.01)
    counts = np.histogram(x, bins=edges)[0]
    within = np.array([any(e - res["edge_zone"]["inner"] <= v < e for e in edges[1:-1]) for v in x])
    assert sorted(x[within]) == within_zone
    got = np.array([b["samples"] for b in res["bins"]])
    assert got.sum() == len(x) and np.abs(got - counts).sum() <= 2 * within.sum()
    far = x[~within]
    assert [b["samples"] for b in histogram(far)["bins"]] == np.histogram(far, bins=edges)[0].tolist()


# (backend, slots, data set, column, shift, bounds, bins): columns of real data whose values beyond
# an end of the bounds counted in the end bin farther out than the stated end zone.
END_ZONE_ROWS = [("mockup", 64, "wine", "alcohol", 13.0, (-0.995, 1.005), 40),
                 ("seal", 64, "wine", "alcohol", 13.0, (-0.995, 1.005), 40),
                 ("seal", 32, "breast_cancer", "mean_area", 0.0, (396.56, 915.06), 10),
                 ("seal", 64, "breast_cancer", "mean_area", 0.0, (396.56, 915.06), 5),
                 ("seal", 64, "wine", "proline", 0.0, (406.7, 1261.5), 10)]


@pytest.mark.parametrize("backend, slots, name, column, shift, bounds, bins", END_ZONE_ROWS)
def test_histogram_values_beyond_the_end_zone_count_in_no_bin(tmp_path, backend, slots, name, column, shift, bounds,
                                                             bins):
    """The end bins count a value beyond the bounds only within the stated end zone ("ends"). The
    zone left out the other bins' small shares of a value outside the range, which the rounding of
    its row adds to the end bin's: values 5% and 10% beyond it counted in the end bin (wine's
    alcohol less 13, 40 bins), and the real value 13.14 above the upper bound of mean area
    with a zone of 13.06."""
    if backend == "seal" and not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    names, table = data_set(name)
    x = table[:, names.index(column)] - shift
    lower, upper = bounds
    he = pv.HeContext.create("SEAL_CKKS" if backend == "seal" else "Mockup_Mockup",
                             pv.HeConfigRequirement.insecure(slots, 15, 40, 20))

    def histogram(values):
        data = encrypt_table(he, tmp_path, ["x"], values[:, None])
        params = {"bins": bins, "lower_bounds": {"x": lower}, "upper_bounds": {"x": upper}}
        res = run(pv.StatisticsCalculator(he, {"histogram": params}), [data])["histogram"]["x"]
        return np.array([b["samples"] for b in res["bins"]]), res["edge_zone"]

    got, zone = histogram(x)
    edges = np.linspace(lower, upper, bins + 1)
    expected = np.histogram(x, bins=edges)[0]
    reach = zone["ends"] + zone["noise"]
    # Beyond the bounds only the values within the end zones may count, each in its end bin.
    below = np.sum((x < lower) & (x >= lower - reach))
    above = np.sum((x > upper) & (x <= upper + reach))
    inner = zone["inner"] + zone["noise"]
    leave = [np.sum((x >= edges[1] - inner) & (x < edges[1])), np.sum((x >= edges[-2] - inner) & (x < edges[-2]))]
    assert expected[0] - leave[0] <= got[0] <= expected[0] + below, (got, expected, zone)
    assert expected[-1] <= got[-1] <= expected[-1] + above + leave[1], (got, expected, zone)
    # Values just beyond the zone, on both sides, count in no bin.
    factors = np.array([1.01, 1.05, 1.1, 1.2, 1.5])
    probes = np.concatenate([upper + factors * reach, lower - factors * reach])
    assert np.array_equal(histogram(np.concatenate([x, probes]))[0], got), (probes, zone)


def noted(res, column, figure):
    """Whether the result's precision notes name the column with the figure."""
    return figure in res.get("precision_notes", {}).get(column, "")


@pytest.mark.parametrize("backend", ["mockup", "seal"])
@pytest.mark.parametrize("name", ["wine", "breast_cancer", "diabetes", "houses"])
def test_data_sets_against_numpy(tmp_path, name, backend):
    """Every figure of four data sets against numpy, each statistic on a context of the depth it
    states (heat map 3, moments 4) at 40 fractional and 20 integer bits, as the README's set-up: numpy's
    figures to 1e-9 on the mockup; on a small CKKS ring each figure within its tolerance or noted, a
    column of a spread of at least 5% of its largest magnitude with no note, and no impossible value
    without a note."""
    if backend == "seal" and not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    names, table = data_set(name)
    exact = backend == "mockup"

    def context(depth):
        return pv.HeContext.create("Mockup_Mockup" if exact else "SEAL_CKKS",
                                   pv.HeConfigRequirement.insecure(1024, depth, 40, 20))

    he = context(4)
    stats = run(pv.SimpleStats(he), [encrypt_table(he, tmp_path, names, table)])
    he3 = context(3)
    corr = run(pv.Heatmap(he3), [encrypt_table(he3, tmp_path, names, table)])
    ordinary = (table.max(axis=0) - table.min(axis=0)) >= 0.05 * np.abs(table).max(axis=0)
    for c, column in enumerate(names):
        ref = moments_reference(table[:, c], Z95)
        for key, (absolute, relative) in TOLERANCES.items():
            got = stats[key][column]
            if exact:
                assert got == pytest.approx(ref[key], rel=1e-9, abs=1e-9), (column, key)
            elif not noted(stats, column, key):
                assert abs(got - ref[key]) <= max(absolute, relative * abs(ref[key])), (column, key, got, ref[key])
        if not noted(stats, column, "confidence_interval"):
            half = ref["confidence_interval"][1] - ref["mean"]
            assert stats["confidence_interval"][column] == pytest.approx(
                ref["confidence_interval"], abs=1e-5 * abs(ref["mean"]) + (1e-9 if exact else 1e-3) * half)
        assert noted(stats, column, "variance") or stats["variance"][column] > 0, column
        # Pearson's bound for these moments over n - 1: (n - 1) / n + skewness^2.
        n = len(table)
        assert noted(stats, column, "kurtosis") or (
            stats["kurtosis"][column] >= ((n - 1) / n + stats["skewness"][column] ** 2) * (1 - 1e-6)), column
        if ordinary[c] or exact:
            assert column not in stats.get("precision_notes", {}), stats["precision_notes"][column]
            assert column not in corr.get("precision_notes", {}), corr["precision_notes"][column]
    ref = np.corrcoef(table.T)
    for e in corr["data"]:
        r, c = names.index(e["row"]), names.index(e["col"])
        if exact:
            assert e["value"] == pytest.approx(ref[r, c], abs=1e-9), (e["row"], e["col"])
        elif not noted(corr, e["row"], "correlation with " + e["col"] + " "):
            assert abs(e["value"] - ref[r, c]) <= 1e-3, (e["row"], e["col"], e["value"], ref[r, c])
            assert abs(e["value"]) <= 1 + 1e-12, (e["row"], e["col"])


# ---------------------------------------------------------------- memory

# A child process encrypts 32 columns on an insecure ring of 2048 slots and depth 15 (1 MiB a
# ciphertext at the top), limits its address space to what it has mapped plus 32 MiB, and asks
# the three statistics to take the metadata.
MEMORY_CHILD = r"""
import re, resource, sys, time
import numpy as np
import pyorvane as pv

names = ["c%d" % i for i in range(32)]
table = np.random.default_rng(5).normal(0, 1, (40, 32))
np.savetxt("t.csv", table, delimiter=",", header=",".join(names), comments="")
req = pv.HeConfigRequirement.insecure(2048, 15, 40, 20)
pf = req.public_functions
pf.rotate = pv.RotationSetType.NO_ROTATIONS
pf.conjugate = pv.ConjugationSupport.FALSE
req.public_functions = pf
he = pv.HeContext.create("SEAL_CKKS", req)
data = pv.AnalysisData(he)
data.encode_encrypt(pv.AnalysisDataPlain("t.csv"))
md = data.get_metadata()
bounds = {"lower_bounds": {n: -6 for n in names}, "upper_bounds": {n: 6 for n in names}}
statistics = {"calculator": pv.StatisticsCalculator(he, {"heatmap": {}, "simpleStats": {}, "histogram": bounds}),
              "heatmap": pv.Heatmap(he)}

mapped = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")][0] * 1024
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
for name, statistic in statistics.items():
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (32 << 20), hard))
    start = time.time()
    try:
        statistic.set_metadata(md)
        print(name, "taken")
    except Exception as e:
        print(name, type(e).__name__, "%.1f s:" % (time.time() - start), e)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
# Refused up front: nothing was taken, and the metadata can be set without the limit.
statistics["calculator"].set_metadata(md)
print("calculator taken without the limit")
"""


@under_memory_limit
def test_set_metadata_refuses_work_beyond_the_address_space_limit(tmp_path):
    env = dict(os.environ, OMP_NUM_THREADS="2")
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 3, done.stdout
    for line, what in zip(lines, ["the statistics heatmap, histogram and simpleStats of 32 columns",
                                  "the heat map of 32 columns"]):
        assert line.split(" ")[1] == "MemoryError", line
        assert "Can't set the metadata: " + what + " would take about " in line, line
        estimate = float(re.search(r"would take about ([0-9.]+) MiB", line).group(1))
        room = int(re.search(r"more than the ([0-9]+) MiB of address space this process may still map \(the "
                             r"address-space limit", line).group(1))
        assert estimate > room, line
        assert re.search(r"(fewer|at most \d+) columns at a time", line), line
        # The calculator's largest statistic alone does not fit either: running them one at a time is
        # not advised as a fix.
        assert ("Running the statistics one at a time would not do: the histogram of 32 columns and 5 bins "
                "alone" in line) == (what != "the heat map of 32 columns"), line
        # Before any work: the refusal comes at once.
        assert float(re.search(r"MemoryError ([0-9.]+) s:", line).group(1)) < 5, line
    assert lines[2] == "calculator taken without the limit"


HISTOGRAM_SCALE_UP = re.compile(r"multiply the column's values and its bounds by (1e(\d+))")


@pytest.mark.parametrize("magnitude, refused", [(1e-7, True), (1e-6, True), (1e-5, True), (1e-3, False), (1.0, False)])
def test_histogram_of_small_columns_is_refused_with_its_factor(tmp_path, magnitude, refused):
    """A histogram whose bounds' scale takes the encryption's error, as the sign amplifies it near
    an edge, beyond [0, 1] is refused at set_metadata naming the column and the power of ten that
    scales it and its bounds; applied once, the counts are numpy's. Columns that need no scaling
    count as numpy at once (the counts once came out far beyond a row's, blamed on the data)."""
    if not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(512, 17, 30, 10))
    rng = np.random.default_rng(0)
    x = rng.normal(40, 10, 300)
    y = rng.uniform(-1, 1, 300) * magnitude

    def histogram_of(factor):
        parts = spread_table(tmp_path, he, x, y * factor, 1)
        params = {"histogram": {"bins": 4, "lower_bounds": {"x": 0, "y": -magnitude * factor},
                                "upper_bounds": {"x": 80, "y": magnitude * factor}}}
        return run(pv.StatisticsCalculator(he, params), parts)["histogram"]

    factor = 1.0
    if refused:
        with pytest.raises(ValueError) as err:
            histogram_of(1.0)
        message = str(err.value)
        assert message.startswith("Histogram: the bins of column y between "), message
        assert "30 fractional bits" in message
        found = HISTOGRAM_SCALE_UP.search(message)
        assert found, message
        factor = float(found.group(1))
    res = histogram_of(factor)
    counts, _ = np.histogram(y * factor, bins=np.linspace(-magnitude * factor, magnitude * factor, 5))
    assert [b["samples"] for b in res["y"]["bins"]] == counts.tolist()
    expect_histogram(res["x"], x, np.linspace(0, 80, 5))


SHIFT_AND_SCALE_UP = re.compile(r"subtract (\S+) from its values and multiply its values by (1e\d+)")


@pytest.mark.parametrize("column", ["offset", "pure"])
def test_small_columns_are_resolved_by_the_notes_advice_applied_once(tmp_path, column):
    """A small column narrow beside its mean (3e-6 + 1e-8 N(0, 1)) is told at once to have its mean
    subtracted and to be scaled up (scaled up only, it got a second note asking for 41 fractional
    bits or a shift); a small column around 0 is told the factor alone. Applied once, the advice
    leaves no note on it and gives numpy's figures, its mean and std undone by the advice."""
    if not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(1024, 4, 30, 12))
    rng = np.random.default_rng(0)
    small = (3e-6 if column == "offset" else 0.0) + (1e-8 if column == "offset" else 1e-6) * rng.normal(0, 1, 300)
    table = np.column_stack([rng.normal(40, 10, 300), small])
    note = simple_stats_of(he, tmp_path, table).get("precision_notes", {}).get("b", "")
    both = SHIFT_AND_SCALE_UP.search(note)
    if column == "offset":
        assert both, note
        shift, factor = float(both.group(1)), float(both.group(2))
    else:
        assert not both and "nearer 0" not in note, note
        factor, shift = float(SCALE_UP.search(note).group(2)), 0.0
    scaled = table.copy()
    scaled[:, 1] = (small - shift) * factor
    res = simple_stats_of(he, tmp_path, scaled)
    assert "b" not in res.get("precision_notes", {}), res.get("precision_notes")
    expect_within_the_notes(res, scaled)
    ref = moments_reference(small, Z95)
    assert shift + res["mean"]["b"] / factor == pytest.approx(ref["mean"], rel=1e-5)
    assert res["std"]["b"] / factor == pytest.approx(ref["std"], rel=1e-3)


@pytest.mark.parametrize("params, kind, message", [
    ({"histogram": {"bins": 2 ** 70}}, TypeError, 'Statistic creation failed: the histogram setting "bins" holds '
     "1180591620717411303424, which is not a dict, list, string, None or a number within 64 bits; give a number "
     'within 64 bits, e.g. {"histogram": {"bins": 10}}'),
    ({"simpleStats": set()}, TypeError, "Statistic creation failed: the simpleStats settings hold set(), which is "
     "not a dict, list, string, None or a number within 64 bits; give a dict of its settings, or {} for its "
     'defaults, e.g. {"histogram": {"bins": 10}}'),
    ({"histogram": {"bins": 10 ** 12}}, ValueError, 'Histogram initialization failed: "bins" is 1000000000000, more '
     'than a histogram can hold; with "grep" 3 and "frep" 1 the sign separates at most 110 bins: give at most 110 '
     "(more grep rounds separate more)."),
    # Edges closer than the sign tells apart: it said "separates at most 0 bins", then "raise grep".
    ({"histogram": {"bins": 10 ** 12, "grep": 1, "lower_bounds": {"a": 0}, "upper_bounds": {"a": 1e-6}}}, ValueError,
     'Histogram initialization failed: "bins" is 1000000000000, more than a histogram can hold; with "grep" 1 and '
     '"frep" 1 the sign is too coarse to separate even 1 bin of the bounds given, a limit of the settings alone for '
     'any values within them (the data\'s own magnitude, once their metadata is set, may allow more): set "grep" to 9 '
     "or more (each round costs 3 levels)."),
    ({"histogram": {"bins": 10 ** 12, "grep": 0}}, ValueError, 'Histogram initialization failed: "bins" is '
     '1000000000000, more than a histogram can hold; with "grep" 0 and "frep" 1 the sign separates at most 1 bin: '
     "give at most 1 (more grep rounds separate more).")])
def test_calculator_refusals_name_the_setting_and_the_fix(he, params, kind, message):
    """A value no setting can hold is named by its statistic and setting (it was "params holds ..."),
    and bins beyond the int range are told the most bins the sign separates."""
    with pytest.raises(kind) as err:
        pv.StatisticsCalculator(he, params)
    assert str(err.value) == message
    if "110" in message:
        pv.StatisticsCalculator(he, {"histogram": {"bins": 110}})


def test_the_grep_named_for_edges_too_close_counts_one_bin_as_numpy_does(tmp_path):
    """The grep the refusal of bins beyond the int range names, where the bounds' edges are too close
    for the one given, counts a bin of them as numpy does; one round fewer is refused naming it (that
    refusal said "the 1 bins")."""
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(16, 40, 40, 10))
    values = np.array([1e-7, 5e-7, 9e-7])
    path = tmp_path / "a.csv"
    np.savetxt(path, values.reshape(-1, 1), delimiter=",", header="a", comments="", fmt="%.17g")
    data = pv.AnalysisData(he)
    data.encode_encrypt(pv.AnalysisDataPlain(str(path)))
    bounds = {"lower_bounds": {"a": 0}, "upper_bounds": {"a": 1e-6}}
    with pytest.raises(ValueError) as err:
        run(pv.StatisticsCalculator(he, {"histogram": dict(bounds, bins=1, grep=8)}), [data])
    assert 'the sign approximation is too coarse for the 1 bin of column a:' in str(err.value)
    assert 'set "grep" to 9' in str(err.value)
    res = run(pv.StatisticsCalculator(he, {"histogram": dict(bounds, bins=1, grep=9)}), [data])
    counts, _ = np.histogram(values, bins=1, range=(0, 1e-6))
    assert [b["samples"] for b in res["histogram"]["a"]["bins"]] == pytest.approx(counts, abs=1e-3)


@pytest.mark.parametrize("grep, bins, lower, upper", [(2, 16, 0, 80), (3, 64, 0, 80), (1, 4, 20, 60)])
def test_histogram_widened_bounds_hold_the_given_ones(tmp_path, grep, bins, lower, upper):
    """Where a column's magnitude (up to 64) sets its scale and the bins are too fine for the sign,
    the bounds advised hold the given bounds and every value the column may hold (for [0, 80] it
    named [-64, 64], cutting 80 off), are named only where they separate the bins, and applied once
    give numpy's counts."""
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(256, 30, 30, 10))
    rng = np.random.default_rng(0)
    age = rng.normal(40, 10, 100)
    chunk = spread_table(tmp_path, he, age, rng.normal(0, 1, 100), 1)

    def histogram_of(lo, hi):
        params = {"histogram": {"grep": grep, "bins": bins, "lower_bounds": {"x": lo}, "upper_bounds": {"x": hi}}}
        return run(pv.StatisticsCalculator(he, params), chunk)["histogram"]["x"]

    with pytest.raises(ValueError) as err:
        histogram_of(lower, upper)
    found = re.search(r"widen the bounds to \[(\S+), (\S+)\]", str(err.value))
    assert found, err.value
    wide = float(found.group(1)), float(found.group(2))
    assert wide[0] <= min(lower, -64) and wide[1] >= max(upper, 64), err.value
    res = histogram_of(*wide)
    counts, _ = np.histogram(age, bins=np.linspace(wide[0], wide[1], bins + 1))
    assert [b["samples"] for b in res["bins"]] == counts.tolist()


def counts_within_the_edges(column, values, edges, noise=0.0):
    """The counts are numpy's but for values within 1% of a bin of an inner edge (each such value
    may move one count to the neighbouring bin), and the edges are numpy's to six significant
    digits of the largest and 1e-3 of a bin, besides the encryption's error (noise)."""
    width = edges[1] - edges[0]
    close = dict(rtol=0, atol=noise + min(1e-5 * max(abs(edges[0]), abs(edges[-1])), 1e-3 * abs(width)))
    assert np.allclose([b["min"] for b in column["bins"]], edges[:-1], **close)
    assert np.allclose([b["max"] for b in column["bins"]], edges[1:], **close)
    got = np.array([b["samples"] for b in column["bins"]])
    expected, _ = np.histogram(values, bins=edges)
    near = sum(int(np.sum(np.abs(values - e) < 0.01 * width)) for e in edges[1:-1])
    assert np.abs(got - expected).sum() <= 2 * near, (got, expected)


def counts_outside_the_zone(column, values):
    """Every row farther than the stated edge zones ("inner" below, "noise" either way) from a
    printed inner edge counts on its side of the edge, as numpy.histogram at the printed edges
    counts it."""
    edges = np.array([b["min"] for b in column["bins"]] + [column["bins"][-1]["max"]])
    below = np.concatenate([[0], np.cumsum([b["samples"] for b in column["bins"]])])
    zone, noise = column["edge_zone"]["inner"], column["edge_zone"]["noise"]
    for k in range(1, len(edges) - 1):
        assert np.sum(values < edges[k] - zone - noise) <= below[k] <= np.sum(values < edges[k] + noise), (edges[k], zone)


# The shift of a histogram refusal: subtract, multiply by a power of ten, clip to a range.
SHIFT_ADVICE = (r"subtract (\S+) from the column's values and its bounds(?:(?:,| and) multiply them by (1e\d+))?"
                r"(?: and clip the values to \[(\S+), (\S+)\])? before")


def follow_shift_advice(found, lower, upper, x):
    """The bounds and values of a column once the shift advice found is applied, step by step as
    it reads."""
    shift, factor = float(found[1]), float(found[2] or 1)
    x = (x - shift) * factor
    if found[3]:
        x = np.clip(x, float(found[3]), float(found[4]))
    return (lower - shift) * factor, (upper - shift) * factor, x


# Each alternative a histogram refusal names, as (pattern, how it changes the settings and the
# values of column x): applied alone.
HISTOGRAM_ALTERNATIVES = [
    (r'set "grep" to (\d+)', lambda p, x, m: (dict(p, grep=int(m[1])), x)),
    (r'set "frep" to (\d+)', lambda p, x, m: (dict(p, frep=int(m[1])), x)),
    (r"use at most (\d+) bins", lambda p, x, m: (dict(p, bins=int(m[1])), x)),
    (r"give at most (\d+)", lambda p, x, m: (dict(p, bins=int(m[1])), x)),
    (r"widen the bounds to \[(\S+), (\S+)\]",
     lambda p, x, m: (dict(p, lower_bounds={"x": float(m[1])}, upper_bounds={"x": float(m[2])}), x)),
    (r'use "grep" (\d+) in a context of at least (\d+) multiplication levels and multiply the column\'s values '
     r"and its bounds by (1e\d+)",
     lambda p, x, m: (dict(p, grep=int(m[1]), depth=int(m[2]), lower_bounds={"x": p["lower_bounds"]["x"] * float(m[3])},
                           upper_bounds={"x": p["upper_bounds"]["x"] * float(m[3])}), x * float(m[3]))),
    (r"(?<!levels and )multiply the column's values and its bounds by (1e\d+)",
     lambda p, x, m: (dict(p, lower_bounds={"x": p["lower_bounds"]["x"] * float(m[1])},
                           upper_bounds={"x": p["upper_bounds"]["x"] * float(m[1])}), x * float(m[1]))),
    (r"multiply the column's values by (1e\d+)", lambda p, x, m: (p, x * float(m[1]))),
    (r"divide the column's values by (1e\d+)", lambda p, x, m: (p, x / float(m[1]))),
    (r"use a context of at least (\d+) fractional bits", lambda p, x, m: (dict(p, bits=int(m[1])), x)),
    (SHIFT_ADVICE, lambda p, x, m: (lambda l, u, v: (dict(p, lower_bounds={"x": l}, upper_bounds={"x": u}), v))(
        *follow_shift_advice(m, p["lower_bounds"]["x"], p["upper_bounds"]["x"], x))),
    (r"Subtract (\S+) from the column's values(?: and multiply them by (1e\d+))? before",
     lambda p, x, m: (p, (x - float(m[1])) * float(m[2] or 1))),
]

UNIFORM_10 = ("uniform", 0.0, 10.0)
SMALL = ("uniform", -1e-5, 1e-5)


@pytest.mark.parametrize("backend, depth, values, params", [
    # Values up to 16 (2^4) beside bounds [0, 10]: 110 bins were refused naming 110 at most.
    ("Mockup_Mockup", 15, UNIFORM_10, {"bins": 110, "lower_bounds": {"x": 0}, "upper_bounds": {"x": 10}}),
    ("Mockup_Mockup", 15, UNIFORM_10, {"bins": 10 ** 6, "lower_bounds": {"x": 0}, "upper_bounds": {"x": 10}}),
    ("Mockup_Mockup", 15, UNIFORM_10, {"bins": 2 ** 31 - 1, "lower_bounds": {"x": 0}, "upper_bounds": {"x": 10}}),
    ("Mockup_Mockup", 15, UNIFORM_10, {"bins": 2 ** 31, "lower_bounds": {"x": 0}, "upper_bounds": {"x": 10}}),
    ("Mockup_Mockup", 17, UNIFORM_10, {"bins": 2 ** 32}),
    # Deep enough for more grep rounds: grep, bins and wider bounds are named.
    ("Mockup_Mockup", 30, ("normal", 40.0, 10.0), {"grep": 2, "bins": 16, "lower_bounds": {"x": 0},
                                                  "upper_bounds": {"x": 80}}),
    ("Mockup_Mockup", 30, UNIFORM_10, {"bins": 10 ** 6}),
    # Too narrow for the noise of 30 fractional bits at 512 slots, with bounds and without.
    ("SEAL_CKKS", 17, SMALL, {"bins": 4, "lower_bounds": {"x": -1e-5}, "upper_bounds": {"x": 1e-5}}),
    ("SEAL_CKKS", 17, SMALL, {"bins": 4}),
    ("SEAL_CKKS", 17, ("uniform", 0.0, 1e-3), {"bins": 4}),
    # Bounds at 0 widen the scaled range by 0.5: bins of [0, 1e-5] were refused naming an unnamed
    # grep (for grep 3 and 5), and without bounds the refusal named bounds, which this refusal met.
    ("SEAL_CKKS", 17, ("uniform", 0.0, 1e-5), {"bins": 4, "lower_bounds": {"x": 0}, "upper_bounds": {"x": 1e-5}}),
    ("SEAL_CKKS", 21, ("uniform", 0.0, 1e-5), {"bins": 4, "grep": 5, "lower_bounds": {"x": 0},
                                                "upper_bounds": {"x": 1e-5}}),
    ("SEAL_CKKS", 17, ("uniform", 0.0, 1e-5), {"bins": 4}),
    # Offset values of a small spread with their bounds: a shift nearer 0 was named without its
    # value, and alone would have met the refusal above.
    ("SEAL_CKKS", 17, ("uniform", 1.0, 1.00001), {"bins": 4, "lower_bounds": {"x": 1}, "upper_bounds": {"x": 1.00001}}),
    ("SEAL_CKKS", 17, ("uniform", 1.0, 1.000001), {"bins": 4, "lower_bounds": {"x": 1},
                                                   "upper_bounds": {"x": 1.000001}}),
    # Without bounds, their limits' bins of 0.025 put an edge amid values 1e-5 apart, each within
    # the edge's zone: counted as no edge's, with the edges printed above every value.
    ("SEAL_CKKS", 17, ("uniform", 1.0, 1.00001), {"bins": 4}),
    ("Mockup_Mockup", 17, ("uniform", 1000.0, 1000.001), {"bins": 4}),
    # A frep whose sign amplifies the noise beyond any context's fractional bits: more fractional
    # bits were named, where a smaller frep mends it.
    ("SEAL_CKKS", 17, ("normal", 0.0, 1.0), {"bins": 4, "frep": 100}),
    ("SEAL_CKKS", 17, ("normal", 0.0, 1.0), {"bins": 4, "frep": 100, "lower_bounds": {"x": -4},
                                             "upper_bounds": {"x": 4}}),
    # 64 bins of [0, 1e-5] at 40 fractional bits: refused naming only a deeper context and a larger
    # grep, each of grep 4 and 5 alone refused again.
    ("SEAL_CKKS", 17, ("uniform", 0.0, 1e-5), {"bins": 64, "grep": 3, "lower_bounds": {"x": 0},
                                                "upper_bounds": {"x": 1e-5}, "bits": 40}),
    # 2^31 bins before the metadata is set: the most bins of the bounds alone.
    ("SEAL_CKKS", 17, ("normal", 0.0, 1.0), {"bins": 2 ** 31, "lower_bounds": {"x": -4}, "upper_bounds": {"x": 4}}),
    # Values 1e5 + N(0, 1) of magnitude 2^17 in bounds 7 wide: "grep" 8 in a context of 30 levels
    # was named, which no ring holds at 30 fractional bits (nor, at 29, passes the noise check).
    ("SEAL_CKKS", 17, ("normal", 1e5, 1.0), {"bins": 5, "lower_bounds": {"x": 99996}, "upper_bounds": {"x": 100003},
                                             "integer": 18}),
    # Without bounds, values below 2^20 and 2^19: the encrypted scale's error, 1 / (the limits'
    # span) beside it, took values far from an edge beyond the sign's range, and decryption
    # blamed the data.
    ("SEAL_CKKS", 17, ("uniform", 0.0, 9e5), {"bins": 5, "integer": 20}),
    ("SEAL_CKKS", 17, ("uniform", 0.0, 3e5), {"bins": 5, "integer": 20}),
])
def test_every_histogram_refusal_advice_is_accepted_applied_once(tmp_path, backend, depth, values, params):
    """Every alternative a histogram refusal names (at the settings or at set_metadata), applied
    alone and once, is accepted and counts as numpy. From 2^31 bins it named at most 110 bins,
    which the column's magnitude then refused; a grep too deep for the context was named for 10^6
    bins; a small column without bounds came back with counts far beyond a row's, blamed on the
    data."""
    if not pv.HeContext.is_registered_context(backend):
        pytest.skip("the SEAL CKKS context is not registered")
    params = dict(params)
    bits = params.pop("bits", 30)
    integer = params.pop("integer", 10)

    def context_of(levels, fractional=bits):
        return pv.HeContext.create(backend, pv.HeConfigRequirement.insecure(512 if backend == "SEAL_CKKS" else 256,
                                                                            levels, fractional, integer))

    he = context_of(depth)
    rng = np.random.default_rng(5)
    kind, a, b = values
    x = rng.uniform(a, b, 100) if kind == "uniform" else rng.normal(a, b, 100)
    y = rng.normal(0, 1, 100)

    def histogram_of(p, column):
        # Column y, with bounds, needs no more levels than x; a deeper context where one is named.
        p = dict(p, lower_bounds=dict(p.get("lower_bounds", {}), y=-8), upper_bounds=dict(p.get("upper_bounds", {}), y=8))
        # A named context must be one that can be created.
        context = context_of(p.pop("depth", depth), p.pop("bits", bits)) if "depth" in p or "bits" in p else he
        calc = pv.StatisticsCalculator(context, {"histogram": p})
        return run(calc, spread_table(tmp_path, context, column, y, 1))["histogram"]["x"]

    with pytest.raises(ValueError) as err:
        histogram_of(params, x)
    message = str(err.value)
    # Alternatives without a value that, applied, could be refused again are not named.
    assert "give its bounds" not in message and "nearer 0" not in message, message
    applied = 0
    for pattern, change in HISTOGRAM_ALTERNATIVES:
        found = re.search(pattern, message)
        if not found:
            continue
        p, column = change(params, x, found)
        res = histogram_of(p, column)
        if "x" in p.get("lower_bounds", {}):
            edges = np.linspace(p["lower_bounds"]["x"], p["upper_bounds"]["x"], p["bins"] + 1)
        else:
            edges = np.linspace(limit(column.min(), 0), limit(column.max(), 1), p["bins"] + 1)
        # Encrypted edges carry an error of about 1.6e-7 at 512 slots and 30 fractional bits, up
        # to some 3e-6 where the limits' span is divided into the bins under encryption.
        counts_within_the_edges(res, column, edges, 1e-5 if backend == "SEAL_CKKS" else 0.0)
        counts_outside_the_zone(res, column)
        applied += 1
    assert applied >= 1, message


# (backend, data set, column, bounds, bins, outliers added to the column): bounds far from 0 inside
# the column's range, with values beyond them on both sides.
SHIFT_ADVICE_ROWS = [
    ("Mockup_Mockup", "wine", "alcohol", (12.005, 14.005), 20, (2.0, 25.0)),
    ("SEAL_CKKS", "wine", "alcohol", (12.005, 14.005), 20, (2.0, 25.0)),
    ("Mockup_Mockup", "wine", "alcohol", (12.005, 14.005), 20, ()),
    ("Mockup_Mockup", "diabetes", "bmi", (25.005, 35.005), 40, (0.5, 80.0)),
]


@pytest.mark.parametrize("backend, name, column, bounds, bins, outliers", SHIFT_ADVICE_ROWS)
def test_histogram_shift_advice_holds_for_values_beyond_the_bounds(tmp_path, backend, name, column, bounds, bins,
                                                                   outliers):
    """Bounds far from 0 over a column whose values reach beyond them: the refusal names a shift of
    the values and the bounds to 0, which followed literally is accepted and counts as numpy does
    within the bounds, leaving out the values beyond them but those within the end zones. The
    shift was given for values within the bounds only: with outliers the shifted values kept a
    magnitude far beyond the bounds and the second run was refused again."""
    if not pv.HeContext.is_registered_context(backend):
        pytest.skip("the SEAL CKKS context is not registered")
    names, table = data_set(name)
    x = np.concatenate([table[:, names.index(column)], outliers])
    he = pv.HeContext.create(backend, pv.HeConfigRequirement.insecure(256, 15, 30, 12))

    def histogram_of(lower, upper, values):
        data = encrypt_table(he, tmp_path, ["x"], values[:, None])
        params = {"bins": bins, "lower_bounds": {"x": lower}, "upper_bounds": {"x": upper}}
        return run(pv.StatisticsCalculator(he, {"histogram": params}), [data])["histogram"]["x"]

    with pytest.raises(ValueError) as err:
        histogram_of(*bounds, x)
    message = str(err.value)
    found = re.search(SHIFT_ADVICE, message)
    assert found, message
    lower, upper, x = follow_shift_advice(found, *bounds, x)
    res = histogram_of(lower, upper, x)
    edges = np.cumsum([lower] + [(upper - lower) / bins] * bins)
    expected = np.histogram(x, bins=edges)[0]
    got = np.array([b["samples"] for b in res["bins"]])
    # Beyond the bounds a value counts only within the zone of the end it lies next to.
    reach = res["edge_zone"]["ends"] + res["edge_zone"]["noise"]
    below = np.sum((x < lower) & (x >= lower - reach))
    above = np.sum((x > upper) & (x <= upper + reach))
    assert np.array_equal(got[1:-1], expected[1:-1]), (got, expected)
    assert expected[0] <= got[0] <= expected[0] + below and expected[-1] <= got[-1] <= expected[-1] + above


@pytest.mark.parametrize("spread", [0.0, 1e-12, 1e-9])
def test_histogram_of_a_constant_column_is_refused_alike_every_run(tmp_path, spread):
    """The limits of a column of one value, or of values closer together than the decryption
    resolves, give an inner edge among the values with 4 bins: every run refuses it alike, naming
    3 bins, which applied once count as numpy at the printed edges. The span of the limits' noise
    once decided: some runs accepted, others named a shift and a factor built from the noise
    (applied, refused again or counted the values at -4.3)."""
    if not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    req = pv.HeConfigRequirement.insecure(1024, 17, 40, 20)
    he = pv.HeContext.create("SEAL_CKKS", req)
    rng = np.random.default_rng(3)
    x = 3.0 + spread * rng.uniform(-1, 1, 50)

    def histogram_of(bins):
        calc = pv.StatisticsCalculator(he, {"histogram": {"bins": bins, "lower_bounds": {"y": -8},
                                                          "upper_bounds": {"y": 8}}})
        return run(calc, spread_table(tmp_path, he, x, rng.normal(0, 1, 50), 1))["histogram"]["x"]

    messages = set()
    for _ in range(4):
        with pytest.raises(ValueError) as err:
            histogram_of(4)
        messages.add(re.sub(r"equal within the \S+", "", str(err.value)))
    assert len(messages) == 1, messages
    message = messages.pop()
    assert "are all about 3 " in message and "Subtract" not in message, message
    bins = int(re.search(r'"bins": (\d+)', message)[1])
    assert bins == 3 and "lower_bounds" in message, message
    res = histogram_of(bins)
    edges = [b["min"] for b in res["bins"]] + [res["bins"][-1]["max"]]
    assert edges == pytest.approx(np.linspace(limit(3.0, 0), limit(3.0, 1), 4), abs=1e-6)
    assert [b["samples"] for b in res["bins"]] == np.histogram(x, bins=edges)[0].tolist()


def test_moments_of_a_column_far_from_0_name_its_shift_not_bits_no_context_holds(tmp_path):
    """Moments of a column near 1e5 of spread 1 at 40 fractional bits beside 20 integer ones: the
    note asked for 50 fractional bits, which no context with those integer bits holds (60 bits at
    most). It names the shift by the mean instead, which applied once leaves no note and gives
    numpy's figures, the mean undone by the shift."""
    if not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(1024, 4, 40, 20))
    rng = np.random.default_rng(0)
    far = 1e5 + rng.normal(0, 1, 300)
    table = np.column_stack([rng.normal(0, 1, 300), far])
    res = simple_stats_of(he, tmp_path, table)
    for note in (res["precision_notes"]["b"], res["heatmap"].get("precision_notes", {}).get("b", "")):
        for bits in re.findall(r"at least (\d+) fractional bits", note):
            assert int(bits) + 20 <= 60, note
    shift = float(re.search(r"subtract (\S+) from its values before encryption", res["precision_notes"]["b"])[1])
    shifted = table.copy()
    shifted[:, 1] = far - shift
    res = simple_stats_of(he, tmp_path, shifted)
    assert "b" not in res.get("precision_notes", {}), res.get("precision_notes")
    expect_within_the_notes(res, shifted)
    ref = moments_reference(far, Z95)
    assert shift + res["mean"]["b"] == pytest.approx(ref["mean"], rel=1e-9)


def statistics_of(he, tmp_path, table, statistics):
    """The statistics of the table's columns a and b."""
    path = tmp_path / "m.csv"
    np.savetxt(path, table, delimiter=",", header="a,b", comments="", fmt="%.17g")
    data = pv.AnalysisData(he)
    data.encode_encrypt(pv.AnalysisDataPlain(str(path)))
    return run(pv.StatisticsCalculator(he, {name: {} for name in statistics}), [data])


UNNAMED_SHIFT = ('the column\'s values shifted nearer 0 before encryption: subtract their mean, the "mean" the simple '
                 'statistics ("simpleStats") give of the same table, from them')
NAMED_SHIFT = re.compile(r"subtract (\S+) from its values before encryption \(its correlations stay as they are\)")


@pytest.mark.parametrize("statistics", [["heatmap"], ["heatmap", "simpleStats"]], ids=["alone", "with simpleStats"])
def test_a_heat_map_note_on_a_column_far_from_0_names_the_shift_applied_once(tmp_path, statistics):
    """A heat map of a column near 1e5 of spread 10 at 40 fractional bits beside 20 integer ones:
    the note told it to be "shifted nearer 0" without saying by how much. Beside the simple
    statistics it names the shift, their mean of the column; alone, the steps that give it. Either
    applied once leaves no note and gives numpy's correlation."""
    if not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(1024, 4, 40, 20))
    rng = np.random.default_rng(3)
    far = 1e5 + rng.normal(0, 10, 300)
    table = np.column_stack([rng.normal(0, 1, 300) + (far - 1e5) / 10, far])
    note = statistics_of(he, tmp_path, table, statistics)["heatmap"]["precision_notes"]["b"]
    named = NAMED_SHIFT.search(note)
    if len(statistics) == 1:
        assert UNNAMED_SHIFT in note and not named, note
        shift = statistics_of(he, tmp_path, table, ["simpleStats"])["simpleStats"]["mean"]["b"]
    else:
        assert named and "nearer 0 before encryption:" not in note, note
        shift = float(named[1])
    shifted = table.copy()
    shifted[:, 1] = far - shift
    res = statistics_of(he, tmp_path, shifted, ["heatmap"])["heatmap"]
    assert "precision_notes" not in res, res["precision_notes"]
    corr = {(e["row"], e["col"]): e["value"] for e in res["data"]}
    assert abs(corr[("a", "b")] - np.corrcoef(table.T)[0, 1]) < 1e-3


def counts_beyond_the_zones_as_numpy(column, values, edges):
    """Every value farther from an inner edge than its stated zones ("inner" below it, "noise"
    either way) counts on numpy's side of it, at numpy's edges; every value within the range once."""
    below = np.concatenate([[0], np.cumsum([b["samples"] for b in column["bins"]])])
    zone, noise = column["edge_zone"]["inner"], column["edge_zone"]["noise"]
    for k in range(1, len(edges) - 1):
        assert np.sum(values < edges[k] - zone - noise) <= below[k] <= np.sum(values < edges[k] + noise), (k, zone, noise)
    assert below[-1] == np.sum((values >= edges[0]) & (values <= edges[-1]))


@pytest.mark.parametrize("values, bins, bits, bounds, accepted", [
    # Without bounds, values on [0, 1e-5] at 40 fractional bits: 8 bins were refused; accepted
    # beyond that check, 64 bins put rows up to 2.7e-8 from an edge in the neighbouring bin against
    # a zone of 1e-9 (each edge was summed up from one bin's width under encryption, and carried
    # as many times its error).
    ((0.0, 1e-5), 8, 40, None, True),
    ((0.0, 1e-5), 64, 40, None, True),
    # Without bounds, values below 2^20: at 30 fractional bits the encrypted scale's own error
    # took values far from an edge beyond the sign's range (decryption found counts of -4e6 and
    # blamed the data); refused at set_metadata, and counted at the 40 bits that hold them.
    ((0.0, 9e5), 5, 30, None, False),
    ((0.0, 9e5), 5, 40, None, True),
    # Refused before, and accepted before that, moving rows up to a tenth of a bin.
    ((0.0, 1e-2), 64, 30, None, True),
    ((0.0, 100.0), 32, 30, (0.0, 100.0), True),
    ((-1e-3, 3e-3), 32, 40, (-1e-3, 3e-3), True),
    # Edges rounded to the power of ten of the encryption's error printed 0.00033 for 0.000333, 3.3e-6
    # away against a zone of 2.6e-6: numpy at the printed edges counted rows beyond the zone otherwise.
    ((-1e-3, 3e-3), 3, 30, (-1e-3, 3e-3), True),
    ((-1e-3, 3e-3), 64, 30, (-1e-3, 3e-3), True),
    # The sign amplifies the error of values up to 1e-6 beyond what it can count, at any bins.
    ((0.0, 1e-6), 8, 40, None, False),
    ((0.0, 1e-6), 2, 40, None, False),
])
def test_histogram_of_small_columns_counts_beyond_its_zones_as_numpy(tmp_path, values, bins, bits, bounds, accepted):
    """Columns with and without bounds on a ring of 512 slots: accepted ones count every value
    beyond its edge zones as numpy, at the true edges and at the printed ones, over two draws (with
    bounds, rows 3e-7 either side of each inner edge too); refused ones are told so at set_metadata."""
    if not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    params = {"bins": bins}
    if bounds:
        params.update(lower_bounds={"x": bounds[0]}, upper_bounds={"x": bounds[1]})
    he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(512, 17, bits, 20))
    for seed in range(2):
        x = np.random.default_rng(seed).uniform(*values, 300)
        if bounds:
            inner = np.linspace(*bounds, bins + 1)[1:-1]
            x = np.concatenate([x, inner - 3e-7, inner + 3e-7])
        data = encrypt_table(he, tmp_path, ["x"], x[:, None])
        calc = pv.StatisticsCalculator(he, {"histogram": params})
        if not accepted:
            with pytest.raises(ValueError, match="Histogram: column x has no bounds"):
                calc.set_metadata(data.get_metadata())
            return
        res = run(calc, [data], data.get_metadata())["histogram"]["x"]
        edges = np.linspace(*(bounds or (limit(x.min(), 0), limit(x.max(), 1))), bins + 1)
        counts_beyond_the_zones_as_numpy(res, x, edges)
        printed = [b["min"] for b in res["bins"]] + [res["bins"][-1]["max"]]
        # The printed inner edges; the ends keep their own zone ("ends").
        counts_beyond_the_zones_as_numpy(res, x, [edges[0]] + printed[1:-1] + [edges[-1]])
        if bounds:
            assert (printed[0], printed[-1]) == bounds


@pytest.mark.parametrize("lower, upper, bins, bits", [(-1e-5, 2e-5, 4, 40), (-1e-3, 3e-3, 4, 30)])
def test_histogram_edges_of_bounds_print_as_given_in_every_run(tmp_path, lower, upper, bins, bits):
    """The edges of bounds, decrypted, print as the bounds and numpy's edges in each of three runs
    on a ring of 512 slots; they were rounded to a step finer than the encryption's error (1e-10
    against 1.6e-10 for the first row), which moved the end edges up to 4e-10 from run to run."""
    if not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(512, 15, bits, 20))
    params = {"histogram": {"bins": bins, "lower_bounds": {"x": lower}, "upper_bounds": {"x": upper}}}
    edges = np.linspace(lower, upper, bins + 1)
    x = np.random.default_rng(0).uniform(lower, upper, 100)
    for _ in range(3):
        data = encrypt_table(he, tmp_path, ["x"], x[:, None])
        res = run(pv.StatisticsCalculator(he, params), [data], data.get_metadata())["histogram"]["x"]
        assert (res["bins"][0]["min"], res["bins"][-1]["max"]) == (lower, upper)
        printed = [b["min"] for b in res["bins"]] + [res["bins"][-1]["max"]]
        assert printed == pytest.approx(list(edges), rel=1e-12, abs=0)
        counts_beyond_the_zones_as_numpy(res, x, edges)


def wine_column_offset(offset):
    """Wine's alcohol beside its magnesium, the alcohol offset by `offset`."""
    skd = pytest.importorskip("sklearn.datasets")
    wine = skd.load_wine().data
    return np.column_stack([wine[:, 4], wine[:, 0] + offset])


@pytest.mark.parametrize("offset, resolved", [(0.0, True), (1e5, False), (123456.789, False), (5e5, False)])
def test_moments_not_resolved_read_nan_and_the_named_shift_resolves_them(tmp_path, offset, resolved):
    """Wine's alcohol at 40 fractional bits beside 20 integer ones: as it is, its skewness and
    kurtosis are numpy's; offset far from 0, the noted figures the noise leaves unresolved read NaN
    (they read the noise's quotients, such as a skewness of -2.9e5 and a kurtosis of 1.8e9), and
    the note names a shift by the mean to as many digits as resolve it (1.23e+05 for a mean near
    123470, named before without a trial, left the kurtosis off by 10). Applied once, the shift
    leaves no note and gives numpy's figures, the mean undone by the shift."""
    if not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(1024, 4, 40, 20))
    table = wine_column_offset(offset)
    ref = moments_reference(table[:, 1], Z95)
    res = simple_stats_of(he, tmp_path, table)
    note = res.get("precision_notes", {}).get("b", "")
    if resolved:
        assert note == ""
        expect_within_the_notes(res, table)
        return
    stated = {m.group(1): m.group(2) for m in FIGURE_NOTE.finditer(note)}
    assert {"skewness", "kurtosis"} & set(stated), note
    for key in ("variance", "std", "skewness", "kurtosis"):
        if key in stated and stated[key] is None:
            assert math.isnan(res[key]["b"]), (key, note)
        else:
            assert math.isfinite(res[key]["b"]), (key, note)
    named = re.search(r"subtract (\S+) from its values before encryption", note)[1]
    assert f"then add {named} to its mean" in note, note
    shift = float(named)
    shifted = table.copy()
    shifted[:, 1] -= shift
    res = simple_stats_of(he, tmp_path, shifted)
    assert "b" not in res.get("precision_notes", {}), res.get("precision_notes")
    expect_within_the_notes(res, shifted)
    assert shift + res["mean"]["b"] == pytest.approx(ref["mean"], rel=1e-9)


CORRELATION_NOTE = re.compile(r"correlation with (\w+) (\S+) \((?:off by up to (\S+)|not resolved)\)")


@pytest.mark.parametrize("offset, noted, resolved", [(0.0, False, True), (1e4, True, True), (1e5, True, False)])
def test_correlations_not_resolved_read_nan_beside_their_note(seal1024, tmp_path, offset, noted, resolved):
    """Wine's magnesium beside its alcohol, the alcohol offset, at 40 fractional bits beside 20
    integer ones: as it is, the correlation is numpy's corrcoef; offset by 1e4 it is noted with a
    bound that holds numpy's; offset by 1e5 the noise leaves it unresolved and it reads NaN in both
    directions beside the note (it read the noise's quotient, 0.244 or 0.252 for numpy's 0.271).
    The listing keeps its rows, columns and float values, and a saved and loaded output decrypts to
    the same."""
    table = wine_column_offset(offset)
    ref = np.corrcoef(table.T)[0, 1]
    data = encrypt_table(seal1024, tmp_path, ["a", "b"], table)
    heatmap = pv.Heatmap(seal1024)
    heatmap.set_metadata(data.get_metadata())
    heatmap.add_data(data.get_data())
    out = heatmap.compute()
    res = out.decrypt_decode()
    assert [(e["row"], e["col"]) for e in res["data"]] == [("a", "a"), ("a", "b"), ("b", "a"), ("b", "b")]
    assert all(type(e["value"]) is float for e in res["data"]), res
    values = {(e["row"], e["col"]): e["value"] for e in res["data"]}
    notes = res.get("precision_notes", {})
    assert sorted(notes) == (["a", "b"] if noted else []), notes
    for self, other in (("a", "b"), ("b", "a")):
        # With itself 1, or NaN beside its note where the noise leaves its sum of squares not
        # above 0 (now and then offset by 1e5).
        if values[(self, self)] != 1.0:
            assert not resolved and math.isnan(values[(self, self)]), values
            assert f"correlation with {self} nan (not resolved)" in notes[self], notes[self]
        value = values[(self, other)]
        if not noted:
            assert value == pytest.approx(ref, abs=1e-3)
            continue
        stated = [m for m in CORRELATION_NOTE.finditer(notes[self]) if m.group(1) == other]
        assert len(stated) == 1, notes[self]
        printed, bound = stated[0].group(2), stated[0].group(3)
        if resolved:
            assert bound is not None, notes[self]
            assert math.isfinite(value) and abs(value - ref) <= float(bound), (value, ref, notes[self])
            assert float(printed) == pytest.approx(value, rel=5e-3)
        else:
            assert bound is None and printed == "nan", notes[self]
            assert math.isnan(value), (value, ref)
    loaded = pv.load_statistic_output(seal1024, out.save_to_buffer()).decrypt_decode()
    # As text, so that NaN compares equal to NaN.
    assert json.dumps(loaded, sort_keys=True) == json.dumps(res, sort_keys=True)


@pytest.mark.parametrize("bounds, values, bins", [((-1e-3, 3e-3), (-1e-3, 3e-3), 3), ((-1e-3, 3e-3), (-1e-3, 3e-3), 7),
                                                  (None, (0.0, 1.0), 7)])
def test_histogram_inner_edges_print_alike_in_both_their_bins(tmp_path, bounds, values, bins):
    """At 1024 slots and 30 fractional bits, over four draws of 300 rows: each inner edge prints the
    same as the upper edge of one bin and the lower edge of the next (with bounds they printed
    0.00033 and 0.00033345, 0.00166608 and 0.00167: each bin rounded its own decryption of the
    edge), within the stated zone of the true edge; numpy's histogram at the printed edges is
    the library's counts, the rows kept farther from the inner edges than the zones reach."""
    if not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(1024, 17, 30, 20))
    params = {"bins": bins}
    if bounds:
        params.update(lower_bounds={"x": bounds[0]}, upper_bounds={"x": bounds[1]})
    gap = 5e-3 * (values[1] - values[0])
    for seed in range(4):
        x = np.random.default_rng(seed).uniform(*values, 300)
        x[:2] = values
        edges = np.linspace(*(bounds or (limit(x.min(), 0), limit(x.max(), 1))), bins + 1)
        x = x[np.min(np.abs(x[:, None] - edges[None, 1:-1]), axis=1) > gap]
        data = encrypt_table(he, tmp_path, ["x"], x[:, None])
        res = run(pv.StatisticsCalculator(he, {"histogram": params}), [data], data.get_metadata())["histogram"]["x"]
        lows, highs = [b["min"] for b in res["bins"]], [b["max"] for b in res["bins"]]
        assert highs[:-1] == lows[1:], (seed, lows, highs)
        printed = np.array(lows + highs[-1:])
        zone = res["edge_zone"]["inner"] + res["edge_zone"]["noise"]
        assert np.all(np.abs(printed[1:-1] - edges[1:-1]) <= zone), (seed, printed, edges, zone)
        assert zone + np.max(np.abs(printed - edges)) < gap
        assert [b["samples"] for b in res["bins"]] == np.histogram(x, printed)[0].tolist(), (seed, printed)


# (backend, slots, fractional bits, grep, frep, bins, bounds): on the small ring at 30 bits the
# printed inner edges moved by the encryption's error decided the noise zone, from 2.4e-6 to 6.2e-6
# over 20 runs; on the mockup with grep 5 the edges rounded to six digits (-42.667 for -42.6667)
# moved by 3.3e-4, beyond the inner zone of 2.5e-4 and a noise zone of 0.
STATED_ZONE_ROWS = [("seal", 1024, 30, 3, 1, 3, (-1e-3, 3e-3)),
                    ("seal", 1024, 30, 4, 1, 7, (-1e-3, 3e-3)),
                    ("mockup", 512, 40, 5, 2, 3, (-128.0, 128.0)),
                    ("mockup", 512, 40, 5, 1, 7, (-128.0, 128.0))]


@pytest.mark.parametrize("backend, slots, bits, grep, frep, bins, bounds", STATED_ZONE_ROWS)
def test_histogram_values_just_outside_the_stated_zones_count_in_their_bin(tmp_path, backend, slots, bits, grep, frep,
                                                                           bins, bounds):
    """The stated zones are bounds that every run keeps: "noise" is the same in every run, and a
    seeded table of values placed just outside the zones of the true edges ("inner" + "noise"
    below an inner edge, "noise" above it and inside the range's ends, "ends" + "noise" beyond
    them) counts in the bins of numpy, at the true edges and at the printed ones, in every run."""
    if backend == "seal" and not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    depth = 3 * (grep + frep) + 3
    he = pv.HeContext.create("SEAL_CKKS" if backend == "seal" else "Mockup_Mockup",
                             pv.HeConfigRequirement.insecure(slots, depth, bits, 20))
    lower, upper = bounds
    params = {"histogram": {"bins": bins, "grep": grep, "frep": frep, "lower_bounds": {"x": lower},
                            "upper_bounds": {"x": upper}}}
    # The bins' steps added one by one, as the library adds them, and the bounds' own ends.
    edges = np.cumsum([lower] + [(upper - lower) / bins] * bins)
    edges[-1] = upper

    def histogram(x):
        data = encrypt_table(he, tmp_path, ["x"], x[:, None])
        return run(pv.StatisticsCalculator(he, params), [data], data.get_metadata())["histogram"]["x"]

    # The bounds themselves fix the column's magnitude in every table below.
    zone = histogram(np.array(bounds))["edge_zone"]
    inner, ends, noise = zone["inner"], zone["ends"], zone["noise"]
    rng = np.random.default_rng(5)
    factors = np.concatenate([[1.02, 1.1, 1.5], 1.02 + rng.uniform(0, 3, 6)])
    x = np.concatenate([bounds, rng.uniform(lower, upper, 40)])
    x = x[np.all((x[:, None] < edges[None, 1:-1] - 1.02 * (inner + noise)) |
                 (x[:, None] > edges[None, 1:-1] + 1.02 * noise), axis=1)]
    x = np.concatenate([x, (edges[1:-1, None] - factors * (inner + noise)).ravel(),
                        (edges[1:-1, None] + factors * noise).ravel(), lower + factors * noise, upper - factors * noise,
                        lower - factors * (ends + noise), upper + factors * (ends + noise)])
    for attempt in range(4 if backend == "seal" else 1):
        res = histogram(x)
        assert res["edge_zone"] == zone, (attempt, res["edge_zone"], zone)
        printed = [b["min"] for b in res["bins"]] + [res["bins"][-1]["max"]]
        counts = [b["samples"] for b in res["bins"]]
        assert counts == np.histogram(x, bins=edges)[0].tolist(), (attempt, printed, zone)
        assert counts == np.histogram(x, bins=printed)[0].tolist(), (attempt, printed, zone)


# (backend, slots, grep, frep, bins refused for the ripple or, with grep 3, the edges): the sign's ripple past its transition, summed over many bins, counted
# values in a bin far from their own (frep 1: grep 5 refused no count up to 1713 bins over [-80, 80]
# and stated an end zone of 155 at 400; 650 bins failed at decryption with rows of 1.55); grep 3
# reaches its largest count where its edges stop separating.
RIPPLE_ROWS = [("mockup", 256, 5, 1, 400), ("mockup", 256, 6, 1, 400), ("seal", 128, 4, 1, 300),
               ("mockup", 256, 3, 1, 100)]


@pytest.mark.parametrize("backend, slots, grep, frep, refused", RIPPLE_ROWS)
def test_histogram_bins_count_as_numpy_up_to_the_largest_count_accepted(tmp_path, backend, slots, grep, frep, refused):
    """Bins beyond what the sign keeps one count a row are refused, naming a count that it keeps and
    the fix; at that count the end zone is narrower than a bin and the values beyond the zones, far
    beyond the bounds too, count as numpy; one bin more is refused."""
    if backend == "seal" and not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    he = pv.HeContext.create("SEAL_CKKS" if backend == "seal" else "Mockup_Mockup",
                             pv.HeConfigRequirement.insecure(slots, 3 * (grep + frep) + 3, 40, 20))
    lower, upper = -80.0, 80.0
    rng = np.random.default_rng(11)
    # Values below 128 (the metadata's magnitude 2^7) across and beyond the bounds.
    table = np.concatenate([[-127.5, 127.5], rng.uniform(-127.5, 127.5, 60), rng.uniform(lower, upper, 60)])

    def calculator(bins):
        return pv.StatisticsCalculator(he, {"histogram": {"bins": bins, "grep": grep, "frep": frep,
                                                          "lower_bounds": {"x": lower}, "upper_bounds": {"x": upper}}})

    def refusal(bins, data):
        with pytest.raises(ValueError) as err:
            calculator(bins).set_metadata(data.get_metadata())
        return str(err.value)

    data = encrypt_table(he, tmp_path, ["x"], table[:, None])
    message = refusal(refused, data)
    most = int(re.search(r"use at most (\d+) bins", message)[1])
    if grep > 3:
        assert "ripple" in message and f'set "frep" to {frep + 1}' in message, message
    assert "use at most" in refusal(most + 1, data)
    edges = np.cumsum([lower] + [(upper - lower) / most] * most)
    edges[-1] = upper
    zone = run(calculator(most), [data], data.get_metadata())["histogram"]["x"]["edge_zone"]
    assert zone["ends"] < (upper - lower) / most, zone
    inner, ends, noise = zone["inner"], zone["ends"], zone["noise"]
    x = table[np.all((table[:, None] < edges[None, 1:-1] - 1.02 * (inner + noise)) |
                     (table[:, None] > edges[None, 1:-1] + 1.02 * noise), axis=1)]
    factors = np.array([1.02, 1.5, 3.0])
    x = np.concatenate([x, lower - factors * (ends + noise), upper + factors * (ends + noise)])
    data = encrypt_table(he, tmp_path, ["x"], x[:, None])
    res = run(calculator(most), [data], data.get_metadata())["histogram"]["x"]
    assert [b["samples"] for b in res["bins"]] == np.histogram(x, bins=edges)[0].tolist(), zone


def far_from_0(dataset, columns, offset):
    """A sklearn data set, its names as the CSV header takes them, the given columns offset."""
    skd = pytest.importorskip("sklearn.datasets")
    loaded = getattr(skd, "load_" + dataset)()
    table = loaded.data.copy()
    table[:, columns] += offset
    return table, [re.sub(r"\W", "_", n) for n in loaded.feature_names]


def statistics_of_named(he, tmp_path, table, names, statistics):
    data = encrypt_table(he, tmp_path, names, table)
    return run(pv.StatisticsCalculator(he, {name: {} for name in statistics}), [data])


def expect_numpy_correlations(res, table, names):
    corr = {(e["row"], e["col"]): e["value"] for e in res["heatmap"]["data"]}
    ref = np.corrcoef(table.T)
    worst = max(abs(corr[(a, b)] - ref[i, j]) for i, a in enumerate(names) for j, b in enumerate(names))
    assert worst < 1e-3, worst


POINTED = re.compile(r"resolving it needs the values of columns? (.+?) shifted nearer 0 before encryption, as "
                     r"(?:its note says|their notes say): subtract ")


# A column far below 0 is told to have its distance added ("add 1e+05 to its values"), not a negative
# number subtracted ("subtract -1e+05 from its values").
SHIFT_STEP = re.compile(r"(subtract (\S+) from|add (\S+) to) its values")


@pytest.mark.parametrize("offset", [1e5, -1e5])
def test_one_shift_of_a_column_far_from_0_serves_the_heat_map_and_the_simple_statistics(seal1024, tmp_path, offset):
    """Wine with its alcohol offset by 1e5, the heat map and the simple statistics in one
    calculator: the heat map named the mean to 17 digits, which left the simple statistics' mean
    near 0 beyond its relative tolerance, while theirs named 1.0001e+05. Both notes now name one
    shift; applied once, it leaves no note in either and numpy's correlations."""
    table, names = far_from_0("wine", [0], offset)
    both = ["heatmap", "simpleStats"]
    res = statistics_of_named(seal1024, tmp_path, table, names, both)
    steps = {key: SHIFT_STEP.search(res[key]["precision_notes"]["alcohol"]) for key in both}
    assert all(step is not None and not step[0].startswith(("subtract -", "add -")) for step in steps.values()), res
    shifts = {key: float(step[2]) if step[2] else -float(step[3]) for key, step in steps.items()}
    assert shifts["heatmap"] == shifts["simpleStats"], shifts
    assert np.sign(shifts["heatmap"]) == np.sign(offset), shifts
    shifted = table.copy()
    shifted[:, 0] -= shifts["heatmap"]
    res = statistics_of_named(seal1024, tmp_path, shifted, names, both)
    assert [res[key].get("precision_notes") for key in both] == [None, None]
    expect_numpy_correlations(res, table, names)


def test_a_column_far_from_0_beside_a_tiny_one_is_told_the_shift_of_the_simple_statistics(seal1024, tmp_path):
    """Diabetes with its age offset by 1e5 and its sex scaled by 1e-8: the heat map tried age's shift
    with sex as encrypted, not as its note scales it, and told age and bp fractional bits no context
    holds, where the simple statistics named the shift. The heat map names it too, bp points to it,
    and the shift with the scaling of sex, applied once, leave no note and numpy's correlations."""
    loaded = pytest.importorskip("sklearn.datasets").load_diabetes(scaled=False)
    table, names = loaded.data.copy(), list(loaded.feature_names)
    table[:, 0] += 1e5
    table[:, 1] *= 1e-8
    both = ["heatmap", "simpleStats"]
    res = statistics_of_named(seal1024, tmp_path, table, names, both)
    notes = res["heatmap"]["precision_notes"]
    shift = NAMED_SHIFT.search(notes["age"])
    assert shift is not None, notes["age"]
    assert shift[1] == SHIFT_STEP.search(res["simpleStats"]["precision_notes"]["age"])[2], res
    assert "the values of column age shifted nearer 0 before encryption, as its note says: subtract %s from them" % (
        shift[1]) in notes["bp"], notes["bp"]
    fixed = table.copy()
    fixed[:, 0] -= float(shift[1])
    fixed[:, 1] *= 1e8
    res = statistics_of_named(seal1024, tmp_path, fixed, names, both)
    assert [res[key].get("precision_notes") for key in both] == [None, None]
    expect_numpy_correlations(res, fixed, names)


@pytest.mark.parametrize("dataset, columns, offset", [
    # The 12 other columns were told "more fractional bits than a context of its 20 integer bits
    # holds", naming no fix.
    ("wine", [0], 1e5),
    # The small other columns were told to be scaled up by 1e1 or 1e2, which left their notes, and
    # to "divide its mean, std and confidence interval", which the heat map does not give.
    ("breast_cancer", list(range(10)), 1e3),
])
@pytest.mark.parametrize("with_moments", [False, True], ids=["alone", "with simpleStats"])
def test_heat_map_notes_on_partners_of_a_column_far_from_0_name_its_shift(seal1024, tmp_path, dataset, columns,
                                                                           offset, with_moments):
    """A column whose correlations are unresolved only through another column far from 0 names
    that column and its shift (alone, the steps that give it); no heat map note speaks of a mean,
    std or interval. The shifts the notes name, applied once, leave no note and numpy's
    correlations."""
    table, names = far_from_0(dataset, columns, offset)
    statistics = ["heatmap", "simpleStats"] if with_moments else ["heatmap"]
    res = statistics_of_named(seal1024, tmp_path, table, names, statistics)
    notes = res["heatmap"]["precision_notes"]
    shifts, pointed = {}, set()
    for name, note in notes.items():
        assert "std" not in note and "confidence interval" not in note, note
        partners = POINTED.search(note)
        if partners:
            pointed |= set(re.split(r", | and ", partners[1]))
            continue
        named = NAMED_SHIFT.search(note)
        assert named or UNNAMED_SHIFT in note, note
        shifts[name] = float(named[1]) if named else None
    # Every column noted only through others; those others told their own shift.
    assert pointed and pointed <= set(shifts) and set(notes) - set(shifts), (pointed, shifts)
    if not with_moments:
        means = statistics_of_named(seal1024, tmp_path, table, names, ["simpleStats"])["simpleStats"]["mean"]
        shifts = {name: shifts[name] if shifts[name] is not None else means[name] for name in shifts}
    shifted = table.copy()
    for name, shift in shifts.items():
        shifted[:, names.index(name)] -= shift
    res = statistics_of_named(seal1024, tmp_path, shifted, names, statistics)
    assert res["heatmap"].get("precision_notes") is None, res["heatmap"]["precision_notes"]
    expect_numpy_correlations(res, table, names)


def wine_column(name):
    wine = pytest.importorskip("sklearn.datasets").load_wine()
    return wine.data[:, list(wine.feature_names).index(name)]


# (column, lower, upper, grep, bins asked): real columns between bounds narrower than their values'
# magnitude, where the sign's ripple limits the bins. At the count the refusal named, the end zone
# stated several times the whole range (alcohol over [11, 15]: 23.55 at 122 bins), and that count was
# no ceiling: grep 6 over proline refused 125 bins and accepted 126 to 128, and [-80, 80] over values
# below 128 refused 149 and 152 while accepting 150 and 151, the refusals naming 148 or 151.
LARGEST_COUNT_ROWS = [("alcohol", 11.0, 15.0, 5, 400), ("magnesium", 70.0, 162.0, 5, 400),
                      ("proline", 278.0, 1680.0, 5, 400), ("proline", 278.0, 1680.0, 6, 200),
                      (None, -80.0, 80.0, 5, 400)]


@pytest.mark.parametrize("column, lower, upper, grep, asked", LARGEST_COUNT_ROWS)
def test_histogram_named_count_is_a_ceiling_with_an_end_zone_within_a_bin(tmp_path, column, lower, upper, grep,
                                                                          asked):
    """The count a refusal names is accepted with every count below it, is named whatever larger count
    is asked, and states an end zone narrower than a bin, beyond which values out of the range count
    in no bin."""
    pytest.importorskip("sklearn")
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(256, 3 * (grep + 1) + 3, 40, 20))
    if column is None:
        rng = np.random.default_rng(11)
        x = np.concatenate([[-127.5, 127.5], rng.uniform(-127.5, 127.5, 60), rng.uniform(lower, upper, 60)])
    else:
        x = wine_column(column)
    data = encrypt_table(he, tmp_path, ["x"], x[:, None])

    def calculator(bins):
        return pv.StatisticsCalculator(he, {"histogram": {"bins": bins, "grep": grep, "lower_bounds": {"x": lower},
                                                          "upper_bounds": {"x": upper}}})

    def named(bins):
        try:
            calculator(bins).set_metadata(data.get_metadata())
        except ValueError as err:
            return int(re.search(r"use at most (\d+) bins", str(err))[1])
        return None

    most = named(asked)
    assert most is not None and most < asked
    assert all(named(b) is None for b in range(1, most + 1)), most
    assert named(most + 1) == most
    assert all(named(b) in (None, most) for b in range(most + 2, most + 12)), most
    zone = run(calculator(most), [data], data.get_metadata())["histogram"]["x"]["edge_zone"]
    width = (upper - lower) / most
    assert zone["ends"] < width, (zone, width)
    # Values beyond the end zones, up to the magnitude the metadata allows, count in no bin.
    reach = 2.0 ** math.ceil(math.log2(max(abs(x).max(), 1e-300) * (1 + 1e-12)))
    out = 1.02 * (zone["ends"] + zone["noise"])
    far = np.concatenate([np.linspace(upper + out, reach * 0.999, 20), np.linspace(-reach * 0.999, lower - out, 20)])
    far = far[np.abs(far) < reach]
    inside = (x >= lower) & (x <= upper)
    y = np.concatenate([x[inside], far])
    data = encrypt_table(he, tmp_path, ["x"], y[:, None])
    res = run(calculator(most), [data], data.get_metadata())["histogram"]["x"]
    assert sum(b["samples"] for b in res["bins"]) == inside.sum(), zone


# (lower, upper, bins, fractional bits, column): bounds whose edges printed from their decryption
# changed from run to run: proline's 716.125 of [278, 1680] in 16 bins read 716.12 or 716.13, and
# over [0, 80.0000064] the upper bound printed 80.00001 and "noise" 0.000391 or 0.000346.
PRINTED_BOUND_ROWS = [(278.0, 1680.0, 16, 40, "proline"), (0.0, 80.0000064, 2, 30, None)]


@pytest.mark.parametrize("lower, upper, bins, frac, column", PRINTED_BOUND_ROWS)
def test_histogram_edges_of_bounds_print_alike_in_every_run(tmp_path, lower, upper, bins, frac, column):
    """With bounds the edges print from the bounds: the two ends as given, the inner edges within
    "noise" of the bounds' equal steps, and edges and "noise" the same in every run."""
    if not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    pytest.importorskip("sklearn")
    he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(1024, 15, frac, 20))
    x = wine_column(column) if column else np.random.default_rng(5).uniform(lower, upper, 100)
    settings = {"histogram": {"bins": bins, "lower_bounds": {"x": lower}, "upper_bounds": {"x": upper}}}
    seen = set()
    for _ in range(3):
        data = encrypt_table(he, tmp_path, ["x"], x[:, None])
        res = run(pv.StatisticsCalculator(he, settings), [data], data.get_metadata())["histogram"]["x"]
        printed = [b["min"] for b in res["bins"]] + [res["bins"][-1]["max"]]
        seen.add((tuple(printed), res["edge_zone"]["noise"]))
    assert len(seen) == 1, seen
    printed = np.array(printed)
    assert printed[0] == lower and printed[-1] == upper, printed
    exact = lower + np.arange(bins + 1) * ((upper - lower) / bins)
    assert np.all(np.abs(printed - exact) <= res["edge_zone"]["noise"]), (printed, res["edge_zone"])
    assert [b["samples"] for b in res["bins"]] == np.histogram(x, bins=printed)[0].tolist()


EARLIER_HISTOGRAM = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "statistics" / "histogram_output_earlier"


def test_a_histogram_output_an_earlier_build_saved_loads_and_counts_as_numpy():
    """tests/fixtures/statistics/histogram_output_earlier (its generate.py): an earlier build saved the
    zones without the bounds the edges now print from; such an output loads, prints its edges from their
    decryption, and counts as numpy (a form read as holding bounds took the next column's zone for them)."""
    he = pv.load_he_context_from_file(str(EARLIER_HISTOGRAM / "context.bin"))
    out = pv.load_statistic_output_from_file(he, str(EARLIER_HISTOGRAM / "output.bin")).decrypt_decode()["histogram"]
    rows = np.loadtxt(EARLIER_HISTOGRAM / "rows.csv", delimiter=",", skiprows=1)
    for c, name in enumerate(["a", "b"]):
        bins = out[name]["bins"]
        edges = [bins[0]["min"]] + [b["max"] for b in bins]
        assert [b["samples"] for b in bins] == np.histogram(rows[:, c], bins=edges)[0].tolist(), (name, bins)
    assert [out["a"]["bins"][0]["min"], out["a"]["bins"][-1]["max"]] == [1.0, 10.0]
