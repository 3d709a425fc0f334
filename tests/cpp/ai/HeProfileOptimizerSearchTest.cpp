// The profile search's driver over the modes, the evaluation of layouts by simulation, the reasons,
// and the construction checks.

#include "OptimizerTestUtils.h"
#include "ai/optimizer/HeProfileOptimizer.h"
#include "ai/optimizer/OmpThreadCountScope.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/BootstrapConfig.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/seal/SealCkksContext.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane::test {

namespace {

using test_support::BootstrappablePricingContext;

// Returns whether the text holds line as one of its lines.
bool hasLine(const std::string& text, const std::string& line)
{
  // Compares whole lines, so a text that merely contains the wanted words inside a longer line
  // does not match. Tests that look for part of a line use find on the string instead.
  for (const std::string& l : linesOf(text))
    if (l == line)
      return true;
  return false;
}

// Expected when the search ends without any profile to show. The tests compare it as one complete
// line, so a change of one character in the printed text fails them.
const std::string noFeasibleHeader =
    "Couldn't find any feasible HE profile. Consider using a different library, relaxing your security and "
    "precision requirements and/or simplifying your model.";
// Expected when a profile was found but breaks a limit of the requirements, which is a different
// outcome from finding none.
const std::string limitsHeader =
    "Couldn't find any HE profile that meets the HE run requirements with respect to memory and/or timing.";
const std::string reasonsHeader = "Printing representative reasons for not finding a feasible HE profile:";

} // namespace

// Tests that price a run on SEAL_CKKS belong to this fixture. The plain TEST suites below either
// use a BootstrappablePricingContext or the pricing requirements, or print a message without
// simulating.
class HeProfileOptimizerSearchTest : public SealPricedTest
{};

// ---------------------------------------------------------------- the driver

