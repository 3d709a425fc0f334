#pragma once

#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "db/field/Field.h"
#include "db/table/Table.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::db_test {

/// One row of the fixture table: id:NUM, age:HYBRID_BITWISE;8, score:NUM, delta:HYBRID_BITWISE;6.
struct PlainRow
{
  double id;
  int age;
  double score;
  int delta;
};

/// The fixture: 19 seeded rows (3 field rows on 8 slots, the last holding 3 rows). Ages are 0 to
/// 100, deltas -32 to 31 (both range ends appear), scores multiples of 1/8 in [-4, 12).
inline std::vector<PlainRow> fixtureRows(int numRows = 19, unsigned seed = 2024)
{
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> age(0, 100);
  std::uniform_int_distribution<int> delta(-32, 31);
  std::uniform_int_distribution<int> score(-32, 95);
  std::vector<PlainRow> rows;
  for (int i = 0; i < numRows; ++i)
    rows.push_back({static_cast<double>(i + 1), age(rng), score(rng) / 8.0, delta(rng)});
  if (numRows > 3) {
    rows[1].delta = -32;
    rows[2].delta = 31;
    rows[3].age = rows[0].age; // a repeated value
  }
  return rows;
}

/// Returns the CSV text of the rows.
inline std::string fixtureCsv(const std::vector<PlainRow>& rows)
{
  std::ostringstream out;
  out << "id:NUM,age:HYBRID_BITWISE;8,score:NUM,delta:HYBRID_BITWISE;6\n";
  for (const PlainRow& r : rows)
    out << r.id << ',' << r.age << ',' << r.score << ',' << r.delta << '\n';
  return out.str();
}

/// Returns a table read from the CSV text.
inline std::unique_ptr<Table> tableFromCsv(const HeContext& he, const std::string& csv, bool oneSlotRes = false,
                                           bool inverseOptimization = true)
{
  std::istringstream in(csv);
  return std::make_unique<Table>(he, in, oneSlotRes, inverseOptimization);
}

/// Returns an initialised mockup context.
inline std::shared_ptr<HeContext> dbMockup(int slots = 8, int depth = 14)
{
  return HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(slots, depth, 40, 10));
}

/// Returns an initialised empty context.
inline std::shared_ptr<EmptyContext> dbEmpty(int slots, int depth)
{
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 10));
  return he;
}

/// Returns a small insecure "SEAL_CKKS" context.
inline std::shared_ptr<HeContext> dbSeal(int slots, int depth)
{
  return HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(slots, depth, 40, 20));
}

/// Returns a tile encrypting vals.
inline CTile dbEncrypt(const HeContext& he, const std::vector<double>& vals)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, vals);
  return c;
}

/// Returns the decrypted real parts of the slots.
inline std::vector<double> dbDecrypt(const CTile& c) { return Encoder(c.getHeContext()).decryptDecodeDouble(c); }

/// Returns a HYBRID_BITWISE field of n bits holding vals[s] in slot s (two's complement).
inline Field bitwiseField(const HeContext& he, const std::vector<int>& vals, int n,
                          std::shared_ptr<const Field> mask = nullptr)
{
  std::vector<CTile> tiles;
  for (int bit = 0; bit < n; ++bit) {
    std::vector<double> slots;
    for (int v : vals)
      slots.push_back((static_cast<uint32_t>(v) >> bit) & 1U);
    tiles.push_back(dbEncrypt(he, slots));
  }
  return Field(he, tiles, std::move(mask), HYBRID_BITWISE);
}

/// Returns whether x ct v holds.
inline bool holds(int x, ComparisonType ct, int v)
{
  switch (ct) {
  case IS_EQUAL: return x == v;
  case IS_GREATER: return x > v;
  case IS_SMALLER: return x < v;
  case IS_GREATER_EQUAL: return x >= v;
  case IS_SMALLER_EQUAL: return x <= v;
  }
  return false;
}

/// Returns the name of a comparison type.
inline std::string ctName(ComparisonType ct)
{
  static const char* const names[] = {"IS_EQUAL", "IS_GREATER", "IS_SMALLER", "IS_GREATER_EQUAL", "IS_SMALLER_EQUAL"};
  return names[ct];
}

/// The comparison types.
inline const std::vector<ComparisonType>& allComparisons()
{
  static const std::vector<ComparisonType> all = {IS_EQUAL, IS_GREATER, IS_SMALLER, IS_GREATER_EQUAL, IS_SMALLER_EQUAL};
  return all;
}

/// Returns the least depth on which the comparison of two fields of bits bits under ct runs on the
/// mockup, measured once for every width from 1 to 64 (as runs of widths that need as many
/// levels).
inline int leastComparisonDepth(int bits, ComparisonType ct)
{
  struct Run
  {
    int lastWidth;
    int levels;
  };
  static const std::vector<Run> equality = {{1, 1}, {2, 2}, {4, 3}, {8, 4}, {16, 5}, {32, 6}, {64, 7}};
  static const std::vector<Run> order = {{1, 2}, {3, 3}, {5, 4}, {9, 5}, {17, 6}, {33, 7}, {64, 8}};
  for (const Run& run : ct == IS_EQUAL ? equality : order)
    if (bits <= run.lastWidth)
      return run.levels;
  return -1;
}

/// Expects f to throw E with a message containing text.
template <class E, class F>
void expectError(F&& f, const std::string& text)
{
  const std::string msg = test::errorOf<E>(std::forward<F>(f));
  EXPECT_NE(msg.find(text), std::string::npos) << "message: " << msg << "\nexpected to contain: " << text;
}

/// Expects f to fail the assertion whose condition text starts with condition and whose message
/// contains text.
template <class F>
void expectAssert(F&& f, const std::string& condition, const std::string& text)
{
  const std::string rest = test::assertConditionOf(std::forward<F>(f));
  EXPECT_EQ(rest.rfind(condition, 0), 0U) << "assertion: " << rest << "\nexpected condition: " << condition;
  EXPECT_NE(rest.find(text), std::string::npos) << "assertion: " << rest << "\nexpected text: " << text;
}

} // namespace orvane::db_test
