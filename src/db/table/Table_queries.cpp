/*
 * Answers count, sum, average and deviation queries on encrypted columns, and turns their
 * encrypted results into plain numbers. A conditional query checks its operands, compares a
 * bitwise column with an encrypted compare value to get indicators for each field row, multiplies
 * the summed column by them and adds the field rows into one field. The caller makes the compare
 * value first with createCompareValue and passes the query's result to the matching postProcess
 * method. Both ends depend on the table's settings: inverseOptimization shapes the compare value
 * and the comparison, and oneSlotRes decides whether the slots are summed under encryption or
 * after decryption.
 */
#include "db/table/Table.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PublicFunctions.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/CallName.h"
#include "math/tensor/CsvReader.h"
#include "math/tile/TileLoop.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// The first two texts refuse an order comparison on a table without inverseOptimization: the first
// for counts and indicators, the second for sums, averages and deviations.
const char* const countOptimizationMessage = "comparison is supported only with optimization";
const char* const sumOptimizationMessage = "Compare is supported only with optimization";
const char* const tableBitwiseAdditionMessage = "We currently do not support bitwise addition";

// QueryResultArg names a query result given to a post-processing call: the call (a member name),
// the argument ("query_res", "query_res[1]") and the query whose result the call takes.
struct QueryResultArg
{
  // The two pointers are stored as given and must outlive the struct; the callers here pass string
  // literals.
  const char* call;
  std::string arg;
  const char* resultOf;
};

// queryHead starts a refusal of the call (a member name): its Python name and ": ".
std::string queryHead(const char* call) { return CallName::of(std::string("Table::") + call) + ": "; }

// queryFirstTile returns the first tile of a query result, refusing a field that no query
// returns: one without tiles, a compare value (or any bitwise field) and a mask.
const CTile& queryFirstTile(const QueryResultArg& a, const Field& queryRes, const HeContext& he)
{
  // The test for no tiles has to stay ahead of the return, since front() on an empty list is
  // undefined.
  const std::string head = queryHead(a.call) + a.arg;
  const std::string fix = std::string("; give the Field that ") + a.resultOf + " returned";
  if (queryRes.getTiles().empty())
    throw std::invalid_argument(head + " has no tiles (an empty Field, as made to be filled by a load)" + fix);
  if (queryRes.getType() == HYBRID_BITWISE || queryRes.getType() == MASK)
    throw std::invalid_argument(
        head + " is a " + fieldTypeName(queryRes.getType()) + " field (" +
        (queryRes.getType() == MASK ? "a mask of records" : "a compare value or a bitwise cell") +
        "), which no query returns" + fix);
  // Contexts are compared by address, so a second context with equal parameters is refused as
  // well.
  if (&queryRes.getHeContext() != &he)
    throw std::invalid_argument(head + " belongs to another context than the table's; load its saved form into a "
                                       "Field of this table's context first");
  return queryRes.getTiles().front();
}

// queryDecryptSum decrypts a query result: slot 0 with oneSlotRes, otherwise the sum of all
// slots in slot order.
double queryDecryptSum(const HeContext& he, bool oneSlotRes, const QueryResultArg& a, const Field& queryRes)
{
  // With oneSlotRes the query has already summed the slots under encryption, so slot 0 holds the
  // total. Otherwise each slot holds a partial sum that is added here: {3, 0, 5, 0} gives 8.
  const std::vector<double> vals = Encoder(he).decryptDecodeDouble(queryFirstTile(a, queryRes, he));
  if (oneSlotRes)
    return vals.at(0);
  double sum = 0;
  for (double v : vals)
    sum += v;
  return sum;
}

// queryDecryptCount decrypts a count, rounded to the nearest integer (std::round rounds halves
// away from zero).
int queryDecryptCount(const HeContext& he, bool oneSlotRes, const QueryResultArg& a, const Field& queryRes)
{
  // Decrypted values may carry noise, so a count of 3 can arrive as 2.9998 and is rounded back.
  const double count = std::round(queryDecryptSum(he, oneSlotRes, a, queryRes));
  // Converting a NaN or a number outside int's range to int is undefined behaviour, so both are
  // refused before the cast. NaN needs its own test because both comparisons are false for it.
  if (!std::isfinite(count) || count < std::numeric_limits<int>::min() || count > std::numeric_limits<int>::max())
    throw std::runtime_error(queryHead(a.call) + "the decrypted count " + std::to_string(count) + " of " + a.arg +
                             " is not an int; give the Field that " + a.resultOf + " returned");
  return static_cast<int>(count);
}

