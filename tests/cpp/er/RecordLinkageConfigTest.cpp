/*
 * Checks the record linkage configuration: the min-hash coefficients drawn from a banding, the
 * refusal of bad settings, and the saved body. The tests compare an object's getters or saved
 * bytes before and after a call, so a refused banding or body is shown to leave the old state
 * whole. Saved bytes stand for that state, verbosity excepted, because save does not write it.
 * Bodies put together with ConfigBody fix the byte layout and bring load contents that the setters
 * do not produce.
 */
#include "common/ErrorText.h"
#include "er/ErTestUtils.h"
#include "er/config/RecordLinkageConfig.h"
#include "hebase/utils/BinIoUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

using orvane::BinIoUtils;
using orvane::er::RecordLinkageConfig;
using orvane::er::test::ConfigBody;
using orvane::er::test::makeErConfig;
using orvane::test::errorOf;

namespace {

// Two calls give the same string when everything save writes is the same, so the tests use it as a
// snapshot of an object.
std::string savedConfigBytes(const RecordLinkageConfig& config)
{
  std::ostringstream out;
  config.save(out);
  return out.str();
}

} // namespace

TEST(RecordLinkageConfig, DefaultsAreNotFullyInitialized)
{
  const RecordLinkageConfig config;
  EXPECT_FALSE(config.isFullyInitialized());
  // -1 means that no banding was set; 0 cannot serve for that, being a value the setter reports as
  // an error.
  EXPECT_EQ(config.getNumBands(), -1);
  EXPECT_EQ(config.getSizeBands(), -1);
  EXPECT_TRUE(config.getFieldsNames().empty());
  EXPECT_EQ(config.getVerbosity(), orvane::VERBOSITY_NONE);
  // The curve group exists before any setting is made, so an incomplete configuration still has
  // one.
  EXPECT_NE(config.getEcGroup(), nullptr);
}

// Known answer of the coefficient draws, from tests/cpp/er/make_known_answers.py (an independent
// implementation of the rule): A and B alternate on one minstd_rand seeded with 7.
TEST(RecordLinkageConfig, CoefficientsKnownAnswer)
{
  // 2 bands of 3 hashes need 6 permutations, each with one coefficient A and one B.
  const std::vector<uint64_t> expectedA = {0x6b3f6bb5ee23a71,  0x45db1c90aaf8aee, 0x306d0c6c88610b,
                                           0x10d37d7f19323931, 0x89ef181288f7b97, 0xb975826850b3e16};
  const std::vector<uint64_t> expectedB = {0x168bfa5f49ad84b0, 0x197ccba867c65414, 0x518248f92cc0558,
                                           0xd1e1b8d6be7d6f0,  0x59b16c9197636b2,  0x1b01887e9861900e};
  RecordLinkageConfig config = makeErConfig(2, 3);
  EXPECT_EQ(config.getMinHashA(), expectedA);
  EXPECT_EQ(config.getMinHashB(), expectedB);
  // A second call, and another object, draw the same values again.
  config.setNumBandsAndSizeBands(2, 3);
  // Equal results here mean the generator is seeded anew on each call; a generator that ran on
  // would give a second set of values.
  EXPECT_EQ(config.getMinHashA(), expectedA);
  EXPECT_EQ(makeErConfig(2, 3).getMinHashB(), expectedB);
}

TEST(RecordLinkageConfig, CoefficientsInRange)
{
  const RecordLinkageConfig config = makeErConfig(16, 32);
  ASSERT_EQ(config.getMinHashA().size(), 512u);
  ASSERT_EQ(config.getMinHashB().size(), 512u);
  // The draws lie below 2^61. A must be at least 1, while B has no lower check: in the usual
  // min-hash form a*x+b, a zero a would lose x.
  const uint64_t bound = uint64_t(1) << 61;
  // Collects every bit that is set in at least one of the 512 draws.
  uint64_t orA = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    EXPECT_GE(config.getMinHashA()[i], 1u);
    EXPECT_LT(config.getMinHashA()[i], bound);
    EXPECT_LT(config.getMinHashB()[i], bound);
    orA |= config.getMinHashA()[i];
  }
  // The draws reach the top bit of the 61-bit range.
  EXPECT_NE(orA & (uint64_t(1) << 60), 0u);
}

