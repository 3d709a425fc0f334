#include "ai/AiTestUtils.h"
#include "ai/profile/HeProfile.h"
#include "common/ErrorText.h"
#include "common/SavedForms.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/utils/JsonWrapper.h"
#include "math/tile/TTShape.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <utility>
#include <vector>

using namespace orvane;
using orvane::test::errorOf;
using orvane::test::linesOf;

namespace {

using ProfileEdits = std::vector<std::pair<std::string, std::string>>;

// Returns base with some keys of its text form replaced.
HeProfile profileWith(const ProfileEdits& edits, const HeProfile& base = HeProfile())
{
  JsonWrapper jw;
  jw.load(base.toString());
  for (const auto& [key, value] : edits)
    jw.setString(key, value);
  HeProfile res;
  res.fromString(jw.toString());
  return res;
}

std::string profileBytes(const HeProfile& p)
{
  std::ostringstream out;
  p.save(out);
  return out.str();
}

HeProfile profileBinaryRoundTrip(const HeProfile& p)
{
  std::istringstream in(profileBytes(p));
  HeProfile res;
  res.load(in);
  return res;
}

// A diagonalised layout of complete dimensions (tile sizes 4, 4, 2).
TTShape profileDiagonalLayout()
{
  TTShape s({4, 4, 2});
  s.setOriginalSizes({4, 4, 2});
  s.setDiagonalized(true);
  return s;
}

// Returns p with another tile layout, through its binary form (the text form keeps tile sizes only).
HeProfile withTileLayout(const HeProfile& p, const TTShape& layout)
{
  std::ostringstream oldLayout;
  p.getTileLayout().save(oldLayout);
  std::ostringstream newLayout;
  layout.save(newLayout);
  std::string bytes = test::savedContent(profileBytes(p));
  const std::size_t at = bytes.find(oldLayout.str());
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(bytes.find(oldLayout.str(), at + 1), std::string::npos);
  bytes.replace(at, oldLayout.str().size(), newLayout.str());
  std::istringstream in(test::sealedForm(bytes));
  HeProfile res;
  res.load(in);
  return res;
}

// A profile whose fields all differ from the defaults.
HeProfile busyProfile()
{
  HeConfigRequirement req = HeConfigRequirement::insecure(1024, 5, 30, 10);
  HeProfile p =
      HeProfile::createForTest(req, profileDiagonalLayout(), "Default", 2, false, true, LAZY_LOADING, "SEAL_CKKS");
  const HeProfile edited = profileWith({{"measures.predict_cpu_time", "800"},
                                        {"fit_mode", "true"},
                                        {"circuit_scheduling_strategy", "heft"},
                                        {"circuit_num_threads", "3"},
                                        {"circuit_memory_limit", "1099511627776"},
                                        {"circuit_gpu_workers", "2"},
                                        {"circuit_gpu_memory_limit", "-7"},
                                        {"lazy_load_dir", "/tmp/lazy"},
                                        {"use_generic_packing_inputs", "true"},
                                        {"optimized_device", "1"},
                                        {"hybrid_device_utilization", "true"}},
                                       p);
  return withTileLayout(edited, profileDiagonalLayout());
}

// A fresh directory under the system's temporary directory, removed with its content.
class ProfileTempDir
{
public:
  ProfileTempDir()
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane_profile_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~ProfileTempDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ProfileTempDir(const ProfileTempDir&) = delete;
  ProfileTempDir& operator=(const ProfileTempDir&) = delete;

  std::string file(const std::string& name) const { return (path / name).string(); }
  std::size_t numEntries() const
  {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path), {}));
  }

private:
  std::filesystem::path path;
};

