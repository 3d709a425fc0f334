#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>

namespace orvane::bootstrap_detail {

/// Writes a file through writer into a unique temporary file in the same directory and renames
/// it onto path, so that a reader finds either the old file, nothing, or the complete new one.
/// On failure the temporary file is removed and the exception rethrown.
void writeFileAtomically(const std::string& path, const std::function<void(std::ostream&)>& writer);

/// Runs reader on path opened for binary input with stream exceptions on; any failure, a stream
/// error included, and bytes left after reader becomes std::runtime_error
/// "<kind> file <path> refused: <what failed>".
void readCheckedFile(const std::string& kind, const std::string& path,
                     const std::function<void(std::istream&)>& reader);

} // namespace orvane::bootstrap_detail
