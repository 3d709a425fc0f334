/*
 * Drives a run-requirements object through its setters and checks what its getters, printout and
 * validation then report. A setter throws at once on a value that is wrong by itself, while
 * conflicts between settings, or with what the encryption context offers, surface later in
 * validate or validateOfferedSettings. The table-driven tests build a fresh object per row, so
 * rows share no state. The last tests turn to the advice texts: they rebuild the expected sentence
 * from a row's numbers and ask isConfigRequirementUsable whether the named settings really work.
 * Many texts are compared whole, so a change of wording must be made here too.
 */
#include "ai/AiTestUtils.h"
#include "ai/profile/ContextChain.h"
#include "ai/profile/HeRunRequirements.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/aes/NumberConfig.h"
#include "math/tile/TTShape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;
using orvane::test::contextOption;
using orvane::test::errorOf;
using orvane::test::linesOf;

namespace {

// The printout doubles as a snapshot of the object: tests take it before a refused call and
// compare it afterwards to show that nothing changed. It can reveal a change only in what
// debugPrint writes, so a setting that is not printed needs its own getter check.
std::string printedRequirements(const HeRunRequirements& r)
{
  std::ostringstream out;
  r.debugPrint(out);
  return out.str();
}

// A complete requirement the SEAL context type accepts (8192 slots, depth 3, 40/20 bits).
HeConfigRequirement feasibleSealRequirement() { return HeConfigRequirement(8192, 3, 40, 20); }

// Turns security off without the warning reaching the test output.
void setNotSecureQuietly(HeRunRequirements& r)
{
  // GoogleTest allows one stderr capture at a time, so this helper must not be called while a test
  // has its own capture open. The test that checks the warning text therefore captures by itself.
  testing::internal::CaptureStderr();
  r.setNotSecure();
  // The returned text is dropped on purpose, but the call is still needed: it ends the capture and
  // gives stderr back to the rest of the run.
  testing::internal::GetCapturedStderr();
}

} // namespace

TEST(HeRunRequirementsTest, FreshObjectHasOneSealOptionAndTheDefaults)
{
  // Being const, the object also shows that the getters and validate can be called without
  // changing the requirements.
  const HeRunRequirements r;
  // This is an ASSERT because the next lines index element 0, which would be undefined on an empty
  // list.
  ASSERT_EQ(r.getHeContextOptions().size(), 1u);
  EXPECT_EQ(r.getHeContextOptions()[0]->getContextFileHeaderCode(), "SEAL_CKKS");
  EXPECT_FALSE(r.getHeContextOptions()[0]->isInitialized());
  EXPECT_EQ(r.getSecurityLevel(), 128);
  EXPECT_EQ(r.getIntegerPartPrecision(), 10);
  EXPECT_EQ(r.getFractionalPartPrecision(), 36);
  // An effective batch size of 1 does not tell whether the user asked for 1 or for nothing;
  // userProvidedBatchSize on the next line makes that difference.
  EXPECT_EQ(r.getEffectiveBatchSize(), 1);
  EXPECT_FALSE(r.userProvidedBatchSize());
  EXPECT_FALSE(r.hasFixedNumSlots());
  // Unset slots read as -1 and not as 0, because 0 is a value the setter accepts and stores.
  EXPECT_EQ(r.getFixedNumSlots(), -1);
  EXPECT_FALSE(r.getExplicitHeConfigRequirement().has_value());
  EXPECT_TRUE(r.getModelEncrypted());
  EXPECT_EQ(r.getOptimizedDevice(), DEVICE_CPU);
  // The arguments mean no fit mode and no batch size fixed by the model, so the defaults alone
  // have to pass all the rules.
  EXPECT_NO_THROW(r.validate(false, std::nullopt));
}

// The effective size is the largest power of two not above the requested batch, then limited by
// the fixed slot count. A batch of 100 gives 64; 32 fixed slots bring it down to 32, while 128
// fixed slots leave it at 64. A batch of 3 gives 2, which a single slot cuts to 1.
TEST(HeRunRequirementsTest, EffectiveBatchSizeRoundsDownAndIsCappedByFixedSlots)
{
  struct Row
  {
    int batch;
    int fixedSlots;
    int expected;
  };
  const Row rows[] = {{100, 32, 32}, {100, -1, 64}, {64, -1, 64}, {1, -1, 1}, {100, 128, 64}, {3, 1, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE("batch " + std::to_string(row.batch) + ", fixed " + std::to_string(row.fixedSlots));
    HeRunRequirements r;
    r.optimizeForBatchSize(row.batch);
    // In this table -1 means that the slots are left alone. It cannot be passed on, since
    // setFixedNumSlots(-1) throws.
    if (row.fixedSlots != -1)
      r.setFixedNumSlots(row.fixedSlots);
    EXPECT_TRUE(r.userProvidedBatchSize());
    EXPECT_EQ(r.getEffectiveBatchSize(), row.expected);
  }
}

// The setter judges the form of the number and not its size: 0 is stored here without complaint,
// and validate is what later refuses it as below the minimum of 512.
TEST(HeRunRequirementsTest, FixedSlotsMustBeAPowerOfTwoOrZero)
{
  HeRunRequirements r;
  r.setFixedNumSlots(0);
  EXPECT_TRUE(r.hasFixedNumSlots());
  EXPECT_EQ(r.getFixedNumSlots(), 0);
  // A valid count is stored first, so that the check at the end of the loop can show that a
  // refused value did not replace it.
  r.setFixedNumSlots(1024);
  // The values cover positive numbers that are no power of two (24 and 3), a negative one whose
  // magnitude is a power of two (-1024), and -1, which the getter reports for unset slots. As -1
  // is refused too, this setter cannot be used to return to the unset state.
  for (int bad : {24, -1, -1024, 3}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { r.setFixedNumSlots(bad); }),
              "Number of fixed slots must be a power of 2, " + std::to_string(bad) + " given");
    EXPECT_EQ(r.getFixedNumSlots(), 1024);
  }
}

TEST(HeRunRequirementsTest, SecurityBelow128IsRefusedAndNotSecureWarns)
{
  HeRunRequirements r;
  // 127 is the first value under the bound. The refusal must leave the default of 128 in place,
  // which the next check reads back.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { r.setSecurityLevel(127); }),
            "Setting security level to below 128 is not allowed. If you intend to run a non-secure example for fast "
            "experiments use the method set_not_secure().");
  EXPECT_EQ(r.getSecurityLevel(), 128);
  r.setSecurityLevel(192);
  EXPECT_EQ(r.getSecurityLevel(), 192);

  // The capture is done here rather than through setNotSecureQuietly because the exact warning,
  // including its line end, is what is being compared.
  testing::internal::CaptureStderr();
  r.setNotSecure();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: security will be off in this run.\n");
  // Turning security off is visible as level 0, a value setSecurityLevel would itself refuse as
  // being below 128.
  EXPECT_EQ(r.getSecurityLevel(), 0);
}

// The two modes contradict each other, so whichever is set first wins and the second call throws.
// Each order needs its own object, since neither setter undoes the other.
TEST(HeRunRequirementsTest, BatchSizeAndNoFixedBatchSizeExcludeEachOtherInBothOrders)
{
  HeRunRequirements noFixedFirst;
  noFixedFirst.setNoFixedBatchSize();
  // With no fixed batch size the effective size reads -1. Code that divides by it or allocates
  // from it has to test for this value first.
  EXPECT_EQ(noFixedFirst.getEffectiveBatchSize(), -1);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { noFixedFirst.optimizeForBatchSize(4); }),
            "Cannot optimize for a specific batch size, \"no fixed batch size\" mode was set");
  // The refused call must not leave the user-provided flag behind, or later code would believe
  // that a batch size of 4 had been accepted.
  EXPECT_FALSE(noFixedFirst.userProvidedBatchSize());

  HeRunRequirements batchFirst;
  batchFirst.optimizeForBatchSize(4);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { batchFirst.setNoFixedBatchSize(); }),
            "Cannot set \"no fixed batch size\" mode, optimization for an explicit batch size was already set");
  EXPECT_EQ(batchFirst.getEffectiveBatchSize(), 4);
}

