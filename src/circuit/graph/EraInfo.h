#pragma once

#include "hebase/utils/SaveableBasic.h"

#include <string>

namespace orvane::circuit {

/// EraInfo names one phase of a recording. Every circuit starts with the era "prehistoric";
/// a node recorded while an era is the newest takes its index as its era.
class EraInfo : public SaveableBasic
{
public:
  /// Longest stored name length (characters plus one) that load accepts.
  static constexpr int64_t MAX_LOADED_NAME_LENGTH = 10240;

  EraInfo() = default;
  explicit EraInfo(std::string nameVal) : name(std::move(nameVal)) {}
  ~EraInfo() override;

  /// The era's name.
  std::string name;

  /// Writes the name; returns the number of bytes written.
  std::streamoff save(std::ostream& stream) const override;
  /// Reads a name into a temporary and takes it; returns the number of bytes read.
  /// @throws std::runtime_error for a name longer than MAX_LOADED_NAME_LENGTH or a stream that
  ///         ends early (the name is unchanged then).
  std::streamoff load(std::istream& stream) override;
};

} // namespace orvane::circuit
