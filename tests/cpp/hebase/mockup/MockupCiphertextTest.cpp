/*
 * Checks the mockup ciphertext, and parts of the mockup plaintext, against ordinary complex
 * arithmetic on a few fixed slot vectors. A table of operations drives two parameterised suites:
 * one applies a row to fresh ciphertexts and compares values, chain index, scale, operation counts
 * and recorded maxima, the other replays the level-consuming rows at chain index 0, where they
 * have to be refused. The standalone tests cover operand mismatches, chain-index rules, cloning,
 * saving and loading, and rotation offsets. Expected values are computed in long double and
 * rounded to double only at the end, so the comparisons can demand exact equality.
 */
#include "MockupTestUtils.h"
#include "common/ErrorText.h"
#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>

namespace orvane {
namespace {

using test::decrypt;
using test::encode;
using test::encrypt;
using test::errorOf;
using test::makeMockup;

using C = std::complex<double>;
using LC = std::complex<long double>;
using Vals = std::vector<LC>;

const std::vector<C> A = {{1, 2}, {-3, 0.5}, {2.25, -1}, {0.125, 4}};
const std::vector<C> B = {{0.5, -1}, {2, 3}, {-1.5, 0.25}, {3, -0.75}};
const std::vector<C> P = {{2, 0}, {-0.5, 1}, {0, 1.5}, {-3, 0}};
constexpr int SLOTS = 4;
constexpr int DEPTH = 5;
// Starting chain index of the operation table. It has to lie between 1 and DEPTH, because several
// rows drop one level and must still end at a valid index (3 to 2).
constexpr int CI = 3;

Vals widen(const std::vector<C>& v) { return Vals(v.begin(), v.end()); }

// Rounds to double as the very last step, since decrypt returns double vectors. Rounding earlier
// could lose bits that the long double arithmetic still holds.
std::vector<C> narrow(const Vals& v)
{
  std::vector<C> res;
  for (const LC& x : v)
    res.emplace_back(static_cast<double>(x.real()), static_cast<double>(x.imag()));
  return res;
}

// Combines slot by slot over the length of a, so b must be at least as long.
template <class F>
Vals zip(const Vals& a, const Vals& b, F f)
{
  Vals res(a.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    res[i] = f(a[i], b[i]);
  return res;
}

template <class F>
Vals each(const Vals& a, F f)
{
  Vals res(a.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    res[i] = f(a[i]);
  return res;
}

// Slot i receives the value from slot i + k, wrapped around. The extra + n is needed because %
// keeps the sign of a negative operand: for n = 4, k = -1, i = 0 it gives (-1 + 4) % 4 = 3, so a
// negative k rotates right. An empty vector skips the loop and so never reaches the division by n.
Vals rotateLeft(const Vals& a, int k)
{
  const int n = static_cast<int>(a.size());
  Vals res(n);
  for (int i = 0; i < n; ++i)
    res[i] = a[((i + k) % n + n) % n];
  return res;
}

/// One row of the operation table: what it does to c (with operands b and p), the values it
/// must produce from plain complex arithmetic, the chain-index change and the counts at CI.
struct OpCase
{
  std::string name;
  // Takes all three operands even when a row needs only c, so that one test body can run any row.
  // The result is left in c.
  std::function<void(AbstractCiphertext& c, const AbstractCiphertext& b, const AbstractPlaintext& p)> apply;
  std::function<Vals(const Vals& a, const Vals& b, const Vals& p)> expected;
  // Added to CI to get the expected index afterwards: -1 for rows that rescale, 0 for the rest.
  int chainIndexChange;
  // Operation types left out are expected to be counted zero times, so an empty map asserts that
  // nothing at all was counted.
  std::map<RunStats::OperationType, int> counts;
};

// GoogleTest finds this through argument-dependent lookup and prints the row's name in failure
// messages; without it the parameter would be shown as raw bytes.
std::ostream& operator<<(std::ostream& out, const OpCase& c) { return out << c.name; }

const auto plus = [](LC x, LC y) { return x + y; };
const auto minus = [](LC x, LC y) { return x - y; };
const auto times = [](LC x, LC y) { return x * y; };

// Rows come in pairs where a plain and a Raw form exist. multiply and square also relinearize and
// rescale, which costs a level, while their Raw forms do only the product. The scalar type matters
// too: multiplying by the int 3 keeps the chain index and encodes nothing, whereas 2.5 is encoded,
// multiplied in and followed by a rescale. A new row is picked up by the main suite automatically,
// but one that lowers the chain index must also be named in the chain-index-zero suite.
const std::vector<OpCase> OP_CASES = {
    {"add",
     [](auto& c, auto& b, auto& p) { c.add(b); },
     [](auto& a, auto& b, auto& p) { return zip(a, b, plus); },
     0,
     {{RunStats::ADD_RAW, 1}}},
    {"addRaw",
     [](auto& c, auto& b, auto& p) { c.addRaw(b); },
     [](auto& a, auto& b, auto& p) { return zip(a, b, plus); },
     0,
     {{RunStats::ADD_RAW, 1}}},
    {"sub",
     [](auto& c, auto& b, auto& p) { c.sub(b); },
     [](auto& a, auto& b, auto& p) { return zip(a, b, minus); },
     0,
     {{RunStats::SUB_RAW, 1}}},
    {"subRaw",
     [](auto& c, auto& b, auto& p) { c.subRaw(b); },
     [](auto& a, auto& b, auto& p) { return zip(a, b, minus); },
     0,
     {{RunStats::SUB_RAW, 1}}},
    {"multiply",
     [](auto& c, auto& b, auto& p) { c.multiply(b); },
     [](auto& a, auto& b, auto& p) { return zip(a, b, times); },
     -1,
     {{RunStats::MULTIPLY_RAW, 1}, {RunStats::RELINEARIZE, 1}, {RunStats::RESCALE_RAW, 1}}},
    {"multiplyRaw",
     [](auto& c, auto& b, auto& p) { c.multiplyRaw(b); },
     [](auto& a, auto& b, auto& p) { return zip(a, b, times); },
     0,
     {{RunStats::MULTIPLY_RAW, 1}}},
    {"addPlain",
     [](auto& c, auto& b, auto& p) { c.addPlain(p); },
     [](auto& a, auto& b, auto& p) { return zip(a, p, plus); },
     0,
     {{RunStats::ADD_PLAIN_RAW, 1}}},
    {"addPlainRaw",
     [](auto& c, auto& b, auto& p) { c.addPlainRaw(p); },
     [](auto& a, auto& b, auto& p) { return zip(a, p, plus); },
     0,
     {{RunStats::ADD_PLAIN_RAW, 1}}},
    {"subPlain",
     [](auto& c, auto& b, auto& p) { c.subPlain(p); },
     [](auto& a, auto& b, auto& p) { return zip(a, p, minus); },
     0,
     {{RunStats::SUB_PLAIN_RAW, 1}}},
    {"subPlainRaw",
     [](auto& c, auto& b, auto& p) { c.subPlainRaw(p); },
     [](auto& a, auto& b, auto& p) { return zip(a, p, minus); },
     0,
     {{RunStats::SUB_PLAIN_RAW, 1}}},
    {"multiplyPlain",
     [](auto& c, auto& b, auto& p) { c.multiplyPlain(p); },
     [](auto& a, auto& b, auto& p) { return zip(a, p, times); },
     -1,
     {{RunStats::MULTIPLY_PLAIN_RAW, 1}, {RunStats::RESCALE_RAW, 1}}},
    {"multiplyPlainRaw",
     [](auto& c, auto& b, auto& p) { c.multiplyPlainRaw(p); },
     [](auto& a, auto& b, auto& p) { return zip(a, p, times); },
     0,
     {{RunStats::MULTIPLY_PLAIN_RAW, 1}}},
    {"square",
     [](auto& c, auto& b, auto& p) { c.square(); },
     [](auto& a, auto& b, auto& p) { return zip(a, a, times); },
     -1,
     {{RunStats::SQUARE_RAW, 1}, {RunStats::RELINEARIZE, 1}, {RunStats::RESCALE_RAW, 1}}},
    {"squareRaw",
     [](auto& c, auto& b, auto& p) { c.squareRaw(); },
     [](auto& a, auto& b, auto& p) { return zip(a, a, times); },
     0,
     {{RunStats::SQUARE_RAW, 1}}},
    {"multiplyScalarInt",
     [](auto& c, auto& b, auto& p) { c.multiplyScalar(3); },
     [](auto& a, auto& b, auto& p) { return each(a, [](LC x) { return LC(x.real() * 3, x.imag() * 3); }); },
     0,
     {{RunStats::MULTIPLY_PLAIN_RAW, 1}}},
    {"multiplyScalarDouble",
     [](auto& c, auto& b, auto& p) { c.multiplyScalar(2.5); },
     [](auto& a, auto& b, auto& p) { return each(a, [](LC x) { return x * LC(2.5, 0); }); },
     -1,
     {{RunStats::ENCODE, 1}, {RunStats::MULTIPLY_PLAIN_RAW, 1}, {RunStats::RESCALE_RAW, 1}}},
    {"addScalarDouble",
     [](auto& c, auto& b, auto& p) { c.addScalar(1.5); },
     [](auto& a, auto& b, auto& p) { return each(a, [](LC x) { return x + LC(1.5, 0); }); },
     0,
     {{RunStats::ENCODE, 1}, {RunStats::ADD_PLAIN_RAW, 1}}},
    {"multiplyImaginaryUnit",
     [](auto& c, auto& b, auto& p) { c.multiplyImaginaryUnit(); },
     [](auto& a, auto& b, auto& p) { return each(a, [](LC x) { return x * LC(0, 1); }); },
     0,
     {{RunStats::MULTIPLY_IMAGINARY_UNIT, 1}}},
    {"relinearize",
     [](auto& c, auto& b, auto& p) { c.relinearize(); },
     [](auto& a, auto& b, auto& p) { return a; },
     0,
     {{RunStats::RELINEARIZE, 1}}},
    {"rescale",
     [](auto& c, auto& b, auto& p) { c.rescale(); },
     [](auto& a, auto& b, auto& p) { return a; },
     -1,
     {{RunStats::RESCALE_RAW, 1}}},
    {"rescaleRaw",
     [](auto& c, auto& b, auto& p) { c.rescaleRaw(); },
     [](auto& a, auto& b, auto& p) { return a; },
     -1,
     {{RunStats::RESCALE_RAW, 1}}},
    {"conjugate",
     [](auto& c, auto& b, auto& p) { c.conjugate(); },
     [](auto& a, auto& b, auto& p) { return each(a, [](LC x) { return std::conj(x); }); },
     0,
     {}},
    {"conjugateRaw",
     [](auto& c, auto& b, auto& p) { c.conjugateRaw(); },
     [](auto& a, auto& b, auto& p) { return each(a, [](LC x) { return std::conj(x); }); },
     0,
     {}},
    {"negate",
     [](auto& c, auto& b, auto& p) { c.negate(); },
     [](auto& a, auto& b, auto& p) { return each(a, [](LC x) { return -x; }); },
     0,
     {{RunStats::NEGATE, 1}}},
    {"rotateLeft1",
     [](auto& c, auto& b, auto& p) { c.rotate(1); },
     [](auto& a, auto& b, auto& p) { return rotateLeft(a, 1); },
     0,
     {{RunStats::ROTATE, 1}}},
    {"rotateRight1",
     [](auto& c, auto& b, auto& p) { c.rotate(-1); },
     [](auto& a, auto& b, auto& p) { return rotateLeft(a, -1); },
     0,
     {{RunStats::ROTATE, 1}}},
    {"rotateLeft3",
     [](auto& c, auto& b, auto& p) { c.rotate(3); },
     [](auto& a, auto& b, auto& p) { return rotateLeft(a, 3); },
     0,
     {{RunStats::ROTATE, 1}}}, // 3 = -1 mod 4
    {"innerSum",
     [](auto& c, auto& b, auto& p) { c.innerSum(1, 4, false); },
     [](auto& a, auto& b, auto& p) {
       // innerSum(1, 4) doubles the rotation, 1 then 2, so two rotate-and-add steps cover four
       // slots. Slot 0 of s1 is A[0] + A[1] = -2 + 2.5i.
       const Vals s1 = zip(a, rotateLeft(a, 1), plus);
       // Slot 0 adds s1[2] = 2.375 + 3i and becomes 0.375 + 5.5i, the sum of all four values; the
       // other slots reach the same total.
       return zip(s1, rotateLeft(s1, 2), plus);
     },
     0,
     {{RunStats::C_COPY, 2}, {RunStats::ROTATE, 2}, {RunStats::ADD_RAW, 2}}},
    {"innerSumReverse",
     [](auto& c, auto& b, auto& p) { c.innerSum(1, 4, true); },
     [](auto& a, auto& b, auto& p) {
       // The reverse form takes the same steps to the right. With four slots it also ends with the
       // full total everywhere, so the result matches the forward row.
       const Vals s1 = zip(a, rotateLeft(a, -1), plus);
       return zip(s1, rotateLeft(s1, -2), plus);
     },
     0,
     {{RunStats::C_COPY, 2}, {RunStats::ROTATE, 2}, {RunStats::ADD_RAW, 2}}},
    {"multiplyByChangingScale",
     [](auto& c, auto& b, auto& p) { c.multiplyByChangingScale(0.75); },
     [](auto& a, auto& b, auto& p) { return each(a, [](LC x) { return LC(x.real() * 0.75, x.imag() * 0.75); }); },
     0,
     {}},
};

class MockupOperationTest : public ::testing::TestWithParam<OpCase>
{};

TEST_P(MockupOperationTest, ValuesChainIndexAndCounts)
{
  const OpCase& op = GetParam();
  auto he = makeMockup(SLOTS, DEPTH);
  // One limit per chain index from 0 to DEPTH, hence DEPTH + 1 entries. This also switches on the
  // tracking of maxima read at the end of the test, and 1000 is far above any value the rows
  // produce.
  he->setMaxAllowedValues(std::vector<double>(DEPTH + 1, 1000.0));
  auto c = encrypt(*he, A, CI);
  auto b = encrypt(*he, B, CI);
  auto p = encode(*he, P, CI);
  // Only c gets a scale other than the initial 1.0, and it must still be 8 after the operation. A
  // squaring that multiplied scales would give 64 and fail.
  c->setScale(8.0);
  // Clearing comes after the operands are prepared, so that the maxima read later stem from the
  // operation alone. multiplyByChangingScale shrinks the largest magnitude from about 4.002 to
  // 3.001, which a leftover maximum from A would hide.
  he->clearMaxValuesSeen();
  he->startOperationCountTrack();

  op.apply(*c, *b, *p);

  const Vals expected = op.expected(widen(A), widen(B), widen(P));
  EXPECT_EQ(c->getChainIndex(), CI + op.chainIndexChange);
  EXPECT_EQ(c->getScale(), 8.0);
  // Goes through the whole enumeration, not just the types in the row, so an unexpected extra
  // operation fails as well. The total and the count at CI must agree, which means a rescale is
  // booked at the index it starts from (3), not the one it ends at (2).
  for (int t = 0; t < RunStats::NUM_OPERATION_TYPES; ++t) {
    const auto type = static_cast<RunStats::OperationType>(t);
    const auto it = op.counts.find(type);
    const int count = it == op.counts.end() ? 0 : it->second;
    EXPECT_EQ(he->getRunStats()->getOperationCount(type), count) << RunStats::getOperationTypeName(type);
    EXPECT_EQ(he->getRunStats()->getOperationCount(type, CI), count) << RunStats::getOperationTypeName(type);
  }
  he->stopOperationCountTrack();
  EXPECT_EQ(decrypt(*c), narrow(expected));
  // The largest magnitude of the result is recorded at the resulting chain index.
  long double m = 0;
  for (const LC& x : expected)
    m = std::max(m, std::hypot(x.real(), x.imag()));
  // Read at the index of the result, so rows that rescale are checked at 2 and the others at 3.
  const double seen = he->getMaxValuesSeen()[CI + op.chainIndexChange];
  // rfind with position 0 is a prefix test, so this branch also takes innerSumReverse. After the
  // first step one slot holds 1.125 + 6i, magnitude about 6.10, while the final total has only
  // about 5.51, so equality would be too strict. Rows starting with rotate, and relinearize, get
  // no check of the maximum.
  if (op.name.rfind("innerSum", 0) == 0) {
    EXPECT_GE(seen, static_cast<double>(m)); // intermediate sums may be larger
  } else if (op.name.rfind("rotate", 0) != 0 && op.name != "relinearize") {
    EXPECT_EQ(seen, static_cast<double>(m));
  }
}

// Row names become part of the test names, so they must be unique and contain only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Ops, MockupOperationTest, ::testing::ValuesIn(OP_CASES),
                         [](const auto& info) { return info.param.name; });

TEST(MockupCiphertextTest, EncryptPadsWithZeros)
{
  auto he = makeMockup(4, 2);
  auto c = encrypt(*he, std::vector<double>{1, 2}, 2);
  EXPECT_EQ(he->getEncoder()->decryptDecodeDouble(*c), std::vector<double>({1, 2, 0, 0}));
  EXPECT_FALSE(c->isEmpty());
  EXPECT_TRUE(he->createAbstractCipher()->isEmpty());
  EXPECT_EQ(he->createAbstractCipher()->getChainIndex(), -1);
}

TEST(MockupCiphertextTest, RawMultiplyKeepsChainIndexAndScale)
{
  auto he = makeMockup(4, 5);
  auto c = encrypt(*he, A, 3);
  // A ciphertext starts with scale 1, so a distinctive value is set to show that the raw product
  // leaves it alone.
  c->setScale(1024);
  c->multiplyRaw(*encrypt(*he, B, 3));
  EXPECT_EQ(c->getChainIndex(), 3);
  EXPECT_EQ(c->getScale(), 1024);
}

// Operations that would rescale below chain index 0 refuse before changing anything.
class MockupChainIndexZeroTest : public ::testing::TestWithParam<OpCase>
{};

TEST_P(MockupChainIndexZeroTest, RefusesBeforeChangingAnything)
{
  auto he = makeMockup(SLOTS, DEPTH);
  auto c = encrypt(*he, A, 0);
  auto b = encrypt(*he, B, 0);
  auto p = encode(*he, P, 0);
  he->startOperationCountTrack();
  // The message is the same for every row in this suite, because the composite operations are
  // refused for the rescale they would end with.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { GetParam().apply(*c, *b, *p); }),
            "CTile.rescale needs 1 level, but its input is at chain index 0: out of levels, and this context cannot "
            "bootstrap. Nothing was changed; a requirement with a larger multiplication depth leaves more levels");
  for (int t = 0; t < RunStats::NUM_OPERATION_TYPES; ++t) {
    // ENCODE is exempt because multiplyScalarDouble may encode its scalar before the refusal; that
    // does not touch the ciphertext.
    if (t != RunStats::ENCODE) {
      EXPECT_EQ(he->getRunStats()->getOperationCount(static_cast<RunStats::OperationType>(t)), 0);
    }
  }
  he->stopOperationCountTrack();
  EXPECT_EQ(c->getChainIndex(), 0);
  EXPECT_EQ(decrypt(*c), A);
}

// Returns the matching rows in table order. A name that is not in the table is skipped silently,
// so renaming a row without updating the callers drops its test.
std::vector<OpCase> casesNamed(const std::vector<std::string>& names)
{
  std::vector<OpCase> res;
  for (const OpCase& c : OP_CASES)
    if (std::find(names.begin(), names.end(), c.name) != names.end())
      res.push_back(c);
  return res;
}

// These are the rows with a chain-index change of -1.
INSTANTIATE_TEST_SUITE_P(Ops, MockupChainIndexZeroTest,
                         ::testing::ValuesIn(casesNamed({"multiply", "multiplyPlain", "square", "multiplyScalarDouble",
                                                         "rescale", "rescaleRaw"})),
                         [](const auto& info) { return info.param.name; });

TEST(MockupCiphertextTest, OperandMismatches)
{
  auto he = makeMockup(4, 5);
  auto c = encrypt(*he, A, 3);
  auto lower = encrypt(*he, B, 2);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { c->add(*lower); }),
            "MockupCiphertext: mismatching chain indexes. This ciphertext: 3, other ciphertext: 2");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { c->multiplyPlain(*encode(*he, P, 2)); }),
            "MockupCiphertext: mismatching chain indexes. This ciphertext: 3, other plaintext: 2");
  // Same chain index but 8 slots, so the size check is the one that fires.
  auto wide = makeMockup(8, 5);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { c->add(*encrypt(*wide, B, 3)); }),
            "mismatching sizes. 'this' size: 4, while 'other' size: 8");
  // Size and chain index match c here, leaving the device as the only difference.
  auto gpu = encrypt(*he, B, 3);
  gpu->toDevice(DEVICE_GPU, 0);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { c->multiply(*gpu); }),
            "Operands are not in the same device (CPU / GPU).");
  // A context of another implementation: its ciphertexts and plaintexts are not mockup objects, so
  // the cast of the operand fails with std::bad_cast.
  auto empty = test::makeEmpty(test::insecureReq(4, 5));
  auto foreign = encrypt(*empty, B, 3);
  EXPECT_THROW(c->add(*foreign), std::bad_cast);
  EXPECT_THROW(c->addPlain(*encode(*empty, P, 3)), std::bad_cast);
  // After all the refused calls c must still hold its original values and index.
  EXPECT_EQ(decrypt(*c), A);
  EXPECT_EQ(c->getChainIndex(), 3);
}

