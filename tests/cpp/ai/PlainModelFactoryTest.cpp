/*
 * Checks how a plain model is picked and initialised from hyper-parameters and files, without
 * parsing real model files. Probe models stand in for model types: they record the names and
 * contents that initialisation hands them, then accept or throw as configured, and the tests
 * compare the returned model, the recorded input and the exact error text. The factory is driven
 * through a list of prototypes or through families that carry extensions and marks. The last tests
 * check the order of the library's own model types and the lookup and reset of grouped settings.
 * Probes keep their records between calls, so the tests make new ones for each scenario.
 */
#include "TestModels.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/NestedFailure.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace orvane::test {
namespace {

// ProbePlain records the content it is given and accepts it or not.
class ProbePlain : public PlainModel
{
public:
  // With throwNonStandard set, accept has no effect, because doInit throws the non-standard value
  // before it looks at accept.
  ProbePlain(std::string name, bool accept, bool throwNonStandard = false)
      : name(std::move(name)), accept(accept), throwNonStandard(throwNonStandard)
  {}

  std::string name;
  // When false, doInit throws "<name> refuses", but only after it has recorded its input, so a
  // refusing probe still shows what it was given.
  bool accept;
  bool throwNonStandard;
  // Replaced on each initialisation, in the order the base passes the names on.
  std::vector<std::string> namesSeen;
  // Grows by one entry per stream and is not cleared between initialisations, so comparing it with
  // an exact list also shows that the probe was initialised only once.
  std::vector<std::string> contentsSeen;
  // Counts entries into doInit, including those that end in a refusal, and so tells a probe that
  // was tried from one that was passed over.
  int initCalls = 0;