// The smallest int is among the refused values. It is written as -2147483647 - 1 because
// 2147483648 does not fit a 32-bit int, so negating that literal would not give an int.
TEST(HeRunRequirementsTest, BatchSizeBelowOneIsRefusedAndChangesNothing)
{
  // A batch size below 1 once gave an effective batch size of 0 (a negative one through the 64-bit
  // round-down), by which the layout search divided.
  for (int bad : {0, -1, -5, -2147483647 - 1}) {
    SCOPED_TRACE(bad);
    HeRunRequirements r;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { r.optimizeForBatchSize(bad); }),
              "HeRunRequirements.optimize_for_batch_size: the batch size must be positive, " + std::to_string(bad) +
                  " given: give 1 or more");
    EXPECT_FALSE(r.userProvidedBatchSize());
    EXPECT_EQ(r.getEffectiveBatchSize(), 1);
    // This call would throw if a batch size had been recorded, so its success shows that the
    // refused one left no trace of either kind.
    EXPECT_NO_THROW(r.setNoFixedBatchSize());
  }
}

TEST(HeRunRequirementsTest, LazyLoadingWithoutDirectoryIsRefusedAndChangesNothing)
{
  HeRunRequirements r;
  // The snapshot is taken before the failing call; comparing whole printouts covers the mode and
  // the directory together.
  const std::string before = printedRequirements(r);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { r.setLazyMode(LAZY_LOADING, ""); }),
            "Lazy loading of the model weights requires specifying a directory in disk to write the objects in.");
  EXPECT_EQ(printedRequirements(r), before);

  r.setLazyMode(LAZY_LOADING, "/tmp/weights");
  // Searching for the two lines as one string checks their order and that they are adjacent, as
  // well as their values.
  EXPECT_NE(printedRequirements(r).find("Lazy mode: lazy loading\nLazy load dir: /tmp/weights\n"), std::string::npos);
  // Another mode ignores the directory argument; the stored directory stays.
  r.setLazyMode(LAZY_ENCODING, "/elsewhere");
  EXPECT_NE(printedRequirements(r).find("Lazy mode: lazy encoding\nLazy load dir: /tmp/weights\n"), std::string::npos);
}

TEST(HeRunRequirementsTest, RefusedArgumentsOfLimitsAndSystemSpec)
{
  using Setter = void (HeRunRequirements::*)(int64_t);
  // The limit setters share one signature, so a table of member pointers can put them all through
  // the same two bad values. A new limit setter with the same rule should be added here.
  const Setter setters[] = {&HeRunRequirements::setMaxModelMemory,
                            &HeRunRequirements::setMaxInputMemory,
                            &HeRunRequirements::setMaxOutputMemory,
                            &HeRunRequirements::setMaxContextMemory,
                            &HeRunRequirements::setMaxBatchMemory,
                            &HeRunRequirements::setMaxClientInferenceMemory,
                            &HeRunRequirements::setMaxInferenceMemory,
                            &HeRunRequirements::setMaxPredictCpuTime,
                            &HeRunRequirements::setMaxFitCpuTime,
                            &HeRunRequirements::setMaxInitModelCpuTime,
                            &HeRunRequirements::setMaxEncryptInputCpuTime,
                            &HeRunRequirements::setMaxDecryptOutputCpuTime,
                            &HeRunRequirements::setMaxClientInferenceCpuTime,
                            &HeRunRequirements::setMaxInferenceCpuTime};
  // One object serves all the refused calls. If any of them stored its value, the single
  // comparison after the loop would show it for a limit that is printed.
  HeRunRequirements r;
  const std::string before = printedRequirements(r);
  for (Setter setter : setters)
    for (int64_t bad : {int64_t(0), int64_t(-7)})
      EXPECT_EQ(errorOf<std::invalid_argument>([&] { (r.*setter)(bad); }), "Limit value must be positive");
  EXPECT_EQ(printedRequirements(r), before);

  // Both the speedup and the third argument are 0 here, and the speedup is the one reported, so it
  // is checked first. The next two calls repair it to reach the checks on the speeds.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { r.setSystemSpec(0, 2, 0, 10); }),
            "Parallelization speedup must be positive");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { r.setSystemSpec(1, 2, 0, 10); }), "Upload speed must be positive");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { r.setSystemSpec(1, 2, 10, -1); }), "Upload speed must be positive");
  // Refused specifications are not stored: the server target still validates.
  EXPECT_NO_THROW(r.validate(false, std::nullopt));
}

// Compile bounds the run memory by what this process may use (MemoryUtils::getUsableMemory) unless
// the user bounds the whole run with an inference-memory limit.
TEST(HeRunRequirementsTest, RunMemoryIsBoundedByWhatTheProcessMayUse)
{
  // The figure comes in as mebibytes and goes out as bytes: 2000 * 1024 * 1024 is 2097152000. The
  // braces make the expected product a 64-bit one.
  EXPECT_EQ(HeRunRequirements::usableMemoryLimit(2000), int64_t{2000} * 1024 * 1024);
  // Zero is a real limit, meaning no room left, and must stay distinct from the unset marker that
  // a negative, unknown figure gives.
  EXPECT_EQ(HeRunRequirements::usableMemoryLimit(0), 0);
  EXPECT_EQ(HeRunRequirements::usableMemoryLimit(-1), HeRunRequirements::UNSET_LIMIT);
  // 2^50 mebibytes are 2^70 bytes, more than a signed 64-bit number holds. Such a figure has to
  // become the unset marker, since a wrapped product could look like a tiny or negative limit.
  EXPECT_EQ(HeRunRequirements::usableMemoryLimit(int64_t{1} << 50), HeRunRequirements::UNSET_LIMIT);

  // Read from the system: the resident room and the limit that gave it; the mapped room only under
  // an address-space or data limit.
  const UsableMemory usable = MemoryUtils::getUsableMemory();
  // The rest of the test compares against this reading, so it stops here when the system gives no
  // resident figure.
  ASSERT_GE(usable.residentMebibytes, 0);
  HeRunRequirements fromSystem;
  fromSystem.setUsableMemoryLimitOfThisProcess();
  EXPECT_GT(fromSystem.getUsableMemoryLimit(), 0);
  // The two readings are made at different moments and the memory in use moves between them, so
  // they are compared within 2^30 bytes (1 GiB) instead of for equality.
  EXPECT_LT(std::abs(fromSystem.getUsableMemoryLimit() - usable.residentMebibytes * 1024 * 1024), int64_t{1} << 30);
  EXPECT_FALSE(fromSystem.getUsableMemorySource().empty());
  // Both sides are truth values: the address-space limit must be unset exactly when the mapped
  // figure is negative. This way the check works on machines with such a limit and on those
  // without.
  EXPECT_EQ(fromSystem.getUsableAddressSpaceLimit() == HeRunRequirements::UNSET_LIMIT, usable.mappedMebibytes < 0);

  // Kept with its source; an unknown figure changes nothing; the model-memory limit is apart.
  HeRunRequirements r;
  EXPECT_EQ(r.getUsableMemoryLimit(), HeRunRequirements::UNSET_LIMIT);
  EXPECT_EQ(r.getUsableMemorySource(), "");
  // An unset limit must not bring its source along either: the text "unknown" is dropped and the
  // source stays empty, so a source is not shown for a limit that does not exist.
  r.setUsableMemoryLimit(HeRunRequirements::UNSET_LIMIT, "unknown");
  EXPECT_EQ(r.getUsableMemoryLimit(), HeRunRequirements::UNSET_LIMIT);
  EXPECT_EQ(r.getUsableMemorySource(), "");
  r.setUsableMemoryLimit(5000, "the test's limit");
  EXPECT_EQ(r.getUsableMemoryLimit(), 5000);
  EXPECT_EQ(r.getUsableMemorySource(), "the test's limit");
  // The address-space and data limits bound the run address space apart.
  EXPECT_EQ(r.getUsableAddressSpaceLimit(), HeRunRequirements::UNSET_LIMIT);
  // The second bound gets a different value and source from the first, so a mix-up of the two
  // pairs of fields would show in the checks that follow.
  r.setUsableAddressSpaceLimit(4000, "the test's mapping limit");
  EXPECT_EQ(r.getUsableAddressSpaceLimit(), 4000);
  EXPECT_EQ(r.getUsableAddressSpaceSource(), "the test's mapping limit");
  EXPECT_EQ(r.getUsableMemoryLimit(), 5000);
  EXPECT_EQ(r.getMaxModelMemory(), HeRunRequirements::UNSET_LIMIT);
  // The model limit of 9000 is deliberately larger than the usable memory of 5000: setting it must
  // neither raise nor replace the process bound.
  r.setMaxModelMemory(9000);
  EXPECT_EQ(r.getUsableMemoryLimit(), 5000);
  // The stream is kept in a variable, not hidden behind printedRequirements, because the failed
  // checks below print the whole text again.
  std::ostringstream printed;
  r.debugPrint(printed);
  EXPECT_NE(printed.str().find("Maximal run memory (what this process may use, the test's limit, bytes): 5000\n"),
            std::string::npos)
      << printed.str();
  EXPECT_NE(printed.str().find(
                "Maximal run address space (what this process may map, the test's mapping limit, bytes): 4000\n"),
            std::string::npos)
      << printed.str();

  // The user's bound on the whole run replaces it, before or after.
  r.setMaxInferenceMemory(70000);
  // One inference limit clears both process bounds together with their sources, the memory one and
  // the address-space one.
  EXPECT_EQ(r.getUsableMemoryLimit(), HeRunRequirements::UNSET_LIMIT);
  EXPECT_EQ(r.getUsableMemorySource(), "");
  EXPECT_EQ(r.getUsableAddressSpaceLimit(), HeRunRequirements::UNSET_LIMIT);
  EXPECT_EQ(r.getUsableAddressSpaceSource(), "");
  // The process bounds are now offered after the user's limit, and both still read as unset.
  // Callers therefore need not care in which order the two kinds of limit arrive.
  r.setUsableMemoryLimit(5000, "the test's limit");
  r.setUsableAddressSpaceLimit(4000, "the test's mapping limit");
  EXPECT_EQ(r.getUsableMemoryLimit(), HeRunRequirements::UNSET_LIMIT);
  EXPECT_EQ(r.getUsableAddressSpaceLimit(), HeRunRequirements::UNSET_LIMIT);
}

