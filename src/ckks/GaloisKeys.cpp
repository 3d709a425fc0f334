/*
 * Looks up, measures and serialises the switching keys held in a map by Galois element. Both save
 * overloads write a count, then each element followed by its key body, in ascending order, so a
 * selection has the same layout as a full set. load reads that layout into a separate map, checks
 * it against the context, and replaces the held keys only at the end.
 */
#include "ckks/GaloisKeys.h"

#include "ckks/Context.h"
#include "ckks/GaloisElements.h"
#include "ckks/ObjectIo.h"

#include <set>
#include <stdexcept>

namespace orvane::ckks {

const KeySwitchKey& GaloisKeys::key(std::uint32_t elt) const
{
  const auto it = keys_.find(elt);
  if (it == keys_.end()) {
    throw std::invalid_argument("Galois key not present");
  }
  return it->second;
}

std::vector<std::uint32_t> GaloisKeys::elements() const
{
  std::vector<std::uint32_t> elts;
  elts.reserve(keys_.size());
  for (const auto& entry : keys_) {
    elts.push_back(entry.first);
  }
  return elts;
}

std::size_t GaloisKeys::byteSize() const noexcept
{
  std::size_t bytes = 0;
  for (const auto& entry : keys_) {
    bytes += entry.second.byteSize();
  }
  return bytes;
}

std::size_t GaloisKeys::save(std::ostream& out, ComprMode mode) const
{
  return Serialization::write(
      out,
      [this](ByteWriter& body) {
        body.writeU64(keys_.size());
        for (const auto& [elt, key] : keys_) {
          body.writeU32(elt);
          key.write(body);
        }
      },
      mode);
}

std::size_t GaloisKeys::save(std::ostream& out, const std::vector<std::uint32_t>& only, ComprMode mode) const
{
  // Ascending and distinct, as the map of a set that held just these keys.
  std::set<std::uint32_t> elts(only.begin(), only.end());
  // Checked before anything is written, so a missing key leaves the stream untouched.
  for (std::uint32_t elt : elts) {
    if (!hasKey(elt)) {
      throw std::invalid_argument("Galois key not present");
    }
  }
  return Serialization::write(
      out,
      [&](ByteWriter& body) {
        body.writeU64(elts.size());
        for (std::uint32_t elt : elts) {
          body.writeU32(elt);
          keys_.at(elt).write(body);
        }
      },
      mode);
}

std::size_t GaloisKeys::load(const Context& context, std::istream& in)
{
  static constexpr const char* INVALID = "Galois key data is invalid";
  const std::size_t n = context.polyModulusDegree();
  std::map<std::uint32_t, KeySwitchKey> loaded;
  // Upper bound on the body: an 8-byte count, then at most n keys, each with a 4-byte element.
  // There are exactly n odd numbers below 2n, hence n valid elements.
  const std::uint64_t maxBody = 8 + n * (4 + KeySwitchKey::maxBodyBytes(context));
  const std::size_t bytes = io::readFrame(in, maxBody, [&](ByteReader& body) {
    const std::uint64_t count = body.readU64();
    if (count > n) {
      throw std::logic_error(INVALID);
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint32_t elt = body.readU32();
      // Order is not checked, but a repeated element is refused rather than replacing the earlier
      // key.
      if (!galois::isValidElt(elt, n) || loaded.contains(elt)) {
        throw std::logic_error(INVALID);
      }
      // Creates an empty entry and fills it in place. If read throws, the whole local map is
      // dropped with it.
      loaded[elt].read(body, context, INVALID);
    }
  });
  // Reached only once readFrame has returned without throwing, which keeps the old keys intact on
  // failure.
  keys_ = std::move(loaded);
  return bytes;
}

} // namespace orvane::ckks
