/*
 * Checks a process-wide record of flags that are read as fields and changed by name through
 * InternalFlags::setParameter. The record outlives each test, so the fixture puts the settable
 * fields back afterwards, and the check of defaults depends on that. Refusals are compared by
 * message, together with proof that the field kept its value. Objects constructed separately show
 * what is taken from the environment, and the last test reads a flag from several threads during
 * writes.
 */
#include "hebase/utils/InternalFlags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

using orvane::InternalFlags;
using orvane::orvaneInternalFlags;

namespace {

// An empty result means the value was accepted. Exceptions of other types pass through and fail
// the calling test.
std::string errorOf(const std::string& name, const std::string& value)
{
  try {
    InternalFlags::setParameter(name, value);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// Restores the settable fields after each test, as the record is process-wide.
class InternalFlagsTest : public ::testing::Test
{
protected:
  void TearDown() override
  {
    // These values must equal the ones the Defaults test expects. If a default changes, or another
    // field becomes settable, this list has to follow, or one test's setting leaks into the next.
    InternalFlags::setParameter("transformerUseSplitDims", "true");
    InternalFlags::setParameter("timeEachTcNodeSeparately", "true");
    InternalFlags::setParameter("allowPolyNormalization", "true");
    InternalFlags::setParameter("multiTcNodeActivationCompression", "true");
    InternalFlags::setParameter("leveledRawValuesSimpleDupCompression", "false");
    InternalFlags::setParameter("transformerComplexPackedMode", "TRANSFORMER_COMPLEX_PACKED_COMMON_DIM");
  }
};

} // namespace

TEST_F(InternalFlagsTest, Defaults)
{
  const InternalFlags& f = orvaneInternalFlags();
  EXPECT_FALSE(f.lazyGpu);
  EXPECT_FALSE(f.useTileMappingRepository);
  EXPECT_FALSE(f.optimizerForcesBootstrapMode);
  EXPECT_TRUE(f.transformerUseSplitDims);
  EXPECT_FALSE(f.circuitEncodeWithMTile);
  EXPECT_TRUE(f.useGpuOptimizedMatVec);
  EXPECT_TRUE(f.timeEachTcNodeSeparately);
  EXPECT_FALSE(f.saveCircuitToFile);
  EXPECT_FALSE(f.loadCircuitFromFile);
  EXPECT_FALSE(f.leveledRawValuesSimpleDupCompression);
  EXPECT_TRUE(f.allowPolyNormalization);
  EXPECT_TRUE(f.multiTcNodeActivationCompression);
  EXPECT_EQ(f.numGpuDevices, 4);
  EXPECT_EQ(f.transformerComplexPackedMode, orvane::TRANSFORMER_COMPLEX_PACKED_COMMON_DIM);
  const char* outDir = std::getenv("ORVANE_OUTPUT_DIR");
  EXPECT_EQ(f.cachedCircuitFile, std::string(outDir ? outDir : "./output") + "/cached_circuit.bin");
}

TEST_F(InternalFlagsTest, CachedCircuitFileFollowsEnvironmentAtConstruction)
{
  const char* old = std::getenv("ORVANE_OUTPUT_DIR");
  // Copied because setenv and unsetenv may invalidate the text that getenv points to; afterwards
  // the old pointer serves only as a null check.
  const std::string saved = old ? old : "";
  ::setenv("ORVANE_OUTPUT_DIR", "/tmp/orvane-out", 1);
  // A separate object reads the environment at its own construction, so the shared record isn't
  // touched.
  InternalFlags withDir;
  ::unsetenv("ORVANE_OUTPUT_DIR");
  InternalFlags withoutDir;
  if (old)
    ::setenv("ORVANE_OUTPUT_DIR", saved.c_str(), 1);
  EXPECT_EQ(withDir.cachedCircuitFile, "/tmp/orvane-out/cached_circuit.bin");
  EXPECT_EQ(withoutDir.cachedCircuitFile, "./output/cached_circuit.bin");
}

struct BoolFlagCase
{
  const char* name;
  // A pointer to member ties the textual name to its field, so each case proves that the name
  // reaches the right one.
  std::atomic<bool> InternalFlags::*field;
};

// Uses WithParamInterface because InternalFlagsTest already derives from ::testing::Test;
// TestWithParam would bring in that base a second time.
class BoolFlagTest : public InternalFlagsTest, public ::testing::WithParamInterface<BoolFlagCase>
{};

TEST_P(BoolFlagTest, SetsAndRefuses)
{
  const auto& c = GetParam();
  InternalFlags& f = orvaneInternalFlags();
  InternalFlags::setParameter(c.name, "false");
  EXPECT_FALSE(f.*c.field);
  // Ends on true so that the refusals below start from a known value: a refusal that reset the
  // field to false would show.
  InternalFlags::setParameter(c.name, "true");
  EXPECT_TRUE(f.*c.field);
  for (const char* bad : {"True", "TRUE", "0", "", "yes"}) {
    EXPECT_EQ(errorOf(c.name, bad), std::string("Received illegal value '") + bad + "' for boolean parameter " +
                                        c.name + ". Expecting 'true' or 'false'");
    EXPECT_TRUE(f.*c.field) << "a refused value leaves the field unchanged";
  }
}

INSTANTIATE_TEST_SUITE_P(
    InternalFlags, BoolFlagTest,
    ::testing::Values(
        BoolFlagCase{"transformerUseSplitDims", &InternalFlags::transformerUseSplitDims},
        BoolFlagCase{"timeEachTcNodeSeparately", &InternalFlags::timeEachTcNodeSeparately},
        BoolFlagCase{"allowPolyNormalization", &InternalFlags::allowPolyNormalization},
        BoolFlagCase{"multiTcNodeActivationCompression", &InternalFlags::multiTcNodeActivationCompression},
        BoolFlagCase{"leveledRawValuesSimpleDupCompression", &InternalFlags::leveledRawValuesSimpleDupCompression}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InternalFlagsTest, ComplexPackedMode)
{
  InternalFlags& f = orvaneInternalFlags();
  InternalFlags::setParameter("transformerComplexPackedMode", "TRANSFORMER_COMPLEX_PACKED_NONE");
  EXPECT_EQ(f.transformerComplexPackedMode, 0);
  InternalFlags::setParameter("transformerComplexPackedMode", "TRANSFORMER_COMPLEX_PACKED_OTHER_DIM");
  EXPECT_EQ(f.transformerComplexPackedMode, 1);
  EXPECT_EQ(errorOf("transformerComplexPackedMode", "transformer_complex_packed_none"),
            "Illegal value 'transformer_complex_packed_none' supplied to parameter transformerComplexPackedMode");
  EXPECT_EQ(f.transformerComplexPackedMode, 1);
}

TEST_F(InternalFlagsTest, UnknownNamesAreRefused)
{
  // The value is valid for a boolean, so the name alone causes the refusal. Some of these are real
  // fields that can't be set by name, and one differs from a settable name only in case.
  for (const char* name :
       {"lazyGpu", "useTileMappingRepository", "numGpuDevices", "cachedCircuitFile", "AllowPolyNormalization", ""})
    EXPECT_EQ(errorOf(name, "true"), std::string("Unknown parameter '") + name + "'");
  EXPECT_FALSE(orvaneInternalFlags().lazyGpu);
}

TEST_F(InternalFlagsTest, PrintHelpListsSixFlagsInNameOrder)
{
  std::ostringstream captured;
  // The old buffer must be put back before captured is destroyed, or std::cout would keep a
  // dangling pointer.
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  InternalFlags::printHelp();
  std::cout.rdbuf(old);
  std::istringstream lines(captured.str());
  std::vector<std::string> all;
  for (std::string l; std::getline(lines, l);)
    all.push_back(l);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.front(),
            "\tallowPolyNormalization\t\tWhether polynomial nodes may be normalized to save multiplication depth.");
  EXPECT_EQ(all[4], "\ttransformerComplexPackedMode\t\tType of complex packing used.");
  EXPECT_EQ(all.back(), "\ttransformerUseSplitDims\t\tWhether transformer runs pack data with split dims.");
}

TEST_F(InternalFlagsTest, FlagsReadInParallelLoopsWhileSet)
{
  // Readers in a parallel loop and a writer on another thread (a data race unless the fields are atomic).
  std::thread writer([] {
    // The last pass has i = 199, which is odd, so the final write is "true".
    for (int i = 0; i < 200; ++i)
      InternalFlags::setParameter("allowPolyNormalization", i % 2 == 0 ? "false" : "true");
  });
  int seenTrue = 0;
#pragma omp parallel for reduction(+ : seenTrue) num_threads(4)
  for (int i = 0; i < 2000; ++i)
    seenTrue += orvaneInternalFlags().allowPolyNormalization ? 1 : 0;
  writer.join();
  // How many reads see true depends on thread timing, so only the upper bound is fixed.
  EXPECT_LE(seenTrue, 2000);
  EXPECT_TRUE(orvaneInternalFlags().allowPolyNormalization); // the last write set true
}
