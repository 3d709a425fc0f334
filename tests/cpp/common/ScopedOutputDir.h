#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace orvane::test {

/// ScopedOutputDir points ORVANE_OUTPUT_DIR, where bootstrapping material and other run output
/// are written, at a fresh directory for its lifetime (never the working directory's "output"),
/// then removes the directory and restores the previous value.
class ScopedOutputDir
{
public:
  ScopedOutputDir()
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane_test_output_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path = tmpl;
    if (const char* old = std::getenv("ORVANE_OUTPUT_DIR"))
      saved = old;
    ::setenv("ORVANE_OUTPUT_DIR", path.c_str(), 1);
  }
  ~ScopedOutputDir()
  {
    if (saved)
      ::setenv("ORVANE_OUTPUT_DIR", saved->c_str(), 1);
    else
      ::unsetenv("ORVANE_OUTPUT_DIR");
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScopedOutputDir(const ScopedOutputDir&) = delete;
  ScopedOutputDir& operator=(const ScopedOutputDir&) = delete;

  const std::string& getPath() const { return path; }

  /// Returns the paths of the regular files below the directory (relative), sorted.
  std::vector<std::string> listFiles() const
  {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path))
      if (e.is_regular_file())
        names.push_back(std::filesystem::relative(e.path(), path).string());
    std::sort(names.begin(), names.end());
    return names;
  }

private:
  std::string path;
  std::optional<std::string> saved;
};

} // namespace orvane::test
