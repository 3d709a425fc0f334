#include "hebase/utils/Storage.h"

#include "hebase/utils/FileInputStream.h"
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
  std::shared_ptr<Saveable> res;
  try {
    res = Saveable::load(he, buf->in());
  } catch (...) {
    // A buffer kept in a file names the file and the cause (a truncated one its size).
    if (const auto* file = dynamic_cast<const FileInputStream*>(buf->getInputStream().get()))
      file->rethrowNamingFile();
    throw;
  }
  buf->close();
  return res;
}

} // namespace orvane