TEST(RecordLinkageConfig, NonPositiveBandingRefused)
{
  // Refused where it is set, naming the setting and the value; it used to fail only when a
  // manager was built.
  RecordLinkageConfig config = makeErConfig(2, 3);
  const std::vector<uint64_t> before = config.getMinHashA();
  // In the row with both values negative the message names num_bands, so the number of bands is
  // checked first.
  const struct
  {
    int bands, size;
    const char* text;
  } rows[] = {
      {0, 5, "set_num_bands_and_size_bands: num_bands is 0; give 1 band or more"},
      {-2, -3, "set_num_bands_and_size_bands: num_bands is -2; give 1 band or more"},
      {4, 0, "set_num_bands_and_size_bands: size_bands is 0; give 1 hash per band or more"},
  };
  for (const auto& row : rows) {
    // An exception of another type is not caught here and fails the test.
    try {
      config.setNumBandsAndSizeBands(row.bands, row.size);
      ADD_FAILURE() << row.bands << " x " << row.size << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), row.text);
    }
    // The old banding and coefficients must survive, so the values have to be checked before
    // anything is assigned or drawn.
    EXPECT_EQ(config.getNumBands(), 2);
    EXPECT_EQ(config.getSizeBands(), 3);
    EXPECT_EQ(config.getMinHashA(), before);
  }
}

TEST(RecordLinkageConfig, TooManyPermutationsRefused)
{
  RecordLinkageConfig config = makeErConfig(2, 3);
  const std::vector<uint64_t> before = config.getMinHashA();
  // 2^16 bands of 2^15 hashes make 2^31 permutations, one more than a 32-bit int can hold, so the
  // product must not be computed in int.
  EXPECT_THROW(config.setNumBandsAndSizeBands(1 << 16, 1 << 15), std::invalid_argument);
  EXPECT_EQ(config.getNumBands(), 2);
  EXPECT_EQ(config.getSizeBands(), 3);
  EXPECT_EQ(config.getMinHashA(), before);
}

