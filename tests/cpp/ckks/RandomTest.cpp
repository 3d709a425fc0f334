// BLAKE2b, BLAKE2Xb, the seeded generator and the system random source.
//
// Reference values: BLAKE2b-512("abc") and BLAKE2b-512("") are the RFC 7693
// and BLAKE2 reference values; the keyed vectors are those of the BLAKE2
// reference test set (key 00..3f, input 00..n-1), checked with CPython's
// hashlib. BLAKE2Xb and generator-stream values were computed with an
// independent Python implementation of BLAKE2b whose digests agree with
// hashlib for arbitrary parameter blocks.
#include "ckks/Blake2b.h"
#include "ckks/Blake2bLanes.h"
#include "ckks/Blake2xb.h"
#include "ckks/Blake2xbPrng.h"
#include "ckks/RandomSource.h"
#include "ckks/SecureWipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::ckks {
namespace {

// Writes two lower-case digits per byte, high nibble first, so the first 2n characters stand for
// the first n bytes. The prefix checks on BLAKE2Xb output rely on that ratio.
std::string toHex(std::span<const std::byte> bytes)
{
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (const std::byte b : bytes) {
    s += digits[std::to_integer<int>(b) >> 4];
    s += digits[std::to_integer<int>(b) & 15];
  }
  return s;
}

// Byte i holds i mod 256: counting(64) is the key 00..3f, and counting(300) starts again at 00
// from index 256.
std::vector<std::byte> counting(std::size_t n)
{
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = std::byte(i & 0xFF);
  return v;
}

std::vector<std::byte> text(const std::string& s)
{
  std::vector<std::byte> v(s.size());
  std::transform(s.begin(), s.end(), v.begin(), [](char c) { return std::byte(c); });
  return v;
}

// The digest length reaches the hash only as the size of out. The returned string has twice as
// many characters.
std::string blake2bHex(std::span<const std::byte> in, std::size_t digest, std::span<const std::byte> key = {})
{
  std::vector<std::byte> out(digest);
  Blake2b::hash(out, in, key);
  return toHex(out);
}

std::string blake2xbHex(std::span<const std::byte> in, std::size_t length, std::span<const std::byte> key = {})
{
  std::vector<std::byte> out(length);
  Blake2xb::hash(out, in, key);
  return toHex(out);
}

TEST(Blake2b, RfcVectors)
{
  EXPECT_EQ(blake2bHex(text("abc"), 64), "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                                         "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  EXPECT_EQ(blake2bHex({}, 64), "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
                                "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
  // A 32-byte digest is a hash of its own and not the first half of the 64-byte one: "abc" gives
  // bddd81... here and ba80a5... above.
  EXPECT_EQ(blake2bHex(text("abc"), 32), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

// One known answer: the number of counting input bytes and the 64-byte digest as 128 hex
// characters. The key is the same in every case, so it is not stored here.
struct KeyedCase
{
  std::size_t inputLength;
  const char* digest;
};

class Blake2bKeyed : public testing::TestWithParam<KeyedCase>
{};

// Lengths around the 128-byte block boundary, where the last-block handling matters.
TEST_P(Blake2bKeyed, ReferenceVector)
{
  const auto key = counting(64);
  const auto in = counting(GetParam().inputLength);
  EXPECT_EQ(blake2bHex(in, 64, key), GetParam().digest);
}

// The key fills a block of its own ahead of the message, so length 0 still hashes one block. At
// 128 the message ends exactly on a block boundary and that full block must be treated as the
// last; at 129 one byte spills into another. The lambda turns the length into the test name, such
// as len127, so a new case needs a length not yet listed.
INSTANTIATE_TEST_SUITE_P(
    Kat, Blake2bKeyed,
    testing::Values(KeyedCase{0, "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786"
                                 "b5e996e8f0f4eb981fc214b005f42d2ff4233499391653df7aefcbc13fc51568"},
                    KeyedCase{1, "961f6dd1e4dd30f63901690c512e78e4b45e4742ed197c3c5e45c549fd25f2e4"
                                 "187b0bc9fe30492b16b0d0bc4ef9b0f34c7003fac09a5ef1532e69430234cebd"},
                    KeyedCase{2, "da2cfbe2d8409a0f38026113884f84b50156371ae304c4430173d08a99d9fb1b"
                                 "983164a3770706d537f49e0c916d9f32b95cc37a95b99d857436f0232c88a965"},
                    KeyedCase{127, "76d2d819c92bce55fa8e092ab1bf9b9eab237a25267986cacf2b8ee14d214d73"
                                   "0dc9a5aa2d7b596e86a1fd8fa0804c77402d2fcd45083688b218b1cdfa0dcbcb"},
                    KeyedCase{128, "72065ee4dd91c2d8509fa1fc28a37c7fc9fa7d5b3f8ad3d0d7a25626b57b1b44"
                                   "788d4caf806290425f9890a3a2a35a905ab4b37acfd0da6e4517b2525c9651e4"},
                    KeyedCase{129, "64475dfe7600d7171bea0b394e27c9b00d8e74dd1e416a79473682ad3dfdbb70"
                                   "6631558055cfc8a40e07bd015a4540dcdea15883cbbf31412df1de1cd4152b91"},
                    KeyedCase{255, "142709d62e28fcccd0af97fad0f8465b971e82201dc51070faa0372aa43e9248"
                                   "4be1c1e73ba10906d5d1853db6a4106e0a7bf9800d373d6dee2d46d62ef2a461"}),
    [](const testing::TestParamInfo<KeyedCase>& info) { return "len" + std::to_string(info.param.inputLength); });

TEST(Blake2b, IncrementalEqualsOneShotAnySplit)
{
  // 100000 bytes are 781 full blocks and 32 bytes more, so the message ends in a partial block.
  std::vector<std::byte> in(100000);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = std::byte((i * 131 + 7) & 0xFF);
  const std::string expected = "1caba03605b414b336ef3651a86c24d684b455239aa965ef485a7357bf390928"
                               "11acd7ffa336f3a8dc8e07dab962bac68ca5554c8a5a1d3370d5f7f8c7d4994e";
  EXPECT_EQ(blake2bHex(in, 64), expected);
  // The steps sit below, at and above the 128-byte block. Step 127 moves the chunk ends by one
  // byte against the blocks with each call; step 4096 brings 32 blocks at once and leaves a last
  // chunk of 1696 bytes.
  for (const std::size_t step : {1, 127, 128, 129, 4096}) {
    Blake2b h;
    std::span<const std::byte> rest(in);
    while (!rest.empty()) {
      const std::size_t take = std::min(step, rest.size());
      h.update(rest.first(take));
      rest = rest.subspan(take);
    }
    std::vector<std::byte> out(64);
    h.finalize(out);
    EXPECT_EQ(toHex(out), expected) << "step " << step;
  }
}

TEST(Blake2b, RejectsBadArguments)
{
  std::vector<std::byte> out65(65), out0, out64(64);
  const auto key65 = counting(65);
  EXPECT_THROW(Blake2b::hash(out65, {}), std::invalid_argument);
  EXPECT_THROW(Blake2b::hash(out0, {}), std::invalid_argument);
  EXPECT_THROW(Blake2b::hash(out64, {}, key65), std::invalid_argument);
  Blake2b h(32);
  // A refused output size must leave the object usable: it has to accept a 32-byte buffer right
  // after.
  EXPECT_THROW(h.finalize(out64), std::invalid_argument);
  std::vector<std::byte> out32(32);
  h.finalize(out32);
  // A finished object takes neither a second finalize nor more input. out32 has the right size,
  // which matters because std::invalid_argument derives from std::logic_error, so a size error
  // would satisfy this check too.
  EXPECT_THROW(h.finalize(out32), std::logic_error);
  EXPECT_THROW(h.update(out32), std::logic_error);
}

// keyed picks the input as well as the key: counting(256) under counting(64) when true, unkeyed
// "abc" when false. name becomes part of the test name, so it must be unique and free of spaces
// and punctuation. output has two hex characters for each of the length bytes.
struct XofCase
{
  const char* name;
  bool keyed;
  std::size_t length;
  const char* output;
};

class Blake2xbVector : public testing::TestWithParam<XofCase>
{};

TEST_P(Blake2xbVector, MatchesReference)
{
  const XofCase& c = GetParam();
  if (c.keyed) {
    EXPECT_EQ(blake2xbHex(counting(256), c.length, counting(64)), c.output);
  } else {
    EXPECT_EQ(blake2xbHex(text("abc"), c.length), c.output);
  }
}

// Output is made of 64-byte nodes, and the lengths sit around that size: 63 cuts a node short, 64
// fills one, 65 needs a second node for one byte, and 129 is two full nodes and one byte. The
// length goes into the hash, so each one needs a reference of its own: keyed64 starts with 4324
// and keyed65 with 78f0.
INSTANTIATE_TEST_SUITE_P(Reference, Blake2xbVector,
                         testing::Values(XofCase{"keyed1", true, 1, "64"},
                                         XofCase{"keyed32", true, 32,
                                                 "29f6bb55de7f8868e053176c878c9fe6c2055c4c5413b51ab0386c277fdbac75"},
                                         XofCase{"keyed63", true, 63,
                                                 "e101f43179d8e8546e5ce6a96d7556b7e6b9d4a7d00e7aade5579d085d527ce3"
                                                 "4a9329551ebcaf6ba946949bbe38e30a62ae344c1950b4bde55306b3bac432"},
                                         XofCase{"keyed64", true, 64,
                                                 "4324561d76c370ef35ac36a4adf8f3773a50d86504bd284f71f7ce9e2bc4c1f1"
                                                 "d34a7fb2d67561d101955d448b67577eb30dfee96a95c7f921ef53e20be8bc44"},
                                         XofCase{"keyed65", true, 65,
                                                 "78f0ed6e220b3da3cc9381563b2f72c8dc830cb0f39a48c6ae479a6a78dcfa94"
                                                 "002631dec467e9e9b47cc8f0887eb680e340aec3ec009d4a33d241533c76c8ca8c"},
                                         XofCase{"keyed129", true, 129,
                                                 "77dff4c7ad30c954338c4b23639dae4b275086cbe654d401a2343528065e4c9f"
                                                 "1f2eca22aa025d49ca823e76fdbb35df78b1e5075ff2c82b680bca385c6d57f7"
                                                 "ea7d1030bb392527b25dd73e9eeff97bea397cf3b9dda0c817a9c870ed12c006"
                                                 "cc054968c64000e0da874e9b7d7d621b0679866912243ea096c7b38a1344e98f74"},
                                         XofCase{"abc1", false, 1, "cd"},
                                         XofCase{"abc64", false, 64,
                                                 "2fb422fd52e01ea99b5ba67723173cee4b74f2b6cb5fe527a45b7216b98957a9"
                                                 "46f10f20196d094a391f8aa5e3720962b19d5affde2ed8cc8c489d6e84b75ab2"},
                                         XofCase{"abc100", false, 100,
                                                 "e0f82b71c07860b65be612d2633becc46596a6c12a8772b561adec35721b7a5c"
                                                 "44a7e075e8a3bc8c4fc8390a197be2085b4aa4385c207f24e46415defc659afd"
                                                 "73bacb288080b10849aeea386c60cd3fa04c9bcbfeebaed6e98634d696b9d5bd"
                                                 "ef0ad2c5"}),
                         [](const testing::TestParamInfo<XofCase>& info) { return std::string(info.param.name); });

// Long outputs run through the vector-lane path; compared by their digest.
TEST(Blake2xb, LongOutputsMatchReference)
{
  // 1000 bytes are 15 nodes of 64 and 40 bytes of a 16th, so the last node is cut; 16384 bytes are
  // exactly 256 nodes.
  for (const auto& [length, digest] :
       {std::pair<std::size_t, const char*>{1000, "5e15707018a9a27a1977789c7358217f61d00e6935c552bd08026a0efdc9715c"
                                                  "76d5aae410c20e2939682524775ae853fd186f3e13617ee83ba2f1161fd17a24"},
        std::pair<std::size_t, const char*>{16384,
                                            "14a69e96b9ecacae273fabc726d6598ba86aaf1cce7f35280ef3bb6ef98f5cda"
                                            "56320c940c993a2c0a34ef8ba3d7aa106d53399cfbac213d7ab2f14a5d587e38"}}) {
    std::vector<std::byte> out(length);
    Blake2xb::hash(out, counting(256), counting(64));
    // Hashing the output keeps the reference at 128 characters while a change in any byte still
    // shows. If the Blake2b tests fail as well, start there, since this comparison depends on
    // them.
    EXPECT_EQ(blake2bHex(out, 64), digest) << "length " << length;
  }
}

TEST(Blake2xb, StructuralProperties)
{
  const auto key = counting(64);
  const auto in = counting(300);
  // Deterministic, and the output length is bound into every node: a longer
  // output is not an extension of a shorter one.
  EXPECT_EQ(blake2xbHex(in, 200, key), blake2xbHex(in, 200, key));
  // 128 hex characters are 64 bytes, so this sets the first node of a 65-byte output against a
  // whole 64-byte output. The next line does the same with 32 bytes, half a node.
  EXPECT_NE(blake2xbHex(in, 65, key).substr(0, 128), blake2xbHex(in, 64, key));
  EXPECT_NE(blake2xbHex(in, 128, key).substr(0, 64), blake2xbHex(in, 32, key));
  // Keyed and unkeyed differ; split updates equal one update.
  EXPECT_NE(blake2xbHex(in, 64, key), blake2xbHex(in, 64));
  // The output length is given at construction, and finalize needs a buffer of just that size. The
  // 300 input bytes go in as pieces of 1, 200 and 99.
  Blake2xb x(500, key);
  x.update(std::span(in).first(1));
  x.update(std::span(in).subspan(1, 200));
  x.update(std::span(in).subspan(201));
  std::vector<std::byte> out(500);
  x.finalize(out);
  EXPECT_EQ(toHex(out), blake2xbHex(in, 500, key));
}

TEST(Blake2xb, RejectsBadArguments)
{
  EXPECT_THROW(Blake2xb(0), std::invalid_argument);
  // 1 << 32 is the first length that does not fit in 32 bits. The conversion to std::size_t comes
  // before the shift, since shifting a 32-bit int by 32 is undefined.
  EXPECT_THROW(Blake2xb(std::size_t(1) << 32), std::invalid_argument);
  EXPECT_THROW(Blake2xb(10, counting(65)), std::invalid_argument);
  Blake2xb x(10);
  std::vector<std::byte> wrong(11);
  EXPECT_THROW(x.finalize(wrong), std::invalid_argument);
}

// The scalar path is the yardstick: the others must write the same 64-byte nodes in the same
// order. The root bytes and the 123456 are arbitrary, since only agreement between the paths is
// checked.
TEST(Blake2bLanes, EveryPathMatchesScalar)
{
  std::array<std::byte, 64> root;
  for (std::size_t i = 0; i < root.size(); ++i)
    root[i] = std::byte((i * 37 + 11) & 0xFF);
  const auto words = Blake2xb::nodeParams(123456, 0).toWords();
  // These are indices of the first node. 5 is no multiple of 4 or 8, so a path that assumes an
  // aligned start shows up. 0xFFFFFF00 has its top bit set and runs up to 0xFFFFFF1A without
  // wrapping, which would expose an index handled as signed.
  for (const uint32_t first : {0u, 5u, 0xFFFFFF00u}) {
    const std::size_t count = 27; // not a multiple of any lane count
    std::vector<std::byte> expected(64 * count);
    hashBlake2xbNodes(words, root, first, count, expected.data(), Blake2bLanes::SCALAR);
    for (const auto lanes : {Blake2bLanes::AVX2, Blake2bLanes::AVX512}) {
      // Paths the CPU lacks are skipped, because their instructions could not run. On a machine
      // with neither, the test passes without comparing anything.
      if (!isSupported(lanes))
        continue;
      std::vector<std::byte> got(64 * count);
      hashBlake2xbNodes(words, root, first, count, got.data(), lanes);
      EXPECT_EQ(got, expected) << "lanes " << int(lanes) << " first " << first;
    }
  }
}

TEST(Blake2bLanes, LeavesMatchThePlainHashOnEveryPath)
{
  // 19 leaves: two groups of 8 (or four of 4) and a scalar rest.
  constexpr std::size_t LEAF = 3 * Blake2b::BLOCK_BYTES;
  constexpr std::size_t COUNT = 19;
  std::vector<std::byte> data(LEAF * COUNT);
  // The i >> 7 term adds the block number. Without it the bytes would repeat every 256, leaves 0
  // and 2 (768 bytes apart) would be equal, and a lane that read the wrong leaf could go unseen.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = std::byte((i * 131 + (i >> 7)) & 0xFF);
  // Digests are packed without gaps, leaf i at digest * i. 5 bytes is not a whole number of words,
  // so a path that stored full words would run into the next digest.
  for (const uint8_t digest : {uint8_t(32), uint8_t(64), uint8_t(5)}) {
    Blake2b::Params params;
    params.digestLength = digest;
    params.fanout = 0;
    params.depth = 2;
    params.leafLength = LEAF;
    params.innerLength = 32;
    // Starting at 40 instead of 0 shows whether the leaf index is added to the caller's offset:
    // the 19 leaves take offsets 40 to 58.
    params.nodeOffset = 40;
    std::vector<std::byte> expected(digest * COUNT);
    // The reference hashes each leaf with its own Blake2b object and its own parameters.
    // hashBlake2bLeaves gets only the parameters of leaf 0 and has to advance nodeOffset itself.
    for (std::size_t i = 0; i < COUNT; ++i) {
      Blake2b::Params leaf = params;
      leaf.nodeOffset = params.nodeOffset + uint32_t(i);
      Blake2b h(leaf);
      h.update(std::span(data).subspan(LEAF * i, LEAF));
      h.finalize(std::span(expected).subspan(digest * i, digest));
    }
    for (const auto lanes : {Blake2bLanes::SCALAR, Blake2bLanes::AVX2, Blake2bLanes::AVX512}) {
      if (!isSupported(lanes))
        continue;
      std::vector<std::byte> got(digest * COUNT);
      hashBlake2bLeaves(params, data.data(), LEAF, COUNT, got.data(), lanes);
      EXPECT_EQ(got, expected) << "lanes " << int(lanes) << " digest " << int(digest);
    }
  }
  Blake2b::Params params;
  std::vector<std::byte> out(64);
  // 100 bytes is no multiple of the 128-byte block. The second call goes back to LEAF, so that
  // there the key length is what gets refused.
  EXPECT_THROW(hashBlake2bLeaves(params, data.data(), 100, 1, out.data(), Blake2bLanes::SCALAR), std::invalid_argument);
  params.keyLength = 1;
  EXPECT_THROW(hashBlake2bLeaves(params, data.data(), LEAF, 1, out.data(), Blake2bLanes::SCALAR),
               std::invalid_argument);
}

// Stream bytes of seed words 1..8 at offsets 0 and 16384 (start of block 1).
TEST(Blake2xbPrng, StreamMatchesReference)
{
  Blake2xbPrng prng(PrngSeed{1, 2, 3, 4, 5, 6, 7, 8});
  // 32 bytes more than a block, so that a single request crosses into the next one.
  std::vector<std::byte> stream(Blake2xbPrng::BLOCK_BYTES + 32);
  prng.generate(stream);
  EXPECT_EQ(toHex(std::span(stream).first(32)), "8daec17b88d34ae626433f73e6c22ed88766a4c5b449c93e81084608cdc0ed91");
  EXPECT_EQ(toHex(std::span(stream).subspan(Blake2xbPrng::BLOCK_BYTES, 32)),
            "9c58ff6b93c360b02fc1ee9c8ea31f8bbada25d7091a2c7b5c09ce647f913164");
  Blake2xbPrng zero(PrngSeed{});
  std::vector<std::byte> z(32);
  zero.generate(z);
  EXPECT_EQ(toHex(z), "4de3c7b9df4db897ad71814db33b8c763ad618ccd631e2afd872737d390dbcc4");
}

TEST(Blake2xbPrng, StreamIndependentOfRequestSplit)
{
  const PrngSeed seed{42, 0, 7, 0, 0, 0, 0, 99};
  const std::size_t total = 3 * Blake2xbPrng::BLOCK_BYTES + 1000;
  std::vector<std::byte> whole(total);
  Blake2xbPrng(seed).generate(whole);

  // Each list is repeated until the stream is used up. BLOCK_BYTES - 1 leaves one byte in the
  // first block, so the next request takes that byte and the rest from the following block; 3 *
  // BLOCK_BYTES asks for several whole blocks at once.
  const std::vector<std::vector<std::size_t>> splits = {{1000},
                                                        {1, 2, 3, 5, 7, 11, 13, 17, 19, 23},
                                                        {4097},
                                                        {Blake2xbPrng::BLOCK_BYTES - 1},
                                                        {3 * Blake2xbPrng::BLOCK_BYTES}};
  for (const auto& pattern : splits) {
    Blake2xbPrng prng(seed);
    std::vector<std::byte> got(total);
    std::size_t at = 0;
    for (std::size_t k = 0; at < total; ++k) {
      // The last chunk is clipped to what remains; otherwise subspan would reach past the end of
      // got.
      const std::size_t take = std::min(pattern[k % pattern.size()], total - at);
      prng.generate(std::span(got).subspan(at, take));
      at += take;
    }
    EXPECT_EQ(got, whole) << "first chunk " << pattern[0];
  }

  // Word draws read the same bytes, little-endian, also when not aligned.
  Blake2xbPrng prng(seed);
  std::byte first;
  // Drawing one byte first puts word i at the odd offset 1 + 8 * i. Word 2047 then covers bytes
  // 16377 to 16384 and so straddles the end of the first block.
  prng.generate(std::span(&first, 1));
  for (std::size_t i = 0; i < 3000; ++i) {
    uint64_t expected = 0;
    // Going from byte 7 down to byte 0 leaves byte 0 in the low 8 bits, which gives the
    // little-endian value whatever the host's byte order.
    for (int b = 7; b >= 0; --b)
      expected = expected << 8 | std::to_integer<uint64_t>(whole[1 + 8 * i + b]);
    ASSERT_EQ(prng.nextUint64(), expected) << "word " << i;
  }
  // The bulk call has to continue where the single draws stopped, at byte 24001. The low byte of
  // its first word is enough to show the position.
  std::vector<uint64_t> words(100);
  prng.generateUint64(words);
  EXPECT_EQ(words[0] & 0xFF, std::to_integer<uint64_t>(whole[1 + 8 * 3000]));
}

TEST(Blake2xbPrng, DifferentSeedsDiffer)
{
  std::vector<std::byte> a(64), b(64);
  // The same value sits once in the first seed word and once in the last, which catches a
  // generator that mixes the words without regard to their place, for example by adding them up.
  Blake2xbPrng(PrngSeed{1}).generate(a);
  Blake2xbPrng(PrngSeed{0, 0, 0, 0, 0, 0, 0, 1}).generate(b);
  EXPECT_NE(a, b);
}

TEST(RandomSource, FreshBytesAndSeeds)
{
  // Random output has no reference value, so the test asks only for differences. Two good 64-bit
  // draws are equal by chance once in 2^64, which makes a false failure negligible.
  std::vector<std::byte> a(64), b(64), big(1 << 20);
  randomBytes(a);
  randomBytes(b);
  EXPECT_NE(a, b);
  randomBytes(big);
  // big starts out as zeros, so a source that filled only the first part of a large request would
  // leave these last 64 bytes zero.
  EXPECT_TRUE(std::any_of(big.end() - 64, big.end(), [](std::byte x) { return x != std::byte{0}; }));
  EXPECT_NE(randomSeed(), randomSeed());
  EXPECT_NE(randomUint64(), randomUint64());
}

TEST(SecureWipe, ZeroesBuffer)
{
  std::vector<uint64_t> secret(100, 0xDEADBEEF);
  secureWipe(std::span(secret));
  EXPECT_TRUE(std::all_of(secret.begin(), secret.end(), [](uint64_t v) { return v == 0; }));
  // An empty range may come with a null pointer; the check is simply that the call returns.
  secureWipe(nullptr, 0);
}

} // namespace
} // namespace orvane::ckks
