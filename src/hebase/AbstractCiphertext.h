#pragma once

#include "hebase/utils/DeviceType.h"
#include "hebase/utils/Printable.h"

#include <complex>
#include <cstdint>
#include <ios>
#include <istream>
#include <memory>
#include <ostream>
#include <string_view>

namespace orvane {

class HeContext;
class AbstractPlaintext;

/// AbstractCiphertext is the interface through which a scheme backend plugs one
/// ciphertext into the system. Besides the pure core (the Raw forms, relinearize,
/// rescaleRaw, ...), it implements the complete forms once in terms of the Raw forms,
/// and scalar arithmetic, multiplication by the imaginary unit, rotate-and-sum and
/// related defaults in terms of the core and the context's encoder. A backend overrides
/// a default only where it differs.
///
/// Operands of binary operations arrive with equal chain indexes; rotate(k) rotates
/// left (slot i receives slot i+k), a negative k rotates right.
class AbstractCiphertext : public Printable
{
public:
  ~AbstractCiphertext() override;

  /// Prints the chain index, scale and device; at VERBOSITY_DETAILED and above also (with a
  /// key) the decrypted values. The regular verbosity of << and repr() never decrypts.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Returns a deep copy.
  virtual std::shared_ptr<AbstractCiphertext> doClone() const = 0;

  /// Writes the backend body; returns the bytes written.
  virtual std::streamoff save(std::ostream& stream) const = 0;
  /// Reads the backend body; returns the bytes read.
  virtual std::streamoff load(std::istream& stream) = 0;

  // The complete forms. Each opens the backend's timing section (completeFormSections)
  // and runs the Raw form, which checks its operand before it changes anything. The forms
  // that rescale first run the backend's checks of the operand and of the rescale, so
  // that they too fail before anything changes.

  /// addRaw.
  virtual void add(const AbstractCiphertext& other);
  /// subRaw.
  virtual void sub(const AbstractCiphertext& other);
  /// validateOperand, validateRescale, then multiplyRaw, relinearize and rescale.
  virtual void multiply(const AbstractCiphertext& other);
  /// addPlainRaw.
  virtual void addPlain(const AbstractPlaintext& other);
  /// subPlainRaw.
  virtual void subPlain(const AbstractPlaintext& other);
  /// validateOperand, validateRescale, then multiplyPlainRaw and rescale (no relinearisation).
  virtual void multiplyPlain(const AbstractPlaintext& other);
  /// validateRescale, then squareRaw, relinearize and rescale.
  virtual void square();

  virtual void addRaw(const AbstractCiphertext& other) = 0;
  virtual void subRaw(const AbstractCiphertext& other) = 0;
  virtual void multiplyRaw(const AbstractCiphertext& other) = 0;
  virtual void addPlainRaw(const AbstractPlaintext& other) = 0;
  virtual void subPlainRaw(const AbstractPlaintext& other) = 0;
  virtual void multiplyPlainRaw(const AbstractPlaintext& other) = 0;
  virtual void squareRaw() = 0;

  /// Adds the scalar to every slot, through a plaintext encoded at this chain index.
  virtual void addScalar(int scalar);
  virtual void addScalar(double scalar);
  /// @throws std::runtime_error "HeContext does not support operations with complex numbers."
  virtual void addScalar(const std::complex<double>& scalar);

  /// Multiplies every slot by the scalar, through a plaintext encoded at this chain index.
  virtual void multiplyScalar(int scalar);
  virtual void multiplyScalar(double scalar);
  /// @throws std::runtime_error "HeContext does not support operations with complex numbers."
  virtual void multiplyScalar(const std::complex<double>& scalar);
  /// As multiplyScalar, leaving rescaling to the caller.
  virtual void multiplyScalarRaw(double scalar);
  /// @throws std::runtime_error "HeContext does not support operations with complex numbers."
  virtual void multiplyScalarRaw(const std::complex<double>& scalar);

  /// Multiplies every slot by the imaginary unit.
  /// @throws std::runtime_error "HeContext does not support operations with complex numbers."
  virtual void multiplyImaginaryUnit();
  /// Keeps the real parts only (nothing to do without complex support).
  virtual void nullifyImaginaryPart();

