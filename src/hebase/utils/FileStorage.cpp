/*
 * Keeps named buffers as files of one directory, which the constructor opens or creates and which
 * every later buffer access goes through. In create mode, checks on the path and the existing
 * entries come before any deletion, and a marker file is then written so that a later run
 * recognises the directory. Opening a buffer validates its name and wraps a file stream in a
 * Buffer; closing it comes back through onBufferClose, which decides whether written data is kept.
 */
#include "hebase/utils/FileStorage.h"

#include "hebase/utils/AtomicFileWriter.h"
#include "hebase/utils/Directory.h"
#include "hebase/utils/FileInputStream.h"
#include "hebase/utils/FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace orvane {

namespace {

// storageDirName removes trailing "/" and "/." components, so "dir", "dir/" and "dir/."
// name one directory and are checked alike.
std::string storageDirName(std::string path)
{
  // Stops at one character so that "/" survives; "dir/./" shrinks to "dir/.", then to "dir".
  while (path.size() > 1) {
    if (path.back() == '/')
      path.pop_back();
    else if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0)
      path.resize(path.size() - 2);
    else
      break;
  }
  return path;
}

// The text promises an untouched path, so use it only before the first unlinkat in createOrEmpty.
std::string refusedText(const std::string& path)
{
  return "Cannot create FileStorage with path " + path +
         ": path exists and is not an empty directory or a FileStorage directory. It was left untouched.";
}

// regularEntries lists the names in an open directory (without "." and ".."), or returns
// false when one of them is not a regular file.
bool regularEntries(const Directory& dir, std::vector<std::string>& names)
{
  // A descriptor of its own is needed because closedir closes the one given to fdopendir; dir.fd()
  // must stay open for later calls.
  const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return false;
  }
  bool regular = true;
  while (const dirent* e = ::readdir(stream)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..")
      continue;
    // The scan goes on after an irregular entry, so names still receives the remaining entries.
    if (dir.entryKind(n) != Directory::EntryKind::REGULAR_FILE)
      regular = false;
    names.push_back(n);
  }
  ::closedir(stream);
  return regular;
}

} // namespace

FileStorage::FileStorage(const std::string& path, bool create) : path(path)
{
  // Must come first: c_str() ends at a NUL, so system calls would act on a shorter path than the
  // one given.
  Directory::refuseNul(path, "FileStorage path");
  const std::string normalised = storageDirName(path);
  if (create) {
    createOrEmpty(normalised);
    return;
  }
  if (!FileUtils::fileExists(normalised))
    throw std::invalid_argument("Cannot open FileStorage with path " + path +
                                ": path doesn't exist. Create it or turn on the 'create' flag.");
  try {
    dir = Directory::open(normalised);
  } catch (const std::runtime_error&) {
    throw std::invalid_argument("Cannot open FileStorage with path " + path + ": path is not a directory.");
  }
}

