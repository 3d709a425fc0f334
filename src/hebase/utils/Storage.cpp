#include "hebase/utils/Storage.h"

#include "hebase/utils/Saveable.h"

namespace orvane {

void Storage::save(const Saveable& obj, const std::string& name)
{
  std::unique_ptr<Buffer> buf = openForWrite(name);
  obj.save(buf->out());
  buf->close();
}

std::shared_ptr<Saveable> Storage::load(const HeContext& he, const std::string& name)
{
  std::unique_ptr<Buffer> buf = openForRead(name);
  std::shared_ptr<Saveable> res = Saveable::load(he, buf->in());
  buf->close();
  return res;
}

} // namespace orvane
