#include "TestHelpers.h"
#include "common/SavedForms.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Crc64.h"
#include "hebase/utils/OrvaneVersion.h"
#include "hebase/utils/Saveable.h"
#include "hebase/utils/SavedFormDigest.h"

#include <gtest/gtest.h>

#include <exception>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace orvane;
using namespace orvane::test;

namespace {

/// TestObj is a saveable with a configurable class name and a small body.
class TestObj : public Saveable
{
public:
  std::string className = "TestObj";
  int contextId = 0;
  std::vector<int> values;
  std::string label;

  TestObj() = default;
  TestObj(std::string name, int ctx) : className(std::move(name)), contextId(ctx) {}

  int getContextId() const override { return contextId; }
  std::string getClassNameImpl() const override { return className; }
  void saveImpl(std::ostream& out) const override
  {
    BinIoUtils::writeDimIntVector(out, values);
    BinIoUtils::writeString(out, label);
  }
  void loadImpl(std::istream& in) override
  {
    values = BinIoUtils::readDimIntVector(in, 100000);
    label = BinIoUtils::readString(in, 10240);
  }
};

const bool registeredWithContext = Saveable::internalRegisterSaveable(
    "TestObj", [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
      auto res = std::make_shared<TestObj>("TestObj", he.id);
      res->loadAfterLoadingHeader(in, header);
      return res;
    });

const bool registeredNoContext =
    Saveable::internalRegisterSaveableNoContext("TestObjNoCtx", [](const SaveableHeader& header, std::istream& in) {
      auto res = std::make_shared<TestObj>("TestObjNoCtx", header.contextId);
      res->loadAfterLoadingHeader(in, header);
      return res;
    });

std::string headerBytes(uint32_t magic, uint32_t version, const std::string& name, int ctx)
{
  std::ostringstream out;
  BinIoUtils::writeUint32(out, magic);
  BinIoUtils::writeUint32(out, version);
  BinIoUtils::writeString(out, name);
  BinIoUtils::writeInt32(out, ctx);
  return out.str();
}

TEST(SaveableHeader, GoldenBytesOfAnEmptyBody)
{
  class Empty : public TestObj
  {
  public:
    Empty() : TestObj("CTile", 7) {}
    void saveImpl(std::ostream&) const override {}
  } obj;
  std::ostringstream out;
  // The header is the content of one checked form: magic "ORVC", one block of 22 bytes, the end
  // mark and the 8-byte check value.
  EXPECT_EQ(obj.save(out), 4 + 4 + 22 + 4 + 8);
  EXPECT_EQ(toHex(out.str().substr(0, 8)), "4f525643"
                                           "16000000");
  EXPECT_EQ(toHex(savedContent(out.str())), "4e56524f"
                                            "00040501"
                                            "06000000"
                                            "4354696c6500"
                                            "07000000");
}

TEST(Saveable, SaveAndLoadRoundTripWithEqualByteCounts)
{
  TestObj src("TestObj", 3);
  src.values = {1, -2, 3};
  src.label = "hello";
  std::stringstream s;
  const std::streamoff written = src.save(s);
  TestObj dst("TestObj", 3);
  EXPECT_EQ(dst.load(s), written);
  EXPECT_EQ(dst.values, src.values);
  EXPECT_EQ(dst.label, "hello");
}

TEST(Saveable, FileRoundTripAndTruncatedFile)
{
  TempDir dir;
  TestObj src("TestObj", 1);
  src.values = {4, 5};
  const std::streamoff written = src.saveToFile(dir / "obj.bin");
  TestObj dst("TestObj", 1);
  EXPECT_EQ(dst.loadFromFile(dir / "obj.bin"), written);
  EXPECT_EQ(dst.values, src.values);

  std::filesystem::resize_file(dir / "obj.bin", written - 3);
  TestObj cut("TestObj", 1);
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { cut.loadFromFile(dir / "obj.bin"); }),
            dir / "obj.bin" + ": the file ends after " + std::to_string(written - 3) +
                " bytes, where reading needs at least " + std::to_string(written) +
                ": it is cut short; give the whole file, an undamaged copy of the one written");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { cut.loadFromFile(dir / "missing.bin"); }),
            "Failed to open file " + (dir / "missing.bin") + ": No such file or directory");
}

