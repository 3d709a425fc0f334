"""The encrypted table from Python: typed CSV files, conditional aggregate queries against an
in-memory sqlite3 database and numpy, fields and their saved bytes, the list and enumeration
classes, and the refusals."""
import gc
import math
import re
import sqlite3
import types

import numpy as np
import pytest

import pyorvane as pv
from checked_forms import content, sealed

CT = pv.ComparisonType
CONDITIONS = {CT.IS_EQUAL: "=", CT.IS_GREATER: ">", CT.IS_SMALLER: "<",
              CT.IS_GREATER_EQUAL: ">=", CT.IS_SMALLER_EQUAL: "<="}
COLUMNS = "id:NUM,age:HYBRID_BITWISE;8,score:NUM,delta:HYBRID_BITWISE;6"


def fixture_rows(n=19, seed=5):
    """Seeded rows (id, age, score, delta): ages 0 to 100, deltas -32 to 31 (both ends present),
    scores multiples of 1/8."""
    rng = np.random.default_rng(seed)
    rows = [(float(i + 1), int(rng.integers(0, 101)), float(rng.integers(-32, 96)) / 8,
             int(rng.integers(-32, 32))) for i in range(n)]
    rows[1] = rows[1][:3] + (-32,)
    rows[2] = rows[2][:3] + (31,)
    return rows


def write_csv(path, rows, header=COLUMNS):
    with open(path, "w", newline="") as f:
        f.write(header + "\n")
        for r in rows:
            f.write(",".join(str(v) for v in r) + "\n")
    return str(path)


@pytest.fixture
def he():
    return pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(8, 14, 40, 10))


@pytest.fixture
def rows():
    return fixture_rows()


@pytest.fixture
def csv_file(tmp_path, rows):
    return write_csv(tmp_path / "table.csv", rows)


@pytest.fixture
def db(rows):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (id REAL, age INTEGER, score REAL, delta INTEGER)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", rows)
    yield con
    con.close()


def reference(db, col, ct, value):
    """COUNT, SUM, AVG, SUM of squares and the population deviation of score where col ct value."""
    count, total, avg, squares = db.execute(
        f"SELECT COUNT(*), SUM(score), AVG(score), SUM(score * score) FROM t WHERE {col} {CONDITIONS[ct]} ?",
        (value,)).fetchone()
    scores = np.array([r[0] for r in db.execute(f"SELECT score FROM t WHERE {col} {CONDITIONS[ct]} ?", (value,))])
    return count, total or 0.0, avg, squares or 0.0, float(np.std(scores)) if count else None


@pytest.mark.parametrize("one_slot_res", [False, True])
@pytest.mark.parametrize("col,value", [("age", 40), ("age", 127), ("age", -5), ("delta", -32), ("delta", 31),
                                       ("delta", -7), ("delta", 0)])
def test_conditional_queries_match_sqlite(he, csv_file, db, one_slot_res, col, value):
    t = pv.Table(he, csv_file, one_slot_res)
    v = t.create_compare_value(value, col, value < 0)
    for ct in CONDITIONS:
        count, total, avg, squares, std = reference(db, col, ct, value)
        got = t.post_process_count_query(t.count_query(col, v, ct))
        assert type(got) is int and got == count, ct
        assert t.post_process_sum_query(t.sum_query("score", col, v, ct)) == pytest.approx(total, abs=1e-9)
        assert t.post_process_sum_squares_query(t.sum_squares_query("score", col, v, ct)) == \
            pytest.approx(squares, abs=1e-9)
        average = t.post_process_average_query(t.average_query("score", col, v, ct))
        deviation = t.post_process_std_dev_query(t.standard_deviation_query("score", col, v, ct))
        if count:
            assert average == pytest.approx(avg, abs=1e-9)
            assert deviation == pytest.approx(std, abs=1e-9)
        else:
            assert math.isnan(average) and math.isnan(deviation)


def test_queries_over_all_rows(he, csv_file, rows):
    scores = np.array([r[2] for r in rows])
    for one_slot_res in (False, True):
        t = pv.Table(he, csv_file, one_slot_res=one_slot_res)
        assert t.get_num_of_rows() == 19
        assert t.post_process_sum_query(t.sum_query("score")) == pytest.approx(scores.sum(), abs=1e-9)
        assert t.post_process_sum_squares_query(t.sum_squares_query("score")) == \
            pytest.approx((scores ** 2).sum(), abs=1e-9)
        avg = t.average_query("score")
        assert isinstance(avg, tuple) and avg[1] == 19
        assert t.post_process_average_query(avg) == pytest.approx(scores.mean(), abs=1e-12)
        sd = t.standard_deviation_query("score")
        assert isinstance(sd[0], pv.FieldVector) and len(sd[0]) == 2 and sd[1] == 19
        assert t.post_process_std_dev_query(sd) == pytest.approx(np.std(scores), abs=1e-12)
        # The pair forms accept any two-item sequence.
        assert t.post_process_average_query([avg[0], 19]) == pytest.approx(scores.mean(), abs=1e-12)
        assert math.isnan(t.post_process_average_query((avg[0], 0)))
        assert math.isnan(t.post_process_std_dev_query((sd[0], 0)))


