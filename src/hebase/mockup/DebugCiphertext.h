#pragma once

#include "hebase/AbstractCiphertext.h"

#include <memory>
#include <string>

namespace orvane {

class DebugContext;

/// DebugCiphertext holds one ciphertext of each of a debug context's two contexts. Each
/// operation is applied to both, written to an operation log and followed by a slot-by-slot
/// comparison of the two decrypted values (see assertSimilar). Values are read from the
/// first ciphertext.
class DebugCiphertext : public AbstractCiphertext
{
public:
  /// A pair of the two ciphertexts c1 (of the first context) and c2 (of the second), with an empty log.
  DebugCiphertext(const DebugContext& he, std::shared_ptr<AbstractCiphertext> c1,
                  std::shared_ptr<AbstractCiphertext> c2);
  ~DebugCiphertext() override;

  /// Returns a pair of clones, with an empty log.
  std::shared_ptr<AbstractCiphertext> doClone() const override;

  /// Writes c1's body, then c2's; returns the bytes written.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads c1's body, then c2's, then logs and compares "load"; returns the bytes read.
  std::streamoff load(std::istream& stream) override;

  /// Binary operations apply to c1 with the operand's first object and to c2 with its second,
  /// then log and compare.
  /// @throws std::bad_cast for an operand that is not a debug object; std::runtime_error
  ///         "DebugCiphertext verification error" when the results differ beyond the threshold.
  void add(const AbstractCiphertext& other) override;
  void addRaw(const AbstractCiphertext& other) override;
  void sub(const AbstractCiphertext& other) override;
  void subRaw(const AbstractCiphertext& other) override;
  void multiply(const AbstractCiphertext& other) override;
  void multiplyRaw(const AbstractCiphertext& other) override;
  void addPlain(const AbstractPlaintext& other) override;
  void addPlainRaw(const AbstractPlaintext& other) override;
  void subPlain(const AbstractPlaintext& other) override;
  void subPlainRaw(const AbstractPlaintext& other) override;
  void multiplyPlain(const AbstractPlaintext& other) override;
  void multiplyPlainRaw(const AbstractPlaintext& other) override;

  /// Unary operations apply to both ciphertexts, then log and compare.
  /// @throws std::runtime_error "DebugCiphertext verification error" when the results differ.
  void square() override;
  void squareRaw() override;
  void addScalar(int scalar) override;
  void addScalar(double scalar) override;
  using AbstractCiphertext::addScalar;
  void multiplyScalar(int scalar) override;
  void multiplyScalar(double scalar) override;
  using AbstractCiphertext::multiplyScalar;
  void relinearize() override;
  void rescale() override;
  void rescaleRaw() override;
  void setScale(double scale) override;
  double getScale() const override;
  void conjugateRaw() override;
  void negate() override;
  void rotate(int n) override;
  void setChainIndex(int chainIndex) override;
  using AbstractCiphertext::setChainIndex;
  int getChainIndex() const override;
  void multiplyByChangingScale(double factor) override;

  /// Raises c1's chain index only; no log, no comparison (see copyFirstToSecond).
  void remod(int chainIndex) override;
  /// Returns the debug context's slot count.
  int slotCount() const override;
  bool isEmpty() const override;
  bool isTransparent() const override;

  /// Logs name, then compares the two ciphertexts under "After operation <name>".
  /// @throws std::runtime_error "DebugCiphertext verification error".
  void verifyAndLog(const std::string& name);
  /// Appends text and a newline to the log.
  void addToLog(const std::string& text);
  /// Returns the operation log.
  const std::string& getLog() const { return log; }

  /// Compares the decrypted values slot by slot; on the first difference above the threshold
  /// prints a report to standard output and throws. Does nothing for a negative threshold;
  /// only warns when a context has no secret key.
  /// @throws std::runtime_error "Sizes of c1 and c2 are not equal", or
  ///         "DebugCiphertext verification error".
  void assertSimilar(const std::string& title) const;

  /// Returns the mean absolute difference of the decrypted values.
  /// @throws std::runtime_error "Sizes of c1 and c2 are not equal".
  double getMeanAbsoluteError() const;

  /// Re-encrypts c1's values into c2 at c1's chain index (no log, no comparison).
  void copyFirstToSecond();
  /// Re-encrypts c2's values into c1 at c1's chain index (no log, no comparison).
  void copySecondToFirst();

  /// Prints both ciphertexts, their mean errors and, for scaled encodings, the used and
  /// correct bits.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Returns the ciphertext of the first context.
  const std::shared_ptr<AbstractCiphertext>& getC1() const { return c1; }
  /// Returns the ciphertext of the second context.
  const std::shared_ptr<AbstractCiphertext>& getC2() const { return c2; }

private:
  const DebugContext& debugContext;
  std::shared_ptr<AbstractCiphertext> c1;
  std::shared_ptr<AbstractCiphertext> c2;
  std::string log;
};

} // namespace orvane
