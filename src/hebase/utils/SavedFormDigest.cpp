#include "hebase/utils/SavedFormDigest.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/Crc64.h"
#include "hebase/utils/NestedCause.h"
#include "hebase/utils/Saveable.h"

#include <array>
#include <cstring>
#include <exception>
#include <new>
#include <ostream>
#include <streambuf>

namespace orvane {

namespace {

// DigestBuf takes a saved form as it is written and updates a check over every byte but the last
// eight, holding no more than a block of it.
class DigestBuf : public std::streambuf
{
public:
  explicit DigestBuf(Crc64& crc) : crc(crc) { setp(buffer.data() + held, buffer.data() + buffer.size()); }

  /// Returns the bytes written so far.
  int64_t getWritten() const { return written + (pptr() - pbase()); }

protected:
  int_type overflow(int_type c) override
  {
    flush();
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }

  int sync() override
  {
    flush();
    return 0;
  }

private:
  static constexpr std::size_t TAIL = sizeof(uint64_t);
  Crc64& crc;
  std::array<char, std::size_t{64} << 10> buffer{};
  // The bytes at the start of the buffer that were kept back from the check.
  std::size_t held = 0;
  int64_t written = 0;

  // Checks every byte in the buffer but the last TAIL, which move to its start.
  void flush()
  {
    const std::size_t n = static_cast<std::size_t>(pptr() - buffer.data());
    written += pptr() - pbase();
    if (n > TAIL) {
      crc.update(std::as_bytes(std::span<const char>(buffer.data(), n - TAIL)));
      std::memmove(buffer.data(), buffer.data() + n - TAIL, TAIL);
      held = TAIL;
    } else {
      held = n;
    }
    setp(buffer.data() + held, buffer.data() + buffer.size());
  }
};

} // namespace

uint64_t digestSavedForms(std::span<const Saveable* const> objects)
{
  Crc64 crc;
  for (const Saveable* object : objects) {
    DigestBuf buf(crc);
    std::ostream out(&buf);
    try {
      object->save(out);
    } catch (const std::nested_exception& e) {
      // The save reports running out of memory as a failed save: here it is only that.
      if (nestsBadAlloc(e))
        throw std::bad_alloc();
      throw;
    }
    out.flush();
    always_assert(buf.getWritten() >= static_cast<int64_t>(sizeof(uint64_t)));
  }
  return crc.value() == 0 ? 1 : crc.value();
}

} // namespace orvane
