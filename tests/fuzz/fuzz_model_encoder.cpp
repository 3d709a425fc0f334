// libFuzzer target over the saved model input/output encoder (ModelIoEncoder and the
// ModelIoEncoderImpl it holds, with their metadata), loaded through loadIoEncoder.
// The first byte selects the mode:
//   0: the rest is a saved encoder as is;
//   1: the rest is a list of (position, mask) triples flipped into a genuine saved encoder: every
//      changed encoder must be refused (its check value), so one that loads stops the run;
//   2: the triples are flipped into the genuine implementation's saved form, which is then framed
//      with a valid check value, as a crafted file would be: the implementation's own checks meet
//      the damage.
// Every input must end in an encoder or a std::exception: no crash, no hang, no allocation beyond
// what the data carries (run with -rss_limit_mb / -malloc_limit_mb). A loaded encoder is used when
// its tensors are small: random inputs are encrypted, decrypted as outputs, packed and saved again.
#include "FuzzMutation.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/io/ModelIoEncoderImpl.h"
#include "ai/metadata/HeTensorMetadata.h"
#include "ai/model/ModelLoaders.h"
#include "ckks/Serialization.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/tile/DataPacking.h"
#include "math/tile/EncryptedData.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;

namespace {

const HeContext& fuzzContext()
{
  static const std::shared_ptr<HeContext> he =
      HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 4, 40, 10));
  return *he;
}

std::string bytesOf(const Saveable& obj)
{
  std::ostringstream out(std::ios::binary);
  obj.save(out);
  return out.str();
}

// FuzzImpl fills the implementation's fields, as a model would.
class FuzzImpl : public ModelIoEncoderImpl
{
public:
  explicit FuzzImpl(const HeContext& he) : ModelIoEncoderImpl(he)
  {
    TTShape shape;
    shape.addDim(TTDim(1, 1));
    shape.addDim(TTDim(10, 16));
    shape.addDim(TTDim(-1, 1));
    const HeTensorMetadata md(PlainTensorMetadata({-1, 10}, true, 0), TENSOR_DIM_MAPPING_XB, shape, 3, 0.5);
    inputsPlainTensorMetadata = {md.plainTensorMetadata};
    inputsHeTensorMetadata = {md};
    outputsHeTensorMetadata = {md};
    fitBatchSize = 4;
  }
};

// A saved encoder: its header, then the implementation's saved form inside the check-value frame.
std::string framedEncoder(const std::string& implBytes)
{
  std::ostringstream out(std::ios::binary);
  SaveableHeader("ModelIoEncoder", fuzzContext().getContextId()).save(out);
  ckks::Serialization::write(out, std::as_bytes(std::span<const char>(implBytes.data(), implBytes.size())),
                             ckks::ComprMode::none);
  return out.str();
}

struct Genuine
{
  std::string impl;
  std::string encoder;
};

const Genuine& genuine()
{
  static const Genuine g = [] {
    Genuine res;
    res.impl = bytesOf(FuzzImpl(fuzzContext()));
    res.encoder = framedEncoder(res.impl);
    return res;
  }();
  return g;
}

// smallTensors tells whether every tensor a metadata entry describes has at most 4096 elements.
bool smallTensors(const HeTensorMetadata& md)
{
  if (md.ttShape.getNumDims() > 8 || md.ttShape.getNumSlotsInTile() > 4096 ||
      md.plainTensorMetadata.getNumElements() > 4096)
    return false;
  int64_t original = 1;
  for (int s : md.ttShape.getOriginalSizes(false))
    original *= s > 0 ? s : 1;
  return original <= 4096;
}

// Uses a loaded encoder as a client would, when its tensors are small (the loaders allow inputs
// of up to 2^26 elements per sample, as large as a client's data may be).
void useEncoder(const ModelIoEncoder& encoder)
{
  const ModelIoEncoderImpl& impl = *encoder.getImpl();
  for (const auto* list : {&impl.getInputsHeTensorMetadata(), &impl.getOutputsHeTensorMetadata()})
    for (const HeTensorMetadata& md : *list)
      if (!smallTensors(md))
        return;
  for (const PlainTensorMetadata& md : impl.getInputsPlainTensorMetadata())
    if (md.getNumElements() > 4096)
      return;
  EncryptedData data(fuzzContext());
  encoder.encodeEncryptRandomInputs(data, 1);
  for (std::size_t b = 0; b < data.getNumBatches(); ++b)
    encoder.decryptDecodeOutputs(data.getBatch(b));
  encoder.getDataPacking(1);
  bytesOf(encoder);
}

void loadAndUse(const std::string& bytes, bool mustBeRefused)
{
  std::istringstream in(bytes, std::ios::binary);
  std::shared_ptr<ModelIoEncoder> encoder;
  try {
    encoder = loadIoEncoder(fuzzContext(), in);
  } catch (const std::exception&) {
    return;
  }
  // A changed byte of a saved encoder that loads is a finding.
  if (mustBeRefused)
    std::abort();
  try {
    useEncoder(*encoder);
  } catch (const std::exception&) {}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  const int mode = data[0] % 3;
  if (mode == 0) {
    loadAndUse(std::string(reinterpret_cast<const char*>(data + 1), size - 1), false);
    return 0;
  }
  const std::string bytes = orvane::fuzz::flipped(mode == 1 ? genuine().encoder : genuine().impl, data, size);
  if (mode == 1)
    loadAndUse(bytes, bytes != genuine().encoder);
  else
    loadAndUse(framedEncoder(bytes), false);
  return 0;
}
