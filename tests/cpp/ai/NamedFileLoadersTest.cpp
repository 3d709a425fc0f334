// Every C++ loader that takes a file name, given a name that is no regular file: a FIFO, a
// directory, /dev/zero and a link to a FIFO. Each is refused at once with the path and the reason
// ("the path is not a regular file") instead of waiting for a writer that never comes or reading
// without end. Then given a regular file that cannot be read to its end (EndlessFiles.h): a link
// to /proc/self/mem, whose read fails, a link to /proc/self/pagemap, which never ends, and a
// 32 GiB sparse file; each is refused with the path and the reason within the first read.
// A loader that hangs stops the run with a message naming it (HangGuard.h). The Python suite runs
// the same table over the loaders Python reaches (the network readers among them, which this area
// does not link).
#include "ai/AiTestUtils.h"
#include "ai/decision_tree/DTree.h"
#include "ai/model/ModelLoaders.h"
#include "ai/model/PlainModel.h"
#include "ai/model/PlainModelHyperParams.h"
#include "ai/profile/HeProfile.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/weights/H5Parser.h"
#include "common/EndlessFiles.h"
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

  // Returns the name of an endless file of kind with extension ext, made on first use.
  std::string endless(const std::string& kind, const std::string& ext) const
  {
    const fsys::path res = root / ("endless_" + kind + ext);
    if (!fsys::exists(fsys::symlink_status(res)))
      makeEndlessFile(kind, res);
    return res.string();
  }

  // Returns a resources directory whose entry name is of kind.
  std::string resources(const std::string& kind, const std::string& name) const
  {
    const fsys::path dir = root / ("resources_" + kind);
    const fsys::path entry = dir / name;
    fsys::create_directories(entry.parent_path());
    if (std::find(std::begin(ENDLESS_FILE_KINDS), std::end(ENDLESS_FILE_KINDS), kind) != std::end(ENDLESS_FILE_KINDS))
      makeEndlessFile(kind, entry);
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
  const char* limit; // the bound of the loader's kind, as messages state it; null: a saved object
};

const char* const SETTINGS_LIMIT = "the 16 MiB a settings or resource file may hold";
const char* const JSON_MODEL_LIMIT = "the 512 MiB a JSON model file may hold";
const char* const MODEL_LIMIT = "the 2 GiB a model file may hold";
const char* const DATA_LIMIT = "the 16 GiB a CSV data file may hold";

std::shared_ptr<HeContext> loaderMockup()
{
  return HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 3, 20, 10));
}

const std::vector<NamedFileLoader>& namedFileLoaders()
{
  static const std::vector<NamedFileLoader> loaders = {
      {"HyperParams", ".json", nullptr, [](const std::string& p) { PlainModelHyperParams().load(p); }, SETTINGS_LIMIT},
      {"PlainModelFactoryOnnx", ".onnx", nullptr,
       [](const std::string& p) { PlainModel::create(PlainModelHyperParams(), std::vector<std::string>{p}); },
       MODEL_LIMIT},
      {"PlainModelFactoryCsv", ".csv", nullptr,
       [](const std::string& p) { PlainModel::create(PlainModelHyperParams(), std::vector<std::string>{p}); },
       MODEL_LIMIT},
      {"H5Weights", ".h5", nullptr, [](const std::string& p) { H5Parser parser(p); }, MODEL_LIMIT},
      {"HeProfile", ".json", nullptr, [](const std::string& p) { HeProfile().fromJsonFile(p); }, SETTINGS_LIMIT},
      {"DecisionTree", ".json", nullptr,
       [](const std::string& p) {
         const auto he = loaderMockup();
         DTree(*he).initFromJsonFile(p);
       },
       JSON_MODEL_LIMIT},
      {"SavedObject", "", nullptr,
       [](const std::string& p) {
         const auto he = loaderMockup();
         Saveable::loadFromFile(*he, p);
       },
       nullptr},
      {"SavedHeModel", "", nullptr,
       [](const std::string& p) {
         const auto he = loaderMockup();
         loadHeModelFromFile(*he, p);
       },
       nullptr},
      {"SavedContext", "", nullptr, [](const std::string& p) { loadHeContextFromFile(p); }, nullptr},
      {"CsvMatrix", ".csv", nullptr, [](const std::string& p) { TextIoUtils::readMatrixFromCsvFile(p, false); },
       DATA_LIMIT},
      {"AnalysisCsv", ".csv", nullptr, [](const std::string& p) { AnalysisDataPlain(p, true); }, DATA_LIMIT},
      {"SortNetwork", ".txt", nullptr, [](const std::string& p) { SortNetwork().loadFromTxt(p); }, MODEL_LIMIT},
      {"SealCostResource", "", "optimizer/seal.json",
       [](const std::string&) { contextOption("SEAL_CKKS")->getEstimatedMeasures(); }, SETTINGS_LIMIT},
  };
  return loaders;
}

