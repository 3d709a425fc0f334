#pragma once

#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Printable.h"

#include <cstdint>
#include <ios>
#include <istream>
#include <memory>
#include <ostream>

namespace orvane {

class HeContext;

/// AbstractPlaintext is the interface through which a scheme backend plugs one
/// plaintext into the system.
class AbstractPlaintext : public Printable
{
public:
  ~AbstractPlaintext() override;

  /// Prints the chain index, scale, device and the decoded values.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Returns a deep copy.
  virtual std::shared_ptr<AbstractPlaintext> doClone() const = 0;

  /// Writes the backend body; returns the bytes written.
  virtual std::streamoff save(std::ostream& stream) const = 0;
  /// Reads the backend body; returns the bytes read.
  virtual std::streamoff load(std::istream& stream) = 0;

  /// Moves the plaintext to a device (default: nothing).
  virtual void toDevice(DeviceType deviceType, int deviceId) {}
  /// Returns the device (default: DEVICE_CPU, 0).
  virtual Device getCurrentDevice() const { return {DEVICE_CPU, 0}; }

  virtual void setChainIndex(int chainIndex) = 0;
  virtual int getChainIndex() const = 0;
  virtual void setScale(double scale) = 0;
  virtual double getScale() const = 0;
  virtual int slotCount() const = 0;

  /// Returns whether every slot is zero.
  /// @throws std::runtime_error "not implemented" unless the backend overrides it.
  virtual bool isAllZeroes() const;

  /// Returns an estimate of the memory used, or -1 when not supported.
  virtual int64_t getEstimatedMemoryUsageBytes() const { return -1; }

  /// Multiplies slot-wise by another plaintext.
  /// @throws std::runtime_error "not implemented yet." unless the backend overrides it.
  virtual void multiplyPlain(const AbstractPlaintext& other);

  /// Rotates the slots left by n.
  /// @throws std::runtime_error "not implemented yet." unless the backend overrides it.
  virtual void rotate(int n);

  /// Sets the chain index one below the current one.
  void reduceChainIndex();
  /// Sets the chain index to other's.
  void setChainIndex(const AbstractPlaintext& other);

  /// Returns the context.
  const HeContext& getHeContext() const { return *he; }

protected:
  /// Binds the plaintext to its context, sharing ownership of it as AbstractCiphertext does.
  explicit AbstractPlaintext(const HeContext& he, bool shareContextOwnership = true);
  AbstractPlaintext(const AbstractPlaintext& src);
  AbstractPlaintext& operator=(const AbstractPlaintext& src);

private:
  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
};

} // namespace orvane