// The AES and generic-packing getters throw a runtime_error until their feature is switched on, so
// a caller has to ask whether a feature is in use before reading its details.
TEST(HeRunRequirementsTest, GuardedGettersOfAesAndGenericPacking)
{
  HeRunRequirements r;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { r.getAesKeySize(); }), "Using AES inputs is not enabled");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { r.getCompressAesKey(); }), "Using AES inputs is not enabled");
  // Storing the number format is allowed while AES inputs are off; reading it is not. The 16-bit
  // signed format given here is read back further down, after the feature is enabled, which shows
  // that the early call was kept.
  r.setAesNumberConfig(NumberConfig::integer(SIZE_16_BIT, SIGNED));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { r.getAesNumberConfig(); }), "Using AES inputs is not enabled");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { r.getGenericPackingConfig(); }),
            "Using generically-packed inputs is not enabled");
  r.setUseAesInputs(true);
  // Enabling AES without further settings leaves a 256-bit key and key compression on; the two
  // setters then replace these values one by one.
  EXPECT_EQ(r.getAesKeySize(), 256u);
  EXPECT_TRUE(r.getCompressAesKey());
  r.setAesKeySize(128);
  r.setCompressAesKey(false);
  EXPECT_EQ(r.getAesKeySize(), 128u);
  EXPECT_FALSE(r.getCompressAesKey());
  // The number format is stored as a copy; without one the getter says so.
  EXPECT_EQ(r.getAesNumberConfig().getNumBits(), 16u);
  EXPECT_TRUE(r.getAesNumberConfig().isSigned());
  // A second object is needed because the first already has a number format. With AES enabled and
  // no format, the first guard passes and a second one throws its own message.
  HeRunRequirements unset;
  unset.setUseAesInputs(true);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { unset.getAesNumberConfig(); }),
            "AES number configuration is not set. Please set AES number config.");
}

// An explicit requirement takes over the getters. Its constructor takes slots, depth, fractional
// bits and integer bits in that order, so 8192, 3, 40, 20 reads back as 20 integer and 40
// fractional bits.
TEST(HeRunRequirementsTest, ExplicitRequirementGivesTheEffectiveValues)
{
  HeRunRequirements r;
  // Level 192 and 1024 slots are set first, with values that differ from the requirement's 128 and
  // 8192, so the checks can tell an override from a leftover. This is about the getters alone:
  // validate refuses fixed slots set beside an explicit requirement.
  r.setSecurityLevel(192);
  r.setFixedNumSlots(1024);
  r.setExplicitHeConfigRequirement(feasibleSealRequirement());
  ASSERT_TRUE(r.getExplicitHeConfigRequirement().has_value());
  EXPECT_EQ(*r.getExplicitHeConfigRequirement(), feasibleSealRequirement());
  EXPECT_EQ(r.getSecurityLevel(), 128);
  EXPECT_EQ(r.getIntegerPartPrecision(), 20);
  EXPECT_EQ(r.getFractionalPartPrecision(), 40);
  EXPECT_EQ(r.getFixedNumSlots(), 8192);
  // 100000 rounds down to 65536, and the requirement's 8192 slots then cap it, just as slots fixed
  // by the setter would.
  r.optimizeForBatchSize(100000);
  EXPECT_EQ(r.getEffectiveBatchSize(), 8192);

  // A requirement must be complete, and a depth of -1 makes it incomplete. The setter raises
  // assert_error, not the invalid_argument used for other bad arguments, and keeps the earlier
  // requirement.
  HeConfigRequirement incomplete = feasibleSealRequirement();
  incomplete.multiplicationDepth = -1;
  EXPECT_THROW(r.setExplicitHeConfigRequirement(incomplete), assert_error);
  EXPECT_EQ(*r.getExplicitHeConfigRequirement(), feasibleSealRequirement());
}

TEST(HeRunRequirementsTest, ExplicitRequirementIsResolvedAgainstTheFirstOptionWheneverTheOptionsChange)
{
  HeRunRequirements r;
  // The requirement is legal in itself; whether it can be met depends on the context option, which
  // makes it fit for showing that the resolution uses the current first option.
  HeConfigRequirement bootstrappable = HeConfigRequirement::insecure(1024, 6, 30, 10);
  bootstrappable.bootstrappable = true;
  // The SEAL context type cannot bootstrap: resolving against it fails and changes nothing.
  EXPECT_NE(orvane::test::assertConditionOf([&] { r.setExplicitHeConfigRequirement(bootstrappable); }),
            "<no exception>");
  EXPECT_FALSE(r.getExplicitHeConfigRequirement().has_value());

  // The option has to be replaced before the requirement is given, because the requirement is
  // resolved at the moment it is set.
  r.setHeContextOptions({contextOption("Mockup_Mockup")});
  r.setExplicitHeConfigRequirement(bootstrappable);
  // The mockup completes the requirement with its bootstrap configuration.
  ASSERT_TRUE(r.getExplicitHeConfigRequirement().has_value());
  EXPECT_TRUE(r.getExplicitHeConfigRequirement()->bootstrapConfig.has_value());
  EXPECT_EQ(r.getFixedNumSlots(), 1024);

  // Back to SEAL: the requirement is resolved again, which fails; the options stay the mockup's.
  EXPECT_NE(orvane::test::assertConditionOf([&] { r.setHeContextOptions({contextOption("SEAL_CKKS")}); }),
            "<no exception>");
  // Changing the options is all or nothing: since the new option cannot meet the stored
  // requirement, the old option list and the old resolved requirement both survive.
  ASSERT_EQ(r.getHeContextOptions().size(), 1u);
  EXPECT_EQ(r.getHeContextOptions()[0]->getContextFileHeaderCode(), "Mockup_Mockup");
  EXPECT_TRUE(r.getExplicitHeConfigRequirement()->bootstrapConfig.has_value());

  // An empty list is refused outright, so code that takes the first option, as the resolution
  // does, has one to work with.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { r.setHeContextOptions({}); }),
            "No HE context options were given when setting HE context options. Please include at least one "
            "HeContext object in the list of context options when calling \"set_he_context_options\".");
}

