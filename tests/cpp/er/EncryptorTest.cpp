/*
 * Exercises the path from a 32-byte digest to a curve point and on to its text of 130 hexadecimal
 * digits. encryptHashSideA makes a new point from a digest, encryptPointSideB applies an encryptor
 * to an existing point in place, and serializePoint gives the text that most comparisons use. The
 * tests cover agreement of both encryption orders, use from several threads, round trips through
 * text and streams, and refusal of malformed points. Raw points are owned by PointPtr, which frees
 * them with EC_POINT_free.
 */
#include "common/ErrorText.h"
#include "er/ErTestUtils.h"
#include "er/crypto/Encryptor.h"
#include "hebase/utils/OmpExceptionCapture.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cctype>
#include <memory>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using orvane::er::Encryptor;
using orvane::er::Hash256;
using orvane::er::RecordLinkageConfig;
using orvane::er::SerializedPoint;
using orvane::er::test::makeErConfig;
using orvane::test::errorOf;

namespace {

using PointPtr = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;

// The result serves as an output argument: deserializePoint, EC_POINT_mul or
// EC_POINT_set_to_infinity gives it a value before it is read.
PointPtr newPoint(const RecordLinkageConfig& config)
{
  return PointPtr(EC_POINT_new(config.getEcGroup()), EC_POINT_free);
}

// The generator is seeded by the caller, so a failing digest index can be reproduced. Each byte
// keeps the low eight bits of one draw.
std::vector<Hash256> randomDigests(std::size_t count, unsigned seed)
{
  std::mt19937 gen(seed);
  std::vector<Hash256> res(count);
  for (Hash256& h : res)
    for (unsigned char& b : h.bytes)
      b = static_cast<unsigned char>(gen());
  return res;
}

SerializedPoint serialized(const Encryptor& enc, const EC_POINT* p)
{
  SerializedPoint s;
  enc.serializePoint(s, p);
  return s;
}

// The serialized point of the digest encrypted by first, then by second.
SerializedPoint doubleEncrypted(const Encryptor& first, const Encryptor& second, const Hash256& h)
{
  // The caller owns the returned point, and the next call changes that same point, so no second
  // one has to be freed.
  PointPtr p(first.encryptHashSideA(h), EC_POINT_free);
  second.encryptPointSideB(p.get());
  return serialized(first, p.get());
}

// The 130 digits of a hybrid point from its prefix byte and coordinates in hexadecimal.
std::string hybridText(const std::string& prefix, const std::string& x, const std::string& y)
{
  // Each coordinate is padded on the left to 64 digits, so "1" becomes 63 zeros and a 1, and the
  // total is 2 + 64 + 64 = 130. A coordinate must not exceed 64 digits, because the unsigned
  // subtraction would wrap.
  return prefix + std::string(64 - x.size(), '0') + x + std::string(64 - y.size(), '0') + y;
}

} // namespace

TEST(Encryptor, RefusesIncompleteConfiguration)
{
  // Neither the fields nor the banding are set, and the constructor itself has to refuse that.
  const RecordLinkageConfig config;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { Encryptor e(config); }), "RecordLinkageConfig is not fully initialized");
}