TEST(MockupCiphertextTest, SetChainIndex)
{
  auto he = makeMockup(4, 10);
  auto c = encrypt(*he, A, 3);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { c->setChainIndex(5); }),
            "Given chain index is out of range or higher than current. Given CI= 5 current CI= 3");
  // Setting the current index again is allowed; a ciphertext may stay or go down, but not up.
  c->setChainIndex(3);
  c->setChainIndex(1);
  EXPECT_EQ(c->getChainIndex(), 1);
  auto p = encode(*he, P, 3);
  // A plaintext, unlike a ciphertext, may also be raised, here from 3 to 5, as long as it stays
  // within 0 to 10.
  p->setChainIndex(5);
  EXPECT_EQ(p->getChainIndex(), 5);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { p->setChainIndex(11); }),
            "Given chain index is out of range. Given chain index: 11, allowed range: [0, 10]");
}

TEST(MockupCiphertextTest, WithoutExplicitChainIndexes)
{
  auto he = makeMockup(4, 2);
  // Both are encrypted before chain indexes are switched off, so that they carry different stored
  // indexes, 0 and 2.
  auto c = encrypt(*he, A, 0);
  auto b = encrypt(*he, B, 2);
  he->setSupportsChainIndices(false);
  EXPECT_EQ(c->getChainIndex(), -1);
  // Accepted without effect, although 5 is above both the stored index and the depth. The five
  // rescales below likewise pass where a stored index of 0 would otherwise be refused.
  c->setChainIndex(5);
  for (int i = 0; i < 5; ++i)
    c->rescale();
  c->add(*b); // stored chain indexes 0 and 2 are not compared
  EXPECT_EQ(decrypt(*c), narrow(zip(widen(A), widen(B), plus)));
  // Three limits would be the right number for depth 2; the call is refused because limits per
  // chain index have no meaning in this mode.
  EXPECT_THROW(he->setMaxAllowedValues({1, 1, 1}), assert_error);
}