def test_indicators_and_products(he, csv_file, rows):
    t = pv.Table(he, csv_file)
    v = t.create_compare_value(-3, "delta", is_signed=True)
    ind = t.create_indicators_for_col("delta", v, CT.IS_SMALLER_EQUAL)
    assert isinstance(ind, list) and len(ind) == 3 and all(isinstance(f, pv.Field) for f in ind)
    prod = t.mult_indicators("score", ind)
    assert isinstance(prod, list) and len(prod) == 3
    # Each product saves like a field of one tile with the batch mask.
    masked = t.create_indicators_for_col("delta", v, CT.IS_GREATER_EQUAL, mult_by_mask=True)
    assert len(masked) == 3
    total = t.sum_query("score", "delta", v, CT.IS_SMALLER_EQUAL)
    expected = sum(r[2] for r in rows if r[3] <= -3)
    assert t.post_process_sum_query(total) == pytest.approx(expected, abs=1e-12)
    with pytest.raises(RuntimeError, match="Incompatible number of rows"):
        t.mult_indicators("score", ind[:2])
    with pytest.raises(RuntimeError, match="column name does not exist in map"):
        t.create_indicators_for_col("nope", v, CT.IS_EQUAL)
    with pytest.raises(RuntimeError, match="no column with name nope"):
        t.mult_indicators("nope", ind)


def test_enumerations():
    for enum, names in ((pv.FieldType, ["HYBRID_BITWISE", "NUM", "INDICATORS", "MASK"]),
                        (pv.ComparisonType, list(n.name for n in CONDITIONS))):
        for number, name in enumerate(names):
            member = getattr(enum, name)
            assert member == number and int(member) == number and member.value == number
            assert enum(number) == member and enum.__members__[name] == member
            assert not hasattr(pv, name)


def test_field_bytes_and_files(he, csv_file, tmp_path):
    t = pv.Table(he, csv_file)
    value = t.create_compare_value(3, 8)
    result = t.count_query("age", value, CT.IS_GREATER)
    for field in (value, result):
        buf = field.save_to_buffer()
        path = str(tmp_path / "field.bin")
        written = field.save_to_file(path)
        assert written == len(buf)
        with open(path, "rb") as f:
            assert f.read() == buf
        copy = pv.Field(he)
        assert copy.load_from_file(path) == len(buf)
        assert copy.save_to_buffer() == buf
        again = pv.Field(he)
        again.load_from_buffer(buf)
        assert again.save_to_buffer() == buf
    assert content(value.save_to_buffer())[-1] == 1  # no mask
    assert content(result.save_to_buffer())[-1] == 1  # the mask's own flag ends the content
    # A loaded result post-processes like the original.
    loaded = pv.Field(he)
    loaded.load_from_buffer(result.save_to_buffer())
    assert t.post_process_count_query(loaded) == t.post_process_count_query(result)
    # A never-loaded field is an empty NUM field.
    assert content(pv.Field(he).save_to_buffer()) == bytes(8) + (1).to_bytes(4, "little") + b"\x01"


def test_field_refusals(he, tmp_path):
    t = pv.Table(he)
    buf = t.create_compare_value(1, 4).save_to_buffer()
    with pytest.raises(TypeError):
        pv.Field(he).load_from_buffer(bytearray(buf))
    other = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(8, 14, 40, 10))
    with pytest.raises(RuntimeError, match="mismatching contexts"):
        pv.Field(other).load_from_buffer(buf)
    f = pv.Field(he)
    for cut in (1, 2, len(buf) - 20):
        with pytest.raises(RuntimeError, match="truncated|end of stream"):
            f.load_from_buffer(buf[:-cut])
    with pytest.raises(RuntimeError, match="larger than the specified maximum"):
        f.load_from_buffer(sealed((100001).to_bytes(8, "little")))
    with pytest.raises(RuntimeError, match="Failed to open file"):
        f.load_from_file(str(tmp_path / "missing.bin"))
    assert f.save_to_buffer() == pv.Field(he).save_to_buffer(), "failed loads leave the field empty"


