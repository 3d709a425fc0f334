/*
 * Exercises how a homomorphic-encryption requirement and the three settings objects it holds are
 * checked, compared, printed, and written to and read from binary and JSON. Helpers serialize an
 * object to a string, pass it through save and load, and build one richly filled requirement that
 * many later tests start from. Expected byte strings pin the binary field order, so a changed
 * layout fails here even when save and load still agree with each other. Many failure tests read
 * damaged input into a target that already holds known values, then check that the error text is
 * exact and the target is unchanged. JSON tests call init on the wrapper before writing to it.
 */
#include "common/ErrorText.h"
#include "hebase/BootstrapConfig.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/PublicFunctions.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

using namespace orvane;
using orvane::test::errorOf;

namespace {

std::string bytesOf(const SaveableBasic& obj)
{
  // Saving applies no range check in these tests, which is what lets them build damaged input: set
  // a bad field on a normal object, serialize it here, and leave the refusal to load.
  std::ostringstream out;
  obj.save(out);
  return out.str();
}

// Saves an object and loads it into a second one, which is returned for comparison. The target is
// taken by value, so a caller can pass one that is already filled and see what load replaces or
// clears; by default it is a freshly constructed T.
template <class T>
T roundTrip(const T& obj, T into = T())
{
  std::stringstream ss;
  const auto written = obj.save(ss);
  const auto read = into.load(ss);
  // save and load must report the same amount. A mismatch means that one side handles a field the
  // other does not, even if the objects later compare equal. The check is non-fatal, so the loaded
  // object is still returned.
  EXPECT_EQ(written, read);
  return into;
}

// Builds a requirement with both optional parts present and values that differ from the defaults,
// so a field dropped by a writer or reader shows up in a comparison. Tests rely on these exact
// numbers, and some corruptors dereference bootstrapConfig, so it must stay set.
HeConfigRequirement fullRequirement()
{
  // The arguments are slots, multiplication depth, fractional precision and integer precision, in
  // that order: 1024 slots, depth 7, 30 fractional and 12 integer.
  HeConfigRequirement req = HeConfigRequirement::insecure(1024, 7, 30, 12);
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  req.defaultDeviceType = DEVICE_GPU;
  req.defaultDeviceId = 2;
  BootstrapConfig bs;
  bs.targetChainIndex = 9;
  bs.minChainIndexForBootstrapping = 3;
  req.bootstrapConfig = bs;
  MultiPartyConfig mp;
  // Participant 2 is a key owner but neither the initiator (1) nor the aggregator (4), so the ids
  // cannot be swapped without a test noticing.
  mp.participantId = 2;
  mp.keyOwnersIds = {1, 2, 4};
  mp.initiatorId = 1;
  mp.aggregatorId = 4;
  req.setMultiPartyConfig(mp);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1, -3, 17};
  req.publicFunctions.conjugate = ConjugationSupport::TRUE;
  req.publicFunctions.relinearize = false;
  return req;
}

} // namespace

// ------------------------------------------------------------------ BootstrapConfig

TEST(BootstrapConfig, DefaultBinaryBody)
{
  // The explicit length 29 is needed because the text contains zero bytes, where a plain C string
  // would end. The sum is 4 for nT (0x0E is 14), 2 flags, 4 and 4 for the two chain indexes (-1,
  // unset), 4 for a zero integer, 7 flags and 4 for a last integer.
  const std::string expected("\x0E\x00\x00\x00"
                             "\x00\x00"
                             "\xFF\xFF\xFF\xFF"
                             "\xFF\xFF\xFF\xFF"
                             "\x00\x00\x00\x00"
                             "\x01\x01\x01\x01\x00\x00\x00"
                             "\x00\x00\x00\x00",
                             29);
  EXPECT_EQ(bytesOf(BootstrapConfig()), expected);
}

TEST(BootstrapConfig, LoadFlagComesBeforeStoreFlag)
{
  // With just one of the two flags changed, the saved order becomes visible. The flags start at
  // offset 18, after 4 + 2 + 4 + 4 + 4 bytes.
  BootstrapConfig c;
  c.storeEncMatrices = false;
  const std::string bytes = bytesOf(c);
  EXPECT_EQ(bytes[18], '\x01'); // loadEncMatrices
  EXPECT_EQ(bytes[19], '\x00'); // storeEncMatrices
}

TEST(BootstrapConfig, RoundTripAndFoldFlagNotSaved)
{
  BootstrapConfig c;
  c.nT = 20;
  c.supportComplexData = true;
  c.targetChainIndex = 5;
  c.mockMod = true;
  c.range = static_cast<BootstrapRange>(3);
  EXPECT_TRUE(roundTrip(c) == c);
  // The flag is absent from the binary form, so the loaded object keeps the constructor's value,
  // true. Equality does compare it, which is why an object with the flag off does not equal its
  // own reloaded copy.
  c.foldFactorsIntoMatrices = false;
  const BootstrapConfig loaded = roundTrip(c);
  EXPECT_TRUE(loaded.foldFactorsIntoMatrices);
  EXPECT_TRUE(loaded != c);
}