// Lowers the process's file size limit (writes beyond it fail with EFBIG) while it lives.
class ProfileFileSizeLimit
{
public:
  explicit ProfileFileSizeLimit(rlim_t bytes)
  {
    getrlimit(RLIMIT_FSIZE, &old);
    oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = old;
    lower.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~ProfileFileSizeLimit()
  {
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
  }
  ProfileFileSizeLimit(const ProfileFileSizeLimit&) = delete;
  ProfileFileSizeLimit& operator=(const ProfileFileSizeLimit&) = delete;

private:
  rlimit old{};
  void (*oldHandler)(int) = SIG_DFL;
};

std::string profileFileContent(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace

TEST(HeProfileTest, GoldenTextOfTheDefaultProfile)
{
  const std::string expected =
      R"({"he_conf_req":{"security_level":"128","integer_part_precision":"-1","fractional_part_precision":"-1",)"
      R"("num_slots":"-1","multiplication_depth":"-1","bootstrappable":"false","automatic_bootstrapping":"false",)"
      R"("bootstrap_config":{"exists":"false"},"multi_party_config":{"exists":"false"}},)"
      R"("public_functions":{"encrypt":"true","relinearize":"true","rotate":"1","conjugate":"1",)"
      R"("num_rotation_steps":"0"},)"
      R"("measures":{"predict_cpu_time":"-1","fit_cpu_time":"-1","init_model_cpu_time":"-1",)"
      R"("decrypt_model_cpu_time":"-1","encrypt_input_cpu_time":"-1","decrypt_aes_input_cpu_time":"-1",)"
      R"("pack_aes_input_cpu_time":"-1","adjust_generic_input_cpu_time":"-1","decrypt_output_cpu_time":"-1",)"
      R"("model_memory":"-1","input_memory":"-1","output_memory":"-1","context_memory":"-1",)"
      R"("client_latency":"-1","server_latency":"-1","client_upload_time":"-1","server_upload_time":"-1",)"
      R"("latency":"-1","throughput":"-1","chain_index_consumed_by_model":"-1",)"
      R"("chain_index_consumed_total":"-1","bootstraps":"-1"},)"
      R"("context_name":"","fit_mode":"false","tile_layout":{"num_dims":"0"},"mode_name":"",)"
      R"("optimal_batch_size":"-1","model_encrypted":"true","circuit_optimization":"false",)"
      R"("circuit_scheduling_strategy":"","circuit_num_threads":"-1","circuit_memory_limit":"-1",)"
      R"("circuit_gpu_workers":"0","circuit_gpu_memory_limit":"-1","lazy_mode":"0","lazy_load_dir":"",)"
      R"("base_chain_index":"-1","use_aes_inputs":"false","use_generic_packing_inputs":"false",)"
      R"("optimized_device":"0","hybrid_device_utilization":"false"})"
      "\n";
  const HeProfile p;
  EXPECT_EQ(p.toString(), expected);

  HeProfile read = busyProfile();
  read.fromString(expected);
  EXPECT_EQ(read.toString(), expected);
  EXPECT_EQ(read.getTileLayout().getNumDims(), 0);
  EXPECT_FALSE(read.getTileLayout().isDiagonalized());
}

TEST(HeProfileTest, BinaryFormKeepsTheLayoutTextFormOnlyItsTileSizes)
{
  const HeProfile p = busyProfile();
  const HeProfile fromBinary = profileBinaryRoundTrip(p);
  EXPECT_EQ(fromBinary.getTileLayout(), profileDiagonalLayout());
  EXPECT_EQ(fromBinary.toString(), p.toString());
  EXPECT_EQ(profileBytes(fromBinary), profileBytes(p));

  HeProfile fromText;
  fromText.fromString(p.toString());
  const TTShape& layout = fromText.getTileLayout();
  EXPECT_FALSE(layout.isDiagonalized());
  EXPECT_TRUE(layout.isIncomplete());
  EXPECT_EQ(layout.getTileSizes(), (std::vector<int>{4, 4, 2}));
  EXPECT_EQ(layout.getOriginalSizes(), (std::vector<int>{-1, -1, -1}));
  EXPECT_EQ(fromText.toString(), p.toString());
  EXPECT_EQ(fromText.getLazyLoadDir(), "/tmp/lazy");
  EXPECT_EQ(fromText.getOptimizedDevice(), DEVICE_GPU);
  EXPECT_TRUE(fromText.getHybridDeviceUtilization());
}

TEST(HeProfileTest, CircuitMemoryLimitsAbove32BitsSurviveBothForms)
{
  // The binary form once kept only the low 32 bits of both limits.
  const int64_t limit = int64_t(1) << 40;
  const HeProfile p = profileWith(
      {{"circuit_memory_limit", std::to_string(limit)}, {"circuit_gpu_memory_limit", std::to_string(limit + 5)}});
  EXPECT_EQ(p.getCircuitMemoryLimit(), limit);
  const HeProfile b = profileBinaryRoundTrip(p);
  EXPECT_EQ(b.getCircuitMemoryLimit(), limit);
  EXPECT_EQ(b.getCircuitGpuMemoryLimit(), limit + 5);
}

TEST(HeProfileTest, PolymorphicLoadWithoutContext)
{
  std::istringstream in(profileBytes(busyProfile()));
  const auto any = Saveable::loadWithoutContext(in);
  const auto* p = dynamic_cast<const HeProfile*>(any.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->getContextId(), -1);
  EXPECT_EQ(p->toString(), busyProfile().toString());
}

TEST(HeProfileTest, TextRefusalsAreWrappedAndChangeNothing)
{
  struct Row
  {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string prefix = "Loading HE profile from string failed: ";
  JsonWrapper withoutLast;
  withoutLast.load(HeProfile().toString());
  std::string noHybrid = withoutLast.toString();
  noHybrid.erase(noHybrid.find(",\"hybrid_device_utilization\""));
  noHybrid += "}";
  const auto edited = [](const ProfileEdits& edits) {
    JsonWrapper jw;
    jw.load(HeProfile().toString());
    for (const auto& [key, value] : edits)
      jw.setString(key, value);
    return jw.toString();
  };
  const std::vector<Row> rows = {
      {"lazy mode 3", edited({{"lazy_mode", "3"}}), prefix + "Invalid lazy mode: 3"},
      {"lazy mode -1", edited({{"lazy_mode", "-1"}}), prefix + "Invalid lazy mode: -1"},
      {"device 2", edited({{"optimized_device", "2"}}), prefix + "Invalid device type: 2"},
      {"batch size 0", edited({{"optimal_batch_size", "0"}}), prefix + "Invalid optimal batch size: 0"},
      {"negative dims", edited({{"tile_layout.num_dims", "-1"}}),
       prefix + "Invalid number of tile layout dimensions: -1"},
      {"last key missing", noHybrid, prefix + "No such node (hybrid_device_utilization)"},
      {"tile size missing", edited({{"tile_layout.num_dims", "1"}}), prefix + "No such node (tile_layout.t1)"},
  };
  const HeProfile original = busyProfile();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HeProfile target = original;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { target.fromString(row.text); }), row.expected);
    EXPECT_EQ(target.toString(), original.toString());
    EXPECT_EQ(target.getTileLayout(), profileDiagonalLayout());
  }
  HeProfile target = original;
  const std::string malformed = errorOf<std::runtime_error>([&] { target.fromString("{\"context_name\": "); });
  EXPECT_EQ(malformed.rfind(prefix, 0), 0u) << malformed;
  EXPECT_EQ(target.toString(), original.toString());
}

