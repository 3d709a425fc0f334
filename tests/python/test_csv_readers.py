"""CSV files as spreadsheet tools and users write them, through each CSV reader of the package: the
analysis data, the encrypted table and the k-means centroids. A file reads as its author meant
(CR LF line ends, a UTF-8 byte-order mark), or is refused at load: a cell that is not a number and
nothing else with its line and column, a column named twice or a name that is not UTF-8 with the
name and its position. Every case was read otherwise before: "y\\r" and "\\ufeffx" names whose
settings were dropped, "2abc" read as 2, a semicolon-separated file collapsed to its first column,
the first of two columns of one name lost, and a name that failed only when decoded."""
import numpy as np
import pytest

import pyorvane as pv

BOM = "\ufeff"
LATIN1_NAME = "x,gr\xf6\xdfe\n1,2\n".encode("latin-1")
LATIN1_REFUSAL = 'the name of column 2 is not valid UTF-8: "gr\\xf6\\xdfe"'


def write(tmp_path, content):
    path = tmp_path / "data.csv"
    path.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
    return str(path)


@pytest.fixture(scope="module")
def he():
    return pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(8, 6, 40, 10))


# (case, file content, column names read, or the exception type and a part of its message)
ANALYSIS_CASES = [
    ("crlf", "x,y\r\n1,2\r\n3,4\r\n", ["x", "y"]),
    ("byte_order_mark", BOM + "x,y\n1,2\n", ["x", "y"]),
    ("byte_order_mark_and_crlf", BOM + "x,y\r\n1,2\r\n\r\n", ["x", "y"]),
    ("utf8_names", "x,gr\xf6\xdfe\n1,2\n", ["x", "gr\xf6\xdfe"]),
    ("trailing_text", "x,y\n1,2\n3,2abc\n",
     (RuntimeError, 'Illegal CSV file: line 3, column 2: the cell "2abc" is not a number')),
    ("semicolons", "x;y\n1;10\n2;20\n",
     (RuntimeError, "Illegal CSV file: line 2, column 1: the cell \"1;10\" is not a number (cells are separated "
                    "by ',')")),
    ("named_twice", "x,y,x\n1,2,3\n",
     (RuntimeError, 'Illegal CSV file: the header names the column "x" twice (columns 1 and 3)')),
    ("latin1_name", LATIN1_NAME, (RuntimeError, "Illegal CSV file: " + LATIN1_REFUSAL)),
]


@pytest.mark.parametrize("content, expected", [c[1:] for c in ANALYSIS_CASES], ids=[c[0] for c in ANALYSIS_CASES])
def test_analysis_data(tmp_path, content, expected):
    path = write(tmp_path, content)
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as err:
            pv.AnalysisDataPlain(path)
        assert expected[1] in str(err.value)
    else:
        assert pv.AnalysisDataPlain(path).get_column_names() == expected


# (case, file content, {column: its values} read, or the exception type and a part of its message)
TABLE_CASES = [
    ("crlf", "x:NUM,y:NUM\r\n1,2\r\n3,4.5\r\n\r\n", {"x": [1, 3], "y": [2, 4.5]}),
    ("byte_order_mark", BOM + "x:NUM,y:NUM\n1,2\n", {"x": [1], "y": [2]}),
    ("quoted", '"x:NUM","y:NUM"\r\n"1","2"\r\n', {"x": [1], "y": [2]}),
    ("trailing_text", "x:NUM,y:NUM\n1,2\n3,2abc\n",
     (ValueError, "Table - the cell '2abc' is not a number (line 3, column 'y')")),
    ("semicolons", "x:NUM\n1;10\n", (ValueError, "Table - the cell '1;10' is not a number (line 2, column 'x')")),
    ("named_twice", "x:NUM,y:NUM,x:HYBRID_BITWISE;4\n1,2,3\n",
     (RuntimeError, 'Illegal CSV file: the header names the column "x" twice (columns 1 and 3)')),
    ("latin1_name", "x:NUM,gr\xf6\xdfe:NUM\n1,2\n".encode("latin-1"), (RuntimeError, LATIN1_REFUSAL)),
    ("empty", "", (RuntimeError, "Illegal CSV file: the header line is missing (the input is empty)")),
]


@pytest.mark.parametrize("content, expected", [c[1:] for c in TABLE_CASES], ids=[c[0] for c in TABLE_CASES])
def test_table(he, tmp_path, content, expected):
    path = write(tmp_path, content)
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as err:
            pv.Table(he, path)
        assert expected[1] in str(err.value)
        return
    table = pv.Table(he, path)
    assert table.get_num_of_rows() == len(next(iter(expected.values())))
    for column, values in expected.items():
        assert table.post_process_sum_query(table.sum_query(column)) == pytest.approx(np.sum(values), abs=1e-9)


SAMPLES = np.array([[1.0, 1.0], [9.0, 12.0], [0.0, 11.0], [8.0, -1.0]])

# (case, centroid file content, centroids read, or the exception type and a part of its message)
KMEANS_CASES = [
    ("byte_order_mark", BOM + "0,0\n10,10\n", [[0, 0], [10, 10]]),
    ("byte_order_mark_and_crlf", BOM + "0,0\r\n10,10\r\n0,10\r\n\r\n", [[0, 0], [10, 10], [0, 10]]),
    ("trailing_text", "0,0\n10,2abc\n",
     (RuntimeError, 'Illegal CSV file: line 2, column 2: the cell "2abc" is not a number')),
    ("inner_blank", "0,0\n1 0,10\n", (RuntimeError, 'Illegal CSV file: line 2, column 1: the cell "1 0" is not a number')),
    ("semicolons", "0;0\n10;10\n",
     (RuntimeError, "Illegal CSV file: line 1, column 1: the cell \"0;0\" is not a number (cells are separated by "
                    "',')")),
]


@pytest.mark.parametrize("content, expected", [c[1:] for c in KMEANS_CASES], ids=[c[0] for c in KMEANS_CASES])
def test_kmeans_centroids(tmp_path, content, expected):
    path = write(tmp_path, content)
    plain = pv.KMeansPlain()
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as err:
            plain.init_from_files(pv.PlainModelHyperParams(), [path])
        assert expected[1] in str(err.value)
        return
    plain.init_from_files(pv.PlainModelHyperParams(), [path])
    centroids = np.array(expected, dtype=float)
    (labels,) = plain.predict([SAMPLES])
    reference = ((SAMPLES[:, None, :] - centroids[None, :, :]) ** 2).sum(axis=2).argmin(axis=1)
    np.testing.assert_array_equal(labels[0], reference)