TEST_F(HeProfileOptimizerSearchTest, ModesAreComparedInListOrder)
{
  struct Row
  {
    std::string name;
    std::vector<ModelMode> modes;
    std::string winner;
  };
  // The arguments of testMode, as the messages further down show, are the name, the number of tile
  // dimensions, the batch dimension (nullopt for none), the degenerate dimensions and the minimal
  // number of slots. In the first row a mode without a profile must not end the search; in the
  // second, a later mode has to be better, not equal, to replace the earlier one.
  const std::vector<Row> rows = {
      {"first mode empty, second wins", {testMode("Huge", 2, 0, {}, 65536), testMode("Second", 2, 0)}, "Second"},
      {"equals: the first stays", {testMode("A", 2, 0), testMode("B", 2, 0)}, "A"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TestLinearContent content = linearContent();
    content.modes = r.modes;
    const auto plain = makeTestLinearPlain(content);
    HeRunRequirements req = sealRequirements();
    // The requested batch needs a batch dimension in the mode, which both rows give as dimension
    // 0.
    req.optimizeForBatchSize(16);
    const HeProfileOptimizer optimizer(*plain, req);
    std::ostringstream out;
    const std::optional<HeProfile> profile = optimizer.getOptimizedProfile(false, out);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(profile->getModeName(), r.winner);
    // A search that succeeds without being verbose prints nothing, not even the reason why Huge
    // gave no profile.
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(HeProfileOptimizerSearchTest, BestAboveALimitIsReportedNotReturned)
{
  const auto plain = makeTestLinearPlain(linearContent());
  HeRunRequirements req = sealRequirements();
  // Times are counted in microseconds, so a limit of 1 cannot be met by a priced run, whichever
  // layout wins.
  req.setMaxPredictCpuTime(1);
  const HeProfileOptimizer optimizer(*plain, req);
  std::ostringstream out;
  // The caller gets an empty optional although a feasible profile exists; the profile appears in
  // the printed text alone.
  EXPECT_FALSE(optimizer.getOptimizedProfile(false, out).has_value());
  const std::vector<std::string> lines = linesOf(out.str());
  // Stops the test before the indexing below could read past the end of a shorter output.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], limitsHeader);
  EXPECT_EQ(lines[1], "Found the following feasible profile that does not meet the HE run requirements:");
  EXPECT_EQ(lines[2], "HE profile");
  // The reasons are left out here because a feasible profile was found: the limit, not a refusal,
  // is what stands in the way.
  EXPECT_FALSE(hasLine(out.str(), reasonsHeader));
}

TEST_F(HeProfileOptimizerSearchTest, NoProfilePrintsTheReasonsSorted)
{
  TestLinearContent content = linearContent();
  // Both modes are refused before any simulation: too many slots, and a batch request without batch.
  content.modes = {testMode("Wide", 2, 0, {}, 3000000), testMode("Flat", 2, std::nullopt)};
  const auto plain = makeTestLinearPlain(content);
  // The batch request is what refuses Flat. Wide is refused for its slots: 3000000 is rounded up
  // to the next power of two, 4194304, since 2097152 is too small.
  HeRunRequirements req = sealRequirements();
  req.optimizeForBatchSize(4);
  const HeProfileOptimizer optimizer(*plain, req);
  std::ostringstream out;
  EXPECT_FALSE(optimizer.getOptimizedProfile(false, out).has_value());
  // The kind name is taken from the model instead of being written out, so the expectation follows
  // what getKindName returns.
  const std::string flat =
      "Model defines mode Flat with no batch dimension, cannot include a requirement for batch size: the " +
      plain->getKindName() +
      " takes no batch of samples, so no batch size applies: leave out optimize_for_batch_size(4)";
  const std::string wide = "Model defines mode Wide that requires minimal number of slots in a tile (4194304) that is "
                           "not supported by SEAL_CKKS";
  // Wide is the first mode in the list, yet Flat is printed first, because reasons are ordered by
  // their text. The empty line after each reason is its empty example: no layout had been tried
  // when the mode was refused.
  EXPECT_EQ(linesOf(out.str()), (std::vector<std::string>{noFeasibleHeader, reasonsHeader, "", "**********", flat, "",
                                                          "**********", wide, ""}));
}

// NoBatchReasonPlain is the test scorer under a kind name of its own, with its own reason for
// taking no batch of samples.
class NoBatchReasonPlain : public TestLinearPlain
{
public:
  // Inside the initializers the name in parentheses is the parameter and the name before it the
  // member, so each string is moved from the argument into the field of the same name.
  NoBatchReasonPlain(std::string kind, std::string reason) : kind(std::move(kind)), reason(std::move(reason)) {}
  std::string getKindName() const override { return kind; }
  // May be empty, in which case the refusal falls back to its general wording, as the first row of
  // the next test expects.
  std::string getNoBatchReason() const override { return reason; }

private:
  std::string kind;
  std::string reason;
};

// The refusal of a batch size for a mode without a batch dimension says why the model takes no
// batch as the model tells it, whatever its kind is called.
TEST_F(HeProfileOptimizerSearchTest, NoBatchRefusalTakesTheReasonFromTheModel)
{
  struct Row
  {
    std::string kind;
    std::string reason;
    std::string expected;
  };
  // The common end of both expected messages. It repeats the requested batch size of 4, so it has
  // to change together with the optimizeForBatchSize call below.
  const std::string rest = " takes no batch of samples, so no batch size applies: leave out optimize_for_batch_size(4)";
  // With an empty reason the message goes straight from the kind name to the common end. With a
  // reason, that text is put between them and joined by "and", so it must read as a verb phrase
  // following the model's name.
  const std::vector<Row> rows = {
      {"ARIMA model", "", "the ARIMA model" + rest},
      {"series model", "forecasts one series", "the series model forecasts one series and" + rest},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    TestLinearContent content = linearContent();
    content.modes = {testMode("Flat", 2, std::nullopt)};
    // The subclass is created and initialized by hand, from one JSON stream and one file name,
    // because its overrides are what the test is about. The init call cannot be dropped: the
    // optimizer's constructor refuses a model that is not initialized.
    const auto plain = std::make_shared<NoBatchReasonPlain>(r.kind, r.reason);
    plain->init(PlainModelHyperParams(), {std::make_shared<std::istringstream>(content.toJson())}, {"model.json"});
    HeRunRequirements req = sealRequirements();
    req.optimizeForBatchSize(4);
    std::ostringstream out;
    EXPECT_FALSE(HeProfileOptimizer(*plain, req).getOptimizedProfile(false, out).has_value());
    // The refusal is one line among the headers, so the test searches for it instead of comparing
    // the whole output. On failure the full text is shown.
    EXPECT_TRUE(hasLine(out.str(), "Model defines mode Flat with no batch dimension, cannot include a requirement for "
                                   "batch size: " +
                                       r.expected))
        << out.str();
  }
}

// Compile's simulations that run out of memory name the room they needed more than, and the limit;
// with no room left, the limit alone.
TEST(HeProfileOptimizerDriverTest, OutOfMemoryNamesTheRoomTheSimulationsExceeded)
{
  // Start and end are common to the four messages; the rows differ in what stands between them and
  // in the amount in parentheses at the end.
  const std::string start = "Couldn't search the HE profiles: this process ran out of memory while compile simulated "
                            "the run";
  const std::string fix = ". Free what earlier steps hold (contexts, models, encrypted data) before compiling, or run "
                          "with more memory";
  // Both limits are in bytes: 3 shifted left by 20 bits is the 3 MiB of the first message.
  // UNSET_LIMIT means that no such limit was read.
  struct Row
  {
    const char* name;
    int64_t addressSpace;
    int64_t memory;
    std::string expected;
  };
  // With 3 MiB of address space against 5 MiB of memory, the message names the mapping limit. Once
  // the address space is unset, the 5 MiB of memory are named. A limit of 0 counts as a real limit
  // and is not mistaken for an unset one.
  const std::vector<Row> rows = {
      {"mapping limit", int64_t{3} << 20, int64_t{5} << 20,
       start + ": the simulations need more than the 3 MiB this process may use (the mapping limit)" + fix +
           " (more than 3 MiB free).\n"},
      {"resident room only", HeRunRequirements::UNSET_LIMIT, int64_t{5} << 20,
       start + ": the simulations need more than the 5 MiB this process may use (the resident room)" + fix +
           " (more than 5 MiB free).\n"},
      {"no limit read", HeRunRequirements::UNSET_LIMIT, HeRunRequirements::UNSET_LIMIT, start + fix + ".\n"},
      // No room left at all (the threads' arenas took it): no "more than 0 MiB".
      {"no room left", 0, int64_t{5} << 20,
       start + ": this process has no room left for them (the mapping limit)" + fix + ".\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    HeRunRequirements req = sealRequirements();
    // The label given with each limit is what the message shows in parentheses, which lets the
    // expected text tell which of the two was chosen.
    req.setUsableMemoryLimit(r.memory, "the resident room");
    req.setUsableAddressSpaceLimit(r.addressSpace, "the mapping limit");
    std::ostringstream out;
    // Called on the class, without an optimizer, so the message can be tested from the
    // requirements alone and no run has to exhaust the memory.
    HeProfileOptimizer::printOutOfMemory(req, out);
    EXPECT_EQ(out.str(), r.expected);
  }
}

TEST(HeProfileOptimizerDriverTest, LongRunWarningAboveSixtySeconds)
{
  struct Row
  {
    // In microseconds: 61000000 is the 61 seconds that the warning prints.
    long long decryptTime;
    bool warns;
  };
  // The two rows stand on either side of the threshold: 61 seconds warns, exactly 60 does not, so
  // the comparison is a strict one.
  for (const Row& r : {Row{61000000, true}, Row{60000000, false}}) {
    SCOPED_TRACE(r.decryptTime);
    // Only decryption costs: one output tile, so the run takes exactly the decryption's time.
    auto option = std::make_shared<BootstrappablePricingContext>();
    option->setFlatOperationTimes({{RunStats::DECRYPT, r.decryptTime}});
    HeRunRequirements req = pricingRequirements(option);
    // Fixes the layout at 16 x 32, 512 slots, so the search has no choice that could change the
    // number of output tiles and with it the time.
    req.setFixedTileLayout(TTShape({16, 32}));
    const auto plain = makeTestLinearPlain(linearContent());
    const HeProfileOptimizer optimizer(*plain, req);
    std::ostringstream out;
    const std::optional<HeProfile> profile = optimizer.getOptimizedProfile(true, out);
    ASSERT_TRUE(profile.has_value());
    const ModelMeasures& m = profile->getModelMeasures();
    // Makes sure that the total is exactly the time of the row. Without this, a missing warning
    // could come from a cheaper run instead of the threshold.
    EXPECT_EQ(m.decryptOutputCpuTime + m.encryptInputCpuTime + m.predictCpuTime, r.decryptTime);
    EXPECT_EQ(hasLine(out.str(), "Warning: the recommended profile computation time is expected to be long (61 "
                                 "seconds)"),
              r.warns);
    // The check above looks for the words "61 seconds" and would miss a warning printed as "60
    // seconds". This one catches a warning with any number, which matters for the row that must
    // not warn.
    EXPECT_EQ(out.str().find("Warning: the recommended") != std::string::npos, r.warns);
  }
}

TEST(HeProfileOptimizerDriverTest, ModeChecksNameTheirValues)
{
  // The mode is handed to the search directly and need not be among the model's own modes. An
  // empty adjust leaves the requirements as they are.
  struct Row
  {
    std::string name;
    ModelMode mode;
    std::function<void(HeRunRequirements&)> adjust;
    std::string reason;
  };
  // A minimal slot count is rounded up to a power of two before it is compared with the context or
  // with a fixed slot count: 3000 becomes 4096, above the maximum of 2048, and 600 becomes 1024,
  // above the fixed 512.
  const std::vector<Row> rows = {
      {"min 3000, max 2048",
       testMode("m", 2, 0, {}, 3000),
       {},
       "Model defines mode m that requires minimal number of slots in a tile (4096) that is not supported by "
       "Mockup_Mockup"},
      {"fixed slots below the minimum", testMode("m", 2, 0, {}, 600),
       [](HeRunRequirements& r) { r.setFixedNumSlots(512); },
       "Model defines mode m that requires minimal number of slots in a tile (1024) that is higher than the "
       "requested fixed number of slots (512)"},
      {"2-D fixed layout, 3-D mode", testMode("m", 3, 0),
       [](HeRunRequirements& r) {
         // Two tile dimensions against the three that the mode requires. The mismatch in the
         // number of dimensions is reported before any slot count matters.
         r.setFixedTileLayout(TTShape({16, 32}));
       },
       "Model defines mode m that requires 3D tiles, which are not compatible with a fixed tile layout of [-1/16, "
       "-1/32]"},
      {"fixed layout below the mode's minimum", testMode("m", 2, 0, {}, 600),
       [](HeRunRequirements& r) {
         // 16 x 32 gives 512 slots, fewer than the 600 required. Unlike the check against a fixed
         // slot count, this message names the mode's own 600 and not the rounded 1024.
         r.setFixedTileLayout(TTShape({16, 32}));
       },
       "Model defines mode m that requires a minimal number of slots in tile of 600, which is not compatible with a "
       "fixed tile layout of [-1/16, -1/32]"},
      {"fixed layout against a degenerate dimension", testMode("m", 2, 0, {1}),
       [](HeRunRequirements& r) {
         // The layout gives dimension 1 a size of 32, while the mode lists that dimension as
         // degenerate.
         r.setFixedTileLayout(TTShape({16, 32}));
       },
       "Model defines mode m that requires dimension 1 to be degenerate, which is not compatible with a fixed tile "
       "layout of [-1/16, -1/32]"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto plain = makeTestLinearPlain(linearContent());
    // The second number is the largest slot count of the context, the bound that the first row
    // exceeds.
    HeRunRequirements req = pricingRequirements(std::make_shared<BootstrappablePricingContext>(512, 2048));
    // Calling an empty std::function throws std::bad_function_call, so a row without an adjustment
    // has to be skipped here.
    if (r.adjust)
      r.adjust(req);
    const HeProfileOptimizer optimizer(*plain, req);
    std::ostringstream out;
    EXPECT_FALSE(optimizer.searchProfilesForMode(r.mode, false, out).has_value());
    // One reason exactly: the search of the mode ends at the failed check and no layout adds a
    // reason of its own.
    ASSERT_EQ(optimizer.getReasons().size(), 1u);
    // The reason text is the key of the map, so equal refusals share one entry. The value holds an
    // example layout and a depth.
    EXPECT_EQ(optimizer.getReasons().begin()->first, r.reason);
  }

  // A mode of degenerate dimensions only is the model's bug.
  const auto plain = makeTestLinearPlain(linearContent());
  const HeProfileOptimizer optimizer(*plain, pricingRequirements());
  std::ostringstream out;
  // This case throws instead of storing a reason, since other requirements could not help when
  // both dimensions, 0 and 1, are degenerate.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              optimizer.searchProfilesForMode(testMode("d", 2, 0, {0, 1}), false, out);
            }),
            "Internal error: TestLinearPlain defines mode d with degenerate tile dimensions only.");
}

// ---------------------------------------------------------------- evaluation

TEST_F(HeProfileOptimizerSearchTest, ALayoutListedTwiceIsSimulatedOnce)
{
  const auto plain = makeTestLinearPlain(linearContent());
  HeRunRequirements req = sealRequirements();
  req.optimizeForBatchSize(16);
  const HeProfileOptimizer optimizer(*plain, req);
  // Holds OpenMP at one thread while it is in scope, so the number of simulations counted below
  // cannot depend on how threads share the layouts.
  const OmpThreadCountScope oneThread(1);
  const TTShape layout({16, 32});
  // The same layout is passed twice in one call; the second entry must be recognized as seen and
  // not priced again.
  const std::optional<HeProfile> profile = optimizer.evaluateLayouts({layout, layout}, testMode("Default", 2, 0));
  ASSERT_TRUE(profile.has_value());
  // "SEAL_CKKS" refuses the bootstrappable run before it starts: one simulation.
  EXPECT_EQ(optimizer.getNumEvaluatedProfiles(), 1);
  // Seen in this mode: not simulated again.
  EXPECT_FALSE(optimizer.evaluateLayouts({layout}, testMode("Default", 2, 0)).has_value());
  EXPECT_EQ(optimizer.getNumEvaluatedProfiles(), 1);
}

// When the fastest layout is above the limits, the search climbs again by the ratio to the limits;
// each layout simulated by the first climb keeps its profiles (with and without bootstrapping), so the
// second climb, which under a predict-time limit takes the first one's path, simulates nothing again
// and ends where a search that simulates every layout again ends.
TEST_F(HeProfileOptimizerSearchTest, TheSecondClimbSimulatesNoLayoutAgain)
{
  const auto plain = makeTestLinearPlain(linearContent());
  const ModelMode mode = testMode("Default", 2, 0);
  const OmpThreadCountScope oneThread(1);
  std::ostringstream out;
  // The search without a limit on the time serves as the measure for the limited one: its end
  // point and its number of simulations are what the second search must reproduce.
  const HeProfileOptimizer free(*plain, sealRequirements());
  const std::optional<HeProfile> fastest = free.searchProfilesForMode(mode, false, out);
  ASSERT_TRUE(fastest.has_value());
  // With a single simulation the comparison of the counts at the end would say little, so the
  // climb must have visited more than one layout.
  ASSERT_GT(free.getNumEvaluatedProfiles(), 1);

  HeRunRequirements limited = sealRequirements();
  // One microsecond cannot be met, which forces the limited search into its second climb.
  limited.setMaxPredictCpuTime(1);
  const HeProfileOptimizer search(*plain, limited);
  std::ostringstream verbose;
  const std::optional<HeProfile> best = search.searchProfilesForMode(mode, true, verbose);
  // Confirms from the verbose text that the second climb took place. If it had not, equal counts
  // would prove nothing about repeated simulations.
  ASSERT_NE(verbose.str().find("climbing again by the ratio to the limits"), std::string::npos);
  ASSERT_TRUE(best.has_value());
  // At this level the best profile is returned even though it breaks the limit. Turning it into a
  // printed report and an empty result is left to getOptimizedProfile.
  EXPECT_FALSE(search.doesProfileSatisfiesLimitations(*best));
  EXPECT_EQ(best->getTileLayout().tileLayoutToString(), fastest->getTileLayout().tileLayoutToString());
  EXPECT_EQ(best->getModelMeasures().predictCpuTime, fastest->getModelMeasures().predictCpuTime);
  // Equal counts mean that the second climb added no simulation to those of the first.
  EXPECT_EQ(search.getNumEvaluatedProfiles(), free.getNumEvaluatedProfiles());
}

// The simulation follows a model down to 89 levels, deeper than any ring holds: a model of 60 has
// its depth measured (it was once stopped at 50 levels, which left the refusal without the depth
// and without its summary); a deeper one is stopped, and is too deep without a depth.
TEST_F(HeProfileOptimizerSearchTest, ARunDeeperThanAnyRingHasItsDepthMeasured)
{
  // The run uses one level more than the number given to linearContent: 60 gives 61 here, and in
  // the tests below 30 gives 31, 34 gives 35 and 4 gives 5.
  const auto plain = makeTestLinearPlain(linearContent(60));
  const HeProfileOptimizer optimizer(*plain, sealRequirements());
  // The last argument selects the simulation: false is the one without bootstrapping. Calling the
  // helper directly keeps the other simulation from adding a second reason.
  EXPECT_FALSE(optimizer.evaluateLayoutHelper(TTShape({16, 32}), testMode("Default", 2, 0), false).has_value());
  ASSERT_EQ(optimizer.getReasons().size(), 1u);
  const auto& [reason, entry] = *optimizer.getReasons().begin();
  // The second part of the entry is the depth as a number, and the first part tells the same depth
  // in words.
  EXPECT_EQ(entry.second, 61);
  EXPECT_NE(entry.first.find("Multiplication depth required: 61"), std::string::npos);
}

TEST_F(HeProfileOptimizerSearchTest, AnAbortedRunIsTooDeepWithoutDepth)
{
  // This is past the 89 levels that the simulation follows, so the run is stopped before its depth
  // is known.
  const auto plain = makeTestLinearPlain(linearContent(95));
  const HeProfileOptimizer optimizer(*plain, sealRequirements());
  EXPECT_FALSE(optimizer.evaluateLayoutHelper(TTShape({16, 32}), testMode("Default", 2, 0), false).has_value());
  // A stopped run is not counted as evaluated. A run that finishes and is then found too deep is
  // counted, as the test with 31 levels shows.
  EXPECT_EQ(optimizer.getNumEvaluatedProfiles(), 0);
  ASSERT_EQ(optimizer.getReasons().size(), 1u);
  const auto& [reason, entry] = *optimizer.getReasons().begin();
  // The 512 slots are those of the 16 x 32 layout. The text gives the maximal feasible depth but
  // not the model's own, which is unknown here.
  EXPECT_EQ(reason, "Model's multiplication depth is too high for non-bootstrappable computation (with 512 slots, "
                    "security level 0, fractional precision 36 and integer precision 10). Maximal depth feasible for "
                    "SEAL_CKKS is 24");
  // The value -1 stands for an unknown depth, and the line about the required depth is then left
  // out of the example, while the packing is still described.
  EXPECT_EQ(entry.second, -1);
  EXPECT_EQ(entry.first.find("Multiplication depth required"), std::string::npos);
  EXPECT_NE(entry.first.find("Packing: a batch of "), std::string::npos);
}

// The maximal depth a too-deep reason names, and the depth of the larger ring it offers, are depths
// the context builds at 128-bit security: where the modulus holds more levels than the ring has
// primes of the fractional part's size, the reason names the missing primes and a change that works.
TEST_F(HeProfileOptimizerSearchTest, TheDepthsATooDeepReasonNamesAreOnesTheRingBuilds)
{
  // Tells by trial whether SEAL builds a context with these settings, taking a runtime_error as
  // no. The integer part of 2 bits and the security level of 128 must stay equal to those in
  // reasonAt, or the two would speak of different rings.
  const auto builds = [](int slots, int depth, int fractional) {
    SealCkksContext he;
    try {
      he.init(HeConfigRequirement(slots, depth, fractional, 2, 128));
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  };
  // Evaluates one layout without bootstrapping and returns the reason for its refusal. The number
  // of slots is the product of the layout's sizes, so 16 x 512 stands for 8192.
  const auto reasonAt = [](const TTShape& layout, int fractional) {
    const auto plain = makeTestLinearPlain(linearContent());
    HeRunRequirements req = sealRequirements();
    req.setSecurityLevel(128);
    req.setIntegerPartPrecision(2);
    req.setFractionalPartPrecision(fractional, false);
    const HeProfileOptimizer optimizer(*plain, req);
    EXPECT_FALSE(optimizer.evaluateLayoutHelper(layout, testMode("Default", 2, 0), false).has_value());
    EXPECT_EQ(optimizer.getReasons().size(), 1u);
    // The expectations above do not stop the lambda, as ASSERT macros cannot be used in a function
    // that returns a value. The check for an empty map therefore keeps begin() from being read
    // when no reason was stored.
    return optimizer.getReasons().empty() ? std::string() : optimizer.getReasons().begin()->first;
  };

  // 8192 slots, 19 fractional bits: the modulus holds depth 20, but no prime of 19 bits is 1 modulo
  // 32768, so only depth 0 builds. The settings that work are ones a user of these run requirements
  // sets: the depth is the model's (multiplication_depth 0 was named among them).
  EXPECT_EQ(reasonAt(TTShape({16, 512}), 19),
            "Model's multiplication depth is too high for non-bootstrappable computation (with 8192 slots, security "
            "level 128, fractional precision 19 and integer precision 2). Maximal depth feasible for SEAL_CKKS is 0, "
            "though its modulus holds depth 20: at the 1 levels this model uses, 8192 slots (ring degree 16384) have 0 "
            "primes of 19 bits that are 1 modulo 32768, and the chain needs 1 (one for each level of multiplication "
            "depth 1, of fractional_part_precision 19 bits); each of these works with the other arguments as given: "
            "fractional_part_precision 20, num_slots 2048; to fit, change the precisions "
            "(HeRunRequirements.set_fractional_part_precision, set_integer_part_precision) or the slot count "
            "(set_fixed_num_slots)");
  // A depth of -1 leaves the depth open. The answer, 20, comes from the modulus alone, although
  // only depth 0 can be built; the message has to report both numbers.
  EXPECT_EQ(SealCkksContext().getBestFeasibleMulDepth(HeConfigRequirement(8192, -1, 19, 2, 128)), 20);
  // These four lines check the message against real contexts: depth 0 builds and depth 1 does not,
  // and each of the two proposed changes, 20 fractional bits or 2048 slots, is enough by itself.
  EXPECT_TRUE(builds(8192, 0, 19));
  EXPECT_FALSE(builds(8192, 1, 19));
  EXPECT_TRUE(builds(8192, 1, 20));
  EXPECT_TRUE(builds(2048, 1, 19));

  // 1024 slots, 17 fractional bits hold depth 0; the modulus of 2048 slots holds depth 4, but the
  // ring has two primes of 17 bits.
  const std::string reason = reasonAt(TTShape({16, 64}), 17);
  // Compares the text up to the remark on bootstrapping. If that remark were missing, find would
  // return npos, substr would keep the whole reason, and the comparison would cover all of it.
  EXPECT_EQ(reason.substr(0, reason.find(", with no bootstrapping")),
            "Model's multiplication depth is too high for non-bootstrappable computation (with 1024 slots, security "
            "level 128, fractional precision 17 and integer precision 2). Maximal depth feasible for SEAL_CKKS is 0. "
            "A larger ring of 2048 slots holds depth 2, enough for the 1 levels this model uses");
  EXPECT_TRUE(builds(1024, 0, 17));
  EXPECT_FALSE(builds(1024, 1, 17));
  // The larger ring must be offered with the depth it can build, 2, and not with the 4 that its
  // modulus holds: depth 2 builds and depth 3 fails for want of a third prime.
  EXPECT_TRUE(builds(2048, 2, 17));
  EXPECT_FALSE(builds(2048, 3, 17));
}

TEST_F(HeProfileOptimizerSearchTest, ADepthBeyondTheFeasibleOneKeepsItsDepth)
{
  // 31 levels: no abort, but deeper than "SEAL_CKKS" goes.
  const auto plain = makeTestLinearPlain(linearContent(30));
  const HeProfileOptimizer optimizer(*plain, sealRequirements());
  EXPECT_FALSE(optimizer.evaluateLayoutHelper(TTShape({16, 32}), testMode("Default", 2, 0), false).has_value());
  // The simulation ran to its end and was counted before its depth was found too large, which is
  // also why the depth of 31 is known.
  EXPECT_EQ(optimizer.getNumEvaluatedProfiles(), 1);
  ASSERT_EQ(optimizer.getReasons().size(), 1u);
  EXPECT_EQ(optimizer.getReasons().begin()->second.second, 31);
  // No ring of this security level holds 31 levels: no larger ring is offered.
  EXPECT_EQ(optimizer.getReasons().begin()->first.find("A larger ring"), std::string::npos);
}

TEST_F(HeProfileOptimizerSearchTest, ADepthThatALargerRingHoldsNamesThatRing)
{
  // At security level 128 a ring of 4096 slots holds a few levels; a larger one holds more.
  const auto plain = makeTestLinearPlain(linearContent(8));
  // Built from default requirements instead of sealRequirements, whose reasons show security level
  // 0. At that level the limits on depth differ from those this test needs.
  HeRunRequirements req;
  req.setHeContextOptions({contextOption("SEAL_CKKS")});
  const HeProfileOptimizer optimizer(*plain, req);
  // 16 x 256 is 4096 slots, the size that the ring named in the reason must exceed.
  EXPECT_FALSE(optimizer.evaluateLayoutHelper(TTShape({16, 256}), testMode("Default", 2, 0), false).has_value());
  ASSERT_EQ(optimizer.getReasons().size(), 1u);
  const std::string& reason = optimizer.getReasons().begin()->first;
  const std::size_t larger = reason.find(". A larger ring of ");
  ASSERT_NE(larger, std::string::npos) << reason;
  // The searched phrase is 19 characters long, so the substring starts at the number, and stoi
  // stops at the first character that is not a digit.
  const int slots = std::stoi(reason.substr(larger + 19));
  EXPECT_GT(slots, 4096) << reason;
  // A power of two has a single bit set, so it shares no bit with the number below it: 8192 & 8191
  // is 0, while 6000 & 5999 is not.
  EXPECT_EQ(slots & (slots - 1), 0) << reason;
  EXPECT_NE(reason.find("levels this model uses, with no bootstrapping"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("bootstrap."), std::string::npos) << reason;
}
TEST_F(HeProfileOptimizerSearchTest, ADepthBeyondTheCostFileIsTheBenchmarksReason)
{
  // An explicit requirement of depth 40 (of 20-bit levels) is feasible at security level 0, but the
  // cost file stops at chain index 30.
  const auto plain = makeTestLinearPlain(linearContent(34));
  HeRunRequirements req;
  req.setHeContextOptions({contextOption("SEAL_CKKS")});
  // The arguments are the slots, the depth, the fractional bits and the integer bits, as the
  // reason text below repeats them. The layout must fill these slots: 16 x 1024 is 16384.
  req.setExplicitHeConfigRequirement(HeConfigRequirement::insecure(16384, 40, 20, 10));
  const HeProfileOptimizer optimizer(*plain, req);
  EXPECT_FALSE(optimizer.evaluateLayout(TTShape({16, 1024}), testMode("Default", 2, 0)).has_value());
  // Looked up by its text instead of taken as the first entry, because evaluateLayout also tries
  // the bootstrappable simulation, whose refusal may stand in the map as well.
  const auto it = optimizer.getReasons().find(
      "Model requires multiplication depth higher than what's present in SEAL_CKKS benchmarks (with 16384 slots, "
      "security level 0, fractional precision 20 and integer precision 10)");
  ASSERT_NE(it, optimizer.getReasons().end());
  // The stored depth is the 35 levels the model uses, not the 40 of the explicit requirement.
  EXPECT_EQ(it->second.second, 35);

  // A shallow model is priced; the context of the explicit depth is not.
  const auto shallow = makeTestLinearPlain(linearContent());
  const HeProfileOptimizer shallowOptimizer(*shallow, req);
  const std::optional<HeProfile> profile =
      shallowOptimizer.evaluateLayout(TTShape({16, 1024}), testMode("Default", 2, 0));
  ASSERT_TRUE(profile.has_value());
  // The profile keeps the explicit depth of 40 although the shallow model needs far less; the
  // requirement is not shrunk to fit the model.
  EXPECT_EQ(profile->getHeConfigRequirement().multiplicationDepth, 40);
  // Here -1 marks a measure without a price. It is not an amount of memory and must not be
  // compared with a limit as one.
  EXPECT_EQ(profile->getModelMeasures().contextMemory, -1);
  EXPECT_GT(profile->getModelMeasures().predictCpuTime, 0);
}

TEST_F(HeProfileOptimizerSearchTest, AnUnpricedMeasureNeverMeetsALimit)
{
  // The context of the explicit depth 40 is beyond the cost file: its memory stays -1, which any
  // limit on it took as met.
  const auto plain = makeTestLinearPlain(linearContent());
  // Each row works on a copy of these requirements, so a limit set by one row does not reach the
  // next.
  HeRunRequirements base;
  base.setHeContextOptions({contextOption("SEAL_CKKS")});
  base.setExplicitHeConfigRequirement(HeConfigRequirement::insecure(16384, 40, 20, 10));
  base.setFixedTileLayout(TTShape({16, 1024}));
  const std::string requirement = "The context memory of an HE config requirement (with 16384 slots, security level "
                                  "0, fractional precision 20 and integer precision 10) of multiplication depth 40 is "
                                  "not priced by the SEAL_CKKS estimates, so the limit on the ";
  struct Row
  {
    std::string name;
    std::function<void(HeRunRequirements&)> setLimit;
    std::string reason; // empty: the profile is found
  };
  // 2 to the power of 50 bytes, 1 PiB, is far above what such a run needs. The rows that use it
  // are refused because the measure is unknown, not because the limit is tight.
  const int64_t large = int64_t{1} << 50;
  // Limits on the context memory and on the two inference memories depend on the unpriced context
  // and lead to a refusal. A limit on the input memory does not depend on it, so that row finds
  // its profile, as does the row without a limit.
  const std::vector<Row> rows = {
      {"context memory of 1 byte", [](HeRunRequirements& r) { r.setMaxContextMemory(1); },
       requirement + "context memory cannot be checked"},
      {"client inference memory", [&](HeRunRequirements& r) { r.setMaxClientInferenceMemory(large); },
       requirement + "client inference memory cannot be checked"},
      {"inference memory", [&](HeRunRequirements& r) { r.setMaxInferenceMemory(large); },
       requirement + "inference memory cannot be checked"},
      {"input memory only", [&](HeRunRequirements& r) { r.setMaxInputMemory(large); }, ""},
      {"no limit", [](HeRunRequirements&) {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HeRunRequirements req = base;
    row.setLimit(req);
    const HeProfileOptimizer optimizer(*plain, req);
    std::ostringstream out;
    const std::optional<HeProfile> profile = optimizer.getOptimizedProfile(false, out);
    if (row.reason.empty()) {
      ASSERT_TRUE(profile.has_value());
      // Shows that the context is unpriced in the accepted rows too, so their success comes from
      // the choice of limit and not from a price.
      EXPECT_EQ(profile->getModelMeasures().contextMemory, -1);
      continue;
    }
    EXPECT_FALSE(profile.has_value());
    // The header is the one for no feasible profile, since a profile whose limit cannot be checked
    // is not presented as one that is merely above it.
    EXPECT_TRUE(hasLine(out.str(), noFeasibleHeader)) << out.str();
    EXPECT_TRUE(hasLine(out.str(), row.reason)) << out.str();
    ASSERT_EQ(optimizer.getReasons().count(row.reason), 1u);
    EXPECT_NE(optimizer.getReasons().at(row.reason).first.find("Packing: a batch of "), std::string::npos);
  }
}

TEST_F(HeProfileOptimizerSearchTest, ALayoutTheModelCannotTakeIsSkippedWithItsReason)
{
  // Both kinds of search must skip the refused layout and keep its reason, so the whole sequence
  // is run once serially and once in parallel.
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "serial");
    TestLinearContent content = linearContent();
    content.modes = {testMode("Default", 2, 0)};
    HeRunRequirements req = sealRequirements();
    req.optimizeForBatchSize(16);
    req.setExhaustiveSearch(true);
    req.setParallelSearch(parallel);
    std::ostringstream out;
    // A first search with a model that accepts the layouts finds the winner, and the model is then
    // made to refuse exactly that winner's feature tile size. The expected refusal thus follows
    // the prices instead of a fixed number.
    const std::optional<HeProfile> best =
        HeProfileOptimizer(*makeTestLinearPlain(content), req).getOptimizedProfile(false, out);
    ASSERT_TRUE(best.has_value());
    const int refused = best->getTileLayout().getDim(1).getTileSize();

    // The model fails on the best layout: the search takes the next one and keeps the reason.
    content.refusedFeatureTileSize = refused;
    // The model is built anew because the refused size is part of its JSON content; changing the
    // content after this line would have no effect on it.
    const auto plain = makeTestLinearPlain(content);
    const HeProfileOptimizer optimizer(*plain, req);
    const std::optional<HeProfile> next = optimizer.getOptimizedProfile(false, out);
    ASSERT_TRUE(next.has_value());
    EXPECT_NE(next->getTileLayout().getDim(1).getTileSize(), refused);
    // Both searches write to this stream, so an empty text covers the second one too: a skipped
    // layout is kept among the reasons but not printed while another layout succeeds.
    EXPECT_EQ(out.str(), "");
    const std::string reason =
        "Initializing the HE model in mode Default failed: TestLinearHe refuses feature tiles of " +
        std::to_string(refused);
    ASSERT_EQ(optimizer.getReasons().count(reason), 1u);
    EXPECT_NE(optimizer.getReasons().at(reason).first.find("Packing: a batch of "), std::string::npos);
    // The model failed while it was being initialized, before a run could measure a depth, so the
    // entry holds -1.
    EXPECT_EQ(optimizer.getReasons().at(reason).second, -1);

    // When it was the only candidate, the reason is what the search prints.
    HeRunRequirements only = sealRequirements();
    // Fixing the layout to the refused one leaves the search a single candidate, and with it no
    // layout to fall back on.
    only.setFixedTileLayout(best->getTileLayout());
    const HeProfileOptimizer fixed(*plain, only);
    std::ostringstream nothing;
    EXPECT_FALSE(fixed.getOptimizedProfile(false, nothing).has_value());
    // A layout whose model cannot be initialized does not count as an evaluated profile.
    EXPECT_EQ(fixed.getNumEvaluatedProfiles(), 0);
    EXPECT_TRUE(hasLine(nothing.str(), noFeasibleHeader));
    EXPECT_TRUE(hasLine(nothing.str(), reason)) << nothing.str();
  }
}

TEST(HeProfileOptimizerEvaluationTest, ExplicitRequirementsChooseTheirSimulation)
{
  const auto option = std::make_shared<BootstrappablePricingContext>();
  const auto plain = makeTestLinearPlain(linearContent(2));
  const std::string nonBsRefusal = "Non-bootstrappable simulation with an explicit HE config requirement not "
                                   "possible, HE config requirement is in automatic bootstrapping mode";
  const std::string bsRefusal = "Bootstrappable simulation with an explicit HE config requirement not possible, HE "
                                "config requirement is not bootstrappable or not in automatic bootstrapping mode";
  {
    // An explicit requirement serves one of the two simulations. With both flags below set it is
    // the bootstrappable one, and the other is refused with a reason.
    HeConfigRequirement bs = HeConfigRequirement::insecure(512, 30, 40, 10);
    bs.bootstrappable = true;
    bs.automaticBootstrapping = true;
    HeRunRequirements req;
    req.setHeContextOptions({option});
    req.setExplicitHeConfigRequirement(bs);
    const HeProfileOptimizer optimizer(*plain, req);
    // evaluateLayout tries the layout with and without bootstrapping. One refusal does not spoil
    // the result: the profile comes from the simulation that fits, and the reason of the other
    // stays in the map.
    const std::optional<HeProfile> profile = optimizer.evaluateLayout(TTShape({16, 32}), testMode("Default", 2, 0));
    ASSERT_TRUE(profile.has_value());
    EXPECT_TRUE(profile->getHeConfigRequirement().bootstrappable);
    EXPECT_EQ(profile->getBaseChainIndex(), BootstrappablePricingContext::TARGET_CHAIN_INDEX);
    ASSERT_EQ(optimizer.getReasons().size(), 1u);
    EXPECT_EQ(optimizer.getReasons().begin()->first, nonBsRefusal);
  }
  {
    HeRunRequirements req;
    req.setHeContextOptions({option});
    // The opposite case: both flags are left as insecure() sets them, so the plain simulation
    // gives the profile and the bootstrappable one is refused.
    req.setExplicitHeConfigRequirement(HeConfigRequirement::insecure(512, 10, 40, 10));
    const HeProfileOptimizer optimizer(*plain, req);
    const std::optional<HeProfile> profile = optimizer.evaluateLayout(TTShape({16, 32}), testMode("Default", 2, 0));
    ASSERT_TRUE(profile.has_value());
    EXPECT_FALSE(profile->getHeConfigRequirement().bootstrappable);
    ASSERT_EQ(optimizer.getReasons().size(), 1u);
    EXPECT_EQ(optimizer.getReasons().begin()->first, bsRefusal);
  }
}

TEST_F(HeProfileOptimizerSearchTest, AModelBugLeavesTheSearchWithTheThreadCountRestored)
{
  TestLinearContent content = linearContent();
  // Makes the model use chain index 100 where the base is 99. This contradiction lies in the model
  // itself, so it must end the search with an error and not become a reason for skipping a layout.
  content.topChainIndexWeights = true;
  const auto plain = makeTestLinearPlain(content);
  for (bool parallel : {true, false}) {
    SCOPED_TRACE(parallel ? "parallel" : "serial");
    HeRunRequirements req = sealRequirements();
    req.setParallelSearch(parallel);
    req.setExhaustiveSearch(true);
    req.optimizeForBatchSize(16);
    const HeProfileOptimizer optimizer(*plain, req);
    // The error leaves the parallel loop (rather than ending the process) and the search.
    const OmpThreadCountScope fourThreads(4);
    std::ostringstream out;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { optimizer.getOptimizedProfile(false, out); }),
              "The maximal chain index used by the HE model is 100 while the base chain index is 99. This is a bug "
              "in the HE model.");
    EXPECT_EQ(omp_get_max_threads(), 4);
  }
}

TEST(HeProfileOptimizerEvaluationTest, AesInputsNeedBootstrappingAndANumberFormat)
{
  const auto plain = makeTestLinearPlain(linearContent());
  HeRunRequirements req = pricingRequirements();
  req.setUseAesInputs(true);
  const HeProfileOptimizer optimizer(*plain, req);
  // The simulation without bootstrapping cannot take AES inputs, which is a property of the
  // layout's evaluation and is stored as a reason.
  EXPECT_FALSE(optimizer.evaluateLayoutHelper(TTShape({16, 32}), testMode("Default", 2, 0), false).has_value());
  EXPECT_EQ(optimizer.getReasons().begin()->first, "Using AES inputs requires bootstrappable context");
  // With bootstrapping the AES inputs are possible, but their number format is missing from the
  // requirements. This is an error in the call, so it is thrown instead of stored.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              optimizer.evaluateLayoutHelper(TTShape({16, 32}), testMode("Default", 2, 0), true);
            }),
            "AES number configuration is not set. Please set AES number config.");
}