TEST(BootstrapConfig, LoaderRefusesChainIndexesOutOfRange)
{
  BootstrapConfig target;
  // The saved objects carry the default nT of 14. If load stored fields before checking the chain
  // indexes, this 3 would turn into 14. The same target serves all three cases, so damage from an
  // earlier one would also show.
  target.nT = 3;
  for (auto [targetCi, minCi, message] :
       {std::tuple{2147483647, 0,
                   "BootstrapConfig.load: the saved target chain index 2147483647 is outside "
                   "[0, 10000] (or -1 for unset)"},
        std::tuple{-2, 0,
                   "BootstrapConfig.load: the saved target chain index -2 is outside [0, 10000] (or -1 for "
                   "unset)"},
        std::tuple{4, 10001,
                   "BootstrapConfig.load: the saved minimal chain index for bootstrapping 10001 is "
                   "outside [0, 10000] (or -1 for unset)"}}) {
    // One index is bad in each case while the other holds the valid value 0 or 4, so the message
    // must name the right field. The limits are inclusive at 10000, and -1 is the one negative
    // value accepted.
    BootstrapConfig c;
    c.targetChainIndex = targetCi;
    c.minChainIndexForBootstrapping = minCi;
    std::istringstream in(bytesOf(c));
    EXPECT_EQ(errorOf([&] { target.load(in); }), message);
    // The lambda is called on the spot to build the expected object: defaults apart from nT.
    EXPECT_TRUE(target == [] {
      BootstrapConfig expected;
      expected.nT = 3;
      return expected;
    }());
  }
}

TEST(BootstrapConfig, JsonHasOnlyTheTwoChainIndexes)
{
  BootstrapConfig c;
  c.targetChainIndex = 7;
  c.minChainIndexForBootstrapping = 2;
  // nT is set to 30 but does not reach the JSON, so the object read back below still has the
  // default 14.
  c.nT = 30;
  JsonWrapper jw;
  jw.init();
  // The prefix carries its own trailing dot. Keys are joined as prefix plus name, and the dots
  // nest, so the document has the single top-level key "bs".
  c.toJson(jw, "bs.");
  EXPECT_EQ(jw.getAllKeys(), std::vector<std::string>{"bs"});
  EXPECT_EQ(jw.getInt("bs.target_chain_index"), 7);
  EXPECT_EQ(jw.getInt("bs.min_chain_index_for_bootstrapping"), 2);
  BootstrapConfig read;
  read.fromJson(jw, "bs.");
  EXPECT_EQ(read.targetChainIndex, 7);
  EXPECT_EQ(read.minChainIndexForBootstrapping, 2);
  EXPECT_EQ(read.nT, 14);
  // A wrapper without init is refused by an assertion rather than being initialized on the way.
  JsonWrapper empty;
  EXPECT_THROW(c.toJson(empty, ""), assert_error);
}

// ------------------------------------------------------------------ MultiPartyConfig

TEST(MultiPartyConfig, RolesAndEquality)
{
  // The defaults are participant -1 with initiator 0 and aggregator 0, so an unset participant
  // matches neither role and is in no owner list.
  MultiPartyConfig d;
  EXPECT_FALSE(d.isKeyOwner());
  EXPECT_FALSE(d.isInitiator());
  EXPECT_FALSE(d.isAggregator());
  MultiPartyConfig a;
  a.participantId = 2;
  a.keyOwnersIds = {1, 2};
  a.aggregatorId = 2;
  EXPECT_TRUE(a.isKeyOwner());
  EXPECT_TRUE(a.isIdKeyOwner(1));
  EXPECT_FALSE(a.isIdKeyOwner(3));
  EXPECT_TRUE(a.isAggregator());
  EXPECT_FALSE(a.isInitiator());
  EXPECT_EQ(a.numKeyOwners(), 2);
  MultiPartyConfig b = a;
  // Owner order counts for equality here: {1, 2} differs from {2, 1}. Rotation steps in
  // PublicFunctions behave the other way and compare without regard to order.
  b.keyOwnersIds = {2, 1};
  EXPECT_TRUE(a != b);
}

TEST(MultiPartyConfig, BinaryFormPutsAggregatorBeforeInitiator)
{
  // Four different kinds of value make each position recognizable. The 24 bytes are participant 3
  // (4), an owner count of 2 and the ids 1 and 2 (12), aggregator 6 (4) and initiator 5 (4), low
  // byte first.
  MultiPartyConfig a;
  a.participantId = 3;
  a.keyOwnersIds = {1, 2};
  a.initiatorId = 5;
  a.aggregatorId = 6;
  const std::string expected("\x03\x00\x00\x00"
                             "\x02\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00"
                             "\x06\x00\x00\x00"
                             "\x05\x00\x00\x00",
                             24);
  EXPECT_EQ(bytesOf(a), expected);
  EXPECT_TRUE(roundTrip(a) == a);
}

TEST(MultiPartyConfig, JsonRoundTripIncludingEmptyOwnerList)
{
  for (const std::vector<int>& owners : {std::vector<int>{4, 8}, std::vector<int>{}}) {
    MultiPartyConfig a;
    a.participantId = 8;
    a.keyOwnersIds = owners;
    a.initiatorId = 4;
    JsonWrapper jw;
    jw.init();
    a.toJson(jw, "m.");
    MultiPartyConfig b;
    // The stale owner 99 matters for the empty list: reading must replace the old list with
    // nothing, not skip the field because there are no elements.
    b.keyOwnersIds = {99};
    b.fromJson(jw, "m.");
    EXPECT_TRUE(a == b);
  }
  // A document missing the last key replaces nothing.
  JsonWrapper partial;
  // The initiator id is left out. The three values present are valid, so c would differ from a
  // default object if the reader stored them as it went.
  partial.init();
  partial.setIntArray("m.key_owners_ids", {1, 2});
  partial.setInt("m.participant_id", 1);
  partial.setInt("m.aggregator_id", 2);
  MultiPartyConfig c;
  EXPECT_THROW(c.fromJson(partial, "m."), std::runtime_error);
  EXPECT_TRUE(c == MultiPartyConfig());
}

