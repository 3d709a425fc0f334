// libFuzzer target over the engine's loaders of ciphertexts, plaintexts and keys.
//
// The first input byte picks the object (ciphertext, plaintext, public key, relinearisation
// keys, Galois keys, secret key) and the mode:
// - flip mode: the rest of the input lists bit positions (4 bytes each) flipped in the saved
//   bytes of a genuine object; a load of changed bytes must fail, so a load that succeeds
//   on bytes that differ from the saved ones is a silent wrong load and stops the run;
// - raw mode: the rest of the input is loaded as it is; it must end in an object or a
//   std::exception, with no crash, leak or allocation beyond the loaders' bounds.
// Run it with -rss_limit_mb and -malloc_limit_mb (see CMakeLists.txt).
#include "ckks/CkksEncoder.h"
#include "ckks/CoeffModulus.h"
#include "ckks/Context.h"
#include "ckks/EncryptionParameters.h"
#include "ckks/Encryptor.h"
#include "ckks/GaloisKeys.h"
#include "ckks/KeyGenerator.h"
#include "ckks/Plaintext.h"
#include "ckks/PublicKey.h"
#include "ckks/RelinKeys.h"
#include "ckks/SecretKey.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane::ckks;

namespace {

constexpr int KINDS = 6;

struct Fixture
{
  std::shared_ptr<const Context> context;
  std::vector<std::string> saved; // one genuine saved object per kind

  Fixture()
  {
    const std::size_t n = 256;
    context =
        Context::create(EncryptionParameters(n, CoeffModulus::create(n, std::vector<int>{50, 40, 50})), SecLevel::NONE);
    KeyGenerator keygen(context);
    PublicKey pk;
    keygen.createPublicKey(pk);
    RelinKeys relin;
    keygen.createRelinKeys(relin);
    GaloisKeys galois;
    keygen.createGaloisKeys({3, 5}, galois);
    const LevelData& level = context->firstDataLevel();
    CkksEncoder encoder(n);
    Plaintext plain;
    plain.resize(level.id(), n, level.primeCount());
    std::vector<double> values(n / 2);
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = 0.001 * double(i);
    encoder.encode(std::span<const double>(values), level.ring(), double(1ULL << 30),
                   std::span<uint64_t>(plain.data(), plain.coeffCount()));
    plain.setScale(double(1ULL << 30));
    Ciphertext ct;
    Encryptor(context, pk).encrypt(plain, ct);
    saved.resize(KINDS);
    saved[0] = save(ct);
    saved[1] = save(plain);
    saved[2] = save(pk);
    saved[3] = save(relin);
    saved[4] = save(galois);
    saved[5] = save(keygen.secretKey(), ComprMode::zstd);
  }

  template <class T>
  static std::string save(const T& object, ComprMode mode = ComprMode::none)
  {
    std::ostringstream out;
    object.save(out, mode);
    return out.str();
  }

  // Loads bytes as an object of the kind; returns whether the load succeeded.
  bool load(int kind, const std::string& bytes) const
  {
    std::istringstream in(bytes);
    try {
      switch (kind) {
      case 0: Ciphertext().load(*context, in); break;
      case 1: Plaintext().load(*context, in); break;
      case 2: PublicKey().load(*context, in); break;
      case 3: RelinKeys().load(*context, in); break;
      case 4: GaloisKeys().load(*context, in); break;
      default: SecretKey().load(*context, in); break;
      }
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
};

const Fixture& fixture()
{
  static const Fixture f;
  return f;
}

// Case counts, printed when the run ends.
struct Counts
{
  unsigned long flipped = 0;   // inputs that changed the saved bytes (all refused, or the run stopped)
  unsigned long unchanged = 0; // flips that cancelled out (the genuine object, loaded)
  unsigned long raw = 0;
  unsigned long rawLoaded = 0;
  ~Counts()
  {
    std::fprintf(stderr, "fuzz_ckks_load: %lu bit-flip cases refused, %lu unchanged, %lu raw inputs (%lu loaded)\n",
                 flipped, unchanged, raw, rawLoaded);
  }
};

Counts counts;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  const Fixture& f = fixture();
  const int kind = (data[0] >> 1) % KINDS;
  if ((data[0] & 1) == 0) {
    const std::string& original = f.saved[kind];
    std::string bytes = original;
    for (size_t i = 1; i + 4 <= size; i += 4) {
      const uint32_t pos =
          uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 | uint32_t(data[i + 2]) << 16 | uint32_t(data[i + 3]) << 24;
      const size_t bit = pos % (8 * bytes.size());
      bytes[bit / 8] = char(bytes[bit / 8] ^ (1 << (bit % 8)));
    }
    const bool loaded = f.load(kind, bytes);
    ++(bytes == original ? counts.unchanged : counts.flipped);
    if (loaded != (bytes == original)) {
      std::fprintf(stderr, "kind %d: %s\n", kind,
                   loaded ? "changed bytes loaded silently" : "the genuine object was refused");
      std::abort();
    }
    return 0;
  }
  ++counts.raw;
  if (f.load(kind, std::string(reinterpret_cast<const char*>(data) + 1, size - 1)))
    ++counts.rawLoaded;
  return 0;
}