TEST_F(HeProfileOptimizerSearchTest, AesInputsFindNothingOnSeal)
{
  const auto plain = makeTestLinearPlain(linearContent());
  HeRunRequirements req = sealRequirements();
  req.setUseAesInputs(true);
  const HeProfileOptimizer optimizer(*plain, req);
  std::ostringstream out;
  EXPECT_FALSE(optimizer.getOptimizedProfile(false, out).has_value());
  std::vector<std::string> reasons;
  // The map iterates in the order of its keys, so the expected list is in alphabetical order and
  // not in the order in which the two simulations were refused.
  for (const auto& [reason, entry] : optimizer.getReasons())
    reasons.push_back(reason);
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         "Bootstrappable simulation not possible, HE context SEAL_CKKS does not support bootstrap",
                         "Using AES inputs requires bootstrappable context"}));
}

TEST_F(HeProfileOptimizerSearchTest, GenericPackingAddsTheAdjustmentToTheModelsDepth)
{
  const auto plain = makeTestLinearPlain(linearContent(4));
  HeRunRequirements req;
  req.setHeContextOptions({contextOption("SEAL_CKKS")});
  // Generic packing brings the input into the chosen layout during the run, and this adjustment
  // uses a level of its own.
  req.setSimpleGenericPacking(false, GenericPackingConfig());
  const HeProfileOptimizer optimizer(*plain, req);
  std::ostringstream out;
  const std::optional<HeProfile> profile = optimizer.getOptimizedProfile(false, out);
  ASSERT_TRUE(profile.has_value());
  // The model's own share stays at 5 levels; the adjustment adds one and makes the total 6.
  // Keeping the two apart shows which part of the depth belongs to the model.
  EXPECT_EQ(profile->getModelMeasures().chainIndexConsumedByModel, 5);
  EXPECT_EQ(profile->getModelMeasures().chainIndexConsumedTotal, 6);
  // A value of -1 would mean that the adjustment had not been measured.
  EXPECT_NE(profile->getModelMeasures().adjustGenericInputCpuTime, -1);
}