TEST(MultiPartyConfig, DebugPrint)
{
  MultiPartyConfig a;
  std::ostringstream out;
  // A non-empty title is printed on its own line first.
  a.debugPrint("T", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "T\nParticipant Id: -1\nIs key-owner: false\nIs initiator: false\nIs aggregator: false\n"
                       "Number of key-owners: 0\nKey-owners IDs: []\nInitiator ID: 0\nAggregator ID: 0\n");
  // The participant is still unset; the owner list is printed at low verbosity too, joined by
  // commas without spaces.
  a.keyOwnersIds = {1, 2};
  std::ostringstream out2;
  a.debugPrint("", VERBOSITY_LOW, out2);
  EXPECT_NE(out2.str().find("Key-owners IDs: [1,2]\n"), std::string::npos);
}

// ------------------------------------------------------------------ PublicFunctions

TEST(PublicFunctions, Validate)
{
  // A default object is valid. Steps are accepted only together with CUSTOM_ROTATIONS, so the same
  // {3} fails first and passes once the policy is changed.
  PublicFunctions pf;
  EXPECT_NO_THROW(pf.validate());
  pf.rotationSteps = {3};
  EXPECT_EQ(errorOf([&] { pf.validate(); }),
            "Invalid PublicFunctions: \"rotate\" is not CUSTOM_ROTATIONS and \"rotationSteps\" vector is not empty. "
            "Set rotate to CUSTOM_ROTATIONS to keep the steps, or clear them (set_rotation_steps([])) for another "
            "rotate");
  pf.rotate = CUSTOM_ROTATIONS;
  EXPECT_NO_THROW(pf.validate());
  for (float ratio : {0.0f, 1.5f, -1.0f}) {
    pf.hierarchicalRatio = ratio;
    EXPECT_EQ(errorOf([&] { pf.validate(); }),
              "Invalid PublicFunctions: hierarchicalRatio should be larger than 0 or less/equal 0");
  }
  // The upper bound is inclusive: 1.0 passes where 1.5 was refused, while 0 itself was refused at
  // the lower end.
  pf.hierarchicalRatio = 1.0f;
  EXPECT_NO_THROW(pf.validate());
}

TEST(PublicFunctions, SubsetOf)
{
  // clear gives the smallest set and the constructor a broad one. The relation is reflexive, and
  // one flag more, as in encOnly, is enough to break it in one direction.
  PublicFunctions none;
  none.clear();
  PublicFunctions all;
  EXPECT_TRUE(none.subsetOf(all));
  EXPECT_TRUE(none.subsetOf(none));
  EXPECT_FALSE(all.subsetOf(none));
  PublicFunctions encOnly = none;
  encOnly.encrypt = true;
  EXPECT_TRUE(encOnly.subsetOf(all));
  EXPECT_FALSE(encOnly.subsetOf(none));

  PublicFunctions c12;
  c12.rotate = CUSTOM_ROTATIONS;
  c12.rotationSteps = {1, 2};
  PublicFunctions c124 = c12;
  // Steps are matched as a set, so the order {4, 2, 1} does not matter: 1 and 2 are both found,
  // while 4 is missing the other way round.
  c124.rotationSteps = {4, 2, 1};
  EXPECT_TRUE(c12.subsetOf(c124));
  EXPECT_FALSE(c124.subsetOf(c12));
  EXPECT_FALSE(c12.subsetOf(all)); // DEFAULT_ROTATIONS holds no custom steps
  // The default conjugation choice asks for more than FALSE, so lowering it yields a proper
  // subset.
  PublicFunctions noConj = all;
  noConj.conjugate = ConjugationSupport::FALSE;
  EXPECT_FALSE(all.subsetOf(noConj));
  EXPECT_TRUE(noConj.subsetOf(all));
}

TEST(PublicFunctions, EqualityIgnoresOrderButNotLength)
{
  PublicFunctions a, b;
  a.rotate = b.rotate = CUSTOM_ROTATIONS;
  a.rotationSteps = {1, 2};
  b.rotationSteps = {2, 1};
  EXPECT_TRUE(a == b);
  // Equality compares the number of steps as well as their values, so a repeated 1 makes the
  // objects differ. sameRotationSteps ignores repeats and sees {1, 2} on both sides.
  a.rotationSteps = {1, 1, 2};
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(a.sameRotationSteps(b));
  b.hierarchicalRotationKeys = true; // not compared
  a.rotationSteps = {1, 2};
  EXPECT_TRUE(a == b);
}

