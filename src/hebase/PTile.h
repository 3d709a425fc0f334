#pragma once

#include "hebase/BackendTile.h"

#include <memory>
#include <string>

namespace orvane {

class HeContext;
class AbstractPlaintext;

/// PTile is an encoded plaintext of one context's slot count: what the encoder
/// produces and what is added to or multiplied into ciphertext tiles. The queries,
/// chain-index, scale, device and rotation operations that only forward to the backend
/// plaintext, and the copy semantics (deep copies), are BackendTile's.
class PTile : public BackendTile<PTile, AbstractPlaintext>
{
public:
  /// An empty plaintext tile of the context.
  explicit PTile(const HeContext& he);
  PTile(const PTile& src);
  PTile(PTile&& src) noexcept;
  PTile& operator=(const PTile& src);
  PTile& operator=(PTile&& src) noexcept;
  ~PTile() override;

  void saveImpl(std::ostream& stream) const override;
  std::string getClassNameImpl() const override { return "PTile"; }

  PTile* cloneRaw() const override;
  /// target.addPlain(*this), and likewise for the other five.
  void addTo(CTile& target) const override;
  void addToRaw(CTile& target) const override;
  void subFrom(CTile& target) const override;
  void subFromRaw(CTile& target) const override;
  void multiplyToRaw(CTile& target) const override;
  void multiplyTo(CTile& target) const override;

  /// Returns whether every slot is zero.
  /// @throws std::runtime_error when the backend does not implement it.
  bool isAllZeroes() const;

  /// Multiplies slot-wise by another plaintext.
  /// @throws std::invalid_argument "operand belongs to another context"; std::runtime_error
  ///         when the backend does not implement it.
  void multiplyPlain(const PTile& other);

  /// Re-encodes this tile's values into result at chainIndex, at the encoder's default
  /// scale for that chain index.
  /// @throws std::invalid_argument "operand belongs to another context" for a result of
  ///         another context; std::invalid_argument for an illegal chain index.
  void reencode(PTile& result, int chainIndex) const;

  /// Makes impl (shared, not copied) this tile's backend plaintext.
  void setImpl(std::shared_ptr<AbstractPlaintext> newImpl) { impl = std::move(newImpl); }
};

} // namespace orvane