// LoaderTarget is what a loader is given for a file of a kind, and the path its message names: a
// resource reader gets a resources folder (set as the resources folder while the target lives)
// holding the file under its resource name; any other reader gets the file that makeFile makes.
struct LoaderTarget
{
  std::string given;
  std::string named;
  std::unique_ptr<ResourcesDir> resources;

  LoaderTarget(const NamedFileDir& dir, const NamedFileLoader& loader, const std::string& kind,
               const std::function<std::string()>& makeFile)
  {
    if (loader.resource == nullptr) {
      given = named = makeFile();
      return;
    }
    given = dir.resources(kind, loader.resource);
    named = given + "/" + loader.resource;
    resources = std::make_unique<ResourcesDir>(given);
  }
};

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
  const LoaderTarget target(dir, loader, kind, [&] { return dir.path(kind, loader.ext); });
  const std::string& named = target.named;
  const std::string error =
      errorOfWithoutHang(std::string(loader.name) + " on " + kind, [&] { loader.load(target.given); });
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

class EndlessFileLoadersTest : public testing::TestWithParam<NamedFileCase>
{};

// A failing read used to end the file, and a file without end was read on (5 loaders still read a
// procfs link after 10 s, 11 read a 32 GiB sparse file); each is now refused within its first
// read, the sparse file on opening (a saved object at its header, which holds only zeros).
TEST_P(EndlessFileLoadersTest, RefusedWithThePathAndTheReason)
{
  const NamedFileLoader& loader = *GetParam().loader;
  const std::string& kind = GetParam().kind;
  const NamedFileDir dir;
  const LoaderTarget target(dir, loader, kind, [&] { return dir.endless(kind, loader.ext); });
  const std::string& named = target.named;
  const std::string error =
      errorOfWithoutHang(std::string(loader.name) + " on " + kind, [&] { loader.load(target.given); });
  const std::string expected = loader.limit == nullptr && kind == "sparse"
                                   ? "Input file is corrupt, or not an Orvane file. First 4 bytes are 00 00 00 00."
                                   : "Failed to read file " + named + ": " +
                                         endlessFileReason(kind, loader.limit == nullptr ? "" : loader.limit);
  EXPECT_NE(error.find(expected), std::string::npos) << error;
}

std::vector<NamedFileCase> endlessFileCases()
{
  std::vector<NamedFileCase> res;
  for (const NamedFileLoader& loader : namedFileLoaders())
    for (const char* kind : ENDLESS_FILE_KINDS)
      res.push_back({&loader, kind});
  return res;
}

INSTANTIATE_TEST_SUITE_P(LoaderByEndlessFile, EndlessFileLoadersTest, testing::ValuesIn(endlessFileCases()),
                         [](const testing::TestParamInfo<NamedFileCase>& info) {
                           std::string kind = info.param.kind;
                           kind.erase(std::remove(kind.begin(), kind.end(), '_'), kind.end());
                           return std::string(info.param.loader->name) + "_" + kind;
                         });

} // namespace
