#include "circuit/recording/CircuitEncoder.h"

#include "circuit/nodes/EncodeNode.h"
#include "circuit/nodes/ExtractMTileNode.h"
#include "circuit/recording/CircuitCiphertext.h"
#include "circuit/recording/CircuitContext.h"
#include "circuit/recording/CircuitPlaintext.h"
#include "hebase/utils/AssertError.h"
#include "math/tensor/ComplexTensor.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TTShape.h"

#include <algorithm>
#include <source_location>
#include <typeinfo>

namespace orvane {

namespace {

// Refuses more values than slots with the assertion of the encoding functions, before the
// plaintext changes.
void circuitEncoderCheckCount(const CircuitPlaintext& p, std::size_t count,
                              const std::source_location loc = std::source_location::current())
{
  if (p.slotCount() < 0 || count > static_cast<std::size_t>(p.slotCount()))
    always_assert_fail("p.rawVals.size() == p.slotCount()", detail::assertSourceFile(loc.file_name()), loc.line(),
                       "encode");
}

// Stores vals (at most the slot count), zero-padded to the slot count, into p as a new plaintext
// at chainIndex on dev.
template <class T>
void circuitEncoderStore(CircuitPlaintext& p, const std::vector<T>& vals, int chainIndex, const Device& dev)
{
  p.rawVals.assign(p.slotCount(), std::complex<double>(0, 0));
  std::copy(vals.begin(), vals.end(), p.rawVals.begin());
  p.chainIndex = chainIndex;
  p.deviceType = dev.first;
  p.deviceId = dev.second;
  p.encodedWithMTile = false;
  p.setNewId();
}

// Copies the values, chain index and device of a placeholder (ciphertext or plaintext) into
// another; encryption and decryption of the recording context are these copies.
template <class To, class From>
void circuitEncoderCopyValues(To& to, const From& from)
{
  to.rawVals = from.rawVals;
  to.chainIndex = from.chainIndex;
  to.deviceType = from.deviceType;
  to.deviceId = from.deviceId;
}

} // namespace

CircuitEncoder::CircuitEncoder(const CircuitContext& he) : AbstractEncoder(he), context(he) {}

CircuitEncoder::~CircuitEncoder() = default;

const HeContext& CircuitEncoder::getHeContext() const { return context; }

void CircuitEncoder::encode(AbstractPlaintext& pt, const std::vector<double>& vals, int chainIndex) const
{
  auto& p = dynamic_cast<CircuitPlaintext&>(pt);
  circuitEncoderCheckCount(p, vals.size());
  circuitEncoderStore(p, vals, chainIndex, getDefaultDevice());
}

void CircuitEncoder::encode(AbstractPlaintext& pt, const std::vector<std::complex<double>>& vals, int chainIndex) const
{
  auto& p = dynamic_cast<CircuitPlaintext&>(pt);
  circuitEncoderCheckCount(p, vals.size());
  circuitEncoderStore(p, vals, chainIndex, getDefaultDevice());
}

std::vector<double> CircuitEncoder::decodeDouble(const AbstractPlaintext& pt) const
{
  const auto& p = dynamic_cast<const CircuitPlaintext&>(pt);
  std::vector<double> res(p.rawVals.size());
  for (std::size_t i = 0; i < res.size(); ++i)
    res[i] = p.rawVals[i].real();
  return res;
}

std::vector<std::complex<double>> CircuitEncoder::decodeComplex(const AbstractPlaintext& pt) const
{
  return dynamic_cast<const CircuitPlaintext&>(pt).rawVals;
}

void CircuitEncoder::encrypt(AbstractCiphertext& result, const AbstractPlaintext& src) const
{
  auto& c = dynamic_cast<CircuitCiphertext&>(result);
  circuitEncoderCopyValues(c, dynamic_cast<const CircuitPlaintext&>(src));
  c.setNewId();
  context.logInputNode(c);
}

void CircuitEncoder::decrypt(AbstractPlaintext& result, const AbstractCiphertext& src) const
{
  circuitEncoderCopyValues(dynamic_cast<CircuitPlaintext&>(result), dynamic_cast<const CircuitCiphertext&>(src));
}

template <class Tensor>
void CircuitEncoder::encodeTileCut(AbstractPlaintext& pt, int tensorId, const Tensor& tensor, const TTShape& shape,
                                   int tileFlatIndex, int chainIndex) const
{
  // The plaintext's kind is checked first, so that a refused call registers nothing.
  auto& p = dynamic_cast<CircuitPlaintext&>(pt);
  context.addToTensorRepository(tensorId, tensor, shape);
  p.chainIndex = chainIndex;
  const Device dev = getDefaultDevice();
  p.deviceType = dev.first;
  p.deviceId = dev.second;
  p.rawVals.assign(std::max(p.slotCount(), 0), std::complex<double>(0, 0));
  p.encodedWithMTile = true;
  p.setNewId();
  const uint64_t extractId = p.id;
  p.setNewId(extractId);
  // The extraction stands at the chain index of the encode it feeds, so that the passes see no
  // rise of chain index between them.
  auto extractNode = std::make_shared<circuit::ExtractMTileNode>(extractId, tensorId, tileFlatIndex);
  extractNode->setChainIndex(chainIndex);
  context.logOperator(extractNode);
  auto encodeNode = std::make_shared<circuit::EncodeNode>(p.id, extractId, chainIndex);
  encodeNode->setChainIndex(chainIndex);
  encodeNode->setRecordedDevice(dev);
  context.logOperator(encodeNode);
}

void CircuitEncoder::encodeWithMTile(AbstractPlaintext& pt, int tensorId, const DoubleTensor& tensor,
                                     const TTShape& shape, int tileFlatIndex, int chainIndex) const
{
  encodeTileCut(pt, tensorId, tensor, shape, tileFlatIndex, chainIndex);
}

void CircuitEncoder::encodeWithMTile(AbstractPlaintext& pt, int tensorId, const ComplexTensor& tensor,
                                     const TTShape& shape, int tileFlatIndex, int chainIndex) const
{
  encodeTileCut(pt, tensorId, tensor, shape, tileFlatIndex, chainIndex);
}

} // namespace orvane
