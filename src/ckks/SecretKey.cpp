/*
 * Keeps a secret key's residues, n words per prime, together with their level, and wipes the words
 * before their storage is replaced or released. load fills a temporary key, checks it against the
 * context's key level and moves it into place last, so a load that throws leaves the current key
 * unchanged.
 */
#include "ckks/SecretKey.h"

#include "ckks/Context.h"
#include "ckks/ObjectIo.h"
#include "ckks/SecureWipe.h"

#include <stdexcept>

namespace orvane::ckks {

SecretKey::SecretKey(const SecretKey& other)
    : levelId_(other.levelId_), n_(other.n_), primeCount_(other.primeCount_), data_(other.data_)
{}

SecretKey& SecretKey::operator=(const SecretKey& other)
{
  // Without this test, self-assignment would wipe the very words it is about to copy.
  if (this != &other) {
    wipe();
    levelId_ = other.levelId_;
    n_ = other.n_;
    primeCount_ = other.primeCount_;
    data_ = other.data_;
  }
  return *this;
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept
{
  if (this != &other) {
    wipe();
    levelId_ = other.levelId_;
    n_ = other.n_;
    primeCount_ = other.primeCount_;
    data_ = std::move(other.data_);
    // The source then reports no primes, matching the words it gave up.
    other.primeCount_ = 0;
  }
  return *this;
}

SecretKey::~SecretKey() { wipe(); }

void SecretKey::wipe() noexcept
{
  // The whole allocation: a shrinking resize leaves key words beyond size().
  secureWipe(data_.data(), data_.capacity() * sizeof(std::uint64_t));
}

void SecretKey::resize(const LevelId& levelId, std::size_t n, std::size_t primeCount)
{
  // Growing may move the words; wipe the old copy first.
  if (n * primeCount > data_.capacity()) {
    // Growth therefore discards the old residues, so the caller must fill the buffer again.
    wipe();
    data_.clear();
  }
  data_.resize(n * primeCount);
  levelId_ = levelId;
  n_ = n;
  primeCount_ = primeCount;
}

std::size_t SecretKey::save(std::ostream& out, ComprMode mode) const
{
  return Serialization::write(
      out,
      [this](ByteWriter& body) {
        // load reads these fields in the same order.
        io::writeLevelId(body, levelId_);
        body.writeU64(n_);
        body.writeU64(primeCount_);
        body.writeU64Array(std::span<const std::uint64_t>(data_.data(), data_.size()));
      },
      mode);
}

std::size_t SecretKey::load(const Context& context, std::istream& in)
{
  static constexpr const char* INVALID = "secret key data is invalid";
  const LevelData& keyLevel = context.keyLevel();
  const std::size_t n = context.polyModulusDegree();
  const std::size_t k = keyLevel.primeCount();
  SecretKey loaded; // wiped on every exit
  const std::size_t bytes = io::readFrame(in, 64 + 8ULL * n * k, [&](ByteReader& body) {
    const LevelId id = io::readLevelId(body);
    // The reads run left to right, so remaining() counts only the residues: n = 8192 and k = 3
    // need exactly 196608 bytes.
    if (id != keyLevel.id() || body.readU64() != n || body.readU64() != k || body.remaining() != 8 * n * k) {
      throw std::logic_error(INVALID);
    }
    loaded.resize(id, n, k);
    body.readU64Array(std::span<std::uint64_t>(loaded.data(), n * k));
    if (!io::residuesBelowPrimes(loaded.data(), n, keyLevel.primeValues())) {
      throw std::logic_error(INVALID);
    }
  });
  *this = std::move(loaded);
  return bytes;
}

} // namespace orvane::ckks
