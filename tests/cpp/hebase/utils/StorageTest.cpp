/*
 * Runs the storage layer against real directories and in-memory streams: FileStorage as a
 * directory of named buffer files, Buffer as the handle that is opened, used and closed, and
 * Saveable as the object that is either saved whole or attached to a storage. The small Stored
 * type carries data through these paths, and registering its loader lets a storage rebuild it from
 * a file. The disk tests each work in their own TempDir. Many expectations compare exact message
 * text, so rewording an error in the library breaks them.
 */
#include "TestHelpers.h"
#include "common/SavedForms.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileStorage.h"
#include "hebase/utils/Saveable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace orvane;
using namespace orvane::test;
namespace fsys = std::filesystem;

namespace {

/// Stored keeps its metadata (a count) in "metadata" and its items in buffers "item<i>".
class Stored : public Saveable
{
public:
  // Has to agree between the saving and the loading side: attaching an object with 3 to a storage
  // flushed with 2 throws.
  int contextId = 0;
  bool storable = true;
  std::vector<std::string> items;

  int getContextId() const override { return contextId; }
  std::string getClassNameImpl() const override { return "Stored"; }
  bool allowsStorage() const override { return storable; }
  // Only the count goes into the metadata; the texts travel through writeItem and readItem.
  void saveMetadata(std::ostream& out) const override { BinIoUtils::writeInt32(out, (int)items.size()); }
  // Restores the length alone: a stored count of 2 leaves two empty strings in items, and the
  // texts stay in their buffers. The count is read with the bounds 0 and 1000 before it reaches
  // resize.
  void loadMetadata(std::istream& in) override { items.resize(BinIoUtils::readInt32Checked(in, 0, 1000)); }
  // Saving whole puts all texts into one stream, so this path needs no item buffers.
  void saveImpl(std::ostream& out) const override { BinIoUtils::writeStringVector(out, items); }
  void loadImpl(std::istream& in) override { items = BinIoUtils::readStringVector(in, 1000, 1024); }

