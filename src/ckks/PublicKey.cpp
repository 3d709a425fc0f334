/*
 * Saves and loads a public key as one framed ciphertext body, decoding into a temporary so that a
 * rejected stream leaves the stored key as it was.
 */
#include "ckks/PublicKey.h"

#include "ckks/Context.h"
#include "ckks/ObjectIo.h"

#include <stdexcept>

namespace orvane::ckks {

std::size_t PublicKey::save(std::ostream& out, ComprMode mode) const
{
  return Serialization::write(
      out, [this](ByteWriter& body) { Ciphertext::writeBody(body, data_); }, mode);
}

std::size_t PublicKey::load(const Context& context, std::istream& in)
{
  static constexpr const char* INVALID = "public key data is invalid";
  Ciphertext loaded;
  const std::size_t bytes = io::readFrame(in, Ciphertext::maxBodyBytes(context, 2), [&](ByteReader& body) {
    Ciphertext::readBody(body, context, loaded, true, INVALID);
    // The body may decode as a ciphertext of another level or size, so the shape of a key is
    // checked separately.
    if (loaded.levelId() != context.keyLevel().id() || loaded.size() != 2) {
      throw std::logic_error(INVALID);
    }
  });
  data_ = std::move(loaded);
  return bytes;
}

} // namespace orvane::ckks
