/*
 * Holds encrypted tiles and combines them slot by slot: comparison into an indicator, products
 * with an indicator, mask, cipher or scalar, sums, and binary save and load. Constructors refuse
 * an unknown type, a wrong tile count or a foreign context. Comparisons go through the shared
 * SQLUtils object and hand the field's own mask on to their result. Sums and products with another
 * field or cipher work on the first tile alone, so bitwise fields are turned away from them.
 * Loading fills a temporary field through readBare and takes over its parts only at the end.
 */
#include "db/field/Field.h"

#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/AtomicFileWriter.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/CallName.h"
#include "hebase/utils/CheckedForm.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/Saveable.h"
#include "hebase/utils/SaveableHeader.h"
#include "math/functions/SQLUtils.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

const char* const bitwiseAdditionMessage = "We currently do not support bitwise addition";
const char* const bitwiseMultiplicationMessage = "We currently do not support bitwise multiplication";

// fieldCheckStream refuses a stream whose last read ran past the end of the data.
void fieldCheckStream(const std::istream& in)
{
  if (!in)
    throw std::runtime_error("Field.load: truncated input");
}

// fieldIndicatorTile returns the indicator's first tile for the operation op.
const CTile& fieldIndicatorTile(const Field& indicator, const HeContext& he, const char* op)
{
  // A field made with Field(he) has no tiles until it is loaded, and front() on an empty vector is
  // undefined.
  if (indicator.getTiles().empty())
    throw std::invalid_argument(CallName::of(std::string("Field::") + op) + ": the indicator has no tiles");
  requireSameContext(he, indicator.getHeContext());
  // The reference points into the indicator, so a caller that may change the indicator meanwhile
  // copies the tile first, as multByIndicator does.
  return indicator.getTiles().front();
}

} // namespace

Field::Field(const HeContext& heVal, const std::vector<CTile>& tilesVal, std::shared_ptr<const Field> maskVal,
             FieldType typeVal)
    : Field(heVal, std::vector<CTile>(tilesVal), std::move(maskVal), typeVal)
{}

// The constructors from a const vector and from a single tile delegate here, so the checks exist
// once. The tiles are moved in before validate runs, which therefore tests the members and not the
// arguments.
Field::Field(const HeContext& heVal, std::vector<CTile>&& tilesVal, std::shared_ptr<const Field> maskVal,
             FieldType typeVal)
    : he(&heVal), heOwner(heVal.getSharedOwner()), tiles(std::move(tilesVal)), type(typeVal),
      sqlUtils(std::make_shared<SQLUtils>(heVal)), mask(std::move(maskVal))
{
  validate();
  // validate lets zero tiles pass, so they are refused here; an unknown type is reported before
  // missing tiles.
  if (tiles.empty())
    throw std::invalid_argument("Field: a field needs at least one tile; give its tiles (one per bit for "
                                "HYBRID_BITWISE), or make an empty field with Field(he) to load into");
}

Field::Field(const HeContext& heVal, const CTile& tile, std::shared_ptr<const Field> maskVal, FieldType typeVal)
    : Field(heVal, std::vector<CTile>{tile}, std::move(maskVal), typeVal)
{}

// Skips validate, as there is no tile or mask to check; type keeps its in-class value until load
// sets it.
Field::Field(const HeContext& heVal)
    : he(&heVal), heOwner(heVal.getSharedOwner()), sqlUtils(std::make_shared<SQLUtils>(heVal))
{}

Field::Field(const Field& src) = default;
// Being noexcept lets a std::vector of fields move its elements when it grows instead of copying
// every tile.
Field::Field(Field&& src) noexcept = default;
Field& Field::operator=(const Field& src) = default;
Field& Field::operator=(Field&& src) noexcept = default;
Field::~Field() = default;

