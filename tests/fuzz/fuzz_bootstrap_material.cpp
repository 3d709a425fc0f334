// libFuzzer target over the bootstrapping material files: the encoded FFT layers (read by
// FFTUtils::loadEncodedLayersFromFile) and the diagonal matrices (read by the set-up of
// SealBootstrapUtils, which builds and writes again a file it refuses), on an 8-slot mockup.
// The first byte selects the mode: 0, the rest is the body of a layer file, framed as the library
// frames it; 1, the rest is a list of (position, mask) pairs flipped into a genuine layer body,
// then framed; 2, the pairs are flipped into the genuine framed layer file; 3, into the genuine
// framed matrix file, which the set-up then reads or builds again.
// Every input must end in loaded material or a std::exception: no crash, no hang, no allocation
// beyond what the data carries. A set-up always ends with material equal to the genuine one's
// size (read or built again).
#include "FuzzMutation.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/CheckedFile.h"
#include "math/bootstrap/FFTLayer.h"
#include "math/bootstrap/FFTUtils.h"
#include "math/bootstrap/SealBootstrapUtils.h"

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;

namespace {

constexpr int MATERIAL_SLOTS = 8;
constexpr int MATERIAL_DEPTH = 20;
constexpr int MATERIAL_CHAIN_INDEX = 12;

// The mockup of the bootstrap tests: default scale 2^40, a modulus chain of one prime.
const MockupContext& materialContext()
{
  static const std::shared_ptr<MockupContext> he = [] {
    // Material files go to a private directory of this process, in memory where the system has
    // one (the set-up flushes every file it writes to the disk).
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string dir = (base / "orvane_fuzz_material_XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr)
      std::abort();
    ::setenv("ORVANE_OUTPUT_DIR", dir.c_str(), 1);
    static std::string created;
    created = dir;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(created, ignored);
    });
    auto res = std::dynamic_pointer_cast<MockupContext>(
        HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(MATERIAL_SLOTS, MATERIAL_DEPTH, 40, 10)));
    res->setDefaultScale(std::ldexp(1.0, 40));
    res->setModulusChain(std::vector<uint64_t>(MATERIAL_DEPTH + 1, 1099511627791ULL));
    return res;
  }();
  return *he;
}

BootstrapConfig materialConfig(bool viaFft)
{
  BootstrapConfig c;
  c.coef2slotViaFFT = viaFft;
  c.slot2coefViaFFT = viaFft;
  c.storeEncMatrices = true;
  c.loadEncMatrices = true;
  return c;
}

std::string fileBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void putBytes(const std::string& path, const std::string& bytes)
{
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Material
{
  std::unique_ptr<SealBootstrapUtils> utils;
  std::unique_ptr<FFTUtils> fft;
  std::string layerPath;
  std::string layerBody;
  std::string layerFile;
  std::string matrixPath;
  std::string matrixFile;
  std::size_t matrixSize = 0;
};

Material& material()
{
  static Material m = [] {
    const MockupContext& he = materialContext();
    Material res;
    res.utils = std::make_unique<SealBootstrapUtils>(he, materialConfig(true), 0);
    res.fft = std::make_unique<FFTUtils>(*res.utils);
    std::vector<FFTLayer> layers;
    res.fft->calculateLayersCoef2Slot(layers, 1.0);
    res.fft->joinLayers(layers);
    res.fft->encodeLayers(layers, MATERIAL_CHAIN_INDEX, true);
    std::ostringstream body(std::ios::binary);
    layers[0].storeEncodedLayerToFile(body);
    layers[1].storeEncodedLayerToFile(body);
    res.layerBody = body.str();
    res.layerPath = res.utils->getMaterialDir() + "/fuzz_layers.bin";
    res.fft->storeEncodedLayersToFile(layers, res.layerPath);
    res.layerFile = fileBytes(res.layerPath);

    // The matrix path writes ENC_CI and DEC_CI files; the encoding matrix is fuzzed.
    const SealBootstrapUtils matrices(he, materialConfig(false), 0);
    for (const auto& f : std::filesystem::directory_iterator(res.utils->getMaterialDir()))
      if (f.path().filename().string().rfind("ENC_CI", 0) == 0)
        res.matrixPath = f.path().string();
    if (res.matrixPath.empty())
      std::abort();
    res.matrixFile = fileBytes(res.matrixPath);
    res.matrixSize = matrices.getEncodingVectors()->size();
    return res;
  }();
  return m;
}

void frameInto(const std::string& path, const std::string& body)
{
  std::ostringstream framed(std::ios::binary);
  CheckedFile::write(framed, 0, [&](std::ostream& out) { out << body; });
  putBytes(path, framed.str());
}

void loadLayers()
{
  Material& m = material();
  std::vector<FFTLayer> layers;
  try {
    if (m.fft->loadEncodedLayersFromFile(layers, m.layerPath, MATERIAL_CHAIN_INDEX, true) && layers.size() != 2)
      std::abort();
  } catch (const std::exception&) {}
}

// Reads the matrix file through the set-up: it loads or builds the material again, always whole.
void setUpWithMatrix()
{
  Material& m = material();
  try {
    const SealBootstrapUtils again(materialContext(), materialConfig(false), 0);
    if (again.getEncodingVectors()->size() != m.matrixSize)
      std::abort();
  } catch (const std::exception&) {}
  putBytes(m.matrixPath, m.matrixFile);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  Material& m = material();
  switch (data[0] % 4) {
  case 0:
    frameInto(m.layerPath, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    loadLayers();
    break;
  case 1:
    frameInto(m.layerPath, orvane::fuzz::flipped(m.layerBody, data, size));
    loadLayers();
    break;
  case 2:
    putBytes(m.layerPath, orvane::fuzz::flipped(m.layerFile, data, size));
    loadLayers();
    break;
  default:
    putBytes(m.matrixPath, orvane::fuzz::flipped(m.matrixFile, data, size));
    setUpWithMatrix();
    break;
  }
  return 0;
}
