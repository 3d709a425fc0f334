#pragma once

#include "ckks/CheckValue.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <sys/types.h>

namespace orvane {

/// FileIdentity is what tells one written file from any other: the owner that wrote it and the
/// check value of what it wrote. The writer keeps it; a reader given it refuses another file.
struct FileIdentity
{
  /// The writer's id (0: no owner).
  uint64_t ownerId = 0;
  /// The check value of the file's header fields and body.
  ckks::CheckValue checkValue{};

  bool operator==(const FileIdentity&) const = default;
};

/// CheckedFile frames the content of a file that the library writes and reads back later (the
/// tiles of a sleeping tensor, of a disk cache, bootstrapping material), so that a reader finds
/// out whether the file is intact and whether it is the one its owner wrote. Layout, integers
/// little-endian:
///   offset 0   u32  magic MAGIC (the bytes "OVCF")
///   offset 4   u16  version VERSION
///   offset 6   u16  reserved, 0
///   offset 8   u64  owner id
///   offset 16       the body
///   then       u64  body size
///              16 bytes: the check value (ckks::computeCheckValue) of the 16 header bytes
///              followed by the body size, and of the body
/// Writing and reading stream the body (it is never held whole) and hash it on the way.
class CheckedFile
{
public:
  static constexpr uint32_t MAGIC = 0x4643564Fu;
  static constexpr uint16_t VERSION = 1;
  static constexpr std::size_t HEADER_BYTES = 16;
  static constexpr std::size_t TRAILER_BYTES = 24;

  using Writer = std::function<void(std::ostream&)>;
  using Reader = std::function<void(std::istream&)>;

  /// Returns a fresh unpredictable owner id (never 0).
  static uint64_t newOwnerId();

  /// Writes a framed file with the body that writer produces to out and returns its identity.
  /// @throws whatever writer throws; std::ios_base::failure when out fails.
  static FileIdentity write(std::ostream& out, uint64_t ownerId, const Writer& writer);

  /// Writes the framed file at path with AtomicFileWriter: a new file of the given permissions
  /// replaces the old one only once complete, and a link at the path is refused, not written
  /// through. Returns the file's identity.
  /// @throws AtomicFileWriter's errors ("Failed to open file <path>: <reason>"); writer's.
  static FileIdentity writeFile(const std::string& path, mode_t mode, uint64_t ownerId, const Writer& writer);

  /// Reads the framed file at path: it is opened as a FileInputStream (a regular file only,
  /// the final link never followed, never blocking), its header is checked, reader parses the
  /// body, and the trailer's size and check value must match what was read. With expected, the
  /// file must carry its owner id (checked before the body is read) and its check value.
  /// Returns the file's identity. When reader fails, a damaged or foreign file is reported as
  /// such rather than by the parse error it caused.
  /// @throws FileInputStream's "Failed to open file <path>: <reason>"; std::runtime_error
  ///         "<kind> file <path> refused: <reason>" for a file of another format or version, one
  ///         too short, written by another owner, damaged ("check value mismatch"), not the one
  ///         written (another check value), with bytes after the body that reader left, or
  ///         one that reader refuses (its message).
  static FileIdentity readFile(const std::string& kind, const std::string& path,
                               const std::optional<FileIdentity>& expected, const Reader& reader);

  /// readFile's checks on a framed file of size bytes that in is positioned at (name is the path
  /// used in messages).
  /// @throws as readFile, without the opening errors; std::ios_base::failure when in fails.
  static FileIdentity read(const std::string& kind, const std::string& name, std::istream& in, uint64_t size,
                           const std::optional<FileIdentity>& expected, const Reader& reader);
};

} // namespace orvane
