// Python bindings of the encrypted table: FieldType and Field, then ComparisonType, FieldVector and
// Table (their signatures name the first two).
//
// FieldVector is the standard list binding over std::vector<Field>, except that item access and
// iteration hand out views (as CTileVector does): a Field of its own that shares the element's
// backend ciphertexts, mask and type, and stays valid whatever later happens to the list.
//
// The indicator vectors of create_indicators_for_col and mult_indicators are Python lists of
// Field objects; mult_indicators takes such a list back (the fields are shared, not copied).
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/BytesInputStream.h"
#include "bindings/BytesOutputStream.h"
#include "bindings/ViewList.h"
#include "db/field/Field.h"
#include "db/table/Table.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/FileInputStream.h"
#include "hebase/utils/FileUtils.h"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <pybind11/stl_bind.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <ios>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane::bindings {

namespace {

using FieldVector = std::vector<Field>;
using TableClass = py::class_<Table, Saveable, std::shared_ptr<Table>>;

/// Returns a field that shares the backend ciphertexts, mask and type of f.
std::shared_ptr<Field> fieldView(const Field& f)
{
  // A field without tiles has no ciphertexts to share, so a plain copy serves as its view.
  if (f.getTiles().empty())
    return std::make_shared<Field>(f);
  // Each tile is rebuilt around the element's own backend pointer, so no ciphertext is duplicated.
  // The vector that holds the tiles belongs to the view alone, which is why the view outlives an
  // erase or a reallocation in the list it came from.
  std::vector<CTile> tiles;
  tiles.reserve(f.getTiles().size());
  for (const CTile& t : f.getTiles()) {
    // The new tile starts with only its context; setImpl then points it at the implementation that
    // t already uses. Both steps are needed, since the pointer alone would leave the tile without
    // the context it is constructed from.
    CTile view(t.getHeContext());
    view.setImpl(t.getImplPtr());
    tiles.push_back(std::move(view));
  }
  // The mask and type go along with the tiles, because queries and their post-processing tell
  // fields apart by type: a view that lost it would not be accepted where the element is.
  return std::make_shared<Field>(f.getHeContext(), std::move(tiles), f.getMask(), f.getType());
}

// Registers the two types that later signatures mention. pybind11 writes a signature when def
// runs, and a type that is not registered by then appears in the help text under its C++ name, so
// bindTable calls this function first.
void bindFieldClasses(py::module_& m)
{
  // There is no export_values call, so the values are reached through the enum, as FieldType.NUM,
  // and do not become names of the module.
  py::enum_<FieldType>(m, "FieldType", "The type of a field in an encrypted database (:class:`Table`).")
      .value("HYBRID_BITWISE", HYBRID_BITWISE,
             "Integers held bit by bit, one ciphertext tile per bit; only such fields can be compared.")
      .value("NUM", NUM, "Numbers held in one ciphertext tile, one per slot.")
      .value("INDICATORS", INDICATORS, "The results of a comparison, 1 or 0 per slot.")
      .value("MASK", MASK, "1 in the slots that hold records, 0 in the others.");

  // The shared_ptr holder lets Python take over what fieldView returns. Unlike Table, Field is
  // registered without Saveable as its base, so its save and load methods have to be bound here
  // one by one.
  py::class_<Field, std::shared_ptr<Field>> cls(m, "Field", R"doc(
        A field of an encrypted database (:class:`Table`): the input of its encrypted queries and
        their result. It is created with :meth:`Table.create_compare_value` and then passed to
        queries such as :meth:`Table.count_query`.
        )doc");
  cls.def(
      "save_to_buffer",
      [](const Field& f) {
        BytesOutputStream out;
        f.save(out);
        return out.take();
      },
      R"doc(
        Saves this field into a buffer.

        :return: a memory buffer with the saved object.
        :rtype: bytes
        )doc");
  // The load works in place on a Field that already exists, so Python references to it see the new
  // content. That is also why the constructor taking only a context is bound: a caller needs an
  // empty field of the right context before there is anything to load into.
  cls.def(
      "load_from_buffer",
      [](Field& f, const py::bytes& buf) { loadWholeBuffer(buf, [&](std::istream& in) { f.load(in); }); },
      py::arg("buf"), R"doc(
        Loads this field from a buffer, replacing its content.

        :param buf: A buffer written by :meth:`save_to_buffer`.
        :type buf: bytes
        :raises RuntimeError: for data that is not a complete field saved under a context with
            this field's context id.
        )doc");
  cls.def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        A constructor that makes an empty field, to be filled by a load.

        :param he: The context to initialise it with.
        :type he: HeContext
        )doc");
  cls.def("save_to_file", &Field::saveToFile, py::arg("file_name"), R"doc(
        Saves this field to a file in binary form (the bytes of :meth:`save_to_buffer`).

        :param file_name: The file to write.
        :type file_name: str
        :return: the number of bytes written.
        :rtype: int
        )doc");
  cls.def("load_from_file", &Field::loadFromFile, py::arg("file_name"), R"doc(
        Loads this field from a file saved by :meth:`save_to_file`, replacing its content.

        :param file_name: The file to read.
        :type file_name: str
        :return: the number of bytes read.
        :rtype: int
        :raises RuntimeError: "Failed to open file <name>", or for data that is not a complete
            field of this context.
        )doc");
}