  // Needs an attached output storage. The text goes straight to the buffer and items is left as it
  // was, so the caller sets the number of items separately.
  void writeItem(int i, const std::string& val)
  {
    auto buf = getOutputStorage()->openForWrite("item" + std::to_string(i));
    BinIoUtils::writeString(buf->out(), val);
    // Completes the buffer. One that is dropped without close is later refused as an empty saved
    // form.
    buf->close();
  }
  // Needs an attached input storage and builds the same buffer name as writeItem. The buffer is
  // closed by its destructor on return.
  std::string readItem(int i)
  {
    auto buf = getInputStorage()->openForRead("item" + std::to_string(i));
    return BinIoUtils::readString(buf->in(), 1024);
  }
};

// The initializer runs the registration during static initialization, before a test can load by
// class name. The name must equal what getClassNameImpl returns. Tests that rely on it assert this
// flag first.
const bool registered =
    Saveable::internalRegisterSaveable("Stored", [](const HeContext& he, const SaveableHeader& h, std::istream& in) {
      auto res = std::make_shared<Stored>();
      // Set before the load, so the object already bears the id of the given context when the
      // header is handled.
      res->contextId = he.id;
      res->loadAfterLoadingHeader(in, h);
      return res;
    });

// Reads bytes unchanged. A file that cannot be opened gives "", so comparing with a non-empty text
// also proves that the file exists.
std::string readFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file is closed on return. Existing content is replaced.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(FileStorage, SaveAndLoadWholeObject)
{
  ASSERT_TRUE(registered);
  TempDir dir;
  auto storage = std::make_shared<FileStorage>(dir / "st", true);
  Stored src;
  src.contextId = 4;
  src.items = {"a", "bc"};
  storage->save(src, "a");
  HeContext he;
  he.id = 4;
  // Loads through a second FileStorage, opened without the create flag, so the result comes from
  // the disk and not from state in the writer. The cast gives null if another type was built.
  auto loaded = std::dynamic_pointer_cast<Stored>(FileStorage(dir / "st").load(he, "a"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->items, src.items);

  // A buffer file cut short names the file and its size (before: "basic_ios::clear: iostream error").
  const std::string file = dir / "st/a";
  fsys::resize_file(file, fsys::file_size(file) - 1);
  const std::string text = errorText([&] { FileStorage(dir / "st").load(he, "a"); });
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the message is free. file_size is asked after the cut, so the expected number is the shortened
  // size.
  EXPECT_EQ(text.rfind(file + ": the file ends after " + std::to_string(fsys::file_size(file)) + " bytes", 0), 0u)
      << text;
}

// Every buffer is one checked form: a damaged byte anywhere in it is refused naming the file,
// and a buffer whose writing failed (not closed) is refused too.
TEST(FileStorage, DamagedBuffersAreRefusedNamingTheFile)
{
  ASSERT_TRUE(registered);
  TempDir dir;
  auto storage = std::make_shared<FileStorage>(dir / "st", true);
  Stored src;
  src.contextId = 4;
  src.items = {"a", "bc"};
  storage->save(src, "a");
  HeContext he;
  he.id = 4;
  const std::string file = dir / "st/a";
  const std::string saved = readFile(file);
  for (std::size_t i = 0; i < saved.size(); ++i) {
    std::string damaged = saved;
    // Flipping one bit guarantees a changed byte whatever its value: 0x61 becomes 0x71, and 0x71
    // would become 0x61.
    damaged[i] = static_cast<char>(damaged[i] ^ 0x10);
    fsys::remove(file);
    writeFile(file, damaged);
    const std::string text = errorText([&] { storage->load(he, "a"); });
    EXPECT_EQ(text.rfind(file + ": ", 0), 0u) << i << ": " << text;
  }
  {
    auto buf = storage->openForWrite("unfinished");
    buf->out() << "part";
  } // not closed: the writer failed, and what it wrote never became a form
  EXPECT_EQ(errorText([&] { storage->openForRead("unfinished")->in(); }),
            dir / "st/unfinished" + ": the saved form is empty: it holds no bytes. Give the bytes that "
                                    "save_to_buffer returned, or the file that save_to_file wrote.");
}

TEST(FileStorage, BufferNameAndOverwriteRefusals)
{
  TempDir dir;
  FileStorage storage(dir / "st", true);
  const std::string sepMsg = ": FileStorage currently doesn't support buffer names with path seperators, slashes or "
                             "backslashes.";
  // Both kinds of slash are refused on every platform, for writing and for reading, with the same
  // text.
  for (const std::string name : {"a/b", "a\\b", "../x"}) {
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { storage.openForWrite(name); }),
              "Illegal buffer name: " + name + sepMsg);
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { storage.openForRead(name); }),
              "Illegal buffer name: " + name + sepMsg);
  }
  // From inside "st", the name "../x" would land here, so this shows that nothing was written
  // outside the storage.
  EXPECT_FALSE(fsys::exists(dir / "x"));

  auto buf = storage.openForWrite("b");
  buf->out() << "first";
  buf->close();
  // The refusal comes from opening, before a byte can be written, and holds even though the first
  // writer has closed.
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { storage.openForWrite("b"); }),
            "FileStorage at path " + (dir / "st/b") + " trying to write to file b but file already exists.");
  EXPECT_EQ(savedContent(readFile(dir / "st/b")), "first"); // one checked form
  // A well-formed name without a file is a runtime_error, whereas an illegal name is an
  // invalid_argument; callers can tell them apart by type.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { storage.openForRead("missing"); }),
            "FileStorage at path " + (dir / "st/missing") + " failed to open file missing for reading.");

  auto in = storage.openForRead("b");
  char tmp[10];
  // "first" has 5 bytes and 10 are asked for. The stream throws instead of leaving a short read
  // for the caller to notice.
  EXPECT_THROW(in->in().read(tmp, 10), std::ios_base::failure); // reading past the end
}

TEST(FileStorage, CreateFlag)
{
  TempDir dir;
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { FileStorage(dir / "none", false); }),
            "Cannot open FileStorage with path " + (dir / "none") +
                ": path doesn't exist. Create it or turn on the 'create' flag.");
  {
    FileStorage storage(dir / "st", true);
    // Closing without writing still creates the file, which gives the next open something to
    // empty.
    storage.openForWrite("old")->close();
  }
  FileStorage again(dir / "st", true); // a storage directory is emptied
  EXPECT_FALSE(fsys::exists(dir / "st/old"));
  EXPECT_TRUE(fsys::exists(dir / "st/.orvane_file_storage"));
  EXPECT_NO_THROW(FileStorage(dir / "st", false));
  // The name rule: 3 or more characters after the first '/', a ValueError in Python.
  for (const char* shortPath : {"./ab", "fs"})
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { FileStorage(shortPath, true); }),
              std::string("Cannot create a clean directory ") + shortPath +
                  " with 2 characters, name must contain "
                  "at least 3 characters: give a path with 3 or more characters after its first '/' (in all, when "
                  "it has none)");
}

