"""Two-party record linkage from Python: both managers in one process, packages passed as objects.
The flow on the fixture of tests/data/er gives the counts of the C++ flow test; refusals, reprs,
conversions, and a configuration dropped after the manager was built."""
import csv
import gc
import os
import re

import pytest

import pyorvane as pv

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(ROOT, "tests", "data", "er")
FIELDS = ["first", "last", "city", "year"]
OUT_OF_ORDER = ": function called when not expected by the protocol. Expecting "


@pytest.fixture(autouse=True)
def resources(monkeypatch):
    """The repository's nickname table."""
    monkeypatch.setenv("ORVANE_RESOURCES_DIR", os.path.join(ROOT, "resources"))


def make_config(bands=16, size=4):
    config = pv.RecordLinkageConfig()
    config.set_records_fields(FIELDS, "first")
    config.set_num_bands_and_size_bands(bands, size)
    return config


def similar_rule(config):
    rule = pv.RecordLinkageRule(config)
    rule.set_field("first", pv.RL_RULE_SIMILAR, 1, 3)
    rule.set_field("last", pv.RL_RULE_SIMILAR, 1, 3)
    rule.set_field("city", pv.RL_RULE_EQUAL)
    return rule


def write_records(path, lines):
    path.write_text("".join(line + "\n" for line in lines))
    return str(path)


def run_iteration(a, b, rule):
    """One rule, every call made, as the protocol is driven from Python."""
    a.set_current_rule(rule)
    b.set_current_rule(rule)
    for encrypt, match in (("encrypt_fields_for_equal_rule", "match_records_by_equal_rule"),
                           ("encrypt_fields_for_similar_rule", "match_records_by_similar_rule")):
        pa = getattr(a, encrypt)()
        pb = getattr(b, encrypt)()
        b.apply_secret_key_to_records(pa)
        a.apply_secret_key_to_records(pb)
        getattr(a, match)(pa, pb)
        getattr(b, match)(pb, pa)


def fixture_managers(config):
    a = pv.RecordLinkageManager(config)
    b = pv.RecordLinkageManager(config)
    a.init_records_from_file(os.path.join(DATA, "records_a.csv"), -1)
    b.init_records_from_file(os.path.join(DATA, "records_b.csv"), -1)
    return a, b


def test_flow_on_the_fixture_gives_the_cpp_counts(capfd):
    config = make_config()
    a, b = fixture_managers(config)
    assert (a.get_num_of_records(), b.get_num_of_records()) == (40, 50)
    run_iteration(a, b, similar_rule(config))
    # The counts of tests/cpp/er/RecordLinkageFlowTest.cpp on the same files.
    assert a.get_num_matched_records() == (25, 2)
    assert b.get_num_matched_records() == (25, 1)
    assert a.get_num_matched_records(True) == (27, 2)
    capfd.readouterr()
    assert a.report_matched_records() == (25, 2)
    out = capfd.readouterr().out
    assert out.startswith("25 matching records.\n2 blocked records.\n" + "=" * 70 + "\n")
    assert out.count("Record: ") == 25
    assert a.report_matched_records_along_with_other_side_records(b, True) == (27, 2)
    out = capfd.readouterr().out
    assert out.count("*BLOCKED* ") == 0  # both blocked records share their one partner
    assert out.count("RecordA [") == 27
    assert len(re.findall(r"Jaccard: [0-9.]+\nNumber of matching bands: \d+\n", out)) == 27


def test_equal_rule_and_later_iterations(tmp_path):
    config = make_config(4, 2)
    a = pv.RecordLinkageManager(config)
    b = pv.RecordLinkageManager(config)
    a.init_records_from_file(write_records(tmp_path / "a.csv", [
        "ann,lee,x,1990", "bob,ray,y,1980", "carl,stone,z,1970"]), -1)
    b.init_records_from_file(write_records(tmp_path / "b.csv", [
        "Ann,LEE,x,1990", "rob,ray,y,1980", "dana,moss,z,1960"]), -1)
    rule = pv.RecordLinkageRule(config)
    rule.set_field("last", pv.RL_RULE_EQUAL)
    rule.set_field("year", pv.RL_RULE_EQUAL)
    run_iteration(a, b, rule)
    assert a.get_num_matched_records() == (2, 0)
    assert a.get_next_expected_function_name() == "setCurrentRule"
    # The next rule only sees the records left: carl stone has no partner.
    rule2 = pv.RecordLinkageRule(config)
    rule2.set_field("city", pv.RL_RULE_EQUAL)
    a.set_current_rule(rule2)
    b.set_current_rule(rule2)
    pa = a.encrypt_fields_for_equal_rule()
    assert "Point-to-Records map [size= 1]" in repr(pa)