def test_field_vector(he, csv_file):
    t = pv.Table(he, csv_file)
    v = t.create_compare_value(50, "age")
    res = t.standard_deviation_query("score", "age", v, CT.IS_SMALLER)
    want = t.post_process_std_dev_query(res)
    first, last = res[0], res[-1]
    items = list(res)
    # Elements stay valid after the list changes.
    res.append(pv.Field(he))
    res.extend(res)
    del res[0]
    res.clear()
    gc.collect()
    assert t.post_process_sum_query(first) == pytest.approx(t.post_process_sum_query(items[0]))
    rebuilt = pv.FieldVector(items)
    assert len(rebuilt) == 3 and bool(rebuilt) and not bool(res)
    assert t.post_process_std_dev_query(rebuilt) == want
    assert t.post_process_count_query(last) == t.post_process_count_query(rebuilt[2])
    assert len(rebuilt[0:2]) == 2 and isinstance(rebuilt[0:2], pv.FieldVector)
    # A Python list is not a FieldVector.
    with pytest.raises(TypeError):
        t.post_process_std_dev_query(items)
    with pytest.raises(TypeError):
        pv.FieldVector([1, 2])
    with pytest.raises(IndexError):
        rebuilt[3]
    with pytest.raises(ValueError, match="needs 3 fields"):
        t.post_process_std_dev_query(rebuilt[0:2])
    with pytest.raises(ValueError, match="needs 2 fields"):
        t.post_process_average_query(rebuilt[0:1])


def test_table_basics_and_refusals(he, csv_file, tmp_path):
    empty = pv.Table(he)
    assert empty.get_num_of_rows() == 0 and empty.get_class_name() == "Table"
    assert isinstance(empty, pv.Saveable)
    t = pv.Table(he, csv_file, False, True)
    assert len(t.get_cell_content("age", 0)) == 8 and isinstance(t.get_cell_content("age", 0), pv.CTileVector)
    with pytest.raises(IndexError):
        t.get_cell_content("age", 3)
    with pytest.raises(IndexError):
        t.get_cell_content("age", -1)
    with pytest.raises(RuntimeError, match="no column with name nope"):
        t.get_cell_content("nope", 0)
    with pytest.raises(IndexError, match="map::at:  key not found"):
        t.create_compare_value(1, "nope")
    assert t.create_compare_value(1, "delta").save_to_buffer() != t.create_compare_value(1, 8).save_to_buffer()
    with pytest.raises(ValueError, match="negative"):
        t.create_compare_value(-5, "age")
    with pytest.raises(ValueError, match="outside the 6-bit range"):
        t.create_compare_value(40, "delta")
    with pytest.raises(TypeError):
        t.create_compare_value(1.5, 8)
    v = t.create_compare_value(3, "age")
    with pytest.raises(RuntimeError, match="Incompatable Field types."):
        t.count_query("score", v, CT.IS_EQUAL)
    with pytest.raises(RuntimeError, match="We currently do not support bitwise addition"):
        t.sum_query("age")
    with pytest.raises(RuntimeError, match="no column with name nope"):
        t.sum_query("nope", "age", v, CT.IS_EQUAL)
    # A header without rows gave a table whose every query refused: the load refuses it.
    header_only = write_csv(tmp_path / "header.csv", [], COLUMNS)
    with pytest.raises(RuntimeError) as err:
        pv.Table(he, header_only)
    assert str(err.value) == (header_only + ": Illegal CSV file: the file holds the header (line 1) and no row of "
                              "values: add the rows of data under the header")
    with pytest.raises(RuntimeError, match="Failed to open file " + str(tmp_path / "none.csv")):
        pv.Table(he, str(tmp_path / "none.csv"))
    bad = write_csv(tmp_path / "bad.csv", [(1, 17)], "n:NUM,b:HYBRID_BITWISE;4")
    with pytest.raises(ValueError, match=r"^.*bad\.csv: Illegal CSV file: line 2, column 2: the value 17 is outside"):
        pv.Table(he, bad)
    for cell in ("nan", "inf", "-inf"):
        non_finite = tmp_path / "non_finite.csv"
        non_finite.write_text("n:NUM,b:HYBRID_BITWISE;4\n1,2\n%s,3\n" % cell)
        with pytest.raises(ValueError, match=r"line 3, column 1: the cell \"%s\" is not a finite number$" % cell):
            pv.Table(he, str(non_finite))
    # A file with CR LF line ends reads as its author meant (its header used to be refused).
    crlf = tmp_path / "crlf.csv"
    crlf.write_bytes(b"n:NUM\r\n1\r\n")
    assert pv.Table(he, str(crlf)).get_num_of_rows() == 1


