#include "hebase/utils/Buffer.h"

#include "hebase/utils/AssertError.h"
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
    close();
  } catch (...) {
    // A destructor cannot report; callers that must see failures close() first.
  }
}

std::istream& Buffer::in()
{
  always_assert(mode == OPEN_IN);
  return *inStream;
}

std::ostream& Buffer::out()
{
  always_assert(mode == OPEN_OUT);
  return *outStream;
}

void Buffer::close()
{
  if (mode == CLOSED)
    return;
  try {
    storage.onBufferClose(*this);
  } catch (...) {
    mode = CLOSED;
    throw;
  }
  mode = CLOSED;
}

} // namespace orvane
