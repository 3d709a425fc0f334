#pragma once

#include "hebase/CTile.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class HeContext;
class AbstractBitwiseEvaluator;

/// BitwiseEvaluator offers arithmetic, comparison and logic on ciphertext tiles that
/// encrypt integers bit by bit, forwarding to the context's backend evaluator and
/// wrapping returned backend ciphertexts into new tiles. Copyable; shares ownership of
/// its context (when the context is owned by a shared pointer).
class BitwiseEvaluator
{
public:
  /// Obtains the context's bitwise evaluator.
  /// @throws std::runtime_error "This HeContext cannot provide BitwiseEvaluator" from the
  ///         context, or "Can't create BitwiseEvaluator with an HeContext that does not support
  ///         bitwise operations. ..." when the traits lack bitwise support.
  explicit BitwiseEvaluator(const HeContext& he);

  CTile getMSB(const CTile& c) const;
  CTile getFlippedMSB(const CTile& c) const;
  CTile hamming(const CTile& c, int a, int b) const;
  void setIsSigned(CTile& c, bool isSigned) const;
  bool getIsSigned(const CTile& c) const;
  std::vector<CTile> split(const CTile& c) const;
  CTile combine(const std::vector<CTile>& bits, int a, int b, int c) const;
  CTile isEqual(const CTile& a, const CTile& b) const;
  CTile multiply(const CTile& a, const CTile& b, int n) const;
  CTile add(const CTile& a, const CTile& b, int n) const;
  CTile sub(const CTile& a, const CTile& b, int n) const;
  CTile multiplyBit(const CTile& a, const CTile& b) const;
  CTile bitwiseXor(const CTile& a, const CTile& b) const;
  CTile bitwiseXnor(const CTile& a, const CTile& b) const;
  CTile bitwiseOr(const CTile& a, const CTile& b) const;
  int getNumBits(const CTile& c) const;
  void setNumBits(CTile& c, int numBits) const;
  int getDefaultNumBits() const;
  void debugPrintWithBinary(const CTile& c, const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                            std::ostream& out = std::cout) const;
  double getScale(const CTile& c) const;
  CTile max(const CTile& a, const CTile& b) const;
  CTile min(const CTile& a, const CTile& b) const;
  CTile isGreater(const CTile& a, const CTile& b) const;
  CTile isLess(const CTile& a, const CTile& b) const;
  CTile isGreaterEqual(const CTile& a, const CTile& b) const;
  CTile isLessEqual(const CTile& a, const CTile& b) const;

private:
  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
  std::shared_ptr<AbstractBitwiseEvaluator> impl;

  CTile wrap(std::shared_ptr<AbstractCiphertext> c) const;
};

} // namespace orvane
