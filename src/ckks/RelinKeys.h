#pragma once

#include "ckks/KeySwitchKey.h"

#include <cstddef>
#include <iosfwd>

namespace orvane::ckks {

/// RelinKeys hold the key-switching key from s² to s that brings a size-3 product back to size 2.
class RelinKeys
{
public:
  RelinKeys() = default;

  const KeySwitchKey& key() const noexcept { return key_; }
  KeySwitchKey& key() noexcept { return key_; }
  bool empty() const noexcept { return key_.empty(); }

  /// Writes the keys as one framed object; returns the bytes written.
  /// @throws std::runtime_error on a stream failure.
  std::size_t save(std::ostream& out, ComprMode mode = ComprMode::none) const;

  /// Reads keys written by save and checks them against `context`; on failure nothing changes.
  /// @return Bytes read.
  /// @throws std::logic_error "relinearization key data is invalid"; the framing errors.
  std::size_t load(const Context& context, std::istream& in);

private:
  KeySwitchKey key_;
};

} // namespace orvane::ckks
