// Saving and loading the encrypted anti-money-laundering model: equal models with and without
// risks, and loads of damaged or crafted bodies that must fail cleanly and change nothing.

#include "AmlTestUtils.h"
#include "ai/aml/AmlLayouts.h"
#include "ai/model/ModelLoaders.h"
#include "common/ErrorText.h"
#include "common/SavedForms.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>

namespace orvane::test {
namespace {

// The transfers of the models saved here: 16 accounts, two sources.
const std::string AML_SAVED_CSV = "2,5,30\n2,9,12\n7,1,4\n";
constexpr int AML_SAVED_ACCOUNTS = 16;

class AmlPersistenceTest : public ::testing::Test
{
protected:
  // 64 slots: tiles [8, 8, 1], so 16 accounts take two chunks.
  const std::shared_ptr<HeContext> he = testMockup(64, 6);
  const std::shared_ptr<AmlPlain> plain = makeAmlPlain(amlHyperParams(0.4, 3, AML_SAVED_ACCOUNTS), AML_SAVED_CSV);

  DoubleTensor input() const
  {
    DoubleTensor r({1, AML_SAVED_ACCOUNTS, 1});
    for (int i = 0; i < AML_SAVED_ACCOUNTS; ++i)
      r.at(0, i, 0) = 0.03 * i + 0.1;
    return r;
  }

  std::shared_ptr<Aml> model(bool fitted) const
  {
    auto m = makeAml(*he, *plain);
    if (fitted)
      m->fit(amlEncrypt(*m, input()));
    return m;
  }

  static std::string saved(const Aml& m)
  {
    std::ostringstream out;
    m.save(out);
    return out.str();
  }

  // load loads bytes into a fresh model on the context.
  std::shared_ptr<Aml> load(const std::string& bytes) const
  {
    auto res = std::make_shared<Aml>(*he);
    std::istringstream in(bytes);
    res->load(in);
    return res;
  }

