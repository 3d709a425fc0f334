// Python bindings of the encrypted statistics: the analysis data classes (AnalysisDataPlain,
// AnalysisData, AnalysisMetadata), the statistics (StatisticApi, Statistic, StatisticsCalculator,
// Heatmap, Histogram, SimpleStats) and their outputs (StatisticOutput, HeatmapOutput,
// HistogramOutput, SimpleStatsOutput), then the module functions that load a saved output.
//
// JSON values (the calculator's parameters, the decrypted results) cross the boundary through
// pybind11_json: dict, list, str, int, float, bool and None both ways. The getters of the
// analysis data return copies; compute of a single statistic returns its own output object (the
// same Python object while it is alive), that of a calculator a new StatisticOutput.
#include "ai/model/ModelLoaders.h"
#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/AnalysisMetadata.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/HeatmapOutput.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/HistogramOutput.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/SimpleStatsOutput.h"
#include "ai/statistic/Statistic.h"
#include "ai/statistic/StatisticApi.h"
#include "ai/statistic/StatisticOutput.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/BytesInputStream.h"
#include "hebase/HeContext.h"
#include "math/tile/CTileTensor.h"

#include <nlohmann/json.hpp>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <pybind11_json/pybind11_json.hpp>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::bindings {

namespace {

// statisticParamsPlain returns params with numpy scalars and arrays turned into the Python numbers
// and lists they hold, so that np.int64(4) is the count 4.
py::object statisticParamsPlain(const py::handle& params)
{
  // The cases run from containers to single values, and the function calls itself on what a
  // container holds, so a numpy number is found at any depth. New containers are built on the way;
  // the caller's own dict and lists are not modified.
  if (py::isinstance<py::dict>(params)) {
    py::dict res;
    for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(params)) {
      // Keys that are not strings skip this check and are carried over as they are. The refusal
      // leaves through statisticParamsToJson, which passes it on unchanged.
      if (py::isinstance<py::str>(key))
        refuseNulText("StatisticsCalculator", "key", key.cast<std::string>());
      // The key object is reused and the value alone is converted, so {"bins": np.int64(4)}
      // becomes {"bins": 4}.
      res[key] = statisticParamsPlain(value);
    }
    return res;
  }
  // Tuples become lists as well, since JSON has a single array kind: (1, np.int64(4)) gives [1,
  // 4].
  if (py::isinstance<py::list>(params) || py::isinstance<py::tuple>(params)) {
    py::list res;
    for (const py::handle& item : params)
      res.append(statisticParamsPlain(item));
    return res;
  }
  // Numpy values are recognised by two attributes instead of by type, so numpy need not be
  // imported here. tolist() turns np.int64(4) into 4 and an array into nested lists; the result is
  // passed through again because an array of objects may hold further numpy values.
  if (py::hasattr(params, "dtype") && py::hasattr(params, "tolist"))
    return statisticParamsPlain(params.attr("tolist")());
  // Anything else, such as a set or an object of some class, is returned untouched. Refusing it is
  // left to the JSON converter, so that the error is worded in one place.
  return py::reinterpret_borrow<py::object>(params);
}

