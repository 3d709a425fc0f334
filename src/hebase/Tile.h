#pragma once

#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Saveable.h"

#include <cstdint>
#include <memory>

namespace orvane {

class CTile;

/// Tile is the common interface of the three tile kinds: CTile (a ciphertext),
/// PTile (a plaintext) and MTile (unencoded slot values). The six operations into a
/// ciphertext tile let CTile::addTile and its siblings dispatch on the argument's kind.
class Tile : public Saveable
{
public:
  ~Tile() override = default;

  /// Returns a newly allocated copy of the same kind, owned by the caller.
  virtual Tile* cloneRaw() const = 0;
  /// Returns a shared copy of the same kind.
  virtual std::shared_ptr<Tile> cloneShared() const = 0;
  /// Returns an estimate in bytes, -1 when unknown.
  virtual int64_t getEstimatedMemoryUsageBytes() const = 0;
  /// Lowers the chain index by one.
  virtual void reduceChainIndex() = 0;
  virtual void setChainIndex(int chainIndex) = 0;
  virtual int getChainIndex() const = 0;
  virtual void setScale(double scale) = 0;
  virtual double getScale() const = 0;
  virtual void toDevice(DeviceType deviceType, int deviceId) = 0;
  virtual Device getCurrentDevice() const = 0;
  virtual int slotCount() const = 0;
  /// target += this tile.
  virtual void addTo(CTile& target) const = 0;
  virtual void addToRaw(CTile& target) const = 0;
  /// target -= this tile.
  virtual void subFrom(CTile& target) const = 0;
  virtual void subFromRaw(CTile& target) const = 0;
  /// target *= this tile.
  virtual void multiplyToRaw(CTile& target) const = 0;
  virtual void multiplyTo(CTile& target) const = 0;
  /// Rotates the slots left by n (right for a negative n).
  virtual void rotate(int n) = 0;

  /// Reduces a rotation offset into the open interval (-b, b), keeping its sign (b > 0).
  static int mod(int a, int b);

protected:
  Tile() = default;
  Tile(const Tile&) = default;
  Tile& operator=(const Tile&) = default;
};

} // namespace orvane