TEST(Encryptor, Sha256AndBignum)
{
  const Hash256 h = Encryptor::sha256("abc");
  EXPECT_EQ(h.toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(Encryptor::hashToBignum(h), BN_free);
  // BN_bn2hex writes the most significant byte first in upper case, so the match shows that byte 0
  // of the digest is the top byte of the number. OpenSSL allocates the text, hence OPENSSL_free.
  char* hex = BN_bn2hex(bn.get());
  EXPECT_EQ(std::string(hex), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  OPENSSL_free(hex);

  testing::internal::CaptureStdout();
  h.print("h");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "h: " + h.toHex() + "\n");
}

// Commutativity, from many threads at once: both orders give the same point for every digest.
TEST(Encryptor, CommutativeOverRandomDigests)
{
  const RecordLinkageConfig config = makeErConfig();
  const Encryptor a(config);
  const Encryptor b(config);
  const std::vector<Hash256> digests = randomDigests(1000, 77);
  std::vector<SerializedPoint> ab(digests.size());
  std::vector<SerializedPoint> ba(digests.size());
  // An exception that escapes the body of an OpenMP loop ends the program. Each iteration
  // therefore runs inside capture, and rethrow is called after the loop, back on the calling
  // thread.
  orvane::OmpExceptionCapture capture;
#pragma omp parallel for schedule(static)
  for (int i = 0; i < int(digests.size()); ++i)
    capture.run([&] {
      // Each iteration writes only the elements at its own index, so the vectors need no lock, but
      // they must have their full size before the loop.
      ab[i] = doubleEncrypted(a, b, digests[i]);
      ba[i] = doubleEncrypted(b, a, digests[i]);
    });
  capture.rethrow();
  for (std::size_t i = 0; i < digests.size(); ++i)
    ASSERT_EQ(ab[i].toString(), ba[i].toString()) << "digest " << i;
  // A map that sent every digest to one point would also pass the loop above; this rules it out.
  EXPECT_NE(ab[0].toString(), ab[1].toString());
}

TEST(Encryptor, TwoEncryptorsDiffer)
{
  const RecordLinkageConfig config = makeErConfig();
  const Encryptor a(config);
  const Encryptor b(config);
  const Hash256 h = Encryptor::sha256("Alice Smith");
  PointPtr pa(a.encryptHashSideA(h), EC_POINT_free);
  PointPtr pb(b.encryptHashSideA(h), EC_POINT_free);
  // Both encryptors share one configuration, so the difference has to come from what each holds
  // for itself.
  EXPECT_NE(serialized(a, pa.get()).toString(), serialized(b, pb.get()).toString());
  // One encryptor is deterministic.
  PointPtr pa2(a.encryptHashSideA(h), EC_POINT_free);
  EXPECT_EQ(serialized(a, pa.get()).toString(), serialized(a, pa2.get()).toString());
}

TEST(Encryptor, SerializationRoundTrips)
{
  const RecordLinkageConfig config = makeErConfig();
  const Encryptor enc(config);
  // The prefix tells the parity of y, 06 for even and 07 for odd. Forty digests make it
  // practically certain that both occur, so both branches are tested.
  bool seen06 = false;
  bool seen07 = false;
  for (const Hash256& h : randomDigests(40, 5)) {
    PointPtr p(enc.encryptHashSideA(h), EC_POINT_free);
    const SerializedPoint s = serialized(enc, p.get());
    const std::string text = s.toString();
    ASSERT_EQ(text.size(), 130u);
    ASSERT_TRUE(text.rfind("06", 0) == 0 || text.rfind("07", 0) == 0) << text;
    seen06 |= text[1] == '6';
    seen07 |= text[1] == '7';
    ASSERT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos) << text;

    PointPtr q = newPoint(config);
    enc.deserializePoint(q.get(), s);
    // EC_POINT_cmp returns 0 for equal points, 1 for different ones and -1 on error, so comparing
    // with 0 also catches a failure.
    EXPECT_EQ(EC_POINT_cmp(config.getEcGroup(), p.get(), q.get(), nullptr), 0);
    EXPECT_EQ(serialized(enc, q.get()).toString(), text);

    std::stringstream stream;
    s.save(stream);
    // The stream holds the bare 130 digits, with no length or separator, so load has to know the
    // size.
    EXPECT_EQ(stream.str(), text);
    SerializedPoint loaded;
    loaded.load(stream);
    EXPECT_TRUE(loaded == s);
  }
  EXPECT_TRUE(seen06 && seen07);
}

// The map to the curve hides discrete logarithms: with Q = k·G, which the peer obtains by asking
// our key to encrypt G, h·Q is k·(h·G) but not our encryption of h.
TEST(Encryptor, GuessesCannotBeTestedWithTheGeneratorImage)
{
  const RecordLinkageConfig config = makeErConfig();
  const EC_GROUP* group = config.getEcGroup();
  const Encryptor enc(config);
  // The group owns its generator, and encryptPointSideB works in place, so a copy is encrypted.
  PointPtr q(EC_POINT_dup(EC_GROUP_get0_generator(group), group), EC_POINT_free);
  enc.encryptPointSideB(q.get()); // Q = k·G

  const Hash256 h = Encryptor::sha256("1970-01-01");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> hn(Encryptor::hashToBignum(h), BN_free);
  PointPtr guess = newPoint(config);
  // EC_POINT_mul adds a multiple of the generator to a multiple of the given point. The null
  // scalar drops the generator term here; the control below passes only that scalar and gets h·G.
  ASSERT_EQ(EC_POINT_mul(group, guess.get(), nullptr, q.get(), hn.get(), nullptr), 1); // h·Q

  // Control: h·Q is indeed k·(h·G), the point the generator-multiple construction would send.
  PointPtr hg = newPoint(config);
  ASSERT_EQ(EC_POINT_mul(group, hg.get(), hn.get(), nullptr, nullptr, nullptr), 1);
  enc.encryptPointSideB(hg.get());
  EXPECT_EQ(serialized(enc, guess.get()).toString(), serialized(enc, hg.get()).toString());

  PointPtr ours(enc.encryptHashSideA(h), EC_POINT_free);
  EXPECT_NE(serialized(enc, guess.get()).toString(), serialized(enc, ours.get()).toString());
}

// Scratch contexts belong to threads: a team larger than the OpenMP default and plain threads
// compute the same points as the calling thread.
TEST(Encryptor, AnyNumberOfThreads)
{
  const RecordLinkageConfig config = makeErConfig();
  const Encryptor enc(config);
  const std::vector<Hash256> digests = randomDigests(64, 9);
  std::vector<std::string> expected;
  for (const Hash256& h : digests) {
    PointPtr p(enc.encryptHashSideA(h), EC_POINT_free);
    expected.push_back(serialized(enc, p.get()).toString());
  }
  // With a default of 8 threads this asks for 17. The chunk size of 1 deals the 64 digests out in
  // turn, so the work is spread across the team.
  const int team = 2 * omp_get_max_threads() + 1;
  std::vector<std::string> got(digests.size());
  orvane::OmpExceptionCapture capture;
#pragma omp parallel for num_threads(team) schedule(static, 1)
  for (int i = 0; i < int(digests.size()); ++i)
    capture.run([&] {
      PointPtr p(enc.encryptHashSideA(digests[i]), EC_POINT_free);
      got[i] = serialized(enc, p.get()).toString();
    });
  capture.rethrow();
  EXPECT_EQ(got, expected);

  std::string fromThread;
  std::thread t([&] {
    PointPtr p(enc.encryptHashSideA(digests[0]), EC_POINT_free);
    fromThread = serialized(enc, p.get()).toString();
  });
  t.join();
  // The read must follow join, which ends the other thread's write to fromThread.
  EXPECT_EQ(fromThread, expected[0]);
}

