#pragma once

#include "hebase/Tile.h"

#include <memory>
#include <string>

namespace orvane {

class HeContext;
class AbstractPlaintext;

/// PTile is an encoded plaintext of one context's slot count: what the encoder
/// produces and what is added to or multiplied into ciphertext tiles. Copies deep-copy
/// the backend plaintext; moving transfers it. The backend plaintext shares ownership
/// of its context, so a tile keeps the context alive.
class PTile : public Tile
{
public:
  /// An empty plaintext tile of the context.
  explicit PTile(const HeContext& he);
  PTile(const PTile& src);
  PTile(PTile&& src) noexcept;
  PTile& operator=(const PTile& src);
  PTile& operator=(PTile&& src) noexcept;
  ~PTile() override;

  int getContextId() const override;
  void saveImpl(std::ostream& stream) const override;
  /// Reads the backend plaintext and moves it to the context's default device.
  void loadImpl(std::istream& stream) override;
  std::string getClassNameImpl() const override { return "PTile"; }
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  PTile* cloneRaw() const override;
  std::shared_ptr<Tile> cloneShared() const override;
  int64_t getEstimatedMemoryUsageBytes() const override;
  void reduceChainIndex() override;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  void toDevice(DeviceType deviceType, int deviceId) override;
  Device getCurrentDevice() const override;
  int slotCount() const override;
  /// target.addPlain(*this), and likewise for the other five.
  void addTo(CTile& target) const override;
  void addToRaw(CTile& target) const override;
  void subFrom(CTile& target) const override;
  void subFromRaw(CTile& target) const override;
  void multiplyToRaw(CTile& target) const override;
  void multiplyTo(CTile& target) const override;

  /// Rotates left by n reduced with Tile::mod; nothing reaches the backend for a multiple
  /// of the slot count.
  /// @throws std::runtime_error when the backend cannot rotate plaintexts.
  void rotate(int n) override;

  /// Returns whether every slot is zero.
  /// @throws std::runtime_error when the backend does not implement it.
  bool isAllZeroes() const;

  /// Multiplies slot-wise by another plaintext.
  /// @throws std::runtime_error when the backend does not implement it.
  void multiplyPlain(const PTile& other);

  /// Re-encodes this tile's values into result at chainIndex, at the encoder's default
  /// scale for that chain index.
  /// @throws std::invalid_argument for an illegal chain index.
  void reencode(PTile& result, int chainIndex) const;

  /// Returns the context.
  const HeContext& getHeContext() const;

  /// Returns the backend plaintext.
  AbstractPlaintext& getImpl() { return *impl; }
  const AbstractPlaintext& getImpl() const { return *impl; }
  const std::shared_ptr<AbstractPlaintext>& getImplPtr() const { return impl; }

private:
  std::shared_ptr<AbstractPlaintext> impl;
};

} // namespace orvane
