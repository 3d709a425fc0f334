#include "ckks/ObjectIo.h"

#include "ckks/Ciphertext.h"
#include "ckks/Context.h"

#include <algorithm>
#include <stdexcept>
#include <streambuf>

namespace orvane::ckks::io {

namespace {

// CountingStreambuf forwards reads to another buffer and counts the characters taken.
class CountingStreambuf : public std::streambuf
{
public:
  explicit CountingStreambuf(std::streambuf* source) : source_(source) {}
  std::size_t count() const noexcept { return count_; }

protected:
  int_type underflow() override { return source_->sgetc(); }
  int_type uflow() override
  {
    const int_type c = source_->sbumpc();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      ++count_;
    }
    return c;
  }
  std::streamsize xsgetn(char* s, std::streamsize n) override
  {
    const std::streamsize got = source_->sgetn(s, n);
    count_ += static_cast<std::size_t>(got);
    return got;
  }

private:
  std::streambuf* source_;
  std::size_t count_ = 0;
};

} // namespace

std::size_t readFrame(std::istream& in, std::uint64_t maxBodyBytes, const std::function<void(ByteReader&)>& readBody)
{
  std::istream::sentry sentry(in, true);
  if (!sentry || in.rdbuf() == nullptr) {
    throw std::runtime_error("input stream is not readable");
  }
  CountingStreambuf counter(in.rdbuf());
  std::istream counted(&counter);
  try {
    Serialization::read(counted, maxBodyBytes, readBody);
  } catch (...) {
    if (counted.eof()) {
      in.setstate(std::ios_base::eofbit);
    }
    throw;
  }
  return counter.count();
}

void writeLevelId(ByteWriter& out, const LevelId& id)
{
  for (std::uint64_t w : id) {
    out.writeU64(w);
  }
}

LevelId readLevelId(ByteReader& in)
{
  LevelId id{};
  for (std::uint64_t& w : id) {
    w = in.readU64();
  }
  return id;
}

bool residuesBelowPrimes(const std::uint64_t* data, std::size_t n, std::span<const std::uint64_t> primes) noexcept
{
  for (std::size_t i = 0; i < primes.size(); ++i) {
    const std::uint64_t q = primes[i];
    const std::uint64_t* block = data + i * n;
    if (!std::all_of(block, block + n, [q](std::uint64_t w) { return w < q; })) {
      return false;
    }
  }
  return true;
}

std::uint64_t maxCiphertextBodyBytes(const Context& context, std::size_t size)
{
  const std::uint64_t words =
      static_cast<std::uint64_t>(size) * context.keyLevel().primeCount() * context.polyModulusDegree();
  return 96 + 8 * words;
}

void writeCiphertext(ByteWriter& out, const Ciphertext& ct)
{
  writeLevelId(out, ct.levelId());
  out.writeU8(ct.isNttForm() ? 1 : 0);
  out.writeU64(ct.polyModulusDegree());
  out.writeU64(ct.coeffModulusSize());
  out.writeU64(ct.size());
  out.writeDouble(ct.scale());
  out.writeU64Array(std::span<const std::uint64_t>(ct.data(), ct.wordCount()));
}

void readCiphertext(ByteReader& in, const Context& context, Ciphertext& ct, bool allowKeyLevel, const char* invalidText)
{
  const LevelId id = readLevelId(in);
  const std::uint8_t ntt = in.readU8();
  const std::uint64_t n = in.readU64();
  const std::uint64_t primeCount = in.readU64();
  const std::uint64_t size = in.readU64();
  const double scale = in.readDouble();
  // Bound every count by the context before allocating.
  const bool empty = size == 0 && primeCount == 0 && n == 0;
  if (!empty && (n != context.polyModulusDegree() || primeCount == 0 || primeCount > context.keyLevel().primeCount() ||
                 size < 2 || size > Ciphertext::MAX_SIZE || ntt > 1)) {
    throw std::logic_error(invalidText);
  }
  const std::uint64_t words = size * primeCount * n;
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
  if (!result.isValidFor(context) || (!empty && level->isKeyLevel() && !allowKeyLevel)) {
    throw std::logic_error(invalidText);
  }
  ct = std::move(result);
}

} // namespace orvane::ckks::io
