/*
 * Holds an encoded polynomial either in full, with N words per prime, or compactly, with one
 * residue per prime, and moves it between forms, levels and streams. The constant_ flag selects
 * the form and wordCount() derives the length of data_ from it, so methods that reshape the data
 * keep the buffer, counts and flag in step. Loading fills a separate object and moves it into
 * place only after isValidFor accepts it.
 */
#include "ckks/Plaintext.h"

#include "ckks/Context.h"
#include "ckks/ObjectIo.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace orvane::ckks {

namespace {
// Marks the compact form of a constant plaintext in the prime-count field of a saved one.
constexpr std::uint64_t PLAINTEXT_CONSTANT_FLAG = std::uint64_t{1} << 63;
} // namespace

void Plaintext::resize(const LevelId& levelId, std::size_t n, std::size_t primeCount)
{
  // Growing the buffer first means a failed allocation leaves the old shape intact. The scale is
  // not touched here.
  data_.resize(n * primeCount);
  levelId_ = levelId;
  n_ = n;
  primeCount_ = primeCount;
  constant_ = false;
}

void Plaintext::setConstant(const LevelId& levelId, std::size_t n, std::span<const std::uint64_t> residues)
{
  data_.assign(residues.begin(), residues.end());
  levelId_ = levelId;
  n_ = n;
  primeCount_ = residues.size();
  constant_ = true;
}

void Plaintext::expand()
{
  if (!constant_)
    return;
  // Built aside, as each residue spreads over n_ words: with n_ = 4, residues 3, 5 become 3 3 3 3
  // 5 5 5 5.
  PolyBuffer full(coeffCount());
  for (std::size_t i = 0; i < primeCount_; ++i)
    std::fill_n(full.begin() + static_cast<std::ptrdiff_t>(i * n_), n_, data_[i]);
  data_ = std::move(full);
  constant_ = false;
}

void Plaintext::dropPrimes(const LevelId& levelId, std::size_t primeCount)
{
  if (primeCount > primeCount_) {
    throw std::invalid_argument("prime count can only shrink");
  }
  // Must precede the resize, since wordCount() reads primeCount_. Cutting the tail drops the last
  // primes in either form.
  primeCount_ = primeCount;
  levelId_ = levelId;
  data_.resize(wordCount());
  // Reallocates only when the spare room exceeds an eighth of what is kept: going from 9 full
  // blocks to 8 keeps the storage, from 8 to 7 shrinks it.
  if (data_.capacity() - data_.size() > data_.size() / 8)
    data_.shrink_to_fit();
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
      data_.size() != wordCount()) {
    return false;
  }
  if (!std::isfinite(scale_) || scale_ <= 0) {
    return false;
  }
  // A compact plaintext has blocks of one word, so residue i is compared with prime i.
  return io::residuesBelowPrimes(data_.data(), constant_ ? 1 : n_, level->primeValues());
}

std::size_t Plaintext::save(std::ostream& out, ComprMode mode) const
{
  return Serialization::write(
      out,
      [this](ByteWriter& body) {
        io::writeLevelId(body, levelId_);
        body.writeU64(n_);
        body.writeU64(constant_ ? primeCount_ | PLAINTEXT_CONSTANT_FLAG : primeCount_);
        body.writeDouble(scale_);
        body.writeU64Array(std::span<const std::uint64_t>(data_.data(), wordCount()));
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
    const std::uint64_t countField = body.readU64();
    const bool constant = (countField & PLAINTEXT_CONSTANT_FLAG) != 0;
    const std::uint64_t primeCount = countField & ~PLAINTEXT_CONSTANT_FLAG;
    // This product may wrap for arbitrary input, but it is used only after n and primeCount have
    // passed the bounds below.
    const std::uint64_t words = constant ? primeCount : n * primeCount;
    const double scale = body.readDouble();
    const bool empty = n == 0 && countField == 0 && id == LEVEL_ID_ZERO;
    if (!empty && (n != context.polyModulusDegree() || primeCount == 0 ||
                   primeCount > context.keyLevel().primeCount() || body.remaining() / 8 < words)) {
      throw std::logic_error(INVALID);
    }
    if (!empty) {
      if (constant) {
        std::vector<std::uint64_t> residues(words);
        body.readU64Array(std::span<std::uint64_t>(residues));
        loaded.setConstant(id, n, residues);
      } else {
        loaded.resize(id, n, primeCount);
        body.readU64Array(std::span<std::uint64_t>(loaded.data(), words));
      }
    }
    loaded.setScale(scale);
    const LevelData* level = context.getLevel(id);
    // A non-empty plaintext that passes isValidFor has a known level, so level is not null when it
    // is dereferenced.
    if (!loaded.isValidFor(context) || (!empty && level->isKeyLevel())) {
      throw std::logic_error(INVALID);
    }
  });
  *this = std::move(loaded);
  return bytes;
}

} // namespace orvane::ckks
