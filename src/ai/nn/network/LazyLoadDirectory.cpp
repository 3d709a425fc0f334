#include "ai/nn/network/LazyLoadDirectory.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

namespace orvane {

namespace {

namespace lldFs = std::filesystem;

// heldLazyDirs is the table of directories held by live networks, by canonical path.
std::set<std::string>& heldLazyDirs()
{
  static std::set<std::string> held;
  return held;
}

std::mutex& heldLazyDirsMutex()
{
  static std::mutex m;
  return m;
}

// lazyDigitsAt returns the end of the run of digits starting at pos (pos when there is none).
std::size_t lazyDigitsAt(const std::string& s, std::size_t pos)
{
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
    ++pos;
  return pos;
}

} // namespace

bool LazyLoadDirectory::isWeightFileName(const std::string& name)
{
  static const std::string head = "layer_id_";
  static const std::string middle = "_weight_id_";
  if (name.compare(0, head.size(), head) != 0)
    return false;
  const std::size_t afterLayer = lazyDigitsAt(name, head.size());
  if (afterLayer == head.size() || name.compare(afterLayer, middle.size(), middle) != 0)
    return false;
  const std::size_t weightStart = afterLayer + middle.size();
  const std::size_t end = lazyDigitsAt(name, weightStart);
  return end > weightStart && end == name.size();
}

std::shared_ptr<LazyLoadDirectory> LazyLoadDirectory::take(const std::string& path)
{
  if (path.empty())
    throw std::invalid_argument("Lazy-load directory must not be empty");
  const lldFs::path p(path);
  if (p.lexically_normal() == p.root_path() && p.has_root_path())
    throw std::invalid_argument("Lazy-load directory must not be the root directory");
  const lldFs::file_status status = lldFs::symlink_status(p);
  if (lldFs::is_symlink(status))
    throw std::invalid_argument("Lazy-load directory " + path + " is a symbolic link");
  if (!lldFs::exists(status))
    lldFs::create_directories(p);
  else if (!lldFs::is_directory(status))
    throw std::invalid_argument("Lazy-load directory " + path + " is not a directory");
  const std::string key = lldFs::canonical(p).string();
  if (key == lldFs::path(key).root_path().string())
    throw std::invalid_argument("Lazy-load directory must not be the root directory");
  {
    const std::lock_guard<std::mutex> lock(heldLazyDirsMutex());
    if (!heldLazyDirs().insert(key).second)
      throw std::runtime_error("Lazy-load directory " + path + " is already used by another network");
  }
  std::shared_ptr<LazyLoadDirectory> res(new LazyLoadDirectory(path, key));
  res->removeWeightFiles();
  return res;
}

LazyLoadDirectory::LazyLoadDirectory(std::string pathVal, std::string keyVal)
    : path(std::move(pathVal)), key(std::move(keyVal))
{}

LazyLoadDirectory::~LazyLoadDirectory()
{
  try {
    removeWeightFiles();
  } catch (...) {
    // A directory removed from under the network leaves nothing to clean.
  }
  const std::lock_guard<std::mutex> lock(heldLazyDirsMutex());
  heldLazyDirs().erase(key);
}

int LazyLoadDirectory::removeWeightFiles() const
{
  int removed = 0;
  std::error_code ec;
  for (const lldFs::directory_entry& e : lldFs::directory_iterator(path, ec)) {
    if (!isWeightFileName(e.path().filename().string()) || e.is_directory(ec))
      continue;
    // remove deletes a symbolic link itself, never its target.
    if (lldFs::remove(e.path(), ec))
      ++removed;
  }
  return removed;
}

} // namespace orvane
