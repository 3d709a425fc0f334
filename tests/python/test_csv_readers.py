"""CSV files as spreadsheet tools and users write them, through each CSV reader of the package: the
analysis data, the encrypted table and the k-means centroids (and, for the bound of a line, the
AML transactions and the record-linkage records and nicknames). A file reads as its author meant
(CR LF line ends, a UTF-8 byte-order mark), or is refused at load: a cell that is not a number and
nothing else with its line and column, a column named twice or a name that is not UTF-8 with the
name and its position. Every case was read otherwise before: "y\\r" and "\\ufeffx" names whose
settings were dropped, "2abc" read as 2, a semicolon-separated file collapsed to its first column,
the first of two columns of one name lost, and a name that failed only when decoded."""
import numpy as np
import pytest

import pyorvane as pv
from conftest import under_memory_limit

BOM = "\ufeff"
LATIN1_NAME = "x,gr\xf6\xdfe\n1,2\n".encode("latin-1")
LATIN1_REFUSAL = 'line 1, column 2: the column name "gr\\xf6\\xdfe" is not valid UTF-8'
# A number beyond a double was refused with a bare "out of range"; one below its smallest magnitude
# reads as 0, as numpy and pandas read it.
OVERFLOW_REFUSAL = ('the cell "1e400" is out of range: a number here is read as a double, which holds magnitudes '
                    "up to 1.7976931348623157e+308; scale the column down (write it in a larger unit)")
EMPTY_NAME = "the column name is empty; name every column in the header"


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
     (RuntimeError, 'Illegal CSV file: line 1: the header names the column "x" twice (columns 1 and 3)')),
    ("latin1_name", LATIN1_NAME, (RuntimeError, "Illegal CSV file: " + LATIN1_REFUSAL)),
    # A file without a header lost its first row to the column names; a name the saved analysis
    # data could not load back was read and saved; a non-finite cell was named from 0 after the
    # header; a cell was echoed whole.
    ("header_of_numbers", "1,2\n3,4\n",
     (RuntimeError, 'Illegal CSV file: the header line (line 1) holds only numbers ("1", ...), as a row of data '
                    "does: the first line must name the columns. For a file without a header, add a first line "
                    "naming the columns, or read the file without a header (with_header=False), which names them "
                    "COL_0, COL_1 and so on")),
    ("long_name", "x," + "n" * 1025 + "\n1,2\n",
     (RuntimeError, 'Illegal CSV file: line 1, column 2: the column name "' + "n" * 40 + '... (1025 bytes)" is '
                    "longer than 1024 bytes, the most a saved column name holds; shorten it")),
    ("non_finite", "x,y\n1,2\n3,nan\n",
     (RuntimeError, "Illegal CSV file: line 3, column 2: the value nan is not a finite number; AnalysisDataPlain "
                    "reads finite numbers only: remove the row or replace the value (a missing one, for example, "
                    "by its column's mean), then read the file again")),
    ("megabyte_cell", "x,y\n1," + "9" * 1000000 + "z\n",
     (RuntimeError, 'Illegal CSV file: line 2, column 2: the cell "' + "9" * 40 + '... (1000001 bytes)" is not a '
                    "number")),
    # A row longer than the header had no fix; an empty name was read as a column named ""; a
    # header without rows said "could not read any row, file must start with a valid row of values".
    ("too_many_cells", "x,y,z\n1,2,3\n4,5,6,7\n",
     (RuntimeError, "Illegal CSV file: line 3 holds 4 cells, while the header (line 1) names 3 columns; write one cell "
                    "per column: remove the extra cells, or add their columns to the header")),
    ("too_few_cells", "x,y,z\n1,2,3\n4,5\n",
     (RuntimeError, "Illegal CSV file: line 3 holds 2 cells, while the header (line 1) names 3 columns; write one cell "
                    "per column: fill in the missing values (for example with their column's mean) or remove the "
                    "row")),
    ("short_row_trailing_comma", "x,y,z\n1,2,3\n4,5,\n",
     (RuntimeError, "Illegal CSV file: line 3 holds 2 cells, while the header (line 1) names 3 columns; a ',' at the "
                    "end of a line opens no cell: write the missing value (for example its column's mean) or remove "
                    "the row")),
    ("trailing_comma_opens_no_cell", "x,y,\n1,2,\n3,4\n", ["x", "y"]),
    ("empty_name", "a,,c\n1,2,3\n",
     (RuntimeError, "Illegal CSV file: line 1, column 2: the column name is empty; name every column in the header")),
    ("header_only", "x,y,z\n",
     (RuntimeError, "Illegal CSV file: the file holds the header (line 1) and no row of values: add the rows of "
                    "data under the header")),
    ("header_and_blank_lines", "x,y,z\n\n\n",
     (RuntimeError, "Illegal CSV file: the file holds the header (line 1) and no row of values: add the rows of "
                    "data under the header")),
    # A name of blanks only was read as a column named " ".
    ("blank_name", "a, \t,c\n1,2,3\n", (RuntimeError, "Illegal CSV file: line 1, column 2: " + EMPTY_NAME)),
    ("overflow", "x,y\n1,2\n3,1e400\n", (RuntimeError, "Illegal CSV file: line 3, column 2: " + OVERFLOW_REFUSAL)),
    ("underflow", "x,y\n1,1e-400\n", ["x", "y"]),
]