BAD_CALL_COLUMNS = "its columns are a:HYBRID_BITWISE;4, b:NUM."
BAD_CALLS = [
    # (what, call on (table, compare value, other tables), exception, start, fragments)
    ("count by an unknown column", lambda t, v, o: t.count_query("zz", v, CT.IS_EQUAL), RuntimeError,
     "column name does not exist in map: Table.count_query: ",
     ["field_to_compare 'zz' names no column of the table", BAD_CALL_COLUMNS, "Give a HYBRID_BITWISE column: a."]),
    ("indicators of an unknown column", lambda t, v, o: t.create_indicators_for_col("zz", v, CT.IS_EQUAL),
     RuntimeError, "column name does not exist in map: Table.create_indicators_for_col: ",
     ["col_name 'zz' names no column", "Give a HYBRID_BITWISE column: a."]),
    ("count by a NUM column", lambda t, v, o: t.count_query("b", v, CT.IS_GREATER), RuntimeError,
     "Incompatable Field types. Table.count_query: ",
     ["field_to_compare 'b' is a NUM column", "a condition compares a HYBRID_BITWISE column with a compare value",
      "Give a HYBRID_BITWISE column: a."]),
    ("a count as the compare value", lambda t, v, o: t.count_query("a", t.count_query("a", v, CT.IS_EQUAL),
                                                                   CT.IS_EQUAL), RuntimeError,
     "Incompatable Field types. Table.count_query: ", ["compare_value is an INDICATORS field, not a compare value"]),
    ("a compare value of another bit count", lambda t, v, o: t.count_query("a", t.create_compare_value(1, 6),
                                                                           CT.IS_EQUAL), ValueError,
     "Table.count_query: compare_value holds 6 bits and column 'a' 4",
     ["make it with create_compare_value(value, 'a')"]),
    ("a compare value of another context", lambda t, v, o: o.other_context.count_query("a", v, CT.IS_EQUAL), ValueError,
     "Table.count_query: compare_value belongs to another context than the table's",
     ["make it with this table's create_compare_value"]),
    ("a compare value for an unknown column", lambda t, v, o: t.create_compare_value(1, "zz"), IndexError,
     "map::at:  key not found: Table.create_compare_value: ",
     ["column_name 'zz' names no column of the table", BAD_CALL_COLUMNS, "Give a HYBRID_BITWISE column: a."]),
    ("a compare value for a NUM column", lambda t, v, o: t.create_compare_value(1, "b"), IndexError,
     "map::at:  key not found: Table.create_compare_value: ",
     ["column_name 'b' is a NUM column", "Give a HYBRID_BITWISE column: a."]),
    ("a value beyond the column's bits", lambda t, v, o: t.create_compare_value(8, "a"), ValueError,
     "Table.create_compare_value: value_to_seek 8 is outside the 4-bit range of column 'a' (-8..7)",
     ["give a value of 0..7, or -8..7 with is_signed=True"]),
    ("a sum of an unknown column", lambda t, v, o: t.sum_query("zz", "a", v, CT.IS_EQUAL), RuntimeError,
     "no column with name zz: Table.sum_query: ",
     ["field_to_sum 'zz' names no column", BAD_CALL_COLUMNS, "Give a NUM column: b."]),
    ("a sum of a bitwise column", lambda t, v, o: t.sum_query("a", "a", v, CT.IS_EQUAL), RuntimeError,
     "We currently do not support bitwise addition: Table.sum_query: ",
     ["field_to_sum 'a' is a HYBRID_BITWISE column", "Give a NUM column: b."]),
    ("a deviation of a bitwise column", lambda t, v, o: t.standard_deviation_query("a"), RuntimeError,
     "We currently do not support bitwise addition: Table.standard_deviation_query: ",
     ["std_dev_field 'a' is a HYBRID_BITWISE column", "Give a NUM column: b."]),
    ("a cell of an unknown column", lambda t, v, o: t.get_cell_content("zz", 0), RuntimeError,
     "no column with name zz: Table.get_cell_content: ", ["col_name 'zz' names no column", BAD_CALL_COLUMNS]),
    ("a cell beyond the field rows", lambda t, v, o: t.get_cell_content("a", 5), IndexError,
     "vector: Table.get_cell_content: row_num 5 is outside the table's field rows 0..0",
     ["give a field row index from 0 to 0"]),
    ("a cell at a negative row", lambda t, v, o: t.get_cell_content("b", -1), IndexError,
     "vector: Table.get_cell_content: row_num -1 is outside", ["from 0 to 0"]),
    ("a cell of a table without columns", lambda t, v, o: o.no_columns.get_cell_content("a", 0), RuntimeError,
     "no column with name a: Table.get_cell_content: ",
     ["col_name 'a' names no column of the table; the table has no columns.", "load a saved one first"]),
    ("indicators of another number of rows", lambda t, v, o: t.mult_indicators("b", []), RuntimeError,
     "Incompatible number of rows: Table.mult_indicators: ",
     ["indicators holds 0 fields, while the table has 1 field rows", "create_indicators_for_col"]),
    # A compare value was post-processed as a count of 0.
    ("a compare value as a count", lambda t, v, o: t.post_process_count_query(v), ValueError,
     "Table.post_process_count_query: query_res is a HYBRID_BITWISE field",
     ["which no query returns", "give the Field that count_query returned"]),
    ("a compare value as a sum", lambda t, v, o: t.post_process_sum_query(v), ValueError,
     "Table.post_process_sum_query: query_res is a HYBRID_BITWISE field", ["sum_query returned"]),
    ("a compare value as an average's count",
     lambda t, v, o: t.post_process_average_query(pv.FieldVector([t.sum_query("b", "a", v, CT.IS_EQUAL), v])),
     ValueError, "Table.post_process_average_query: query_res[1] is a HYBRID_BITWISE field",
     ["average_query returned"]),
]