// queryStdDev returns sqrt(|q / n - s^2 / n^2|), in doubles throughout, and NaN for no row.
double queryStdDev(double s, double q, int count)
{
  if (count == 0)
    return std::numeric_limits<double>::quiet_NaN();
  // The division is by n, not n - 1. For the values 1, 2, 3 we have s = 6, q = 14 and n = 3: 14/3
  // - 36/9 = 0.667, whose root is about 0.816. Taking n as a double keeps n * n from overflowing
  // int. When all values are equal, noise can push the difference just below 0, and fabs keeps
  // sqrt from returning NaN.
  const double n = count;
  return std::sqrt(std::fabs(q / n - s * s / (n * n)));
}

// queryAverage returns s / n, and NaN for no row: the sum of no row decrypts to noise (about 0,
// of either sign), which divided by 0 gave an infinity on one backend and NaN on another.
double queryAverage(double s, int count)
{
  if (count == 0)
    return std::numeric_limits<double>::quiet_NaN();
  return s / static_cast<double>(count);
}

// queryLowestChainIndex lowers level to the lowest chain index of the field's tiles and its
// mask's (withMask).
void queryLowestChainIndex(const Field& f, bool withMask, int& level)
{
  // level is a running minimum that the caller sets up, so calls for several fields can be
  // chained; a field without tiles leaves it alone.
  for (const CTile& t : f.getTiles())
    level = std::min(level, t.getChainIndex());
  // The mask is visited with withMask false, so the recursion ends after one step.
  if (withMask && f.getMask())
    queryLowestChainIndex(*f.getMask(), false, level);
}

// queryColumnChainIndex lowers level to the lowest chain index of the column's fields (and their
// masks).
void queryColumnChainIndex(const std::vector<Field>& col, bool withMask, int& level)
{
  for (const Field& f : col)
    queryLowestChainIndex(f, withMask, level);
}

// queryAvailable returns the lowest chain index of the compared column (with its masks when
// withMasks), the compare value and the summed column (when given); INT_MAX when none holds a
// tile.
int queryAvailable(const std::vector<Field>& compared, bool withMasks, const Field* compareValue,
                   const std::vector<Field>* summed)
{
  // Starting at INT_MAX means that operands without tiles pass the level check, which leaves it to
  // requireFieldRows to report a table without rows.
  int level = std::numeric_limits<int>::max();
  queryColumnChainIndex(compared, withMasks, level);
  if (compareValue)
    queryLowestChainIndex(*compareValue, false, level);
  if (summed)
    queryColumnChainIndex(*summed, false, level);
  return level;
}

// comparisonLevels indexes this list with the number of the ComparisonType, so its order has to
// follow the enum's.
const char* const comparisonNames[] = {"IS_EQUAL", "IS_GREATER", "IS_SMALLER", "IS_GREATER_EQUAL", "IS_SMALLER_EQUAL"};

} // namespace

// ConditionalRows holds, per field row, what the conditional queries need.
struct Table::ConditionalRows
{
  // evaluateRows fills just the lists it is asked for, one field per field row; the others stay
  // empty.
  std::vector<Field> sums;
  std::vector<Field> squares;
  std::vector<Field> counts;
};

// ConditionCost is what a conditional query needs after its comparison: more levels, the text
// that names them, and whether the masks are among its operands.
struct Table::ConditionCost
{
  // The levels that follow the comparison one after another. Steps that run side by side on the
  // same indicators, such as the products and the mask, count once.
  int levels;
  const char* what;
  bool withMasks;
};

// ------------------------------------------------------------------ checks

const Table::Column& Table::summableColumn(const std::string& colName, const char* call, const char* arg) const
{
  const Column& col = column(colName, call, arg, NUM);
  // A bitwise column keeps each bit in a tile of its own, and adding tiles carries nothing from
  // one bit to the next: 3 as {1, 1} plus 1 as {1, 0} gives {2, 1}, which is not the bits of 4.
  if (colNameToType.at(colName) == HYBRID_BITWISE)
    throw std::runtime_error(
        std::string(tableBitwiseAdditionMessage) + ": " + queryHead(call) + arg + " '" + CsvReader::excerpt(colName) +
        "' is a HYBRID_BITWISE column, and a sum adds the values of a NUM column. " + askForColumn(NUM));
  return col;
}

// Queries call this before they add up field rows, because sumFieldRows takes the first row
// without looking whether there is one.
void Table::requireFieldRows(const char* query) const
{
  if (numOfFieldRows == 0)
    throw std::runtime_error(CallName::of(std::string("Table::") + query) +
                             ": the table has no field rows to query; read it from a CSV file with records, "
                             "or load a saved table that has some");
}