@pytest.mark.parametrize("content, expected", [c[1:] for c in ANALYSIS_CASES], ids=[c[0] for c in ANALYSIS_CASES])
def test_analysis_data(tmp_path, content, expected):
    path = write(tmp_path, content)
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as err:
            pv.AnalysisDataPlain(path)
        assert expected[1] in str(err.value)
        assert len(str(err.value)) < 500 and ".cpp" not in str(err.value)
    else:
        assert pv.AnalysisDataPlain(path).get_column_names() == expected


# (case, file content, {column: its values} read, or the exception type and a part of its message)
TABLE_CASES = [
    ("crlf", "x:NUM,y:NUM\r\n1,2\r\n3,4.5\r\n\r\n", {"x": [1, 3], "y": [2, 4.5]}),
    ("byte_order_mark", BOM + "x:NUM,y:NUM\n1,2\n", {"x": [1], "y": [2]}),
    ("quoted", '"x:NUM","y:NUM"\r\n"1","2"\r\n', {"x": [1], "y": [2]}),
    ("trailing_text", "x:NUM,y:NUM\n1,2\n3,2abc\n",
     (ValueError, 'Illegal CSV file: line 3, column 2: the cell "2abc" is not a number')),
    ("semicolons", "x:NUM\n1;10\n",
     (ValueError, "Illegal CSV file: line 2, column 1: the cell \"1;10\" is not a number (cells are separated by "
                  "',')")),
    ("named_twice", "x:NUM,y:NUM,x:HYBRID_BITWISE;4\n1,2,3\n",
     (RuntimeError, 'Illegal CSV file: line 1: the header names the column "x" twice (columns 1 and 3)')),
    ("latin1_name", "x:NUM,gr\xf6\xdfe:NUM\n1,2\n".encode("latin-1"), (RuntimeError, LATIN1_REFUSAL)),
    ("empty", "", (RuntimeError, "Illegal CSV file: the header line is missing (the input is empty)")),
    # Refused as the CSV reader refuses (these were assertions naming a source file, or a first row
    # taken for the header), with the cell cut short.
    ("header_of_numbers", "1,2\n3,4\n",
     (RuntimeError, 'Illegal CSV file: the header line (line 1) holds only numbers ("1", ...), as a row of data '
                    "does: the first line must name the columns. For a file without a header, add a first line "
                    'that names the columns: declare each column as "name:NUM" or "name:HYBRID_BITWISE;<bits>".')),
    ("untyped_header", "x:NUM,y\n1,2\n",
     (RuntimeError, 'Illegal CSV file: line 1, column 2: the header cell "y" names no type; declare each column as '
                    '"name:NUM" or "name:HYBRID_BITWISE;<bits>"')),
    ("bitwise_fraction", "x:NUM,b:HYBRID_BITWISE;4\n1,3.7\n",
     (ValueError, 'Illegal CSV file: line 2, column 2: the cell "3.7" is not an integer, which the HYBRID_BITWISE '
                  "column b holds (digits with an optional sign, without blanks or a fraction)")),
    ("bitwise_blank", "x:NUM,b:HYBRID_BITWISE;4\n1,2\n1, 5\n",
     (ValueError, 'Illegal CSV file: line 3, column 2: the cell " 5" is not an integer')),
    ("bitwise_signs", "x:NUM,b:HYBRID_BITWISE;4\n1,-3\n2,+5\n", {"x": [1, 2]}),
    ("too_many_cells", "x:NUM,y:NUM\n1,2\n3,4,5\n",
     (ValueError, "Illegal CSV file: line 3 holds 3 cells, while the header (line 1) declares 2 columns; write one "
                  "cell per column: remove the extra cells, or add their columns to the header")),
    ("too_few_cells", "x:NUM,y:NUM,z:NUM\n1,2,3\n3,4\n",
     (ValueError, "Illegal CSV file: line 3 holds 2 cells, while the header (line 1) declares 3 columns; write one "
                  "cell per column: fill in the missing values (for example with their column's mean) or remove the "
                  "row")),
    ("empty_name", "a:NUM,:NUM,c:NUM\n1,2,3\n",
     (RuntimeError, "Illegal CSV file: line 1, column 2: the column name is empty; name every column in the header")),
    ("megabyte_cell", "x:NUM\n" + "x" * 1000000 + "\n",
     (ValueError, 'Illegal CSV file: line 2, column 1: the cell "' + "x" * 40 + '... (1000000 bytes)" is not a '
                  "number")),
    # A name of blanks only was read as a column named " "; a header without rows gave a table of no
    # rows whose every query then refused.
    ("blank_name", "a:NUM, :NUM\n1,2\n", (RuntimeError, "Illegal CSV file: line 1, column 2: " + EMPTY_NAME)),
    ("header_only", "x:NUM,b:HYBRID_BITWISE;4\n",
     (RuntimeError, "Illegal CSV file: the file holds the header (line 1) and no row of values: add the rows of "
                    "data under the header")),
    ("header_and_blank_lines", "x:NUM\r\n\r\n\n",
     (RuntimeError, "Illegal CSV file: the file holds the header (line 1) and no row of values: add the rows of "
                    "data under the header")),
    ("overflow", "x:NUM,y:NUM\n1,-1e400\n",
     (ValueError, "Illegal CSV file: line 2, column 2: " + OVERFLOW_REFUSAL.replace('"1e400"', '"-1e400"'))),
    ("underflow", "x:NUM\n1e-400\n-1e-400\n2.5\n", {"x": [0, 0, 2.5]}),
]


