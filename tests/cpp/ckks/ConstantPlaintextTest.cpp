// Compact constant plaintexts: one residue per prime in place of N words, with results identical
// to those of their full NTT form.

#include "EngineTestHelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::ckks {
namespace {

using test::Engine;
using test::makeParameters;
using test::maxError;
using test::randomSlots;
using test::resealFrame;
using test::Slots;

// Holds a plaintext that stores one residue per prime to the same words as its expansion to N
// words per prime, through encoding, evaluator operations, modulus switching, encryption and
// storage. The tests build the compact form with compactConstant and get the reference by
// expanding a copy or by encoding the value in full. Ciphertexts are compared word for word by
// sameWords, since a tolerance would hide a differing residue. The shared engine is built once and
// the tests leave its keys unchanged.
constexpr double CONSTANT_TEST_SCALE = 1ULL << 40;

Engine& constantEngine()
{
  // The static local is built on first use and then shared, so the keys are generated once. The
  // primes give data levels of 3, 2 and 1 primes plus the special prime; false skips the Galois
  // keys, as nothing here rotates.
  static Engine engine(makeParameters(1024, {50, 40, 40, 50}), false);
  return engine;
}

Plaintext compactConstant(const Engine& e, double value, const LevelData& level, double scale)
{
  // encodeConstant fills a span of caller-owned memory, so the vector needs its final size, one
  // word per prime of the level, before the call.
  std::vector<std::uint64_t> residues(level.primeCount());
  e.encoder->encodeConstant(value, level.ring(), scale, residues);
  Plaintext p;
  p.setConstant(level.id(), level.polyModulusDegree(), residues);
  // The residues carry the value already multiplied by the scale but not the scale itself. Without
  // this line decode would divide by the wrong factor.
  p.setScale(scale);
  return p;
}

// Taking the argument by value makes the expansion work on a copy, so the caller keeps its compact
// plaintext for the comparison.
Plaintext expanded(Plaintext p)
{
  p.expand();
  return p;
}

// The shape tests come first and short-circuit, so std::equal reads b only once both word counts
// are known to match. Scales are compared exactly as well.
bool sameWords(const Ciphertext& a, const Ciphertext& b)
{
  return a.levelId() == b.levelId() && a.size() == b.size() && a.scale() == b.scale() &&
         a.wordCount() == b.wordCount() && std::equal(a.data(), a.data() + a.wordCount(), b.data());
}

TEST(ConstantPlaintext, CompactFormMatchesEncodeOfTheValue)
{
  Engine& e = constantEngine();
  const LevelData& level = e.context->firstDataLevel();
  // The values cover zero, negatives, fractions and a large case: 3e4 * 2^40 is about 2^55, above
  // each prime of the level, so its residues are truly reduced.
  for (double value : {0.0, 1.0, -2.5, 0.123456789, -1e-6, 3e4}) {
    SCOPED_TRACE(value);
    const Plaintext compact = compactConstant(e, value, level, CONSTANT_TEST_SCALE);
    EXPECT_TRUE(compact.isConstant());
    EXPECT_EQ(compact.wordCount(), level.primeCount());
    // With three primes this is 24 bytes, while coeffCount still reports the logical size of 3 *
    // 1024 = 3072 words.
    EXPECT_EQ(compact.memoryBytes(), 8 * level.primeCount());
    EXPECT_EQ(compact.coeffCount(), level.primeCount() * level.polyModulusDegree());
    EXPECT_EQ(compact.isZero(), value == 0.0);
    EXPECT_TRUE(compact.isValidFor(*e.context));

    Plaintext full;
    // The full encoder also writes through a span, so the plaintext is sized to primes times N
    // words first.
    full.resize(level.id(), level.polyModulusDegree(), level.primeCount());
    e.encoder->encode(value, level.ring(), CONSTANT_TEST_SCALE,
                      std::span<std::uint64_t>(full.data(), full.coeffCount()));
    const Plaintext grown = expanded(compact);
    EXPECT_FALSE(grown.isConstant());
    // ASSERT rather than EXPECT, because the std::equal below would run past the end of the
    // shorter buffer if the counts differed.
    ASSERT_EQ(grown.wordCount(), full.coeffCount());
    EXPECT_TRUE(std::equal(full.data(), full.data() + full.coeffCount(), grown.data()));
    for (const std::complex<double>& slot : e.decode(grown))
      EXPECT_NEAR(std::abs(slot - value), 0.0, 1e-9);
  }
}

// Every operation with a plaintext, on the compact form and on its expansion, at every level.
TEST(ConstantPlaintext, OperationsGiveTheFullFormsWords)
{
  Engine& e = constantEngine();
  using Op = std::function<void(const Evaluator&, const Ciphertext&, const Plaintext&, Ciphertext&)>;
  struct OpCase
  {
    std::string name;
    double plainScale; // a product's scale must stay below the lowest level's modulus
    Op op;
  };
  // At the lowest level only the 50-bit prime is left: a product scale of 2^40 * 2^8 = 2^48 fits
  // below it, while 2^40 * 2^40 = 2^80 would not. Sums keep the ciphertext's scale, so their
  // plaintexts use 2^40.
  const std::vector<OpCase> ops = {
      {"multiplyPlain", 256.0,
       [](const Evaluator& ev, const Ciphertext& a, const Plaintext& p, Ciphertext& d) { ev.multiplyPlain(a, p, d); }},
      {"multiplyPlainInPlace", 256.0,
       [](const Evaluator& ev, const Ciphertext& a, const Plaintext& p, Ciphertext& d) {
         // The in-place forms overwrite their operand, so they work on a copy; ct is reused by the
         // other cases of the same level.
         d = a;
         ev.multiplyPlainInPlace(d, p);
       }},
      {"addPlain", CONSTANT_TEST_SCALE,
       [](const Evaluator& ev, const Ciphertext& a, const Plaintext& p, Ciphertext& d) { ev.addPlain(a, p, d); }},
      {"subPlainInPlace", CONSTANT_TEST_SCALE,
       [](const Evaluator& ev, const Ciphertext& a, const Plaintext& p, Ciphertext& d) {
         d = a;
         ev.subPlainInPlace(d, p);
       }},
  };
  const Slots values = randomSlots(e.slots(), 1.0, 11);
  // The walk starts at three primes and ends when next() returns null after the level with one.
  // Ciphertext and plaintext are rebuilt for each level because their levels have to match.
  for (const LevelData* level = &e.context->firstDataLevel(); level != nullptr; level = level->next()) {
    const Ciphertext ct = e.encrypt(values, *level, CONSTANT_TEST_SCALE);
    for (double value : {0.0, 0.75, -1.25}) {
      for (const auto& [name, plainScale, op] : ops) {
        const Plaintext compact = compactConstant(e, value, *level, plainScale);
        const Plaintext full = expanded(compact);
        SCOPED_TRACE(name + " by " + std::to_string(value) + " at chain index " + std::to_string(level->chainIndex()));
        Ciphertext fromCompact;
        Ciphertext fromFull;
        op(*e.evaluator, ct, compact, fromCompact);
        op(*e.evaluator, ct, full, fromFull);
        EXPECT_TRUE(sameWords(fromCompact, fromFull));
      }
    }
  }
  // The product decrypts to the product of the values.
  const Ciphertext ct = e.encrypt(values, CONSTANT_TEST_SCALE);
  Ciphertext product;
  // The product has scale 2^80, which fits the 130 bits of the top level. Rescaling drops a 40-bit
  // prime and brings the scale back to about 2^40.
  e.evaluator->multiplyPlain(ct, compactConstant(e, -0.5, e.context->firstDataLevel(), CONSTANT_TEST_SCALE), product);
  e.evaluator->rescaleToNextInPlace(product);
  Slots expected = values;
  for (auto& v : expected)
    v *= -0.5;
  EXPECT_LT(maxError(e.decrypt(product), expected), 1e-6);
}

TEST(ConstantPlaintext, EncryptionAndModSwitchKeepTheValue)
{
  Engine& e = constantEngine();
  const LevelData& top = e.context->firstDataLevel();
  Plaintext p = compactConstant(e, 0.375, top, CONSTANT_TEST_SCALE);
  const Plaintext full = expanded(p);
  Plaintext switched;
  // Switching the compact form has to give the words that switching the expansion gives, going
  // from 3 residues to 2 without expanding on the way.
  e.evaluator->modSwitchToNext(p, switched);
  Plaintext fullSwitched;
  e.evaluator->modSwitchToNext(full, fullSwitched);
  EXPECT_TRUE(switched.isConstant());
  EXPECT_EQ(switched.wordCount(), top.next()->primeCount());
  const Plaintext grown = expanded(switched);
  ASSERT_EQ(grown.wordCount(), fullSwitched.wordCount());
  EXPECT_TRUE(std::equal(grown.data(), grown.data() + grown.wordCount(), fullSwitched.data()));

  Ciphertext ct;
  // The encryptor is handed the compact plaintext as it is, and at a lower level than the top one.
  e.encryptor->encrypt(switched, ct);
  for (const std::complex<double>& slot : e.decrypt(ct))
    EXPECT_NEAR(std::abs(slot - 0.375), 0.0, 1e-6);
}

TEST(ConstantPlaintext, SaveLoadKeepsTheCompactFormAndRefusesBadResidues)
{
  Engine& e = constantEngine();
  const LevelData& level = e.context->firstDataLevel();
  const Plaintext compact = compactConstant(e, -0.625, level, CONSTANT_TEST_SCALE);
  std::ostringstream out;
  compact.save(out);
  const std::string bytes = out.str();
  // Three residues take 24 bytes, whereas the full form has 24576 bytes of words before
  // compression, so the bound shows that the compact form was written.
  EXPECT_LT(bytes.size(), 200u);

  Plaintext loaded;
  std::istringstream in(bytes);
  EXPECT_EQ(loaded.load(*e.context, in), bytes.size());
  EXPECT_TRUE(loaded.isConstant());
  EXPECT_EQ(loaded.levelId(), compact.levelId());
  EXPECT_EQ(loaded.scale(), compact.scale());
  ASSERT_EQ(loaded.wordCount(), compact.wordCount());
  EXPECT_TRUE(std::equal(loaded.data(), loaded.data() + loaded.wordCount(), compact.data()));

  // The full form is written and read as before: N words per prime, no mark.
  std::ostringstream fullOut;
  expanded(compact).save(fullOut);
  Plaintext fullLoaded;
  std::istringstream fullIn(fullOut.str());
  fullLoaded.load(*e.context, fullIn);
  EXPECT_FALSE(fullLoaded.isConstant());
  EXPECT_EQ(fullLoaded.wordCount(), level.primeCount() * level.polyModulusDegree());

  // A residue equal to its prime, and a body short of its residues, are refused; the target is kept.
  std::string bad = bytes;
  const std::uint64_t lastPrime = level.primeValues().back();
  // The frame ends with the residues, so its last 8 bytes are the residue of the last prime. Valid
  // residues lie in [0, prime), which makes the prime itself the smallest bad value.
  std::memcpy(bad.data() + bad.size() - 8, &lastPrime, 8);
  // The check value has to match the changed body again, or load would stop there and never reach
  // the residue check.
  resealFrame(bad);
  std::string shortBody = bytes;
  // Bit 63 marks the compact form and the low bits hold the prime count. The count becomes 4 while
  // the body still carries 3 residues.
  const std::uint64_t manyPrimes = (std::uint64_t{1} << 63) | (level.primeCount() + 1);
  // Counted from the end there are 3 residues, one more word and then the count word, so it starts
  // 8 * 5 = 40 bytes before the end.
  std::memcpy(shortBody.data() + shortBody.size() - 8 * (level.primeCount() + 2), &manyPrimes, 8);
  resealFrame(shortBody);
  for (const std::string& refused : {bad, shortBody}) {
    std::istringstream badIn(refused);
    try {
      loaded.load(*e.context, badIn);
      ADD_FAILURE() << "loaded a bad plaintext";
    } catch (const std::logic_error& err) {
      EXPECT_EQ(std::string(err.what()), "Plaintext data is invalid");
    }
    // loaded still holds the plaintext from the successful load above, so a refused load must not
    // have touched it.
    EXPECT_TRUE(loaded.isConstant());
    EXPECT_EQ(loaded.data()[0], compact.data()[0]);
  }
}

TEST(ConstantPlaintext, ResizeTurnsItIntoAFullPlaintext)
{
  Engine& e = constantEngine();
  const LevelData& level = e.context->firstDataLevel();
  Plaintext p = compactConstant(e, 1.5, level, CONSTANT_TEST_SCALE);
  // Decryption writes into the plaintext through resize.
  const Ciphertext ct = e.encrypt(randomSlots(e.slots(), 1.0, 12), level, CONSTANT_TEST_SCALE);
  // p starts compact on purpose: if the mark outlived the resize, wordCount would stay at 3
  // instead of 3072.
  e.decryptor->decrypt(ct, p);
  EXPECT_FALSE(p.isConstant());
  EXPECT_EQ(p.wordCount(), level.primeCount() * level.polyModulusDegree());
  EXPECT_TRUE(p.isValidFor(*e.context));
}

} // namespace
} // namespace orvane::ckks