  // The name appears in the expected messages, as the "*** A ***" heading of a reason or as the
  // start of the reason itself.
  std::string getClassName() const override { return name; }
  // The tests stop at initialisation, so empty metadata, a null encrypted model and empty
  // predictions are enough here.
  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata() const override { return {}; }
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override { return nullptr; }

protected:
  // Records first and throws last, so the records can be checked whether the probe accepts or
  // refuses.
  void doInit(const PlainModelHyperParams&, const Streams& streams, const std::vector<std::string>& fileNames) override
  {
    ++initCalls;
    namesSeen = fileNames;
    for (const auto& stream : streams) {
      std::string content;
      // A stream that throws on failbit would throw at the end of formatted extraction. Its buffer
      // is read directly instead, which does not touch the stream's state and keeps whitespace.
      if (stream->exceptions() & std::ios_base::failbit) {
        content.assign(std::istreambuf_iterator<char>(*stream), std::istreambuf_iterator<char>());
      } else {
        // Reads word by word to the end, which leaves the stream's fail state set.
        std::string word;
        // Extraction skips whitespace, so "{\"b\": 1}" would be recorded as "{\"b\":1}". The loop
        // ends on a failed read, so the next model type sees the content only if the stream's
        // state is cleared and its position reset.
        while (*stream >> word)
          content += word;
      }
      contentsSeen.push_back(content);
    }
    // An int does not derive from std::exception and carries no message, so the factory has to
    // report "Unknown reason" for this probe.
    if (throwNonStandard)
      throw 42;
    if (!accept)
      throw std::runtime_error(name + " refuses");
  }
  Tensors predictImpl(const Tensors&) const override { return {}; }
};

// Converts the pointers but shares the objects, so a test can inspect through its own list what
// the factory did to each probe.
std::vector<std::shared_ptr<PlainModel>> probes(const std::vector<std::shared_ptr<ProbePlain>>& list)
{
  return std::vector<std::shared_ptr<PlainModel>>(list.begin(), list.end());
}

// Each text gets a new string stream positioned at its start, in the order given; a test pairs
// them by index with its file names.
PlainModel::Streams textStreams(const std::vector<std::string>& texts)
{
  PlainModel::Streams res;
  for (const std::string& t : texts)
    res.push_back(std::make_shared<std::istringstream>(t));
  return res;
}

// noTypeHead opens a refusal of files (or of the hyper-parameters alone); with sections, it
// announces each model type's reason.
std::string noTypeHead(const std::vector<std::string>& files, bool sections)
{
  // The names are joined in the order the caller gave them, not in the sorted order that
  // initialisation uses: {"w.json", "c.csv"} gives "w.json, c.csv".
  std::string list;
  for (const std::string& f : files)
    list += (list.empty() ? "" : ", ") + f;
  // No line break is appended, so callers add "\n" themselves before the first section or the
  // single reason.
  return "The provided parameters are not a valid representation of any supported model type. " +
         (files.empty() ? std::string("No model type is made from these hyper-parameters alone.")
                        : "No model type reads " + list + ".") +
         (sections ? " Why each refused:" : "");
}

TEST(PlainModelFactoryTest, AcceptingTypes)
{
  const PlainModelHyperParams hp;
  const std::vector<std::string> names = {"w.json"};
  // None accepts.
  {
    // B is set to refuse as well, but its non-standard throw comes first, so "B refuses" must not
    // appear in the expected text.
    const auto list = std::vector<std::shared_ptr<ProbePlain>>{std::make_shared<ProbePlain>("A", false),
                                                               std::make_shared<ProbePlain>("B", false, true)};
    EXPECT_EQ(errorOf<std::runtime_error>(
                  [&] { PlainModel::createFromPrototypes(probes(list), hp, names, textStreams({"x"})); }),
              noTypeHead(names, true) + "\n*** A ***\nA refuses\n*** B ***\nUnknown reason");
  }
  // One accepts: it is returned initialised; verbose reports the others on standard output.
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose" : "quiet");
    PlainModelHyperParams loud;
    loud.verbose = verbose;
    // The refusing type comes first, so the factory must carry on past a failure to reach B.
    const auto list = std::vector<std::shared_ptr<ProbePlain>>{std::make_shared<ProbePlain>("A", false),
                                                               std::make_shared<ProbePlain>("B", true)};
    // Capturing covers just the creation and ends before the assertions, so their own output
    // cannot mix with the text that is compared.
    testing::internal::CaptureStdout();
    const auto model = PlainModel::createFromPrototypes(probes(list), loud, names, textStreams({"x"}));
    const std::string out = testing::internal::GetCapturedStdout();
    // This compares pointers: the factory returns the very prototype it initialised, not a copy.
    EXPECT_EQ(model, list[1]);
    EXPECT_TRUE(model->isInitialized());
    EXPECT_EQ(out, verbose ? "The provided parameters are a valid representation of B model. Printing each other "
                             "supported model type and the reason for which the provided parameters are not valid for "
                             "it.\n*** A ***\nA refuses\n"
                           : "");
  }
  // Two accept: a conflict naming both.
  {
    // B refuses between the two that accept, which shows that the conflict lists accepting types
    // alone, in prototype order.
    const auto list = std::vector<std::shared_ptr<ProbePlain>>{std::make_shared<ProbePlain>("A", true),
                                                               std::make_shared<ProbePlain>("B", false),
                                                               std::make_shared<ProbePlain>("C", true)};
    EXPECT_EQ(errorOf<std::runtime_error>(
                  [&] { PlainModel::createFromPrototypes(probes(list), hp, names, textStreams({"x"})); }),
              "Conflict: the provided parameters are a valid representation of more than one supported model type. "
              "Printing each model type found to be valid.\n*** A ***\n*** C ***");
  }
  // The library's own types: the default record and no content suit none of them.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { PlainModel::create(hp); }).rfind(noTypeHead({}, true) + "\n*** ", 0), 0u);
  // Taken after the failed creation above, the list must still hold uninitialised models, so an
  // attempt leaves no state behind in the types handed out later.
  const auto types = PlainModel::getAllModelTypes();
  EXPECT_FALSE(types.empty());
  for (const auto& type : types)
    EXPECT_FALSE(type->isInitialized()) << type->getClassName();
}