TEST(RecordLinkageConfig, SetRecordsFields)
{
  RecordLinkageConfig config;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { config.setRecordsFields({}, ""); }),
            "set_records_fields: fields_names is an empty list; give the names of the records' fields");
  EXPECT_TRUE(config.getFieldsNames().empty());

  config.setRecordsFields({"first", "last"}, "last");
  EXPECT_EQ(config.getNameFieldName(), "last");

  // The new names stay, the name field does not.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              config.setRecordsFields({"a", "b"}, "middle");
            }),
            "set_records_fields: name_field_name 'middle' is not one of the 2 field names given; give one of them as "
            "the name field");
  EXPECT_EQ(config.getFieldsNames(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(config.getNameFieldName(), "last");

  // An empty name field gets no special treatment: it is refused here and accepted below, where ""
  // is one of the names.
  EXPECT_THROW(config.setRecordsFields({"a", "b"}, ""), std::runtime_error);
  config.setRecordsFields({"a", ""}, "");
  EXPECT_EQ(config.getNameFieldName(), "");
  // The lookup is case-sensitive, so "A" does not find "a".
  EXPECT_THROW(config.setRecordsFields({"a", "b"}, "A"), std::runtime_error);
}

TEST(RecordLinkageConfig, FullyInitializedNeedsFieldsAndBanding)
{
  RecordLinkageConfig config;
  // Banding alone does not complete the object; the field names are still needed.
  config.setNumBandsAndSizeBands(2, 2);
  EXPECT_FALSE(config.isFullyInitialized());
  config.setRecordsFields({"a"}, "a");
  EXPECT_TRUE(config.isFullyInitialized());
}

TEST(RecordLinkageConfig, SaveLoadRoundTripIgnoresVerbosity)
{
  RecordLinkageConfig saved = makeErConfig(4, 2);
  saved.setVerbosity(orvane::VERBOSITY_DETAILED);
  const std::string bytes = savedConfigBytes(saved);

  RecordLinkageConfig loaded;
  // Differs from the saved object's level, so a load that touched verbosity would show.
  loaded.setVerbosity(orvane::VERBOSITY_LOW);
  std::istringstream in(bytes);
  // load returns the number of bytes it read, here the whole body.
  EXPECT_EQ(loaded.load(in), std::streamoff(bytes.size()));
  EXPECT_EQ(loaded.getVerbosity(), orvane::VERBOSITY_LOW);
  EXPECT_TRUE(loaded == saved);
  EXPECT_EQ(loaded.getFieldsNames(), saved.getFieldsNames());
  EXPECT_EQ(loaded.getNameFieldName(), "first");
  EXPECT_EQ(loaded.getMinHashA(), saved.getMinHashA());
  EXPECT_EQ(savedConfigBytes(loaded), bytes);

  // The body layout: names, name field, banding, coefficients.
  ConfigBody body;
  // The names and name field keep ConfigBody's defaults, which therefore have to be those of
  // makeErConfig.
  body.numBands = 4;
  body.sizeBands = 2;
  body.a = saved.getMinHashA();
  body.b = saved.getMinHashB();
  EXPECT_EQ(body.bytes(), bytes);
}

TEST(RecordLinkageConfig, Equality)
{
  const RecordLinkageConfig base = makeErConfig(2, 3);
  RecordLinkageConfig other = base;
  other.setVerbosity(orvane::VERBOSITY_EXTRA_DETAILED);
  EXPECT_TRUE(base == other);
  EXPECT_FALSE(base != other);

  RecordLinkageConfig names = base;
  names.setRecordsFields({"first", "last"}, "first");
  EXPECT_TRUE(base != names);
  RecordLinkageConfig nameField = base;
  nameField.setRecordsFields({"first", "last", "city"}, "city");
  EXPECT_TRUE(base != nameField);
  RecordLinkageConfig banding = base;
  // 3 x 2 and 2 x 3 both need 6 permutations from the same seed, so it is the banding itself that
  // must be compared.
  banding.setNumBandsAndSizeBands(3, 2);
  EXPECT_TRUE(base != banding);

  // A loaded body may carry coefficients of its own.
  ConfigBody body;
  body.numBands = 2;
  body.sizeBands = 3;
  body.a = base.getMinHashA();
  body.b = base.getMinHashB();
  EXPECT_TRUE(orvane::er::test::loadErConfig(body) == base);
  // Flips the lowest bit of the last B. load must keep the coefficients it reads, not draw them
  // again from the banding, and equality must compare them.
  body.b.back() ^= 1;
  EXPECT_TRUE(orvane::er::test::loadErConfig(body) != base);
}

TEST(RecordLinkageConfig, CopyAndAssignmentAreIndependent)
{
  RecordLinkageConfig a = makeErConfig(2, 3);
  RecordLinkageConfig b;
  b = a;
  EXPECT_TRUE(a == b);
  // Each object has a group of its own; a copied pointer would tie the two lifetimes together.
  EXPECT_NE(a.getEcGroup(), b.getEcGroup());
  a.setNumBandsAndSizeBands(1, 1);
  EXPECT_EQ(b.getNumBands(), 2);
  // Self-assignment must keep the contents, which an assignment that releases before it copies
  // would lose.
  b = b;
  EXPECT_TRUE(b == makeErConfig(2, 3));
}

TEST(RecordLinkageConfig, DebugPrint)
{
  const RecordLinkageConfig config = makeErConfig(4, 2);
  std::ostringstream none;
  config.debugPrint("t", orvane::VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  std::ostringstream out;
  config.debugPrint("t", orvane::VERBOSITY_LOW, out);
  EXPECT_EQ(out.str(), "RecordLinkageConfig t:\nnumber of bands: 4\nhashes per band: 2\n");
}

// Bodies come from the other party: every count is bounded and negative counts are refused,
// before anything is allocated; the object keeps its state.
TEST(RecordLinkageConfig, HostileBodiesRefused)
{
  struct Row
  {
    const char* name;
    std::string bytes;
  };
  std::vector<Row> rows;
  // A body that ends right after its name count, so the count is all that load has to judge.
  const auto withCount = [](int32_t namesCount) {
    std::ostringstream out;
    BinIoUtils::writeInt32(out, namesCount);
    return out.str();
  };
  rows.push_back({"negative name count", withCount(-1)});
  rows.push_back({"huge name count", withCount(1 << 30)});
  {
    ConfigBody body;
    body.names = {std::string(20000, 'x')};
    rows.push_back({"name too long", body.bytes()});
  }
  {
    ConfigBody body;
    std::string bytes = body.bytes();
    // The body ends with two lists, each a 4-byte count and one 8-byte coefficient. Going back 24
    // bytes reaches the count of A: in a body of 60 bytes, offset 36.
    const std::size_t aCountAt = bytes.size() - (4 + 8) - (4 + 8);
    const auto patch = [&](int32_t count) {
      std::string res = bytes;
      std::ostringstream c;
      BinIoUtils::writeInt32(c, count);
      res.replace(aCountAt, 4, c.str());
      return res;
    };
    rows.push_back({"negative coefficient count", patch(-5)});
    // The largest int32 count would ask for about 16 GiB of 8-byte coefficients.
    rows.push_back({"huge coefficient count", patch(0x7fffffff)});
    // Leaves 5 of the last coefficient's 8 bytes.
    rows.push_back({"truncated coefficients", bytes.substr(0, bytes.size() - 3)});
    rows.push_back({"truncated banding", bytes.substr(0, aCountAt - 2)});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts from a filled object, because a half-done load could go unnoticed on an empty one.
    RecordLinkageConfig config = makeErConfig(2, 3);
    const std::string before = savedConfigBytes(config);
    std::istringstream in(row.bytes);
    EXPECT_THROW(config.load(in), std::runtime_error);
    EXPECT_EQ(savedConfigBytes(config), before);
  }
}