TEST(PublicFunctions, DefaultAndClear)
{
  PublicFunctions pf;
  EXPECT_TRUE(pf.isDefault());
  EXPECT_TRUE(pf.allFunctionsAndDefaultRotations());
  // isDefault looks at the conjugation choice, but allFunctionsAndDefaultRotations still holds
  // with TRUE, so the two calls are not interchangeable.
  pf.conjugate = ConjugationSupport::TRUE;
  EXPECT_FALSE(pf.isDefault());
  EXPECT_TRUE(pf.allFunctionsAndDefaultRotations());
  // The ratio is set away from its default of 0.5 to show that clear leaves it alone, although it
  // turns the functions off and empties the steps.
  pf.hierarchicalRatio = 0.25f;
  pf.rotate = CUSTOM_ROTATIONS;
  pf.rotationSteps = {5};
  pf.clear();
  EXPECT_FALSE(pf.encrypt);
  EXPECT_FALSE(pf.relinearize);
  EXPECT_EQ(pf.rotate, NO_ROTATIONS);
  EXPECT_EQ(pf.conjugate, ConjugationSupport::FALSE);
  EXPECT_TRUE(pf.rotationSteps.empty());
  EXPECT_FLOAT_EQ(pf.hierarchicalRatio, 0.25f);
}

TEST(PublicFunctions, BinaryForm)
{
  PublicFunctions pf;
  pf.rotate = CUSTOM_ROTATIONS;
  pf.rotationSteps = {-1};
  // The 19 bytes are 2 function flags, 4 for the rotation type (2), 4 for the conjugation choice
  // (1), 4 for the step count (1), 4 for step -1, and 1 for the hierarchical flag.
  const std::string expected("\x01\x01"
                             "\x02\x00\x00\x00"
                             "\x01\x00\x00\x00"
                             "\x01\x00\x00\x00\xFF\xFF\xFF\xFF"
                             "\x00",
                             19);
  EXPECT_EQ(bytesOf(pf), expected);
  // Hierarchical key lists are written only with the flag; the ratio never.
  pf.hierarchicalRotationKeys = true;
  pf.level1Keys = {2, 3};
  // 0.75 does not survive the trip: the loaded object reports 0.5 from its own constructor.
  // level0Keys was not touched and comes back as its default {1}.
  pf.hierarchicalRatio = 0.75f;
  PublicFunctions loaded = roundTrip(pf);
  EXPECT_TRUE(loaded.hierarchicalRotationKeys);
  EXPECT_EQ(loaded.level0Keys, std::vector<int>{1});
  EXPECT_EQ(loaded.level1Keys, (std::vector<int>{2, 3}));
  EXPECT_FLOAT_EQ(loaded.hierarchicalRatio, 0.5f);
}

TEST(PublicFunctions, BinaryReaderBoundsTheStepCount)
{
  // The stream is written by hand in save's order: two flags, rotation type, conjugation choice,
  // then the step count. No steps follow the count of 100001, and load must throw instead of
  // returning a partly filled object.
  std::stringstream ss;
  BinIoUtils::writeBool(ss, true);
  BinIoUtils::writeBool(ss, true);
  BinIoUtils::writeInt32(ss, 2);
  BinIoUtils::writeInt32(ss, 1);
  BinIoUtils::writeInt32(ss, 100001);
  PublicFunctions pf;
  EXPECT_THROW(pf.load(ss), std::runtime_error);
}

TEST(PublicFunctions, BinaryReaderChecksTheEnumerations)
{
  // A stored rotation policy or conjugation choice outside its enumeration is refused as a
  // damaged form naming the value, not carried into the context.
  const std::string rotation = "PublicFunctions: the saved form is damaged (the rotation set type is ";
  // One enumeration is wrong per case. The first two keep the conjugation choice at the valid 1,
  // and the third keeps the rotation type at the valid 1, so the message can be traced to a single
  // field.
  for (auto [rotate, conjugate, message] :
       {std::tuple{3, 1, rotation + "3, where it is 0 (NO_ROTATIONS) to 2 (CUSTOM_ROTATIONS))"},
        std::tuple{-1, 1, rotation + "-1, where it is 0 (NO_ROTATIONS) to 2 (CUSTOM_ROTATIONS))"},
        std::tuple{1, 3,
                   std::string("PublicFunctions: the saved form is damaged (the conjugation support is 3, where "
                               "it is 0 (FALSE) to 2 (TRUE))")}}) {
    std::stringstream ss;
    BinIoUtils::writeBool(ss, true);
    BinIoUtils::writeBool(ss, true);
    BinIoUtils::writeInt32(ss, rotate);
    BinIoUtils::writeInt32(ss, conjugate);
    // The rest of the form is complete, with an empty step list and the hierarchical flag off, so
    // the bad number is the sole reason to refuse it.
    BinIoUtils::writeInt32Vector(ss, std::vector<int>{});
    BinIoUtils::writeBool(ss, false);
    PublicFunctions pf;
    EXPECT_EQ(errorOf([&] { pf.load(ss); }), message);
  }
}