// ---------------------------------------------------------------- reasons and construction

TEST_F(HeProfileOptimizerSearchTest, ReasonsKeepTheirLeastDeepExample)
{
  const auto plain = makeTestLinearPlain(linearContent());
  // The optimizer is const, and yet storeReason can be called on it: collecting reasons counts as
  // part of a const search, which is why the other tests can read them from const optimizers too.
  const HeProfileOptimizer optimizer(*plain, sealRequirements());
  // Depth 12 is stored first, 9 replaces it because it is smaller, and 15 is then ignored. The
  // example that remains is the 4 x 4 layout with its 16 slots.
  optimizer.storeReason("deep", TTShape({2, 4}), std::nullopt, 12);
  optimizer.storeReason("deep", TTShape({4, 4}), std::nullopt, 9);
  optimizer.storeReason("deep", TTShape({8, 4}), std::nullopt, 15);
  // Without a depth the entry counts as -1, and the first layout, 2 x 2, stays against later ones.
  // Even the depth of 3 given below does not replace it.
  optimizer.storeReason("plain", TTShape({2, 2}), std::nullopt, std::nullopt);
  optimizer.storeReason("plain", TTShape({4, 2}), std::nullopt, std::nullopt);
  optimizer.storeReason("plain", TTShape({8, 2}), std::nullopt, 3);
  const auto& reasons = optimizer.getReasons();
  // The layout is told as the samples and values a ciphertext holds: it was the tile layout's own
  // notation ("Tile layout:\n[-1/4, -1/4]").
  const std::string deep = "Packing: a batch of 4 samples per ciphertext (its 16 slots as 4 x 4)\n";
  const std::string plainLayout = "Packing: a batch of 2 samples per ciphertext (its 4 slots as 2 x 2)\n";
  EXPECT_EQ(reasons.at("deep"), HeProfileOptimizer::ReasonEntry(deep + "Multiplication depth required: 9\n", 9));
  // A depth replaces an entry without one only when it is smaller than -1: never.
  EXPECT_EQ(reasons.at("plain"), HeProfileOptimizer::ReasonEntry(plainLayout, -1));

  std::ostringstream out;
  optimizer.printReasons(out);
  // Each entry starts with a row of asterisks, followed by the reason, its example and an empty
  // line. Only deep has a line for the depth.
  EXPECT_EQ(out.str(), reasonsHeader + "\n\n**********\ndeep\n" + deep + "Multiplication depth required: 9\n\n" +
                           "**********\nplain\n" + plainLayout + "\n");
}