// A saved object cut short, in a file or in a buffer. Before, the file's loaders failed with the
// stream's "basic_ios::clear: iostream error", naming neither the file nor the cause.
struct TruncationCase
{
  const char* name;
  int keep;          // bytes kept; negative: counted from the end
  const char* after; // what the file's message says after "<path>: "
};

class SavedFileTruncation : public testing::TestWithParam<TruncationCase>
{};

// The file's loaders of saved objects, each given the path.
const std::vector<std::pair<const char*, std::function<void(const std::string&)>>>& savedFileLoaders()
{
  static const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> loaders = {
      {"member", [](const std::string& p) { TestObj("TestObj", 1).loadFromFile(p); }},
      {"withContext",
       [](const std::string& p) {
         HeContext he;
         he.id = 1;
         Saveable::loadFromFile(he, p);
       }},
  };
  return loaders;
}

TEST_P(SavedFileTruncation, RefusedNamingTheFileAndTheSizes)
{
  const TruncationCase& c = GetParam();
  TempDir dir;
  TestObj src("TestObj", 1);
  src.values = {4, 5, 6};
  src.label = "a label";
  std::ostringstream saved;
  const auto full = static_cast<int>(src.save(saved));
  const int keep = c.keep >= 0 ? c.keep : full + c.keep;
  const std::string bytes = saved.str().substr(0, keep);
  const std::string path = dir / "cut.bin";
  std::ofstream(path, std::ios::binary) << bytes;
  for (const auto& [name, load] : savedFileLoaders()) {
    const std::string text = thrownMessage<std::runtime_error>([&] { load(path); });
    EXPECT_EQ(text.rfind(path + ": " + c.after, 0), 0u) << name << ": " << text;
    if (keep > 0) {
      // The file ends before the read that needed more.
      const std::string needs = "where reading needs at least ";
      ASSERT_NE(text.find(needs), std::string::npos) << name << ": " << text;
      const int wanted = std::stoi(text.substr(text.find(needs) + needs.size()));
      EXPECT_GT(wanted, keep) << name;
      EXPECT_LE(wanted, full) << name;
    }
  }
  // The same bytes from a buffer say the form is cut short.
  std::istringstream in(bytes);
  const std::string fromBuffer = errorText([&] { TestObj("TestObj", 1).load(in); });
  EXPECT_TRUE(fromBuffer == "TestObj: the saved form is empty: it holds no bytes. Give the bytes that save_to_buffer "
                            "returned, or the file that save_to_file wrote." ||
              fromBuffer ==
                  "TestObj: the saved form is truncated or damaged (it ends before its check value). Give the "
                  "bytes that save_to_buffer or save_to_file wrote, unchanged (an undamaged copy).")
      << fromBuffer;
}

INSTANTIATE_TEST_SUITE_P(Cuts, SavedFileTruncation,
                         testing::Values(TruncationCase{"empty", 0, "the file is empty"},
                                         TruncationCase{"headerOnly", 24, "the file ends after 24 bytes"},
                                         TruncationCase{"middle", 30, "the file ends after 30 bytes"},
                                         TruncationCase{"oneByteShort", -1, "the file ends after "}),
                         [](const testing::TestParamInfo<TruncationCase>& info) {
                           return std::string(info.param.name);
                         });

// A failure of a file's loader that is not the file's end names the file too, keeping its kind.
TEST(Saveable, FileLoadFailuresNameTheFile)
{
  TempDir dir;
  const std::string path = dir / "other.bin";
  TestObj("TestObj", 2).saveToFile(path);
  const std::string text = thrownMessage<std::runtime_error>([&] { TestObj("TestObj", 1).loadFromFile(path); });
  EXPECT_EQ(text.rfind(path + ": loading failed due to mismatching contexts.", 0), 0u) << text;
  // The original failure is nested.
  try {
    TestObj("TestObj", 1).loadFromFile(path);
  } catch (const std::runtime_error& e) {
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "nothing nested";
    } catch (const std::runtime_error& cause) {
      EXPECT_EQ(std::string(cause.what()).rfind("loading failed due to mismatching contexts.", 0), 0u);
    }
  }
}