def test_state_machine_and_error_texts():
    config = make_config(4, 2)
    m = pv.RecordLinkageManager(config)
    other = pv.RecordLinkageManager(config)
    assert m.get_next_expected_function_name() == "setCurrentRule"
    # Before the first rule no step is skipped: each names the rule to set first.
    with pytest.raises(RuntimeError) as e:
        m.encrypt_fields_for_similar_rule()
    assert str(e.value) == ("RecordLinkageManager.encrypt_fields_for_similar_rule" + OUT_OF_ORDER +
                            "RecordLinkageManager.set_current_rule")

    similar_only = pv.RecordLinkageRule(config)
    similar_only.set_field("first", pv.RL_RULE_SIMILAR)
    m.set_current_rule(similar_only)
    assert m.get_next_expected_function_name() == "encryptFieldsForSimilarRule"
    with pytest.raises(RuntimeError, match="called at the middle of an iteration run."):
        m.set_current_rule(similar_only)

    equal = pv.RecordLinkageRule(config)
    equal.set_field("last", pv.RL_RULE_EQUAL)
    other.set_current_rule(equal)
    assert other.get_next_expected_function_name() == "encryptFieldsForEqualRule"
    with pytest.raises(RuntimeError) as e:
        other.encrypt_fields_for_similar_rule()
    assert str(e.value) == ("RecordLinkageManager.encrypt_fields_for_similar_rule" + OUT_OF_ORDER +
                            "RecordLinkageManager.encrypt_fields_for_equal_rule")
    package = other.encrypt_fields_for_equal_rule()
    # m is in its similar phase with another rule: the key step refuses the package.
    m.encrypt_fields_for_similar_rule()
    with pytest.raises(RuntimeError) as e:
        m.apply_secret_key_to_records(package)
    assert str(e.value) == ("The rule attached to the given RecordLinkagePackage doesn't match the current "
                            "rule in this RecordLinkageManager object.")
    assert m.get_next_expected_function_name() == "applySecretKeyToRecords"

    wider = pv.RecordLinkageConfig()
    wider.set_records_fields(FIELDS + ["zip"], "first")
    unknown = pv.RecordLinkageRule(wider)
    unknown.set_field("zip", pv.RL_RULE_EQUAL)
    with pytest.raises(ValueError, match="the rule names the field 'zip'"):
        pv.RecordLinkageManager(config).set_current_rule(unknown)


def test_configuration_errors_and_conversions():
    config = pv.RecordLinkageConfig()
    assert (config.get_num_bands(), config.get_size_bands()) == (-1, -1)
    assert config.get_fields_names() == [] and config.get_name_field_name() == ""
    assert not config.is_fully_initialized()
    assert config.get_verbosity() == pv.VERBOSITY_NONE
    assert repr(config) == "RecordLinkageConfig RecordLinkageConfig:\nnumber of bands: -1\nhashes per band: -1\n"
    with pytest.raises(RuntimeError, match="^RecordLinkageConfig is not fully initialized$"):
        pv.RecordLinkageManager(config)
    with pytest.raises(RuntimeError, match="^set_records_fields: fields_names is an empty list; give the names"):
        config.set_records_fields([], "a")
    with pytest.raises(RuntimeError, match="^set_records_fields: name_field_name 'c' is not one of the 2 field names "
                                           "given; give one of them as the name field$"):
        config.set_records_fields(["a", "b"], "c")
    with pytest.raises(TypeError):
        config.set_records_fields(("a", "b"), "a")
    with pytest.raises(TypeError):
        config.set_num_bands_and_size_bands(2.0, 3)
    config.set_records_fields(["a", 7], "7")
    assert config.get_fields_names() == ["a", "7"]
    config.set_num_bands_and_size_bands(2, 3)
    assert config.is_fully_initialized()
    copy = pv.RecordLinkageConfig(config)
    assert copy.get_num_bands() == 2 and isinstance(copy, pv.Printable)


