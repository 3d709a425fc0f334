#include "math/bootstrap/MaterialFiles.h"

#include "hebase/utils/CheckedFile.h"

#include <iostream>
#include <stdexcept>
#include <string>

namespace orvane::bootstrap_detail {

void writeMaterialFile(const std::string& path, const std::function<void(std::ostream&)>& writer)
{
  CheckedFile::writeFile(path, 0666, 0, writer);
}

void readMaterialFile(const std::string& kind, const std::string& path,
                      const std::function<void(std::istream&)>& reader)
{
  CheckedFile::readFile(kind, path, std::nullopt, reader);
}

bool loadMaterialOrRebuild(const std::function<bool()>& load, int verbose)
{
  try {
    return load();
  } catch (const std::runtime_error& e) {
    // One write, so that the line stays whole while other threads load their own files.
    if (verbose > 0)
      std::cout << (std::string(e.what()) + "; building it again\n") << std::flush;
    return false;
  }
}

} // namespace orvane::bootstrap_detail