TEST(HeProfileTest, BinaryRefusalsChangeNothing)
{
  const std::string bytes = test::savedContent(profileBytes(HeProfile()));
  // The tail after the lazy mode: an empty string (5 bytes), base chain index, two flags, device, flag.
  const std::size_t lazyAt = bytes.size() - 20;
  const std::size_t deviceAt = bytes.size() - 5;
  const auto patched = [&](std::size_t at, int32_t value) {
    std::string res = bytes;
    res.replace(at, 4, std::string(reinterpret_cast<const char*>(&value), 4));
    return test::sealedForm(res);
  };
  struct Row
  {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"lazy mode 5", patched(lazyAt, 5), "Invalid lazy mode: 5"},
      {"device 9", patched(deviceAt, 9), "Invalid device type: 9"},
  };
  const HeProfile original = busyProfile();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HeProfile target = original;
    std::istringstream in(row.bytes);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { target.load(in); }), row.expected);
    EXPECT_EQ(profileBytes(target), profileBytes(original));
  }
  for (std::size_t cut : {bytes.size() - 1, bytes.size() / 2, std::size_t(40)}) {
    SCOPED_TRACE(cut);
    HeProfile target = original;
    std::istringstream in(test::sealedForm(bytes.substr(0, cut)));
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_EQ(profileBytes(target), profileBytes(original));
  }
}

