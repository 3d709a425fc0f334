#pragma once

#include "hebase/utils/Buffer.h"

#include <memory>
#include <string>

namespace orvane {

class HeContext;
class Saveable;

/// Storage is a store of named binary buffers.
class Storage
{
public:
  virtual ~Storage() = default;

  /// Opens the named buffer for reading.
  virtual std::unique_ptr<Buffer> openForRead(const std::string& name) = 0;

  /// Opens the named buffer for writing.
  virtual std::unique_ptr<Buffer> openForWrite(const std::string& name) = 0;

  /// Finishes a buffer; called exactly once for each buffer that is closed.
  virtual void onBufferClose(Buffer& buffer) = 0;

  /// Saves obj (header, metadata, body) into the named buffer.
  void save(const Saveable& obj, const std::string& name);

  /// Loads an object of any class registered with context from the named buffer.
  /// @throws std::runtime_error for an unknown class name or a corrupt buffer.
  std::shared_ptr<Saveable> load(const HeContext& he, const std::string& name);
};

} // namespace orvane
