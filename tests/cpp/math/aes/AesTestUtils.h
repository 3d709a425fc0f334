#pragma once

// Helpers of the AES tests: small contexts, encryption of slot values and the outcome of a call
// as text (its result, or the kind and text of the error it throws).

#include "BootstrappingRequirement.h"
#include "common/AssertText.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "math/aes/impl/AesElement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::test {

/// Returns an initialised mockup context of the given slots and depth; bootstrapping from
/// minCi lands at targetCi when targetCi is not negative.
inline std::shared_ptr<HeContext> aesMockup(int slots, int depth, int targetCi = -1, int minCi = -1)
{
  const HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  return HeContext::create("Mockup_Mockup",
                           targetCi >= 0 ? test_support::withBootstrapping(req, targetCi, minCi) : req);
}

/// Returns a new tile encrypting vals at chainIndex (-1: the top).
inline std::shared_ptr<CTile> aesEncrypt(const HeContext& he, const std::vector<double>& vals, int chainIndex = -1)
{
  auto c = std::make_shared<CTile>(he);
  Encoder(he).encodeEncrypt(*c, vals, chainIndex);
  return c;
}

/// Returns the decrypted real parts of the slots.
inline std::vector<double> aesDecrypt(const CTile& c) { return Encoder(c.getHeContext()).decryptDecodeDouble(c); }

/// Returns the first numBlocks blocks of an element of 16 bytes or more, each bit decrypted and
/// rounded to 0 or 1 (bit j of a byte weighs 2^j, or 2^(7 - j) when the element is most
/// significant bit first).
inline std::vector<std::vector<uint8_t>> aesDecryptBlocks(const AesElement& e, std::size_t numBlocks)
{
  std::vector<std::vector<uint8_t>> blocks(numBlocks, std::vector<uint8_t>(static_cast<std::size_t>(e.getNumBytes())));
  for (int i = 0; i < e.getNumBytes(); ++i)
    for (int j = 0; j < 8; ++j) {
      const std::vector<double> vals = aesDecrypt(*e.getBitByByte(i, j));
      for (std::size_t k = 0; k < numBlocks; ++k)
        if (std::lround(vals.at(k)) == 1)
          blocks[k][static_cast<std::size_t>(i)] |= static_cast<uint8_t>(1 << (e.getLsbFirst() ? j : 7 - j));
    }
  return blocks;
}

/// Returns the largest distance of a decrypted bit of the first expected.size() blocks from the
/// bit of expected (least significant bit first).
inline double aesMaxBitError(const AesElement& e, const std::vector<std::vector<uint8_t>>& expected)
{
  double worst = 0;
  for (int i = 0; i < e.getNumBytes(); ++i)
    for (int j = 0; j < 8; ++j) {
      const std::vector<double> vals = aesDecrypt(*e.getBitByByte(i, j));
      for (std::size_t k = 0; k < expected.size(); ++k)
        worst = std::max(worst, std::abs(vals.at(k) - ((expected[k].at(static_cast<std::size_t>(i)) >> j) & 1)));
    }
  return worst;
}

/// Runs f, which returns a text, and returns that text, or what it throws: "assert: " and the
/// condition of an assert_error, "invalid_argument: " and the message, "out_of_range",
/// "logic_error: " and the message, or "runtime_error: " and the message.
template <class F>
std::string outcomeOf(F&& f)
{
  try {
    return f();
  } catch (const assert_error& e) {
    return "assert: " + assertConditionOf([&] { throw e; });
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::out_of_range&) {
    return "out_of_range";
  } catch (const std::logic_error& e) {
    return std::string("logic_error: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  }
}

} // namespace orvane::test