// Gathers the operand checks that the conditional queries share and returns the compared column.
// Callers run it first: requireConditionLevels looks the column up without a test of its own and
// relies on the name having been found here.
const Table::Column& Table::checkCondition(const char* call, const char* colArg, const char* valueArg,
                                           const std::string& colName, const Field& compareValue, ComparisonType ct,
                                           const char* optimizationMessage) const
{
  // Order comparisons are exact only against the complemented compare value.
  if (ct != IS_EQUAL && !inverseOptimization)
    throw std::runtime_error(optimizationMessage);
  const auto it = colNameToCol.find(colName);
  if (it == colNameToCol.end())
    throw assert_error(missingColumn("column name does not exist in map", call, colArg, colName, HYBRID_BITWISE));
  const std::string head = queryHead(call);
  const std::string name = "'" + CsvReader::excerpt(colName) + "'";
  const FieldType colType = colNameToType.at(colName);
  const bool columnBits = colType == HYBRID_BITWISE;
  const bool valueBits = compareValue.isBitWise();
  // If just one side is bitwise, the text speaks of incompatible types; if neither is, it says
  // that only bitwise comparison is supported. The parts below then name each side that does not
  // fit.
  if (!columnBits || !valueBits) {
    std::string text = std::string(columnBits != valueBits ? "Incompatable Field types. "
                                                           : "Only hybrid-bitwise comparison is supported. ") +
                       head;
    if (!columnBits)
      text += std::string(colArg) + " " + name + " is a " + fieldTypeName(colType) + " column";
    // When both sides are wrong, the verb of the first half serves the second too: "... is a NUM
    // column and compare_value a NUM field".
    if (!valueBits)
      text += std::string(columnBits ? "" : " and ") + valueArg + (columnBits ? " is" : "") +
              (compareValue.getType() == INDICATORS ? " an " : " a ") + fieldTypeName(compareValue.getType()) +
              " field, not a compare value";
    text += ", while a condition compares a HYBRID_BITWISE column with a compare value that create_compare_value "
            "made for it. " +
            askForColumn(HYBRID_BITWISE);
    throw assert_error(text);
  }
  if (&compareValue.getHeContext() != he)
    throw std::invalid_argument(head + valueArg +
                                " belongs to another context than the table's; make it with this table's "
                                "create_compare_value");
  const std::size_t bits = static_cast<std::size_t>(colNameToBitLen.at(colName));
  // A compare value has one tile per bit, so its tile count is its bit length. An 8-bit value is
  // refused for a 12-bit column even if the number itself would fit.
  if (compareValue.getTiles().size() != bits)
    throw std::invalid_argument(head + valueArg + " holds " + std::to_string(compareValue.getTiles().size()) +
                                " bits and column " + name + " " + std::to_string(bits) +
                                "; make it with create_compare_value(value, " + name +
                                "), which takes the column's bit count");
  const Column& col = *it->second;
  for (const Field& f : col)
    f.checkComparable(compareValue);
  return col;
}

// Returns the levels of the comparison and overwrites what with a text that explains them, to
// which requireConditionLevels adds the cost of the later steps.
int Table::comparisonLevels(const std::string& colName, ComparisonType ct, std::string& what) const
{
  const int bitLen = colNameToBitLen.at(colName);
  const int levels = Field::comparisonLevels(bitLen, ct);
  const int index = static_cast<int>(ct);
  // The index is tested against the list's bounds, so a value outside the enum is named "unknown"
  // instead of reading past the array.
  what = std::to_string(levels) + " for the " + (index >= 0 && index < 5 ? comparisonNames[index] : "unknown") +
         " comparison of the " + std::to_string(bitLen) + "-bit column " + colName;
  return levels;
}

// Adds the comparison's levels to those of the steps after it and checks the total against the
// lowest operand. If the comparison took 3 levels, a deviation query with its 2 more would need
// chain index 5 or higher.
void Table::requireConditionLevels(const char* query, const std::string& colName, const Field& compareValue,
                                   ComparisonType ct, const Column* summed, const ConditionCost& cost) const
{
  std::string what;
  const int levels = comparisonLevels(colName, ct, what);
  requireLevels(query, levels + cost.levels, what + cost.what,
                queryAvailable(*colNameToCol.at(colName), cost.withMasks, &compareValue, summed));
}