TEST(PublicFunctions, JsonFormAndEnumerationChecks)
{
  PublicFunctions pf;
  pf.rotate = CUSTOM_ROTATIONS;
  pf.rotationSteps = {4, -2};
  JsonWrapper jw;
  jw.init();
  pf.toJson(jw, "q.");
  // Steps are stored as a count plus one entry per index, so index 1 holds the second step, -2.
  EXPECT_EQ(jw.getInt("q.num_rotation_steps"), 2);
  EXPECT_EQ(jw.getInt("q.rotation_steps.1"), -2);
  PublicFunctions read;
  read.fromJson(jw, "q.");
  EXPECT_TRUE(read == pf);

  // The keys are overwritten in the document just written. Each bad value is put back to a valid
  // one before the next is tried, as otherwise the earlier field would still raise its own error.
  jw.setInt("q.rotate", 3);
  EXPECT_EQ(errorOf([&] { read.fromJson(jw, "q."); }), "Invalid rotation type: 3");
  jw.setInt("q.rotate", -1);
  EXPECT_EQ(errorOf([&] { read.fromJson(jw, "q."); }), "Invalid rotation type: -1");
  jw.setInt("q.rotate", 2);
  jw.setInt("q.conjugate", 7);
  EXPECT_EQ(errorOf([&] { read.fromJson(jw, "q."); }), "Invalid conjugate type: 7");
  jw.setInt("q.conjugate", 1);
  // A negative count ends in std::length_error, which is not a std::runtime_error, so a caller
  // that catches just the latter would miss it.
  jw.setInt("q.num_rotation_steps", -1);
  EXPECT_THROW(read.fromJson(jw, "q."), std::length_error);
}

// ------------------------------------------------------------------ HeConfigRequirement

TEST(HeConfigRequirement, ConstructorsAndCompleteness)
{
  // A default requirement has the -1 marker for its slots and so is not complete; the last check
  // below expects assertComplete to name that field.
  HeConfigRequirement d;
  EXPECT_EQ(d.numSlots, -1);
  EXPECT_EQ(d.securityLevel, 128);
  HeConfigRequirement insecure = HeConfigRequirement::insecure(16, 2, 30, 10);
  EXPECT_EQ(insecure.securityLevel, 0);
  EXPECT_NO_THROW(insecure.assertComplete());
  // Out-of-range arguments are refused with the values allowed.
  struct Row
  {
    // The constructor itself throws, so construction is wrapped in a function and postponed until
    // errorOf calls it.
    std::function<HeConfigRequirement()> make;
    std::string message;
  };
  // The first four arguments follow the same order as insecure, with the security level fifth.
  // Hence 10001 in fourth place is reported as integer precision and -3 in third place as
  // fractional precision.
  const std::vector<Row> rows = {
      {[] { return HeConfigRequirement(16, 2, 30, 10, 100); },
       "HeConfigRequirement: security level 100 is not allowed: use 128, 192 or 256, or HeConfigRequirement.insecure "
       "for an insecure requirement (security level 0, for experiments)"},
      {[] { return HeConfigRequirement(0, 2, 30, 10); },
       "HeConfigRequirement: the number of slots 0 is outside [1, 1048576] (or -1 for unset)"},
      {[] { return HeConfigRequirement(16, -2, 30, 10); },
       "HeConfigRequirement: the multiplication depth -2 is outside [0, 10000] (or -1 for unset)"},
      {[] { return HeConfigRequirement(16, 2, 30, 10001); },
       "HeConfigRequirement: the integer part precision 10001 is outside [0, 10000] (or -1 for unset)"},
      {[] { return HeConfigRequirement(16, 2, -3, 10); },
       "HeConfigRequirement: the fractional part precision -3 is outside [0, 10000] (or -1 for unset)"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { row.make(); }), row.message);
  EXPECT_EQ(HeConfigRequirement(16, 2, 30, 10, 256).securityLevel, 256);
  EXPECT_NE(errorOf<assert_error>([&] { d.assertComplete(); }).find("num_slots is -1, which means not set"),
            std::string::npos);
}

// One row for the rotation key count: the policy, the slots and steps it works on, and the number
// expected.
struct RotationKeysCase
{
  RotationSetType rotate;
  int numSlots;
  std::vector<int> steps;
  int expected;
};

class HeConfigRequirementRotationKeys : public ::testing::TestWithParam<RotationKeysCase>
{};

TEST_P(HeConfigRequirementRotationKeys, Count)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(GetParam().numSlots, 1, 20, 10);
  req.publicFunctions.rotate = GetParam().rotate;
  req.publicFunctions.rotationSteps = GetParam().steps;
  EXPECT_EQ(req.getNumRotationKeys(), GetParam().expected);
}

// Both default rows fit 2 * log2(slots) - 1: 8192 is 2^13, giving 25, and 4 is 2^2, giving 3. For
// custom rotations the count is the length of the list, so the repeated 2 in {1, 2, 2} is counted
// twice and gives 3.
INSTANTIATE_TEST_SUITE_P(Cases, HeConfigRequirementRotationKeys,
                         ::testing::Values(RotationKeysCase{DEFAULT_ROTATIONS, 8192, {}, 25},
                                           RotationKeysCase{DEFAULT_ROTATIONS, 4, {}, 3},
                                           RotationKeysCase{NO_ROTATIONS, 8192, {}, 0},
                                           RotationKeysCase{CUSTOM_ROTATIONS, 8192, {1, 2, 2}, 3}));

