// libFuzzer target over the loaders of tile tensors and encrypted data: CTileTensor, PTileTensor
// (packed and lazy-encoding), EncryptedBatch and EncryptedData through the loader registry, and
// the frame of the files that sleeping tensors and disk caches write (CheckedFile).
// The first byte selects the mode: 0, the rest is a saved object as is; 1 to 4, the rest is a list
// of (position, mask) pairs flipped into a genuine saved encrypted tensor, lazy-encoding plain
// tensor, plain tensor or encrypted-data container; 5, the pairs are flipped into a genuine
// lazy-load file, read with and without its identity.
// Every input must end in an object or a std::exception: no crash, no hang, no allocation beyond
// what the data carries (run with -rss_limit_mb / -malloc_limit_mb). A loaded object is used:
// decrypted or decoded, summed, copied and saved again.
#include "FuzzMutation.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/CheckedFile.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;

namespace {

const HeContext& fuzzContext()
{
  static const std::shared_ptr<HeContext> he =
      HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 4, 40, 10));
  return *he;
}

DoubleTensor fuzzValues()
{
  DoubleTensor t({6, 5});
  std::vector<double> vals(30);
  std::iota(vals.begin(), vals.end(), 1.0);
  t.init(vals);
  return t;
}

std::string bytesOf(const Saveable& obj)
{
  std::ostringstream out(std::ios::binary);
  obj.save(out);
  return out.str();
}

// The saved forms flipped by modes 1 to 4, and a lazy-load file with its identity (mode 5).
struct Genuine
{
  std::vector<std::string> objects;
  std::string lazyFile;
  FileIdentity lazyIdentity;
};

const Genuine& genuine()
{
  static const Genuine g = [] {
    const HeContext& he = fuzzContext();
    Genuine res;
    const TTEncoder enc(he);
    auto c = std::make_shared<CTileTensor>(he);
    enc.encodeEncrypt(*c, TTShape({4, 4}), fuzzValues(), 3);
    PTileTensor lazy(he), plain(he);
    TTEncoder(he, LAZY_ENCODING).encode(lazy, TTShape({4, 4}), fuzzValues(), 2);
    enc.encode(plain, TTShape({4, 4}), fuzzValues(), 2);
    EncryptedBatch batch(he);
    batch.addItem(c);
    batch.addItem(c);
    EncryptedData data(he);
    data.addBatch(batch);
    data.addBatch(batch);
    res.objects = {bytesOf(*c), bytesOf(lazy), bytesOf(plain), bytesOf(data)};
    std::ostringstream file(std::ios::binary);
    res.lazyIdentity = CheckedFile::write(file, 77, [&](std::ostream& out) { c->save(out); });
    res.lazyFile = file.str();
    return res;
  }();
  return g;
}

// Uses a loaded encrypted tensor as a model would.
void useEncrypted(const CTileTensor& t)
{
  std::ostringstream sink;
  t.printInfo("", sink);
  if (!t.getIsPacked())
    return;
  const TTEncoder enc(t.getHeContext());
  enc.decryptDecodeDouble(t);
  CTileTensor sum(t);
  sum.sumOverDim(0);
  sum.add(sum);
  CTileTensor again(t.getHeContext());
  std::istringstream in(bytesOf(t), std::ios::binary);
  again.load(in);
}

void usePlain(PTileTensor& t)
{
  t.wakeup();
  std::ostringstream sink;
  t.printInfo("", sink);
  if (t.getIsPacked())
    TTEncoder(t.getHeContext()).decodeDouble(t);
  bytesOf(t);
}

void useData(const EncryptedData& d)
{
  for (std::size_t b = 0; b < d.getNumBatches(); ++b) {
    const EncryptedBatch batch = d.getBatch(b);
    for (std::size_t i = 0; i < batch.getNumItems(); ++i)
      useEncrypted(*batch.getItem(i));
  }
  bytesOf(d);
}

// Loads any object with the context and uses it; every failure is a std::exception.
void loadAndUse(const std::string& bytes)
{
  std::istringstream in(bytes, std::ios::binary);
  try {
    std::shared_ptr<Saveable> obj = Saveable::load(fuzzContext(), in);
    if (auto c = std::dynamic_pointer_cast<CTileTensor>(obj))
      useEncrypted(*c);
    else if (auto p = std::dynamic_pointer_cast<PTileTensor>(obj))
      usePlain(*p);
    else if (auto d = std::dynamic_pointer_cast<EncryptedData>(obj))
      useData(*d);
    else if (auto b = std::dynamic_pointer_cast<EncryptedBatch>(obj))
      for (std::size_t i = 0; i < b->getNumItems(); ++i)
        useEncrypted(*b->getItem(i));
  } catch (const std::exception&) {}
}

// Reads a lazy-load file from memory as a wakeup does, with and without the identity.
void readLazyFile(const std::string& bytes)
{
  for (bool withIdentity : {true, false}) {
    std::istringstream in(bytes, std::ios::binary);
    try {
      CTileTensor t(fuzzContext());
      const std::optional<FileIdentity> expected =
          withIdentity ? std::optional<FileIdentity>(genuine().lazyIdentity) : std::nullopt;
      CheckedFile::read("lazy-load", "fuzz", in, bytes.size(), expected, [&](std::istream& body) { t.load(body); });
      useEncrypted(t);
    } catch (const std::exception&) {}
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  const int mode = data[0] % 6;
  if (mode == 0) {
    loadAndUse(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  const std::string bytes =
      orvane::fuzz::flipped(mode == 5 ? genuine().lazyFile : genuine().objects[mode - 1], data, size);
  if (mode == 5)
    readLazyFile(bytes);
  else
    loadAndUse(bytes);
  return 0;
}