// There are two routes into generic packing: the simple one asks the context option for a suitable
// requirement, the other takes the caller's. Both switch the feature on and leave an explicit
// requirement in place.
TEST(HeRunRequirementsTest, SimpleGenericPackingTakesTheOptionsRequirement)
{
  HeRunRequirements r;
  GenericPackingConfig config;
  config.option = BATCH_PACKING;
  config.batchDim = 0;
  r.setSimpleGenericPacking(true, config);
  EXPECT_TRUE(r.getUseGenericPackingInputs());
  EXPECT_EQ(r.getGenericPackingConfig().option, BATCH_PACKING);
  // The expected requirement is asked of a separate SEAL option instead of being written out, so
  // the test follows the context's own choice and checks only that it is passed through.
  const HeConfigRequirement expected = contextOption("SEAL_CKKS")->getConfigRequirementForGenericPacking(true);
  ASSERT_TRUE(r.getExplicitHeConfigRequirement().has_value());
  EXPECT_EQ(*r.getExplicitHeConfigRequirement(), expected);
  // The requirement chosen by the context acts like any explicit one, so the fixed slot count
  // follows it although no slot setter was called.
  EXPECT_EQ(r.getFixedNumSlots(), expected.numSlots);

  HeRunRequirements e;
  // Here the caller's requirement must come back unchanged, without the context's own packing
  // choice replacing it.
  e.setExplicitHeConfigRequirementForGenericPacking(feasibleSealRequirement(), config);
  EXPECT_TRUE(e.getUseGenericPackingInputs());
  EXPECT_EQ(*e.getExplicitHeConfigRequirement(), feasibleSealRequirement());
}

TEST(HeRunRequirementsTest, ValidateRefusesTheFirstViolatedRule)
{
  // A row is a name for the failure trace, a callback that builds the state, the two arguments of
  // validate, and the full text expected.
  struct Row
  {
    const char* name;
    std::function<void(HeRunRequirements&)> setUp;
    bool fitMode;
    std::optional<int> modelFixedBatchSize;
    std::string expected;
  };
  // The 32 by 32 layout stands for 1024 slots, within the supported 512 to 16384, so rows that use
  // it fail for the conflict they name and not for the size. Lambdas that need it capture by
  // reference, which is fine as the table does not outlive this function.
  const TTShape layout1024({32, 32});
  const std::string explicitSuffix = " when setting an explicit HE config requirement.";
  // The setter to drop, and the explicit requirement's own value that applies instead.
  const auto dropFix = [](const std::string& setter, const std::string& what, int own) {
    return " Drop " + setter + ": the explicit requirement's own " + what + " (" + std::to_string(own) +
           ") applies; to change it, give it in the explicit requirement";
  };
  const std::string fitLimits = "In fit mode, cannot set limitations related to inference, or to batch memory "
                                "(HeModel.compile of a trainable model): make the HeRunRequirements without ";
  const std::string fitLimitsEnd = " (compile bounds a fit's run memory by what this process may use)";
  const std::string modelFixedSuffix = " when the plain model defines a fixed batch size (fit batch size or "
                                       "model-specified fixed batch size) in its parameters.";
  // The setters accept these states one call at a time, and the contradiction exists only in the
  // sum. For instance, the explicit requirement with 1024 slots is complete and can be stored, and
  // it is validate that finds it not feasible on SEAL.
  const std::vector<Row> rows = {
      {"two options",
       [](HeRunRequirements& r) {
         r.setHeContextOptions({contextOption("SEAL_CKKS"), contextOption("Mockup_Mockup")});
       },
       false, std::nullopt,
       "HE run requirements currently support indicating exactly one HE context option, while 2 options given. "
       "Please provide exactly one HE context option."},
      {"fit with client target", [](HeRunRequirements& r) { r.setOptimizationTarget(CLIENT_SIDE_CPU_PER_SAMPLE); },
       true, std::nullopt, "In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the only optimization target supported"},
      {"fit with batch memory", [](HeRunRequirements& r) { r.setMaxBatchMemory(1000); }, true, std::nullopt,
       fitLimits + "set_max_batch_memory" + fitLimitsEnd},
      {"fit with inference time", [](HeRunRequirements& r) { r.setMaxClientInferenceCpuTime(1000); }, true,
       std::nullopt, fitLimits + "set_max_client_inference_cpu_time" + fitLimitsEnd},
      {"fit with inference memory and time",
       [](HeRunRequirements& r) {
         // The time limit is set before the memory limit, yet the message lists memory first. The
         // names come in a fixed order that does not depend on the order of the calls.
         r.setMaxInferenceCpuTime(1000);
         r.setMaxInferenceMemory(1000);
       },
       true, std::nullopt, fitLimits + "set_max_inference_memory, set_max_inference_cpu_time" + fitLimitsEnd},
      {"AES with client target",
       [](HeRunRequirements& r) {
         // A client-side target is acceptable without AES outside fit mode; the pairing with AES
         // inputs is what is refused.
         r.setUseAesInputs(true);
         r.setOptimizationTarget(CLIENT_SIDE_CPU_PER_SAMPLE);
       },
       false, std::nullopt,
       "When using AES inputs, SERVER_SIDE_CPU_PER_SAMPLE is the only optimization target supported"},
      {"AES with encryption time",
       [](HeRunRequirements& r) {
         r.setUseAesInputs(true);
         r.setMaxEncryptInputCpuTime(10);
       },
       false, std::nullopt,
       "When using AES inputs, cannot set limitations related to inputs encryption time at client-side"},
      {"end to end without spec", [](HeRunRequirements& r) { r.setOptimizationTarget(END_TO_END_LATENCY_PER_SAMPLE); },
       false, std::nullopt,
       "Must specify system specifications when optimization target is END_TO_END_LATENCY_PER_SAMPLE"},
      {"spec with server target", [](HeRunRequirements& r) { r.setSystemSpec(2, 4, 1000, 2000); }, false, std::nullopt,
       "Specifying system specifications is only supported when optimization target is "
       "END_TO_END_LATENCY_PER_SAMPLE"},
      {"fixed 0 slots", [](HeRunRequirements& r) { r.setFixedNumSlots(0); }, false, std::nullopt,
       "Cannot fix 0 slots, minimal number of slots supported is 512"},
      {"fixed 32768 slots", [](HeRunRequirements& r) { r.setFixedNumSlots(32768); }, false, std::nullopt,
       "Cannot fix 32768 slots, maximal number of slots supported is 16384"},
      {"batch above the maximum", [](HeRunRequirements& r) { r.optimizeForBatchSize(40000); }, false, std::nullopt,
       "Cannot set batch size to be more than the maximal number of supported slots, which is 16384"},
      {"hybrid with circuit",
       [](HeRunRequirements& r) {
         r.setCircuitOptimization(true, "", -1, -1, 0, -1);
         r.setOptimizedDevice(DEVICE_CPU, true);
       },
       false, std::nullopt,
       "Hybrid devices utilization policy is currently not supported for a model with circuit optimization"},
      {"explicit not feasible",
       [](HeRunRequirements& r) { r.setExplicitHeConfigRequirement(HeConfigRequirement(1024, 3, 40, 20)); }, false,
       std::nullopt,
       "HE run requirements include an explicit HE config requirement which is not feasible with the HE context "
       "option: SEAL_CKKS"},
      {"explicit with not secure",
       [](HeRunRequirements& r) {
         // Security is switched off through the quiet helper, as the warning is of no interest
         // here. The requirement carries level 128, which is the value the advice then names.
         setNotSecureQuietly(r);
         r.setExplicitHeConfigRequirement(feasibleSealRequirement());
       },
       false, std::nullopt,
       "HE run requirements cannot include requirement for security level" + explicitSuffix +
           dropFix("set_not_secure()", "security level", 128)},
      {"explicit with integer precision",
       [](HeRunRequirements& r) {
         // 20 is also the requirement's own integer precision, and the row is still refused. The
         // rule looks at whether the setter was used, not at whether the two values differ. The
         // rows for fractional bits (40) and slots (8192) repeat this with equal values.
         r.setIntegerPartPrecision(20);
         r.setExplicitHeConfigRequirement(feasibleSealRequirement());
       },
       false, std::nullopt,
       "HE run requirements cannot include requirement for integer part precision" + explicitSuffix +
           dropFix("set_integer_part_precision(20)", "integer part precision", 20)},
      {"explicit with fractional precision",
       [](HeRunRequirements& r) {
         r.setFractionalPartPrecision(40, false);
         r.setExplicitHeConfigRequirement(feasibleSealRequirement());
       },
       false, std::nullopt,
       "HE run requirements cannot include requirement for fractional part precision" + explicitSuffix +
           dropFix("set_fractional_part_precision(40)", "fractional part precision", 40)},
      {"explicit with fixed slots",
       [](HeRunRequirements& r) {
         r.setFixedNumSlots(8192);
         r.setExplicitHeConfigRequirement(feasibleSealRequirement());
       },
       false, std::nullopt,
       "HE run requirements cannot include requirement for fixed number of slots" + explicitSuffix +
           dropFix("set_fixed_num_slots(8192)", "number of slots", 8192)},
      {"model fixed batch with batch size", [](HeRunRequirements& r) { r.optimizeForBatchSize(4); }, false, 8,
       "HE run requirements cannot include requirement to optimize for a specific batch size" + modelFixedSuffix},
      {"model fixed batch with no fixed batch", [](HeRunRequirements& r) { r.setNoFixedBatchSize(); }, false, 8,
       "HE run requirements cannot include requirement to optimize for non-fixed batch size" + modelFixedSuffix},
      {"GPU on SEAL", [](HeRunRequirements& r) { r.setOptimizedDevice(DEVICE_GPU, false); }, false, std::nullopt,
       "HE run requirements cannot include requirement to optimize for GPU as GPU measures are not present for the "
       "HE context option: SEAL_CKKS"},
      {"layout below the minimum",
       [](HeRunRequirements& r) {
         // 16 * 16 gives 256 slots, under the minimum of 512. The message quotes the layout, not
         // the product.
         r.setFixedTileLayout(TTShape({16, 16}));
       },
       false, std::nullopt,
       "Cannot fix tile layout to " + TTShape({16, 16}).toString(VERBOSITY_REGULAR) +
           ", minimal number of slots supported is 512"},
      {"layout above the maximum",
       [](HeRunRequirements& r) {
         // 256 * 128 gives 32768 slots, twice the maximum of 16384.
         r.setFixedTileLayout(TTShape({256, 128}));
       },
       false, std::nullopt,
       "Cannot fix tile layout to " + TTShape({256, 128}).toString(VERBOSITY_REGULAR) +
           ", maximal number of slots supported is 16384"},
      {"layout with batch size",
       [&](HeRunRequirements& r) {
         r.setFixedTileLayout(layout1024);
         r.optimizeForBatchSize(4);
       },
       false, std::nullopt,
       "When using a fixed tile layout, cannot set a requirement to optimize for a given batch size"},
      {"layout with no fixed batch",
       [&](HeRunRequirements& r) {
         r.setFixedTileLayout(layout1024);
         r.setNoFixedBatchSize();
       },
       false, std::nullopt, "When using a fixed tile layout, cannot set a requirement for non-fixed batch size"},
      {"layout 1024 with 2048 fixed slots",
       [&](HeRunRequirements& r) {
         // 1024 and 2048 slots are both within the supported range, so the refusal comes from the
         // layout and the fixed count disagreeing. The accepting table further down has the
         // matching pair, 32 by 32 with 1024.
         r.setFixedTileLayout(layout1024);
         r.setFixedNumSlots(2048);
       },
       false, std::nullopt,
       "Cannot fix tile layout to " + layout1024.toString(VERBOSITY_REGULAR) +
           " while setting a fixed number of slots of 2048"},
      {"layout 1024 with explicit 8192",
       [&](HeRunRequirements& r) {
         r.setFixedTileLayout(layout1024);
         r.setExplicitHeConfigRequirement(feasibleSealRequirement());
       },
       false, std::nullopt,
       "Cannot fix tile layout to " + layout1024.toString(VERBOSITY_REGULAR) +
           " while setting a requirement for explicit HE config requirement with 8192 slots"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HeRunRequirements r;
    // The callback runs outside errorOf, so an exception thrown by a setter fails the test instead
    // of passing for the refusal expected from validate.
    row.setUp(r);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { r.validate(row.fitMode, row.modelFixedBatchSize); }), row.expected);
  }
}

