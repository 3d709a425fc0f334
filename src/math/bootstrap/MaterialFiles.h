#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>

namespace orvane::bootstrap_detail {

/// Writes a material file: the body that writer produces, framed as a CheckedFile (no owner: any
/// set-up of the same parameters may read it) and put in place only once complete, so that a
/// reader finds either the old file, nothing, or the complete new one. A link or a file that is
/// not regular at the path is refused, not written through.
/// @throws "Failed to open file <path>: <reason>"; writer's errors (the old file is kept).
void writeMaterialFile(const std::string& path, const std::function<void(std::ostream&)>& writer);

/// Runs reader on the body of the material file at path: a regular file only (no link, no FIFO),
/// intact (its check value), read to its end.
/// @throws "Failed to open file <path>: <reason>"; std::runtime_error "<kind> file <path>
///         refused: <what failed>" for a damaged file, another format, bytes left after reader,
///         or reader's refusal.
void readMaterialFile(const std::string& kind, const std::string& path,
                      const std::function<void(std::istream&)>& reader);

/// Runs load, which reads a material file and returns whether there was one. A file that cannot
/// be opened or is refused counts as missing (false), so that the set-up builds the material and
/// writes the file again; with verbose > 0 the refusal is printed first.
bool loadMaterialOrRebuild(const std::function<bool()>& load, int verbose);

} // namespace orvane::bootstrap_detail