@pytest.mark.parametrize("what,call,error,start,fragments", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_bad_calls_name_the_call_the_argument_and_the_fix(tmp_path, what, call, error, start, fragments):
    req = pv.HeConfigRequirement.insecure(256, 8, 40, 10)
    he, other = pv.HeContext.create("Mockup_Mockup", req), pv.HeContext.create("Mockup_Mockup", req)
    path = write_csv(tmp_path / "t.csv", [(1, 2), (3, 4)], "a:HYBRID_BITWISE;4,b:NUM")
    t = pv.Table(he, path)
    others = types.SimpleNamespace(other_context=pv.Table(other, path), no_columns=pv.Table(he))
    with pytest.raises(error) as err:
        call(t, t.create_compare_value(1, "a"), others)
    text = str(err.value)
    assert text.startswith(start), text
    for fragment in fragments:
        assert fragment in text, (fragment, text)
    assert "Assertion failed" not in text and ".cpp" not in text, text


COMPARE_COLUMNS = "a:HYBRID_BITWISE;4,w:HYBRID_BITWISE;32,b:NUM"
W_RANGE = "-2147483648..2147483647"
# (call on a table of COMPARE_COLUMNS and its context, exception, the start of the refusal: the
# argument it names).
# pybind11 refused a value beyond the argument's integer type; the refusal named an argument of
# the other form ("bit_len is a str ('a')" for create_compare_value(2**31, "a")).
ARGUMENT_ROWS = [
    (lambda t, he: t.create_compare_value(2**31, "w"), ValueError,
     f"Table.create_compare_value: value_to_seek 2147483648 is outside the 32-bit range of column 'w' ({W_RANGE}); "
     f"give a value of 0..2147483647, or {W_RANGE} with is_signed=True"),
    (lambda t, he: t.create_compare_value(2**31, 32), ValueError,
     f"Table.create_compare_value: value_to_seek 2147483648 is outside the 32-bit range ({W_RANGE}); give a value "
     f"of 0..2147483647, or {W_RANGE} with is_signed=True (no bit_len up to 32 holds it)"),
    (lambda t, he: t.create_compare_value(2**32 - 1, "w"), ValueError,
     "Table.create_compare_value: value_to_seek 4294967295 is outside the 32-bit range of column 'w'"),
    (lambda t, he: t.create_compare_value(-2**31 - 1, "w", True), ValueError,
     "Table.create_compare_value: value_to_seek -2147483649 is outside the 32-bit range of column 'w'"),
    (lambda t, he: t.create_compare_value(-2**31 - 1, 32), ValueError,
     "Table.create_compare_value: value_to_seek -2147483649 is outside the 32-bit range"),
    (lambda t, he: t.create_compare_value(2**40, "a"), ValueError,
     "Table.create_compare_value: value_to_seek 1099511627776 is outside the 4-bit range of column 'a' (-8..7)"),
    # Beyond 64 bits: the range of the column, or of bit_len, as for any value outside it (the
    # refusal named the 64-bit ints, whose ends the column refuses in turn).
    (lambda t, he: t.create_compare_value(2**64, "w"), ValueError,
     f"Table.create_compare_value: value_to_seek 18446744073709551616 is outside the 32-bit range of column 'w' "
     f"({W_RANGE}); give a value of 0..2147483647, or {W_RANGE} with is_signed=True"),
    (lambda t, he: t.create_compare_value(-2**64, 32), ValueError,
     f"Table.create_compare_value: value_to_seek -18446744073709551616 is outside the 32-bit range ({W_RANGE}); give "
     f"a value of 0..2147483647, or {W_RANGE} with is_signed=True (no bit_len up to 32 holds it)"),
    (lambda t, he: t.create_compare_value(2**63, "a", True), ValueError,
     "Table.create_compare_value: value_to_seek 9223372036854775808 is outside the 4-bit range of column 'a' (-8..7); "
     "give a value of 0..7, or -8..7 with is_signed=True"),
    (lambda t, he: t.create_compare_value(np.uint64(2**64 - 1), "w"), ValueError,
     "Table.create_compare_value: value_to_seek 18446744073709551615 is outside the 32-bit range of column 'w'"),
    (lambda t, he: t.create_compare_value(5, 2**31), ValueError,
     "Table.create_compare_value: the bit length 2147483648 is outside 1..32; give bit_len from 1 to 32"),
    (lambda t, he: t.create_compare_value(5, -2**40), ValueError,
     "Table.create_compare_value: the bit length -1099511627776 is outside 1..32; give bit_len from 1 to 32"),
    (lambda t, he: t.create_compare_value(5, 33), ValueError,
     "Table.create_compare_value: the bit length 33 is outside 1..32; give bit_len from 1 to 32"),
    (lambda t, he: t.create_compare_value(2**64 - 1, "w"), ValueError,
     f"Table.create_compare_value: value_to_seek 18446744073709551615 is outside the 32-bit range of column 'w' "
     f"({W_RANGE}); give a value of 0..2147483647, or {W_RANGE} with is_signed=True"),
    (lambda t, he: t.create_compare_value(1, 4.0), TypeError,
     "Table.create_compare_value: column_name or bit_len is a float (4.0); give a str, or an int"),
    (lambda t, he: t.create_compare_value(1, True), TypeError,
     "Table.create_compare_value: bit_len is a bool (True); give an int"),
    (lambda t, he: t.create_compare_value(1.5, "w"), TypeError,
     "Table.create_compare_value: value_to_seek is a float (1.5); give an int"),
    (lambda t, he: t.create_compare_value(True, 32), TypeError,
     "Table.create_compare_value: value_to_seek is a bool (True); give an int"),
    (lambda t, he: t.create_compare_value(5, 32, "yes"), TypeError,
     "Table.create_compare_value: is_signed is a str ('yes'); give a bool"),
    # Other overloaded methods, refused through the same reading of the forms.
    (lambda t, he: pv.TTShape().add_dim(2**40, 4), TypeError,
     "TTShape.add_dim: original_size is 1099511627776, outside the range of integers it holds"),
    (lambda t, he: pv.TTShape().add_dim(4, 2**40), TypeError,
     "TTShape.add_dim: tile_size is 1099511627776, outside the range of integers it holds"),
    (lambda t, he: pv.TTShape().add_dim(4, 4, 2**40), TypeError,
     "TTShape.add_dim: num_duplicated is 1099511627776, outside the range of integers it holds"),
    (lambda t, he: pv.TTShape().add_dim("4", 4), TypeError, "TTShape.add_dim: "),
    (lambda t, he: pv.Encoder(he).encode_encrypt([1.0]).inner_sum(2**40, 1), TypeError,
     "CTile.inner_sum: rot1 is 1099511627776, outside the range of integers it holds"),
    (lambda t, he: pv.Encoder(he).encode_encrypt([1.0]).inner_sum(1, 2**40), TypeError,
     "CTile.inner_sum: rot2 is 1099511627776, outside the range of integers it holds"),
]


# A value beyond every range, then the ends of the range its refusal names: each end is taken.
@pytest.mark.parametrize("value", [2**64, 2**64 - 1, 2**63, -2**64, np.uint64(2**64 - 1), np.int64(-2**63)])
@pytest.mark.parametrize("target", ["a", "w", 8])
def test_the_range_a_compare_value_refusal_names_is_taken(compare_table, value, target):
    t = compare_table.table
    with pytest.raises(ValueError) as err:
        t.create_compare_value(value, target)
    found = re.search(r"give a value of 0\.\.(\d+), or (-\d+)\.\.(\d+) with is_signed=True", str(err.value))
    assert found, str(err.value)
    high, low = int(found.group(1)), int(found.group(2))
    assert high == int(found.group(3)) and low == -high - 1
    bits = {"a": 4, "w": 32}.get(target, target)
    assert high == 2**(bits - 1) - 1
    for v, signed in ((0, False), (high, False), (low, True), (high, True)):
        assert t.create_compare_value(v, target, signed) is not None


@pytest.fixture
def compare_table(he, tmp_path):
    rows = [(x, 2**31 - 1 if x % 2 else -2**31, x / 4) for x in range(-8, 8)]
    t = pv.Table(he, write_csv(tmp_path / "compare.csv", rows, COMPARE_COLUMNS))
    return types.SimpleNamespace(table=t, he=he, a=np.array([r[0] for r in rows]))


@pytest.mark.parametrize("call, error, start", ARGUMENT_ROWS, ids=[r[2][:60] for r in ARGUMENT_ROWS])
def test_a_refused_argument_is_the_one_named(compare_table, call, error, start):
    with pytest.raises(error) as err:
        call(compare_table.table, compare_table.he)
    text = str(err.value)
    assert text.startswith(start), text
    for word in ("incompatible", "Invoked with", "_pyorvane_cppwrappers", "::", ".cpp"):
        assert word not in text, text


# Refusals of a 4-bit column's compare values: (value, bit_len or None for the column, is_signed).
HINT_ROWS = [(16, None, False), (8, None, False), (15, None, False), (-8, None, False), (-9, None, False),
             (-9, None, True), (2**31, None, False), (16, 4, False), (-100, 4, False), (-8, 4, False)]


@pytest.mark.parametrize("value, bits, signed", HINT_ROWS)
def test_compare_value_hints_applied_once_count_right(compare_table, value, bits, signed):
    """Each range a refusal names is taken at both ends and compares as numpy does; a bit_len it
    names takes the value. The hint of a negative value named only the column's signed range, whose
    negative half was then refused without is_signed."""
    t, a = compare_table.table, compare_table.a
    second = "a" if bits is None else bits
    with pytest.raises(ValueError) as err:
        t.create_compare_value(value, second, signed)
    text = str(err.value)
    named = re.search(r" (-?\d+)\.\.(-?\d+), or (-?\d+)\.\.(-?\d+) with is_signed=True", text)
    assert named, text
    unsigned_lo, unsigned_hi, signed_lo, signed_hi = map(int, named.groups())
    assert (unsigned_lo, unsigned_hi, signed_lo, signed_hi) == (0, 7, -8, 7), text
    if text.endswith("give is_signed=True"):
        assert t.create_compare_value(value, second, True).save_to_buffer()
    width = re.search(r"bit_len (\d+) or more( with is_signed=True)?$", text)
    if width:
        n = int(width.group(1))
        assert len(t.create_compare_value(value, n, bool(width.group(2)) or signed).save_to_buffer()) > 0
        with pytest.raises(ValueError):
            t.create_compare_value(value, n - 1, True)
    for v, is_signed in ((unsigned_lo, False), (unsigned_hi, False), (signed_lo, True), (signed_hi, True)):
        compare = t.create_compare_value(v, "a", is_signed)
        for ct, op in ((CT.IS_EQUAL, np.equal), (CT.IS_GREATER, np.greater), (CT.IS_SMALLER_EQUAL, np.less_equal)):
            assert t.post_process_count_query(t.count_query("a", compare, ct)) == int(op(a, v).sum()), (v, ct)


def test_without_inverse_optimisation(he, csv_file, db):
    t = pv.Table(he, csv_file, inverse_optimisation_on=False)
    v = t.create_compare_value(31, "delta")
    assert t.post_process_count_query(t.count_query("delta", v, CT.IS_EQUAL)) == \
        reference(db, "delta", CT.IS_EQUAL, 31)[0]
    with pytest.raises(RuntimeError, match="^comparison is supported only with optimization$"):
        t.count_query("delta", v, CT.IS_GREATER)
    with pytest.raises(RuntimeError, match="^Compare is supported only with optimization$"):
        t.sum_query("score", "delta", v, CT.IS_GREATER)
    with pytest.raises(RuntimeError, match="^comparison is supported only with optimization$"):
        t.create_indicators_for_col("delta", v, CT.IS_SMALLER)
    t.set_inverse_optimization(True)
    v = t.create_compare_value(0, "delta")
    assert t.post_process_count_query(t.count_query("delta", v, CT.IS_GREATER)) == \
        reference(db, "delta", CT.IS_GREATER, 0)[0]


def test_save_and_load(he, csv_file, db, tmp_path):
    t = pv.Table(he, csv_file, one_slot_res=True)
    buf = t.save_to_buffer()
    back = pv.Table(he, write_csv(tmp_path / "other.csv", [(1,)], "x:NUM"))
    back.load_from_buffer(buf)
    assert back.get_num_of_rows() == 19
    with pytest.raises(RuntimeError, match="no column with name x"):
        back.get_cell_content("x", 0)
    v = back.create_compare_value(-7, "delta", True)
    count, total, _, _, std = reference(db, "delta", CT.IS_GREATER, -7)
    assert back.post_process_count_query(back.count_query("delta", v, CT.IS_GREATER)) == count
    assert back.post_process_std_dev_query(back.standard_deviation_query("score", "delta", v, CT.IS_GREATER)) == \
        pytest.approx(std, abs=1e-9)
    path = str(tmp_path / "table.bin")
    assert t.save_to_file(path) == len(buf)
    other = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(8, 14, 40, 10))
    with pytest.raises(RuntimeError, match="mismatching contexts"):
        pv.Table(other).load_from_file(path)


