/*
 * Opens directories as descriptors and looks up entries relative to them. Both factories refuse
 * NUL characters before the system call and hand the descriptor to a shared object, whose
 * destructor closes it when the last owner lets go. Code that uses the raw descriptor must
 * therefore keep that object alive.
 */
#include "hebase/utils/Directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

namespace orvane {

Directory::Directory(int descriptor, std::string path) : descriptor(descriptor), path(std::move(path)) {}

Directory::~Directory() { ::close(descriptor); }

void Directory::refuseNul(const std::string& text, const std::string& what)
{
  if (text.find('\0') != std::string::npos)
    throw std::invalid_argument(what + " contains a NUL character");
}

std::shared_ptr<const Directory> Directory::open(const std::string& path, bool followLink)
{
  refuseNul(path, "Directory path");
  // With O_NOFOLLOW a symbolic link as final component makes the open fail; links in parent
  // components are still followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
  if (fd < 0)
    throw std::runtime_error("Failed to open directory " + path + ": " + std::strerror(errno));
  return std::shared_ptr<const Directory>(new Directory(fd, path));
}

std::pair<std::shared_ptr<const Directory>, std::string> Directory::openParentOf(const std::string& path)
{
  refuseNul(path, "File path");
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    throw std::runtime_error("Failed to open file " + path + ": the path names a directory");
  // "a/b" gives parent "a" and "b" gives "."; "/b" needs its own case, since the text before its
  // slash is empty.
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error("Failed to open file " + path + ": " + std::strerror(errno));
  return {std::shared_ptr<const Directory>(new Directory(fd, parent)), name};
}

std::string Directory::pathOf(const std::string& name) const { return path + "/" + name; }

Directory::EntryKind Directory::entryKind(const std::string& name) const
{
  struct stat st;
  // AT_SYMLINK_NOFOLLOW examines the link itself; without it the S_ISLNK case could not be
  // reached.
  if (::fstatat(descriptor, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return EntryKind::MISSING;
  if (S_ISLNK(st.st_mode))
    return EntryKind::SYMLINK;
  if (S_ISREG(st.st_mode))
    return EntryKind::REGULAR_FILE;
  if (S_ISDIR(st.st_mode))
    return EntryKind::DIRECTORY;
  return EntryKind::OTHER;
}

} // namespace orvane
