// Every C++ loader that takes a file name, given a name that is no regular file: a FIFO, a
// directory, /dev/zero and a link to a FIFO. Each is refused at once with the path and the reason
// ("the path is not a regular file") instead of waiting for a writer that never comes or reading
// without end. A loader that hangs stops the run with a message naming it (HangGuard.h). The
// Python suite runs the same table over the loaders Python reaches (the network readers among
// them, which this area does not link).
#include "ai/AiTestUtils.h"
#include "ai/decision_tree/DTree.h"
#include "ai/model/ModelLoaders.h"
#include "ai/model/PlainModel.h"
#include "ai/model/PlainModelHyperParams.h"
#include "ai/profile/HeProfile.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/weights/H5Parser.h"
#include "common/HangGuard.h"
#include "common/ResourcesDir.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Saveable.h"
#include "math/functions/SortNetwork.h"
#include "math/tensor/TextIoUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace orvane;
using namespace orvane::test;
namespace fsys = std::filesystem;

namespace {

const char* const PATH_KINDS[] = {"fifo", "directory", "dev_zero", "link_to_fifo"};

// NamedFileDir is a fresh directory holding, per extension, a FIFO, a directory, a link to
// /dev/zero and a link to the FIFO; removed at scope exit.
class NamedFileDir
{
public:
  NamedFileDir()
  {
    std::string tmpl = (fsys::temp_directory_path() / "orvane_named_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    root = tmpl;
  }
  ~NamedFileDir() { fsys::remove_all(root); }
  NamedFileDir(const NamedFileDir&) = delete;
  NamedFileDir& operator=(const NamedFileDir&) = delete;

  // Returns the name of kind with extension ext, made on first use; "/dev/zero" itself when the
  // loader takes any name.
  std::string path(const std::string& kind, const std::string& ext) const
  {
    const fsys::path fifo = root / ("fifo" + ext);
    if (!fsys::exists(fsys::symlink_status(fifo)) && ::mkfifo(fifo.c_str(), 0600) != 0)
      throw std::runtime_error("mkfifo failed");
    fsys::path res;
    if (kind == "fifo") {
      res = fifo;
    } else if (kind == "directory") {
      res = root / ("dir" + ext);
      fsys::create_directories(res);
    } else if (kind == "dev_zero") {
      if (ext.empty())
        return "/dev/zero";
      res = root / ("zero" + ext);
      if (!fsys::is_symlink(fsys::symlink_status(res)))
        fsys::create_symlink("/dev/zero", res);
    } else {
      res = root / ("fifo_link" + ext);
      if (!fsys::is_symlink(fsys::symlink_status(res)))
        fsys::create_symlink(fifo, res);
    }
    return res.string();
  }

  // Returns a resources directory whose entry name is of kind.
  std::string resources(const std::string& kind, const std::string& name) const
  {
    const fsys::path dir = root / ("resources_" + kind);
    const fsys::path entry = dir / name;
    fsys::create_directories(entry.parent_path());
    if (kind == "fifo" && ::mkfifo(entry.c_str(), 0600) != 0)
      throw std::runtime_error("mkfifo failed");
    if (kind == "directory")
      fsys::create_directory(entry);
    if (kind == "dev_zero")
      fsys::create_symlink("/dev/zero", entry);
    if (kind == "link_to_fifo")
      fsys::create_symlink(path("fifo", ""), entry);
    return dir.string();
  }

private:
  fsys::path root;
};

struct NamedFileLoader
{
  const char* name;
  const char* ext;      // the extension the loader expects of a name
  const char* resource; // non-null: the loader reads this name below ORVANE_RESOURCES_DIR
  std::function<void(const std::string&)> load;
};

std::shared_ptr<HeContext> loaderMockup()
{
  return HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 3, 20, 10));
}

const std::vector<NamedFileLoader>& namedFileLoaders()
{
  static const std::vector<NamedFileLoader> loaders = {
      {"HyperParams", ".json", nullptr, [](const std::string& p) { PlainModelHyperParams().load(p); }},
      {"PlainModelFactoryOnnx", ".onnx", nullptr,
       [](const std::string& p) { PlainModel::create(PlainModelHyperParams(), std::vector<std::string>{p}); }},
      {"PlainModelFactoryCsv", ".csv", nullptr,
       [](const std::string& p) { PlainModel::create(PlainModelHyperParams(), std::vector<std::string>{p}); }},
      {"H5Weights", ".h5", nullptr, [](const std::string& p) { H5Parser parser(p); }},
      {"HeProfile", ".json", nullptr, [](const std::string& p) { HeProfile().fromJsonFile(p); }},
      {"DecisionTree", ".json", nullptr,
       [](const std::string& p) {
         const auto he = loaderMockup();
         DTree(*he).initFromJsonFile(p);
       }},
      {"SavedObject", "", nullptr,
       [](const std::string& p) {
         const auto he = loaderMockup();
         Saveable::loadFromFile(*he, p);
       }},
      {"SavedHeModel", "", nullptr,
       [](const std::string& p) {
         const auto he = loaderMockup();
         loadHeModelFromFile(*he, p);
       }},
      {"SavedContext", "", nullptr, [](const std::string& p) { loadHeContextFromFile(p); }},
      {"CsvMatrix", ".csv", nullptr, [](const std::string& p) { TextIoUtils::readMatrixFromCsvFile(p, false); }},
      {"AnalysisCsv", ".csv", nullptr, [](const std::string& p) { AnalysisDataPlain(p, true); }},
      {"SortNetwork", ".txt", nullptr, [](const std::string& p) { SortNetwork().loadFromTxt(p); }},
      {"SealCostResource", "", "optimizer/seal.json",
       [](const std::string&) { contextOption("SEAL_CKKS")->getEstimatedMeasures(); }},
  };
  return loaders;
}

struct NamedFileCase
{
  const NamedFileLoader* loader;
  std::string kind;
};

class NamedFileLoadersTest : public testing::TestWithParam<NamedFileCase>
{};

TEST_P(NamedFileLoadersTest, RefusedWithThePathAndTheReason)
{
  const NamedFileLoader& loader = *GetParam().loader;
  const std::string& kind = GetParam().kind;
  const NamedFileDir dir;
  std::string given;
  std::string named;
  std::unique_ptr<ResourcesDir> resources;
  if (loader.resource != nullptr) {
    given = dir.resources(kind, loader.resource);
    named = given + "/" + loader.resource;
    resources = std::make_unique<ResourcesDir>(given);
  } else {
    given = named = dir.path(kind, loader.ext);
  }
  const std::string error = errorOfWithoutHang(std::string(loader.name) + " on " + kind, [&] { loader.load(given); });
  EXPECT_NE(error.find("Failed to open file " + named + ": the path is not a regular file"), std::string::npos)
      << error;
}

std::vector<NamedFileCase> namedFileCases()
{
  std::vector<NamedFileCase> res;
  for (const NamedFileLoader& loader : namedFileLoaders())
    for (const char* kind : PATH_KINDS)
      res.push_back({&loader, kind});
  return res;
}

INSTANTIATE_TEST_SUITE_P(LoaderByPathKind, NamedFileLoadersTest, testing::ValuesIn(namedFileCases()),
                         [](const testing::TestParamInfo<NamedFileCase>& info) {
                           std::string kind = info.param.kind;
                           kind.erase(std::remove(kind.begin(), kind.end(), '_'), kind.end());
                           return std::string(info.param.loader->name) + "_" + kind;
                         });

} // namespace