void Field::validate() const
{
  // An enum with a fixed underlying type can hold any 32-bit value, so a cast integer such as 7
  // can get this far.
  if (type != HYBRID_BITWISE && type != NUM && type != INDICATORS && type != MASK)
    throw std::invalid_argument("Field: the field type " + std::to_string(static_cast<int>(type)) +
                                " is not a FieldType; give HYBRID_BITWISE, NUM, INDICATORS or MASK");
  if (type != HYBRID_BITWISE && tiles.size() > 1)
    throw std::invalid_argument(std::string("Field: a ") + fieldTypeName(type) + " field holds one tile, not " +
                                std::to_string(tiles.size()) + "; only a HYBRID_BITWISE field holds one tile per bit");
  for (const CTile& t : tiles)
    requireSameContext(*he, t.getHeContext());
  if (mask)
    requireSameContext(*he, mask->getHeContext());
}

CTile& Field::firstTile(const char* op)
{
  if (tiles.empty())
    throw std::logic_error(CallName::of(std::string("Field::") + op) + ": the field has no tiles");
  return tiles.front();
}

// ------------------------------------------------------------------ comparison

void Field::checkComparable(const Field& fieldToCompare) const
{
  always_assert_msg(fieldToCompare.isBitWise() == this->isBitWise(), "Incompatable Field types.");
  always_assert_msg(this->isBitWise() != false, "Only hybrid-bitwise comparison is supported.");
  requireSameContext(*he, fieldToCompare.getHeContext());
  // Equal sizes with this side non-empty mean that the other side is non-empty too.
  if (tiles.empty() || tiles.size() != fieldToCompare.tiles.size())
    throw std::invalid_argument("Field.create_indicator: the compared field has " + std::to_string(tiles.size()) +
                                " bits and the compare value " + std::to_string(fieldToCompare.tiles.size()) +
                                "; both need the same number of bits, at least one");
}

int Field::comparisonLevels(int bits, ComparisonType ct)
{
  if (bits < 1)
    throw std::invalid_argument("Field.comparison_levels: the bit count " + std::to_string(bits) + " is below 1");
  // For 8 bits the product tree takes 3 levels and the squaring 1, giving 4; a single bit needs
  // only the squaring, 1.
  if (ct == IS_EQUAL)
    return MathUtils::ceilLog2(bits) + 1;
  // For 8 bits ceilLog2(7) is 3, giving 5. For 2 bits ceilLog2(1) is 0 and the max raises it to 1,
  // giving 3. One bit is handled apart, which also keeps ceilLog2 from being called with 0.
  return bits == 1 ? 2 : 2 + std::max(1, MathUtils::ceilLog2(bits - 1));
}

Field Field::createIndicator(const Field& fieldToCompare, bool inverseOpt, ComparisonType ct, bool multByMask) const
{
  checkComparable(fieldToCompare);
  // Tested before the comparison, so that a missing mask is reported without first spending the
  // homomorphic work.
  if (multByMask && (!mask || mask->tiles.empty()))
    throw std::logic_error("Field.create_indicator: the field has no mask to multiply by");
  // The order comparisons always take the complemented compare value; their most significant bit
  // is a two's-complement sign bit.
  CTile res = ct == IS_EQUAL ? sqlUtils->isEqual(tiles, fieldToCompare.tiles, inverseOpt)
                             : sqlUtils->bitwiseCompareOptimized(tiles, fieldToCompare.tiles, ct, true);
  if (multByMask)
    res.multiply(mask->tiles.front());
  // An initializer list would copy the tile, since its elements are const; push_back can move it.
  std::vector<CTile> resTiles;
  resTiles.push_back(std::move(res));
  return Field(*he, std::move(resTiles), mask, INDICATORS);
}

// ------------------------------------------------------------------ products and sums

Field Field::multByIndicatorsAndMutate(const Field& indicator) const
{
  const CTile& ind = fieldIndicatorTile(indicator, *he, "multByIndicatorsAndMutate");
  // The copy owns its tiles, so the reference ind stays unchanged during the loop even when the
  // indicator is this field.
  Field res(*this);
  for (CTile& t : res.tiles)
    t.multiply(ind);
  return res;
}

