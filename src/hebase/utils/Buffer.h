#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace orvane {

class Storage;

/// Buffer is one open named buffer of a Storage, open for reading or for writing
/// until close() or destruction.
class Buffer
{
public:
  enum Mode : unsigned int
  {
    CLOSED = 0,
    OPEN_IN = 1,
    OPEN_OUT = 2,
  };

  /// Constructs a buffer open for writing into stream.
  Buffer(Storage& storage, const std::string& name, std::shared_ptr<std::ostream> stream);

  /// Constructs a buffer open for reading from stream.
  Buffer(Storage& storage, const std::string& name, std::shared_ptr<std::istream> stream);

  /// Closes the buffer when still open; a failure of the storage is swallowed
  /// (close() explicitly to see it).
  ~Buffer();

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  /// Returns the input stream.
  /// @throws assert_error unless the buffer is open for reading.
  std::istream& in();

  /// Returns the output stream.
  /// @throws assert_error unless the buffer is open for writing.
  std::ostream& out();

  /// Hands the buffer back to its storage (once); later calls do nothing.
  void close();

  const std::string& getName() const { return name; }
  Mode getMode() const { return mode; }
  /// Returns the output stream pointer (empty for a reading buffer).
  const std::shared_ptr<std::ostream>& getOutputStream() const { return outStream; }
  /// Returns the input stream pointer (empty for a writing buffer).
  const std::shared_ptr<std::istream>& getInputStream() const { return inStream; }

private:
  Storage& storage;
  std::string name;
  std::shared_ptr<std::ostream> outStream;
  std::shared_ptr<std::istream> inStream;
  Mode mode = CLOSED;
};

} // namespace orvane
