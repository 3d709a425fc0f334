/*
 * Keeps a ciphertext's shape fields in step with one flat word buffer, and moves ciphertexts to
 * and from framed byte streams. The methods that change the shape end with a buffer of size ×
 * primes × N words, which poly and wordCount rely on. Saving wraps writeBody in a frame. Loading
 * parses with readBody, which bounds the counts, fills a temporary and passes it to isValidFor
 * before the target is replaced.
 */
#include "ckks/Ciphertext.h"

#include "ckks/Context.h"
#include "ckks/ObjectIo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <stdexcept>

namespace orvane::ckks {

namespace {

// Gives back the storage of a buffer that shrank by more than an eighth (copying the words it
// keeps): a ciphertext rescaled, mod-switched or relinearised in place, and kept (a layer's
// output, a model weight), then holds what it uses and not the size it had.
void ciphertextReleaseExcess(PolyBuffer& data)
{
  // With 800 words in use, a capacity of 900 is kept (100 spare is not above 100) and 901 is given
  // back. For an empty buffer, one spare word is enough.
  if (data.capacity() - data.size() > data.size() / 8)
    data.shrink_to_fit();
}

} // namespace

void Ciphertext::resize(const LevelId& levelId, std::size_t n, std::size_t primeCount, std::size_t size)
{
  // The buffer changes before the fields, so an allocation that throws leaves the old shape
  // recorded. Scale and NTT flag are not touched; a caller that needs other values sets them, as
  // readBody does.
  data_.resize(size * primeCount * n);
  ciphertextReleaseExcess(data_);
  levelId_ = levelId;
  n_ = n;
  primeCount_ = primeCount;
  size_ = size;
}

void Ciphertext::resizePolys(std::size_t size)
{
  // Polynomials lie one after another, so a change at the end leaves the earlier ones in place and
  // nothing has to be moved.
  data_.resize(size * primeCount_ * n_);
  ciphertextReleaseExcess(data_);
  size_ = size;
}

void Ciphertext::dropPrimes(const LevelId& levelId, std::size_t primeCount)
{
  if (primeCount > primeCount_) {
    throw std::invalid_argument("prime count can only shrink");
  }
  // Blocks move towards the front only, so copying polynomial by polynomial in order is safe.
  for (std::size_t p = 1; p < size_; ++p) {
    // Source and target can overlap, hence memmove: with N = 4 and 3 primes cut to 2, polynomial 1
    // moves from words 12..19 to 8..15. Polynomial 0 already starts in the right place. The old
    // primeCount_ gives the source offsets, so it is overwritten only after the loop.
    std::memmove(data_.data() + p * primeCount * n_, data_.data() + p * primeCount_ * n_,
                 primeCount * n_ * sizeof(std::uint64_t));
  }
  primeCount_ = primeCount;
  levelId_ = levelId;
  data_.resize(size_ * primeCount_ * n_);
  ciphertextReleaseExcess(data_);
}

void Ciphertext::clear() noexcept { *this = Ciphertext(); }

bool Ciphertext::isTransparent() const noexcept
{
  // Returning here for fewer than 2 polynomials also keeps poly(1) below from pointing past the
  // data.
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
  // The null test comes first because the later ones read through level. The word count test
  // guarantees that the residue scan below stays inside the buffer.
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
      out, [this](ByteWriter& body) { writeBody(body, *this); }, mode);
}

std::size_t Ciphertext::load(const Context& context, std::istream& in)
{
  Ciphertext loaded;
  const std::size_t bytes = io::readFrame(in, maxBodyBytes(context, MAX_SIZE), [&](ByteReader& body) {
    readBody(body, context, loaded, false, "ciphertext data is invalid");
  });
  *this = std::move(loaded);
  return bytes;
}

std::uint64_t Ciphertext::maxBodyBytes(const Context& context, std::size_t size)
{
  // For N = 8192 and 5 primes at the key level, 16 polynomials take 655360 words, so the bound is
  // 5242976 bytes.
  const std::uint64_t words =
      static_cast<std::uint64_t>(size) * context.keyLevel().primeCount() * context.polyModulusDegree();
  return 96 + 8 * words;
}

void Ciphertext::writeBody(ByteWriter& out, const Ciphertext& ct)
{
  // The order of these writes is the format: readBody reads the same fields in the same order, so
  // both must change together.
  io::writeLevelId(out, ct.levelId());
  out.writeU8(ct.isNttForm() ? 1 : 0);
  out.writeU64(ct.polyModulusDegree());
  out.writeU64(ct.coeffModulusSize());
  out.writeU64(ct.size());
  out.writeDouble(ct.scale());
  out.writeU64Array(std::span<const std::uint64_t>(ct.data(), ct.wordCount()));
}

void Ciphertext::readBody(ByteReader& in, const Context& context, Ciphertext& ct, bool allowKeyLevel,
                          const char* invalidText)
{
  const LevelId id = io::readLevelId(in);
  const std::uint8_t ntt = in.readU8();
  const std::uint64_t n = in.readU64();
  const std::uint64_t primeCount = in.readU64();
  const std::uint64_t size = in.readU64();
  const double scale = in.readDouble();
  // Bound every count by the context before allocating.
  const bool empty = size == 0 && primeCount == 0 && n == 0;
  // A body with only some counts zero is not empty and fails here, for example size 0 with a
  // nonzero N.
  if (!empty && (n != context.polyModulusDegree() || primeCount == 0 || primeCount > context.keyLevel().primeCount() ||
                 size < 2 || size > MAX_SIZE || ntt > 1)) {
    throw std::logic_error(invalidText);
  }
  const std::uint64_t words = size * primeCount * n;
  // Checked before the resize, so a short body that announces large counts is refused without
  // allocating for them.
  if (in.remaining() / 8 < words) {
    throw std::logic_error(invalidText);
  }
  Ciphertext result;
  if (!empty) {
    result.resize(id, n, primeCount, size);
    in.readU64Array(std::span<std::uint64_t>(result.data(), words));
  } else if (id != LEVEL_ID_ZERO) {
    throw std::logic_error(invalidText);
  }
  result.setNttForm(ntt == 1 || empty);
  result.setScale(scale);
  const LevelData* level = context.getLevel(id);
  // A non-empty result that passes isValidFor has a known level, so level is not null when
  // isKeyLevel is called.
  if (!result.isValidFor(context) || (!empty && level->isKeyLevel() && !allowKeyLevel)) {
    throw std::logic_error(invalidText);
  }
  // A scale the evaluator would refuse at this level: no value could be held at it.
  if (!empty && static_cast<int>(std::log2(scale)) >= level->totalBitCount()) {
    throw std::logic_error(invalidText);
  }
  ct = std::move(result);
}

} // namespace orvane::ckks