TEST(PlainModelFactoryTest, StreamsAreOrderedByExtensionAndRewoundForEveryType)
{
  const auto list = std::vector<std::shared_ptr<ProbePlain>>{std::make_shared<ProbePlain>("A", false),
                                                             std::make_shared<ProbePlain>("B", true)};
  // The files arrive in the reverse of the expected order, which is alphabetical by extension:
  // .csv, .h5, .onnx. The streams have to move together with their names.
  PlainModel::createFromPrototypes(probes(list), PlainModelHyperParams(), {"arch.onnx", "w.h5", "extra.csv"},
                                   textStreams({"graph", "weights", "table"}));
  // A reads the streams to their end before it refuses, so B records the same contents only if
  // they are rewound between the two attempts.
  for (const auto& probe : list) {
    SCOPED_TRACE(probe->name);
    EXPECT_EQ(probe->namesSeen, (std::vector<std::string>{"extra.csv", "w.h5", "arch.onnx"}));
    EXPECT_EQ(probe->contentsSeen, (std::vector<std::string>{"table", "weights", "graph"}));
  }
  // Equal extensions keep their order.
  ProbePlain stable("S", true);
  // The .h5 file moves to the front, while b.json stays before a.json although its name sorts
  // later. The contents follow as "0", "2", "1".
  stable.init(PlainModelHyperParams(), textStreams({"2", "1", "0"}), {"b.json", "a.json", "c.h5"});
  EXPECT_EQ(stable.namesSeen, (std::vector<std::string>{"c.h5", "b.json", "a.json"}));
  EXPECT_EQ(stable.contentsSeen, (std::vector<std::string>{"0", "2", "1"}));
}

