#include "ckks/Ciphertext.h"

#include "ckks/Context.h"
#include "ckks/ObjectIo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace orvane::ckks {

void Ciphertext::resize(const LevelId& levelId, std::size_t n, std::size_t primeCount, std::size_t size)
{
  data_.resize(size * primeCount * n);
  levelId_ = levelId;
  n_ = n;
  primeCount_ = primeCount;
  size_ = size;
}

void Ciphertext::resizePolys(std::size_t size)
{
  data_.resize(size * primeCount_ * n_);
  size_ = size;
}

void Ciphertext::dropPrimes(const LevelId& levelId, std::size_t primeCount)
{
  if (primeCount > primeCount_) {
    throw std::invalid_argument("prime count can only shrink");
  }
  // Blocks move towards the front only, so copying polynomial by polynomial in order is safe.
  for (std::size_t p = 1; p < size_; ++p) {
    std::memmove(data_.data() + p * primeCount * n_, data_.data() + p * primeCount_ * n_,
                 primeCount * n_ * sizeof(std::uint64_t));
  }
  primeCount_ = primeCount;
  levelId_ = levelId;
  data_.resize(size_ * primeCount_ * n_);
}

void Ciphertext::clear() noexcept { *this = Ciphertext(); }

bool Ciphertext::isTransparent() const noexcept
{
  if (data_.empty() || size_ < 2) {
    return true;
  }
  const std::uint64_t* begin = poly(1);
  const std::uint64_t* end = data_.data() + wordCount();
  return std::all_of(begin, end, [](std::uint64_t w) { return w == 0; });
}

bool Ciphertext::isValidFor(const Context& context) const noexcept
{
  if (size_ == 0) {
    return levelId_ == LEVEL_ID_ZERO && data_.empty();
  }
  const LevelData* level = context.getLevel(levelId_);
  if (level == nullptr || !isNttForm_ || n_ != level->polyModulusDegree() || primeCount_ != level->primeCount() ||
      size_ < 2 || size_ > MAX_SIZE || data_.size() != wordCount()) {
    return false;
  }
  if (!std::isfinite(scale_) || scale_ <= 0) {
    return false;
  }
  for (std::size_t p = 0; p < size_; ++p) {
    if (!io::residuesBelowPrimes(poly(p), n_, level->primeValues())) {
      return false;
    }
  }
  return true;
}

std::size_t Ciphertext::save(std::ostream& out, ComprMode mode) const
{
  return Serialization::write(
      out, [this](ByteWriter& body) { io::writeCiphertext(body, *this); }, mode);
}

std::size_t Ciphertext::load(const Context& context, std::istream& in)
{
  Ciphertext loaded;
  const std::size_t bytes = io::readFrame(in, io::maxCiphertextBodyBytes(context, MAX_SIZE), [&](ByteReader& body) {
    io::readCiphertext(body, context, loaded, false, "ciphertext data is invalid");
  });
  *this = std::move(loaded);
  return bytes;
}

} // namespace orvane::ckks
