#pragma once

#include "BootstrappingRequirement.h"
#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"

#include <complex>
#include <memory>
#include <vector>

namespace orvane::test {

/// Returns an insecure requirement with the given slots and depth.
inline HeConfigRequirement insecureReq(int slots, int depth, RotationSetType rotations = DEFAULT_ROTATIONS)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  req.publicFunctions.rotate = rotations;
  return req;
}

/// Returns a bootstrappable insecure requirement with an explicit bootstrap configuration.
inline HeConfigRequirement bootstrappableReq(int slots, int depth, int targetChainIndex = -1, int minChainIndex = -1)
{
  return test_support::withBootstrapping(insecureReq(slots, depth), targetChainIndex, minChainIndex);
}

/// Returns an initialised mockup context created through the registry.
inline std::shared_ptr<MockupContext> makeMockup(const HeConfigRequirement& req)
{
  return std::dynamic_pointer_cast<MockupContext>(HeContext::create("Mockup_Mockup", req));
}

inline std::shared_ptr<MockupContext> makeMockup(int slots, int depth) { return makeMockup(insecureReq(slots, depth)); }

/// Returns an initialised empty context.
inline std::shared_ptr<EmptyContext> makeEmpty(const HeConfigRequirement& req)
{
  auto he = std::make_shared<EmptyContext>();
  he->init(req);
  return he;
}

/// Encrypts vals at chainIndex into a new ciphertext of the context.
template <class T>
std::shared_ptr<AbstractCiphertext> encrypt(const HeContext& he, const std::vector<T>& vals, int chainIndex)
{
  auto c = he.createAbstractCipher();
  he.getEncoder()->encodeEncrypt(*c, vals, chainIndex);
  return c;
}

/// Encodes vals at chainIndex into a new plaintext of the context.
template <class T>
std::shared_ptr<AbstractPlaintext> encode(const HeContext& he, const std::vector<T>& vals, int chainIndex)
{
  auto p = he.createAbstractPlain();
  he.getEncoder()->encode(*p, vals, chainIndex);
  return p;
}

/// Decrypts and decodes a ciphertext to complex values.
inline std::vector<std::complex<double>> decrypt(const AbstractCiphertext& c)
{
  return c.getHeContext().getEncoder()->decryptDecodeComplex(c);
}

} // namespace orvane::test