def test_rules_and_rule_types():
    config = make_config(4, 2)
    rule = pv.RecordLinkageRule(config)
    assert pv.RL_RULE_EQUAL == 0 and pv.RecordLinkageRuleType.RL_RULE_SIMILAR is pv.RL_RULE_SIMILAR
    assert int(pv.RL_RULE_NONE) == 2 and pv.RecordLinkageRuleType(1) == pv.RL_RULE_SIMILAR
    rule.set_field("first", pv.RL_RULE_SIMILAR)
    assert (rule.get_field_shingles_weight("first"), rule.get_field_shingles_size("first")) == (1, 5)
    with pytest.raises(RuntimeError, match="^weight must be between 1 and 9: the shingles weight given is 10; give "
                                           "shingles_weight from 1 to 9$"):
        rule.set_field("last", pv.RL_RULE_SIMILAR, 10)
    with pytest.raises(TypeError):
        rule.set_field("last", 0)
    rule.set_field("first", pv.RL_RULE_NONE)
    assert rule.get_field_rule_type("first") == pv.RL_RULE_NONE
    with pytest.raises(RuntimeError, match="^Given field is not of rule type 'similar'$"):
        rule.get_field_shingles_weight("first")
    with pytest.raises(RuntimeError, match="^given field 'zip' does not appear in the RecordLinkageConfig the rule was made with; name one "
                                           "of the fields given to its set_records_fields as field_name$"):
        rule.get_field_rule_type("zip")
    copy = pv.RecordLinkageRule(rule)
    assert repr(copy).startswith("RecordLinkageRule:\n")


def test_package_copy_keeps_the_old_points():
    config = make_config(4, 2)
    a = pv.RecordLinkageManager(config)
    b = pv.RecordLinkageManager(config)
    rule = pv.RecordLinkageRule(config)
    rule.set_field("last", pv.RL_RULE_EQUAL)
    path = os.path.join(DATA, "records_a.csv")
    a.init_records_from_file(path, 5)
    b.init_records_from_file(path, -1)
    assert (a.get_num_of_records(), b.get_num_of_records()) == (5, 40)
    a.set_current_rule(rule)
    b.set_current_rule(rule)
    package = a.encrypt_fields_for_equal_rule()
    copy = pv.RecordLinkagePackage(package)
    before = repr(package)
    b.encrypt_fields_for_equal_rule()
    b.apply_secret_key_to_records(package)
    assert repr(copy) == before
    assert repr(package) != before
    assert repr(package).count("{Point: ") == before.count("{Point: ")


def test_dropping_the_configuration_keeps_the_manager_working():
    config = make_config(16, 4)
    a, b = fixture_managers(config)
    rule = similar_rule(config)
    del config
    gc.collect()
    run_iteration(a, b, rule)
    assert a.get_num_matched_records() == (25, 2)


# ---------------------------------------------------------------- record files as they are written

PEOPLE = [["Ann", 'O"Hare', "Cork", "1990"], ["Ann", 'O"Neil', "Cork", "1990"],
          ["Joe", 'say "hi", bye', "Paris, TX", "1985"], ["Eve", "Lee", "C:\\dir, b", "1970"]]
CROWD = [[f"n{i}", f"last{i}", "town", str(1950 + i)] for i in range(24)]


def csv_records(path, rows, blank_after=None, **dialect):
    """Writes rows with Python's csv.writer (CR LF unless told otherwise), with a blank line after the
    first blank_after rows."""
    with open(path, "w", newline="") as f:
        writer = csv.writer(f, **dialect)
        for i, row in enumerate(rows):
            if i == blank_after:
                f.write("\r\n")
            writer.writerow(row)
    return str(path)


