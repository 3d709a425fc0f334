#include "ai/model/ModelLoaders.h"

#include "ai/io/ModelIoEncoder.h"
#include "ai/model/HeModel.h"
#include "ai/statistic/StatisticOutput.h"
#include "hebase/utils/Saveable.h"
#include "hebase/utils/SaveableHeader.h"
#include "hebase/utils/SaveableLoadAs.h"

#include <stdexcept>

namespace orvane {

namespace {

// The file forms load and check the class inside readFile, so that a refusal of an object of
// another class names the file as every other failure of the load does.
template <class T>
std::shared_ptr<T> loadFileAs(const HeContext& he, const std::string& fileName,
                              std::shared_ptr<T> (*load)(const HeContext&, std::istream&))
{
  std::shared_ptr<T> res;
  Saveable::readFile(fileName, [&](std::istream& in) { res = load(he, in); });
  return res;
}

// castUserLoad returns the object that a loader of the Python module read as a T; one of another
// class is refused naming the call that loads it.
template <class T>
std::shared_ptr<T> castUserLoad(const std::shared_ptr<Saveable>& obj, const std::string& expectedType)
{
  std::shared_ptr<T> res = std::dynamic_pointer_cast<T>(obj);
  if (!res)
    throw std::runtime_error(SaveableHeader::describeUnexpectedClass(expectedType, obj->getClassNameImpl()));
  return res;
}

// loadKind loads a saved object for a loader of one kind, the kind of sameLoaderAs (one of its
// classes): a saved object of a known kind that another loader reads is refused from its header,
// naming that loader, before its own checks run (a ciphertext of another context was refused as a
// context mismatch, a plaintext tile of another backend read as a model's count). A class the
// messages do not know (a model of the tests) is read, and then checked as before.
std::shared_ptr<Saveable> loadKind(const HeContext& he, std::istream& in, const std::string& expectedType,
                                   const std::string& sameLoaderAs)
{
  return loadSaveableAs(he, in, expectedType, [&](const std::string& className) {
    const std::string own = SaveableHeader::describeOwnLoader(className);
    if (!own.empty() && own != SaveableHeader::describeOwnLoader(sameLoaderAs))
      throw std::runtime_error(SaveableHeader::describeUnexpectedClass(expectedType, className));
  });
}

} // namespace

void throwUnexpectedLoadedObject(const std::string& expectedType, const Saveable& found)
{
  throw std::runtime_error(SaveableHeader::describeUnexpectedPart(expectedType, found.getClassNameImpl()));
}

std::shared_ptr<HeModel> loadHeModel(const HeContext& he, std::istream& in)
{
  return castUserLoad<HeModel>(loadKind(he, in, "HeModel", "KMeans"), "HeModel");
}

std::shared_ptr<HeModel> loadHeModelFromFile(const HeContext& he, const std::string& fileName)
{
  return loadFileAs(he, fileName, &loadHeModel);
}

std::shared_ptr<ModelIoEncoder> loadIoEncoder(const HeContext& he, std::istream& in)
{
  return castUserLoad<ModelIoEncoder>(loadKind(he, in, "ModelIoEncoder", "ModelIoEncoder"), "ModelIoEncoder");
}

std::shared_ptr<ModelIoEncoder> loadIoEncoderFromFile(const HeContext& he, const std::string& fileName)
{
  return loadFileAs(he, fileName, &loadIoEncoder);
}

std::shared_ptr<StatisticOutput> loadStatisticOutput(const HeContext& he, std::istream& in)
{
  return castUserLoad<StatisticOutput>(loadKind(he, in, "StatisticOutput", "StatisticOutputs"), "StatisticOutput");
}

std::shared_ptr<StatisticOutput> loadStatisticOutputFromFile(const HeContext& he, const std::string& fileName)
{
  return loadFileAs(he, fileName, &loadStatisticOutput);
}

} // namespace orvane