// ThrowingBuf is a stream buffer that fails to allocate once it holds limit bytes, as a string
// stream that cannot grow does.
class ThrowingBuf : public std::stringbuf
{
public:
  explicit ThrowingBuf(std::size_t limit) : limit(limit) {}

protected:
  int_type overflow(int_type c) override
  {
    if (str().size() >= limit)
      throw std::bad_alloc();
    return std::stringbuf::overflow(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override
  {
    if (str().size() + static_cast<std::size_t>(n) > limit)
      throw std::bad_alloc();
    return std::stringbuf::xsputn(s, n);
  }

private:
  std::size_t limit;
};

// Outer saves an inner object in its body, as a tensor saves its tiles.
class Outer : public TestObj
{
public:
  Outer() : TestObj("Outer", 0) {}
  TestObj inner{"TestObj", 0};
  void saveImpl(std::ostream& out) const override
  {
    TestObj::saveImpl(out);
    inner.save(out);
  }
};

// Running out of memory while saving says so, naming the object saved, whether the stream's
// buffer (which a stream without exceptions turns into a bad state: before, "failed to write
// serialised object" or nothing at all) or the body ran out; the stream keeps its exception mask.
TEST(Saveable, OutOfMemoryWhileSavingSaysSo)
{
  Outer obj;
  obj.inner.values.assign(1000, 7);
  for (const std::size_t limit : {std::size_t(0), std::size_t(40), std::size_t(200)}) {
    ThrowingBuf buf(limit);
    std::ostream out(&buf);
    try {
      obj.save(out);
      ADD_FAILURE() << "no exception at limit " << limit;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Outer: out of memory while saving; what was written is incomplete");
      EXPECT_THROW(std::rethrow_if_nested(e), std::bad_alloc);
    }
    EXPECT_EQ(out.exceptions(), std::ios_base::goodbit);
  }
  class Hungry : public TestObj
  {
  public:
    void saveImpl(std::ostream&) const override { throw std::bad_alloc(); }
  } hungry;
  std::ostringstream out;
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { hungry.save(out); }),
            "TestObj: out of memory while saving; what was written is incomplete");
  // Another failure passes unchanged.
  class Failing : public TestObj
  {
  public:
    void saveImpl(std::ostream&) const override { throw std::invalid_argument("refused"); }
  } failing;
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { failing.save(out); }), "refused");
}

// The digest of saved forms is the check of each whole form without its last eight bytes, taken
// as they are written in blocks (forms below, at and across the block's 64 KiB, one after another),
// and running out of memory while saving is only that: before, a model's digest buffered each whole
// form (as large as its coefficients) and reported a failed save of an internal class.
TEST(SavedFormDigest, ChecksEachFormWithoutItsCheckValueAndRunsOutOfMemoryAsSuch)
{
  for (const std::vector<std::size_t>& sizes :
       std::vector<std::vector<std::size_t>>{{0}, {3, 5}, {16381}, {16382, 16383, 40000}, {100000, 1}}) {
    std::vector<TestObj> objects(sizes.size());
    std::vector<const Saveable*> forms;
    Crc64 reference;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      for (std::size_t v = 0; v < sizes[i]; ++v)
        objects[i].values.push_back(static_cast<int>(v * 2654435761u + i));
      forms.push_back(&objects[i]);
      std::ostringstream out;
      objects[i].save(out);
      const std::string bytes = out.str();
      reference.update(std::as_bytes(std::span<const char>(bytes.data(), bytes.size() - sizeof(uint64_t))));
    }
    EXPECT_EQ(digestSavedForms(forms), reference.value()) << sizes.size() << " forms, first of " << sizes[0];
  }
  class Hungry : public TestObj
  {
  public:
    void saveImpl(std::ostream&) const override { throw std::bad_alloc(); }
  } hungry;
  const std::vector<const Saveable*> forms{&hungry};
  EXPECT_THROW(digestSavedForms(forms), std::bad_alloc);
}

struct HeaderCase
{
  const char* name;
  std::string bytes;
  const char* message;
};

class HeaderErrors : public testing::TestWithParam<HeaderCase>
{};