// Makes two separate checks before any costly work: that the context can do the rotations of the
// slot sum, and that the operands have enough levels left. The rotations come first because
// bootstrapping, which lifts the level limit, does not replace missing rotation keys.
void Table::requireLevels(const char* query, int needed, const std::string& what, int available) const
{
  if (oneSlotRes) {
    // The slot sum rotates by every power of two below the slot count; with custom steps the
    // context composes each rotation out of them, as its rotate does.
    const PublicFunctions& pf = he->getPublicFunctions();
    bool rotations = pf.rotate == DEFAULT_ROTATIONS;
    if (pf.rotate == CUSTOM_ROTATIONS) {
      rotations = true;
      // With 8 slots this tries the steps 1, 2 and 4, and stops at the first one that cannot be
      // composed.
      for (int step = 1; step < he->slotCount() && rotations; step *= 2)
        rotations = he->canComposeRotate(step);
    }
    if (!rotations)
      throw std::invalid_argument(CallName::of(std::string("Table::") + query) +
                                  ": one_slot_res sums the result over the " + std::to_string(he->slotCount()) +
                                  " slots by rotations of every power of two below it, while the context has "
                                  "no keys for them. Create the context with the default rotations or build the "
                                  "table without one_slot_res.");
  }
  // With automatic bootstrapping a low chain index is no reason to refuse the query.
  if (available >= needed || he->getAutomaticBootstrapping())
    return;
  throw std::invalid_argument(
      CallName::of(std::string("Table::") + query) + ": the query needs " + std::to_string(needed) +
      (needed == 1 ? " multiplication level (" : " multiplication levels (") + what +
      "), while its operands are at chain index " + std::to_string(available) + " (the context's top chain index is " +
      std::to_string(he->getTopChainIndex()) + ", at " + std::to_string(he->slotCount()) +
      " slots). Create the context with a multiplication depth of at least " + std::to_string(needed) + ".");
}

// ------------------------------------------------------------------ compare values

Field Table::createCompareValue(std::int64_t valueToSeek, int bitLen, bool isSigned) const
{
  // Without a column name, a refusal may also suggest another bit length.
  return makeCompareValue(valueToSeek, bitLen, isSigned, nullptr);
}

namespace {

// compareValueRanges names the values an n-bit compare value takes without and with is_signed:
// "0..7, or -8..7 with is_signed=True".
std::string compareValueRanges(int64_t lo, int64_t hi)
{
  return "0.." + std::to_string(hi) + ", or " + std::to_string(lo) + ".." + std::to_string(hi) + " with is_signed=True";
}

// bitsToHold is the least n whose n-bit two's complement holds value.
int bitsToHold(int64_t value)
{
  // For 8 the loop passes 4 bits (at most 7) and stops at 5 (at most 15); -8 fits in 4. The limit
  // of 64 is tested first, which keeps the shift at 62 or less and so inside int64_t.
  int bits = 1;
  while (bits < 64 && (value < -(int64_t{1} << (bits - 1)) || value > (int64_t{1} << (bits - 1)) - 1))
    ++bits;
  return bits;
}

} // namespace

// Encrypts a number bit by bit for comparison with a bitwise column. Both public overloads end
// here; colName is null when the caller gave the bit length directly, and then affects only the
// texts of refusals.
Field Table::makeCompareValue(std::int64_t valueToSeek, int bitLen, bool isSigned, const std::string* colName) const
{
  const std::string head = "Table.create_compare_value: ";
  if (bitLen < 1 || bitLen > maxBitLength)
    throw std::invalid_argument(head + "the bit length " + std::to_string(bitLen) + " is outside 1.." +
                                std::to_string(maxBitLength) + "; give bit_len from 1 to " +
                                std::to_string(maxBitLength));
  // The column's top bit is a sign: an unsigned compare value of n bits is 0..2^(n-1) - 1, so
  // that each value it takes compares as it reads.
  const int64_t lo = -(int64_t{1} << (bitLen - 1));
  const int64_t hi = (int64_t{1} << (bitLen - 1)) - 1;
  const std::string value = "value_to_seek " + std::to_string(valueToSeek);
  const std::string range = "the " + std::to_string(bitLen) + "-bit range" +
                            (colName ? " of column '" + CsvReader::excerpt(*colName) + "'" : std::string());
  // The signed range is tested first for both kinds of value, and a negative number without
  // is_signed is refused after it. With 4 bits, 9 fails here, while -3 passes here and then needs
  // is_signed.
  if (valueToSeek < lo || valueToSeek > hi) {
    std::string text = head + value + " is outside " + range + " (" + std::to_string(lo) + ".." + std::to_string(hi) +
                       "); give a value of " + compareValueRanges(lo, hi);
    // The bit length of a column is fixed, so a longer one is suggested only when the caller chose
    // it. For 9 with 4 bits the text offers bit_len 5 or more.
    if (!colName) {
      const int needed = bitsToHold(valueToSeek);
      text += needed <= maxBitLength ? ", or bit_len " + std::to_string(needed) + " or more" +
                                           (valueToSeek < 0 && !isSigned ? " with is_signed=True" : "")
                                     : " (no bit_len up to " + std::to_string(maxBitLength) + " holds it)";
    }
    throw std::invalid_argument(text);
  }
  if (valueToSeek < 0 && !isSigned)
    throw std::invalid_argument(head + value + " is negative, which needs is_signed=True: " + range + " is " +
                                compareValueRanges(lo, hi) + "; give is_signed=True");
  const int fitting = static_cast<int>(valueToSeek); // inside lo..hi, so inside int
  // With inverseOptimization each bit is flipped before encryption: 5 in 4 bits is {1, 0, 1, 0}
  // and is stored as {0, 1, 0, 1}. The comparison is told the same setting, so a compare value
  // belongs with tables that have the same inverseOptimization.
  const std::vector<double> bits = createBitwiseVector(inverseOptimization ? ~fitting : fitting, bitLen);
  const Encoder encoder(*he);
  std::vector<CTile> tiles(bits.size(), CTile(*he));
  // One tile per bit, lowest bit first, which is the order of the tiles in a bitwise column.
  detail::runTileLoop(bitLen, true, [&](int i) { encoder.encodeEncrypt(tiles[i], bits[i]); });
  return Field(*he, std::move(tiles), nullptr, HYBRID_BITWISE);
}

