#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace orvane {

class Storage;
class CheckedFormReader;
class CheckedFormWriter;

/// Buffer is one open named buffer of a Storage, open for reading or for writing
/// until close() or destruction. Its bytes are one checked form (CheckedForm): in() and out()
/// give its content, which in() checks whole first and close() ends for a written buffer, so
/// that whatever is written into a buffer is refused when damaged.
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

  /// Closes the buffer when still open, a written one without the end of its form (a writer
  /// that did not close it failed); a failure of the storage is swallowed (close() explicitly
  /// to see it).
  ~Buffer();

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  /// Returns the content of the buffer, checked whole on the first call.
  /// @throws assert_error unless the buffer is open for reading; std::runtime_error "<file or
  ///         storage buffer name>: the saved form is damaged (...)" and the other refusals of
  ///         CheckedFormReader.
  std::istream& in();

  /// Returns the stream of the buffer's content.
  /// @throws assert_error unless the buffer is open for writing.
  std::ostream& out();

  /// Ends the content of a written buffer (its check value), then hands the buffer back to its
  /// storage (once); later calls do nothing.
  void close();

  /// Returns the check value of the buffer's form: of a written buffer once closed, of a read
  /// one once in() checked it.
  /// @throws assert_error before then.
  uint64_t getCheckValue() const;

  const std::string& getName() const { return name; }
  Mode getMode() const { return mode; }
  /// Returns the output stream pointer (empty for a reading buffer): the storage's own stream,
  /// which receives the checked form.
  const std::shared_ptr<std::ostream>& getOutputStream() const { return outStream; }
  /// Returns the input stream pointer (empty for a writing buffer): the storage's own stream.
  const std::shared_ptr<std::istream>& getInputStream() const { return inStream; }

private:
  void closeImpl(bool endForm);

  Storage& storage;
  std::string name;
  std::shared_ptr<std::ostream> outStream;
  std::shared_ptr<std::istream> inStream;
  Mode mode = CLOSED;
  std::unique_ptr<CheckedFormReader> reader;
  std::unique_ptr<CheckedFormWriter> writer;
};

} // namespace orvane