// statisticParamsPlace returns where in params the first value that JSON cannot hold lies: "the
// histogram setting \"bins\"" for a statistic's setting, "the simpleStats settings" for a
// statistic's settings as a whole, "" for params itself or a place it does not find.
std::string statisticParamsPlace(const py::handle& params)
{
  // Runs after a conversion has failed, to word the error. The result's last character matters to
  // the caller: a closing quote means that a single setting was found, another ending means a
  // statistic's settings as a whole.
  if (!py::isinstance<py::dict>(params))
    return "";
  // A Python dict is walked in insertion order, so with two bad values the one written first is
  // named.
  for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(params)) {
    const std::string name = py::str(key).cast<std::string>();
    try {
      // The conversion is repeated as a test on one value at a time and its result dropped. For
      // {"heatmap": {}, "histogram": {"bins": {1, 2}}} the heatmap value converts and is skipped,
      // the histogram value throws, and the search goes on inside it.
      pyjson::to_json(value);
      continue;
    } catch (const std::runtime_error&) {}
    // Goes one level down and no further: a bad number inside "lower_bounds" is reported as the
    // setting "lower_bounds", without the column's name.
    if (py::isinstance<py::dict>(value))
      for (const auto& [setting, inner] : py::reinterpret_borrow<py::dict>(value)) {
        try {
          pyjson::to_json(inner);
        } catch (const std::runtime_error&) {
          // Stops at the first setting that fails. In the example above this gives: the histogram
          // setting "bins".
          return "the " + name + " setting \"" + py::str(setting).cast<std::string>() + "\"";
        }
      }
    // Reached when the failing value is not a dict, as in {"simpleStats": {0.9}}, where a set
    // stands in the place of the settings, or when none of its settings fails by itself.
    return "the " + name + " settings";
  }
  // Each value converted by itself, so no place can be named and the caller falls back to its
  // general message.
  return "";
}

// statisticParamsToJson converts a calculator's params (dicts, lists, numbers, numpy numbers) to
// JSON; a value of another kind is the TypeError of an argument that does not convert, naming it.
nlohmann::json statisticParamsToJson(const py::object& params)
{
  // Declared outside the try block because the handler below searches it for the bad value. The
  // search sees the form without numpy values, so it does not stop at a numpy number that had been
  // converted properly.
  py::object plain;
  try {
    plain = statisticParamsPlain(params);
    return pyjson::to_json(plain);
  } catch (const py::builtin_exception&) {
    // This handler has to stand before the next one: py::builtin_exception derives from
    // std::runtime_error, so in the other order a finished message would be taken apart and
    // wrapped a second time.
    throw; // a refusal of a key, already whole
  } catch (const std::runtime_error& e) {
    // The converter's text ends with ": " and the value's repr.
    const std::string text = e.what();
    // Looks for the first ": " and not the last, because the value's repr may hold one too, as
    // {'a': 1} does.
    const std::size_t at = text.find(": ");
    // Skips the two characters of the separator and keeps at most 60 after them, so that a huge
    // value does not flood the message. A text without the separator gives the neutral words "a
    // value".
    const std::string value = at == std::string::npos ? std::string("a value") : text.substr(at + 2, 60);
    const std::string place = statisticParamsPlace(plain);
    // The emptiness test also guards place.back(), which needs at least one character. A closing
    // quote selects "holds" and the advice to give a number; otherwise the plural "hold" and the
    // advice to give a dict are used. {"histogram": {"bins": {1, 2}}} thus reads: the histogram
    // setting "bins" holds {1, 2}.
    if (!place.empty())
      throw py::type_error("Statistic creation failed: " + place + (place.back() == '"' ? " holds " : " hold ") +
                           value + ", which is not a dict, list, string, None or a number within 64 bits; give " +
                           (place.back() == '"' ? std::string("a number within 64 bits")
                                                : std::string("a dict of its settings, or {} for its defaults")) +
                           ", e.g. {\"histogram\": {\"bins\": 10}}");
    // The case without a place, for instance a set passed as params itself. The advice then
    // describes the outer dict instead of a setting.
    throw py::type_error("Statistic creation failed: params holds " + value +
                         ", which is not a dict, list, string, None or a number within 64 bits; give a dict "
                         "from statistic type to its parameters, e.g. {\"histogram\": {\"bins\": 10}}");
  }
}

