// Python bindings of the two-party record linkage: RecordLinkageConfig, RecordLinkageRuleType (its
// values also module attributes), RecordLinkageRule, RecordLinkagePackage and RecordLinkageManager.
//
// From Python the configuration, rules and packages live as objects of one process: nothing of them
// is saved or loaded here, and a package passes from one manager to the other as the object itself.
// The manager keeps its own copy of the configuration. Reports print to the process's standard output.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "er/config/RecordLinkageConfig.h"
#include "er/config/RecordLinkageRule.h"
#include "er/manager/RecordLinkageManager.h"
#include "er/package/RecordLinkagePackage.h"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace orvane::bindings {

namespace {

using er::RecordLinkageConfig;
using er::RecordLinkageManager;
using er::RecordLinkagePackage;
using er::RecordLinkageRule;

// linkageRepr returns the object's print at VERBOSITY_REGULAR under its class name.
template <class T>
std::string linkageRepr(const T& obj, const char* title)
{
  // debugPrint writes to a stream, so the text is gathered in a local one and handed back as a
  // string; nothing reaches standard output. The template fits a class whose debugPrint takes a
  // title, a verbosity and a stream, here the configuration, the rule and the package.
  std::ostringstream out;
  obj.debugPrint(title, VERBOSITY_REGULAR, out);
  return out.str();
}

// Registers the configuration class on m. pybind11 looks up a named base at registration and fails
// the import if it is unknown, so Printable has to be registered before this runs.
void bindLinkageConfig(py::module_& m)
{
  // The shared_ptr holder lets C++ code and Python share ownership of one object. pybind11 insists
  // that a class and its base agree on using a non-default holder, so a change here has to go
  // together with the holder of Printable.
  py::class_<RecordLinkageConfig, Printable, std::shared_ptr<RecordLinkageConfig>> cls(m, "RecordLinkageConfig", R"doc(
        The record field definitions and the tunings of the record-linkage algorithm and heuristics,
        shared by both parties of a linkage.
        )doc");
  cls.def(py::init<>(), R"doc(
        A configuration with no fields, no name field, -1 bands and hashes per band and verbosity
        VERBOSITY_NONE; not yet fully initialised.
        )doc");
  // Plain assignment in Python gives a second name to the same object, so a caller who wants to
  // vary a configuration without touching the first one needs this constructor.
  cls.def(py::init<const RecordLinkageConfig&>(), py::arg("src"), "Copy constructor.");
  // The manager copies the configuration when it is built, so a verbosity set on this object
  // afterwards does not reach that manager.
  cls.def("set_verbosity", &RecordLinkageConfig::setVerbosity, py::arg("verbosity"), R"doc(
        Sets the verbosity of the record linkage that uses this configuration.

        :param verbosity: The print level.
        :type verbosity: Verbosity
        )doc");
  cls.def("get_verbosity", &RecordLinkageConfig::getVerbosity, "Returns the verbosity.");
  // Both arguments arrive as raw Python objects instead of C++ ints, so that intOf does the
  // conversion and its error can name the method and the argument; pybind11's own int conversion
  // would report a mismatch of the whole signature.
  cls.def(
      "set_num_bands_and_size_bands",
      [](RecordLinkageConfig& config, const py::object& bandsArg, const py::object& sizeArg) {
        const std::string who = "set_num_bands_and_size_bands";
        // The whole int range is handed to intOf as its limits, so 0 or -3 lies within them and is
        // left for setNumBandsAndSizeBands to judge, whereas 2**31 lies outside. The words "an int
        // of 1 or more" are text for the message, not a limit.
        const auto intMin = std::numeric_limits<int>::min();
        const auto intMax = std::numeric_limits<int>::max();
        // Both conversions finish before the setter is entered, so a bad second argument leaves
        // the configuration as it was. C++ does not fix the order in which the two are evaluated,
        // so with two bad arguments either one may be reported.
        config.setNumBandsAndSizeBands(intOf(who, "num_bands", bandsArg, intMin, intMax, "an int of 1 or more"),
                                       intOf(who, "size_bands", sizeArg, intMin, intMax, "an int of 1 or more"));
      },
      py::arg("num_bands"), py::arg("size_bands"), R"doc(
        Sets the number of bands and the number of hashes per band of the MinHash algorithm; the
        MinHash coefficients are drawn anew, the same for the same two numbers.

        :param num_bands: The number of bands.
        :type num_bands: int
        :param size_bands: The number of hashes per band.
        :type size_bands: int
        :raises ValueError: when their product exceeds 2**20.
        :raises TypeError: for a bool, a float or a number beyond the int range, naming it.
        )doc");
  cls.def("get_num_bands", &RecordLinkageConfig::getNumBands, "Returns the number of bands; -1 until set.");
  cls.def("get_size_bands", &RecordLinkageConfig::getSizeBands, "Returns the number of hashes per band; -1 until set.");
  // The elements are converted one by one, so mixed lists are accepted: ["id", 7] becomes "id" and
  // "7", and None becomes "None". The name field gets no such conversion: pybind11 refuses an int
  // there, and a tuple in place of the list, before the lambda runs.
  cls.def(
      "set_records_fields",
      [](RecordLinkageConfig& c, const py::list& fieldsNames, const py::str& nameFieldName) {
        std::vector<std::string> names;
        names.reserve(fieldsNames.size());
        for (const py::handle item : fieldsNames) {
          names.push_back(py::str(item).cast<std::string>());
          // Checks the converted text rather than the Python element, because the text is what the
          // configuration will hold. The names are collected in a local vector, so a refusal
          // halfway through the list leaves the configuration unchanged.
          refuseNulText("set_records_fields", "field name", names.back());
        }
        refuseNulText("set_records_fields", "name_field_name", nameFieldName.cast<std::string>());
        // The order of the Python list is carried over as it is, since it stands for the column
        // order of the CSV files. An empty list or a name field missing from the list gets this
        // far and is refused by setRecordsFields.
        c.setRecordsFields(names, nameFieldName.cast<std::string>());
      },
      py::arg("fields_names"), py::arg("name_field_name"), R"doc(
        Sets the field names, in the order in which both parties' CSV files hold them, and the name
        field, which the nickname heuristics use and which must be one of the field names.

        :param fields_names: The field names; each element is converted by str().
        :type fields_names: list
        :param name_field_name: The name field.
        :type name_field_name: str
        :raises RuntimeError: for an empty list of names, or a name field that is not one of them.
        )doc");
  cls.def("get_fields_names", &RecordLinkageConfig::getFieldsNames, "Returns the field names in order.");
  cls.def("get_name_field_name", &RecordLinkageConfig::getNameFieldName, "Returns the name of the name field.");
  // The manager's constructor requires this to be True. A new configuration starts without fields
  // and with -1 for both numbers, so set_records_fields and set_num_bands_and_size_bands must both
  // have been called first.
  cls.def("is_fully_initialized", &RecordLinkageConfig::isFullyInitialized,
          "Returns True when the field names are set and both band numbers are positive.");
  cls.def("__repr__", [](const RecordLinkageConfig& c) { return linkageRepr(c, "RecordLinkageConfig"); });
}

// Registers the rule type before the rule, because set_field takes it as an argument and pybind11
// writes the signature text at definition time, with the Python name of a type it already knows.
void bindLinkageRule(py::module_& m)
{
  // pybind11 does not convert an int to such an enum by itself, so set_field needs a member of
  // RecordLinkageRuleType and refuses a bare number with a TypeError.
  py::enum_<er::RecordLinkageRuleType>(m, "RecordLinkageRuleType", "The rule types of the PPRL protocol.")
      .value("RL_RULE_EQUAL", er::RL_RULE_EQUAL,
             "The field is compared for equality: the contents of all such fields are hashed and encrypted as "
             "one value per record.")
      .value("RL_RULE_SIMILAR", er::RL_RULE_SIMILAR,
             "The field is compared by similarity: weighted shingles, MinHash bands, encrypted band hashes.")
      .value("RL_RULE_NONE", er::RL_RULE_NONE, "The field takes no part in the rule.")
      .export_values();

  py::class_<RecordLinkageRule, Printable, std::shared_ptr<RecordLinkageRule>> cls(
      m, "RecordLinkageRule", "A rule of the record-linkage process.");
  // The rule works on its own copy, so field names set later on the Python configuration are
  // unknown to it. Complete the configuration first, then build the rules from it.
  cls.def(py::init<const RecordLinkageConfig&>(), py::arg("config"), R"doc(
        A rule with a copy of the configuration and no field in any rule type.

        :param config: The configuration.
        :type config: RecordLinkageConfig
        )doc");
  // Both constructors take one argument and pybind11 picks by its type: a configuration starts an
  // empty rule, a rule is duplicated with the fields already placed in it.
  cls.def(py::init<const RecordLinkageRule&>(), py::arg("src"), "Copy constructor.");
  // The two defaults let an equality field be placed with name and type alone, as in
  // set_field("zip", RL_RULE_EQUAL). The range of the weight is checked in setField, not by the
  // binding.
  cls.def("set_field", &RecordLinkageRule::setField, py::arg("field_name"), py::arg("type"),
          intArg("shingles_weight") = 1, intArg("shingles_size") = 5, R"doc(
        Sets the rule type of one field of the rule's configuration. The shingles weight and size
        matter only for RL_RULE_SIMILAR: the weight of the field's shingles and their length.

        :param field_name: The field.
        :type field_name: str
        :param type: Its rule type.
        :type type: RecordLinkageRuleType
        :param shingles_weight: The weight, 1 to 9 (default 1).
        :type shingles_weight: int
        :param shingles_size: The shingle length (default 5).
        :type shingles_size: int
        :raises RuntimeError: "given field '<name>' does not appear in the RecordLinkageConfig the
            rule was made with; ..."; "weight must be between 1 and 9".
        )doc");
  cls.def("get_field_rule_type", &RecordLinkageRule::getFieldRuleType, py::arg("field_name"), R"doc(
        Returns the field's rule type (RL_RULE_NONE for a field no set_field placed).

        :raises RuntimeError: for a field that is not in the configuration.
        )doc");
  // Works in two steps, a check of the name against the configuration and then the lookup of the
  // similar field's settings, so that the caller can tell an unknown field from one of another
  // rule type.
  cls.def(
      "get_field_shingles_weight",
      [](const RecordLinkageRule& r, const std::string& field) {
        // Called for its exception alone; the result is dropped. It has to come before the lookup,
        // or a misspelt field name would be reported as a field of the wrong rule type.
        r.getFieldRuleType(field);
        // A field placed as RL_RULE_EQUAL with weight 3 raises here instead of returning 3, since
        // the weight has a meaning for similar fields alone.
        return r.findFieldConfigOfField(field).getWeight();
      },
      py::arg("field_name"), R"doc(
        Returns the shingles weight of a field of type RL_RULE_SIMILAR.

        :raises RuntimeError: "Given field is not of rule type 'similar'"; for a field that is not in
            the configuration.
        )doc");
  cls.def(
      "get_field_shingles_size",
      [](const RecordLinkageRule& r, const std::string& field) {
        // The same check as for the weight, and first for the same reason: the name is tested
        // against the configuration before the rule type is.
        r.getFieldRuleType(field);
        return r.findFieldConfigOfField(field).getShinglesSize();
      },
      py::arg("field_name"), R"doc(
        Returns the shingles size of a field of type RL_RULE_SIMILAR.

        :raises RuntimeError: "Given field is not of rule type 'similar'"; for a field that is not in
            the configuration.
        )doc");
  cls.def("__repr__", [](const RecordLinkageRule& r) { return linkageRepr(r, "RecordLinkageRule"); });
}

void bindLinkagePackage(py::module_& m)
{
  // No constructor from a configuration or a rule is bound: Python gets its packages from the
  // manager's two encrypt methods, or by copying one of those.
  py::class_<RecordLinkagePackage, Printable, std::shared_ptr<RecordLinkagePackage>> cls(m, "RecordLinkagePackage",
                                                                                         R"doc(
        The container of the data passed between the participants of the protocol: encrypted
        values with the indices of the records they stand for, and the rule of the iteration.
        )doc");
  // Useful before apply_secret_key_to_records, which changes the package it is given: a copy taken
  // first keeps the points as they were under one key.
  cls.def(py::init<const RecordLinkagePackage&>(), py::arg("src"),
          "Copies the encrypted points with their record indexes and the attached rule.");
  cls.def("__repr__", [](const RecordLinkagePackage& p) { return linkageRepr(p, "RecordLinkagePackage"); });
}

// One part of an iteration runs alike on both sides: set_current_rule, encrypt, swap packages,
// apply_secret_key_to_records on the received one, swap back, then match. Multiplying by both keys
// in either order gives the same point: with keys 3 and 5, a point P becomes 15P on both sides, so
// equal contents meet as equal points while neither side shows its key.
void bindLinkageManager(py::module_& m)
{
  // Without a base or a holder argument the class gets pybind11's default unique_ptr holder, so
  // the Python object is the sole owner of its manager. No copy constructor is bound either.
  py::class_<RecordLinkageManager> cls(m, "RecordLinkageManager",
                                       "Manages one participant's side of the PPRL protocol.");
  cls.def(py::init<const RecordLinkageConfig&>(), py::arg("config"), R"doc(
        Builds one participant's side from a copy of a fully initialised configuration: draws its
        own secret key and reads the nickname table of the record preparation from the resources
        directory (ORVANE_RESOURCES_DIR when set, otherwise ../resources or the checkout's
        resources folder).

        :param config: The configuration.
        :type config: RecordLinkageConfig
        :raises RuntimeError: "RecordLinkageConfig is not fully initialized"; "Failed to open file
            <path>: looked in <folders>; set ORVANE_RESOURCES_DIR ..." when the nickname table is
            not found.
        )doc");
  // The path parameter accepts str, bytes and os.PathLike through pybind11's filesystem caster,
  // which is why pybind11/stl/filesystem.h is included. The sample count has no default, so the
  // caller has to write -1 to read the whole file.
  cls.def(
      "init_records_from_file",
      [](RecordLinkageManager& manager, const std::filesystem::path& csvPath, int numOfSamplesToTake) {
        // The manager takes its path as a string. It reads one file in its life, so records from
        // another file need a new manager, which draws another key.
        manager.initRecordsFromFile(csvPath.string(), numOfSamplesToTake);
      },
      py::arg("csv_path"), intArg("num_of_samples_to_take"), R"doc(
        Reads the participant's records from a UTF-8 CSV file (columns in the configuration's field
        order, no header) and prepares them for the protocol.

        The file is read as Python's ``csv.writer`` and spreadsheet tools write it, with LF or CR LF
        line ends: a field in double quotes may hold commas, and inside it ``""`` (or ``\"``)
        stands for a double quote and ``\\`` for a backslash (any other backslash is kept as
        written); blanks before a field are dropped. After a closing quote only blanks and the
        comma may follow: other text is refused, as is a quoted field that does not close on its
        line. A comma at the end of a line adds no field unless the line is one field short without
        it (``csv.writer``'s empty last field). Blank lines are skipped wherever they are, and not
        counted as records. A line whose fields are the configured field names, in their order or
        another (with or without an index column before them, as pandas' ``to_csv`` writes by
        default), is refused as a header, on the first line or further down (files joined with
        their headers); so are a file of no record (empty, or blank lines only), bytes that are not
        UTF-8 and a NUL byte (a UTF-16 file).

        The rules compare the fields cleaned, by Unicode code point: white space at the end is
        trimmed; letters, accents and digits of every script are kept, upper case folded to lower
        case (``MÜLLER`` and ``Müller``, ``ΣΤΆΘΗΣ`` and ``Στάθης`` clean alike); every run of
        punctuation, symbols and spaces becomes one space after a letter or digit, and vanishes at
        the start; invisible format characters (direction marks, soft hyphen, zero-width joiners)
        are dropped, private-use and unassigned code points kept as they are. Two fields that differ in any letter (``Müller`` and ``Möller``) never clean
        alike. There is no Unicode normalisation: write both files in one form (NFC, as most tools
        do). The similar rule cuts the cleaned fields into shingles of code points. Both parties
        must run one library version, so that they clean alike.

        :param csv_path: The file.
        :type csv_path: str, bytes or os.PathLike
        :param num_of_samples_to_take: -1 reads every record, n at most the first n.
        :type num_of_samples_to_take: int
        :raises RuntimeError: "Preprocessor was already initialized"; "Failed to open file <path>";
            "Number of columns in the row doesn't match number of fields. The record of line <n> of
            <path> holds <k> fields, ..."; "Cannot read the record of line <n> of <path>: field <k>
            starts with a double quote, and ..." for a malformed quoted field; "Cannot read the
            record of line <n> of <path>: it is a header row, not a record (...)"; "Cannot read the
            records of <path>: it is empty; ..." (or "its <n> lines are all blank"); "Cannot read
            the record of line <n> of <path>: field <k> is not UTF-8 text ...". Nothing is kept
            then.
        )doc");
  cls.def("get_num_of_records", &RecordLinkageManager::getNumOfRecords,
          "Returns the number of records read; 0 before init_records_from_file.");
  // As the rule is copied, a later set_field on the Python rule does not alter the running
  // iteration. Both sides have to set the same rule, since a package that carries another one is
  // refused.
  cls.def("set_current_rule", &RecordLinkageManager::setCurrentRule, py::arg("rule"), R"doc(
        Starts an iteration of the protocol with this rule; the rule is copied into the manager and
        attached to every package of the iteration. Each iteration tries to match only records that
        are not matched yet.

        :param rule: The rule.
        :type rule: RecordLinkageRule
        :raises RuntimeError: "RecordLinkageManager.set_current_rule: called at the middle of an
            iteration run."
        :raises ValueError: when the rule names a field that is not in this manager's configuration.
        )doc");
  // The length prefix keeps field borders apart: without it the fields "ab", "c" and "a", "bc"
  // would both be hashed as "abc" and match wrongly.
  cls.def("encrypt_fields_for_equal_rule", &RecordLinkageManager::encryptFieldsForEqualRule, R"doc(
        Per record: the contents of the RL_RULE_EQUAL fields, each prefixed by its length, hashed,
        mapped to a curve point and multiplied by this manager's secret key. Records matched before,
        and records whose equal fields are all empty, take no part. The package goes to the other
        participant.

        :rtype: RecordLinkagePackage
        :raises RuntimeError: when the protocol expects another call.
        )doc");
  // Both arguments are of one Python type, so pybind11 cannot notice that they are swapped; own
  // comes first, because its record indexes refer to this manager's records and those of the other
  // package to the other side's.
  cls.def("match_records_by_equal_rule", &RecordLinkageManager::matchRecordsByEqualRule, py::arg("package_own"),
          py::arg("package_other"), R"doc(
        Matches the equal part. With RL_RULE_SIMILAR fields in the rule the matches are held for the
        similar part; otherwise they update the similarity graph.

        :param package_own: This manager's package after the other participant applied its key.
        :type package_own: RecordLinkagePackage
        :param package_other: The other participant's package after this manager applied its key.
        :type package_other: RecordLinkagePackage
        :raises RuntimeError: when the protocol expects another call, or for a package of another rule.
        :raises ValueError: for an invalid point or too many entries.
        :raises IndexError: for a record index out of range.
        )doc");
  // In a rule with both field types this follows match_records_by_equal_rule, whose held matches
  // decide which records are encrypted here. In a rule of similar fields alone it comes straight
  // after set_current_rule.
  cls.def("encrypt_fields_for_similar_rule", &RecordLinkageManager::encryptFieldsForSimilarRule, R"doc(
        Shingles per record, MinHash over them, band hashes mapped to curve points and multiplied by
        this manager's secret key. With RL_RULE_EQUAL fields in the rule only records that matched in
        the equal part take part, otherwise all records not yet matched; records without shingles
        take no part.

        :rtype: RecordLinkagePackage
        :raises RuntimeError: when the protocol expects another call.
        )doc");
  cls.def("match_records_by_similar_rule", &RecordLinkageManager::matchRecordsBySimilarRule, py::arg("package_own"),
          py::arg("package_other"), R"doc(
        Matches the similar part; with RL_RULE_EQUAL fields only pairs that matched in the equal part
        count. The result updates the similarity graph. Arguments and errors as
        match_records_by_equal_rule.
        )doc");
  // Use the received package and apply the key once. With keys 3 and 5 one application brings a
  // point from 5P to 15P; a second by the same side would make it 45P, which equals nothing on the
  // other side.
  cls.def("apply_secret_key_to_records", &RecordLinkageManager::applySecretKeyToRecords, py::arg("package_other"),
          R"doc(
        Multiplies every curve point of the other participant's package by this manager's secret
        key. The package object passed in is changed in place (and left unchanged on an error).

        :param package_other: The other participant's package.
        :type package_other: RecordLinkagePackage
        :raises RuntimeError: when the protocol expects another call, or for a package of another rule.
        :raises ValueError: for an invalid point.
        :raises IndexError: for a negative record index.
        )doc");
  // The text goes to the output of the C++ process, and no redirection is set up here, so
  // replacing sys.stdout in Python does not capture it.
  cls.def("report_matched_records", &RecordLinkageManager::reportMatchedRecords, py::arg("report_blocked") = false,
          R"doc(
        Prints this participant's matched records to standard output; called after all the steps of
        the protocol.

        :param report_blocked: Also list the blocked records (matched with more than one record, or
            sharing their match).
        :type report_blocked: bool
        :return: the number of records reported (blocked ones included when asked for) and the
            number of blocked records.
        :rtype: tuple(int, int)
        )doc");
  cls.def("get_num_matched_records", &RecordLinkageManager::getNumMatchedRecords, py::arg("report_blocked") = false,
          R"doc(
        The two numbers of report_matched_records, without printing.

        :rtype: tuple(int, int)
        )doc");
  // Both managers must live in one process, as rlm is the other side's manager object itself and
  // its records are read for the print.
  cls.def("report_matched_records_along_with_other_side_records",
          &RecordLinkageManager::reportMatchedRecordsAlongWithOtherSideRecords, py::arg("rlm"),
          py::arg("report_blocked") = false, R"doc(
        As report_matched_records, and prints each match's records from the other participant's
        manager. For debugging only: no side is expected to hold both managers.

        :param rlm: The other participant's manager.
        :type rlm: RecordLinkageManager
        :param report_blocked: Also list the blocked records.
        :type report_blocked: bool
        :rtype: tuple(int, int)
        :raises IndexError: when a match names a record outside either manager's records.
        )doc");
  // The names are those of the C++ methods, not of the Python ones: "setCurrentRule" means
  // set_current_rule. A Python driver that compares or dispatches on the result has to use the C++
  // spelling.
  cls.def("get_next_expected_function_name", &RecordLinkageManager::getNextExpectedFunctionName, R"doc(
        The library name of the call the protocol expects next: "setCurrentRule",
        "encryptFieldsForEqualRule", "applySecretKeyToRecords", "matchRecordsByEqualRule",
        "encryptFieldsForSimilarRule" or "matchRecordsBySimilarRule".
        )doc");
}

} // namespace

// Entry point for the module's setup. The configuration comes first because the rule and manager
// constructors name it, and the manager last because its methods take or return rules and
// packages; in this order the generated signatures show Python names.
void bindRecordLinkage(py::module_& m)
{
  bindLinkageConfig(m);
  bindLinkageRule(m);
  bindLinkagePackage(m);
  bindLinkageManager(m);
}

} // namespace orvane::bindings