// The create flag never deletes a path that a FileStorage did not make.
TEST(FileStorage, CreateRefusesToWipeForeignPaths)
{
  TempDir dir;
  fsys::create_directory(dir / "foreign");
  writeFile(dir / "foreign/keep.txt", "precious");
  fsys::create_directory(dir / "marked");
  // The marker file alone does not make a directory eligible: this one carries it but also holds a
  // subdirectory, and is still refused.
  writeFile(dir / "marked/.orvane_file_storage", "");
  fsys::create_directory(dir / "marked/sub");
  writeFile(dir / "plain", "file");
  fsys::create_directory(dir / "target");
  // The target is empty, and an empty directory would be adopted, so the refusal below is due to
  // the link itself.
  fsys::create_directory_symlink(dir / "target", dir / "link");

  for (const std::string& path : {dir / "foreign", dir / "marked", dir / "plain", dir / "link"}) {
    const std::string msg = thrownMessage<std::invalid_argument>([&] { FileStorage(path, true); });
    EXPECT_EQ(msg.rfind("Cannot create FileStorage with path " + path + ": path exists", 0), 0u) << path;
  }
  // The contents must survive each refusal, which means the checks have to finish before anything
  // is deleted.
  EXPECT_EQ(readFile(dir / "foreign/keep.txt"), "precious");
  EXPECT_TRUE(fsys::exists(dir / "marked/sub"));
  EXPECT_EQ(readFile(dir / "plain"), "file");

  fsys::create_directory(dir / "empty"); // an empty directory is adopted
  EXPECT_NO_THROW(FileStorage(dir / "empty", true));
  // The marker's own name cannot be opened for writing as a buffer, so callers cannot replace the
  // marker.
  EXPECT_THROW(FileStorage(dir / "empty").openForWrite(".orvane_file_storage"), std::invalid_argument);
}

// The root path is resolved once and checked alike in every spelling; buffers never go
// through links; a written buffer appears only when complete.
struct RootCase
{
  // Becomes part of the test name, so it may hold only letters, digits and underscores.
  const char* name;
  std::string suffix; // appended to the path of the directory
  bool viaLink;       // the path goes through a symbolic link to the directory
  // False for exactly the rows that go through the link; the suffix makes no difference.
  bool createAccepted;
};

class FileStorageRoots : public ::testing::TestWithParam<RootCase>
{};

TEST_P(FileStorageRoots, EverySpellingOfOneDirectoryIsTreatedAlike)
{
  const RootCase& c = GetParam();
  TempDir dir;
  {
    FileStorage made(dir / "st", true);
    // The buffer "old" acts as a witness: whether it still exists later tells if the directory was
    // emptied.
    made.openForWrite("old")->close();
  }
  fsys::create_directory_symlink(dir / "st", dir / "link");
  // TempDir's operator/ returns a string, so the suffix is appended as plain text and not
  // normalized: "st" with "/." stays "st/.". The parentheses make it apply to both choices.
  const std::string root = (c.viaLink ? dir / "link" : dir / "st") + c.suffix;

  // Opening follows the link whatever the spelling, and sees the same buffers.
  FileStorage opened(root, false);
  EXPECT_NO_THROW(opened.openForRead("old")->close());

  if (c.createAccepted) {
    EXPECT_NO_THROW(FileStorage(root, true));
    EXPECT_FALSE(fsys::exists(dir / "st/old")); // emptied, and the directory is still there
    EXPECT_TRUE(fsys::exists(dir / "st/.orvane_file_storage"));
  } else {
    // Never emptied through a link, with or without a trailing "/".
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] {
                // The message repeats the root as the caller spelled it, suffix included, not the
                // resolved path.
                FileStorage(root, true);
              }).rfind("Cannot create FileStorage with path " + root + ": path exists", 0),
              0u);
    EXPECT_TRUE(fsys::exists(dir / "st/old"));
  }
}

