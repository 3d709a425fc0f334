#pragma once

// Fixtures shared by the tile-tensor tests: small contexts, plain reference tensors, a private
// temporary directory for lazy-load files and stderr capture of shape errors.

#include "common/ErrorText.h"
#include "hebase/BootstrapConfig.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/tensor/DoubleTensor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace orvane::test {

/// Returns an initialised "Mockup_Mockup" context: exact values.
inline std::shared_ptr<HeContext> tileMockup(int slots = 16, int depth = 10)
{
  return HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(slots, depth, 40, 10));
}

/// Returns a bootstrappable mockup context (bootstrapping to targetChainIndex from minChainIndex).
inline std::shared_ptr<MockupContext> tileBootstrappableMockup(int slots, int depth, int targetChainIndex,
                                                               int minChainIndex, bool automatic = false)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = automatic;
  BootstrapConfig bs;
  bs.targetChainIndex = targetChainIndex;
  bs.minChainIndexForBootstrapping = minChainIndex;
  req.bootstrapConfig = bs;
  return std::dynamic_pointer_cast<MockupContext>(HeContext::create("Mockup_Mockup", req));
}

/// Returns an initialised empty (debug-empty) context that counts operations.
inline std::shared_ptr<EmptyContext> tileEmpty(int slots = 16, int depth = 10)
{
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(slots, depth, 40, 10));
  return he;
}

/// Returns a small insecure "SEAL_CKKS" context.
inline std::shared_ptr<HeContext> tileSeal(int slots = 32, int depth = 3)
{
  return HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(slots, depth, 40, 20));
}

/// Returns a tensor of the given sizes holding 1, 2, 3, ... in storage order (distinct values,
/// so a misplaced element shows).
inline DoubleTensor countingTensor(const std::vector<int>& sizes, double first = 1)
{
  DoubleTensor t(sizes);
  std::vector<double> vals(t.size());
  std::iota(vals.begin(), vals.end(), first);
  t.init(vals);
  return t;
}

/// The advice that ends the refusal of an operation on unknown values in unused slots.
inline const std::string UNKNOWN_SLOTS_HINT =
    ": call clear_unknowns() on the tile tensor first "
    "(CTileTensor.clear_unknowns), which zeroes them at the cost of one level";

/// Returns the message of the std::invalid_argument that f throws, swallowing the shape report
/// written to standard error.
inline std::string shapeErrorText(const std::function<void()>& f)
{
  testing::internal::CaptureStderr();
  const std::string msg = errorOf<std::invalid_argument>(f);
  testing::internal::GetCapturedStderr();
  return msg;
}

/// TileTempDir points ORVANE_TEMP_DIR (the library's private directory) at a fresh folder for the
/// lifetime of a test and removes it afterwards.
class TileTempDir
{
public:
  TileTempDir()
  {
    path = std::filesystem::temp_directory_path() /
           ("orvane_tile_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    std::filesystem::create_directories(path);
    ::setenv("ORVANE_TEMP_DIR", path.c_str(), 1);
  }
  ~TileTempDir()
  {
    ::unsetenv("ORVANE_TEMP_DIR");
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TileTempDir(const TileTempDir&) = delete;
  TileTempDir& operator=(const TileTempDir&) = delete;

  const std::filesystem::path& getPath() const { return path; }
  /// Returns a path inside the folder.
  std::string file(const std::string& name) const { return (path / name).string(); }
  /// Returns the number of regular files below the folder.
  int countFiles() const
  {
    int n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path))
      n += e.is_regular_file() ? 1 : 0;
    return n;
  }

private:
  std::filesystem::path path;
  static int& counter()
  {
    static int c = 0;
    return c;
  }
};

/// Returns the largest absolute difference of two tensors of one shape (infinity otherwise).
inline double tensorMaxDiff(const DoubleTensor& a, const DoubleTensor& b)
{
  if (a.getShape() != b.getShape())
    return INFINITY;
  double worst = 0;
  for (int i = 0; i < a.size(); ++i)
    worst = std::max(worst, std::fabs(a.at(i) - b.at(i)));
  return worst;
}

} // namespace orvane::test