// What the one context option does not offer is refused naming the setter, the value and what the
// context offers, in the validate texts where they exist; what it offers passes, and an explicit
// requirement gives its slots in place of the setter.
TEST(HeRunRequirementsTest, ValidateOfferedSettingsNamesTheSetterAndTheRange)
{
  struct Row
  {
    const char* name;
    std::function<void(HeRunRequirements&)> setUp;
    std::string expected; // empty: accepted
  };
  // At 128 bits the default precisions leave the rings below 4096 slots no chain.
  const std::string offered = "with integer part precision 10 and fractional part precision 36 at security level "
                              "128, the SEAL_CKKS context offers a power of 2 from 4096 to 16384";
  const std::vector<Row> rows = {
      {"fresh", [](HeRunRequirements&) {}, ""},
      {"fixed 256 slots", [](HeRunRequirements& r) { r.setFixedNumSlots(256); },
       "Cannot fix 256 slots, minimal number of slots supported is 512: HeRunRequirements.set_fixed_num_slots(256) "
       "is refused; " +
           offered + ": give one of those, or leave it unset to let the optimiser choose"},
      {"fixed 32768 slots", [](HeRunRequirements& r) { r.setFixedNumSlots(32768); },
       "Cannot fix 32768 slots, maximal number of slots supported is 16384: HeRunRequirements.set_fixed_num_slots("
       "32768) is refused; " +
           offered + ": give one of those, or leave it unset to let the optimiser choose"},
      {"fixed 512 and 16384 slots",
       [](HeRunRequirements& r) {
         r.setFixedNumSlots(512);
         r.setFixedNumSlots(16384);
       },
       ""},
      {"batch above the maximum", [](HeRunRequirements& r) { r.optimizeForBatchSize(40000); },
       "Cannot set batch size to be more than the maximal number of supported slots, which is 16384: "
       "HeRunRequirements.optimize_for_batch_size(40000) asks for more than the SEAL_CKKS context offers; give a "
       "batch size of 1 to 32767 (the batch size is rounded down to a power of two, 16384 at most), or call "
       "set_no_fixed_batch_size() to let the optimiser choose"},
      // The named range's ends: 32767 is taken as 16384, 32768 is the first refused.
      {"batch 32767", [](HeRunRequirements& r) { r.optimizeForBatchSize(32767); }, ""},
      {"batch 32768", [](HeRunRequirements& r) { r.optimizeForBatchSize(32768); },
       "Cannot set batch size to be more than the maximal number of supported slots, which is 16384: "
       "HeRunRequirements.optimize_for_batch_size(32768) asks for more than the SEAL_CKKS context offers; give a "
       "batch size of 1 to 32767 (the batch size is rounded down to a power of two, 16384 at most), or call "
       "set_no_fixed_batch_size() to let the optimiser choose"},
      {"security 256", [](HeRunRequirements& r) { r.setSecurityLevel(256); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HeRunRequirements r;
    row.setUp(r);
    // An empty text in the table means that the settings must pass; otherwise the whole message
    // has to match.
    if (row.expected.empty())
      EXPECT_NO_THROW(r.validateOfferedSettings());
    else
      EXPECT_EQ(errorOf<std::invalid_argument>([&] { r.validateOfferedSettings(); }), row.expected);
  }
  HeRunRequirements insecureSlots;
  insecureSlots.setNotSecure();
  // The same 256 slots get a different hint when security is off: the offered range then begins at
  // 512, and the clause about precisions and security level is left out.
  insecureSlots.setFixedNumSlots(256);
  EXPECT_EQ(
      errorOf<std::invalid_argument>([&] { insecureSlots.validateOfferedSettings(); }),
      "Cannot fix 256 slots, minimal number of slots supported is 512: HeRunRequirements.set_fixed_num_slots(256) "
      "is refused; the SEAL_CKKS context offers a power of 2 from 512 to 16384: give one of those, or leave it "
      "unset to let the optimiser choose");
  HeRunRequirements above;
  // The setter takes 300, since it guards the lower bound of 128. The upper bound of 256 is
  // applied here and raises a runtime_error, unlike the slot and batch refusals, which are
  // invalid_argument.
  above.setSecurityLevel(300);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { above.validateOfferedSettings(); }),
            "Security level above 256 not supported: HeRunRequirements.set_security_level(300) asks for more than "
            "any context offers; give 128, 192 or 256 (a level in between is raised to the next one), or call "
            "set_not_secure() for a quick insecure experiment");
  // The precision ranges the hints name: from the integer part the last prime needs above the
  // scale, and the scale a fresh encryption's noise leaves precise at the fewest slots the
  // security level's modulus budget holds a chain of one multiplication in (2048 slots at 128
  // bits; 512 without security).
  HeRunRequirements fresh;
  // The flag selects the integer part when true and the fractional part when false, and both ends
  // are included. The upper ends fill a 60-bit prime together with the other part's default: 24 +
  // 36 = 60 and 50 + 10 = 60.
  EXPECT_EQ(fresh.getOfferedPrecisionRange(true), std::make_optional(std::make_pair(2, 24)));
  EXPECT_EQ(fresh.getOfferedPrecisionRange(false), std::make_optional(std::make_pair(17, 50)));
  HeRunRequirements insecure;
  insecure.setNotSecure();
  // Without security the lower end drops from 17 to 15, while the upper end stays at 50 because it
  // depends on the prime size and not on the security level.
  EXPECT_EQ(insecure.getOfferedPrecisionRange(false), std::make_optional(std::make_pair(15, 50)));
}

