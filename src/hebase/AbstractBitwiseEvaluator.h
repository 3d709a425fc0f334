/*
 * Declares a stateless set of pure virtual operations on ciphertexts, so a backend must supply
 * every one before it can be instantiated. Arithmetic, logic and comparisons take their operands
 * by const reference and hand back the result as a shared pointer. The sign flag and the bit count
 * are instead read and written on an existing ciphertext.
 */
#pragma once

#include "hebase/utils/Printable.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

// A forward declaration is enough here, because only references and shared pointers to the type
// appear. Code that uses the ciphertext's members needs its full header.
class AbstractCiphertext;

/// AbstractBitwiseEvaluator is the interface of a backend's arithmetic, comparison and
/// logic on ciphertexts that encrypt integers bit by bit. No context of this system
/// implements it.
class AbstractBitwiseEvaluator
{
public:
  using CipherPtr = std::shared_ptr<AbstractCiphertext>;

  // Virtual, so that an implementation can be destroyed through a pointer to this interface.
  virtual ~AbstractBitwiseEvaluator() = default;

  virtual CipherPtr getMSB(const AbstractCiphertext& c) const = 0;
  virtual CipherPtr getFlippedMSB(const AbstractCiphertext& c) const = 0;
  virtual CipherPtr hamming(const AbstractCiphertext& c, int a, int b) const = 0;
  // The const covers the evaluator alone: c is taken by non-const reference and is changed in
  // place, as in setNumBits.
  virtual void setIsSigned(AbstractCiphertext& c, bool isSigned) const = 0;
  virtual bool getIsSigned(const AbstractCiphertext& c) const = 0;
  virtual std::vector<CipherPtr> split(const AbstractCiphertext& c) const = 0;
  virtual CipherPtr combine(const std::vector<CipherPtr>& bits, int a, int b, int c) const = 0;
  // The outcome is itself a ciphertext, as with the ordering comparisons below, so a caller cannot
  // branch on it without decrypting.
  virtual CipherPtr isEqual(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual CipherPtr multiply(const AbstractCiphertext& a, const AbstractCiphertext& b, int n) const = 0;
  virtual CipherPtr add(const AbstractCiphertext& a, const AbstractCiphertext& b, int n) const = 0;
  virtual CipherPtr sub(const AbstractCiphertext& a, const AbstractCiphertext& b, int n) const = 0;
  virtual CipherPtr multiplyBit(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual CipherPtr bitwiseXor(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual CipherPtr bitwiseXnor(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual CipherPtr bitwiseOr(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual int getNumBits(const AbstractCiphertext& c) const = 0;
  virtual void setNumBits(AbstractCiphertext& c, int numBits) const = 0;
  // Takes no ciphertext, so the answer belongs to the evaluator, unlike getNumBits.
  virtual int getDefaultNumBits() const = 0;
  virtual void debugPrintWithBinary(const AbstractCiphertext& c, const std::string& title, Verbosity verbosity,
                                    std::ostream& out) const = 0;
  virtual double getScale(const AbstractCiphertext& c) const = 0;
  virtual CipherPtr max(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual CipherPtr min(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual CipherPtr isGreater(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual CipherPtr isLess(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual CipherPtr isGreaterEqual(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
  virtual CipherPtr isLessEqual(const AbstractCiphertext& a, const AbstractCiphertext& b) const = 0;
};

} // namespace orvane