void bindComparisonAndFieldVector(py::module_& m)
{
  // The column's value stands on the left of the condition and the compare value on the right.
  // With v = 30, IS_GREATER selects 31 but not 30, while IS_GREATER_EQUAL selects both.
  py::enum_<ComparisonType>(m, "ComparisonType", R"doc(
        Comparison types for :class:`Table` queries: the condition that a column's value x must
        satisfy against the compare value v.
        )doc")
      .value("IS_EQUAL", IS_EQUAL, "x = v")
      .value("IS_GREATER", IS_GREATER, "x > v")
      .value("IS_SMALLER", IS_SMALLER, "x < v")
      .value("IS_GREATER_EQUAL", IS_GREATER_EQUAL, "x >= v")
      .value("IS_SMALLER_EQUAL", IS_SMALLER_EQUAL, "x <= v");

  // Field must be registered before this call, as the generated list methods take and return it.
  // module_local(false) makes the type known to other pybind11 modules in the process instead of
  // keeping it private to this one.
  auto cls = py::bind_vector<FieldVector>(m, "FieldVector", py::module_local(false));
  cls.doc() = "Vector (list) of fields for encrypted database (:class:`Table`)";
  // The constructors with their texts; item access and iteration hand out views instead of
  // references into the vector's storage.
  // Removal and assignment by index say what a Python list says ("pop from empty FieldVector").
  for (const char* member : {"__init__", "__getitem__", "__iter__", "insert", "pop", "__setitem__", "__delitem__"})
    py::delattr(cls, member);
  // The names were deleted above because def on an existing name adds an overload behind the old
  // ones. pybind11 tries overloads in the order they were registered, so the stock versions would
  // still win for the arguments they accept.
  cls.def(py::init<>(), "An empty list.");
  // This comes before the iterable constructor because a FieldVector is itself iterable and
  // matches both. The first match wins, so a FieldVector is copied directly in C++ without going
  // through Python iteration.
  cls.def(py::init<const FieldVector&>(), "Copy constructor");
  // Bundles the names used in messages with the function that makes views, so that the shared list
  // helpers can serve this element type. The lambda below captures it by value, since the bound
  // constructor outlives this local variable.
  const view_list::ListKind<Field> kind{"FieldVector", "Field", &fieldView};
  cls.def(py::init([kind](const py::iterable& it) {
            return std::make_unique<FieldVector>(view_list::elementsOf(it, kind));
          }),
          "A list of copies of the Field objects of an iterable (TypeError for another element).");
  // The index is signed so that Python's negative positions reach wrapIndex, which is given the
  // size to resolve them against. The result is an owning shared_ptr and not a reference into v,
  // so the caller may keep it while the list grows, shrinks or is destroyed.
  cls.def("__getitem__", [](const FieldVector& v, py::ssize_t i) {
    return fieldView(v[view_list::wrapIndex(i, v.size(), "FieldVector")]);
  });
  cls.def(
      "insert", [](FieldVector& v, py::ssize_t i, const Field& x) { view_list::insertAt(v, i, x, "FieldVector"); },
      py::arg("i"), py::arg("x"), "Insert an item at a given position.");
  // Has to run after the delattr loop: with the stock pop, __setitem__ and __delitem__ still in
  // place, the versions added here would only be tried second.
  view_list::bindRemovalAndAssignment(cls, kind);
  // All views are made before the first one is handed out, so changing the list inside the loop
  // does not disturb the iteration. A loop over 3 fields that pops one each time still visits all
  // 3.
  cls.def(
      "__iter__",
      [](const FieldVector& v) {
        py::list views;
        for (const Field& f : v)
          views.append(py::cast(fieldView(f)));
        // The Python iterator holds its own reference to the list of views, so the list lives on
        // after this function returns.
        return py::iter(views);
      },
      "Iterate over views of the elements, as they are when the iteration begins");
}