TEST(MockupCiphertextTest, DoCloneCountsCopies)
{
  auto he = makeMockup(4, 2);
  auto c = encrypt(*he, A, 2);
  he->startOperationCountTrack();
  auto d = c->doClone();
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::C_COPY, 2), 1);
  // Changing the clone must not show through in c, which proves that the values are not shared.
  d->negate();
  EXPECT_EQ(decrypt(*c), A);
  he->createAbstractCipher()->doClone(); // chain index -1: not counted
  EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::C_COPY), 1);
}

TEST(MockupCiphertextTest, SaveLoadRoundsToDoubles)
{
  auto he = makeMockup(4, 5);
  // The square needs 61 significant bits, from 2^0 down to 2^-60. A double has 53, so the test
  // relies on a platform whose long double is wide enough.
  const double a = 1 + std::ldexp(1.0, -30);
  auto c = encrypt(*he, std::vector<double>{a, -a}, 5);
  c->setScale(64);
  c->squareRaw(); // (1 + 2^-30)^2 = 1 + 2^-29 + 2^-60 is exact in long double only
  const std::vector<double> rounded = {1 + std::ldexp(1.0, -29), 1 + std::ldexp(1.0, -29), 0, 0};
  // Subtracting the rounded value isolates the 2^-60 that a double cannot hold next to 1. It is
  // done on a clone because subPlain changes its ciphertext and c is still to be saved.
  auto excess = c->doClone();
  excess->subPlain(*encode(*he, rounded, 5));
  EXPECT_EQ(he->getEncoder()->decryptDecodeDouble(*excess)[0], std::ldexp(1.0, -60));

  std::stringstream ss;
  const std::streamoff written = c->save(ss);
  // Chain index (4 bytes), scale (8), number of slots (8), then two doubles for each of the four
  // slots: 84 bytes.
  EXPECT_EQ(written, 4 + 8 + 8 + 4 * 16);
  auto loaded = he->createAbstractCipher();
  EXPECT_EQ(loaded->load(ss), written);
  EXPECT_EQ(loaded->getChainIndex(), 5);
  EXPECT_EQ(loaded->getScale(), 64);
  loaded->subPlain(*encode(*he, rounded, 5));
  // The difference is now exactly 0 instead of 2^-60, since saving stored each component as a
  // double.
  EXPECT_EQ(he->getEncoder()->decryptDecodeDouble(*loaded)[0], 0.0);

  std::stringstream ps;
  auto p = encode(*he, P, 4);
  p->save(ps);
  auto q = he->createAbstractPlain();
  q->load(ps);
  EXPECT_EQ(q->getChainIndex(), 4);
  EXPECT_EQ(he->getEncoder()->decodeComplex(*q), P);
}