void Field::multByIndicator(const Field& indicator)
{
  // A copy: the indicator may be this field, whose first tile changes first.
  const CTile ind = fieldIndicatorTile(indicator, *he, "multByIndicator");
  for (CTile& t : tiles)
    t.multiply(ind);
}

void Field::multWithMaskInplace()
{
  // The pointer alone is not enough: a mask object made with Field(he) can exist without tiles.
  if (!mask || mask->tiles.empty())
    throw std::logic_error("Field.mult_with_mask_inplace: the field has no mask");
  for (CTile& t : tiles)
    t.multiply(mask->tiles.front());
}

void Field::updateMask(std::shared_ptr<const Field> newMask)
{
  // Checked before the assignment, so a refused mask leaves the old one in place.
  if (newMask)
    requireSameContext(*he, newMask->getHeContext());
  mask = std::move(newMask);
}

void Field::sumWithOtherField(const Field& other)
{
  if (isBitWise() != other.isBitWise())
    throw std::runtime_error("Two values to sum have to have the same bit type!");
  // Both fields have the same kind here, so testing one is enough. Adding bit tiles slot by slot
  // would not carry: 1 + 1 gives 2, which is no bit.
  if (isBitWise())
    throw std::runtime_error(bitwiseAdditionMessage);
  if (other.tiles.empty())
    throw std::invalid_argument("Field.sum_with_other_field: the other field has no tiles");
  firstTile("sumWithOtherField").add(other.tiles.front());
}

void Field::innerSum()
{
  if (isBitWise())
    throw std::runtime_error(bitwiseAdditionMessage);
  // The range is the whole slot count, so padding slots count too; multiply by the mask first if
  // they may hold anything but 0.
  firstTile("innerSum").innerSum(1, he->slotCount(), false);
}

void Field::multWithOtherField(const Field& other)
{
  if (isBitWise() != other.isBitWise())
    throw std::runtime_error("Two values to mult have to have the same bit type!");
  if (isBitWise())
    throw std::runtime_error(bitwiseMultiplicationMessage);
  if (other.tiles.empty())
    throw std::invalid_argument("Field.mult_with_other_field: the other field has no tiles");
  // A copy: other may be this field.
  const CTile factor = other.tiles.front();
  firstTile("multWithOtherField").multiply(factor);
}

void Field::multWithOtherCipher(const CTile& c)
{
  if (isBitWise())
    throw std::runtime_error(bitwiseMultiplicationMessage);
  firstTile("multWithOtherCipher").multiply(c);
}

void Field::multByScalar(double scalar) { firstTile("multByScalar").multiplyScalar(scalar); }

// ------------------------------------------------------------------ persistence

std::streamoff Field::save(std::ostream& out) const
{
  // The byte count is the difference of two stream positions, so out has to be a stream that
  // reports its position.
  const std::streamoff start = out.tellp();
  // One checked form over the whole field, its mask included.
  CheckedForm::write(out, [&](std::ostream& content) {
    // readBare reads in this same order: count, tiles, type, mask byte, mask. A change here needs
    // the same change there.
    BinIoUtils::writeSizeT(content, tiles.size());
    for (const CTile& t : tiles)
      t.save(content);
    BinIoUtils::writeInt32(content, type);
    // The flag is inverted: 1 says that no mask follows.
    BinIoUtils::writeBool(content, !mask);
    if (mask)
      mask->save(content);
  });
  return out.tellp() - start;
}