void FileStorage::createOrEmpty(const std::string& normalised)
{
  // The name rule of a clean directory; the name must also be a directory's own name.
  const std::size_t slash = path.find('/');
  // Counts in the path as given, not the normalised one: "./ab" has its slash at 1, so 4 - 1 - 1 =
  // 2 is refused, while "/tmp/x" gives 6 - 0 - 1 = 5.
  const std::size_t n = slash == std::string::npos ? path.size() : path.size() - slash - 1;
  if (n < 3)
    throw std::invalid_argument("Cannot create a clean directory " + path + " with " + std::to_string(n) +
                                " characters, name must contain at least 3 characters: give a path with 3 or more "
                                "characters after its first '/' (in all, when it has none)");
  const std::size_t last = normalised.rfind('/');
  // The length rule alone would let "/tmp/.." through with 6 characters; its last component ".."
  // is refused here.
  const std::string base = last == std::string::npos ? normalised : normalised.substr(last + 1);
  if (base.empty() || base == "." || base == "..")
    throw std::invalid_argument(refusedText(path));

  struct stat st;
  // lstat reports a link itself rather than its target, but only without a trailing slash, hence
  // the normalised path.
  if (::lstat(normalised.c_str(), &st) != 0) {
    // Only a missing entry leads to mkdir, which makes the last component alone: a missing parent
    // is an error. errno comes from whichever call failed last.
    if (errno != ENOENT || ::mkdir(normalised.c_str(), 0777) != 0)
      throw std::runtime_error("Cannot create FileStorage with path " + path + ": " + std::strerror(errno));
  } else if (!S_ISDIR(st.st_mode)) {
    throw std::invalid_argument(refusedText(path)); // a file, or a symbolic link (with or without "/")
  }
  // Resolved once: from here on everything happens relative to this directory.
  try {
    dir = Directory::open(normalised, false);
  } catch (const std::runtime_error&) {
    throw std::invalid_argument(refusedText(path));
  }
  std::vector<std::string> names;
  const bool regular = regularEntries(*dir, names);
  bool marked = false;
  for (const std::string& name : names)
    marked = marked || name == MARKER_FILE_NAME;
  // An empty directory passes without a marker. Otherwise both conditions must hold: the marker
  // with "a" passes, "a" alone or the marker with a subdirectory does not.
  if (!names.empty() && (!regular || !marked))
    throw std::invalid_argument(refusedText(path));
  // Removes the old marker as well, which is why a new one is committed below. With flags 0,
  // unlinkat does not remove directories.
  for (const std::string& name : names)
    if (::unlinkat(dir->fd(), name.c_str(), 0) != 0)
      throw std::runtime_error("Cannot empty FileStorage directory " + path + ": " + std::strerror(errno));
  AtomicFileWriter marker(dir, MARKER_FILE_NAME, 0666, AtomicFileWriter::IfExists::REFUSE);
  marker.commit();
}

FileStorage::~FileStorage() = default;

void FileStorage::validateBufferName(const std::string& name) const
{
  if (FileUtils::pathHasSeparators(name))
    throw std::invalid_argument("Illegal buffer name: " + name +
                                ": FileStorage currently doesn't support buffer names with path seperators, "
                                "slashes or backslashes.");
  if (name.find('\0') != std::string::npos)
    throw std::invalid_argument("Illegal buffer name: the name contains a NUL character.");
  if (name == MARKER_FILE_NAME)
    throw std::invalid_argument("Illegal buffer name: " + name + ": the name is reserved by FileStorage.");
}

// Serves messages only; the files themselves are opened by name relative to dir.
std::string FileStorage::bufferPath(const std::string& name) const { return path + "/" + name; }

std::unique_ptr<Buffer> FileStorage::openForRead(const std::string& name)
{
  validateBufferName(name);
  std::shared_ptr<FileInputStream> stream;
  try {
    stream = std::make_shared<FileInputStream>(dir, name);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("FileStorage at path " + bufferPath(name) + " failed to open file " + name +
                             " for reading.");
  }
  return std::make_unique<Buffer>(*this, name, std::shared_ptr<std::istream>(stream));
}

std::unique_ptr<Buffer> FileStorage::openForWrite(const std::string& name)
{
  validateBufferName(name);
  const std::string file = bufferPath(name);
  // Any existing entry counts, including a directory or a link. REFUSE below covers a file that
  // appears after this check.
  if (dir->entryKind(name) != Directory::EntryKind::MISSING)
    throw std::invalid_argument("FileStorage at path " + file + " trying to write to file " + name +
                                " but file already exists.");
  std::shared_ptr<AtomicFileWriter> stream;
  try {
    stream = std::make_shared<AtomicFileWriter>(dir, name, 0666, AtomicFileWriter::IfExists::REFUSE);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("FileStorage at path " + file + " failed to open file " + name + " for writing.");
  }
  return std::make_unique<Buffer>(*this, name, std::shared_ptr<std::ostream>(stream));
}

void FileStorage::onBufferClose(Buffer& buffer)
{
  // The Buffer holds base-class streams, so the casts recover the concrete type. Discarding during
  // unwinding also avoids a throwing commit there, since an exception escaping a destructor at
  // that point would terminate the program.
  if (auto out = std::dynamic_pointer_cast<AtomicFileWriter>(buffer.getOutputStream())) {
    // Closed by a destructor while an exception propagates: the save failed part-way.
    if (std::uncaught_exceptions() > 0)
      out->discard();
    else
      out->commit();
  }
  // Closing an input stream twice is harmless: close returns at once when its descriptor is
  // already -1.
  if (auto in = std::dynamic_pointer_cast<FileInputStream>(buffer.getInputStream()))
    in->close();
}

} // namespace orvane