TEST(MockupCiphertextTest, LoadRefusesBadInputAndKeepsTheCiphertext)
{
  auto he = makeMockup(4, 5);
  auto c = encrypt(*he, A, 2);
  // Announces 100001 values and supplies none. The fields are written in the order that save uses.
  std::stringstream huge;
  BinIoUtils::writeInt32(huge, 3);
  BinIoUtils::writeDouble(huge, 1.0);
  BinIoUtils::writeUint64(huge, 100001);
  EXPECT_THROW(c->load(huge), std::runtime_error);
  // Announces four complex values but carries a single double, so reading breaks off in the middle
  // of the data. The header's index 3 differs from c's 2, so a header applied too early would be
  // noticed.
  std::stringstream truncated;
  BinIoUtils::writeInt32(truncated, 3);
  BinIoUtils::writeDouble(truncated, 1.0);
  BinIoUtils::writeUint64(truncated, 4);
  BinIoUtils::writeDouble(truncated, 1.0);
  EXPECT_THROW(c->load(truncated), std::runtime_error);
  EXPECT_EQ(c->getChainIndex(), 2);
  EXPECT_EQ(decrypt(*c), A);

  // With value tracking on, a saved chain index outside the tracked range is refused after
  // reading; the ciphertext and the plaintext keep their values, chain index and scale.
  he->setMaxAllowedValues(std::vector<double>(6, 10.0));
  // Encoded after tracking was switched on, so its maximum is recorded at index 2; c was encrypted
  // before that and left no trace there.
  auto p = encode(*he, B, 2);
  p->setScale(4);
  std::stringstream deep;
  // Six limits cover the indexes 0 to 5, so 7 lies outside. The stream itself is complete, with
  // eight doubles for four values.
  BinIoUtils::writeInt32(deep, 7);
  BinIoUtils::writeDouble(deep, 8.0);
  BinIoUtils::writeUint64(deep, 4);
  for (int i = 0; i < 8; ++i)
    BinIoUtils::writeDouble(deep, 100.0);
  const std::string bytes = deep.str();
  // Reading uses up a stream, so each load gets its own copy of the bytes.
  std::stringstream forCipher(bytes);
  std::stringstream forPlain(bytes);
  EXPECT_THROW(c->load(forCipher), std::out_of_range);
  EXPECT_THROW(p->load(forPlain), std::out_of_range);
  EXPECT_EQ(c->getChainIndex(), 2);
  EXPECT_EQ(c->getScale(), 1.0);
  EXPECT_EQ(decrypt(*c), A);
  EXPECT_EQ(p->getChainIndex(), 2);
  EXPECT_EQ(p->getScale(), 4.0);
  EXPECT_EQ(he->getEncoder()->decodeComplex(*p), B);
  // |2 + 3i| is about 3.606. Neither the 100s from the refused loads nor A's larger 4.002 may
  // appear here.
  EXPECT_DOUBLE_EQ(he->getMaxValuesSeen()[2], std::abs(B[1])); // the largest of B
}

TEST(MockupCiphertextTest, InnerSumRefusesNonPositiveOffsets)
{
  auto he = makeMockup(4, 2);
  auto c = encrypt(*he, A, 2);
  EXPECT_THROW(c->innerSum(0, 4, false), std::invalid_argument);
  EXPECT_THROW(c->innerSum(1, -4, false), std::invalid_argument);
  c->innerSum(4, 2, false); // rot2 <= rot1: nothing
  EXPECT_EQ(decrypt(*c), A);
}

TEST(MockupCiphertextTest, RotationBeyondSlotCountIsReduced)
{
  auto he = makeMockup(4, 2);
  auto c = encrypt(*he, A, 2);
  // 9 mod 4 = 1, so this equals a single step to the left.
  c->rotate(9);
  EXPECT_EQ(decrypt(*c), narrow(rotateLeft(widen(A), 1)));
  // Acts on the already rotated slots: 1 - 6 = -5, which is -1 mod 4, one step to the right of the
  // original A.
  c->rotate(-6);
  EXPECT_EQ(decrypt(*c), narrow(rotateLeft(widen(A), -1)));
}

} // namespace
} // namespace orvane