TEST(PlainModelFactoryTest, RefusalsOfEveryType)
{
  // A row is one refused input. The reason is the text expected when A is the only type tried, and
  // the two-type case is derived from it.
  struct Row
  {
    std::string name;
    PlainModelHyperParams hp;
    std::vector<std::string> files;
    PlainModel::Streams streams;
    std::string reason;
  };
  // Training stays off by default, so a number of epochs other than 1 contradicts predict mode.
  PlainModelHyperParams epochs;
  epochs.fitHyperParams.numberOfEpochs = 3;
  // The probes used with these rows accept whatever reaches doInit, so each reason must come from
  // the checks around it. An empty stream list next to file names makes the factory open the files
  // itself, and an unknown extension is worded differently for one file than for several.
  const std::vector<Row> rows = {
      {"two streams, one name",
       PlainModelHyperParams(),
       {"a.json"},
       textStreams({"1", "2"}),
       "Plain model initialization: the same number of streams and files is expected, 2 streams and 1 files were "
       "given"},
      {"epochs in predict mode",
       epochs,
       {"a.json"},
       textStreams({"1"}),
       "A cannot be set with a number of epochs (other than 1) in non-fit mode (fit_hyper_params.number_of_epochs is "
       "set to 3, while trainable is False): set trainable to True to train, or leave "
       "fit_hyper_params.number_of_epochs at its default"},
      {"a single file of another extension",
       PlainModelHyperParams(),
       {"model.txt"},
       {},
       "The provided file named model.txt has a name with invalid file extension. Extension must either be .onnx or "
       ".json or .csv or .h5"},
      {"two files, one of another extension",
       PlainModelHyperParams(),
       {"model.txt", "w.h5"},
       {},
       "The provided file named model.txt has a name with invalid file extension. The valid extensions are: "
       "[.csv,.h5,.json,.onnx]."},
      {"a missing file",
       PlainModelHyperParams(),
       {"/nonexistent/dir/w.json"},
       {},
       "Failed to open file /nonexistent/dir/w.json: No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One type tried: its reason is the whole answer.
    const auto list = std::vector<std::shared_ptr<ProbePlain>>{std::make_shared<ProbePlain>("A", true)};
    EXPECT_EQ(errorOf<std::runtime_error>(
                  [&] { PlainModel::createFromPrototypes(probes(list), row.hp, row.files, row.streams); }),
              row.reason);
    // A refused input must leave the type uninitialised even though the probe itself would have
    // accepted it.
    EXPECT_FALSE(list[0]->isInitialized());
    // Two tried that no content marks: the summary, each type's reason under its name.
    const auto two = std::vector<std::shared_ptr<ProbePlain>>{std::make_shared<ProbePlain>("A", true),
                                                              std::make_shared<ProbePlain>("B", true)};
    // Only the epochs reason begins with the type's name, so the anchored pattern turns "A cannot
    // be set" into "B cannot be set" for the second section and leaves the other rows' reasons as
    // they are.
    EXPECT_EQ(errorOf<std::runtime_error>(
                  [&] { PlainModel::createFromPrototypes(probes(two), row.hp, row.files, row.streams); }),
              noTypeHead(row.files, true) + "\n*** A ***\n" + row.reason + "\n*** B ***\n" +
                  std::regex_replace(row.reason, std::regex("^A "), "B "));
  }
}

TEST(PlainModelFactoryTest, FilesAreOpenedByExtension)
{
  // The process id keeps test processes that run at the same time out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orvane_plain_factory_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string arch = (dir / "arch.onnx").string();
  const std::string weights = (dir / "w.h5").string();
  // Each temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the factory opens it.
  std::ofstream(arch) << "graph";
  std::ofstream(weights) << "weights";
  const auto list = std::vector<std::shared_ptr<ProbePlain>>{std::make_shared<ProbePlain>("A", true)};
  // With no streams given, the factory opens the named files. The architecture is passed first but
  // must arrive second, since .h5 sorts before .onnx.
  const auto model = PlainModel::createFromPrototypes(probes(list), PlainModelHyperParams(), {arch, weights}, {});
  EXPECT_EQ(list[0]->namesSeen, (std::vector<std::string>{weights, arch}));
  EXPECT_EQ(list[0]->contentsSeen, (std::vector<std::string>{"weights", "graph"}));

  // Without content, the base opens nothing and hands two empty lists on.
  ProbePlain empty("E", true);
  // This calls the base directly rather than the factory. The probe accepts, so the call returns
  // and the records show what it was handed.
  empty.initFromFiles(PlainModelHyperParams(), {});
  EXPECT_TRUE(empty.namesSeen.empty());
  EXPECT_TRUE(empty.contentsSeen.empty());
  std::filesystem::remove_all(dir);

  // No models against one message breaks the requirement of one message per model, and the text of
  // the failed condition is what gets compared.
  EXPECT_EQ(assertConditionOf([] { PlainModel::getModelMismatchReasons({}, {"x"}); }),
            "models.size() == errorMessages.size()");
}

// AssertingPlain refuses every file with an internal assertion.
class AssertingPlain : public ProbePlain
{
public:
  AssertingPlain() : ProbePlain("Asserting", true) {}

protected:
  // Replaces the recording version without calling it, so this probe's records and call count stay
  // empty.
  void doInit(const PlainModelHyperParams&, const Streams&, const std::vector<std::string>& fileNames) override
  {
    // The condition's source text ends up in the message the tests expect, so renaming the
    // parameter changes that message.
    always_assert(fileNames.empty());
  }
};

// WrappingPlain refuses every file with an internal assertion wrapped by a reader's prefix.
class WrappingPlain : public ProbePlain
{
public:
  WrappingPlain() : ProbePlain("Wrapping", true) {}

protected:
  // Like AssertingPlain, this records nothing; only the wrapping around the assertion differs.
  void doInit(const PlainModelHyperParams&, const Streams&, const std::vector<std::string>& fileNames) override
  {
    // The prefix is joined to the inner failure as "Reading failed: ...", which puts the assertion
    // one level down and makes the factory look inside the nested failure to reword it.
    runWithNestedFailure("Reading failed", [&] { always_assert(fileNames.empty()); });
  }
};

// families makes one family per probe, reading the extensions and marked by the keys given.
struct ProbeFamily
{
  // Shared with the test, which reads the probe's records after the factory has run.
  std::shared_ptr<ProbePlain> probe;
  // Extensions include the leading dot. An empty set means that the family reads no file, so it is
  // tried only when there is no content.
  std::set<std::string> extensions;
  // Marks are searched for as text, so a JSON key is written with its quotes, as in "\"a\"". A
  // family may have none.
  std::vector<std::string> marks;
};

std::vector<PlainModel::Family> families(const std::vector<ProbeFamily>& list)
{
  std::vector<PlainModel::Family> res;
  // The maker returns the same probe on each call instead of a new model, so the test can see what
  // happened to it. It captures its own shared pointer and does not depend on the list staying
  // alive.
  for (const ProbeFamily& f : list)
    res.push_back(
        {"", [probe = f.probe] { return std::static_pointer_cast<PlainModel>(probe); }, f.extensions, f.marks, {}});
  return res;
}

TEST(PlainModelFactoryTest, TheFileChoosesTheFamiliesAndTheReasonsShown)
{
  struct Row
  {
    std::string name;
    std::vector<std::string> files;
    PlainModel::Streams streams;
    std::string message;           // after the header; the whole message when it begins with no line break
    std::vector<std::string> seen; // the probes tried
  };
  // The mark decides whose reason is shown, not who is tried: in the second row both JSON readers
  // run, but only B's refusal is reported. In the 64 KiB row the document goes on past the
  // searched part, so the message must not claim that the keys are absent.
  const std::vector<Row> rows = {
      // One family read or recognised the file: its reason alone, without the summary.
      {"the extension leaves one family", {"w.csv"}, textStreams({"1,2"}), "C refuses", {"C"}},
      {"the mark picks one of two readers", {"w.json"}, textStreams({"{\"b\": 1}"}), "B refuses", {"A", "B"}},
      {"no mark: every reader tried, the keys the document lacks shown",
       {"w.json"},
       textStreams({"{}"}),
       "\nThe file w.json holds none of the keys that mark a model type read from JSON: \"a\" (A), \"b\" (B); give a "
       "file written as one of these model types writes it",
       {"A", "B"}},
      {"no mark in the first 64 KiB of a longer document: every reader's reason",
       {"w.json"},
       textStreams({"{\"x\": \"" + std::string(64 * 1024, ' ') + "\"}"}),
       "\n*** A ***\nA refuses\n*** B ***\nB refuses",
       {"A", "B"}},
      {"a kind of file no family reads", {"w.h5"}, textStreams({"x"}), "\nNo supported model type reads .h5 files", {}},
      {"two kinds no family reads together",
       {"w.json", "c.csv"},
       textStreams({"{}", "1"}),
       "\nNo supported model type reads .csv and .json files together",
       {}},
      {"an extension initialisation does not understand",
       {"model.txt"},
       {},
       "\nThe provided file named model.txt has a name with invalid file extension. Extension must either be .onnx "
       "or .json or .csv or .h5",
       {}},
      {"no content: every family",
       {},
       {},
       "\n*** A ***\nA refuses\n*** B ***\nB refuses\n*** C ***\nC refuses\n*** D "
       "***\nD refuses",
       {"A", "B", "C", "D"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, because call counts would otherwise carry over. B also reads .h5x,
    // so the row with w.h5 shows that extensions are compared whole and not by prefix.
    const std::vector<ProbeFamily> list = {
        {std::make_shared<ProbePlain>("A", false), {".json"}, {"\"a\""}},
        {std::make_shared<ProbePlain>("B", false), {".json", ".h5x"}, {"\"b\""}},
        {std::make_shared<ProbePlain>("C", false), {".csv"}, {}},
        {std::make_shared<ProbePlain>("D", false), {}, {}},
    };
    // The header announces sections only when the expected text opens with "\n*** ". A single
    // reason such as "\nNo supported model type reads .h5 files" follows the header without that
    // announcement, and "C refuses" stands alone without any header.
    EXPECT_EQ(errorOf<std::runtime_error>([&] {
                PlainModel::createFromFamilies(families(list), PlainModelHyperParams(), row.files, row.streams);
              }),
              row.message.starts_with("\n") ? noTypeHead(row.files, row.message.rfind("\n*** ", 0) == 0) + row.message
                                            : row.message);
    // Collected in family order, so the comparison shows which probes were tried but not the order
    // in which they were tried.
    std::vector<std::string> seen;
    for (const ProbeFamily& f : list)
      if (f.probe->initCalls > 0)
        seen.push_back(f.probe->name);
    EXPECT_EQ(seen, row.seen);
  }
}

TEST(PlainModelFactoryTest, FamiliesAcceptTheWholeContentAndReportWhatFailed)
{
  // The marked family accepts and reads the content from its start.
  const auto a = std::make_shared<ProbePlain>("A", false);
  // B is second in the list and its key decides nothing about reading order, so the content may
  // already have been read, by the search for marks or by A, when B's turn comes.
  const auto b = std::make_shared<ProbePlain>("B", true);
  const auto model = PlainModel::createFromFamilies(families({{a, {".json"}, {"\"a\""}}, {b, {".json"}, {"\"b\""}}}),
                                                    PlainModelHyperParams(), {"w.json"}, textStreams({"{\"b\":1}"}));
  EXPECT_EQ(model, b);
  // A single complete entry shows that B was initialised once, from the first character. The text
  // has no spaces, so both ways the probe reads give the same record.
  EXPECT_EQ(b->contentsSeen, std::vector<std::string>{"{\"b\":1}"});

  // An internal assertion shows the condition the family requires, not our source location.
  const auto asserting = std::make_shared<AssertingPlain>();
  // With one family for .json, its reason is the entire message, so the comparison would also
  // catch a stray header or file path.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              PlainModel::createFromFamilies(families({{asserting, {".json"}, {}}}), PlainModelHyperParams(),
                                             {"w.json"}, textStreams({"{}"}));
            }),
            "the hyper-parameters or content do not suit this model type: it requires fileNames.empty()");
  // So does one that a reader wraps in its own failure.
  const auto wrapping = std::make_shared<WrappingPlain>();
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              PlainModel::createFromFamilies(families({{wrapping, {".json"}, {}}}), PlainModelHyperParams(), {"w.json"},
                                             textStreams({"{}"}));
            }),
            "Reading failed: the hyper-parameters or content do not suit this model type: it requires "
            "fileNames.empty()");

  // A named file that cannot be opened is reported once, before any family is tried.
  const auto c = std::make_shared<ProbePlain>("C", true);
  // Unlike creation from prototypes, which repeats the failure under each type's name, creation
  // from families reports it once under a header that announces no sections.
  const std::string missing = errorOf<std::runtime_error>([&] {
    PlainModel::createFromFamilies(families({{c, {".json"}, {}}}), PlainModelHyperParams(), {"/nonexistent/dir/w.json"},
                                   {});
  });
  // Only the beginning is compared, up to the file name; the full message is printed if the check
  // fails.
  EXPECT_EQ(missing.rfind(
                noTypeHead({"/nonexistent/dir/w.json"}, false) + "\nFailed to open file /nonexistent/dir/w.json", 0),
            0u)
      << missing;
  // C would have accepted, so its staying uninitialised supports that the failure came before the
  // families were tried.
  EXPECT_FALSE(c->isInitialized());
}