INSTANTIATE_TEST_SUITE_P(Spellings, FileStorageRoots,
                         ::testing::Values(RootCase{"plain", "", false, true},
                                           RootCase{"trailingSlash", "/", false, true},
                                           RootCase{"trailingDot", "/.", false, true},
                                           RootCase{"trailingSlashDot", "/./", false, true},
                                           RootCase{"link", "", true, false}, RootCase{"linkSlash", "/", true, false},
                                           RootCase{"linkDot", "/.", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FileStorage, BuffersNeverGoThroughLinksOrNulNames)
{
  TempDir dir;
  FileStorage storage(dir / "st", true);
  writeFile(dir / "outside", "secret");
  fsys::create_symlink(dir / "outside", dir / "st/link");
  // A link gets the same message as a missing file, although its target exists and is readable.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { storage.openForRead("link"); }),
            "FileStorage at path " + (dir / "st/link") + " failed to open file link for reading.");
  EXPECT_THROW(storage.openForWrite("link"), std::invalid_argument); // exists: never overwritten
  EXPECT_EQ(readFile(dir / "outside"), "secret");

  // Joined from pieces because a string built from the literal "a\0b" would end at the NUL.
  const std::string nul = std::string("a") + '\0' + "b";
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { storage.openForWrite(nul); }),
            "Illegal buffer name: the name contains a NUL character.");
  EXPECT_THROW(storage.openForRead(nul), std::invalid_argument);
  // A file call taking a C string would stop at the NUL and create "a"; this shows that none did.
  EXPECT_FALSE(fsys::exists(dir / "st/a"));
  EXPECT_THROW(FileStorage(dir / "st" + nul, false), std::invalid_argument);
}

TEST(FileStorage, BufferAppearsOnlyWhenComplete)
{
  ASSERT_TRUE(registered);
  TempDir dir;
  auto storage = std::make_shared<FileStorage>(dir / "st", true);
  {
    auto buf = storage->openForWrite("b");
    buf->out() << "part";
    EXPECT_FALSE(fsys::exists(dir / "st/b")); // not yet closed
    buf->close();
  }
  EXPECT_EQ(savedContent(readFile(dir / "st/b")), "part");

  // A save that fails part-way leaves no buffer of that name (and no temporary file).
  class Failing : public Stored
  {
  public:
    // Writes before it throws, so the failure strikes when the buffer already holds data.
    void saveImpl(std::ostream& out) const override
    {
      out << "half";
      throw std::runtime_error("save failed");
    }
  };
  Failing bad;
  // The exception of saveImpl reaches the caller with its text unchanged.
  EXPECT_EQ(errorText([&] { storage->save(bad, "c"); }), "save failed");
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(dir / "st"))
    names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before comparing. Listing the
  // whole directory also catches a leftover temporary file under any name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".orvane_file_storage", "b"}));
}

TEST(Buffer, ModesAndSingleClose)
{
  // Hands out buffers over in-memory streams and counts the close notifications, so Buffer is
  // tested without a disk.
  class CountingStorage : public Storage
  {
  public:
    int closes = 0;
    std::unique_ptr<Buffer> openForRead(const std::string& name) override
    {
      // The pointer type, istream here and ostream in openForWrite, selects the Buffer constructor
      // and with it the mode.
      return std::make_unique<Buffer>(*this, name, std::shared_ptr<std::istream>(new std::istringstream("x")));
    }
    std::unique_ptr<Buffer> openForWrite(const std::string& name) override
    {
      return std::make_unique<Buffer>(*this, name, std::shared_ptr<std::ostream>(new std::ostringstream()));
    }
    void onBufferClose(Buffer&) override { ++closes; }
  } storage;

  auto w = storage.openForWrite("w");
  EXPECT_NE(thrownMessage<assert_error>([&] { w->in(); }).find("Assertion failed: mode == OPEN_IN"), std::string::npos);
  w->close();
  // A second close is allowed and must not notify the storage again, so the count stays 1.
  w->close();
  EXPECT_EQ(storage.closes, 1);
  EXPECT_EQ(w->getMode(), Buffer::CLOSED);
  EXPECT_THROW(w->out(), assert_error);
  {
    auto r = storage.openForRead("r");
    EXPECT_NE(thrownMessage<assert_error>([&] { r->out(); }).find("Assertion failed: mode == OPEN_OUT"),
              std::string::npos);
  } // the destructor closes
  // One close came from w and one from the destructor of r; w is still alive here but already
  // closed, so it will not add a third.
  EXPECT_EQ(storage.closes, 2);
}

