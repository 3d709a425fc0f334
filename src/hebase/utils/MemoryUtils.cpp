#include "hebase/utils/MemoryUtils.h"

#include <cctype>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace orvane {

namespace {

// parseKibibytes reads an unsigned decimal count after leading blanks; -1 when there is none or it overflows.
int64_t parseKibibytes(std::istream& in)
{
  in >> std::ws;
  int64_t val = 0;
  bool any = false;
  for (int c = in.peek(); c != EOF && std::isdigit(c); c = in.peek()) {
    const int digit = in.get() - '0';
    if (val > (std::numeric_limits<int64_t>::max() - digit) / 10)
      return -1;
    val = val * 10 + digit;
    any = true;
  }
  return any ? val : -1;
}

int64_t readFieldOfFile(const char* path, const std::string& field)
{
  std::ifstream in(path);
  if (!in.is_open())
    return -1;
  return MemoryUtils::extractMemInfoField(in, field);
}

} // namespace

int64_t MemoryUtils::extractMemInfoField(std::istream& in, const std::string& field)
{
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first) || first != field)
      continue;
    const int64_t kib = parseKibibytes(words);
    return kib < 0 ? -1 : kib / 1024;
  }
  return -1;
}

int64_t MemoryUtils::getAvailableMemory() { return readFieldOfFile("/proc/meminfo", "MemAvailable:"); }

int64_t MemoryUtils::getUsedRam() { return readFieldOfFile("/proc/self/status", "VmRSS:"); }

void MemoryUtils::printMemoryStatus(const std::string& title, std::ostream& out)
{
  out << "MEMORY";
  if (!title.empty())
    out << " " << title;
  out << ": Used (RSS)=" << getUsedRam() << " MB,"
      << " Free=" << getAvailableMemory() << " MB,";
  std::ifstream status("/proc/self/status");
  if (!status.is_open())
    throw std::invalid_argument("can't open /proc/self/status");
  out << " Total used (virtual)=" << extractMemInfoField(status, "VmSize:") << " MB." << std::endl;
}

} // namespace orvane
