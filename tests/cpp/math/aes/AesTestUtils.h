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

/// Runs f, which returns a text, and returns that text, or what it throws: "assert: " and the
/// condition of an assert_error, "invalid_argument: " and the message, "out_of_range", or
/// "runtime_error: " and the message.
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
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  }
}

} // namespace orvane::test