// Binds two constructors that differ in their second argument: a bool flag or a path. Because the
// flags refuse conversion, a str in that place cannot pass for one_slot_res, and Table(he,
// "data.csv") goes to the overload that reads a file.
void bindTableConstruction(TableClass& cls)
{
  // The flags take True or False only: pybind11's bool conversion would read 2.5 or "x" as True.
  cls.def(py::init<const HeContext&, bool, bool>(), py::arg("he"), py::arg("one_slot_res").noconvert() = false,
          py::arg("inverse_optimisation_on").noconvert() = true, R"doc(
        An empty table (no columns, no records), to be filled by a load.

        :param he: The context.
        :type he: HeContext
        :param one_slot_res: Sum every query result into slot 0 under encryption (slower queries);
            otherwise the slots are added after decryption.
        :type one_slot_res: bool
        :param inverse_optimisation_on: Encrypt compare values with inverted bits, which every
            condition other than IS_EQUAL needs.
        :type inverse_optimisation_on: bool
        )doc");
  cls.def(py::init([](const HeContext& he, const std::filesystem::path& csvFile, bool oneSlotRes,
                      bool inverseOptimisationOn) {
            // The stream is declared outside the try block because the handler still needs it to
            // name the file. An error in opening is raised here, before the handler applies.
            FileInputStream in =
                FileUtils::openIfstream(csvFile.string(), std::ios::in, std::ios::badbit, DATA_READ_LIMIT);
            try {
              auto table = std::make_shared<Table>(he, in, oneSlotRes, inverseOptimisationOn);
              // Closing inside the try block means that an error raised by the close also goes
              // through the handler and gets the file's name.
              in.close();
              return table;
            } catch (...) {
              // Must be called from within the handler, since it passes on the exception being
              // handled with the file's name added. It must not return either: the lambda has no
              // table to give back on this path.
              in.rethrowNamingFile();
            }
          }),
          py::arg("he"), py::arg("csv_file"), py::arg("one_slot_res").noconvert() = false,
          py::arg("inverse_optimisation_on").noconvert() = true, R"doc(
        Reads a typed CSV file and encrypts it, one field row per slot-count records.

        The header declares every column as "name:NUM" or "name:HYBRID_BITWISE;<bits>" (1 to 32
        bits of two's complement), each name once; every other line holds one value per column.
        A double quote at the start and at the end of a cell is dropped, and there is no
        trimming; CR LF line ends and a UTF-8 byte-order mark are read as plain line ends and
        text; trailing blank lines end the data.

        :param he: The context.
        :type he: HeContext
        :param csv_file: The file to read.
        :type csv_file: str, bytes or os.PathLike
        :param one_slot_res: As for the empty table.
        :type one_slot_res: bool
        :param inverse_optimisation_on: As for the empty table.
        :type inverse_optimisation_on: bool
        :raises RuntimeError: "Failed to open file <name>: <reason>"; "Failed to read file
            <name>: <reason>" for a failing read or a file larger than 16 GiB; for a missing or
            malformed header, or a name holding a control character ("<name>: Illegal CSV file:
            line 1, ..."), and for a header followed by no row ("<name>: Illegal CSV file: the file
            holds the header (line 1) and no row of values: add the rows of data under the header").
        :raises ValueError: for a malformed line ("<name>: Illegal CSV file: line <n>, column <c>:
            ...", counted from 1).
        )doc");
}

// Binds the two building blocks of a conditional query, for callers who combine the steps
// themselves. Indicators made from one column can be applied to another, as both lists follow the
// order of the field rows. With 512 slots, 1000 records take 2 field rows, so each list has 2
// entries.
void bindTableIndicators(TableClass& cls)
{
  // mult_by_mask matters for the last, partly filled field row. With 512 slots and 1000 records,
  // the second row holds 488 records and 24 spare slots. A spare slot may satisfy the condition by
  // what it happens to hold, and multiplying by the mask turns its indicator to 0.
  cls.def("create_indicators_for_col", &Table::createIndicatorsForCol, py::arg("col_name"), py::arg("val_to_compare"),
          py::arg("ct"), py::arg("mult_by_mask") = false, R"doc(
        Compares every field row of a column with an encrypted value.

        :param col_name: A HYBRID_BITWISE column.
        :type col_name: str
        :param val_to_compare: A compare value made by :meth:`create_compare_value`.
        :type val_to_compare: Field
        :param ct: The condition.
        :type ct: ComparisonType
        :param mult_by_mask: Multiply each indicator by its field row's mask.
        :type mult_by_mask: bool
        :return: one indicator field per field row.
        :rtype: list[Field]
        :raises RuntimeError: "column name does not exist in map: ..." for a name that is not a
            column, "Incompatable Field types. ..." for a NUM column (each naming the table's
            HYBRID_BITWISE columns); "comparison is supported only with optimization" for a
            condition other than IS_EQUAL without the inverse optimisation.
        :raises ValueError: for a compare value of another bit count or context.
        )doc");
  // Slots whose record fails the condition become 0 and the others keep their value. Values 5, 7,
  // 9 with indicators 1, 0, 1 give 5, 0, 9, so adding the slots afterwards yields the conditional
  // sum, 14.
  cls.def("mult_indicators", &Table::multIndicators, py::arg("col_name"), py::arg("indicators"), R"doc(
        Multiplies field row i of a column by indicator i.

        :param col_name: The column.
        :type col_name: str
        :param indicators: One indicator per field row, as :meth:`create_indicators_for_col` returns.
        :type indicators: list[Field]
        :return: one field per field row.
        :rtype: list[Field]
        :raises RuntimeError: "no column with name <name>: ..." for a name that is not a column
            (naming the table's columns); "Incompatible number of rows: ..." for a list of
            another length than the table's field rows.
        :raises ValueError: for an empty indicator or one of another context.
        )doc");
}

// Queries compute on ciphertexts and return encrypted parts; the matching post_process call
// decrypts and finishes the arithmetic. Most queries come in two forms under one Python name, told
// apart by their argument count: 4 with a condition, 1 without. overload_cast picks the C++
// overload, which a bare member pointer would leave ambiguous.
void bindTableQueries(TableClass& cls)
{
  cls.def("sum_query",
          py::overload_cast<const std::string&, const std::string&, const Field&, ComparisonType>(&Table::sumQuery,
                                                                                                  py::const_),
          py::arg("field_to_sum"), py::arg("field_to_compare"), py::arg("compare_value"), py::arg("ct"), R"doc(
        The encrypted sum of a column over the records whose ``field_to_compare`` value satisfies
        ``ct`` against ``compare_value``.

        :rtype: Field
        :raises RuntimeError: "Compare is supported only with optimization"; "no column with name
            <name>: ..." for a summed name that is not a column, "We currently do not support
            bitwise addition: ..." for a HYBRID_BITWISE summed column (each naming the table's
            NUM columns); for a table without records; the compared column's and compare
            value's refusals as for :meth:`count_query`.
        )doc");
  cls.def("sum_query", py::overload_cast<const std::string&>(&Table::sumQuery, py::const_), py::arg("field_to_sum"),
          R"doc(
        The encrypted sum of a column.

        :rtype: Field
        )doc");
  cls.def("post_process_sum_query", &Table::postProcessSumQuery, py::arg("query_res"), R"doc(
        Decrypts a sum (needs the secret key).

        :rtype: float
        :raises ValueError: for a field that no query returns (a compare value, a mask, an empty
            field) or one of another context.
        )doc");
  cls.def("sum_squares_query",
          py::overload_cast<const std::string&, const std::string&, const Field&, ComparisonType>(
              &Table::sumSquaresQuery, py::const_),
          py::arg("sum_squares_field"), py::arg("field_to_compare"), py::arg("compare_value"), py::arg("ct"), R"doc(
        The encrypted sum of squares of a column over the records that satisfy the condition.

        :rtype: Field
        )doc");
  cls.def("sum_squares_query", py::overload_cast<const std::string&>(&Table::sumSquaresQuery, py::const_),
          py::arg("sum_squares_field"), R"doc(
        The encrypted sum of squares of a column.

        :rtype: Field
        )doc");
  cls.def("post_process_sum_squares_query", &Table::postProcessSumSquaresQuery, py::arg("query_res"), R"doc(
        Decrypts a sum of squares (needs the secret key).

        :rtype: float
        :raises ValueError: as :meth:`post_process_sum_query`.
        )doc");
  // Has only the conditional form, because the number of all records is not encrypted and
  // get_num_of_rows returns it directly.
  cls.def("count_query", &Table::countQuery, py::arg("field_to_compare"), py::arg("compare_value"), py::arg("ct"),
          R"doc(
        The encrypted number of records that satisfy the condition.

        :rtype: Field
        :raises RuntimeError: "comparison is supported only with optimization"; "column name does
            not exist in map: ..." for a name that is not a column, "Incompatable Field types.
            ..." for a NUM column or a compare value that is another query's result (each naming
            the table's HYBRID_BITWISE columns); for a table without records.
        :raises ValueError: for a compare value of another bit count than the column's (make it
            with :meth:`create_compare_value` and the column's name) or of another context.
        )doc");
  // Rounding absorbs the small error that an approximate scheme leaves after decryption: 41.9996
  // becomes 42. A total of 2.5 becomes 3.
  cls.def("post_process_count_query", &Table::postProcessCountQuery, py::arg("query_res"), R"doc(
        Decrypts a count, rounded to the nearest integer (halves away from zero).

        It rounds whatever total the field holds: the result of :meth:`sum_query` (a NUM field)
        is rounded like a count (an INDICATORS field), not refused; give it what
        :meth:`count_query` returned.

        :rtype: int
        :raises ValueError: for a field that no query returns (a compare value, a mask, an empty
            field) or one of another context.
        )doc");
  // The count depends on encrypted comparisons, so it must stay encrypted and travels as a second
  // Field beside the sum. The division is left to post_process_average_query, which does it on
  // decrypted numbers.
  cls.def("average_query",
          py::overload_cast<const std::string&, const std::string&, const Field&, ComparisonType>(&Table::averageQuery,
                                                                                                  py::const_),
          py::arg("average_field"), py::arg("field_to_compare"), py::arg("compare_value"), py::arg("ct"), R"doc(
        The encrypted sum of a column and the number of records that satisfy the condition.

        :rtype: FieldVector
        )doc");
  // Without a condition the divisor is the plain record count, so the result pairs one Field with
  // an int.
  cls.def("average_query", py::overload_cast<const std::string&>(&Table::averageQuery, py::const_),
          py::arg("average_field"), R"doc(
        The encrypted sum of a column and the number of records.

        :rtype: tuple[Field, int]
        )doc");
  // The second element of the argument selects the overload: a Field for the conditional form, an
  // int for the other. A decrypted sum of 120 and count of 4 give 30.
  cls.def("post_process_average_query",
          py::overload_cast<const std::vector<Field>&>(&Table::postProcessAverageQuery, py::const_),
          py::arg("query_res"), R"doc(
        Decrypts a conditional average: the sum over the rounded count.

        When no record satisfies the condition (a count of 0) it is NaN on every backend, as
        pandas' mean of an empty selection and SQL's AVG over no row: test it with math.isnan.

        :rtype: float
        :raises ValueError: for fewer than 2 fields.
        )doc");
  cls.def("post_process_average_query",
          py::overload_cast<const std::pair<Field, int>&>(&Table::postProcessAverageQuery, py::const_),
          py::arg("query_res"), R"doc(
        Decrypts an average over all records: the sum over the record count.

        :rtype: float
        )doc");
  // Three encrypted parts are enough to derive the deviation after decryption, so no division or
  // square root has to be done on ciphertexts.
  cls.def("standard_deviation_query",
          py::overload_cast<const std::string&, const std::string&, const Field&, ComparisonType>(
              &Table::standardDeviationQuery, py::const_),
          py::arg("std_dev_field"), py::arg("field_to_compare"), py::arg("compare_value"), py::arg("ct"), R"doc(
        The encrypted sum, sum of squares and count of the records that satisfy the condition.

        :rtype: FieldVector
        )doc");
  cls.def("standard_deviation_query", py::overload_cast<const std::string&>(&Table::standardDeviationQuery, py::const_),
          py::arg("std_dev_field"), R"doc(
        The encrypted sum and sum of squares of a column, and the number of records.

        :rtype: tuple[FieldVector, int]
        )doc");
  // For the values 1 and 3, s = 4, q = 10 and n = 2, which gives sqrt(|5 - 4|) = 1. The absolute
  // value matters when all values are nearly equal: decryption error can push the difference
  // slightly below 0, where the root would be NaN.
  cls.def("post_process_std_dev_query",
          py::overload_cast<const std::vector<Field>&>(&Table::postProcessStdDevQuery, py::const_),
          py::arg("query_res"), R"doc(
        Decrypts a conditional population standard deviation, sqrt(|q/n - s^2/n^2|).

        When no record satisfies the condition (a count of 0) it is NaN on every backend, as for
        the average.

        :rtype: float
        :raises ValueError: for fewer than 3 fields.
        )doc");
  // Here the sum and the sum of squares are nested in the first element and the plain record count
  // is the second, matching what the one-argument standard_deviation_query returns.
  cls.def("post_process_std_dev_query",
          py::overload_cast<const std::pair<std::vector<Field>, int>&>(&Table::postProcessStdDevQuery, py::const_),
          py::arg("query_res"), R"doc(
        Decrypts the population standard deviation over all records.

        :rtype: float
        )doc");
}

// compareValueOf hands value_to_seek to make (which takes it as a 64-bit int and refuses a value
// outside the compare value's range, naming that range). A bool or a float is refused as an int
// argument is; an int beyond 64 bits lies outside every range, so make is given the nearest 64-bit
// end and its refusal names the value as given.
template <typename Make>
Field compareValueOf(const py::handle value, Make&& make)
{
  const std::string who = "Table.create_compare_value";
  // countOf is called here for its refusal, worded as for other integer arguments. It is evaluated
  // before make, so when it raises, nothing is encrypted.
  if (!isIntegerObject(value))
    return make(countOf<std::int64_t>(who, "value_to_seek", value));
  // PyNumber_Index accepts any object with __index__, such as a NumPy integer, and returns a new
  // reference, hence the steal. A null result means that __index__ raised; the Python error is
  // already set and is passed on as it is.
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index)
    throw py::error_already_set();
  // For an int beyond 64 bits this call returns -1 and sets overflow to 1 or -1 without raising.
  // The flag has to be tested and not the value, because -1 is also a valid input, with overflow
  // 0.
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow == 0)
    return make(static_cast<std::int64_t>(v));
  // The sign of overflow picks the end: 2**70 becomes 9223372036854775807, which is too large for
  // any column of at most 32 bits, so make refuses it.
  const std::int64_t end =
      overflow > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  // Only invalid_argument is caught, since that is the refusal that quotes the number. Other
  // errors, such as the one for an unknown column name, leave unchanged.
  try {
    return make(end);
  } catch (const std::invalid_argument& e) {
    std::string text = e.what();
    // This text has to match the wording of make's message. The prefix keeps the search from
    // hitting the same digits elsewhere, and if the wording ever differs, the message goes out
    // unaltered with the substituted number in it.
    const std::string shown = "value_to_seek " + std::to_string(end);
    if (const std::size_t at = text.find(shown); at != std::string::npos)
      text.replace(at, shown.size(), "value_to_seek " + std::string(py::str(index)));
    throw std::invalid_argument(text);
  }
}

void bindTableValues(TableClass& cls)
{
  // Binds two overloads told apart by their second argument, a str column name or an int bit
  // count. value_to_seek arrives as a CountArg, which keeps the Python object, so compareValueOf
  // can examine it and word the refusal itself instead of pybind11 reporting that no overload
  // matched.
  cls.def(
      "create_compare_value",
      [](const Table& table, const CountArg& valueToSeek, const std::string& colName, bool isSigned) {
        return compareValueOf(valueToSeek.object,
                              [&](std::int64_t v) { return table.createCompareValue(v, colName, isSigned); });
      },
      py::arg("value_to_seek"), py::arg("column_name"), py::arg("is_signed") = false, R"doc(
        Encrypts a value to compare a column with, with the column's bit count.

        :param value_to_seek: The value: 0 to 2^(n-1) - 1 for an n-bit column, or -2^(n-1) to
            2^(n-1) - 1 with ``is_signed`` (the column's top bit is a sign).
        :type value_to_seek: int
        :param column_name: A HYBRID_BITWISE column.
        :type column_name: str
        :rtype: Field
        :raises IndexError: "map::at:  key not found: ..." for a name that is not a column or a
            NUM column, naming the table's HYBRID_BITWISE columns.
        :raises ValueError: for a value outside the column's two's-complement range, or a negative
            one without ``is_signed``, naming both ranges.
        )doc");
  // bit_len is read as a 64-bit int, so that a count beyond an int gets the table's own range text.
  cls.def(
      "create_compare_value",
      [](const Table& table, const CountArg& valueToSeek, std::int64_t bitLen, bool isSigned) {
        // Clamping comes before the narrowing to int, because a direct cast could turn 4294967304
        // (2^32 + 8) into a valid-looking 8. Clamped to 0..33 it becomes 33, differs from the
        // input and is refused. The inputs 0 and 33 equal their clamped values, so they go on to
        // createCompareValue.
        const int clamped = static_cast<int>(std::clamp<std::int64_t>(bitLen, 0, Table::maxBitLength + 1));
        if (clamped != bitLen)
          throw std::invalid_argument("Table.create_compare_value: the bit length " + std::to_string(bitLen) +
                                      " is outside 1.." + std::to_string(Table::maxBitLength) +
                                      "; give bit_len from 1 to " + std::to_string(Table::maxBitLength));
        // From here clamped equals bitLen. The top bit is the sign, so 8 bits hold 0 to 127, or
        // -128 to 127 with is_signed; a value of 300 needs 10 bits, as 9 reach only 255.
        return compareValueOf(valueToSeek.object,
                              [&](std::int64_t v) { return table.createCompareValue(v, clamped, isSigned); });
      },
      py::arg("value_to_seek"), intArg("bit_len"), py::arg("is_signed") = false, R"doc(
        Encrypts a value to compare a column with: one tile per bit, every slot holding the bit
        (inverted with the inverse optimisation).

        :param value_to_seek: The value: 0 to 2^(n-1) - 1 for n bits, or -2^(n-1) to 2^(n-1) - 1
            with ``is_signed``.
        :type value_to_seek: int
        :param bit_len: The number of bits, 1 to 32.
        :type bit_len: int
        :rtype: Field
        :raises ValueError: for a bit count outside 1..32, or a value that does not fit it (naming
            both ranges and the least bit count that holds it) or is negative without
            ``is_signed``.
        )doc");
  // Set the flag before making compare values: a Field is encrypted with its bits inverted or not
  // at creation, and changing the flag later does not alter Fields already handed out.
  cls.def("set_inverse_optimization", &Table::setInverseOptimization, py::arg("flag"), R"doc(
        Sets the inverse optimisation (see the constructor).
        )doc");
  // row_num counts field rows from 0, not records. With 512 slots, the record at index 1000 is in
  // field row 1, slot 488.
  cls.def("get_cell_content", &Table::getCellContent, py::arg("col_name"), intArg("row_num"), R"doc(
        A copy of the tiles of a column's field in one field row.

        :rtype: CTileVector
        :raises RuntimeError: "no column with name <name>: ..." naming the table's columns.
        :raises IndexError: "vector: ..." for a field row outside the table, naming its range.
        )doc");
  // Do not use this as the bound for row_num in get_cell_content: 1000 records in 512 slots give
  // 1000 here but only 2 field rows.
  cls.def("get_num_of_rows", &Table::getNumOfRows, R"doc(
        The number of records (not of field rows).

        :rtype: int
        )doc");
}

} // namespace

// The order of the calls matters: Field and the enums come first because Table's signatures use
// them. Saveable must already be registered when this runs, since pybind11 refuses a class whose
// declared base it does not know.
void bindTable(py::module_& m)
{
  bindFieldClasses(m);
  bindComparisonAndFieldVector(m);
  // By the formulas in the text, a 32-bit column needs 3 + ceil(log2 31) = 8 levels for an order
  // comparison and 5 + 2 = 7 for equality; a standard deviation over an order comparison needs 9.
  TableClass cls(m, "Table", R"doc(
        An encrypted database, read from a typed CSV file: it computes counts, sums, sums of
        squares, averages and standard deviations over all records or over the records whose
        value in an integer column compares with an encrypted value, and decrypts the results
        on the key holder's side.

        A count, sum or average needs 3 + max(1, ceil(log2(bits - 1))) multiplication levels
        for an order comparison of a column of that many bits (3 for one bit), ceil(log2 bits) +
        2 for equality, one more for the sum of squares and the standard deviation; operands at a lower chain index are refused before
        any work (ValueError naming what is needed and what the context has), as is a
        one_slot_res query on a context without rotations.
        )doc");
  bindTableConstruction(cls);
  bindTableIndicators(cls);
  bindTableQueries(cls);
  bindTableValues(cls);
}

} // namespace orvane::bindings