// A fixed slot count refused for a model of known depth names the counts whose ring holds that
// depth at the run's security level and precisions, each of which is usable at that depth. When no
// ring holds it there, the refusal names the highest fractional precision at which the largest
// ring does, and the lower security level that does, each with that ring's slot count.
TEST(HeRunRequirementsTest, FixedSlotsRefusalsNameTheCountsThatHoldTheModelsDepth)
{
  struct Row
  {
    const char* name;
    int security; // 0: not secure
    int fixedSlots;
    int depth;
    std::string named; // the counts named; empty: the refusal names none (the text is unchanged)
    std::vector<int> counts;
    int fractional = 36; // the fractional precision at which the counts hold the depth
  };
  // Both 192-bit rows expect this advice. It lowers the security level and names the slot count in
  // the same breath, as the count the user fixed would not hold depth 17 either.
  const std::string deepAt192 = "call HeRunRequirements.set_security_level(128) and set_fixed_num_slots(16384) (16384 "
                                "slots then hold depth 17)";
  const std::vector<Row> rows = {
      {"below the context, depth 6", 128, 256, 6, "a power of 2 from 8192 to 16384", {8192, 16384}},
      {"above the context, depth 6", 128, 32768, 6, "a power of 2 from 8192 to 16384", {8192, 16384}},
      {"below the context, depth 1", 128, 256, 1, "a power of 2 from 4096 to 16384", {4096, 16384}},
      {"no ring for the precisions, depth 6", 128, 1024, 6, "a power of 2 from 8192 to 16384", {8192, 16384}},
      {"no ring for the precisions, depth 1", 128, 1024, 1, "a power of 2 from 4096 to 16384", {4096, 16384}},
      {"not secure, depth 6", 0, 256, 6, "", {}},
      {"192 bits, below the context, depth 17", 192, 256, 17, deepAt192, {16384}, 31},
      {"192 bits, no ring for the precisions, depth 17", 192, 1024, 17, deepAt192, {16384}, 31},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HeRunRequirements r;
    if (row.security == 0)
      r.setNotSecure();
    else
      r.setSecurityLevel(row.security);
    r.setFixedNumSlots(row.fixedSlots);
    // Counts outside 512 to 16384 are refused by validateOfferedSettings with an exception. A
    // count such as 1024 is one the context has, so the complaint that it holds no chain at these
    // precisions comes back as a returned text instead.
    const bool outside = row.fixedSlots < 512 || row.fixedSlots > 16384;
    const std::string text = outside ? errorOf<std::invalid_argument>([&] { r.validateOfferedSettings(row.depth); })
                                     : r.getUnofferedPrecisionsText(row.depth);
    // The row without security names no counts for the depth: its text must still be the plain
    // range of the context, and there is nothing further to verify.
    if (row.named.empty()) {
      EXPECT_NE(text.find("the SEAL_CKKS context offers a power of 2 from 512 to 16384: give one of those"),
                std::string::npos)
          << text;
      continue;
    }
    // The text has to mention the model's depth as well as the counts, so the user can see why a
    // count within the context's range is not on offer.
    EXPECT_NE(text.find("multiplication depth " + std::to_string(row.depth)), std::string::npos) << text;
    EXPECT_NE(text.find(row.named), std::string::npos) << text;
    for (int slots : row.counts) {
      const HeConfigRequirement req = row.security == 0
                                          ? HeConfigRequirement::insecure(slots, row.depth, row.fractional, 10)
                                          : HeConfigRequirement(slots, row.depth, row.fractional, 10, row.security);
      EXPECT_TRUE(isConfigRequirementUsable(*r.getHeContextOptions().front(), req)) << slots;
      // In the 192-bit rows 31 is the highest fractional precision at which 16384 slots hold depth
      // 17, so 32 must fail. In the other rows the precision is the default 36 and no such edge is
      // claimed.
      if (row.fractional != 36) {
        HeConfigRequirement finer = req;
        finer.fractionalPartPrecision = row.fractional + 1;
        EXPECT_FALSE(isConfigRequirementUsable(*r.getHeContextOptions().front(), finer)) << row.fractional + 1;
      }
      HeConfigRequirement half = req;
      half.numSlots = slots / 2;
      // The smallest named count must be a true lower end: for 8192 to 16384 at depth 6, 4096
      // slots must not be usable. The test is limited to the first count because half of the last
      // one, 8192, is itself in the range.
      if (slots == row.counts.front()) {
        EXPECT_FALSE(isConfigRequirementUsable(*r.getHeContextOptions().front(), half)) << slots / 2;
      }
    }
  }
}