def test_objects_keep_their_context_alive(csv_file):
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(8, 14, 40, 10))
    t = pv.Table(he, csv_file)
    v = t.create_compare_value(10, "age")
    del he
    gc.collect()
    assert t.post_process_count_query(t.count_query("age", v, CT.IS_GREATER_EQUAL)) == \
        sum(1 for r in fixture_rows() if r[1] >= 10)


def test_seal_four_bit_column(tmp_path):
    if not pv.HeContext.is_registered_context("SEAL_CKKS"):
        pytest.skip("the SEAL CKKS context is not registered")
    he = pv.HeContext.create("SEAL_CKKS", pv.HeConfigRequirement.insecure(8, 7, 40, 20))
    rng = np.random.default_rng(3)
    xs = rng.integers(-8, 8, 19)
    scores = rng.integers(-40, 120, 19) / 10
    path = write_csv(tmp_path / "seal.csv", list(zip(xs.tolist(), scores.tolist())), "x:HYBRID_BITWISE;4,s:NUM")
    t = pv.Table(he, path)
    for value in (int(xs[3]), -2):
        v = t.create_compare_value(value, "x", True)
        for ct, op in ((CT.IS_EQUAL, np.equal), (CT.IS_GREATER, np.greater), (CT.IS_SMALLER_EQUAL, np.less_equal)):
            sel = op(xs, value)
            assert t.post_process_count_query(t.count_query("x", v, ct)) == int(sel.sum())
            assert t.post_process_sum_query(t.sum_query("s", "x", v, ct)) == pytest.approx(scores[sel].sum(), abs=1e-3)


