/*
 * Checks Field, a column of encrypted tiles, on the mockup backend: what its constructors refuse,
 * which slots a comparison marks and at what depth, how products and sums change the tiles, and
 * how saving and loading carry tiles, type and mask. The tests encrypt small vectors with the
 * DbTestUtils helpers, run an operation and compare the decrypted slots exactly with plain
 * numbers. A second context supplies operands that must be refused as foreign. The load tests
 * unwrap and reseal saved bytes, so that a crafted content passes the check value and is refused
 * for what it holds.
 */
#include "DbTestUtils.h"
#include "common/SavedForms.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::db_test {
namespace {

// The result is the whole checked form, not just the field's content; pass it through savedContent
// before cutting it at content offsets.
std::string savedBytes(const Field& f)
{
  std::ostringstream out;
  f.save(out);
  return out.str();
}

// Loads into a field without tiles, so what the result holds comes from the bytes alone. An
// exception from load reaches the caller.
Field loadedField(const HeContext& he, const std::string& bytes)
{
  Field f(he);
  std::istringstream in(bytes);
  f.load(in);
  return f;
}

// Runs a table of constructor calls, each expected to throw std::invalid_argument with the given
// text. The two contexts have equal settings, so the foreign rows show that a context is told
// apart by object and not by its parameters.
TEST(FieldTest, ConstructorsRefuseInconsistentFields)
{
  auto he = dbMockup();
  auto other = dbMockup();
  const CTile t = dbEncrypt(*he, {1});
  const CTile foreign = dbEncrypt(*other, {1});
  struct Row
  {
    const char* name;
    // The lambdas capture the contexts and tiles by reference and run only in the loop below, so
    // those locals must outlive the table.
    std::function<void()> make;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"no tiles", [&] { Field(*he, std::vector<CTile>{}, nullptr, HYBRID_BITWISE); }, "at least one tile"},
      {"two NUM tiles",
       [&] {
         Field(*he, std::vector<CTile>{t, t}, nullptr, NUM);
       },
       "holds one tile"},
      {"unknown type", [&] { Field(*he, t, nullptr, static_cast<FieldType>(7)); },
       "Field: the field type 7 is not a FieldType"},
      {"foreign tile", [&] { Field(*he, foreign, nullptr, NUM); },
       "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one with "
       "the context of the other)"},
      {"foreign mask", [&] { Field(*he, t, std::make_shared<Field>(*other, foreign, nullptr, MASK), NUM); },
       "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one with "
       "the context of the other)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expectError<std::invalid_argument>(row.make, row.text);
  }
  // Only the constructor taking just a context gives a field without tiles; it is the usual target
  // of a load. The tile list given explicitly as empty is refused above.
  const Field empty(*he);
  EXPECT_EQ(empty.getType(), NUM);
  EXPECT_TRUE(empty.getTiles().empty());
  EXPECT_FALSE(empty.getMask());
}

// Compares every slot with the plain result of holds(), for each comparison type and for a
// positive and a negative value.
TEST(FieldTest, ComparisonsOfFourBitIntegers)
{
  // Slots hold 5, -2, 3, 9 (compares as -7), -8, 7, 0, -1; v = 3 and v = -2 complemented.
  auto he = dbMockup();
  const std::vector<int> xs = {5, -2, 3, 9, -8, 7, 0, -1};
  const Field x = bitwiseField(*he, xs, 4);
  for (int v : {3, -2}) {
    // With the inverse flag set, createIndicator expects the compare value with its bits
    // complemented. bitwiseField keeps the low 4 bits: ~3 gives 1100 and ~(-2) gives 0001.
    const Field value = bitwiseField(*he, std::vector<int>(8, ~v), 4);
    for (ComparisonType ct : allComparisons()) {
      const std::vector<double> got = dbDecrypt(x.createIndicator(value, true, ct, false).getTiles().at(0));
      for (int s = 0; s < 8; ++s) {
        // Four bits hold -8 to 7, so a larger input is read as its two's complement value: 9 is
        // 1001, which is 9 - 16 = -7. The expected result must use that value, or 9 > 3 would
        // wrongly be expected to hold.
        const int asSigned = xs[s] > 7 ? xs[s] - 16 : xs[s];
        EXPECT_EQ(got[s], holds(asSigned, ct, v) ? 1 : 0) << ctName(ct) << " v " << v << " x " << xs[s];
      }
    }
  }
  // Equality with the plain encoding of v.
  const Field plain = bitwiseField(*he, std::vector<int>(8, 3), 4);
  // Here the value is encoded as it is, 3 as 0011, so the inverse flag is false. Only slot 2 holds
  // 3.
  const Field eq = x.createIndicator(plain, false, IS_EQUAL, false);
  EXPECT_EQ(eq.getType(), INDICATORS);
  EXPECT_EQ(dbDecrypt(eq.getTiles().at(0)), std::vector<double>({0, 0, 1, 0, 0, 0, 0, 0}));
}

// Ties three sources together: the rule in comparisonLevels, the table in leastComparisonDepth and
// a real run. A change to the comparison circuit that alters its depth must change the first two
// as well.
TEST(FieldTest, ComparisonLevelsAreTheLeastWorkingDepth)
{
  // For every width from 1 to 64 and every comparison (equality in both forms): the comparison
  // runs on a mockup of comparisonLevels levels, fails on one level less, and the rule agrees with
  // the depth measured once by hand.
  std::vector<std::shared_ptr<HeContext>> mockups(9);
  // The index is the depth. Entry 0 stays null, and 8 is the greatest depth needed, by an order
  // comparison of 34 to 64 bits.
  for (int depth = 1; depth < 9; ++depth)
    mockups[depth] = dbMockup(8, depth);
  for (int n = 1; n <= 64; ++n) {
    for (ComparisonType ct : allComparisons()) {
      for (bool inverse : {true, false}) {
        // The uncomplemented form is tried for equality only; the order comparisons run with the
        // inverse flag set.
        if (ct != IS_EQUAL && !inverse)
          continue;
        SCOPED_TRACE(std::to_string(n) + " bits, " + ctName(ct) + (inverse ? "" : " (plain form)"));
        const int levels = Field::comparisonLevels(n, ct);
        // ASSERT rather than EXPECT, because levels is used as an index just below: a wrong value
        // such as -1 or 9 would read outside mockups. For 9 bits both sides give 5, for equality
        // and for order; for 10 bits equality stays at 5 and order needs 6.
        ASSERT_EQ(levels, leastComparisonDepth(n, ct));
        // Encrypts its operands anew in the context it is given, since tiles of another context
        // would be refused and hide the depth failure. Only whether the call throws matters, so
        // both operands can share the same bits.
        const auto compare = [&](const HeContext& he) {
          const std::vector<CTile> bits(n, dbEncrypt(he, {0, 1, 1}));
          const Field x(he, bits, nullptr, HYBRID_BITWISE);
          const Field v(he, bits, nullptr, HYBRID_BITWISE);
          return x.createIndicator(v, inverse, ct, false);
        };
        EXPECT_NO_THROW(compare(*mockups[levels]));
        // With one level there is no shallower mockup to try: entry 0 is null. This happens for
        // equality on 1 bit.
        if (levels > 1) {
          EXPECT_ANY_THROW(compare(*mockups[levels - 1]));
        }
      }
    }
  }
  EXPECT_THROW(Field::comparisonLevels(0, IS_EQUAL), std::invalid_argument);
}

// Covers what createIndicator refuses: mixed field types, two fields that are not bitwise, unequal
// widths, a foreign operand, an unknown comparison type and a mask request without a mask.
TEST(FieldTest, ComparisonRefusals)
{
  auto he = dbMockup();
  auto other = dbMockup();
  const Field bits = bitwiseField(*he, {1}, 4);
  const Field num(*he, dbEncrypt(*he, {1}), nullptr, NUM);
  expectAssert([&] { bits.createIndicator(num, true, IS_EQUAL, false); },
               "fieldToCompare.isBitWise() == this->isBitWise()", "Incompatable Field types.");
  expectAssert([&] { num.createIndicator(bits, true, IS_EQUAL, false); },
               "fieldToCompare.isBitWise() == this->isBitWise()", "Incompatable Field types.");
  // Both fields are NUM, so the check for equal types passes and the second assertion is the one
  // that fails.
  expectAssert([&] { num.createIndicator(num, true, IS_EQUAL, false); }, "this->isBitWise() != false",
               "Only hybrid-bitwise comparison is supported.");
  expectError<std::invalid_argument>([&] { bits.createIndicator(bitwiseField(*he, {1}, 3), true, IS_GREATER, false); },
                                     "the compared field has 4 bits and the compare value 3");
  expectError<std::invalid_argument>([&] { bits.createIndicator(bitwiseField(*other, {1}, 4), true, IS_EQUAL, false); },
                                     "operand belongs to another context: make both with the same HeContext object "
                                     "(encrypt or encode the one with the context of the other)");
  // The field is compared with itself, so width, type and context agree and the comparison type is
  // the only thing left to refuse.
  expectError<std::invalid_argument>([&] { bits.createIndicator(bits, true, static_cast<ComparisonType>(9), false); },
                                     "Unknown comparison type");
  // The last argument asks for the result to be masked, but bits was built without a mask.
  expectError<std::logic_error>([&] { bits.createIndicator(bits, true, IS_EQUAL, true); }, "no mask");
}

// Compares with and without the mask, as a zero in an unused slot is indistinguishable from a real
// value 0.
TEST(FieldTest, MaskZeroesThePadding)
{
  // The padding slots hold 0, which satisfies x <= 3.
  auto he = dbMockup();
  auto mask = std::make_shared<Field>(*he, dbEncrypt(*he, {1, 1, 1}), nullptr, MASK);
  const Field x = bitwiseField(*he, {1, 5, 2, 0, 0, 0, 0, 0}, 4, mask);
  const Field value = bitwiseField(*he, std::vector<int>(8, ~3), 4);
  const Field masked = x.createIndicator(value, true, IS_SMALLER_EQUAL, true);
  EXPECT_EQ(dbDecrypt(masked.getTiles().at(0)), std::vector<double>({1, 0, 1, 0, 0, 0, 0, 0}));
  // Compares pointers: the indicator field shares the mask object of its source instead of holding
  // a copy.
  EXPECT_EQ(masked.getMask(), mask);
  // Without the mask the five padding slots count as matches, so a sum of the indicators would
  // give 7 instead of 2.
  const Field unmasked = x.createIndicator(value, true, IS_SMALLER_EQUAL, false);
  EXPECT_EQ(dbDecrypt(unmasked.getTiles().at(0)), std::vector<double>({1, 0, 1, 1, 1, 1, 1, 1}));
}

// Later steps reuse f as their source, so in-place operations run on copies of it.
TEST(FieldTest, ProductsAndSums)
{
  auto he = dbMockup();
  const std::vector<double> a = {1, 2, 3, 4, 5, 6, 7, 8};
  const Field ind(*he, dbEncrypt(*he, {1, 0, 1, 0, 1, 0, 1, 0}), nullptr, INDICATORS);
  Field f(*he, dbEncrypt(*he, a), nullptr, NUM);

  // Despite its name this call returns a new field and leaves the one it is called on as it was.
  const Field masked = f.multByIndicatorsAndMutate(ind);
  EXPECT_EQ(dbDecrypt(masked.getTiles()[0]), std::vector<double>({1, 0, 3, 0, 5, 0, 7, 0}));
  EXPECT_EQ(dbDecrypt(f.getTiles()[0]), a) << "the source stays unchanged";

  Field sq(f);
  // The operand is the field itself, which must work although the tile is read and written in one
  // call; the result is the square.
  sq.multByIndicator(sq);
  EXPECT_EQ(dbDecrypt(sq.getTiles()[0]), std::vector<double>({1, 4, 9, 16, 25, 36, 49, 64}));

  Field sum(f);
  sum.sumWithOtherField(masked);
  sum.innerSum();
  // The slots of f add up to 36 and those of masked to 1 + 3 + 5 + 7 = 16, so after innerSum each
  // of the 8 slots holds 52.
  EXPECT_EQ(dbDecrypt(sum.getTiles()[0]), std::vector<double>(8, 36 + 16));

  Field prod(f);
  prod.multWithOtherField(prod);
  prod.multWithOtherCipher(dbEncrypt(*he, std::vector<double>(8, 2)));
  prod.multByScalar(0.5);
  // The factors 2 and 0.5 cancel out, which leaves the square that sq holds.
  EXPECT_EQ(dbDecrypt(prod.getTiles()[0]), dbDecrypt(sq.getTiles()[0]));

  // A bitwise field: only bit 0 is scaled; multByIndicator scales every bit.
  Field bits = bitwiseField(*he, {3, 3}, 2);
  // The value 3 has both bits set, so tiles 0 and 1 start with 1 in slot 0; afterwards they hold 5
  // and 1.
  bits.multByScalar(5);
  EXPECT_EQ(dbDecrypt(bits.getTiles()[0])[0], 5);
  EXPECT_EQ(dbDecrypt(bits.getTiles()[1])[0], 1);
  // The indicator is 0 in slot 1, so a 0 there in tile 1 shows that the product reached beyond the
  // first tile.
  bits.multByIndicator(ind);
  EXPECT_EQ(dbDecrypt(bits.getTiles()[1])[1], 0);

  // The mask multiplies every tile.
  Field withMask = bitwiseField(*he, {3, 3, 3}, 2, std::make_shared<Field>(*he, dbEncrypt(*he, {1, 1}), nullptr, MASK));
  withMask.multWithMaskInplace();
  EXPECT_EQ(dbDecrypt(withMask.getTiles()[1]), std::vector<double>({1, 1, 0, 0, 0, 0, 0, 0}));
  expectError<std::logic_error>([&] { Field(f).multWithMaskInplace(); }, "has no mask");
}

// The operations change their field in place, so each row works on a temporary copy and the shared
// fields stay as they were. An exception of another type passes through errorOf and fails the
// test.
TEST(FieldTest, RefusalsAreStandardExceptions)
{
  // These used to be thrown as bare character strings, invisible to std::exception handlers.
  auto he = dbMockup();
  const Field bits = bitwiseField(*he, {1}, 2);
  const Field num(*he, dbEncrypt(*he, {1}), nullptr, NUM);
  struct Row
  {
    const char* name;
    std::function<void()> op;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"sum mixed", [&] { Field(num).sumWithOtherField(bits); }, "Two values to sum have to have the same bit type!"},
      {"sum bitwise", [&] { Field(bits).sumWithOtherField(bits); }, "We currently do not support bitwise addition"},
      {"innerSum bitwise", [&] { Field(bits).innerSum(); }, "We currently do not support bitwise addition"},
      {"mult mixed", [&] { Field(bits).multWithOtherField(num); },
       "Two values to mult have to have the same bit type!"},
      {"mult bitwise", [&] { Field(bits).multWithOtherField(bits); },
       "We currently do not support bitwise multiplication"},
      {"mult cipher bitwise", [&] { Field(bits).multWithOtherCipher(num.getTiles()[0]); },
       "We currently do not support bitwise multiplication"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Compares the whole message, whereas expectError below looks only for a part of it.
    EXPECT_EQ(test::errorOf<std::runtime_error>(row.op), row.text);
  }
  // Operations on the first tile of a field without tiles.
  const std::vector<Row> empty = {
      {"sum", [&] { Field(*he).sumWithOtherField(num); }, "no tiles"},
      {"innerSum", [&] { Field(*he).innerSum(); }, "no tiles"},
      {"mult", [&] { Field(*he).multWithOtherField(num); }, "no tiles"},
      {"mult cipher", [&] { Field(*he).multWithOtherCipher(num.getTiles()[0]); }, "no tiles"},
      {"scalar", [&] { Field(*he).multByScalar(2); }, "no tiles"},
  };
  for (const Row& row : empty) {
    SCOPED_TRACE(row.name);
    expectError<std::logic_error>(row.op, row.text);
  }
  // Here the field has a tile and the argument has none, so the refusal is std::invalid_argument
  // with a message that names the indicator.
  expectError<std::invalid_argument>([&] { Field(num).multByIndicator(Field(*he)); }, "the indicator has no tiles");
}

// Covers three shapes of the saved form: several tiles without a mask, one tile with a mask, and
// no tiles at all.
TEST(FieldTest, BareFormRoundTrip)
{
  auto he = dbMockup();
  const Field noMask = bitwiseField(*he, {5, -3}, 4);
  const std::string bytes = savedBytes(noMask);
  // The last byte is a flag that is 1 when there is no mask; 0 means that the mask follows as a
  // nested field.
  EXPECT_EQ(test::savedContent(bytes).back(), 1) << "the no-mask flag ends the content";
  const Field back = loadedField(*he, bytes);
  EXPECT_EQ(back.getType(), HYBRID_BITWISE);
  EXPECT_FALSE(back.getMask());
  ASSERT_EQ(back.getTiles().size(), 4U);
  for (int b = 0; b < 4; ++b)
    EXPECT_EQ(dbDecrypt(back.getTiles()[b]), dbDecrypt(noMask.getTiles()[b]));
  // Saving the loaded field again must give the same bytes, which also covers state that the
  // getters above do not show.
  EXPECT_EQ(savedBytes(back), bytes);

  auto mask = std::make_shared<Field>(*he, dbEncrypt(*he, {1, 1}), nullptr, MASK);
  const Field withMask(*he, dbEncrypt(*he, {2.5, -1}), mask, NUM);
  const Field back2 = loadedField(*he, savedBytes(withMask));
  ASSERT_TRUE(back2.getMask());
  EXPECT_EQ(back2.getMask()->getType(), MASK);
  EXPECT_EQ(dbDecrypt(back2.getMask()->getTiles()[0]), dbDecrypt(mask->getTiles()[0]));
  EXPECT_EQ(dbDecrypt(back2.getTiles()[0]), dbDecrypt(withMask.getTiles()[0]));

  // A never-loaded field saves as 0 tiles, type NUM, no mask: 8 + 4 + 1 bytes of content.
  const std::string emptyBytes = savedBytes(Field(*he));
  EXPECT_EQ(test::savedContent(emptyBytes).size(), 13U);
  EXPECT_EQ(loadedField(*he, emptyBytes).getType(), NUM);
}

// The target starts with 6 tiles, another type and a mask, so anything left over from before the
// load would show in the tile count, the type or the mask.
TEST(FieldTest, LoadReplacesTheField)
{
  // Loading used to append tiles and keep an old mask.
  auto he = dbMockup();
  auto mask = std::make_shared<Field>(*he, dbEncrypt(*he, {1}), nullptr, MASK);
  Field target = bitwiseField(*he, {1}, 6, mask);
  const Field src(*he, dbEncrypt(*he, {7}), nullptr, NUM);
  std::istringstream in(savedBytes(src));
  target.load(in);
  EXPECT_EQ(target.getTiles().size(), 1U);
  EXPECT_EQ(target.getType(), NUM);
  EXPECT_FALSE(target.getMask());
  EXPECT_EQ(dbDecrypt(target.getTiles()[0])[0], 7);
}

// Each crafted content has one defect and is otherwise well formed up to that point, so the
// expected text identifies the check that refused it.
TEST(FieldTest, LoadRefusesCraftedBytes)
{
  auto he = dbMockup();
  auto other = dbMockup();
  const Field tile(*he, dbEncrypt(*he, {1}), nullptr, MASK);
  // The rows are contents of saved forms, sealed with their check value to load.
  const std::string maskBytes = test::savedContent(savedBytes(tile));
  // Cuts out the tile alone: the content starts with the 8-byte tile count and ends with the
  // 4-byte type and the 1-byte mask flag, 5 bytes together.
  const std::string tileBytes = maskBytes.substr(8, maskBytes.size() - 8 - 5);

  // A mask with a mask of its own, nested deeper and deeper.
  std::ostringstream nested;
  // Each round writes one tile, the type MASK and the flag false, which announces that another
  // field follows as the mask. The second round is already a mask with a mask, so the loader must
  // stop there instead of recursing to the end.
  for (int level = 0; level < 3; ++level) {
    BinIoUtils::writeSizeT(nested, 1);
    nested << tileBytes;
    BinIoUtils::writeInt32(nested, MASK);
    BinIoUtils::writeBool(nested, false);
  }
  nested << maskBytes;
  std::ostringstream tooMany;
  // Only the count is written, one above the limit, so the refusal has to come from the count
  // itself.
  BinIoUtils::writeSizeT(tooMany, Field::MAX_LOADED_TILES + 1);
  std::ostringstream badType;
  BinIoUtils::writeSizeT(badType, 1);
  badType << tileBytes;
  BinIoUtils::writeInt32(badType, 4);
  BinIoUtils::writeBool(badType, true);
  std::ostringstream twoNumTiles;
  BinIoUtils::writeSizeT(twoNumTiles, 2);
  twoNumTiles << tileBytes << tileBytes;
  // Two tiles are fine for a bitwise field; it is the type NUM, read after the tiles, that makes
  // them wrong.
  BinIoUtils::writeInt32(twoNumTiles, NUM);
  BinIoUtils::writeBool(twoNumTiles, true);

  struct Row
  {
    const char* name;
    std::string bytes;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"mask of a mask", nested.str(), "a mask cannot carry a mask of its own"},
      {"too many tiles", tooMany.str(), "The loaded value ("},
      {"unknown type", badType.str(), "unknown field type 4"},
      {"two NUM tiles", twoNumTiles.str(), "holds one tile, not 2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts with 2 tiles so that a load that stored partial results before failing would be
    // noticed.
    Field f = bitwiseField(*he, {1}, 2);
    expectError<std::runtime_error>(
        [&] {
          // Sealing gives the crafted content a matching check value; without it the load would
          // fail before reaching the check under test.
          std::istringstream in(test::sealedForm(row.bytes));
          f.load(in);
        },
        row.text);
    EXPECT_EQ(f.getTiles().size(), 2U) << "a failed load leaves the field unchanged";
  }

  // Every truncation of a saved field with a mask is refused.
  auto m = std::make_shared<Field>(*he, dbEncrypt(*he, {1}), nullptr, MASK);
  const std::string full = savedBytes(bitwiseField(*he, {3}, 2, m));
  // Cuts the sealed form itself, without resealing, at each length from 0 to one byte short of the
  // full size.
  for (std::size_t len = 0; len < full.size(); ++len) {
    Field f(*he);
    std::istringstream in(full.substr(0, len));
    EXPECT_THROW(f.load(in), std::exception) << "length " << len;
    EXPECT_TRUE(f.getTiles().empty()) << "length " << len;
  }

  // Tiles of another context.
  Field f(*other);
  // The content is valid and loads in he; only the context of the receiving field differs.
  expectError<std::runtime_error>(
      [&] {
        std::istringstream in(test::sealedForm(maskBytes));
        f.load(in);
      },
      "mismatching contexts");
}

// Checks that a file holds exactly the bytes that save writes to a stream, with nothing before or
// after them.
TEST(FieldTest, FilesHoldTheBareForm)
{
  auto he = dbMockup();
  const std::string dir = getTestsOutputDir();
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/field_test.bin";
  auto mask = std::make_shared<Field>(*he, dbEncrypt(*he, {1, 1}), nullptr, MASK);
  const Field f = bitwiseField(*he, {2, -1}, 3, mask);
  const std::streamoff written = f.saveToFile(path);
  std::ifstream in(path, std::ios::binary);
  const std::string fileBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(fileBytes, savedBytes(f));
  // saveToFile returns the number of bytes written, and loadFromFile below returns the same number
  // for the bytes read.
  EXPECT_EQ(written, static_cast<std::streamoff>(fileBytes.size()));
  Field back(*he);
  EXPECT_EQ(back.loadFromFile(path), written);
  EXPECT_EQ(savedBytes(back), fileBytes);
  expectError<std::runtime_error>([&] { back.loadFromFile(dir + "/no_such_field.bin"); }, "Failed to open file");
  std::filesystem::remove(path);
}

TEST(FieldTest, DebugPrintNamesEveryTile)
{
  auto he = dbMockup();
  std::ostringstream out;
  // A 2-bit field has two tiles, which are printed under the labels col 0 and col 1.
  bitwiseField(*he, {1}, 2).debugPrint(out);
  EXPECT_NE(out.str().find("col 0:"), std::string::npos);
  EXPECT_NE(out.str().find("col 1:"), std::string::npos);
}

} // namespace
} // namespace orvane::db_test