// Precisions the context realises at no number of slots, or cannot initialise, give compile's
// reason naming the setters and the ranges that work; the ends of those ranges give none.
TEST(HeRunRequirementsTest, UnofferedPrecisionsNameTheSettersAndTheRanges)
{
  // Here -1 in either column means that the setter is not called and the default applies.
  struct Row
  {
    const char* name;
    int integer;
    int fractional;
    std::string expected; // empty: offered
  };
  const std::string beyond =
      "is beyond what the SEAL_CKKS context offers at any number of slots at security level 128: ";
  // The ranges in the hints hold with the other precision at the value shown beside them. When
  // both are off, as with 70 and 1, each range is given against the other's default: 2 to 24 with
  // 36, and 17 to 50 with 10. Moving one value into its range is then not enough.
  const std::vector<Row> rows = {
      {"defaults", -1, -1, ""},
      {"integer part at its ends", 2, -1, ""},
      {"integer part at its top", 24, -1, ""},
      {"fractional part at its ends", -1, 17, ""},
      {"fractional part at its top", -1, 50, ""},
      {"integer part 1", 1, -1,
       "The integer part precision 1 (HeRunRequirements.set_integer_part_precision(1)) with the fractional part "
       "precision 36 (the default) " +
           beyond +
           "call set_integer_part_precision with a value of 2 to 24 (with fractional part precision 36); -1 "
           "restores a default"},
      {"negative integer part", -2, -1,
       "The integer part precision -2 (HeRunRequirements.set_integer_part_precision(-2)) with the fractional part "
       "precision 36 (the default) " +
           beyond +
           "call set_integer_part_precision with a value of 2 to 24 (with fractional part precision 36); -1 "
           "restores a default"},
      {"fractional part 14", -1, 14,
       "The integer part precision 10 (the default) with the fractional part precision 14 (HeRunRequirements."
       "set_fractional_part_precision(14)) " +
           beyond +
           "call set_fractional_part_precision with a value of 17 to 50 (with integer part precision 10); -1 "
           "restores a default"},
      {"fractional part 15, which 128-bit security leaves no ring", -1, 15,
       "The integer part precision 10 (the default) with the fractional part precision 15 (HeRunRequirements."
       "set_fractional_part_precision(15)) " +
           beyond +
           "call set_fractional_part_precision with a value of 17 to 50 (with integer part precision 10); -1 "
           "restores a default"},
      {"neither fits the other", 70, 1,
       "The integer part precision 70 (HeRunRequirements.set_integer_part_precision(70)) with the fractional part "
       "precision 1 (HeRunRequirements.set_fractional_part_precision(1)) " +
           beyond +
           "the defaults are integer part precision 10 and fractional part precision 36; call "
           "set_integer_part_precision with a value of 2 to 24 (with fractional part precision 36); call "
           "set_fractional_part_precision with a value of 17 to 50 (with integer part precision 10); -1 restores a "
           "default"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HeRunRequirements r;
    if (row.integer != -1)
      r.setIntegerPartPrecision(row.integer);
    if (row.fractional != -1)
      r.setFractionalPartPrecision(row.fractional, true);
    // This query returns its reason as text and leaves it to the caller to refuse; an empty text
    // means that the precisions can be used.
    EXPECT_EQ(r.getUnofferedPrecisionsText(), row.expected);
  }
}

// The counterpart of the refusal table: these states lie close to a refused one and must pass,
// which guards against a rule becoming too strict. Fit mode, for example, accepts a limit on
// predict time although it refuses the inference limits.
TEST(HeRunRequirementsTest, ValidateAcceptsConsistentRequirements)
{
  struct Row
  {
    const char* name;
    std::function<void(HeRunRequirements&)> setUp;
    bool fitMode;
    std::optional<int> modelFixedBatchSize;
  };
  const std::vector<Row> rows = {
      {"fresh", [](HeRunRequirements&) {}, false, std::nullopt},
      {"fit with a predict time limit", [](HeRunRequirements& r) { r.setMaxPredictCpuTime(1000); }, true, std::nullopt},
      {"no fixed batch size", [](HeRunRequirements& r) { r.setNoFixedBatchSize(); }, false, std::nullopt},
      {"end to end with spec",
       [](HeRunRequirements& r) {
         // The target and the system specification are valid only as a pair: either one without
         // the other is refused by validate. Their order does not matter before validation.
         r.setOptimizationTarget(END_TO_END_LATENCY_PER_SAMPLE);
         r.setSystemSpec(2, 4, 1000, 2000);
       },
       false, std::nullopt},
      {"batch at the maximum", [](HeRunRequirements& r) { r.optimizeForBatchSize(16384); }, false, std::nullopt},
      {"model fixed batch alone", [](HeRunRequirements&) {}, false, 8},
      {"explicit alone", [](HeRunRequirements& r) { r.setExplicitHeConfigRequirement(feasibleSealRequirement()); },
       false, std::nullopt},
      {"layout 1024 with 1024 fixed slots",
       [](HeRunRequirements& r) {
         // The layout's 32 * 32 positions equal the fixed 1024 slots, so stating both is redundant
         // but consistent.
         r.setFixedTileLayout(TTShape({32, 32}));
         r.setFixedNumSlots(1024);
       },
       false, std::nullopt},
      {"AES on the server target", [](HeRunRequirements& r) { r.setUseAesInputs(true); }, false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HeRunRequirements r;
    row.setUp(r);
    EXPECT_NO_THROW(r.validate(row.fitMode, row.modelFixedBatchSize));
  }
}

// The full list is compared, so a line that is added, dropped or moved fails the test. No limit
// line is expected, because limits appear in the printout once they are set. The line of context
// options ends in a space.
TEST(HeRunRequirementsTest, PrintoutOfAFreshObject)
{
  const std::vector<std::string> expected = {"*** Effective HE run requirements: ***",
                                             "Optimization target: server-side CPU consumption per sample",
                                             "Batch size: 1",
                                             "Model encrypted: true",
                                             "Lazy mode: none",
                                             "Handle overflow: false",
                                             "Use AES inputs: false",
                                             "Use generically-packed inputs: false",
                                             "Device to optimize: CPU",
                                             "Hybrid device utilization: false",
                                             "HE context options: SEAL_CKKS ",
                                             "Security level: 128",
                                             "Integer part precision: 10",
                                             "Fractional part precision: 36",
                                             "Run exhaustive search: false",
                                             "Run parallel search: true"};
  EXPECT_EQ(linesOf(printedRequirements(HeRunRequirements())), expected);
}

TEST(HeRunRequirementsTest, PrintoutOfTargetsBatchModesLimitsAndExplicitRequirement)
{
  HeRunRequirements r;
  r.setOptimizationTarget(CLIENT_SIDE_CPU_PER_SAMPLE);
  r.setNoFixedBatchSize();
  r.setMaxModelMemory(1000);
  r.setMaxInferenceCpuTime(5);
  r.setMaxBatchMemory(77);
  // The batch limit is set last but printed between the model and inference limits, so the
  // printout follows its own order. The last five lines are these three limits and the two search
  // flags.
  std::vector<std::string> lines = linesOf(printedRequirements(r));
  EXPECT_EQ(lines[1], "Optimization target: client-side CPU consumption per sample");
  EXPECT_EQ(lines[2], "Batch size: not fixed");
  const std::vector<std::string> tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Maximal model memory (bytes): 1000", "Maximal batch memory (input + output, bytes): 77",
                      "Maximal inference CPU time (encrypt input + predict + decrypt output, micro-seconds): 5",
                      "Run exhaustive search: false", "Run parallel search: true"}));

  // The target is changed on the same object: the printout reflects the state at the time of the
  // call.
  r.setOptimizationTarget(END_TO_END_LATENCY_PER_SAMPLE);
  EXPECT_EQ(linesOf(printedRequirements(r))[1], "Optimization target: end-to-end latency per sample");

  HeRunRequirements e;
  e.setExplicitHeConfigRequirement(feasibleSealRequirement());
  const std::string text = printedRequirements(e);
  // Keeping the neighbours in the searched text fixes the place of the requirement: directly after
  // the context options and directly before the search flags, where the separate security and
  // precision lines would otherwise stand.
  const std::string block = "HE context options: SEAL_CKKS \nExplicit HE config requirement:\n" +
                            feasibleSealRequirement().toString(VERBOSITY_REGULAR) + "\nRun exhaustive search: false\n";
  EXPECT_NE(text.find(block), std::string::npos) << text;
  // The effective values are not printed again after the requirement.
  EXPECT_EQ(text.find("Security level:"), text.rfind("Security level:"));
}

// For a depth no ring holds at the requirement's precisions and security level, the changes named
// are the highest fractional precision of 33 bits or more (else integer precision) at which the
// largest ring holds it, then the highest lower security level that does, with such a fractional
// precision when it needs one: each is usable at that depth, and one fractional bit more is not; a
// lower fractional precision that holds the depth but rounds the results too much is not named.
TEST(HeRunRequirementsTest, DepthHoldingChangeNamesTheHighestValueTheLargestRingHolds)
{
  // A change is written as a pair in which 0 means that the asked value is kept, so {128, 35}
  // lowers both the level and the precision, and {0, 35} lowers the precision alone.
  struct Row
  {
    const char* name;
    int security;
    int depth;
    // The changes named, in order, as {security level (0: the asked one), fractional precision (0:
    // the asked one)}; none when no change holds the depth.
    std::vector<std::pair<int, int>> changes;
  };
  const std::vector<Row> rows = {
      {"192 bits, depth 17: 31 bits would hold it", 192, 17, {{128, 0}}},
      {"256 bits, depth 17: 24 bits would hold it", 256, 17, {{128, 0}}},
      {"256 bits, depth 18", 256, 18, {{128, 0}}},
      {"192 bits, depth 22", 192, 22, {{128, 35}}},
      {"128 bits, depth 22", 128, 22, {{0, 35}}},
      {"128 bits, depth 30: no change holds it", 128, 30, {}},
  };
  HeRunRequirements r;
  // This refers to a context held by the requirements object, so that object must stay alive and
  // keep its options for the rest of the test.
  const HeContext& he = *r.getHeContextOptions().front();
  // The requirement is taken by value, so callers can go on altering theirs after the check.
  const auto usable = [&](HeConfigRequirement req) { return isConfigRequirementUsable(he, req); };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HeConfigRequirement asked(16384, row.depth, 36, 10, row.security);
    // The last argument is text the caller wants appended to the named calls. A made-up " and X"
    // shows where it lands: after the setters and before the bracket with the slot count.
    const std::string text = getDepthHoldingChange(he, asked, row.depth, " and X");
    std::string expected;
    // Rebuilds the sentence from the pairs. {128, 35} at depth 22 gives "call
    // HeRunRequirements.set_security_level(128) and set_fractional_part_precision(35) and X (16384
    // slots then hold depth 22; ...". With no pairs the expected text stays empty, as for depth
    // 30.
    for (const auto& [level, bits] : row.changes) {
      std::string call = level != 0 ? "set_security_level(" + std::to_string(level) + ")" : "";
      if (bits != 0)
        call +=
            (call.empty() ? "" : " and ") + std::string("set_fractional_part_precision(") + std::to_string(bits) + ")";
      const std::string tail =
          bits != 0 ? "; fewer bits round the results more: check them against the plain model)" : ")";
      expected += (expected.empty() ? "" : ", or ") + std::string("call HeRunRequirements.") + call +
                  " and X (16384 slots then hold depth " + std::to_string(row.depth) + tail;
      HeConfigRequirement changed = asked;
      changed.securityLevel = level != 0 ? level : row.security;
      changed.fractionalPartPrecision = bits != 0 ? bits : 36;
      EXPECT_TRUE(usable(changed)) << call;
      if (bits != 0) {
        // One bit more must fail, which proves that the named precision is the highest and not
        // just one that works: 35 holds depth 22 at 128 bits and 36 does not.
        ++changed.fractionalPartPrecision;
        EXPECT_FALSE(usable(changed)) << call << " with a bit more";
      }
    }
    EXPECT_EQ(text, expected);
  }
  // 24 bits hold depth 17 at 256 bits and 31 at 192, but below the 33 that keep a deep model's
  // results precise.
  EXPECT_TRUE(usable(HeConfigRequirement(16384, 17, 24, 10, 256)));
  EXPECT_TRUE(usable(HeConfigRequirement(16384, 17, 31, 10, 192)));
}

