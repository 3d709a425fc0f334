/*
 * Shared plumbing for loading and saving engine objects: it reads one frame while counting its
 * bytes, turns a level id to and from 64-bit words, and checks residues against their primes. The
 * frame is parsed through a private stream over the caller's buffer, so a parse failure sets its
 * state bits there. Only end of file is passed on to the caller's stream.
 */
#include "ckks/ObjectIo.h"

#include <algorithm>
#include <stdexcept>
#include <streambuf>

namespace orvane::ckks::io {

namespace {

// CountingStreambuf forwards reads to another buffer and counts the characters taken.
class CountingStreambuf : public std::streambuf
{
public:
  // No get area is set up, so each read reaches the overrides below and none escapes the count.
  explicit CountingStreambuf(std::streambuf* source) : source_(source) {}
  std::size_t count() const noexcept { return count_; }

protected:
  // Peeking leaves the character in source_, so it is not counted.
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
  // Passing true keeps leading whitespace, which is data in a binary frame.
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
    // With n = 4, the block of prime 2 is words 8 to 11.
    const std::uint64_t* block = data + i * n;
    if (!std::all_of(block, block + n, [q](std::uint64_t w) { return w < q; })) {
      return false;
    }
  }
  return true;
}

} // namespace orvane::ckks::io