TEST(HeProfileTest, OptimizationTargetValues)
{
  const HeProfile aes = profileWith({{"measures.predict_cpu_time", "800"},
                                     {"measures.decrypt_aes_input_cpu_time", "100"},
                                     {"measures.pack_aes_input_cpu_time", "50"},
                                     {"measures.adjust_generic_input_cpu_time", "1000000"},
                                     {"use_aes_inputs", "true"},
                                     {"optimal_batch_size", "8"}});
  EXPECT_DOUBLE_EQ(aes.getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE), 118.75);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { aes.getOptimizationTargetValue(CLIENT_SIDE_CPU_PER_SAMPLE); }),
            "When using AES inputs, SERVER_SIDE_CPU_PER_SAMPLE is the only supported optimization target");

  const ProfileEdits measured = {{"measures.predict_cpu_time", "800"},
                                 {"measures.fit_cpu_time", "3000"},
                                 {"measures.encrypt_input_cpu_time", "300"},
                                 {"measures.decrypt_output_cpu_time", "200"},
                                 {"measures.latency", "90"},
                                 {"measures.adjust_generic_input_cpu_time", "7"}};
  const HeProfile plain = profileWith(measured);
  EXPECT_DOUBLE_EQ(plain.getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE), 800);
  EXPECT_DOUBLE_EQ(plain.getOptimizationTargetValue(CLIENT_SIDE_CPU_PER_SAMPLE), 500);
  EXPECT_DOUBLE_EQ(plain.getOptimizationTargetValue(END_TO_END_LATENCY_PER_SAMPLE), 90);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { plain.getOptimizationTargetValue(static_cast<OPTIMIZATION_TARGET>(7)); }),
            "Unknown optimization target: 7");

  const HeProfile generic = profileWith({{"use_generic_packing_inputs", "true"}, {"optimal_batch_size", "4"}}, plain);
  EXPECT_DOUBLE_EQ(generic.getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE), 807.0 / 4);
  EXPECT_DOUBLE_EQ(generic.getOptimizationTargetValue(CLIENT_SIDE_CPU_PER_SAMPLE), 125);

  const HeProfile fit = profileWith({{"fit_mode", "true"}}, plain);
  EXPECT_DOUBLE_EQ(fit.getOptimizationTargetValue(SERVER_SIDE_CPU_PER_SAMPLE), 3000);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { fit.getOptimizationTargetValue(CLIENT_SIDE_CPU_PER_SAMPLE); }),
            "In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the only supported optimization target");
}

TEST(HeProfileTest, CreateForTestTakesBatchAndBaseChainIndex)
{
  const HeConfigRequirement req = HeConfigRequirement::insecure(1024, 5, 30, 10);
  const HeProfile p = HeProfile::createForTest(req, TTShape({16, 64}), "Default", 1, true, false, NONE, "SEAL_CKKS");
  EXPECT_EQ(p.getOptimalBatchSize(), 64);
  EXPECT_EQ(p.getBaseChainIndex(), 5);
  EXPECT_EQ(p.getHeConfigRequirement(), req);
  EXPECT_EQ(p.getContextName(), "SEAL_CKKS");
  EXPECT_EQ(p.getModeName(), "Default");
  EXPECT_TRUE(p.getIsModelEncrypted());
  EXPECT_EQ(p.getLazyMode(), NONE);

  const HeProfile noBatch =
      HeProfile::createForTest(req, TTShape({16, 64}), "Default", -1, false, true, LAZY_ENCODING, "x");
  EXPECT_EQ(noBatch.getOptimalBatchSize(), -1);
  EXPECT_TRUE(noBatch.getCircuitOptimization());
  EXPECT_EQ(noBatch.getLazyMode(), LAZY_ENCODING);

  HeConfigRequirement bootstrappable = req;
  bootstrappable.bootstrappable = true;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              HeProfile::createForTest(bootstrappable, TTShape({16, 64}), "m", -1, true, false, NONE, "x");
            }),
            "HeProfile.create_for_test: the requirement is bootstrappable but has no bootstrap configuration; give it "
            "one (bootstrapConfig) or clear bootstrappable");
  bootstrappable.bootstrapConfig.emplace();
  bootstrappable.bootstrapConfig->targetChainIndex = 9;
  EXPECT_EQ(
      HeProfile::createForTest(bootstrappable, TTShape({16, 64}), "m", -1, true, false, NONE, "x").getBaseChainIndex(),
      9);

  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              HeProfile::createForTest(req, TTShape({16, 64}), "m", 2, true, false, NONE, "x");
            }),
            "Dimension 2 does not exist for this shape");
  testing::internal::GetCapturedStderr();
}

TEST(HeProfileTest, SettersOfSecurityCircuitAndMultiParty)
{
  HeProfile p = busyProfile();
  p.setNotSecureMockup();
  EXPECT_EQ(p.getContextName(), "Mockup_Mockup");
  EXPECT_EQ(p.getHeConfigRequirement().securityLevel, 0);

  HeProfile q = HeProfile::createForTest(HeConfigRequirement(8192, 3, 40, 20), TTShape({8192}), "m", -1, true, true,
                                         NONE, "SEAL_CKKS");
  q.setNotSecure();
  EXPECT_EQ(q.getHeConfigRequirement().securityLevel, 0);
  EXPECT_EQ(q.getContextName(), "SEAL_CKKS");
  q.setNoCircuitOptimization();
  EXPECT_FALSE(q.getCircuitOptimization());
  MultiPartyConfig mp;
  mp.participantId = 2;
  q.setMultiPartyConfig(mp);
  ASSERT_TRUE(q.getHeConfigRequirement().multiPartyConfig.has_value());
  EXPECT_EQ(q.getHeConfigRequirement().multiPartyConfig->participantId, 2);
}