// Pins the relative order of the library's model types, so a change to how they are listed shows
// up here.
TEST(PlainModelFactoryTest, BoostedTreesAfterKMeans)
{
  std::vector<std::string> names;
  for (const auto& type : PlainModel::getAllModelTypes())
    names.push_back(type->getClassName());
  const auto at = std::find(names.begin(), names.end(), "XGBoostPlain");
  // These two checks are fatal because the line after them dereferences the element before the
  // found position, which exists only if the name was found and is not first.
  ASSERT_NE(at, names.end());
  ASSERT_NE(at, names.begin());
  EXPECT_EQ(*(at - 1), "KMeansPlain");
  for (const std::string later : {"LogisticRegressionPlain", "AmlPlain"})
    EXPECT_GT(std::find(names.begin(), names.end(), later), at) << later;
}

// SettingsProbe opens the base's settings lookup and reset to the test.
class SettingsProbe : public ProbePlain
{
public:
  using PlainModel::clearSettings;
  using PlainModel::findSetting;
};

// Every setting of every group: found by its Python name and value alone, reset with its group
// and only with it.
TEST(PlainModelFactoryTest, EverySettingIsFoundAndResetWithItsGroupAlone)
{
  using G = PlainModel::SettingsGroup;
  using Hp = PlainModelHyperParams;
  // The setter moves one setting away from its default; the name and value are the pair that the
  // lookup must then report.
  struct Row
  {
    G group;
    std::function<void(Hp&)> set;
    std::string name;
    // Values are expected as Python would write them: True and False capitalised, strings in
    // single quotes, lists in brackets. Feature ranges are the exception, given only as a count.
    std::string value;
  };
  // The order of rows within a group matters: with all settings set, the lookup must report the
  // group's first row, so for ARIMA it is p with "3". A new setting belongs at the place where the
  // lookup reaches it, with a value that differs from its default.
  const std::vector<Row> rows = {
      {G::DISTRIBUTION, [](Hp& h) { h.linearRegressionDistributionX = LR_NORMAL_DISTRIBUTION; },
       "linear_regression_distribution_x", "LR_NORMAL_DISTRIBUTION"},
      {G::DISTRIBUTION, [](Hp& h) { h.linearRegressionMinX = -2.5; }, "linear_regression_min_x", "-2.5"},
      {G::DISTRIBUTION, [](Hp& h) { h.linearRegressionMaxX = 9; }, "linear_regression_max_x", "9"},
      {G::DISTRIBUTION, [](Hp& h) { h.linearRegressionMeanX = 0.25; }, "linear_regression_mean_x", "0.25"},
      {G::DISTRIBUTION, [](Hp& h) { h.linearRegressionStdX = 3; }, "linear_regression_std_x", "3"},
      {G::REGRESSION, [](Hp& h) { h.logisticRegressionActivation = LRActivationType::NONE; },
       "logistic_regression_activation", "NONE"},
      {G::REGRESSION, [](Hp& h) { h.useLinearRegressionEstimator = false; }, "use_linear_regression_estimator",
       "False"},
      {G::REGRESSION, [](Hp& h) { h.inverseApproximationPrecision = 9; }, "inverse_approximation_precision", "9"},
      {G::ARIMA, [](Hp& h) { h.p = 3; }, "p", "3"},
      {G::ARIMA, [](Hp& h) { h.d = 1; }, "d", "1"},
      {G::ARIMA, [](Hp& h) { h.q = 2; }, "q", "2"},
      {G::ARIMA, [](Hp& h) { h.numValuesUsedForPrediction = 8; }, "num_values_used_for_prediction", "8"},
      {G::ARIMA, [](Hp& h) { h.numSamples = 50; }, "num_samples", "50"},
      {G::ARIMA, [](Hp& h) { h.mu = 0.5; }, "mu", "0.5"},
      {G::ARIMA, [](Hp& h) { h.theta1 = -0.25; }, "theta1", "-0.25"},
      {G::ARIMA, [](Hp& h) { h.varw = 2; }, "varw", "2"},
      {G::ARIMA,
       [](Hp& h) {
         h.phi = {0.5, -0.125};
       },
       "phi", "[0.5, -0.125]"},
      {G::KMEANS, [](Hp& h) { h.numCenters = 4; }, "num_centers", "4"},
      {G::TREES, [](Hp& h) { h.featuresBinSize = 6; }, "features_bin_size", "6"},
      {G::TREES, [](Hp& h) { h.gRep = 5; }, "grep", "5"},
      {G::TREES, [](Hp& h) { h.fRep = 7; }, "frep", "7"},
      {G::TREES, [](Hp& h) { h.numberOfCachedNodes = 2; }, "number_of_cached_nodes", "2"},
      {G::TREES, [](Hp& h) { h.featuresScaleTarget = 100; }, "features_scale_target", "100"},
      {G::TREES,
       [](Hp& h) {
         // Two pairs are set, hence the expected text "2 ranges" and not the bounds themselves.
         h.featureRanges = {{0, 1}, {2, 3}};
       },
       "feature_ranges", "2 ranges"},
      {G::TREES, [](Hp& h) { h.storeThresholds = true; }, "store_thresholds", "True"},
      {G::TREES, [](Hp& h) { h.roundBeforeStoringThresholds = true; }, "round_before_storing_thresholds", "True"},
      {G::AML, [](Hp& h) { h.amlDelta = 0.75; }, "aml_delta", "0.75"},
      {G::AML, [](Hp& h) { h.amlIterations = 2; }, "aml_iterations", "2"},
      {G::AML, [](Hp& h) { h.numAccounts = 12; }, "num_accounts", "12"},
      {G::NEURAL_NETWORK, [](Hp& h) { h.modelSubclass = "bert"; }, "model_subclass", "'bert'"},
      {G::NEURAL_NETWORK, [](Hp& h) { h.plainPolyActivationCoeffsInEncryptedNn = true; },
       "plain_poly_activation_coeffs_in_encrypted_nn", "True"},
      {G::NEURAL_NETWORK, [](Hp& h) { h.plainBatchNormInEncryptedNn = true; }, "plain_batch_norm_in_encrypted_nn",
       "True"},
      {G::CLASSES, [](Hp& h) { h.numberOfClasses = 3; }, "number_of_classes", "3"},
      {G::RANDOM_WEIGHTS, [](Hp& h) { h.initRandomWeights = true; }, "init_random_weights", "True"},
      {G::RANDOM_WEIGHTS, [](Hp& h) { h.minRandValue = -2; }, "min_rand_value", "-2"},
      {G::RANDOM_WEIGHTS, [](Hp& h) { h.maxRandValue = 2; }, "max_rand_value", "2"},
      {G::RANDOM_WEIGHTS, [](Hp& h) { h.sparseRate = 0.5; }, "sparse_rate", "0.5"},
      {G::UNREAD, [](Hp& h) { h.negateSigmoidInput = true; }, "negate_sigmoid_input", "True"},
      {G::FIT, [](Hp& h) { h.fitHyperParams.learningRate = 0.5; }, "fit_hyper_params.learning_rate", "0.5"},
  };
  // The checks that a setting belongs to one group alone cover just the groups listed here, so a
  // new group has to be added to this list as well as to the rows.
  const std::vector<G> groups = {G::DISTRIBUTION,   G::REGRESSION, G::ARIMA,          G::KMEANS, G::TREES, G::AML,
                                 G::NEURAL_NETWORK, G::CLASSES,    G::RANDOM_WEIGHTS, G::UNREAD, G::FIT};
  using Found = std::pair<std::string, std::string>;
  // Each setting alone: its group finds it, no other group finds anything.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts from defaults for each row, so whatever is found can come only from the setting under
    // test.
    Hp hp;
    row.set(hp);
    // Groups other than the row's own must return a pair of empty strings, which is how the lookup
    // says that nothing is set.
    for (const G group : groups)
      EXPECT_EQ(SettingsProbe::findSetting(hp, group), group == row.group ? Found(row.name, row.value) : Found());
    SettingsProbe::clearSettings(hp, row.group);
    EXPECT_EQ(SettingsProbe::findSetting(hp, row.group), Found());
  }
  // Every setting at once: each group finds its first, and its reset leaves the other groups set.
  Hp all;
  // The rows set different fields, so applying them in turn leaves all of them set at once.
  for (const Row& row : rows)
    row.set(all);
  for (const G group : groups) {
    const auto first = std::ranges::find_if(rows, [&](const Row& r) { return r.group == group; });
    // Fatal, since the row is dereferenced next; it also requires at least one row for each listed
    // group.
    ASSERT_NE(first, rows.end());
    EXPECT_EQ(SettingsProbe::findSetting(all, group), Found(first->name, first->value));
    // Works on a copy, so each group's reset starts from the full set and not from what earlier
    // resets left.
    Hp cleared = all;
    SettingsProbe::clearSettings(cleared, group);
    // The two sides are equal only if the reset group finds nothing and the remaining groups still
    // find something, so a reset that does too little or too much fails here.
    for (const G other : groups)
      EXPECT_EQ(SettingsProbe::findSetting(cleared, other).first.empty(), other == group);
  }
}

} // namespace
} // namespace orvane::test
