#pragma once

#include "ckks/KeySwitchKey.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <vector>

namespace orvane::ckks {

/// GaloisKeys hold, per Galois element g, the key-switching key from s(X^g) to s.
class GaloisKeys
{
public:
  GaloisKeys() = default;

  /// Tells whether the set has a key for element `elt`.
  bool hasKey(std::uint32_t elt) const noexcept { return keys_.contains(elt); }

  /// The key of element `elt`.
  /// @throws std::invalid_argument "Galois key not present" when absent
  const KeySwitchKey& key(std::uint32_t elt) const;

  /// Adds or replaces the key of `elt`.
  void setKey(std::uint32_t elt, KeySwitchKey key) { keys_[elt] = std::move(key); }

  /// The elements that have keys, ascending.
  std::vector<std::uint32_t> elements() const;
  std::size_t size() const noexcept { return keys_.size(); }
  bool empty() const noexcept { return keys_.empty(); }

  /// Bytes held by all key data of the set.
  std::size_t byteSize() const noexcept;

  /// Writes the keys as one framed object; returns the bytes written.
  /// @throws std::runtime_error on a stream failure.
  std::size_t save(std::ostream& out, ComprMode mode = ComprMode::none) const;

  /// Writes the keys of the elements `only` (in any order, repeats ignored) as save writes a set
  /// that holds just those keys; returns the bytes written.
  /// @throws std::invalid_argument "Galois key not present" when the set has no key for one of them
  /// @throws std::runtime_error on a stream failure.
  std::size_t save(std::ostream& out, const std::vector<std::uint32_t>& only, ComprMode mode = ComprMode::none) const;

  /// Reads keys written by save and checks them against `context` (elements valid and distinct,
  /// digits at the key level); on failure nothing changes.
  /// @return Bytes read.
  /// @throws std::logic_error "Galois key data is invalid"; the framing errors.
  std::size_t load(const Context& context, std::istream& in);

private:
  std::map<std::uint32_t, KeySwitchKey> keys_;
};

} // namespace orvane::ckks