@pytest.mark.parametrize("content, expected", [c[1:] for c in TABLE_CASES], ids=[c[0] for c in TABLE_CASES])
def test_table(he, tmp_path, content, expected):
    path = write(tmp_path, content)
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as err:
            pv.Table(he, path)
        assert expected[1] in str(err.value)
        assert len(str(err.value)) < 500 and ".cpp" not in str(err.value)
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
    ("uneven_rows", "0,0\n10,10,10\n",
     (RuntimeError, "Illegal CSV file: all rows must have the same number of columns: line 2 holds 3 values, line 1 "
                    "holds 2; give every row as many values as the first")),
    ("semicolons", "0;0\n10;10\n",
     (RuntimeError, "Illegal CSV file: line 1, column 1: the cell \"0;0\" is not a number (cells are separated by "
                    "',')")),
    ("overflow", "0,0\n1e400,10\n", (RuntimeError, "Illegal CSV file: line 2, column 1: " + OVERFLOW_REFUSAL)),
    ("underflow", "0,1e-400\n10,10\n", [[0, 0], [10, 10]]),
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


# Every CSV reader, given a file whose first line passes the 64 MiB a line may hold, refuses it
# naming the line, without reading on: the file is 1 GiB of NUL bytes (sparse), the reader runs in
# a child process whose address space is bounded far below that. Such a line used to be read whole
# (2 GiB of NULs took 58 s and ended in MemoryError). The record-linkage nicknames file is bounded
# at 16 MiB, below a line's bound: its cells are bounded at 1 MiB.
LONG_LINE_REFUSAL = "Illegal CSV file: line 1 is longer than 64 MiB (67108864 bytes), the most a line may hold"
LONG_LINE_BYTES = 1 << 30
# Room for the interpreter, the module and the reader's bounded line, far below the file.
ADDRESS_SPACE_HEADROOM = 640 << 20
LONG_LINE_READERS = {
    "analysis_data": "pv.AnalysisDataPlain(path)",
    "table": "pv.Table(pv.HeContext.create('Mockup_Mockup', pv.HeConfigRequirement.insecure(8, 2, 40, 10)), path)",
    "kmeans_centroids": "pv.KMeansPlain().init_from_files(pv.PlainModelHyperParams(), [path])",
    "aml_transactions": "pv.AmlPlain().init_from_files(aml_hyper_params(), [path])",
    "record_linkage_records": "pv.RecordLinkageManager(records_config()).init_records_from_file(path, -1)",
}
LONG_LINE_WORKER = """
import os, resource, sys, time
import pyorvane as pv

def aml_hyper_params():
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.aml_delta = 0.5
    hp.aml_iterations = 1
    hp.num_accounts = 5
    return hp

def records_config():
    config = pv.RecordLinkageConfig()
    config.set_records_fields(["first", "last", "city", "year"], "first")
    config.set_num_bands_and_size_bands(16, 4)
    return config

path = sys.argv[1]
with open("/proc/self/status") as status:
    size = next(int(l.split()[1]) << 10 for l in status if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + int(sys.argv[3]), resource.RLIM_INFINITY))
try:
    %s
    print("read")
except Exception as e:
    print(type(e).__name__ + ": " + str(e)[:500])
"""