@pytest.mark.parametrize("backend", ["Mockup_Mockup", "SEAL_CKKS"])
def test_average_and_deviation_over_no_matching_row_are_nan_on_every_backend(tmp_path, backend):
    """A condition that no row meets: the sum of no row decrypts to noise about 0, and the average
    and the deviation used to divide it by the count 0: inf on SEAL_CKKS, NaN on the mockup. Both
    are NaN now, as pandas' mean of an empty selection and SQL's AVG over no row."""
    if not pv.HeContext.is_registered_context(backend):
        pytest.skip(f"the {backend} context is not registered")
    he = pv.HeContext.create(backend, pv.HeConfigRequirement.insecure(8, 7, 40, 20))
    rows = [(x, s) for x, s in zip(range(-5, 6), np.linspace(-2.5, 7.5, 11))]
    t = pv.Table(he, write_csv(tmp_path / "t.csv", rows, "x:HYBRID_BITWISE;4,s:NUM"))
    for value, ct in ((7, CT.IS_GREATER_EQUAL), (-8, CT.IS_EQUAL), (-6, CT.IS_SMALLER)):
        v = t.create_compare_value(value, "x", True)
        assert t.post_process_count_query(t.count_query("x", v, ct)) == 0
        assert t.post_process_sum_query(t.sum_query("s", "x", v, ct)) == pytest.approx(0, abs=1e-3)
        assert math.isnan(t.post_process_average_query(t.average_query("s", "x", v, ct)))
        assert math.isnan(t.post_process_std_dev_query(t.standard_deviation_query("s", "x", v, ct)))
    # The same conditions over rows that meet them still give numpy's figures.
    v = t.create_compare_value(3, "x", True)
    kept = np.array([s for x, s in rows if x >= 3])
    assert t.post_process_average_query(t.average_query("s", "x", v, CT.IS_GREATER_EQUAL)) == \
        pytest.approx(kept.mean(), abs=1e-3)
    assert t.post_process_std_dev_query(t.standard_deviation_query("s", "x", v, CT.IS_GREATER_EQUAL)) == \
        pytest.approx(kept.std(), abs=1e-3)


@pytest.mark.parametrize("query, levels", [("count", 6), ("sum", 6), ("std", 7)])
def test_too_little_depth_is_refused_saying_what_is_needed(csv_file, query, levels):
    """An order comparison of the 8-bit ages takes 5 levels, the mask or the product 1 and the
    squares 1 more: one level short is refused before any work, naming both."""
    he = pv.HeContext.create("Mockup_Mockup", pv.HeConfigRequirement.insecure(8, levels - 1, 40, 10))
    t = pv.Table(he, csv_file)
    value = t.create_compare_value(40, "age", False)
    run = {"count": lambda: t.count_query("age", value, CT.IS_GREATER),
           "sum": lambda: t.sum_query("score", "age", value, CT.IS_GREATER),
           "std": lambda: t.standard_deviation_query("score", "age", value, CT.IS_GREATER)}[query]
    with pytest.raises(ValueError) as err:
        run()
    assert ("the query needs %d multiplication levels (5 for the IS_GREATER comparison of the 8-bit column age"
            % levels) in str(err.value)
    assert ("while its operands are at chain index %d (the context's top chain index is %d, at 8 slots)"
            % (levels - 1, levels - 1)) in str(err.value)
