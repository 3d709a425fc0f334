#pragma once

#include "hebase/utils/FileInputStream.h"

#include <cstdint>
#include <fstream>
#include <ios>
#include <istream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orvane {

/// Returns ORVANE_OUTPUT_DIR, or "./output" when unset.
std::string getOutputDir();
/// Returns ORVANE_EXAMPLES_OUTPUT_DIR, or "./output" when unset.
std::string getExamplesOutputDir();
/// Returns ORVANE_TESTS_OUTPUT_DIR, or "./output" when unset.
std::string getTestsOutputDir();
/// Returns the folder below which the library makes its temporary folders: ORVANE_TEMP_DIR, else
/// the system's temporary folder (TMPDIR, else "/tmp"); an empty variable counts as unset. Never
/// the working folder.
std::string getBaseTempDir();
/// Returns ORVANE_EXAMPLES_DIR, or "../examples" when unset.
std::string getExamplesDir();
/// Returns ORVANE_DATA_SETS_DIR, or "../examples/data" when unset.
std::string getDataSetsDir();
/// Returns ORVANE_RESOURCES_DIR when set and not empty; otherwise the first folder of
/// getResourcesDirCandidates() that is a directory, or "../resources" when none is.
std::string getResourcesDir();
/// Returns the resources folders to search, in order: ORVANE_RESOURCES_DIR alone when set and not
/// empty (an empty one counts as unset);
/// otherwise "../resources", then the checkout's resources folder that the build compiled in
/// (so that a program of the build tree finds it from any working directory).
std::vector<std::string> getResourcesDirCandidates();
/// Returns the path of a resource file (relativePath below a resources folder, such as
/// "optimizer/seal.json") in the first folder of getResourcesDirCandidates() that holds something
/// under that name (its reader refuses what is not a regular file).
/// @throws std::runtime_error notFoundPrefix + the path below the first folder + ": looked in
///         <folders>; set ORVANE_RESOURCES_DIR to the resources folder that holds <relativePath>"
///         when no folder holds it (a set variable is named as the folder's source).
std::string findResourceFile(const std::string& relativePath, const std::string& notFoundPrefix);
/// Returns ORVANE_TEST_DATA_DIR, or "../test/data" when unset.
std::string getTestDataDir();

/// Returns a fresh unpredictable path getBaseTempDir() + "/orvane_" + 16 random
/// hexadecimal digits, without creating anything.
std::string getUniqueTempDir();

/// FileUtils holds the file-system helpers of the persistence classes and model readers.
class FileUtils
{
public:
  /// Creates one directory; an existing directory is left unchanged.
  /// @throws boost::filesystem::filesystem_error (a std::runtime_error) for a missing parent
  ///         or a non-directory of that name.
  static void createDir(const std::string& dirName);

  /// Removes the path with everything below it; a missing path is no error.
  /// @throws std::runtime_error "A folder to remove must be named by at least 3 characters".
  static void removeDir(const std::string& dirName);

  /// Removes and recreates the directory, leaving it empty; only the last level is created.
  /// @throws std::runtime_error "Cannot create a clean directory ..." when fewer than 3
  ///         characters follow the first '/'.
  static void createCleanDir(const std::string& dirName);

  /// Creates a new folder of this process below getBaseTempDir(), under a fresh unpredictable name
  /// (getUniqueTempDir()), mode 0700, and returns its path. The base folder must be one that no
  /// other user can change: it (and a final link to it) belongs to this process's user or to
  /// root, and a folder every user may write has the sticky bit (as /tmp has). A base named by
  /// ORVANE_TEMP_DIR that does not exist is created, owner-only; the system's must exist.
  /// @throws std::runtime_error "Temporary folder <base> (named by <variable> | the system's)
  ///         <reason>: set ORVANE_TEMP_DIR to a folder of your own" when the base folder is a
  ///         link or a folder of another user, writable by all without the sticky bit, missing or
  ///         not a folder; "Failed to create temporary folder <path>: <reason>" when the folder
  ///         cannot be made.
  static std::string createUniqueTempDir();

  /// Opens a file named by a user for input, then sets the exception mask. The one way a
  /// named file is read: a regular file only (a final symbolic link is followed to a regular
  /// file), opening never blocks, and reading is bounded by the limit of the file's kind and by
  /// the file's stated size (FileInputStream). The mode matters for std::ios_base::ate only (the
  /// stream starts at the end); text and binary read alike.
  /// @param exceptionMask The states that throw; the bad state always does, so that a failing
  ///        read is thrown, never taken for the end of the file.
  /// @param limit The kind of file and its largest size, named in the messages.
  /// @throws std::invalid_argument for a name with a NUL character;
  ///         std::runtime_error "Failed to open file <fileName>: <reason>" when it is missing
  ///         or cannot be opened (the system's reason), or names a FIFO, a device, a directory
  ///         or a socket, or a link to one ("the path is not a regular file"); "Failed to read
  ///         file <fileName>: ..." for a file above the limit (FileInputStream).
  static FileInputStream openIfstream(const std::string& fileName, std::ios_base::openmode mode,
                                      std::ios_base::iostate exceptionMask, const ReadLimit& limit);

  /// Returns the whole content of a file named by a user, opened as openIfstream opens it.
  /// @throws as openIfstream; as readStream.
  static std::string readFile(const std::string& fileName, const ReadLimit& limit);

  /// Returns what remains of a stream, up to its end, read from its buffer (the stream's state
  /// is left as it is). A failing read is thrown (a FileInputStream's own error, whatever the
  /// stream's mask), never taken for the end.
  /// @throws std::runtime_error "Failed to read the input stream: it has no buffer"; the
  ///         buffer's errors.
  static std::string readStream(std::istream& in);

  /// Opens a file for output (mode | out), then sets the exception mask.
  /// @throws std::invalid_argument for a name with a NUL character;
  ///         std::runtime_error "Failed to open file <fileName>".
  static std::ofstream openOfstream(const std::string& fileName, std::ios_base::openmode mode,
                                    std::ios_base::iostate exceptionMask);

  /// Returns true when anything exists at the path.
  /// @throws boost::filesystem::filesystem_error for errors other than "not found".
  static bool fileExists(const std::string& fileName);

  /// Returns the extension of the last path component, dot included ("" when none).
  static std::string extractExtension(const std::string& fileName);

  /// Returns true when path holds '/' or '\\'.
  static bool pathHasSeparators(const std::string& path);

  /// Returns the extension of each name, in order.
  /// @throws std::invalid_argument when validExtensions is not empty and misses an extension.
  static std::vector<std::string> extractFileExtensions(const std::vector<std::string>& files,
                                                        const std::set<std::string>& validExtensions);

  /// Seeks every stream back to position 0.
  static void rewindStreams(const std::vector<std::shared_ptr<std::istream>>& streams);

  /// Orders files (and streams with them) by extension, keeping the order of equal extensions.
  /// @throws assert_error when streams is neither empty nor of the size of files;
  ///         std::invalid_argument for an extension outside validExtensions.
  static void sortByExtension(std::vector<std::shared_ptr<std::istream>>& streams, std::vector<std::string>& files,
                              const std::set<std::string>& validExtensions);

  /// Prints "Size of <label>: <size> <unit>" to standard output and returns the size in bytes.
  /// @throws std::runtime_error when the file cannot be opened (as openIfstream).
  static int64_t reportFileSize(const std::string& fileName, const std::string& displayName);
};

} // namespace orvane