// When no fractional precision of 33 bits or more holds the depth, the highest integer precision
// that does is named; a model that bounds its values (least integer bits above 0) gets only a
// precision that holds them, and without a bound the text warns of the values' new limit.
TEST(HeRunRequirementsTest, DepthHoldingChangeNamesOnlyAnIntegerPrecisionThatHoldsTheModel)
{
  HeRunRequirements r;
  const HeContext& he = *r.getHeContextOptions().front();
  // At 192 bits and fractional precision 30, 16384 slots hold depth 17; integer precision 5 holds
  // 18, 6 does not.
  const HeConfigRequirement asked(16384, 18, 30, 10, 192);
  HeConfigRequirement changed = asked;
  changed.integerPartPrecision = 5;
  EXPECT_TRUE(isConfigRequirementUsable(he, changed));
  changed.integerPartPrecision = 6;
  EXPECT_FALSE(isConfigRequirementUsable(he, changed));
  // The sentence is left open because its ending depends on what is known of the model's values;
  // the security alternative does not, as it keeps all 10 integer bits.
  const std::string integer = "call HeRunRequirements.set_integer_part_precision(5) (16384 slots then hold depth 18";
  const std::string security = "call HeRunRequirements.set_security_level(128) (16384 slots then hold depth 18)";
  // The first column is the number of integer bits the model needs. With 0 the bound is unknown,
  // so the text warns that values must stay below 2^5 = 32. With 5 the offer just fits. From 6 on
  // it would be too small, and only the security change remains.
  const struct
  {
    int leastIntegerBits;
    std::string expected;
  } rows[] = {
      {0, integer + "; the model's values must then stay below 2^5 in magnitude), or " + security},
      {5, integer + "; it holds the model's values), or " + security},
      {6, security},
      {10, security},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.leastIntegerBits);
    EXPECT_EQ(getDepthHoldingChange(he, asked, 18, "", row.leastIntegerBits), row.expected);
  }
}
// A model whose values need more integer bits than the requirement has is refused at its precision
// whatever the ring: each change named raises the integer precision to the model's least too, and is
// usable at the depth with it, so that applied once it compiles; a user's higher integer precision
// is kept.
TEST(HeRunRequirementsTest, DepthHoldingChangeRaisesTheIntegerPrecisionTheModelNeeds)
{
  HeRunRequirements r;
  const HeContext& he = *r.getHeContextOptions().front();
  // Unlike the earlier table, a row names exactly one change, and the integer precision is not
  // part of it: the test works that out from the asked and the needed bits.
  struct Row
  {
    const char* name;
    int security;
    int depth;
    int integer;
    int leastIntegerBits;
    // The one change named: {security level (0: the asked one), fractional precision (0: the asked
    // one)}, with the integer precision raised to the least when it is above the asked one.
    std::pair<int, int> change;
  };
  // In the last row 34 + 26 = 60 fills the prime exactly, so the fractional part gives up two of
  // its 36 bits and the security level can stay as it is.
  const std::vector<Row> rows = {
      {"192 bits, margins of 14 bits", 192, 18, 10, 14, {128, 0}},
      {"256 bits, margins of 14 bits", 256, 18, 10, 14, {128, 0}},
      {"the user's 16 bits hold the margins: kept", 192, 18, 16, 14, {128, 0}},
      // 192 bits hold depth 14 at 10 and 14 integer bits, not at 18: without the raise 192 alone
      // would be named, which the model's margins then refuse.
      {"256 bits, depth 14, margins of 18 bits", 256, 14, 10, 18, {192, 35}},
      // 36 + 26 bits pass the 60-bit prime: the fractional precision makes room.
      {"128 bits, margins of 26 bits", 128, 18, 10, 26, {0, 34}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HeConfigRequirement asked(16384, row.depth, 36, row.integer, row.security);
    // The larger of the two wins: 10 asked and 14 needed gives 14, while 16 asked and 14 needed
    // stays at 16 and adds no integer setter to the text.
    const int integer = std::max(row.integer, row.leastIntegerBits);
    const auto [level, bits] = row.change;
    HeConfigRequirement changed = asked;
    changed.securityLevel = level != 0 ? level : row.security;
    changed.fractionalPartPrecision = bits != 0 ? bits : 36;
    changed.integerPartPrecision = integer;
    // The change is checked with the raised integer precision included, as a user would apply it.
    // Checking at the asked precision could pass for advice that the model then fails.
    EXPECT_TRUE(isConfigRequirementUsable(he, changed));
    std::string call = level != 0 ? "set_security_level(" + std::to_string(level) + ")" : "";
    if (bits != 0)
      call +=
          (call.empty() ? "" : " and ") + std::string("set_fractional_part_precision(") + std::to_string(bits) + ")";
    const bool raised = integer != row.integer;
    if (raised)
      call += " and set_integer_part_precision(" + std::to_string(integer) + ")";
    // The setters come in the order security level, fractional part, integer part. The note on
    // integer bits appears only after a raise, and the note on rounding only when fractional bits
    // were lowered.
    std::string expected =
        "call HeRunRequirements." + call + " (16384 slots then hold depth " + std::to_string(row.depth) +
        (raised ? "; " + std::to_string(integer) + " integer bits hold the model's values" : "") +
        (bits != 0 ? "; fewer bits round the results more: check them against the plain model)" : ")");
    EXPECT_EQ(getDepthHoldingChange(he, asked, row.depth, "", row.leastIntegerBits), expected);
  }
  // The asked security level that holds the depth at the asked integer precision does not at the
  // model's: 192 bits hold depth 14 at 10 integer bits, not at 18.
  EXPECT_TRUE(isConfigRequirementUsable(he, HeConfigRequirement(16384, 14, 36, 10, 192)));
  EXPECT_FALSE(isConfigRequirementUsable(he, HeConfigRequirement(16384, 14, 36, 18, 192)));
  EXPECT_FALSE(isConfigRequirementUsable(he, HeConfigRequirement(16384, 18, 36, 26, 128)));
  // Without a stated need for integer bits the same request gets 192 bits alone as the answer.
  // Compared with the row for 18 bits, this shows that the model's need is what adds the two
  // precision changes.
  EXPECT_EQ(getDepthHoldingChange(he, HeConfigRequirement(16384, 14, 36, 10, 256), 14),
            "call HeRunRequirements.set_security_level(192) (16384 slots then hold depth 14)");
}
