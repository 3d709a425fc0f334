#pragma once

// Fixtures of the disk cache and hub tests: a fresh temporary directory per test, a small
// SEAL_CKKS context with encrypt and decrypt helpers, and a gate that holds disk accesses in
// flight until the test opens it.

#include "circuit/cache/CtxtCacheDisk.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/FileUtils.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::test {

/// TempDirScope creates a fresh unique temporary directory and removes it with its contents.
/// When ORVANE_TEMP_DIR is not set it is pointed (for the rest of the process) below the
/// system's temporary directory, so that nothing is written to the working directory.
class TempDirScope
{
public:
  TempDirScope() : path(makeDir()) {}
  ~TempDirScope() { FileUtils::removeDir(path); }
  TempDirScope(const TempDirScope&) = delete;
  TempDirScope& operator=(const TempDirScope&) = delete;

  /// Returns the directory, or a path below it.
  const std::string& dir() const { return path; }
  std::string file(const std::string& name) const { return path + "/" + name; }

private:
  std::string path;

  static std::string makeDir()
  {
    const char* base = std::getenv("ORVANE_TEMP_DIR");
    if (base == nullptr || *base == '\0')
      ::setenv("ORVANE_TEMP_DIR", (std::filesystem::temp_directory_path() / "orvane_tmp").c_str(), 1);
    return FileUtils::createUniqueTempDir();
  }
};

/// Returns the contents of a file ("" when it cannot be opened).
inline std::string diskCacheFileBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Returns whether anything exists at the path.
inline bool diskCacheFileExists(const std::string& path) { return FileUtils::fileExists(path); }

/// Returns the small insecure "SEAL_CKKS" context of the cache tests (16 slots).
inline std::shared_ptr<HeContext> diskCacheSeal()
{
  static const std::shared_ptr<HeContext> he =
      HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(16, 2, 40, 20));
  return he;
}

/// Returns slot values 0.25 * (k + seed) for k = 0 .. slots - 1.
inline std::vector<double> diskCacheValues(const HeContext& he, int seed)
{
  std::vector<double> vals(he.slotCount());
  for (std::size_t k = 0; k < vals.size(); ++k)
    vals[k] = 0.25 * static_cast<double>(static_cast<int>(k) + seed);
  return vals;
}

/// Returns a shared ciphertext tile of diskCacheValues(he, seed).
inline std::shared_ptr<CTile> diskCacheTile(const HeContext& he, int seed)
{
  auto tile = std::make_shared<CTile>(he);
  Encoder(he).encodeEncrypt(*tile, diskCacheValues(he, seed));
  return tile;
}

/// Expects the tile to be a ciphertext that decrypts to diskCacheValues(he, seed).
inline void expectDiskCacheTile(const HeContext& he, const std::shared_ptr<Tile>& tile, int seed)
{
  auto ctile = std::dynamic_pointer_cast<CTile>(tile);
  ASSERT_NE(ctile, nullptr);
  const std::vector<double> got = Encoder(he).decryptDecodeDouble(*ctile);
  const std::vector<double> want = diskCacheValues(he, seed);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k)
    EXPECT_NEAR(got[k], want[k], 1e-3) << "slot " << k;
}

/// AccessGate holds the disk accesses of the chosen kinds in flight until it is opened, and
/// counts them. Declare it after the cache it is installed in: its destructor opens it, so a
/// failing test cannot leave the cache's destructor waiting.
class AccessGate
{
public:
  AccessGate(bool holdWrites, bool holdReads) : state(std::make_shared<State>())
  {
    state->holdWrites = holdWrites;
    state->holdReads = holdReads;
  }
  ~AccessGate() { open(); }
  AccessGate(const AccessGate&) = delete;
  AccessGate& operator=(const AccessGate&) = delete;

  /// Returns the hook to install with setAccessHookForTesting.
  circuit::CtxtCacheDisk::AccessHook hook() const
  {
    std::shared_ptr<State> s = state;
    return [s](bool isWrite, const std::string& identifier) {
      std::unique_lock<std::mutex> lock(s->mutex);
      (isWrite ? s->writes : s->reads).push_back(identifier);
      s->arrived.notify_all();
      if (isWrite ? s->holdWrites : s->holdReads)
        s->openedCv.wait(lock, [&] { return s->opened; });
    };
  }

  /// Waits until at least n writes (or reads) have reached the gate.
  void waitForArrivals(std::size_t n, bool writes) const
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    state->arrived.wait(lock, [&] { return (writes ? state->writes : state->reads).size() >= n; });
  }

  /// Lets every held access go on, and every later one pass.
  void open()
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->opened = true;
    state->openedCv.notify_all();
  }

  /// Returns the identifiers of the writes (or reads) that reached the gate, in arrival order.
  std::vector<std::string> arrivals(bool writes) const
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    return writes ? state->writes : state->reads;
  }

private:
  struct State
  {
    std::mutex mutex;
    std::condition_variable arrived;
    std::condition_variable openedCv;
    bool holdWrites = false;
    bool holdReads = false;
    bool opened = false;
    std::vector<std::string> writes;
    std::vector<std::string> reads;
  };
  std::shared_ptr<State> state;
};

} // namespace orvane::test