  // amlStart returns the offset of the model's own fields in a model saved without risks: before
  // the five layouts, the risks flag, the transfers (per source its ID and count, 8 bytes per
  // transfer) and delta, iterations, accounts and the source count.
  static std::size_t amlStart(const std::string& bytes, const Aml& m)
  {
    const AmlLayouts layouts = AmlLayouts::build(m.getNumAccounts(), m.getHeContext().slotCount());
    std::ostringstream shapes;
    for (const TTShape* shape : {&layouts.risksInput, &layouts.evenIterMatrix, &layouts.oddIterMatrix,
                                 &layouts.evenIterPart, &layouts.oddIterPart})
      shape->save(shapes);
    std::size_t transfers = 0;
    for (const auto& [source, destinations] : m.getTransactions())
      transfers += 8 + 8 * destinations.size();
    return bytes.size() - shapes.str().size() - 1 - transfers - 20;
  }
};

// Returns bytes with a 32-bit value written at offset.
std::string withInt32(std::string bytes, std::size_t offset, int32_t value)
{
  std::memcpy(&bytes[offset], &value, sizeof(value));
  return bytes;
}

std::string withDouble(std::string bytes, std::size_t offset, double value)
{
  std::memcpy(&bytes[offset], &value, sizeof(value));
  return bytes;
}

TEST_F(AmlPersistenceTest, RoundTripWithAndWithoutRisks)
{
  for (bool fitted : {false, true}) {
    SCOPED_TRACE(fitted ? "with risks" : "without risks");
    const auto original = model(fitted);
    const std::string bytes = saved(*original);
    std::istringstream in(bytes);
    const auto loaded = std::dynamic_pointer_cast<Aml>(loadHeModel(*he, in));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->getDelta(), 0.4);
    EXPECT_EQ(loaded->getNumIterations(), 3);
    EXPECT_EQ(loaded->getNumAccounts(), AML_SAVED_ACCOUNTS);
    EXPECT_EQ(loaded->getTransactions(), plain->getTransactions());
    EXPECT_EQ(loaded->isFitted(), fitted);
    EXPECT_EQ(saved(*loaded), bytes);
    if (fitted) {
      EXPECT_EQ(amlDecryptedRisks(*loaded).getFlattened(), amlDecryptedRisks(*original).getFlattened());
      EXPECT_EQ(loaded->getUsedTiles(), original->getUsedTiles());
    }
    // A loaded model trains on its own inputs.
    loaded->fit(amlEncrypt(*loaded, input()));
    EXPECT_LT(amlMaxDiff(amlDecryptedRisks(*loaded), amlPlainFit(*plain, input())), 1e-12);
  }
}

TEST_F(AmlPersistenceTest, CraftedBodiesAreRefusedAndChangeNothing)
{
  const auto original = model(false);
  // The rows are contents of saved forms, sealed with their check value to load.
  const std::string bytes = savedContent(saved(*original));
  const std::size_t start = amlStart(bytes, *original);
  // The layout: delta at start, then iterations, accounts, source count (2), source 2 with two
  // destinations (5: 30, 9: 12), source 7 with one (1: 4).
  std::istringstream sourceCount(bytes.substr(start + 16, 4));
  ASSERT_EQ(BinIoUtils::readInt32(sourceCount), 2);
  const std::size_t source0 = start + 20;
  const std::size_t count0 = source0 + 4;
  const std::size_t dest0 = count0 + 4;
  const std::size_t amount0 = dest0 + 4;
  const std::size_t dest1 = amount0 + 4;
  const std::size_t source1 = dest1 + 8;
  const std::string txMsg = "Anti-money laundering: invalid transfer. Source account ID: ";
  const std::string pre = "Aml.load: ";
  const double nan = std::numeric_limits<double>::quiet_NaN();

  struct Row
  {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"negative amount", withInt32(bytes, amount0, -3), txMsg + "2. Destination account ID: 5. Amount: -3"},
      {"destination equal to the account count", withInt32(bytes, dest1, AML_SAVED_ACCOUNTS),
       txMsg + "2. Destination account ID: 16. Amount: 12"},
      {"delta 1.5", withDouble(bytes, start, 1.5), pre + "delta 1.500000 is outside [0,1]"},
      {"delta NaN", withDouble(bytes, start, nan), pre + "delta nan is outside [0,1]"},
      {"negative iterations", withInt32(bytes, start + 8, -1),
       pre + "the number of iterations -1 is outside [0, 100000]"},
      {"too many iterations", withInt32(bytes, start + 8, 100001),
       pre + "the number of iterations 100001 is outside [0, 100000]"},
      {"no accounts", withInt32(bytes, start + 12, 0), pre + "the number of accounts 0 is below 1"},
      {"more accounts than the layouts", withInt32(bytes, start + 12, 17),
       pre + "the saved layouts are not those of 17 accounts and 64 slots"},
      {"more sources than accounts", withInt32(bytes, start + 16, 17),
       pre + "the number of source accounts 17 is outside [0, 16]"},
      {"a huge source count", withInt32(bytes, start + 16, std::numeric_limits<int32_t>::max()),
       pre + "the number of source accounts 2147483647 is outside [0, 16]"},
      {"a negative source count", withInt32(bytes, start + 16, -1),
       pre + "the number of source accounts -1 is outside [0, 16]"},
      {"a huge destination count", withInt32(bytes, count0, std::numeric_limits<int32_t>::max()),
       pre + "source account 2 has 2147483647 destinations, outside [1, 16]"},
      {"no destinations", withInt32(bytes, count0, 0), pre + "source account 2 has 0 destinations, outside [1, 16]"},
      {"sources out of order", withInt32(bytes, source1, 2),
       pre + "source account 2 does not follow 2 in ascending order"},
      {"destinations out of order", withInt32(bytes, dest1, 5),
       pre + "destination account 5 of source account 2 does not follow 5 in ascending order"},
      {"a negative source", withInt32(bytes, source0, -1), txMsg + "-1. Destination account ID: 5. Amount: 30"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto target = std::make_shared<Aml>(*he);
    std::istringstream in(sealedForm(row.bytes));
    EXPECT_EQ(errorOf([&] { target->load(in); }), row.error);
    // Nothing changed: the model is not initialised and holds the defaults.
    EXPECT_FALSE(target->isInitialized());
    EXPECT_EQ(target->getNumAccounts(), 0);
    EXPECT_TRUE(target->getTransactions().empty());
    EXPECT_FALSE(target->isFitted());
  }
  // The transfer refusal is the plain model's std::invalid_argument.
  EXPECT_THROW(load(sealedForm(rows[0].bytes)), std::invalid_argument);
}

TEST_F(AmlPersistenceTest, SavedRisksOfAnotherLayoutOrContextAreRefused)
{
  const auto original = model(true);
  const std::string bytes = savedContent(saved(*original));
  ContentStream risksOut;
  original->getRisks()->save(risksOut);
  const std::string risks = risksOut.str();
  const std::size_t at = bytes.find(risks);
  ASSERT_NE(at, std::string::npos);
  // spliced returns the saved model with other risks in place of its own.
  const auto spliced = [&](const CTileTensor& other) {
    ContentStream out;
    other.save(out);
    return sealedForm(bytes.substr(0, at) + out.str() + bytes.substr(at + risks.size()));
  };
  EXPECT_EQ(saved(*load(spliced(*original->getRisks()))), saved(*original));

  TTShape twoRows({8, 8, 1});
  twoRows.setOriginalSizes({2, AML_SAVED_ACCOUNTS, 1});
  CTileTensor wrong(*he);
  TTEncoder(*he).encodeEncrypt(wrong, twoRows, DoubleTensor({2, AML_SAVED_ACCOUNTS, 1}), 3);
  auto target = std::make_shared<Aml>(*he);
  std::istringstream in(spliced(wrong));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { target->load(in); }),
            "Aml.load: the saved risks are not a row or column of 16 accounts");
  EXPECT_FALSE(target->isInitialized());
  EXPECT_FALSE(target->isFitted());

  const auto other = testMockup(64, 6);
  CTileTensor foreign(*other);
  TTEncoder(*other).encodeEncrypt(foreign, original->getRisks()->getShape(), amlDecryptedRisks(*original), 3);
  EXPECT_THROW(load(spliced(foreign)), std::runtime_error);
}

