#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

namespace orvane {

class Directory;

/// ReadLimit is what a reader takes from one kind of file: the kind, as messages name it, and
/// the most bytes such a file may hold.
struct ReadLimit
{
  /// The kind of file, as messages name it ("settings or resource file").
  const char* kind;
  /// The most bytes a file of the kind may hold.
  uint64_t maxBytes;
};

/// Hyper-parameters, HE profiles and the library's resource files (cost tables, nicknames).
inline constexpr ReadLimit SETTINGS_READ_LIMIT{"settings or resource file", uint64_t{16} << 20};
/// JSON models and network architectures (their tree takes several times their size in memory).
inline constexpr ReadLimit JSON_MODEL_READ_LIMIT{"JSON model file", uint64_t{512} << 20};
/// The other model files: ONNX networks (a protobuf message holds at most 2 GiB), HDF5 weights,
/// CSV centroids and transactions, sorting networks.
inline constexpr ReadLimit MODEL_READ_LIMIT{"model file", uint64_t{2} << 30};
/// CSV data: analysis data, tables, record-linkage records and CSV matrices.
inline constexpr ReadLimit DATA_READ_LIMIT{"CSV data file", uint64_t{16} << 30};
/// Saved objects, contexts, keys and the files the library reads back: their readers bound each
/// count they read; the whole file has no bound of its own.
inline constexpr ReadLimit SAVED_OBJECT_READ_LIMIT{"saved object", UINT64_MAX};

/// FileInputStream reads a regular file: the name is resolved against a directory that was
/// resolved once, and a final symbolic link is refused unless the caller asks to follow it (to
/// a regular file only). Opening never blocks: a FIFO, a device, a directory or a socket at the
/// name is refused without being waited on or read. The stream has exceptions enabled for the
/// bad and fail states and can be repositioned.
///
/// Reading is bounded twice, so that no file is read without end: a file larger than the limit
/// of its kind is refused on opening (a huge sparse file at once), and no file yields more bytes
/// than its size states (a file whose size grows meanwhile is read to its new end). A file of
/// /proc, whose size is 0 however much it yields, is thus refused at its first bytes. A failing
/// read is an error, never the end of the file: the stream's mask always holds the bad state, so
/// the error reaches the caller as thrown.
class FileInputStream : public std::istream
{
public:
  /// Opens the file name of dir for reading.
  /// @param limit The kind of file and its largest size.
  /// @throws std::invalid_argument for a name with a NUL character;
  ///         std::runtime_error "Failed to open file <path>: <reason>" when it is missing or
  ///         cannot be opened (the system's reason), a symbolic link ("the path is a symbolic
  ///         link") or not a regular file ("the path is not a regular file"); "Failed to read
  ///         file <path>: it holds <n> bytes, more than the <bound> a <kind> may hold" for a
  ///         file above the limit.
  ///         Reads throw std::runtime_error "Failed to read file <path>: <reason>" for a failing
  ///         read (the system's reason), a file that grew beyond the limit ("it holds more than
  ///         the <bound> a <kind> may hold") or one that yields more than its size ("it yields
  ///         more than the <n> bytes its size states; a file without a fixed size, such as those
  ///         of /proc, is not read").
  FileInputStream(std::shared_ptr<const Directory> dir, const std::string& name,
                  const ReadLimit& limit = SAVED_OBJECT_READ_LIMIT);
  /// Opens the file at path for reading: its directory is resolved once (parent components
  /// may be links).
  /// @param followLink Whether a final symbolic link is followed (its target must then be a
  ///        regular file); when false it is refused.
  /// @param limit The kind of file and its largest size.
  /// @throws as the constructor above; "Failed to open file <path>: the path names a
  ///         directory" for a path ending in "/", "." or "..".
  explicit FileInputStream(const std::string& path, bool followLink = false,
                           const ReadLimit& limit = SAVED_OBJECT_READ_LIMIT);

  ~FileInputStream() override;
  FileInputStream(const FileInputStream&) = delete;
  FileInputStream& operator=(const FileInputStream&) = delete;
  /// Takes the open file of other, with its position, state and exception mask; other is
  /// left closed.
  FileInputStream(FileInputStream&& other) noexcept;
  FileInputStream& operator=(FileInputStream&&) = delete;

  /// Closes the file; later reads fail.
  void close() noexcept;
  /// Returns the size of the open file in bytes.
  /// @throws std::runtime_error when the file is closed or its size cannot be read.
  uint64_t fileSize() const;
  /// Returns the path used in messages.
  const std::string& getPath() const { return path; }

  /// Returns the end (a file offset) that the first read cut short by the end of the file
  /// needed, if a read was cut short.
  std::optional<uint64_t> shortReadEnd() const;

  /// Rethrows the exception being handled (call it in a catch block) of a reader of this file so
  /// that it names the file and the cause. A read cut short by the end of the file becomes
  /// std::runtime_error "<path>: the file is empty" or "<path>: the file ends after <n> bytes,
  /// where reading needs at least <m>", followed by the reader's own message, or, where that is
  /// the stream's failure, ": it is cut short; give the whole file, an undamaged copy of the one
  /// written"; any other failure is rethrown as the same standard kind with "<path>: "
  /// before its message (unchanged when the message names the path already, and std::bad_alloc
  /// unchanged). The original exception is nested.
  [[noreturn]] void rethrowNamingFile() const;

private:
  void open(const std::string& name, const std::string& displayPath, bool followLink, const ReadLimit& limit);
  [[noreturn]] void refuse(const std::string& reason) const;

  std::shared_ptr<const Directory> dir;
  std::string path;
  std::unique_ptr<std::streambuf> buffer;
  int fd = -1;
};

/// Rethrows the exception being handled (call it in a catch block) of a reader of the files at
/// paths so that it names them: as the same standard kind with "<path>: " before its message
/// ("<path> and <path>: " for two, and so on), unchanged when the message names one of them
/// already (and std::bad_alloc unchanged). The original exception is nested. For readers that
/// open the files themselves; FileInputStream::rethrowNamingFile also tells a truncated file.
[[noreturn]] void rethrowNamingFiles(const std::vector<std::string>& paths);

} // namespace orvane
