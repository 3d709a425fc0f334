#include "ckks/Plaintext.h"

#include "ckks/Context.h"
#include "ckks/ObjectIo.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvane::ckks {

void Plaintext::resize(const LevelId& levelId, std::size_t n, std::size_t primeCount)
{
  data_.resize(n * primeCount);
  levelId_ = levelId;
  n_ = n;
  primeCount_ = primeCount;
}

void Plaintext::dropPrimes(const LevelId& levelId, std::size_t primeCount)
{
  if (primeCount > primeCount_) {
    throw std::invalid_argument("prime count can only shrink");
  }
  primeCount_ = primeCount;
  levelId_ = levelId;
  data_.resize(n_ * primeCount_);
}

void Plaintext::clear() noexcept { *this = Plaintext(); }

bool Plaintext::isZero() const noexcept
{
  return std::all_of(data_.begin(), data_.end(), [](std::uint64_t w) { return w == 0; });
}

bool Plaintext::isValidFor(const Context& context) const noexcept
{
  if (primeCount_ == 0) {
    return levelId_ == LEVEL_ID_ZERO && data_.empty();
  }
  const LevelData* level = context.getLevel(levelId_);
  if (level == nullptr || n_ != level->polyModulusDegree() || primeCount_ != level->primeCount() ||
      data_.size() != coeffCount()) {
    return false;
  }
  if (!std::isfinite(scale_) || scale_ <= 0) {
    return false;
  }
  return io::residuesBelowPrimes(data_.data(), n_, level->primeValues());
}

std::size_t Plaintext::save(std::ostream& out, ComprMode mode) const
{
  return Serialization::write(
      out,
      [this](ByteWriter& body) {
        io::writeLevelId(body, levelId_);
        body.writeU64(n_);
        body.writeU64(primeCount_);
        body.writeDouble(scale_);
        body.writeU64Array(std::span<const std::uint64_t>(data_.data(), coeffCount()));
      },
      mode);
}

std::size_t Plaintext::load(const Context& context, std::istream& in)
{
  static constexpr const char* INVALID = "Plaintext data is invalid";
  Plaintext loaded;
  const std::uint64_t maxBody = 64 + 8ULL * context.keyLevel().primeCount() * context.polyModulusDegree();
  const std::size_t bytes = io::readFrame(in, maxBody, [&](ByteReader& body) {
    const LevelId id = io::readLevelId(body);
    const std::uint64_t n = body.readU64();
    const std::uint64_t primeCount = body.readU64();
    const double scale = body.readDouble();
    const bool empty = n == 0 && primeCount == 0 && id == LEVEL_ID_ZERO;
    if (!empty && (n != context.polyModulusDegree() || primeCount == 0 ||
                   primeCount > context.keyLevel().primeCount() || body.remaining() / 8 < n * primeCount)) {
      throw std::logic_error(INVALID);
    }
    if (!empty) {
      loaded.resize(id, n, primeCount);
      body.readU64Array(std::span<std::uint64_t>(loaded.data(), n * primeCount));
    }
    loaded.setScale(scale);
    const LevelData* level = context.getLevel(id);
    if (!loaded.isValidFor(context) || (!empty && level->isKeyLevel())) {
      throw std::logic_error(INVALID);
    }
  });
  *this = std::move(loaded);
  return bytes;
}

} // namespace orvane::ckks