TEST(HeConfigRequirement, UnknownRotationPolicy)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 1, 20, 10);
  // The cast produces a value outside the enumeration. Counting keys and printing each refuse it
  // with their own text, so neither falls through to some default policy.
  req.publicFunctions.rotate = static_cast<RotationSetType>(9);
  EXPECT_EQ(errorOf([&] { req.getNumRotationKeys(); }), "Unknown rotation policy");
  std::ostringstream out;
  EXPECT_EQ(errorOf([&] { req.debugPrint("", VERBOSITY_REGULAR, out); }), "Invalid rotation type: 9");
}

TEST(HeConfigRequirement, BinaryRoundTrip)
{
  const HeConfigRequirement d;
  EXPECT_TRUE(roundTrip(d) == d);
  const HeConfigRequirement full = fullRequirement();
  HeConfigRequirement into;
  into.bootstrapConfig = BootstrapConfig(); // replaced by load
  const HeConfigRequirement loaded = roundTrip(full, into);
  EXPECT_TRUE(loaded == full);
  // Devices are checked one by one because equality of requirements ignores them; the comparison
  // above would pass even if they were lost.
  EXPECT_EQ(loaded.defaultDeviceType, DEVICE_GPU);
  EXPECT_EQ(loaded.defaultDeviceId, 2);
  EXPECT_EQ(loaded.getMultiPartyConfig().keyOwnersIds, (std::vector<int>{1, 2, 4}));
  // Absent optionals are cleared by load.
  const HeConfigRequirement cleared = roundTrip(d, full);
  EXPECT_FALSE(cleared.bootstrapConfig.has_value());
  EXPECT_FALSE(cleared.multiPartyConfig.has_value());
}

// A corrupt saved requirement is refused before anything is committed: the values
// below would otherwise drive huge allocations or overflow later (tables per slot or
// per chain index, top chain index + 1), or name a device that does not exist.
struct LoadLimitCase
{
  // Used as the suffix of the generated test name. GoogleTest wants these unique and made of
  // letters, digits and underscores.
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything. It changes
  // one field of an otherwise valid requirement.
  void (*corrupt)(HeConfigRequirement&);
  const char* message;
};

class HeConfigRequirementLoadLimits : public ::testing::TestWithParam<LoadLimitCase>
{};

TEST_P(HeConfigRequirementLoadLimits, RefusedAndTargetUnchanged)
{
  HeConfigRequirement saved = fullRequirement();
  GetParam().corrupt(saved);
  std::istringstream in(bytesOf(saved));
  HeConfigRequirement target = HeConfigRequirement::insecure(8, 1, 20, 5);
  // The device index is set apart from both the default and the saved value 2. Since equality
  // skips devices, it is checked separately after the failed load.
  target.defaultDeviceId = 3;
  const HeConfigRequirement before = target;
  EXPECT_EQ(errorOf([&] { target.load(in); }), GetParam().message);
  EXPECT_TRUE(target == before);
  EXPECT_EQ(target.defaultDeviceId, 3);
  EXPECT_EQ(target.defaultDeviceType, DEVICE_CPU);
}