# (case, party A's rows, party B's rows, blank line after this many rows of A, csv.writer options)
RECORD_FILES = [
    # Before: "O""Hare" and "O""Neil" both read as "O": 2 matches for 1 true one.
    ("doubled quotes", PEOPLE[:1], PEOPLE[1:2] + PEOPLE[:1], None, {}),
    # Before: the quoted commas were refused as a row of the wrong width.
    ("quoted commas", PEOPLE, PEOPLE[2:], None, {"lineterminator": "\n"}),
    # Before: 10 of the 24 records were read, and 6 true matches lost without an error.
    ("a blank line after 10 of 24 records", CROWD, CROWD[8:16] + [["x", "y", "z", "1"]], 10, {}),
]


@pytest.mark.parametrize("rows_a,rows_b,blank_after,dialect", [c[1:] for c in RECORD_FILES],
                         ids=[c[0] for c in RECORD_FILES])
def test_record_files_written_by_csv_writer_link_as_written(tmp_path, rows_a, rows_b, blank_after, dialect):
    config = make_config(4, 2)
    a = pv.RecordLinkageManager(config)
    b = pv.RecordLinkageManager(config)
    a.init_records_from_file(csv_records(tmp_path / "a.csv", rows_a, blank_after, **dialect), -1)
    b.init_records_from_file(csv_records(tmp_path / "b.csv", rows_b, **dialect), -1)
    assert (a.get_num_of_records(), b.get_num_of_records()) == (len(rows_a), len(rows_b))
    rule = pv.RecordLinkageRule(config)
    for field in FIELDS:
        rule.set_field(field, pv.RL_RULE_EQUAL)
    run_iteration(a, b, rule)
    # The records of A that B holds exactly (no field of these differs only in case or punctuation).
    expected = len({tuple(r) for r in rows_a} & {tuple(r) for r in rows_b})
    assert a.get_num_matched_records() == (expected, 0)
    assert b.get_num_matched_records() == (expected, 0)


def test_malformed_quotes_are_refused_naming_the_line(tmp_path):
    m = pv.RecordLinkageManager(make_config(4, 2))
    path = write_records(tmp_path / "a.csv", ["Ann,Lee,Cork,1990", 'Ann,"O"Hare",Cork,1990'])
    with pytest.raises(RuntimeError) as err:
        m.init_records_from_file(path, -1)
    assert str(err.value) == (f"Cannot read the record of line 2 of {path}: field 2 starts with a double quote, and "
                              'text follows its closing double quote: "Hare",Cork,1990"; inside double quotes write a '
                              'double quote as "" or \\"')
    assert m.get_num_of_records() == 0
    # The backslash escapes read as before.
    m.init_records_from_file(write_records(tmp_path / "b.csv", ['Ann,"O\\"Hare",Cork,1990']), -1)
    assert m.get_num_of_records() == 1


def test_loading_errors(tmp_path):
    config = make_config(4, 2)
    m = pv.RecordLinkageManager(config)
    with pytest.raises(TypeError):
        m.init_records_from_file(os.path.join(DATA, "records_a.csv"))
    with pytest.raises(RuntimeError, match="Number of columns in the row doesn't match number of fields."):
        m.init_records_from_file(write_records(tmp_path / "bad.csv", ["a,b,c"]), -1)
    m.init_records_from_file(os.path.join(DATA, "records_a.csv"), -1)
    with pytest.raises(RuntimeError, match="^Preprocessor was already initialized: a manager loads its records once; "):
        m.init_records_from_file(os.path.join(DATA, "records_a.csv"), -1)


# ---------------------------------------------------------------- names in every script

