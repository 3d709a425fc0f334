#include "hebase/utils/Buffer.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/CheckedForm.h"
#include "hebase/utils/FileInputStream.h"
#include "hebase/utils/Storage.h"

namespace orvane {

Buffer::Buffer(Storage& storage, const std::string& name, std::shared_ptr<std::ostream> stream)
    : storage(storage), name(name), outStream(std::move(stream)), mode(OPEN_OUT)
{}

Buffer::Buffer(Storage& storage, const std::string& name, std::shared_ptr<std::istream> stream)
    : storage(storage), name(name), inStream(std::move(stream)), mode(OPEN_IN)
{}

Buffer::~Buffer()
{
  try {
    // A written buffer not closed is one whose writing failed: its form is left without its
    // end, so that no reader takes what it holds.
    closeImpl(false);
  } catch (...) {
    // A destructor cannot report; callers that must see failures close() first.
  }
}

std::istream& Buffer::in()
{
  always_assert(mode == OPEN_IN);
  if (!reader) {
    // A buffer kept in a file is named by its path.
    const auto* file = dynamic_cast<const FileInputStream*>(inStream.get());
    reader =
        std::make_unique<CheckedFormReader>(*inStream, file != nullptr ? file->getPath() : "storage buffer " + name);
  }
  return reader->content();
}

std::ostream& Buffer::out()
{
  always_assert(mode == OPEN_OUT);
  if (!writer)
    writer = std::make_unique<CheckedFormWriter>(*outStream);
  return writer->content();
}

void Buffer::close() { closeImpl(true); }

uint64_t Buffer::getCheckValue() const
{
  always_assert(reader != nullptr || (writer != nullptr && mode == CLOSED));
  return reader != nullptr ? reader->getCheckValue() : writer->getCheckValue();
}

void Buffer::closeImpl(bool endForm)
{
  if (mode == CLOSED)
    return;
  try {
    if (mode == OPEN_OUT && endForm) {
      // A buffer closed unwritten holds an empty content.
      if (!writer)
        writer = std::make_unique<CheckedFormWriter>(*outStream);
      writer->finish();
    }
    storage.onBufferClose(*this);
  } catch (...) {
    mode = CLOSED;
    throw;
  }
  mode = CLOSED;
}

} // namespace orvane
