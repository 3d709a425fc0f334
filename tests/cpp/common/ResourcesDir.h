#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace orvane::test {

// The repository's resources directory. ctest passes the repository root in
// ORVANE_SOURCE_DIR (source paths in the binaries may be relative: ccache
// rewrites them so that clones in other folders share the cache).
inline std::string repositoryResourcesDir()
{
  const char* root = std::getenv("ORVANE_SOURCE_DIR");
  if (root == nullptr)
    throw std::runtime_error("ORVANE_SOURCE_DIR is not set: run the tests through ctest");
  return std::string(root) + "/resources";
}

// Points ORVANE_RESOURCES_DIR at a directory for the lifetime of the object.
class ResourcesDir
{
public:
  explicit ResourcesDir(const std::string& dir)
  {
    const char* old = std::getenv("ORVANE_RESOURCES_DIR");
    hadOld = old != nullptr;
    if (hadOld)
      oldValue = old;
    setenv("ORVANE_RESOURCES_DIR", dir.c_str(), 1);
  }
  ~ResourcesDir()
  {
    if (hadOld)
      setenv("ORVANE_RESOURCES_DIR", oldValue.c_str(), 1);
    else
      unsetenv("ORVANE_RESOURCES_DIR");
  }
  ResourcesDir(const ResourcesDir&) = delete;
  ResourcesDir& operator=(const ResourcesDir&) = delete;

private:
  bool hadOld = false;
  std::string oldValue;
};

} // namespace orvane::test