# (case, party A's record, party B's record, same person): first, last, city, year; every year its
# own, so that only the two records of a row can link.
SCRIPT_PAIRS = [
    # Decoys: different people in one city and year. Before, each cleaned alike on last, city and
    # year (every byte of a non-ASCII letter became a space) and linked on both rules.
    ("umlaut", ["Anna", "Müller", "Bern", "1970"], ["Anna", "Möller", "Bern", "1970"], False),
    ("accents", ["Emily", "Brontë", "Haworth", "1818"], ["Emily", "Brontè", "Haworth", "1818"], False),
    ("Chinese", ["Wei", "王伟", "上海", "1990"], ["Na", "李娜", "上海", "1990"], False),
    ("Cyrillic", ["Olga", "Иванова", "Омск", "1985"], ["Olga", "Петрова", "Омск", "1985"], False),
    ("Greek", ["Nikos", "Παπαδόπουλος", "Αθήνα", "1975"], ["Nikos", "Παπαδάκης", "Αθήνα", "1975"], False),
    ("Devanagari", ["Ram", "राम", "दिल्ली", "1965"], ["Ram", "रम", "दिल्ली", "1965"], False),
    # One person in upper and in lower case (and one Chinese name twice).
    ("German case", ["Thomas", "MÜLLER", "ZÜRICH", "1960"], ["Thomas", "Müller", "Zürich", "1960"], True),
    ("Turkish case", ["Mesut", "ÖZIL", "GELSENKIRCHEN", "1988"], ["Mesut", "Özil", "Gelsenkirchen", "1988"], True),
    ("Greek case", ["Giorgos", "ΣΤΆΘΗΣ", "ΑΘΉΝΑ", "1980"], ["Giorgos", "Στάθης", "Αθήνα", "1980"], True),
    ("Cyrillic case", ["Pyotr", "ЁЛКИН", "МОСКВА", "1950"], ["Pyotr", "Ёлкин", "Москва", "1950"], True),
    ("Chinese twice", ["Li", "王伟", "北京", "1991"], ["Li", "王伟", "北京", "1991"], True),
    # Characters the tables do not know are kept as they are: a private-use character (a name's own
    # ideograph, as registers encode one) and an ideograph of a later Unicode version. Before, both
    # were separators: each pair cleaned to "王 " and linked.
    ("private use", ["Hanako", "王\ue000", "東京", "1955"], ["Hanako", "王\ue001", "東京", "1955"], False),
    ("later ideograph", ["Ming", "王\U00031350", "台北", "1945"], ["Ming", "王\U00031351", "台北", "1945"], False),
    # Invisible format characters (direction marks, soft hyphen, zero-width joiners) are dropped.
    # Before, each was a separator: "כהן " and "mül ler " did not link with the plain spelling.
    ("direction marks", ["Sara", "\u200fכהן\u200f", "חיפה", "1972"], ["Sara", "כהן", "חיפה", "1972"], True),
    ("soft hyphen", ["Klaus", "Mül\u00adler\u200e", "Köln", "1958"], ["Klaus", "Müller", "Köln", "1958"], True),
]


def script_rule(config, similar):
    """Last name equal (or similar), city and year equal."""
    rule = pv.RecordLinkageRule(config)
    rule.set_field("last", pv.RL_RULE_SIMILAR if similar else pv.RL_RULE_EQUAL, 1, 3)
    rule.set_field("city", pv.RL_RULE_EQUAL)
    rule.set_field("year", pv.RL_RULE_EQUAL)
    return rule


@pytest.mark.parametrize("similar", [False, True], ids=["equal rule", "similar rule"])
def test_names_in_every_script_link_only_the_same_person(tmp_path, capfd, similar):
    # Before: 11 of the first 11 rows matched on either rule, the 6 decoys among them (Jaccard 1 on
    # the similar rule).
    config = make_config(8, 8)
    a = pv.RecordLinkageManager(config)
    b = pv.RecordLinkageManager(config)
    a.init_records_from_file(csv_records(tmp_path / "a.csv", [p[1] for p in SCRIPT_PAIRS]), -1)
    b.init_records_from_file(csv_records(tmp_path / "b.csv", [p[2] for p in SCRIPT_PAIRS]), -1)
    run_iteration(a, b, script_rule(config, similar))
    capfd.readouterr()
    assert a.report_matched_records_along_with_other_side_records(b) == (sum(p[3] for p in SCRIPT_PAIRS), 0)
    out = capfd.readouterr().out
    # Each reported pair is one row's two records.
    linked = set(re.findall(r"RecordA \[\d+\]: (.*)\nRecordB \[\d+\]: (.*)\n", out))
    assert linked == {(", ".join(p[1]), ", ".join(p[2])) for p in SCRIPT_PAIRS if p[3]}


