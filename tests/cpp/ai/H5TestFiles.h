#pragma once

// HDF5 files written by the tests of the weight reader (and its benchmark), through the HDF5 C
// library; only H5TestFiles.cpp includes it.

#include "hebase/utils/FileUtils.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::test {

/// H5Kind is the stored type of a test data set.
enum class H5Kind
{
  FLOAT32,
  FLOAT64,
  INT32,
  STRING,
};

/// Adds a data set of the given extents (none: a scalar) to the HDF5 file at path (created when
/// missing), under name (intermediate groups are created). values fill it in row-major order
/// (converted to the kind; for STRING each value's text); with write false the data set is only
/// declared, and takes no space in the file.
void writeH5DataSet(const std::string& path, const std::string& name, const std::vector<uint64_t>& extents, H5Kind kind,
                    const std::vector<double>& values, bool write = true);

/// ScopedTempDir is a fresh directory removed with everything in it when the object goes.
class ScopedTempDir
{
public:
  ScopedTempDir() : dir(FileUtils::createUniqueTempDir()) {}
  ~ScopedTempDir() { FileUtils::removeDir(dir); }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  std::string file(const std::string& name) const { return dir + "/" + name; }
  const std::string& path() const { return dir; }

private:
  std::string dir;
};

} // namespace orvane::test
