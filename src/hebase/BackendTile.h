#pragma once

#include "hebase/Tile.h"

#include <iostream>
#include <memory>
#include <string>

namespace orvane {

class HeContext;
class AbstractCiphertext;
class AbstractPlaintext;
class CTile;
class PTile;

/// BackendTile is what the ciphertext and plaintext tiles share: one backend object (Impl,
/// an AbstractCiphertext or an AbstractPlaintext) to which the Tile queries and the
/// chain-index, scale, device and rotation operations below are forwarded unchanged.
/// Derived is the tile class itself (CTile or PTile), whose copies cloneShared returns.
///
/// Copies deep-copy the backend object (Impl::doClone); moving transfers it, after which the
/// source may only be assigned to or destroyed. The backend object shares ownership of its
/// context, so a tile keeps the context alive.
template <class Derived, class Impl>
class BackendTile : public Tile
{
public:
  ~BackendTile() override;

  int getContextId() const override;
  /// Reads the backend object and moves it to the context's default device.
  void loadImpl(std::istream& stream) override;
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Returns a shared deep copy of the tile.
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

  /// Rotates left by n reduced with Tile::mod; nothing reaches the backend for a multiple of
  /// the slot count.
  /// @throws std::runtime_error from a backend that cannot rotate plaintexts.
  void rotate(int n) override;

  /// Returns the context.
  const HeContext& getHeContext() const;

  /// Returns the backend object.
  Impl& getImpl() { return *impl; }
  const Impl& getImpl() const { return *impl; }
  /// Returns the shared backend object.
  const std::shared_ptr<Impl>& getImplPtr() const { return impl; }

protected:
  /// A tile holding the backend object impl (not copied).
  explicit BackendTile(std::shared_ptr<Impl> impl);
  BackendTile(const BackendTile& src);
  BackendTile(BackendTile&& src) noexcept;
  BackendTile& operator=(const BackendTile& src);
  BackendTile& operator=(BackendTile&& src) noexcept;

  /// The one check of every binary tile operation, before anything changes: the operand's
  /// context must be this tile's (so also its backend).
  /// @throws std::invalid_argument "operand belongs to another context".
  void requireSameContext(const HeContext& operandContext) const;

  std::shared_ptr<Impl> impl;
};

extern template class BackendTile<CTile, AbstractCiphertext>;
extern template class BackendTile<PTile, AbstractPlaintext>;

} // namespace orvane