TEST(Saveable, StorageAttachmentLifecycle)
{
  TempDir dir;
  auto out = std::make_shared<FileStorage>(dir / "st", true);
  Stored src;
  src.contextId = 2;
  // Two empty strings give the metadata a count of 2. The real texts go only into the buffers, so
  // "one" below can come from nowhere else.
  src.items = {"", ""};
  src.attachOutputStorage(out);
  EXPECT_TRUE(src.isOutputStorageAttached());
  EXPECT_FALSE(src.isInputStorageAttached());
  src.writeItem(0, "zero");
  src.writeItem(1, "one");
  // Writes the "metadata" buffer that attachInputStorage reads on the other side, so it must run
  // before dst is attached.
  src.flushToStorage();
  EXPECT_THROW(src.flushToStorage(), std::invalid_argument); // "metadata" is never overwritten
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] {
              std::ostringstream s;
              src.save(s);
            }),
            "Cannot save an object that is attached to a Storage object. Flush to storage instead.");
  EXPECT_NE(
      thrownMessage<assert_error>([&] { src.getInputStorage(); }).find("Assertion failed: isInputStorageAttached()"),
      std::string::npos);
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { src.attachOutputStorage(out); }),
            "This object is already attached to a Storage object");

  Stored dst;
  dst.contextId = 2;
  dst.attachInputStorage(std::make_shared<FileStorage>(dir / "st"));
  EXPECT_TRUE(dst.isInputStorageAttached());
  // Attaching has already loaded the metadata; no separate load call is needed, and the one tried
  // below is refused.
  EXPECT_EQ(dst.items.size(), 2u);
  EXPECT_EQ(dst.readItem(1), "one");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { dst.attachInputStorage(out); }),
            "This object is already attached to a storage");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { dst.flushToStorage(); }),
            "This object is not attached to a Storage object, cannot flush. Save the object instead.");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] {
              std::istringstream s;
              dst.load(s);
            }),
            "Cannot load an object that is attached to a Storage object. Loading will be done automatically.");

  Stored wrongContext; // a failed attachment leaves the object unattached
  wrongContext.contextId = 3;
  // Keeps what the failing attachment may print out of the test log. The capture must be ended by
  // GetCapturedStderr, since googletest allows one stderr capture at a time; the text itself is
  // not checked.
  testing::internal::CaptureStderr();
  EXPECT_THROW(wrongContext.attachInputStorage(std::make_shared<FileStorage>(dir / "st")), std::runtime_error);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(wrongContext.isInputStorageAttached());
}

TEST(Saveable, AttachmentRefusals)
{
  TempDir dir;
  auto storage = std::make_shared<FileStorage>(dir / "st", true);
  Stored plain;
  plain.storable = false;
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { plain.attachOutputStorage(storage); }),
            "This object type doesn't support Storage");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { plain.attachInputStorage(storage); }),
            "This object type doesn't support Storage");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { plain.flushToStorage(); }),
            "This object is not attached to a Storage object, cannot flush. Save the object instead.");
  std::ostringstream s;
  // The qualified call bypasses the override in Stored and runs the base version, which asserts
  // that the type allows storage.
  EXPECT_NE(
      thrownMessage<assert_error>([&] { plain.Saveable::saveMetadata(s); }).find("Assertion failed: allowsStorage()"),
      std::string::npos);

  Stored full;
  // items is still empty here, so it is the mark and not the content that makes both attachments
  // fail.
  full.markPopulated();
  const std::string populated = "This object is already fully or partially populated, can only attach a storage to "
                                "a completely empty object";
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { full.attachOutputStorage(storage); }), populated);
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { full.attachInputStorage(storage); }), populated);

  // An empty storage pointer (None from Python) is refused, not dereferenced.
  Stored empty;
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { empty.attachOutputStorage(nullptr); }), "Storage is null");
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { empty.attachInputStorage(nullptr); }), "Storage is null");
  // A refused attachment must leave no trace, so the object still counts as detached on both
  // sides.
  EXPECT_FALSE(empty.isOutputStorageAttached());
  EXPECT_FALSE(empty.isInputStorageAttached());
}

} // namespace
