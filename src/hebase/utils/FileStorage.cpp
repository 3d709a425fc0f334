#include "hebase/utils/FileStorage.h"

#include "hebase/utils/FileUtils.h"

#include <boost/filesystem.hpp>

#include <fstream>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace orvane {

namespace {
constexpr std::ios_base::iostate STORAGE_FILE_EXCEPTIONS = std::ios_base::badbit | std::ios_base::failbit;

// isWipeable tells whether an existing path may be emptied: an empty directory, or
// a directory made by a FileStorage (it holds the marker) containing regular files only.
bool isWipeable(const fs::path& dir)
{
  const fs::file_status st = fs::symlink_status(dir);
  if (!fs::is_directory(st))
    return false;
  bool hasMarker = false;
  bool empty = true;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    empty = false;
    if (!fs::is_regular_file(e.symlink_status()))
      return false;
    if (e.path().filename() == FileStorage::MARKER_FILE_NAME)
      hasMarker = true;
  }
  return empty || hasMarker;
}
} // namespace

FileStorage::FileStorage(const std::string& path, bool create) : path(path)
{
  if (create) {
    if (fs::exists(fs::symlink_status(path)) && !isWipeable(path))
      throw std::invalid_argument("Cannot create FileStorage with path " + path +
                                  ": path exists and is not an empty directory or a FileStorage directory. "
                                  "It was left untouched.");
    FileUtils::createCleanDir(path);
    std::ofstream marker =
        FileUtils::openOfstream(bufferPath(MARKER_FILE_NAME), std::ios_base::binary, STORAGE_FILE_EXCEPTIONS);
    marker.close();
  } else if (!FileUtils::fileExists(path)) {
    throw std::invalid_argument("Cannot open FileStorage with path " + path +
                                ": path doesn't exist. Create it or turn on the 'create' flag.");
  }
}

void FileStorage::validateBufferName(const std::string& name) const
{
  if (FileUtils::pathHasSeparators(name))
    throw std::invalid_argument("Illegal buffer name: " + name +
                                ": FileStorage currently doesn't support buffer names with path seperators, "
                                "slashes or backslashes.");
  if (name == MARKER_FILE_NAME)
    throw std::invalid_argument("Illegal buffer name: " + name + ": the name is reserved by FileStorage.");
}

std::string FileStorage::bufferPath(const std::string& name) const { return path + "/" + name; }

std::unique_ptr<Buffer> FileStorage::openForRead(const std::string& name)
{
  validateBufferName(name);
  const std::string file = bufferPath(name);
  auto stream = std::make_shared<std::ifstream>(file, std::ios_base::in | std::ios_base::binary);
  if (!stream->is_open() || stream->fail())
    throw std::runtime_error("FileStorage at path " + file + " failed to open file " + name + " for reading.");
  stream->exceptions(STORAGE_FILE_EXCEPTIONS);
  return std::make_unique<Buffer>(*this, name, std::shared_ptr<std::istream>(stream));
}

std::unique_ptr<Buffer> FileStorage::openForWrite(const std::string& name)
{
  validateBufferName(name);
  const std::string file = bufferPath(name);
  if (FileUtils::fileExists(file))
    throw std::invalid_argument("FileStorage at path " + file + " trying to write to file " + name +
                                " but file already exists.");
  std::ios_base::openmode mode = std::ios_base::out | std::ios_base::binary;
#if defined(__GLIBCXX__)
  // Exclusive creation: a file that appeared meanwhile is not overwritten either.
  mode |= std::ios_base::__noreplace;
#endif
  auto stream = std::make_shared<std::ofstream>(file, mode);
  if (!stream->is_open() || stream->fail())
    throw std::runtime_error("FileStorage at path " + file + " failed to open file " + name + " for writing.");
  stream->exceptions(STORAGE_FILE_EXCEPTIONS);
  return std::make_unique<Buffer>(*this, name, std::shared_ptr<std::ostream>(stream));
}

void FileStorage::onBufferClose(Buffer& buffer)
{
  if (auto out = std::dynamic_pointer_cast<std::ofstream>(buffer.getOutputStream()))
    out->close();
  if (auto in = std::dynamic_pointer_cast<std::ifstream>(buffer.getInputStream()))
    in->close();
}

} // namespace orvane