Field Table::createCompareValue(std::int64_t valueToSeek, const std::string& colName, bool isSigned) const
{
  const char* const keyMessage = "map::at:  key not found";
  const auto type = colNameToType.find(colName);
  const auto bits = colNameToBitLen.find(colName);
  if (type == colNameToType.end() || bits == colNameToBitLen.end())
    throw std::out_of_range(missingColumn(keyMessage, "createCompareValue", "column_name", colName, HYBRID_BITWISE));
  // Only a bitwise column takes a condition; a compare value of another column's bit count would
  // be refused by every query.
  if (type->second != HYBRID_BITWISE)
    throw std::out_of_range(std::string(keyMessage) + ": " + queryHead("createCompareValue") + "column_name '" +
                            CsvReader::excerpt(colName) + "' is a " + fieldTypeName(type->second) +
                            " column, while compare values are made for HYBRID_BITWISE columns, the only ones a "
                            "condition compares. " +
                            askForColumn(HYBRID_BITWISE));
  // Taking the bit length from the column guarantees that checkCondition finds matching tile
  // counts.
  return makeCompareValue(valueToSeek, bits->second, isSigned, &colName);
}

// ------------------------------------------------------------------ indicators and products

std::vector<std::shared_ptr<Field>> Table::createIndicatorsForCol(const std::string& colName, const Field& compareValue,
                                                                  ComparisonType ct, bool multByMask) const
{
  // Returns one indicator field per field row, in row order, as multIndicators expects them. With
  // multByMask the mask costs one more level, and its own chain index then counts among the
  // operands. There is no call to requireFieldRows, so a column without fields gives an empty
  // list.
  const Column& col = checkCondition("createIndicatorsForCol", "col_name", "val_to_compare", colName, compareValue, ct,
                                     countOptimizationMessage);
  requireConditionLevels(
      "createIndicatorsForCol", colName, compareValue, ct, nullptr,
      {.levels = multByMask ? 1 : 0, .what = multByMask ? ", 1 for the mask" : "", .withMasks = multByMask});
  std::vector<std::shared_ptr<Field>> res(col.size());
  detail::runTileLoop(static_cast<int>(col.size()), true, [&](int i) {
    res[i] = std::make_shared<Field>(col[i].createIndicator(compareValue, inverseOptimization, ct, multByMask));
  });
  return res;
}

std::vector<std::shared_ptr<Field>> Table::multIndicators(const std::string& colName,
                                                          const std::vector<std::shared_ptr<Field>>& indicators) const
{
  const Column& col = column(colName, "multIndicators", "col_name");
  const std::string head = queryHead("multIndicators");
  // The products below pair fields by index, so the list must have an entry for each field row of
  // the table.
  if (indicators.size() != static_cast<std::size_t>(numOfFieldRows))
    throw assert_error("Incompatible number of rows: " + head + "indicators holds " +
                       std::to_string(indicators.size()) + " fields, while the table has " +
                       std::to_string(numOfFieldRows) +
                       " field rows; give the list that create_indicators_for_col "
                       "of this table returned");
  // Each indicator is checked before the first product is made. The null test comes first because
  // the later checks and loops dereference the pointer.
  for (std::size_t i = 0; i < indicators.size(); ++i) {
    const auto& ind = indicators[i];
    const std::string which = "indicators[" + std::to_string(i) + "]";
    if (!ind || ind->getTiles().empty())
      throw std::invalid_argument(head + "an indicator is empty: " + which +
                                  " has no tiles; give the list that create_indicators_for_col returned");
    if (&ind->getHeContext() != he)
      throw std::invalid_argument(head + which +
                                  " belongs to another context than the table's; give the list that "
                                  "create_indicators_for_col of this table returned");
  }
  int level = queryAvailable(col, false, nullptr, nullptr);
  for (const auto& ind : indicators)
    queryLowestChainIndex(*ind, false, level);
  requireLevels("multIndicators", 1, "1 for the products", level);
  std::vector<std::shared_ptr<Field>> res(col.size());
  detail::runTileLoop(static_cast<int>(col.size()), true, [&](int i) {
    // The column is const here: the product comes back as a new field and the table's own data
    // stays as it is.
    res[i] = std::make_shared<Field>(col[i].multByIndicatorsAndMutate(*indicators[i]));
  });
  return res;
}