# ---------------------------------------------------------------- files that hold no records

FIELD_LIST = "first, last, city, year"
HEADER_FIX = ("). A record file holds records only: write it without a header (pandas: to_csv(path, header=False), "
              "and index=False unless the index is a configured field; csv.writer: leave out the header row), or "
              "delete the line")
# (case, file content, message; {path} the file). Before, every one was read without an error: a
# header as a record (which linked with the other party's header), the others as no record at all,
# the protocol then reporting "No matching records"; the Latin-1 name cleaned to "m ller".
REFUSED_FILES = [
    ("header", "first,last,city,year\r\nAnn,Lee,Cork,1990\r\n",
     "Cannot read the record of line 1 of {path}: it is a header row, not a record (it names the configured "
     "fields: " + FIELD_LIST + HEADER_FIX),
    ("pandas index column", ",first,last,city,year\n0,Ann,Lee,Cork,1990\n",
     "Cannot read the record of line 1 of {path}: it is a header row, not a record (it names the configured "
     "fields after an index column: " + FIELD_LIST + HEADER_FIX),
    # Files joined with their headers, or to_csv(mode="a") writing one for every part: the header
    # below the first record was read as a record, and linked with the other party's such header.
    ("header below the first record", "Ann,Lee,Cork,1990\nFirst,Last,City,Year\nBob,Ray,Kerry,1980\n",
     "Cannot read the record of line 2 of {path}: it is a header row, not a record (it names the configured "
     "fields: " + FIELD_LIST + '; below the first record, as files joined with their headers or to_csv(mode="a") '
     "write it" + HEADER_FIX),
    # The names in another order (csv.DictWriter with its own field order): the header was read as a
    # record, linked with the other party's such header, and every record was read column-shifted.
    ("header in another order", "Last,First,City,Year\nLee,Ann,Cork,1990\n",
     "Cannot read the record of line 1 of {path}: it is a header row, not a record (it names the configured "
     "fields in another order: Last, First, City, Year; the configuration names " + FIELD_LIST + ", and reads the "
     "columns in that order" + HEADER_FIX),
    # UTF-16 without a byte-order mark (a NUL byte beside every ASCII character): read as records of
    # "a n n " that link with no UTF-8 file.
    ("UTF-16 without a byte-order mark", "Ann,Lee,Cork,1990".encode("utf-16-le").decode("latin-1"),
     'Cannot read the record of line 1 of {path}: field 1 holds a NUL byte (byte 2 of the field); '
     'a record file is UTF-8 text, and a file with a NUL byte beside every letter is '
     'UTF-16: write it as UTF-8 (Python: open(path, "w", encoding="utf-8"))'),
    ("empty", "", "Cannot read the records of {path}: it is empty; a record file holds one record per line"),
    ("blank lines only", "\r\n\r\n",
     "Cannot read the records of {path}: its 2 lines are all blank; a record file holds one record per line"),
    ("Latin-1", "Ann,Lee,Cork,1990\nAnn,M\xfcller,Bern,1970\n",
     'Cannot read the record of line 2 of {path}: field 2 is not UTF-8 text (byte 2 of the field): "M\\xfcller"; '
     'write the file as UTF-8 (Python: open(path, "w", encoding="utf-8"))'),
]


@pytest.mark.parametrize("content,message", [c[1:] for c in REFUSED_FILES], ids=[c[0] for c in REFUSED_FILES])
def test_files_without_records_are_refused_naming_the_file(tmp_path, content, message):
    path = tmp_path / "records.csv"
    path.write_bytes(content.encode("latin-1"))
    m = pv.RecordLinkageManager(make_config(4, 2))
    with pytest.raises(RuntimeError) as err:
        m.init_records_from_file(str(path), -1)
    assert str(err.value) == message.format(path=path)
    assert m.get_num_of_records() == 0