@pytest.fixture(scope="module")
def long_line_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("long_line") / "long.csv"
    with open(path, "wb") as f:
        f.truncate(LONG_LINE_BYTES)
    return str(path)


def run_long_line_worker(call, path, env=None):
    import subprocess
    import sys
    code = LONG_LINE_WORKER % call
    # The timeout only bounds a hang; the refusal takes about a second.
    done = subprocess.run([sys.executable, "-c", code, path, "", str(ADDRESS_SPACE_HEADROOM)], capture_output=True,
                          text=True, timeout=120, env=env)
    return done.stdout.strip() + done.stderr.strip()[-2000:]


@under_memory_limit
@pytest.mark.parametrize("reader", sorted(LONG_LINE_READERS))
def test_a_line_beyond_its_bound_is_refused_naming_it(reader, long_line_file, monkeypatch):
    import os
    import pathlib
    env = dict(os.environ, ORVANE_RESOURCES_DIR=str(pathlib.Path(__file__).resolve().parents[2] / "resources"))
    assert run_long_line_worker(LONG_LINE_READERS[reader], long_line_file, env) == (
        "RuntimeError: " + long_line_file + ": " + LONG_LINE_REFUSAL)


@under_memory_limit
def test_a_nickname_cell_beyond_its_bound_is_refused_naming_it(tmp_path):
    import os
    (tmp_path / "er").mkdir()
    (tmp_path / "er" / "nick_to_name.csv").write_bytes(b"nickname,name\nbob," + b"r" * (2 << 20) + b"\n")
    env = dict(os.environ, ORVANE_RESOURCES_DIR=str(tmp_path))
    assert run_long_line_worker("pv.RecordLinkageManager(records_config())", "", env) == (
        "RuntimeError: " + str(tmp_path / "er" / "nick_to_name.csv") + ': Illegal CSV file: line 2, column 2: the cell "' +
        "r" * 40 +
        '... (2097152 bytes)" is longer than 1 MiB (1048576 bytes), the most a cell may hold')


# Every refusal of every CSV reader names the file, the line and the column (from 1) and the
# reason, and a quoted cell shows its control characters as \xNN: before, no reader named the file,
# a NUL in a cell cut the message short, an escape sequence reached the terminal raw, a header
# "x\0" was read as a column of that name, and the table named its cells by column name.
CONTROL_CELL = "a\0b\x1b[2J\\"
CONTROL_SHOWN = "a\\x00b\\x1b[2J\\\\"
MEGABYTE_CELL = "9" * (1 << 20) + "1"
MEGABYTE_REFUSAL = ('the cell "' + "9" * 40 + '... (1048577 bytes)" is longer than 1 MiB (1048576 bytes), the most a '
                    "cell may hold")


