#include "hebase/utils/FileUtils.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/Directory.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <tuple>
#include <vector>

namespace fs = boost::filesystem;

namespace orvane {

namespace {
std::string envOr(const char* name, const char* fallback)
{
  const char* val = std::getenv(name);
  return val != nullptr ? std::string(val) : std::string(fallback);
}

// resourcesDirVariable returns ORVANE_RESOURCES_DIR, or null when it is unset or empty (an empty
// folder name would send the lookup to the root of the file system).
const char* resourcesDirVariable()
{
  const char* val = std::getenv("ORVANE_RESOURCES_DIR");
  return val != nullptr && *val != '\0' ? val : nullptr;
}
} // namespace

std::string getOutputDir() { return envOr("ORVANE_OUTPUT_DIR", "./output"); }
std::string getExamplesOutputDir() { return envOr("ORVANE_EXAMPLES_OUTPUT_DIR", "./output"); }
std::string getTestsOutputDir() { return envOr("ORVANE_TESTS_OUTPUT_DIR", "./output"); }
std::string getBaseTempDir() { return envOr("ORVANE_TEMP_DIR", "./orvane_tmp"); }
std::string getExamplesDir() { return envOr("ORVANE_EXAMPLES_DIR", "../examples"); }
std::string getDataSetsDir() { return envOr("ORVANE_DATA_SETS_DIR", "../examples/data"); }

std::vector<std::string> getResourcesDirCandidates()
{
  if (const char* val = resourcesDirVariable())
    return {val};
  std::vector<std::string> res = {"../resources"};
#ifdef ORVANE_SOURCE_RESOURCES_DIR
  // The checkout this library was built in; empty when the build was told to compile in none.
  const std::string built = ORVANE_SOURCE_RESOURCES_DIR;
  if (!built.empty() && built != res[0])
    res.push_back(built);
#endif
  return res;
}

std::string getResourcesDir()
{
  const std::vector<std::string> candidates = getResourcesDirCandidates();
  if (resourcesDirVariable() != nullptr)
    return candidates[0];
  for (const std::string& dir : candidates) {
    boost::system::error_code ec;
    if (fs::is_directory(dir, ec))
      return dir;
  }
  return candidates[0];
}

std::string findResourceFile(const std::string& relativePath, const std::string& notFoundPrefix)
{
  const std::vector<std::string> candidates = getResourcesDirCandidates();
  // The first folder that holds anything under that name: its reader then refuses what is not a
  // regular file with its own reason.
  for (const std::string& dir : candidates) {
    boost::system::error_code ec;
    if (fs::exists(fs::status(dir + "/" + relativePath, ec)))
      return dir + "/" + relativePath;
  }
  std::string looked;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    looked += (i == 0 ? "" : i + 1 == candidates.size() ? " and " : ", ") + candidates[i];
  if (resourcesDirVariable() != nullptr)
    looked += ", named by ORVANE_RESOURCES_DIR";
  throw std::runtime_error(notFoundPrefix + candidates[0] + "/" + relativePath + ": looked in " + looked +
                           "; set ORVANE_RESOURCES_DIR to the resources folder that holds " + relativePath);
}
std::string getTestDataDir() { return envOr("ORVANE_TEST_DATA_DIR", "../test/data"); }

std::string getUniqueTempDir()
{
  // 64 bits from the system's random device: names cannot be guessed in advance.
  std::random_device rd;
  const uint64_t r = (uint64_t(rd()) << 32) | uint64_t(rd());
  std::ostringstream name;
  name << getBaseTempDir() << "/orvane_" << std::hex << std::setw(16) << std::setfill('0') << r;
  return name.str();
}

void FileUtils::createDir(const std::string& dirName) { fs::create_directory(dirName); }

void FileUtils::removeDir(const std::string& dirName)
{
  if (dirName.size() < 3)
    throw std::runtime_error("dirName must contain at least 3 characters");
  if (fs::exists(fs::symlink_status(dirName)))
    fs::remove_all(dirName);
}

void FileUtils::createCleanDir(const std::string& dirName)
{
  const std::size_t slash = dirName.find('/');
  const std::size_t n = slash == std::string::npos ? dirName.size() : dirName.size() - slash - 1;
  if (n < 3)
    throw std::runtime_error("Cannot create a clean directory " + dirName + " with " + std::to_string(n) +
                             " characters, name must contain at least 3 characters");
  removeDir(dirName);
  createDir(dirName);
}

std::string FileUtils::createUniqueTempDir()
{
  const std::string base = getBaseTempDir();
  if (!base.empty())
    fs::create_directories(base);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string dir = getUniqueTempDir();
    // mkdir fails on an existing name, so the directory is ours alone, owner-only.
    if (::mkdir(dir.c_str(), 0700) == 0)
      return dir;
    if (errno != EEXIST)
      throw std::runtime_error("Failed to create temporary directory " + dir + ": " + std::strerror(errno));
  }
  throw std::runtime_error("Failed to create a unique temporary directory under " + base);
}