// Does the encrypted work of the conditional queries, one field row at a time. summed may be null
// only if neither sums nor squares are wanted, and it must have as many fields as compared, since
// both are read at the same index.
Table::ConditionalRows Table::evaluateRows(const Column& compared, const Column* summed, const Field& compareValue,
                                           ComparisonType ct, bool wantSums, bool wantSquares, bool wantCounts) const
{
  const std::size_t n = compared.size();
  ConditionalRows rows;
  // The lists get their full size beforehand, so that each pass of the loop writes only to its own
  // index.
  if (wantSums)
    rows.sums.assign(n, Field(*he));
  if (wantSquares)
    rows.squares.assign(n, Field(*he));
  if (wantCounts)
    rows.counts.assign(n, Field(*he));
  // One comparison per field row serves the sum, the squares and the count.
  detail::runTileLoop(static_cast<int>(n), true, [&](int i) {
    // The indicator is made without the mask, so that the products do not sit one level deeper;
    // the mask is applied later, and only for the count.
    Field ind = compared[i].createIndicator(compareValue, inverseOptimization, ct, false);
    if (wantSums || wantSquares) {
      Field product = (*summed)[i].multByIndicatorsAndMutate(ind);
      if (wantSquares) {
        // Squaring the product gives the same as multiplying the squared value by the indicator,
        // because an indicator is 0 or 1: a matching 3 gives 9 and any other row 0. The product is
        // copied here and has to be, since the sums may still take the original below.
        rows.squares[i] = product;
        rows.squares[i].multByIndicator(product);
      }
      if (wantSums)
        rows.sums[i] = std::move(product);
    }
    if (wantCounts) {
      // The mask keeps the padding slots, which may satisfy the condition, out of the count.
      ind.multWithMaskInplace();
      rows.counts[i] = std::move(ind);
    }
  });
  return rows;
}

// Adds the fields slot by slot and consumes the list: the first field is moved out, so callers
// pass a list they no longer need. The list must not be empty. Field rows {1, 2} and {3, 4} give
// {4, 6}, and with oneSlotRes the slots are then summed to 10.
Field Table::sumFieldRows(std::vector<Field>& rows) const
{
  Field total = std::move(rows.front());
  for (std::size_t i = 1; i < rows.size(); ++i)
    total.sumWithOtherField(rows[i]);
  // Summing the slots after the rows have been added needs one round of rotations instead of one
  // for each row.
  if (oneSlotRes)
    total.innerSum();
  return total;
}

// ------------------------------------------------------------------ conditional queries

Field Table::countQuery(const std::string& fieldToCompare, const Field& compareValue, ComparisonType ct) const
{
  const Column& compared = checkCondition("countQuery", "field_to_compare", "compare_value", fieldToCompare,
                                          compareValue, ct, countOptimizationMessage);
  // The masks are multiplied into the indicators, so their chain index limits the query as much as
  // the column's does.
  requireConditionLevels("countQuery", fieldToCompare, compareValue, ct, nullptr,
                         {.levels = 1, .what = ", 1 for the mask", .withMasks = true});
  requireFieldRows("countQuery");
  ConditionalRows rows = evaluateRows(compared, nullptr, compareValue, ct, false, false, true);
  return sumFieldRows(rows.counts);
}

Field Table::sumQuery(const std::string& fieldToSum, const std::string& fieldToCompare, const Field& compareValue,
                      ComparisonType ct) const
{
  const Column& compared = checkCondition("sumQuery", "field_to_compare", "compare_value", fieldToCompare, compareValue,
                                          ct, sumOptimizationMessage);
  const Column& summed = summableColumn(fieldToSum, "sumQuery", "field_to_sum");
  // No mask takes part in a plain sum, so neither its level nor its chain index is counted.
  requireConditionLevels("sumQuery", fieldToCompare, compareValue, ct, &summed,
                         {.levels = 1, .what = ", 1 for the products", .withMasks = false});
  requireFieldRows("sumQuery");
  ConditionalRows rows = evaluateRows(compared, &summed, compareValue, ct, true, false, false);
  return sumFieldRows(rows.sums);
}

