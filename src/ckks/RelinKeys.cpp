/*
 * Stores one key-switching key as a framed object and reads it back, with the context bounding the
 * accepted body size.
 */
#include "ckks/RelinKeys.h"

#include "ckks/Context.h"
#include "ckks/ObjectIo.h"

namespace orvane::ckks {

std::size_t RelinKeys::save(std::ostream& out, ComprMode mode) const
{
  return Serialization::write(
      out, [this](ByteWriter& body) { key_.write(body); }, mode);
}

std::size_t RelinKeys::load(const Context& context, std::istream& in)
{
  KeySwitchKey loaded;
  const std::size_t bytes = io::readFrame(in, KeySwitchKey::maxBodyBytes(context), [&](ByteReader& body) {
    loaded.read(body, context, "relinearization key data is invalid");
  });
  // Reached only when nothing above threw, so key_ is never left half loaded.
  key_ = std::move(loaded);
  return bytes;
}

} // namespace orvane::ckks