TEST_F(HeProfileOptimizerSearchTest, ConstructionRefusesBadRequirements)
{
  const auto plain = makeTestLinearPlain(linearContent());
  HeRunRequirements twoOptions = sealRequirements();
  // The same option given twice still counts as two: the check is on the length of the list and
  // not on whether the options differ.
  twoOptions.setHeContextOptions({contextOption("SEAL_CKKS"), contextOption("SEAL_CKKS")});
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { const HeProfileOptimizer optimizer(*plain, twoOptions); }),
            "HE run requirements currently support indicating exactly one HE context option, while 2 options given. "
            "Please provide exactly one HE context option.");

  // The mockup has no slot bounds to search: the message says which context to compile for.
  HeRunRequirements mockup;
  mockup.setHeContextOptions({contextOption("Mockup_Mockup")});
  mockup.setNotSecure();
  // The refusal comes from the constructor, before any search, so the user learns at once which
  // context to compile for.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { const HeProfileOptimizer optimizer(*plain, mockup); }),
            "The HE context option Mockup_Mockup cannot be compiled for (the Mockup_Mockup backend has no slot "
            "counts to search): compile with the context option \"SEAL_CKKS\" (with "
            "set_not_secure() for a quick trial); "
            "the profile it finds runs on the mockup after set_not_secure_mockup()");

  struct Row
  {
    std::string name;
    std::function<void(PublicFunctions&)> change;
    std::string message;
  };
  const std::string prefix = "Explicit HE config requirement in HE run requirements must contain ";
  // Each row spoils one of the public functions and expects the message to name that key. TRUE and
  // FALSE for conjugate are both refused, with the same message.
  const std::vector<Row> rows = {
      {"no encrypt", [](PublicFunctions& pf) { pf.encrypt = false; }, prefix + "encrypt key"},
      {"no relinearize", [](PublicFunctions& pf) { pf.relinearize = false; }, prefix + "relinearize key"},
      {"conjugate TRUE", [](PublicFunctions& pf) { pf.conjugate = ConjugationSupport::TRUE; },
       prefix + "conjugate key"},
      {"conjugate FALSE", [](PublicFunctions& pf) { pf.conjugate = ConjugationSupport::FALSE; },
       prefix + "conjugate key"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh requirement for each row, so that one change does not hide behind another. Other
    // tests pass insecure() requirements with unchanged public functions, and the constructor
    // accepts them.
    HeConfigRequirement explicitReq = HeConfigRequirement::insecure(1024, 3, 40, 10);
    r.change(explicitReq.publicFunctions);
    HeRunRequirements req;
    req.setHeContextOptions({contextOption("SEAL_CKKS")});
    req.setExplicitHeConfigRequirement(explicitReq);
    // An incomplete explicit requirement throws a runtime_error, while the wrong context options
    // above throw invalid_argument. Callers that catch by type see the two differently.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { const HeProfileOptimizer optimizer(*plain, req); }), r.message);
  }
}

TEST(HeProfileOptimizerConstructionTest, UninitialisedPlainModelIsRefused)
{
  // Default constructed and without an init call, unlike the models of the other tests. The
  // constructor must refuse it before it reads any of its modes.
  const TestLinearPlain plain;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { const HeProfileOptimizer optimizer(plain, pricingRequirements()); }),
            "TestLinearPlain has not been initialized yet: create it with PlainModel.create, or call "
            "init or init_from_files first");
}

} // namespace orvane::test