Field Table::sumSquaresQuery(const std::string& sumSquaresField, const std::string& fieldToCompare,
                             const Field& compareValue, ComparisonType ct) const
{
  const Column& compared = checkCondition("sumSquaresQuery", "field_to_compare", "compare_value", fieldToCompare,
                                          compareValue, ct, sumOptimizationMessage);
  const Column& summed = summableColumn(sumSquaresField, "sumSquaresQuery", "sum_squares_field");
  // The two extra levels are stacked: the value is first multiplied by the indicator, then that
  // product by itself.
  requireConditionLevels("sumSquaresQuery", fieldToCompare, compareValue, ct, &summed,
                         {.levels = 2, .what = ", 1 for the products, 1 for the squares", .withMasks = false});
  requireFieldRows("sumSquaresQuery");
  ConditionalRows rows = evaluateRows(compared, &summed, compareValue, ct, false, true, false);
  return sumFieldRows(rows.squares);
}

std::vector<Field> Table::averageQuery(const std::string& averageField, const std::string& fieldToCompare,
                                       const Field& compareValue, ComparisonType ct) const
{
  const Column& compared = checkCondition("averageQuery", "field_to_compare", "compare_value", fieldToCompare,
                                          compareValue, ct, sumOptimizationMessage);
  const Column& summed = summableColumn(averageField, "averageQuery", "average_field");
  // The product and the masked count both start from the same indicator and run side by side, so
  // together they cost one level.
  requireConditionLevels("averageQuery", fieldToCompare, compareValue, ct, &summed,
                         {.levels = 1, .what = ", 1 for the products and the mask", .withMasks = true});
  requireFieldRows("averageQuery");
  ConditionalRows rows = evaluateRows(compared, &summed, compareValue, ct, true, false, true);
  std::vector<Field> res;
  // The order sum, count is what postProcessAverageQuery reads by index.
  res.push_back(sumFieldRows(rows.sums));
  res.push_back(sumFieldRows(rows.counts));
  return res;
}

std::vector<Field> Table::standardDeviationQuery(const std::string& stdDevField, const std::string& fieldToCompare,
                                                 const Field& compareValue, ComparisonType ct) const
{
  const Column& compared = checkCondition("standardDeviationQuery", "field_to_compare", "compare_value", fieldToCompare,
                                          compareValue, ct, sumOptimizationMessage);
  const Column& summed = summableColumn(stdDevField, "standardDeviationQuery", "std_dev_field");
  // The longest path goes through the product and its square, two levels. The masked count needs
  // one and fits beside it.
  requireConditionLevels(
      "standardDeviationQuery", fieldToCompare, compareValue, ct, &summed,
      {.levels = 2, .what = ", 1 for the products and the mask, 1 for the squares", .withMasks = true});
  requireFieldRows("standardDeviationQuery");
  ConditionalRows rows = evaluateRows(compared, &summed, compareValue, ct, true, true, true);
  std::vector<Field> res;
  // postProcessStdDevQuery reads these by position: sum, sum of squares, count.
  res.push_back(sumFieldRows(rows.sums));
  res.push_back(sumFieldRows(rows.squares));
  res.push_back(sumFieldRows(rows.counts));
  return res;
}

// ------------------------------------------------------------------ queries over all rows

Field Table::sumColumn(const Column& summed) const
{
  // The copy is needed because sumFieldRows moves from and changes its list, which here would be
  // the table's own column.
  std::vector<Field> rows(summed);
  return sumFieldRows(rows);
}

Field Table::sumColumnSquares(const Column& summed) const
{
  std::vector<Field> rows(summed.size(), Field(*he));
  // Each field is multiplied by itself, with the column in the place of the indicators; that costs
  // the one level the callers ask for.
  detail::runTileLoop(static_cast<int>(summed.size()), true,
                      [&](int i) { rows[i] = summed[i].multByIndicatorsAndMutate(summed[i]); });
  return sumFieldRows(rows);
}

Field Table::sumColumnQuery(const char* call, const char* arg, const std::string& colName) const
{
  const Column& summed = summableColumn(colName, call, arg);
  // Additions use up no level, so 0 is needed and the level check cannot fail. The call is made
  // for its other check, the rotations that oneSlotRes needs.
  requireLevels(call, 0, "none", std::numeric_limits<int>::max());
  requireFieldRows(call);
  return sumColumn(summed);
}

Field Table::sumQuery(const std::string& fieldToSum) const
{
  return sumColumnQuery("sumQuery", "field_to_sum", fieldToSum);
}

Field Table::sumSquaresQuery(const std::string& sumSquaresField) const
{
  const Column& summed = summableColumn(sumSquaresField, "sumSquaresQuery", "sum_squares_field");
  requireLevels("sumSquaresQuery", 1, "1 for the squares", queryAvailable(summed, false, nullptr, nullptr));
  requireFieldRows("sumSquaresQuery");
  return sumColumnSquares(summed);
}

std::pair<Field, int> Table::averageQuery(const std::string& averageField) const
{
  // Without a condition the number of rows is known in plain, so it is returned as an int and only
  // the sum is encrypted.
  return {sumColumnQuery("averageQuery", "average_field", averageField), numOfRows};
}