// Each case damages one field of the full requirement. Values are picked just outside a limit or
// far beyond it, such as 1 << 24, which is 16777216 slots against a maximum of 1048576. When a
// nested part refuses its own data, its message arrives unchanged, which is why two cases do not
// begin with HeConfigRequirement.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeConfigRequirementLoadLimits,
    ::testing::Values(
        LoadLimitCase{"slotsZero", [](HeConfigRequirement& r) { r.numSlots = 0; },
                      "HeConfigRequirement.load: the saved number of slots 0 is outside [1, 1048576] (or -1 for "
                      "unset)"},
        LoadLimitCase{"slotsHuge", [](HeConfigRequirement& r) { r.numSlots = 1 << 24; },
                      "HeConfigRequirement.load: the saved number of slots 16777216 is outside [1, 1048576] (or -1 "
                      "for unset)"},
        LoadLimitCase{"depthMax", [](HeConfigRequirement& r) { r.multiplicationDepth = 2147483647; },
                      "HeConfigRequirement.load: the saved multiplication depth 2147483647 is outside [0, 10000] "
                      "(or -1 for unset)"},
        LoadLimitCase{"depthNegative", [](HeConfigRequirement& r) { r.multiplicationDepth = -7; },
                      "HeConfigRequirement.load: the saved multiplication depth -7 is outside [0, 10000] (or -1 "
                      "for unset)"},
        LoadLimitCase{"fractionalNegative", [](HeConfigRequirement& r) { r.fractionalPartPrecision = -2; },
                      "HeConfigRequirement.load: the saved fractional part precision -2 is outside [0, 10000] (or "
                      "-1 for unset)"},
        LoadLimitCase{"integerHuge", [](HeConfigRequirement& r) { r.integerPartPrecision = 1 << 30; },
                      "HeConfigRequirement.load: the saved integer part precision 1073741824 is outside [0, "
                      "10000] (or -1 for unset)"},
        LoadLimitCase{"deviceType", [](HeConfigRequirement& r) { r.defaultDeviceType = static_cast<DeviceType>(2); },
                      "HeConfigRequirement.load: the saved default device type 2 is outside [0, 1]"},
        LoadLimitCase{"deviceTypeNegative",
                      [](HeConfigRequirement& r) { r.defaultDeviceType = static_cast<DeviceType>(-1); },
                      "HeConfigRequirement.load: the saved default device type -1 is outside [0, 1]"},
        LoadLimitCase{"deviceId", [](HeConfigRequirement& r) { r.defaultDeviceId = -1; },
                      "HeConfigRequirement.load: the saved default device index -1 is outside [0, 2147483647]"},
        LoadLimitCase{"bootstrapTarget", [](HeConfigRequirement& r) { r.bootstrapConfig->targetChainIndex = 20000; },
                      "BootstrapConfig.load: the saved target chain index 20000 is outside [0, 10000] (or -1 for "
                      "unset)"},
        LoadLimitCase{"rotationPolicy",
                      [](HeConfigRequirement& r) { r.publicFunctions.rotate = static_cast<RotationSetType>(7); },
                      "PublicFunctions: the saved form is damaged (the rotation set type is 7, where it is 0 "
                      "(NO_ROTATIONS) to 2 (CUSTOM_ROTATIONS))"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeConfigRequirement, TruncatedStreamLeavesTargetUnchanged)
{
  const std::string bytes = bytesOf(fullRequirement());
  // The cuts fall inside the first integer (3 bytes), among the leading scalars (30), in the
  // middle, and one byte before the end. The last one catches a load that stores its values before
  // the final read has succeeded.
  for (size_t cut : {size_t(3), size_t(30), bytes.size() / 2, bytes.size() - 1}) {
    std::istringstream in(bytes.substr(0, cut));
    // With this mask the stream itself throws on a short read, so an exception can leave load
    // between two fields. The part streams further down set no mask, and their loads must throw
    // all the same.
    in.exceptions(std::ios::failbit | std::ios::badbit);
    HeConfigRequirement target = HeConfigRequirement::insecure(8, 1, 20, 5);
    const HeConfigRequirement before = target;
    EXPECT_ANY_THROW(target.load(in)) << cut;
    EXPECT_TRUE(target == before) << cut;
  }
  // The parts are loaded the same way.
  PublicFunctions pf;
  pf.rotate = CUSTOM_ROTATIONS;
  pf.rotationSteps = {5};
  const std::string pfBytes = bytesOf(fullRequirement().publicFunctions);
  // Two bytes less removes the closing hierarchical flag and the last byte of step 17. The earlier
  // fields read well, yet pf must keep its own {5}.
  std::istringstream pfIn(pfBytes.substr(0, pfBytes.size() - 2));
  EXPECT_ANY_THROW(pf.load(pfIn));
  EXPECT_EQ(pf.rotationSteps, std::vector<int>{5});
  EXPECT_TRUE(pf.encrypt);
  MultiPartyConfig mp;
  const std::string mpBytes = bytesOf(fullRequirement().getMultiPartyConfig());
  // The missing byte belongs to the initiator id, the last field of this form, so the failure
  // comes after the other fields have been read.
  std::istringstream mpIn(mpBytes.substr(0, mpBytes.size() - 1));
  EXPECT_ANY_THROW(mp.load(mpIn));
  EXPECT_TRUE(mp == MultiPartyConfig());
}

TEST(HeConfigRequirement, BinaryLayoutOfTheScalars)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 2, 30, 10);
  const std::string bytes = bytesOf(req);
  // The first 20 bytes are five integers: 16 slots, depth 2, fractional 30 (0x1E), integer 10
  // (0x0A) and security level 0. Thirteen zero bytes follow, and with no optional part set the
  // public functions start directly at offset 33.
  const std::string head("\x10\x00\x00\x00\x02\x00\x00\x00\x1E\x00\x00\x00\x0A\x00\x00\x00\x00\x00\x00\x00"
                         "\x00\x00"
                         "\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                         "\x00\x00",
                         33);
  EXPECT_EQ(bytes.substr(0, 33), head);
  EXPECT_EQ(bytes.substr(33), bytesOf(req.publicFunctions));
}

TEST(HeConfigRequirement, EqualityIgnoresDevices)
{
  HeConfigRequirement a = fullRequirement();
  HeConfigRequirement b = a;
  b.defaultDeviceType = DEVICE_CPU;
  b.defaultDeviceId = 0;
  b.hybridDeviceUtilization = true;
  EXPECT_TRUE(a == b);
  // The default nT is 14, so 15 is a real difference inside an optional part. Before each further
  // change b is copied from a again, so that one difference is tested at a time.
  b.bootstrapConfig->nT = 15;
  EXPECT_TRUE(a != b);
  b = a;
  b.multiPartyConfig.reset();
  EXPECT_TRUE(a != b);
  b = a;
  // The list has the same length as the original {1, -3, 17}, so the difference must be found in
  // the values.
  b.publicFunctions.rotationSteps = {1, -3, 18};
  EXPECT_TRUE(a != b);
}

