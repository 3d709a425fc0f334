/*
 * Moves slot values between plain vectors, mockup plaintexts and mockup ciphertexts by copying
 * them; nothing is really encrypted. Both encode overloads widen their input to long double
 * complex and meet in encodeValues, while decoding narrows back to double. Values, stored chain
 * index and scale travel together, so encrypt followed by decrypt hands them back unchanged.
 * Encoding and encryption also report the values to the context's magnitude tracking; decoding and
 * decryption do not.
 */
#include "hebase/mockup/MockupEncoder.h"

#include "hebase/mockup/MockupCiphertext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupPlaintext.h"
#include "hebase/utils/AssertError.h"

#include <stdexcept>
#include <string>

namespace orvane {

// The scale is copied here, so a later change of the context's default does not reach this
// encoder. The context is held by reference and must outlive it.
MockupEncoder::MockupEncoder(const MockupContext& he)
    : AbstractEncoder(he), mockupContext(he), defaultScale(he.getDefaultScale())
{}

MockupEncoder::~MockupEncoder() = default;

void MockupEncoder::encodeValues(AbstractPlaintext& plain, std::vector<std::complex<long double>>&& vals,
                                 int chainIndex) const
{
  auto& p = dynamic_cast<MockupPlaintext&>(plain);
  const std::size_t slots = static_cast<std::size_t>(std::max(p.slotCount(), 0));
  if (vals.size() < slots)
    vals.resize(slots);
  // More values than slots is the caller's mistake, refused as the real encoder refuses it.
  if (vals.size() != slots)
    throw std::invalid_argument(
        "values_size is too large: " + std::to_string(vals.size()) + " values for " + std::to_string(slots) +
        " slots; give at most " + std::to_string(slots) +
        " values per ciphertext (or use a context with more slots), or encode larger data with a TTEncoder, "
        "which spreads "
        "it over several tiles");
  // The plaintext is first modified here, after the size check. With 8 slots, an input of 3 values
  // arrives followed by five zeros.
  p.rawVals = std::move(vals);
  p.storeChainIndex(chainIndex);
  p.scale = defaultScale;
  const Device dev = getDefaultDevice();
  p.toDevice(dev.first, dev.second);
  // Must follow storeChainIndex, since the magnitudes are recorded under the index that
  // getChainIndex now reports.
  mockupContext.updateSeenValues(p.rawVals, p.getChainIndex());
  p.increaseOpCounter(RunStats::ENCODE);
  mockupContext.addChainIndex(chainIndex);
}

void MockupEncoder::encode(AbstractPlaintext& p, const std::vector<double>& vals, int chainIndex) const
{
  std::vector<std::complex<long double>> v(vals.begin(), vals.end());
  encodeValues(p, std::move(v), chainIndex);
}

void MockupEncoder::encode(AbstractPlaintext& p, const std::vector<std::complex<double>>& vals, int chainIndex) const
{
  std::vector<std::complex<long double>> v;
  v.reserve(vals.size());
  for (const auto& x : vals)
    v.emplace_back(x.real(), x.imag());
  encodeValues(p, std::move(v), chainIndex);
}

std::vector<double> MockupEncoder::decodeDouble(const AbstractPlaintext& plain) const
{
  const auto& p = dynamic_cast<const MockupPlaintext&>(plain);
  std::vector<double> res;
  res.reserve(p.rawVals.size());
  for (const auto& v : p.rawVals)
    res.push_back(static_cast<double>(v.real()));
  p.increaseOpCounter(RunStats::DECODE_DOUBLE);
  return res;
}

std::vector<std::complex<double>> MockupEncoder::decodeComplex(const AbstractPlaintext& plain) const
{
  const auto& p = dynamic_cast<const MockupPlaintext&>(plain);
  std::vector<std::complex<double>> res;
  res.reserve(p.rawVals.size());
  for (const auto& v : p.rawVals)
    res.emplace_back(static_cast<double>(v.real()), static_cast<double>(v.imag()));
  // Complex decoding shares the DECODE_DOUBLE counter with decodeDouble.
  p.increaseOpCounter(RunStats::DECODE_DOUBLE);
  return res;
}

void MockupEncoder::encrypt(AbstractCiphertext& result, const AbstractPlaintext& src) const
{
  auto& c = dynamic_cast<MockupCiphertext&>(result);
  const auto& p = dynamic_cast<const MockupPlaintext&>(src);
  c.vals = p.rawVals;
  // Copies the stored index, not getChainIndex, which would turn it into -1 when the context does
  // not expose chain indexes.
  c.storeChainIndex(p.getStoredChainIndex());
  c.scale = p.scale;
  const Device dev = getDefaultDevice();
  c.toDevice(dev.first, dev.second);
  mockupContext.updateSeenValues(c.vals, c.getChainIndex());
  c.increaseOpCounter(RunStats::ENCRYPT);
}

void MockupEncoder::decrypt(AbstractPlaintext& result, const AbstractCiphertext& src) const
{
  auto& p = dynamic_cast<MockupPlaintext&>(result);
  const auto& c = dynamic_cast<const MockupCiphertext&>(src);
  p.rawVals = c.vals;
  p.storeChainIndex(c.getStoredChainIndex());
  p.scale = c.scale;
  const Device dev = getDefaultDevice();
  p.toDevice(dev.first, dev.second);
  // Counted on the source ciphertext, whereas encrypt counts on its result.
  c.increaseOpCounter(RunStats::DECRYPT);
}

} // namespace orvane