std::pair<std::vector<Field>, int> Table::standardDeviationQuery(const std::string& stdDevField) const
{
  // One check serves both sums: the squares' levels and the slot sum's rotations.
  const Column& summed = summableColumn(stdDevField, "standardDeviationQuery", "std_dev_field");
  requireLevels("standardDeviationQuery", 1, "1 for the squares", queryAvailable(summed, false, nullptr, nullptr));
  requireFieldRows("standardDeviationQuery");
  // Two fields in the order sum, sum of squares, with the plain row count as the pair's second
  // part; the post-processing overload for pairs relies on this.
  std::vector<Field> res;
  res.push_back(sumColumn(summed));
  res.push_back(sumColumnSquares(summed));
  return {std::move(res), numOfRows};
}

// ------------------------------------------------------------------ post-processing

double Table::postProcessSumQuery(const Field& queryRes) const
{
  // The slots are read according to this table's oneSlotRes, so the result should come from a
  // query on a table with the same setting.
  return queryDecryptSum(*he, oneSlotRes, {"postProcessSumQuery", "query_res", "sum_query"}, queryRes);
}

double Table::postProcessSumSquaresQuery(const Field& queryRes) const
{
  return queryDecryptSum(*he, oneSlotRes, {"postProcessSumSquaresQuery", "query_res", "sum_squares_query"}, queryRes);
}

int Table::postProcessCountQuery(const Field& queryRes) const
{
  return queryDecryptCount(*he, oneSlotRes, {"postProcessCountQuery", "query_res", "count_query"}, queryRes);
}

double Table::postProcessAverageQuery(const std::vector<Field>& queryRes) const
{
  // The size is checked before the fields are indexed, as operator[] on a vector does not check
  // it.
  if (queryRes.size() < 2)
    throw std::invalid_argument("Table.post_process_average_query: the query result needs 2 fields (sum, count), got " +
                                std::to_string(queryRes.size()) + "; give the FieldVector that average_query returned");
  const char* const call = "postProcessAverageQuery";
  const double sum = queryDecryptSum(*he, oneSlotRes, {call, "query_res[0]", "average_query"}, queryRes[0]);
  return queryAverage(sum, queryDecryptCount(*he, oneSlotRes, {call, "query_res[1]", "average_query"}, queryRes[1]));
}

// Takes the result of the query without a condition. The count is already plain, so only the sum
// is decrypted, and a count of 0 still gives NaN.
double Table::postProcessAverageQuery(const std::pair<Field, int>& queryRes) const
{
  return queryAverage(
      queryDecryptSum(*he, oneSlotRes, {"postProcessAverageQuery", "query_res[0]", "average_query"}, queryRes.first),
      queryRes.second);
}

double Table::postProcessStdDevQuery(const std::vector<Field>& queryRes) const
{
  if (queryRes.size() < 3)
    throw std::invalid_argument("Table.post_process_std_dev_query: the query result needs 3 fields (sum, sum of "
                                "squares, count), got " +
                                std::to_string(queryRes.size()) +
                                "; give the FieldVector that standard_deviation_query returned");
  const char* const call = "postProcessStdDevQuery";
  const char* const query = "standard_deviation_query";
  // The sum and the squares are decrypted in statements of their own, since the order in which
  // function arguments are evaluated is not fixed; a bad field is thus reported in the order of
  // the result.
  const double sum = queryDecryptSum(*he, oneSlotRes, {call, "query_res[0]", query}, queryRes[0]);
  const double squares = queryDecryptSum(*he, oneSlotRes, {call, "query_res[1]", query}, queryRes[1]);
  return queryStdDev(sum, squares, queryDecryptCount(*he, oneSlotRes, {call, "query_res[2]", query}, queryRes[2]));
}

double Table::postProcessStdDevQuery(const std::pair<std::vector<Field>, int>& queryRes) const
{
  if (queryRes.first.size() < 2)
    throw std::invalid_argument("Table.post_process_std_dev_query: the query result needs 2 fields (sum, sum of "
                                "squares), got " +
                                std::to_string(queryRes.first.size()) +
                                "; give the pair that standard_deviation_query returned");
  const char* const call = "postProcessStdDevQuery";
  const char* const query = "standard_deviation_query";
  // The names follow the nesting of the pair: query_res[0] is the list of fields, so
  // query_res[0][1] is the sum of squares. The row count in the second part needs no decryption.
  const double sum = queryDecryptSum(*he, oneSlotRes, {call, "query_res[0][0]", query}, queryRes.first[0]);
  return queryStdDev(sum, queryDecryptSum(*he, oneSlotRes, {call, "query_res[0][1]", query}, queryRes.first[1]),
                     queryRes.second);
}

} // namespace orvane