TEST(HeProfileTest, Printout)
{
  const HeConfigRequirement req = HeConfigRequirement::insecure(1024, 5, 30, 10);
  const HeProfile p =
      HeProfile::createForTest(req, TTShape({32, 32}), "Default", 1, true, true, LAZY_ENCODING, "SEAL_CKKS");
  std::ostringstream out;
  p.debugPrint("", VERBOSITY_REGULAR, out);
  const std::string expectedTail = "HE context name: SEAL_CKKS\n"
                                   "Mode: predict\n"
                                   "Tile layout: ( 32 x 32 )\n"
                                   "Mode name: Default\n"
                                   "Is model encrypted: true\n"
                                   "Using circuit optimization: true\n"
                                   "Circuit scheduling strategy: Default\n"
                                   "Circuit number of CPU workers: Default\n"
                                   "Circuit RAM memory limit: Default\n"
                                   "Circuit number of GPU workers: 0\n"
                                   "Circuit GPU memory limit: Default\n"
                                   "Lazy mode: lazy encoding\n"
                                   "Base chain index: 5\n"
                                   "Use AES inputs: false\n"
                                   "Use generically-packed inputs: false\n"
                                   "Optimal batch size: 32\n"
                                   "Device optimized for: CPU\n"
                                   "Hybrid device utilization: false\n"
                                   "Model measures\n"
                                   "Required bootstrap operations: -1\n";
  EXPECT_EQ(out.str(), "HE profile\n" + req.toString(VERBOSITY_REGULAR) + expectedTail);

  std::ostringstream busy;
  busyProfile().debugPrint("chosen", VERBOSITY_REGULAR, busy);
  const std::string text = busy.str();
  EXPECT_EQ(linesOf(text)[0], "HE profile chosen:");
  for (const char* line : {"Mode: fit\n", "Circuit scheduling strategy: heft\n", "Circuit number of CPU workers: 3\n",
                           "Circuit RAM memory limit: 1099511627776\n", "Circuit number of GPU workers: 2\n",
                           "Circuit GPU memory limit: Default\n", "Lazy mode: lazy loading\nLazy load dir: /tmp/lazy\n",
                           "Optimal batch size: 2\n", "Device optimized for: GPU\n",
                           "Hybrid device utilization: true\n", "Estimated predict CPU time (s): 0.00\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;

  std::ostringstream none;
  p.debugPrint("", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

TEST(HeProfileTest, JsonFileRoundTripAndFileErrors)
{
  const ProfileTempDir dir;
  const std::string path = dir.file("profile.json");
  const HeProfile p = busyProfile();
  p.toJsonFile(path);
  EXPECT_EQ(profileFileContent(path), p.toString());
  HeProfile loaded;
  loaded.fromJsonFile(path);
  EXPECT_EQ(loaded.toString(), p.toString());

  const std::string missing = dir.file("missing.json");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { loaded.fromJsonFile(missing); }),
            "Failed to open file " + missing + ": No such file or directory");

  const std::string garbage = dir.file("garbage.json");
  std::ofstream(garbage) << "not json";
  const std::string error = errorOf<std::runtime_error>([&] { loaded.fromJsonFile(garbage); });
  EXPECT_EQ(error.rfind("Loading HE profile from string failed: ", 0), 0u) << error;
  EXPECT_EQ(loaded.toString(), p.toString());
}

TEST(HeProfileTest, JsonFileIntoAReadOnlyDirectoryThrowsAndLeavesNoFile)
{
  // Nothing may be created in /proc, not even by root (a mode bit would not stop root).
  const std::string path = "/proc/orvane_profile_test.json";
  EXPECT_EQ(errorOf<std::runtime_error>([&] { HeProfile().toJsonFile(path); }).rfind("Failed to open file " + path, 0),
            0u);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(HeProfileTest, JsonFileWriteFailureThrowsAndKeepsTheOldFile)
{
  // Writes used to go unchecked: a full disk left a cut profile behind without an error.
  const ProfileTempDir dir;
  const std::string path = dir.file("profile.json");
  {
    std::ofstream old(path);
    old << "old";
  }
  {
    const ProfileFileSizeLimit limit(64);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { busyProfile().toJsonFile(path); }), "Failed to write file " + path);
  }
  EXPECT_EQ(profileFileContent(path), "old");
  EXPECT_EQ(dir.numEntries(), 1u);
}