// A refused header says everything in its exception and prints nothing (the explanation used to
// go to standard error, the exception holding its first line only).
TEST_P(HeaderErrors, ExplainedInTheExceptionAlone)
{
  // The header's own checks, on a form whose check value holds.
  std::istringstream in(sealedForm(GetParam().bytes + std::string(16, '\0')));
  TestObj obj("TestObj", 3);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const std::string msg = thrownMessage<std::runtime_error>([&] { obj.load(in); });
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(msg, GetParam().message);
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Saveable, HeaderErrors,
    testing::Values(
        HeaderCase{"Magic", std::string(8, '\0'),
                   "Input file is corrupt, or not an Orvane file. First 4 bytes are 00 00 00 00. Orvane saved objects "
                   "start with 4e 56 52 4f. Give the bytes that save_to_buffer or save_to_file wrote, unchanged (an "
                   "undamaged copy)."},
        HeaderCase{"OlderVersion", headerBytes(0x4F52564E, 0x01050300, "TestObj", 3),
                   "Failed loading object from file: unsupported version. Input file version: orvane 1.5.3.0. "
                   "Current version: orvane 1.5.4.0. The header is damaged, or the object was saved by another "
                   "release: save it again with this release."},
        HeaderCase{"MajorVersion", headerBytes(0x4F52564E, 0x02050400, "TestObj", 3),
                   "Failed loading object from file: unsupported version. Input file version: orvane 2.5.4.0. "
                   "Current version: orvane 1.5.4.0. The header is damaged, or the object was saved by another "
                   "release: save it again with this release."},
        HeaderCase{
            "ClassName", headerBytes(0x4F52564E, 0x01050400, "Other", 3),
            "Buffer holds a saved object of type Other, not an object of type TestObj: load it with the class or "
            "loader that saved it."},
        HeaderCase{"Context", headerBytes(0x4F52564E, 0x01050400, "TestObj", 9),
                   "loading failed due to mismatching contexts. The input file belongs to context with id 9, while "
                   "the context in memory has id 3. Load it into the context it was saved from, or one loaded from "
                   "that context's saved form."},
        // A table field's form has no header: its count of tiles (here 2), then the first tile's
        // header. It read as a header of magic 02 00 00 00 ("not an Orvane file").
        HeaderCase{"FieldForm", headerBytes(2, 0, "", 0).substr(0, 8) + headerBytes(0x4F52564E, 0x01050400, "CTile", 3),
                   "Buffer holds a saved field of a table (Field), which this loader does not read: load it into a "
                   "new Field object with its load_from_file(file_name), or load_from_buffer(buffer) for the bytes "
                   "that save_to_buffer wrote."},
        HeaderCase{"LongClassName", headerBytes(0x4F52564E, 0x01050400, std::string(100, 'a'), 3),
                   "Input stream is corrupt. A text field claims 101 bytes where the expected maximum at current "
                   "position is 100. The saved data is damaged: give an undamaged copy."}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

TEST(Saveable, PlaintextTilesLoadIntoAnyContext)
{
  TestObj src("PTile", 1);
  src.values = {9};
  std::stringstream s;
  src.save(s);
  TestObj dst("PTile", 2);
  EXPECT_NO_THROW(dst.load(s));
  EXPECT_EQ(dst.values, src.values);
}

TEST(Saveable, PolymorphicLoadThroughTheRegistries)
{
  ASSERT_TRUE(registeredWithContext && registeredNoContext);
  HeContext he;
  he.id = 5;
  TestObj src("TestObj", 5);
  src.values = {1, 2};
  std::stringstream s;
  src.save(s);
  auto loaded = std::dynamic_pointer_cast<TestObj>(Saveable::load(he, s));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->values, src.values);

  TestObj free("TestObjNoCtx", 11);
  free.label = "x";
  std::stringstream s2;
  free.save(s2);
  auto loaded2 = std::dynamic_pointer_cast<TestObj>(Saveable::loadWithoutContext(s2));
  ASSERT_TRUE(loaded2);
  EXPECT_EQ(loaded2->label, "x");
}

// What a loader does not read is named as the user knows it and in what it was given: a buffer's
// refusal said "File contains", and a secret key "secret key (SECRETKEY)".
TEST(Saveable, RegistryErrors)
{
  HeContext he;
  const std::string bytes = sealedForm(headerBytes(0x4F52564E, 0x01050400, "Nobody", 0));
  std::istringstream a(bytes), b(bytes);
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { Saveable::load(he, a); }),
            "Buffer contains unrecognized saved object Nobody: no loader of this library reads it; give the bytes "
            "that save_to_buffer or save_to_file wrote, unchanged");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { Saveable::loadWithoutContext(b); }),
            "Buffer contains unrecognized saved object Nobody: no loader of this library reads it without a context; "
            "give the bytes that save_to_buffer or save_to_file wrote, unchanged");
  TempDir dir;
  std::ofstream(dir / "nobody.bin", std::ios::binary) << bytes;
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { Saveable::loadFromFile(he, dir / "nobody.bin"); }),
            dir / "nobody.bin" +
                ": File contains unrecognized saved object Nobody: no loader of this library reads it; give the bytes "
                "that save_to_buffer or save_to_file wrote, unchanged");
  // A context or a secret key, which their own loaders read, is named with that loader.
  const struct
  {
    std::string className;
    std::string message;
  } own[] = {
      {"HeContext", "holds a saved HE context, which this loader does not read: load the context with "
                    "load_he_context_from_file(file_name), or load_he_context(buffer) for the bytes that "
                    "save_to_buffer wrote."},
      {"SECRETKEY", "holds a saved secret key, which this loader does not read: load it into its context with "
                    "he.load_secret_key_from_file(file_name), or he.load_secret_key(buffer) for the bytes that "
                    "save_secret_key wrote."},
  };
  for (const auto& row : own) {
    const std::string saved = sealedForm(headerBytes(0x4F52564E, 0x01050400, row.className, 0));
    std::istringstream withContext(saved), withoutContext(saved);
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { Saveable::load(he, withContext); }), "Buffer " + row.message);
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { Saveable::loadWithoutContext(withoutContext); }),
              "Buffer " + row.message);
    std::ofstream(dir / "own.bin", std::ios::binary) << saved;
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { Saveable::loadFromFile(he, dir / "own.bin"); }),
              dir / "own.bin" + ": File " + row.message);
  }

  auto noop = [](const HeContext&, const SaveableHeader&, std::istream&) { return std::shared_ptr<Saveable>(); };
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { Saveable::internalRegisterSaveable("TestObj", noop); }),
            "Duplicate load function of object TestObj");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] {
              Saveable::internalRegisterSaveableNoContext(
                  "TestObjNoCtx", [](const SaveableHeader&, std::istream&) { return std::shared_ptr<Saveable>(); });
            }),
            "Duplicate load function of object TestObjNoCtx");
  // The first registration stays.
  EXPECT_TRUE(getRegisteredSaveableMap().at("TestObj"));
}