TEST_F(AmlPersistenceTest, EveryTruncationIsRefused)
{
  for (bool fitted : {false, true}) {
    SCOPED_TRACE(fitted ? "with risks" : "without risks");
    const std::string bytes = saved(*model(fitted));
    // Every length without risks; with them, a spread of lengths through the tiles and every
    // length of the model's own fields after them.
    const std::size_t tail = 2000;
    for (std::size_t len = 0; len < bytes.size(); ++len) {
      if (fitted && len % 53 != 0 && len + tail < bytes.size())
        continue;
      auto target = std::make_shared<Aml>(*he);
      std::istringstream in(bytes.substr(0, len));
      EXPECT_THROW(target->load(in), std::exception) << "length " << len;
      EXPECT_FALSE(target->isFitted());
    }
  }
}

TEST_F(AmlPersistenceTest, OtherContextsAndModelsWithoutContext)
{
  const auto original = model(true);
  const std::string bytes = saved(*original);
  // A model on another context refuses the saved model (the context ids differ).
  const auto other = testMockup(64, 6);
  Aml onOther(*other);
  std::istringstream in(bytes);
  EXPECT_THROW(onOther.load(in), std::runtime_error);
  EXPECT_FALSE(onOther.isInitialized());
  // Inputs of another context are refused before any work.
  const auto otherModel = makeAml(*other, *plain);
  const EncryptedData foreign = amlEncrypt(*otherModel, input());
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { original->fit(foreign); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");
  // A model without context refuses to load.
  Aml detached;
  std::istringstream again(bytes);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { detached.load(again); }).rfind("Aml has no HE context", 0), 0u);
  EXPECT_FALSE(detached.isInitialized());
}

} // namespace
} // namespace orvane::test