// Points from the peer: anything but the hybrid form of a finite point of the group is refused,
// and the target point keeps its value.
TEST(Encryptor, HostilePointsRefused)
{
  const RecordLinkageConfig config = makeErConfig();
  const Encryptor enc(config);
  PointPtr valid(enc.encryptHashSideA(Encryptor::sha256("x")), EC_POINT_free);
  const std::string good = serialized(enc, valid.get()).toString();
  std::string flipped = good;
  // The coordinates stay valid; only the stated parity of y becomes wrong.
  flipped[1] = flipped[1] == '6' ? '7' : '6';
  std::string lower = good;
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string nonHex = good;
  // The prefix takes 2 digits and x takes 64, so y starts at index 66 and this spoils its fifth
  // digit.
  nonHex[70] = 'G';
  const std::string p = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
  struct Row
  {
    const char* name;
    std::string text;
  };
  // Each row is meant to break one rule. The off-curve rows pair y = 1 with 07 and y = 2 with 06,
  // so their parity is right and cannot be the cause of refusal. The row with p uses the smallest
  // value that is out of range.
  const std::vector<Row> rows = {
      {"infinity", std::string(130, '0')},
      {"compressed prefix", "02" + good.substr(2)},
      {"uncompressed prefix", "04" + good.substr(2)},
      {"off the curve", hybridText("07", "1", "1")},
      {"off the curve, even", hybridText("06", "1", "2")},
      {"wrong parity byte", flipped},
      {"coordinate not below p", "06" + p + good.substr(66)},
      {"lower-case digits", lower},
      {"not a digit", nonHex},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // With the full length, no row can be refused merely for its size.
    ASSERT_EQ(row.text.size(), 130u);
    // The target starts as a known point, so a value left behind by a refused input would show in
    // the comparison below.
    PointPtr target(EC_POINT_dup(valid.get(), config.getEcGroup()), EC_POINT_free);
    const std::string msg =
        errorOf<std::invalid_argument>([&] { enc.deserializePoint(target.get(), SerializedPoint(row.text)); });
    // The wording is left open; the message only has to exist and start with a capital letter.
    EXPECT_TRUE(!msg.empty() && std::isupper(static_cast<unsigned char>(msg[0]))) << msg;
    EXPECT_EQ(serialized(enc, target.get()).toString(), good);
  }

  for (const std::size_t length : {129u, 131u, 0u}) {
    SCOPED_TRACE(length);
    EXPECT_THROW(SerializedPoint(std::string(length, 'A')), std::invalid_argument);
  }
  SerializedPoint s(good);
  // One digit is missing, and s must still hold its old text after the failed load.
  std::istringstream shortStream(good.substr(0, 129));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { s.load(shortStream); }), "Truncated input");
  EXPECT_EQ(s.toString(), good);

  // The point at infinity has no affine coordinates to write.
  PointPtr infinity = newPoint(config);
  ASSERT_EQ(EC_POINT_set_to_infinity(config.getEcGroup(), infinity.get()), 1);
  SerializedPoint out;
  EXPECT_THROW(enc.serializePoint(out, infinity.get()), std::invalid_argument);
}

TEST(SerializedPoint, OrderAndPrint)
{
  // The first digits that differ decide: 06 sorts before 07 even though all later digits of a are
  // larger.
  const SerializedPoint a("06" + std::string(128, 'F'));
  const SerializedPoint b("07" + std::string(128, '0'));
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b > a);
  EXPECT_TRUE(a <= a && a >= a);
  EXPECT_FALSE(a == b);

  std::ostringstream none;
  a.debugPrint("p", orvane::VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
  std::ostringstream out;
  b.debugPrint("p", orvane::VERBOSITY_LOW, out);
  // debugPrint shows the character codes of the text in hexadecimal: '0' is 30 and '7' is 37, so
  // the prefix 07 prints as 3037.
  std::string expected = "p: 3037";
  for (int i = 0; i < 128; ++i)
    expected += "30";
  EXPECT_EQ(out.str(), expected + "\n");

  Hash256 h1;
  Hash256 h2;
  // Byte 0 outweighs byte 31, and 0x80 must compare as unsigned; as a signed value it would be
  // negative and reverse the order.
  h2.bytes[0] = 0x80;
  h1.bytes[31] = 0xFF;
  EXPECT_TRUE(h1 < h2);
  EXPECT_TRUE(h2 >= h1);
}
