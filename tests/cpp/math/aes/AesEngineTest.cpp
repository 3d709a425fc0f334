// One row on the CKKS engine: the test-only bootstrappable context (sparse secret of 64 non-zero
// coefficients, security level 0) initialised with a bootstrappable requirement bootstraps the
// bit tiles of an AES element back to 0s and 1s.

#include "AesTestUtils.h"
#include "BootstrappableSealCkksContext.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/aes/AesConverter.h"
#include "math/aes/AesKey.h"
#include "math/aes/impl/AesElement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::aes_engine_test {
namespace {

using test::aesDecrypt;
using test::outcomeOf;

// The bootstrappable requirement: 64 slots, depth 20 (bootstrapping takes 16 levels and lands at
// chain index 4), the power-of-two rotation keys and the conjugation key.
HeConfigRequirement engineRequirement()
{
  HeConfigRequirement req = HeConfigRequirement::insecure(64, 20, 40, 5);
  req.publicFunctions.rotate = DEFAULT_ROTATIONS;
  req.publicFunctions.conjugate = ConjugationSupport::DEFAULT;
  req.bootstrappable = true;
  req.automaticBootstrapping = true;
  req.bootstrapConfig = BootstrapConfig();
  return req;
}

// EngineOutputDir points ORVANE_OUTPUT_DIR, where the bootstrapping material is written, at a
// fresh directory for its lifetime (never the working directory's "output"), then removes it.
class EngineOutputDir
{
public:
  EngineOutputDir()
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane_aes_engine_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path = tmpl;
    if (const char* old = std::getenv("ORVANE_OUTPUT_DIR"))
      saved = old;
    ::setenv("ORVANE_OUTPUT_DIR", path.c_str(), 1);
  }
  ~EngineOutputDir()
  {
    if (saved)
      ::setenv("ORVANE_OUTPUT_DIR", saved->c_str(), 1);
    else
      ::unsetenv("ORVANE_OUTPUT_DIR");
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  EngineOutputDir(const EngineOutputDir&) = delete;
  EngineOutputDir& operator=(const EngineOutputDir&) = delete;

private:
  std::string path;
  std::optional<std::string> saved;
};

TEST(AesEngineTest, BootstrapsTheBitsOfAnElement)
{
  const EngineOutputDir outputDir;
  auto he = std::make_shared<test_support::BootstrappableSealCkksContext>();
  he->init(engineRequirement());
  EXPECT_TRUE(he->getBootstrappable());
  EXPECT_TRUE(he->getAutomaticBootstrapping());
  EXPECT_EQ(he->getMinChainIndexForBootstrapping(), 0);
  EXPECT_EQ(he->getChainIndexAfterBootstrapping(), 4);
  EXPECT_EQ(he->getBootstrapConfig().targetChainIndex, 4);

  // Two bytes of random blocks at chain index 0: 16 tile bootstraps.
  std::mt19937 rng(3);
  std::vector<std::vector<uint8_t>> blocks(64, std::vector<uint8_t>(2));
  for (auto& b : blocks)
    for (uint8_t& x : b)
      x = static_cast<uint8_t>(rng());
  AesElement e(*he);
  e.heEncrypt(blocks, 0, true);
  e.bootstrap();
  EXPECT_EQ(e.getChainIndex(), 4);
  double worst = 0;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 8; ++j) {
      const std::vector<double> vals = aesDecrypt(*e.getBitByByte(i, j));
      for (std::size_t k = 0; k < blocks.size(); ++k)
        worst = std::max(worst, std::abs(vals[k] - ((blocks[k][static_cast<std::size_t>(i)] >> j) & 1)));
    }
  std::cout << "[ bits     ] AES element bits after a bootstrap: " << -std::log2(worst) << std::endl;
  // About 9.4 bits measured.
  EXPECT_LE(worst, std::pow(2.0, -8.5));

  // The converter accepts the context (gap 4: automatic bootstrapping takes over).
  AesKey key(*he);
  key.heEncrypt(std::vector<uint8_t>(16, 1), false);
  const AesConverter converter(*he, key);
  EXPECT_EQ(converter.getBootstrapGap(), 4);
  EXPECT_FALSE(converter.shouldManuallyHandleCi());

  // The library's context keeps refusing bootstrapping.
  EXPECT_EQ(outcomeOf([] {
              HeContext::create("SEAL_CKKS", engineRequirement());
              return std::string("ok");
            }),
            "runtime_error: Given configuration requirement is not feasible: a SEAL_CKKS context cannot bootstrap; "
            "bootstrappable requirements run on the mockup context");
}

} // namespace
} // namespace orvane::aes_engine_test
