#include "math/bootstrap/MaterialFiles.h"

#include "hebase/utils/FileUtils.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace orvane::bootstrap_detail {

namespace {

std::string uniqueTempSuffix()
{
  std::random_device rd;
  std::ostringstream os;
  os << ".tmp" << std::hex << std::setfill('0') << std::setw(8) << rd() << std::setw(8) << rd();
  return os.str();
}

} // namespace

void writeFileAtomically(const std::string& path, const std::function<void(std::ostream&)>& writer)
{
  const std::string tmp = path + uniqueTempSuffix();
  try {
    {
      std::ofstream out = FileUtils::openOfstream(tmp, std::ios::binary | std::ios::trunc,
                                                  std::ios_base::badbit | std::ios_base::failbit);
      writer(out);
      out.close();
    }
    std::filesystem::rename(tmp, path);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw;
  }
}

void readCheckedFile(const std::string& kind, const std::string& path, const std::function<void(std::istream&)>& reader)
{
  try {
    std::ifstream in = FileUtils::openIfstream(path, std::ios::binary, std::ios_base::badbit | std::ios_base::failbit);
    reader(in);
    if (in.peek() != std::char_traits<char>::eof())
      throw std::runtime_error("bytes after the end of the data");
  } catch (const std::exception& e) {
    throw std::runtime_error(kind + " file " + path + " refused: " + e.what());
  }
}

} // namespace orvane::bootstrap_detail