TEST(HeConfigRequirement, JsonUsesFixedPrefixesForSubObjects)
{
  const HeConfigRequirement full = fullRequirement();
  JsonWrapper jw;
  jw.init();
  full.toJson(jw, "profile.");
  EXPECT_EQ(jw.getInt("profile.num_slots"), 1024);
  // The exists flags sit under the caller's prefix, while the data they announce sits under fixed
  // names. Two requirements written to one wrapper with different prefixes would therefore share
  // the same sub-object keys.
  EXPECT_TRUE(jw.getBool("profile.bootstrap_config.exists"));
  EXPECT_TRUE(jw.getBool("profile.multi_party_config.exists"));
  // The sub-objects are at the top level, not under the prefix.
  EXPECT_EQ(jw.getInt("bootstrap_config.target_chain_index"), 9);
  EXPECT_EQ(jw.getInt("multi_party_config.participant_id"), 2);
  EXPECT_EQ(jw.getInt("public_functions.num_rotation_steps"), 3);
  EXPECT_FALSE(jw.doesKeyExist("profile.public_functions"));
  EXPECT_FALSE(jw.doesKeyExist("profile.default_device_type"));

  HeConfigRequirement read;
  read.defaultDeviceId = 5;
  read.fromJson(jw, "profile.");
  EXPECT_TRUE(read == full);
  EXPECT_EQ(read.defaultDeviceId, 5); // devices are not part of the JSON form

  // Only the two chain indexes of the bootstrap configuration travel in JSON.
  HeConfigRequirement verbose = full;
  // The changed field is not in the JSON, so the object read back has the default 0 instead of 2.
  verbose.bootstrapConfig->verbose = 2;
  JsonWrapper jw2;
  jw2.init();
  verbose.toJson(jw2, "");
  HeConfigRequirement read2;
  read2.fromJson(jw2, "");
  EXPECT_EQ(read2.bootstrapConfig->verbose, 0);

  // The fixed sub-objects are in the document, but the scalars are looked up under the prefix
  // given, so a wrong prefix fails instead of producing a half-filled requirement.
  HeConfigRequirement other;
  EXPECT_THROW(other.fromJson(jw, "other."), std::runtime_error);
  PublicFunctions pf;
  pf.fromJson(jw, "public_functions.");
  EXPECT_TRUE(pf == full.publicFunctions);
}

TEST(HeConfigRequirement, JsonReaderRefusesValuesOutOfRange)
{
  // A profile file is read with the same limits as the binary form, and a refused
  // document leaves the requirement as it was.
  for (auto [key, value, message] :
       {std::tuple{"p.multiplication_depth", 2147483647,
                   "HeConfigRequirement.from_json: the saved multiplication depth 2147483647 is outside [0, 10000] "
                   "(or -1 for unset)"},
        std::tuple{"p.num_slots", -8,
                   "HeConfigRequirement.from_json: the saved number of slots -8 is outside [1, 1048576] (or -1 for "
                   "unset)"},
        std::tuple{"bootstrap_config.target_chain_index", 1 << 30,
                   "BootstrapConfig.from_json: the saved target chain index 1073741824 is outside [0, 10000] (or -1 "
                   "for unset)"},
        std::tuple{"public_functions.rotate", 5, "Invalid rotation type: 5"}}) {
    JsonWrapper jw;
    jw.init();
    // A valid document is written anew for each case and one key is then overwritten. The nested
    // keys are given without "p." because sub-objects ignore the prefix.
    fullRequirement().toJson(jw, "p.");
    jw.setInt(key, value);
    // These values differ from the document's, for example 64 slots against 1024, so a partial
    // read would be seen in the comparison.
    HeConfigRequirement read = HeConfigRequirement::insecure(64, 3, 25, 8);
    const HeConfigRequirement before = read;
    EXPECT_EQ(errorOf([&] { read.fromJson(jw, "p."); }), message);
    EXPECT_TRUE(read == before) << key;
  }
}

TEST(HeConfigRequirement, JsonWithoutOptionals)
{
  const HeConfigRequirement req = HeConfigRequirement::insecure(64, 3, 25, 8);
  JsonWrapper jw;
  jw.init();
  req.toJson(jw, "");
  EXPECT_FALSE(jw.doesKeyExist("bootstrap_config.target_chain_index"));
  // Starting from a full object shows that an optional part absent from the document is cleared on
  // reading, not left over from before.
  HeConfigRequirement read = fullRequirement();
  read.fromJson(jw, "");
  EXPECT_TRUE(read == req);
  EXPECT_FALSE(read.bootstrapConfig.has_value());
  JsonWrapper uninit;
  EXPECT_THROW(req.toJson(uninit, ""), assert_error);
}

TEST(HeConfigRequirement, DebugPrint)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(8, 2, 20, 10);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {1, 3};
  std::ostringstream out;
  // The title is not printed: the output starts with a fixed heading. For custom rotations the
  // steps are listed after the number of keys.
  req.debugPrint("ignored", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "He configuration requirement:\nSecurity level: 0\nInteger part precision: 10\n"
                       "Fractional part precision: 20\nNumber of slots: 8\nMultiplication depth: 2\n"
                       "Bootstrappable: False\nAutomatic bootstrapping: False\n"
                       "Rotation keys policy: custom, 2 keys required:\n[1, 3]\n");
  std::ostringstream none;
  req.debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  HeConfigRequirement mp = fullRequirement();
  // The key lists are still at their defaults, {1} for level 0 and empty for level 1, which gives
  // the counts 1 and 0 in the expected text.
  mp.publicFunctions.hierarchicalRotationKeys = true;
  std::ostringstream out2;
  mp.debugPrint("", VERBOSITY_REGULAR, out2);
  EXPECT_NE(out2.str().find("Multi-Party: True\nParticipant Id: 2\n"), std::string::npos);
  EXPECT_NE(out2.str().find("Using hierarchical rotation keys, 1 level-0 keys:\n[1], 0 level-1 keys:\n[]\n"),
            std::string::npos);
}