// Appends to out.tiles and leaves out.mask alone when the input has none, so out has to be a fresh
// field. On an exception out may be partly filled, which is why load passes a temporary.
void Field::readBare(std::istream& in, Field& out, bool isMask)
{
  const std::size_t n = BinIoUtils::readSizeT(in);
  fieldCheckStream(in);
  // A field's form names no class: the form of a saved object (a ciphertext, a model) starts with
  // a header where a field's count of tiles is, its magic number in the count's low four bytes.
  // It is refused naming what it holds and its loader, not as a count out of range.
  if (!isMask && (n & 0xFFFFFFFFU) == SaveableHeader::MAGIC_NUMBER) {
    // The eight bytes read as a count are already consumed, so the class name is read from
    // directly behind them.
    const std::string className = BinIoUtils::readString(in, SaveableHeader("", 0).maxClassNameLength);
    fieldCheckStream(in);
    throw std::runtime_error(SaveableHeader::describeUnexpectedClass("Field", className));
  }
  if (n > MAX_LOADED_TILES)
    throw std::runtime_error("The loaded value (" + std::to_string(n) + ") is larger than the specified maximum (" +
                             std::to_string(MAX_LOADED_TILES) + ").");
  // The count comes from the input, so the up-front reservation is capped: a count of 100000
  // reserves 64 places, and the vector grows further only as tiles are really read.
  out.tiles.reserve(std::min<std::size_t>(n, 64));
  for (std::size_t i = 0; i < n; ++i) {
    CTile t(*out.he);
    t.load(in);
    out.tiles.push_back(std::move(t));
  }
  const int32_t typeVal = BinIoUtils::readInt32(in);
  const bool noMask = BinIoUtils::readBool(in);
  // A failed stream stays failed, so one check covers both reads before their values are used.
  fieldCheckStream(in);
  // Compared as an integer before the cast, so that out.type only takes a declared value.
  if (typeVal < HYBRID_BITWISE || typeVal > MASK)
    throw std::runtime_error("Field.load: unknown field type " + std::to_string(typeVal));
  out.type = static_cast<FieldType>(typeVal);
  // The type stands behind the tiles in the input, so the tile count can be tested against it only
  // now. Zero tiles pass, so the form of an empty field can be read back.
  if (out.type != HYBRID_BITWISE && out.tiles.size() > 1)
    throw std::runtime_error("Field.load: a field of a type other than HYBRID_BITWISE holds one tile, not " +
                             std::to_string(out.tiles.size()));
  if (noMask)
    return;
  // A mask is one level deep: it carries no mask of its own.
  if (isMask)
    throw std::runtime_error("Field.load: a mask cannot carry a mask of its own");
  auto loadedMask = std::make_shared<Field>(*out.he);
  // Passing true limits the recursion to one level: a mask that announces another mask is refused
  // above.
  readBare(in, *loadedMask, true);
  out.mask = std::move(loadedMask);
}

std::streamoff Field::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  Field loaded(*he);
  CheckedForm::read(in, "Field", [&](std::istream& content) { readBare(content, loaded, false); });
  // Everything that can fail lies before this line, so a failed load leaves tiles, type and mask
  // as they were. The context and sqlUtils stay, as loaded was made in the same context.
  tiles.swap(loaded.tiles);
  type = loaded.type;
  mask = std::move(loaded.mask);
  return in.tellg() - start;
}

std::streamoff Field::saveToFile(const std::string& path) const
{
  // Written beside the file and renamed over it when complete: a failed save keeps the old file.
  AtomicFileWriter out(path, 0666);
  const std::streamoff res = save(out);
  // An exception from save skips this call, so an incomplete file is not put in place.
  out.commit();
  return res;
}

std::streamoff Field::loadFromFile(const std::string& path)
{
  std::streamoff res = 0;
  // The count is carried out of the callback through res. As load replaces the field only on
  // success, an unreadable file leaves it unchanged.
  Saveable::readFile(path, [&](std::istream& in) { res = load(in); });
  return res;
}

void Field::debugPrint(std::ostream& out) const
{
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    // The number is the tile's index; in a bitwise field col 0 is the least significant bit.
    out << "col " << i << ":" << std::endl;
    tiles[i].debugPrint("", VERBOSITY_REGULAR, out);
  }
}

} // namespace orvane