TEST(OrvaneVersion, PackingPrintingAndNumericOrder)
{
  const OrvaneVersion v(0x01050400u);
  EXPECT_EQ(v, OrvaneVersion(1, 5, 4, 0));
  EXPECT_EQ(v, ORVANE_CURRENT_VERSION);
  EXPECT_EQ(v.getPacked(), 0x01050400u);
  EXPECT_EQ(v.getVersionStr(), "1.5.4.0");
  EXPECT_EQ(v.toString(), "orvane 1.5.4.0");
  EXPECT_LT(OrvaneVersion(1, 5, 4, 0), OrvaneVersion(1, 5, 10, 0));
  EXPECT_GT(OrvaneVersion(2, 0, 0, 0), OrvaneVersion(1, 255, 255, 255));
  EXPECT_LE(v, v);
  EXPECT_GE(v, v);
  EXPECT_FALSE(v < v);
  EXPECT_EQ(OrvaneVersion(256 + 3, 0, 0, 0).major, 3); // kept in 8 bits
}

TEST(SaveableHeader, VersionSupportAndFieldsRoundTrip)
{
  const SaveableHeader h("Abc", -4);
  EXPECT_TRUE(h.isVersionSupported());
  std::stringstream s;
  h.save(s);
  EXPECT_EQ(s.str().size(), 17u + 3u);
  const SaveableHeader r(s);
  EXPECT_EQ(r.className, "Abc");
  EXPECT_EQ(r.contextId, -4);
  EXPECT_EQ(r.version, 0x01050400u);
}

} // namespace