def aml_hyper_params():
    hp = pv.PlainModelHyperParams()
    hp.trainable = True
    hp.aml_delta = 0.5
    hp.aml_iterations = 1
    hp.num_accounts = 5
    return hp


def records_manager():
    config = pv.RecordLinkageConfig()
    config.set_records_fields(["first", "last", "city", "year"], "first")
    config.set_num_bands_and_size_bands(16, 4)
    return pv.RecordLinkageManager(config)


# reader: (how it reads a path, its header line, a row of numbers, the column of the row's last cell)
MESSAGE_READERS = {
    "analysis_data": (lambda he, path: pv.AnalysisDataPlain(path), "x,y\n", "1,2", 2),
    "table": (lambda he, path: pv.Table(he, path), "x:NUM,y:NUM\n", "1,2", 2),
    "kmeans_centroids": (lambda he, path: pv.KMeansPlain().init_from_files(pv.PlainModelHyperParams(), [path]), "",
                         "1,2", 2),
    "aml_transactions": (lambda he, path: pv.AmlPlain().init_from_files(aml_hyper_params(), [path]), "", "0,1,2", 3),
    "record_linkage_records": (lambda he, path: records_manager().init_records_from_file(path, -1), "", "a,b,c,1",
                               4),
}
# case: (the lines after the header: ROW a row of numbers, LAST the row with its last cell
# replaced by control characters, BIG by a cell beyond the bound, "" a blank line; the line refused,
# counted without the header; what the message says after the line (and the column); the readers)
NUMERIC = [r for r in sorted(MESSAGE_READERS) if r != "record_linkage_records"]
MESSAGE_CASES = [
    ("control_characters", ["ROW", "LAST"], 2, f'the cell "{CONTROL_SHOWN}" is not a number', NUMERIC),
    ("cell_bound", ["ROW", "ROW", "BIG"], 3, MEGABYTE_REFUSAL, sorted(MESSAGE_READERS)),
    ("blank_before_a_row", ["ROW", "", "ROW"], 2, None, NUMERIC),
]
MESSAGE_ROWS = [(reader,) + case[1:4] for case in MESSAGE_CASES for reader in case[4]]


@pytest.mark.usefixtures("cost_file")  # the record-linkage manager reads its nicknames there
@pytest.mark.parametrize("reader, lines, line, reason", MESSAGE_ROWS,
                         ids=[f"{r}-{c[0]}" for c in MESSAGE_CASES for r in c[4]])
def test_every_refusal_names_the_file_line_and_column(he, tmp_path, reader, lines, line, reason):
    read, header, row, last = MESSAGE_READERS[reader]
    cut = row.rsplit(",", 1)[0]
    text = {"ROW": row, "LAST": cut + "," + CONTROL_CELL, "BIG": cut + "," + MEGABYTE_CELL, "": ""}
    path = write(tmp_path, header + "".join(text[kind] + "\n" for kind in lines))
    line += 1 if header else 0
    with pytest.raises((RuntimeError, ValueError)) as err:
        read(he, path)
    if reason is None:
        assert str(err.value) == f"{path}: Illegal CSV file: line {line} is blank; blank lines may only end the file"
    else:
        assert str(err.value) == f"{path}: Illegal CSV file: line {line}, column {last}: {reason}"


# A header name holding a control character is refused, naming it escaped (a NUL cut it short).
@pytest.mark.parametrize("reader, header", [("analysis_data", "x{},y\n1,2\n"), ("table", "x{}:NUM,y:NUM\n1,2\n")])
@pytest.mark.parametrize("control, shown", [("\0", "\\x00"), ("\t", "\\x09"), ("\x1b", "\\x1b"), ("\x85", "\\xc2\\x85")])
def test_a_name_holding_a_control_character_is_refused(he, tmp_path, reader, header, control, shown):
    path = write(tmp_path, header.format(control))
    with pytest.raises(RuntimeError) as err:
        MESSAGE_READERS[reader][0](he, path)
    assert str(err.value) == (f'{path}: Illegal CSV file: line 1, column 1: the column name "x{shown}" holds a control '
                              "character; remove it")