FileInputStream FileUtils::openIfstream(const std::string& fileName, std::ios_base::openmode mode,
                                        std::ios_base::iostate exceptionMask, const ReadLimit& limit)
{
  Directory::refuseNul(fileName, "File name"); // the system call would see a shorter name
  // The user named the path: a link to a regular file is what they meant to read.
  FileInputStream f(fileName, true, limit);
  if ((mode & std::ios_base::ate) != 0)
    f.seekg(0, std::ios_base::end);
  f.exceptions(exceptionMask | std::ios_base::badbit);
  return f;
}

std::string FileUtils::readFile(const std::string& fileName, const ReadLimit& limit)
{
  FileInputStream in = openIfstream(fileName, std::ios_base::binary, std::ios_base::badbit, limit);
  return readStream(in);
}

std::string FileUtils::readStream(std::istream& in)
{
  // Read from the buffer itself: its errors (a FileInputStream's failing read, its bounds)
  // propagate as thrown whatever the stream's mask, and the stream's state is left alone.
  std::streambuf* source = in.rdbuf();
  if (source == nullptr)
    throw std::runtime_error("Failed to read the input stream: it has no buffer");
  std::string res;
  std::vector<char> chunk(1 << 16);
  for (std::streamsize n; (n = source->sgetn(chunk.data(), static_cast<std::streamsize>(chunk.size()))) > 0;)
    res.append(chunk.data(), static_cast<std::size_t>(n));
  return res;
}

std::ofstream FileUtils::openOfstream(const std::string& fileName, std::ios_base::openmode mode,
                                      std::ios_base::iostate exceptionMask)
{
  Directory::refuseNul(fileName, "File name");
  std::ofstream f(fileName, mode | std::ios_base::out);
  if (f.bad() || f.fail())
    throw std::runtime_error("Failed to open file " + fileName);
  f.exceptions(exceptionMask);
  return f;
}

bool FileUtils::fileExists(const std::string& fileName) { return fs::exists(fs::status(fileName)); }

std::string FileUtils::extractExtension(const std::string& fileName) { return fs::path(fileName).extension().string(); }

bool FileUtils::pathHasSeparators(const std::string& path) { return path.find_first_of("/\\") != std::string::npos; }

std::vector<std::string> FileUtils::extractFileExtensions(const std::vector<std::string>& files,
                                                          const std::set<std::string>& validExtensions)
{
  std::vector<std::string> res;
  res.reserve(files.size());
  for (const std::string& file : files) {
    std::string ext = extractExtension(file);
    if (!validExtensions.empty() && validExtensions.count(ext) == 0) {
      std::string valid;
      for (const std::string& v : validExtensions)
        valid += (valid.empty() ? "" : ",") + v;
      throw std::invalid_argument("The provided file named " + file +
                                  " has a name with invalid file extension. The valid extensions are: [" + valid +
                                  "].");
    }
    res.push_back(std::move(ext));
  }
  return res;
}

void FileUtils::rewindStreams(const std::vector<std::shared_ptr<std::istream>>& streams)
{
  for (const auto& s : streams)
    s->seekg(0);
}

void FileUtils::sortByExtension(std::vector<std::shared_ptr<std::istream>>& streams, std::vector<std::string>& files,
                                const std::set<std::string>& validExtensions)
{
  always_assert(files.size() == streams.size() || streams.empty());
  if (files.size() < 2)
    return;
  const std::vector<std::string> exts = extractFileExtensions(files, validExtensions);

  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return exts[a] < exts[b]; });

  std::vector<std::string> sortedFiles;
  std::vector<std::shared_ptr<std::istream>> sortedStreams;
  for (std::size_t i : order) {
    sortedFiles.push_back(files[i]);
    if (!streams.empty())
      sortedStreams.push_back(streams[i]);
  }
  files = std::move(sortedFiles);
  if (!streams.empty())
    streams = std::move(sortedStreams);
}

int64_t FileUtils::reportFileSize(const std::string& fileName, const std::string& displayName)
{
  const FileInputStream f = openIfstream(fileName, std::ios_base::binary,
                                         std::ios_base::badbit | std::ios_base::failbit, SAVED_OBJECT_READ_LIMIT);
  const int64_t size = static_cast<int64_t>(f.fileSize());
  const std::string& label = displayName.empty() ? fileName : displayName;

  std::string unit;
  double divisor = 1;
  if (size > 1073741823) {
    unit = "GB";
    divisor = double(int64_t(1) << 30);
  } else if (size > 1048575) {
    unit = "MB";
    divisor = double(int64_t(1) << 20);
  } else if (size >= 1024) {
    unit = "KB";
    divisor = 1024;
  }
  std::cout << "Size of " << label << ": " << std::fixed << std::setprecision(2) << static_cast<float>(size / divisor)
            << " " << unit << std::endl;
  return size;
}

} // namespace orvane