  virtual void relinearize() = 0;
  /// rescaleRaw.
  virtual void rescale();
  virtual void rescaleRaw() = 0;
  virtual void setScale(double scale) = 0;
  virtual double getScale() const = 0;

  /// Returns the number of polynomials.
  /// @throws std::runtime_error "CTile.get_size is not implemented for this class of ciphertext".
  virtual int getSize() const;

  /// conjugateRaw.
  virtual void conjugate();
  virtual void conjugateRaw() = 0;
  virtual void negate() = 0;
  virtual void rotate(int n) = 0;

  /// innerSum(1, n, false).
  virtual void innerSum(int n);
  /// Adds rotated copies by rot1, 2*rot1, 4*rot1, ... while below rot2 (negated when reverse).
  /// @throws std::invalid_argument "Rotation offsets should be positive." when rot1 or rot2 < 1.
  virtual void innerSum(int rot1, int rot2, bool reverse);

  /// Moves the ciphertext to a device (default: nothing).
  virtual void toDevice(DeviceType deviceType, int deviceId) {}
  /// Returns the device (default: DEVICE_CPU, 0).
  virtual Device getCurrentDevice() const { return {DEVICE_CPU, 0}; }

  virtual void setChainIndex(int chainIndex) = 0;
  virtual int getChainIndex() const = 0;

  /// Raises the chain index by modular reduction.
  /// @throws std::runtime_error "remod operation not implemented for this class of ciphertext".
  virtual void remod(int chainIndex);

  virtual int slotCount() const = 0;

  /// Leaves in slot i the sum of slots i..i+n-1 (cyclically), left-to-right binary method.
  /// @throws std::invalid_argument "CTile.sum_exp_by_squaring_left_to_right: n must be positive, got <n>".
  virtual void sumExpBySquaringLeftToRight(int n);
  /// Leaves in slot i the sum of slots i..i+n-1 (cyclically), right-to-left binary method.
  /// @throws std::invalid_argument "CTile.sum_exp_by_squaring_right_to_left: n must be positive, got <n>".
  virtual void sumExpBySquaringRightToLeft(int n);

  /// Multiplies the decoded values by factor by dividing the scale (no chain index consumed).
  virtual void multiplyByChangingScale(double factor);

  /// Returns true when no encryption has been stored in the object.
  virtual bool isEmpty() const = 0;
  /// Returns true when the object holds values without an encryption component.
  virtual bool isTransparent() const { return false; }
  /// Re-randomises a transparent ciphertext by adding a fresh encryption of zero
  /// (value, chain index and scale are kept); does nothing otherwise.
  virtual void encryptZeroIfTransparent();

  /// Returns an estimate of the memory used, or -1 when not supported.
  virtual int64_t getEstimatedMemoryUsageBytes() const { return -1; }

  /// Sets the chain index one below the current one.
  void reduceChainIndex();
  /// Sets the chain index to other's.
  void setChainIndex(const AbstractCiphertext& other);

  /// Returns the context.
  const HeContext& getHeContext() const { return *he; }

protected:
  /// Names of the timing sections (OrvaneTimer::push) that the complete forms open; an
  /// empty name opens none.
  struct CompleteFormSections
  {
    std::string_view add, sub, multiply, addPlain, subPlain, multiplyPlain, square;
  };

  /// Returns the sections of this backend's complete forms (default: none).
  virtual const CompleteFormSections& completeFormSections() const;
  /// Throws what the Raw product would throw for this operand, before the rescale check
  /// (default: nothing; the Raw form checks).
  virtual void validateOperand(const AbstractCiphertext& other) const {}
  virtual void validateOperand(const AbstractPlaintext& other) const {}
  /// Throws what rescale would throw after the Raw product, so that a complete form that
  /// cannot rescale changes nothing (default: nothing).
  virtual void validateRescale() const {}

  /// Binds the ciphertext to its context. The ciphertext shares ownership of the
  /// context when the context is owned by a shared pointer (HeContext::getSharedOwner),
  /// so that it cannot outlive it; objects owned by the context itself pass
  /// shareContextOwnership false to avoid a reference cycle.
  explicit AbstractCiphertext(const HeContext& he, bool shareContextOwnership = true);
  AbstractCiphertext(const AbstractCiphertext& src);
  AbstractCiphertext& operator=(const AbstractCiphertext& src);

private:
  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
};

} // namespace orvane
