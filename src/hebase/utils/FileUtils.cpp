#include "hebase/utils/FileUtils.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/Directory.h"

#include <boost/filesystem.hpp>
#include <fcntl.h>
#include <unistd.h>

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
std::string getBaseTempDir()
{
  // An empty variable counts as unset: it would send the folders to the root of the file system.
  for (const char* name : {"ORVANE_TEMP_DIR", "TMPDIR"})
    if (const char* val = std::getenv(name); val != nullptr && *val != '\0')
      return val;
  return "/tmp"; // never the working folder, which a service may not own or be able to write
}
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
    throw std::runtime_error("A folder to remove must be named by at least 3 characters");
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

namespace {

// tempBaseVariable returns the variable that names the base temporary folder, or null for the
// system's default.
const char* tempBaseVariable()
{
  for (const char* name : {"ORVANE_TEMP_DIR", "TMPDIR"})
    if (const char* val = std::getenv(name); val != nullptr && *val != '\0')
      return name;
  return nullptr;
}

// tempBaseSource names where the base temporary folder came from, for the messages.
std::string tempBaseSource()
{
  const char* var = tempBaseVariable();
  return var != nullptr ? std::string("named by ") + var : std::string("the system's");
}

// tempBaseRefused throws the refusal of the base temporary folder for the reason given.
[[noreturn]] void tempBaseRefused(const std::string& base, const std::string& reason)
{
  throw std::runtime_error("Temporary folder " + base + " (" + tempBaseSource() + ") " + reason +
                           ": set ORVANE_TEMP_DIR to a folder of your own");
}

// trustedOwner tells whether a folder or link of owner uid can be trusted not to change under
// this process: its own, or the system's (root).
bool trustedOwner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// createTempBase creates the missing folders of a base named by ORVANE_TEMP_DIR, owner-only.
void createTempBase(const std::string& base)
{
  for (std::size_t at = base.find('/', 1);; at = base.find('/', at + 1)) {
    const std::string prefix = base.substr(0, at);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      tempBaseRefused(base, std::string("cannot be created: ") + std::strerror(errno));
    if (at == std::string::npos)
      return;
  }
}

// openTempBase opens the base temporary folder after checking that no other user can change what
// is made in it: the folder (and a final link to it) belongs to this process's user or to root,
// and a folder everyone may write has the sticky bit (as /tmp has). Returns its descriptor.
int openTempBase(const std::string& base)
{
  Directory::refuseNul(base, "Temporary folder");
  struct stat link
  {};
  if (::lstat(base.c_str(), &link) != 0) {
    // Only a folder of the library's own variable is made; the system's must exist.
    const char* var = tempBaseVariable();
    if (errno != ENOENT || var == nullptr || std::string(var) != "ORVANE_TEMP_DIR")
      tempBaseRefused(base, std::string("cannot be used: ") + std::strerror(errno));
    createTempBase(base);
    if (::lstat(base.c_str(), &link) != 0)
      tempBaseRefused(base, std::string("cannot be used: ") + std::strerror(errno));
  }
  if (S_ISLNK(link.st_mode) && !trustedOwner(link.st_uid))
    tempBaseRefused(base, "is a symbolic link of another user (uid " + std::to_string(link.st_uid) + ")");
  const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    tempBaseRefused(base, std::string("cannot be opened as a folder: ") + std::strerror(errno));
  struct stat st
  {};
  std::string reason;
  if (::fstat(fd, &st) != 0)
    reason = std::string("cannot be examined: ") + std::strerror(errno);
  else if (!trustedOwner(st.st_uid))
    reason = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  else if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0)
    reason = "may be changed by every user (writable by all, without the sticky bit)";
  if (!reason.empty()) {
    ::close(fd);
    tempBaseRefused(base, reason);
  }
  return fd;
}

} // namespace

std::string FileUtils::createUniqueTempDir()
{
  std::string base = getBaseTempDir();
  while (base.size() > 1 && base.back() == '/')
    base.pop_back();
  const int baseFd = openTempBase(base);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = getUniqueTempDir();
    const std::string name = path.substr(path.rfind('/') + 1);
    // mkdirat fails on an existing name (a link included), so the folder is ours alone; made
    // relative to the checked base, it cannot land elsewhere.
    if (::mkdirat(baseFd, name.c_str(), 0700) != 0) {
      if (errno == EEXIST)
        continue;
      const int err = errno;
      ::close(baseFd);
      throw std::runtime_error("Failed to create temporary folder " + base + "/" + name + ": " + std::strerror(err) +
                               "; set ORVANE_TEMP_DIR to a folder of your own");
    }
    // Owner-only whatever the umask left of the mode.
    const int fd = ::openat(baseFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool ok = fd >= 0 && ::fchmod(fd, 0700) == 0;
    const int err = errno;
    if (fd >= 0)
      ::close(fd);
    if (!ok)
      ::unlinkat(baseFd, name.c_str(), AT_REMOVEDIR);
    ::close(baseFd);
    if (!ok)
      throw std::runtime_error("Failed to create temporary folder " + base + "/" + name + ": " + std::strerror(err));
    return base + "/" + name;
  }
  ::close(baseFd);
  throw std::runtime_error("Failed to create a unique temporary folder under " + base);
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