// Registers the table classes in the order of their use: the plain table, which the other two
// read, then the metadata, which AnalysisData hands out. Saveable must be known to pybind11 by
// now, as it is named as a base.
void bindAnalysisData(py::module_& m)
{
  // This class has neither Saveable as a base nor a shared_ptr holder, unlike the two encrypted
  // classes below: it is a reading step, with no save or load bound through this class.
  py::class_<AnalysisDataPlain>(m, "AnalysisDataPlain", R"doc(
        A numeric table in the clear, read from a CSV file: one column per feature, one row per
        record, every column named. It is the input of :meth:`AnalysisData.encode_encrypt`.
        )doc")
      .def(py::init([](const std::filesystem::path& csvPath, bool withHeader) {
             // The unique_ptr fits the class's default holder, so Python takes over ownership
             // directly. The path is accepted as any path-like object and passed on as a string.
             // If reading throws, no Python object comes into being.
             return std::make_unique<AnalysisDataPlain>(csvPath.string(), withHeader);
           }),
           py::arg("csv_path"), py::arg("with_header") = true, R"doc(
        Reads a CSV file of numbers.

        Cells are separated by commas; a double quote at the start and at the end of a cell is
        dropped. CR LF line ends and a UTF-8 byte-order mark are read as plain line ends and
        text. Blank lines may end the file; one before a row is refused with its line number.

        :param csv_path: The file to read.
        :type csv_path: str, bytes or os.PathLike
        :param with_header: The first line names the columns; otherwise they are named "COL_0",
            "COL_1", ...
        :type with_header: bool
        :raises RuntimeError: "Failed to open file <path>: <reason>"; "Failed to read file
            <path>: <reason>" for a failing read or a file larger than 16 GiB; "<path>: Illegal CSV
            file: ..." for rows of different lengths, a cell that is empty or not a finite number
            and nothing else (named by line and column; a ',' at the end of a line opens no
            cell), a missing header, a header that names a column twice, not in UTF-8 or with a control character, or one that names another
            number of columns than the rows hold.
        )doc")
      .def("get_column_names", &AnalysisDataPlain::getColumnNames, R"doc(
        Returns the column names, in column order.

        :rtype: list[str]
        )doc");

  // For several chunks the usual way is to start from an empty object, add each chunk's metadata,
  // and give the merged object to a statistic. Merging must be finished before set_metadata, since
  // the statistic checks later chunks against what it was given then.
  py::class_<AnalysisMetadata, Saveable, std::shared_ptr<AnalysisMetadata>>(m, "AnalysisMetadata", R"doc(
        The encrypted metadata of a table (column sums, histogram limits and scales), of one chunk
        or merged over several with :meth:`add`. A statistic takes it once, before the chunks.
        Copies, :meth:`AnalysisData.get_metadata` included, share its ciphertexts.
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        An empty object on the context: no columns and no rows.

        :param he: The context.
        :type he: HeContext
        )doc")
      .def("init", &AnalysisMetadata::init, py::arg("data"), R"doc(
        Replaces the content with the metadata of a plain table: one chunk of a new id, which no
        :class:`AnalysisData` holds (a statistic then takes the table's values by their rows,
        :meth:`StatisticApi.add_data` of a tile tensor).

        :param data: The table.
        :type data: AnalysisDataPlain
        )doc")
      .def("add", &AnalysisMetadata::add, py::arg("other"), R"doc(
        Merges the metadata of another chunk: an empty object becomes a copy of it; otherwise the
        sums, the row counts, the chunk counts and the lists of chunks add up (the histogram limits
        stay this object's). Nothing changes when it raises.

        :param other: Metadata with exactly the same column names in the same order.
        :type other: AnalysisMetadata
        :raises ValueError: for metadata of another context, with other columns, or of a chunk
            already merged ("AnalysisMetadata::add() failed: chunk <id> of <r> rows is already
            merged into this metadata ...").
        )doc")
      .def(
          "get_column_names", [](const AnalysisMetadata& md) { return md.getColumnNames(); }, R"doc(
        Returns the column names of the table the metadata describes.

        :rtype: list[str]
        )doc");

  // The lambdas on the getters return by value, so Python gets a list of its own for the column
  // names. get_data and get_metadata build a new shared object from the member, so the result
  // stays valid after the AnalysisData is gone.
  py::class_<AnalysisData, Saveable, std::shared_ptr<AnalysisData>>(m, "AnalysisData", R"doc(
        One chunk of a table under encryption: the encrypted values (rows along the slots, one
        tile column per table column) with the chunk's encrypted metadata.
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        An empty object on the context.

        :param he: The context.
        :type he: HeContext
        )doc")
      .def(
          "encode_encrypt",
          [](AnalysisData& data, const AnalysisDataPlain& plain, const CountArg& chainIndex) {
            // chainIndex carries the Python object as it was passed, and countOf converts it here,
            // where the method and argument names for an error are known. The default -1 goes on
            // to encodeEncrypt unchanged.
            data.encodeEncrypt(plain, countOf<int>("AnalysisData.encode_encrypt", "chain_index", chainIndex.object));
          },
          py::arg("plain_data"), py::arg("chain_index") = -1, R"doc(
        Computes the metadata of the plain table and encrypts it with the values, replacing what
        this object held.

        :param plain_data: The table.
        :type plain_data: AnalysisDataPlain
        :param chain_index: The chain index to encrypt at; -1 for the highest.
        :type chain_index: int
        :raises ValueError: for an illegal chain index.
        )doc")
      .def(
          "get_column_names", [](const AnalysisData& d) { return d.getColumnNames(); }, R"doc(
        Returns the column names of the encrypted table (empty on a new object).

        :rtype: list[str]
        )doc")
      .def(
          "get_data", [](const AnalysisData& d) { return std::make_shared<CTileTensor>(d.getData()); }, R"doc(
        Returns a copy of the encrypted values. The copy takes as much memory as the values, which
        the memory estimate of :meth:`StatisticApi.set_metadata` does not count:
        :meth:`StatisticApi.add_data` takes this object itself, with no copy.

        :rtype: CTileTensor
        )doc")
      .def(
          "get_metadata", [](const AnalysisData& d) { return std::make_shared<AnalysisMetadata>(d.getMetadata()); },
          R"doc(
        Returns a copy of the encrypted metadata of the chunk, which shares its ciphertexts (they
        never change in place).

        :rtype: AnalysisMetadata
        )doc");
}

namespace {

// addDataNamingClass wraps StatisticApi::addData so that the refusal before set_metadata names
// StatisticsCalculator when the caller holds one: it is no Statistic, whose calls the text names.
template <typename Data>
auto addDataNamingClass()
{
  // The lambda takes the StatisticApi base, so one binding serves the single statistics and the
  // calculator alike. The template is instantiated for AnalysisData and for CTileTensor, and Data
  // picks the matching addData overload at compile time.
  return [](StatisticApi& statistic, const Data& data) {
    try {
      // Exceptions outside std::runtime_error, such as std::invalid_argument, which pybind11 turns
      // into ValueError, pass by the handler below untouched.
      statistic.addData(data);
    } catch (const std::runtime_error& e) {
      // Both conditions must hold for a rewording: the object is a calculator, and the text is
      // exactly this one. The comparison depends on the library's wording, so a change to that
      // sentence has to be made here too, or the calculator's users will read about Statistic
      // again. The bare throw keeps the original exception with its type.
      if (dynamic_cast<StatisticsCalculator*>(&statistic) == nullptr ||
          std::string(e.what()) != "Statistic.set_metadata() must be called before Statistic.add_data().")
        throw;
      // Again a std::runtime_error, so Python code that catches RuntimeError sees no difference
      // between a calculator and a single statistic.
      throw std::runtime_error(
          "StatisticsCalculator.set_metadata() must be called before StatisticsCalculator.add_data().");
    }
  };
}

} // namespace

// The order inside follows the dependencies: the output class that compute returns, then
// StatisticApi, then the two classes that name it as their base. bindSingleStatistics builds on
// Statistic and StatisticOutput from here.
void bindStatisticBases(py::module_& m)
{
  // No constructor is bound, so Python meets this class through compute and the loaders. When a
  // C++ function returns a pointer to this base, pybind11 looks at the object's dynamic type and
  // gives Python the registered derived class, for example HeatmapOutput.
  py::class_<StatisticOutput, Saveable, std::shared_ptr<StatisticOutput>>(m, "StatisticOutput", R"doc(
        The encrypted result of a statistic; saved and loaded like any saveable object
        (:func:`load_statistic_output`). The combined result of a :class:`StatisticsCalculator` is
        of this class.
        )doc")
      .def("decrypt_decode", &StatisticOutput::decryptDecode, R"doc(
        Decrypts the result (the context must hold the secret key).

        :return: the histogram, heat map or simple-statistics dictionary; for a calculator one
            member per statistic type; None for an output without columns or statistics.
        :rtype: dict or None
        )doc");

  // The calls are bound here once and inherited by the statistics, which add little more than
  // constructors. With metadata merged from three chunks, the order is set_metadata, three
  // add_data calls and compute; after two of them compute still raises. The two add_data overloads
  // are told apart by the argument's type.
  py::class_<StatisticApi, std::shared_ptr<StatisticApi>>(m, "StatisticApi", R"doc(
        The interface of every statistic: :meth:`set_metadata` once, :meth:`add_data` once per
        chunk, then :meth:`compute` for the encrypted result.
        )doc")
      .def("compute", &StatisticApi::compute, R"doc(
        Returns the encrypted result, once every chunk of the metadata is added. It can be called
        in either state: before :meth:`set_metadata` it raises nothing and returns the statistic's
        output object empty (no result yet); every call returns the same object.

        :rtype: StatisticOutput
        :raises RuntimeError: "Can't compute the <statistic>: the metadata describes <k> chunks
            ... missing: <chunks>" while a chunk whose metadata was merged is not added.
        )doc")
      .def("add_data", addDataNamingClass<AnalysisData>(), py::arg("data"), R"doc(
        Adds one encrypted chunk, told by its chunk's id: it must be a chunk whose metadata was
        merged into the metadata set, not added before. It takes no copy of the values. A refused
        chunk changes nothing.

        :param data: The chunk.
        :type data: AnalysisData
        :raises RuntimeError: before :meth:`set_metadata`; for a histogram over several chunks
            without bounds for a column.
        :raises ValueError: for a chunk the metadata does not hold ("Can't add data to statistic:
            the data are chunk <id> of <r> rows, which the metadata does not hold ..."), one
            already added ("... is already added ..."), data that is not a 2-D chunk of the
            metadata's columns on this context, or at a chain index below the levels the
            statistic needs.
        )doc")
      .def("add_data", addDataNamingClass<CTileTensor>(), py::arg("data"), R"doc(
        Adds one encrypted chunk given by its values (:meth:`AnalysisData.get_data`), taken for the
        one chunk of the metadata of as many rows: values alone cannot tell two chunks of equal
        rows apart, so such values are refused; pass the :class:`AnalysisData` itself where you
        can. A refused chunk changes nothing.

        :param data: The chunk's values.
        :type data: CTileTensor
        :raises RuntimeError: before :meth:`set_metadata`; for a histogram over several chunks
            without bounds for a column.
        :raises ValueError: for values whose rows no chunk of the metadata not added yet holds
            ("Can't add data to statistic: the data hold <r> rows, while no chunk ..."), or that
            several chunks of the metadata hold ("... <k> chunks of the metadata hold <r> rows
            ..., which values alone cannot tell apart ..."), data that
            is not a 2-D chunk of the metadata's columns on this context, or at a chain index
            below the levels the statistic needs.
        )doc")
      .def("set_metadata", &StatisticApi::setMetadata, py::arg("metadata"), R"doc(
        Sets the metadata of all the chunks that will be added (merged with
        :meth:`AnalysisMetadata.add` for several chunks), exactly those chunks: :meth:`compute`
        refuses while one is missing. May be called once. The settings are checked against the
        metadata (the columns they name, bins, bounds), for every statistic of a calculator,
        before the levels of the context and the memory.

        It also estimates the memory that the statistic (a calculator: all its statistics
        together) will hold and work with for chunks of this metadata, and refuses before any work
        when that exceeds what this process may still take: the smallest of the machine's
        available memory, the room of its memory cgroup and the room under ``ulimit -v`` and
        ``ulimit -d``. The statistic shares the metadata's ciphertexts and takes no copy of them.

        :param metadata: The metadata.
        :type metadata: AnalysisMetadata
        :raises RuntimeError: when called a second time.
        :raises MemoryError: "Can't set the metadata: <statistics> would take about <e> MiB
            (...), more than the <u> MiB of address space this process may still map (<limit>).
            <how to shrink it>" when the work would not fit ("MiB this process may still add to
            its data segment" under the data-segment limit, "of memory this process may still
            keep resident" when that limit is the smaller): fewer columns
            at a time, fewer bins, or a context sized for each statistic (less depth and fewer
            slots make smaller ciphertexts); a calculator's advice to run its statistics one at a
            time only when the largest of them fits alone. Nothing changes.
        :raises ValueError: for metadata of another context, or of fewer than 2 rows for the heat
            map and the simple statistics; on a context of fewer levels than the statistic needs
            (heat map 3, moments 4, histogram 3 (grep + frep) + 3 with bounds for every column, + 5
            otherwise); for histogram bounds of columns the metadata does not have; for histogram
            settings whose sign cannot separate the bins of a column (naming the "grep" that does,
            and, when the column's values may lie beyond its bounds, their magnitude).
        )doc");

  // Adds no methods. It gives Python's isinstance a way to tell the single statistics from a
  // calculator, which derives from StatisticApi directly and is therefore not a Statistic.
  py::class_<Statistic, StatisticApi, std::shared_ptr<Statistic>>(m, "Statistic", R"doc(
        The base of the single statistics :class:`Heatmap`, :class:`Histogram` and
        :class:`SimpleStats`.
        )doc");

  // Being a StatisticApi itself, the calculator is driven by the same three calls as one
  // statistic. The parameters end up in a JSON object, whose keys nlohmann::json keeps sorted, so
  // heatmap comes before histogram and simpleStats however the Python dict was written.
  py::class_<StatisticsCalculator, StatisticApi, std::shared_ptr<StatisticsCalculator>>(m, "StatisticsCalculator",
                                                                                        R"doc(
        Several statistics run as one: each key of the parameters ("heatmap", "histogram",
        "simpleStats") creates a statistic configured by its value; they run in key order. Their
        memory adds up: :meth:`set_metadata` refuses what they cannot hold together, and
        statistics that need less depth than the histogram are best run on a context of their own.
        )doc")
      .def(py::init([](const HeContext& he, const py::object& params) {
             // params is taken as a plain Python object so that statisticParamsToJson does the
             // conversion and words its errors; a JSON parameter would be converted by pybind11
             // before the lambda is entered. None passes through as JSON null.
             return std::make_shared<StatisticsCalculator>(he, statisticParamsToJson(params));
           }),
           py::arg("he"), py::arg("params"), R"doc(
        Creates the statistics named by the parameters.

        "histogram" reads "bins" (at least 1, default 5), "grep" and "frep" (the repetitions of the
        coarse and fine sign polynomials, default 3 and 1) and "lower_bounds" and "upper_bounds"
        (dicts from column name to number; a histogram over several chunks needs both for every
        column). Values beyond a column's bounds are in no bin, as numpy's histogram with a range
        leaves them out. "simpleStats" reads "confidence_level" (strictly between 0 and 1, default 0.95).
        "heatmap" reads nothing.

        :param he: The context.
        :type he: HeContext
        :param params: A dict from statistic name to its settings, each a dict ({} for the
            statistic's defaults); None for no statistic.
        :type params: dict
        :raises ValueError: for params that are not a dict (or None), a statistic's settings that
            are not a dict, an unknown statistic name or setting, a count that is not a whole
            number or a setting out of its range.
        :raises RuntimeError: for a setting that is not a number.
        )doc");
}

// Registers each statistic next to its output class. Just constructors are bound here: the calls
// on the statistics come from StatisticApi, decrypt_decode from StatisticOutput, and saving and
// loading from Saveable.
void bindSingleStatistics(py::module_& m)
{
  py::class_<Heatmap, Statistic, std::shared_ptr<Heatmap>>(m, "Heatmap", R"doc(
        The Pearson correlation of every pair of columns.
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        A heat map on the context.

        :param he: The context.
        :type he: HeContext
        )doc");
  // For three columns the decrypted list has nine entries: three of a column with itself and six
  // for the three distinct pairs, each given in both directions. Row is the outer key of the
  // order, so the first three entries belong to the first column.
  py::class_<HeatmapOutput, StatisticOutput, std::shared_ptr<HeatmapOutput>>(m, "HeatmapOutput", R"doc(
        The encrypted result of a :class:`Heatmap`; decrypts to {"data": [{"col", "row",
        "value"}, ...]}: Pearson's correlation of every pair of columns, in ascending (row, col)
        order by column position, a pair of distinct columns in both directions, each column
        with itself (1). The correlations of a constant column (all its values equal) are NaN; a
        correlation beyond +-1 by no more than its error bound (exactly collinear columns) is
        given as +-1; one that the context's noise may put more than 1e-3 off, or beyond +-1 by
        more than its bound, keeps its value (NaN where its bound is unknown, noted "(not
        resolved)"), and "precision_notes" names both its columns with it, the bound and the
        fractional bits that would resolve it.
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        An empty output on the context, to load a saved one into.

        :param he: The context.
        :type he: HeContext
        )doc");
  // The constructor takes the context alone, so this class has the default settings. An example of
  // the edges: limits 0 and 10 with 5 bins give a width of 2; a value of 4 belongs to the bin from
  // 4 to 6, and a value of 10 to the last bin.
  py::class_<Histogram, Statistic, std::shared_ptr<Histogram>>(m, "Histogram", R"doc(
        Per-column histograms: 5 bins between the column's limits from the metadata (one chunk
        only), grep 3, frep 1. Other settings and bounds through :class:`StatisticsCalculator`.
        Bins are as numpy's: a value on an inner edge counts in the bin above it, one on the last
        edge in the last bin, and every value in range in exactly one bin, in any number of row
        tiles and chunks. A value within the edge zone of an edge may count in the neighbouring
        bin: up to "inner" below an inner edge (4.6e-5 of the scaled range with grep 3, frep 1),
        up to "ends" outside the range (0.0095), both given per column in the result, in the
        column's units; a value farther from every edge counts as numpy counts it. With bounds,
        values beyond them are in no bin, as numpy leaves them out. The scaled range is the
        bounds' own (widened by 5%) or, when the column's values may reach farther than they
        hold (2^e above the largest magnitude, from the metadata), 2^e plus the bounds' larger
        magnitude; without bounds, the span of the edges.
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        A histogram with the default settings on the context.

        :param he: The context.
        :type he: HeContext
        )doc");
  // The public constructor serves loading: it creates the object on a context, and the saved
  // content is read into it afterwards. Results of a running histogram come from compute instead.
  py::class_<HistogramOutput, StatisticOutput, std::shared_ptr<HistogramOutput>>(m, "HistogramOutput", R"doc(
        The encrypted result of a :class:`Histogram`; decrypts to {column: {"bins": [{"max",
        "min", "samples"}, ...], "edge_zone": {"ends", "inner", "noise"}}}: the edges rounded to six
        significant digits of the largest, three of a bin's width and a tenth of an inner edge's zone, the counts, and the
        zones around the printed edges within which a value may count in the neighbouring bin, in the column's units
        (see :class:`Histogram`).
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        An empty output on the context, to load a saved one into.

        :param he: The context.
        :type he: HeContext
        )doc");
  // Another confidence level needs the calculator, with params such as {"simpleStats":
  // {"confidence_level": 0.99}}, since this constructor has no argument for it.
  py::class_<SimpleStats, Statistic, std::shared_ptr<SimpleStats>>(m, "SimpleStats", R"doc(
        Per-column mean, sample variance, standard deviation, skewness, kurtosis and the 95%
        confidence interval of the mean.
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        Simple statistics with confidence level 0.95 on the context.

        :param he: The context.
        :type he: HeContext
        )doc");
  // Worked example for the values 1, 2, 3, 4: the mean is 2.5, the squared deviations sum to 5, so
  // the variance is 5 / 3 = 1.667 and std 1.291. The skewness is 0 by symmetry. The fourth powers
  // sum to 10.25, so the kurtosis is 10.25 / 3 / 2.778 = 1.23. With z = 1.96 the 95% interval is
  // 2.5 -+ 1.96 * 1.291 / 2, about 1.235 to 3.765.
  py::class_<SimpleStatsOutput, StatisticOutput, std::shared_ptr<SimpleStatsOutput>>(m, "SimpleStatsOutput", R"doc(
        The encrypted result of :class:`SimpleStats`; decrypts to {"confidence_interval",
        "kurtosis", "mean", "skewness", "std", "variance"}, each a dict by column name. For n rows,
        mean m and d = x - m: variance s^2 = sum(d^2) / (n - 1), std s, skewness sum(d^3) / (n -
        1) / s^3, kurtosis sum(d^4) / (n - 1) / s^4 (not the excess kurtosis: about 3 for normal
        data), interval m -+ z s / sqrt(n), z the normal quantile of the confidence level. A
        constant column (all its values equal) has variance and std 0 and NaN skewness and
        kurtosis. A figure that the context's noise may put beyond its tolerance (mean 1e-5
        relative, std 1e-3, skewness 0.01 or 1%, kurtosis 1%), or that is impossible by more than
        its bound, keeps its value (NaN where its bound is unknown, noted "(not resolved)"), and
        "precision_notes" names its column with it, the bound and the fractional bits that would
        resolve it; a kurtosis below its least possible value by no
        more than its bound is given at that value.
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        An empty output on the context, to load a saved one into.

        :param he: The context.
        :type he: HeContext
        )doc");
}

// The loaders are module functions and not methods, because the caller need not know which output
// class the saved data hold; the class is settled while loading.
void bindStatisticLoaders(py::module_& m)
{
  m.def(
      "load_statistic_output",
      [](const HeContext& context, const py::bytes& buf) {
        // loadWholeBuffer supplies a stream for the bytes, and the lambda adds the context, which
        // has to come from the caller. The result is typed as the base class, and pybind11 gives
        // Python the derived one.
        return loadWholeBuffer(buf, [&](std::istream& in) { return loadStatisticOutput(context, in); });
      },
      py::arg("context"), py::arg("buf"), R"doc(
        Loads a statistics output saved with save_to_buffer.

        :param context: The context to load it on (of the saved context id).
        :type context: HeContext
        :param buf: The saved bytes.
        :type buf: bytes
        :return: a HeatmapOutput, HistogramOutput or SimpleStatsOutput, or a StatisticOutput for
            the output of a calculator.
        :rtype: StatisticOutput
        :raises RuntimeError: for bytes that do not hold a statistics output ("Buffer holds " and
            what they hold, ", not a statistics output (StatisticOutput): " and the call that
            loads it), a corrupt header,
            another library version or another context.
        )doc");
  // Bound without a lambda, as the library function already takes the context and the file name in
  // this order and no buffer has to be wrapped in a stream.
  m.def("load_statistic_output_from_file", &loadStatisticOutputFromFile, py::arg("context"), py::arg("file_name"),
        R"doc(
        Loads a statistics output saved with save_to_file.

        :param context: The context to load it on (of the saved context id).
        :type context: HeContext
        :param file_name: The file.
        :type file_name: str
        :rtype: StatisticOutput
        :raises RuntimeError: "Failed to open file <name>"; as :func:`load_statistic_output`.
        )doc");
}

} // namespace

// Entry point for the module's setup. The sequence matters: a class has to be registered after its
// bases, so the bases precede the single statistics, and a call that changes this order fails when
// the module is imported.
void bindStatistics(py::module_& m)
{
  // Goes first because the add_data and set_metadata signatures in the next step name AnalysisData
  // and AnalysisMetadata.
  bindAnalysisData(m);
  bindStatisticBases(m);
  bindSingleStatistics(m);
  // Comes last, when the output classes are registered, so that a loaded object can be given to
  // Python under its own class.
  bindStatisticLoaders(m);
}

} // namespace orvane::bindings
