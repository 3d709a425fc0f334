/*
 * Saves and loads whole objects as a checked form of header, optional metadata and body, and ties
 * objects to a Storage that keeps header and metadata in separate buffers. An existing object
 * loads through loadBody; the static loads read the header first and let its class name pick a
 * registered loader that returns a new object. The file variants wrap the same stream functions.
 * Two pieces of state keep the ways apart: a set storage makes save and load throw, and populated,
 * set by loadBody or markPopulated, blocks a later attachment.
 */
#include "hebase/utils/Saveable.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/AtomicFileWriter.h"
#include "hebase/utils/CheckedForm.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/SaveableLoadAs.h"
#include "hebase/utils/Storage.h"

#include <exception>
#include <new>
#include <stdexcept>

namespace orvane {

namespace {

// With both bits in the mask a failed read or write on these streams throws at once, so callers
// need not test the stream state.
constexpr std::ios_base::iostate SAVE_FILE_EXCEPTIONS = std::ios_base::badbit | std::ios_base::failbit;

// The depth of guardSave calls on this thread: only the outermost one reports.
thread_local int guardedSaveDepth = 0;
// restoreExceptions gives stream back its exception mask, without throwing for its state.
void restoreExceptions(std::ostream& stream, std::ios_base::iostate mask) noexcept
{
  // Setting a mask throws when the stream already has one of its bits set, and an exception
  // leaving this noexcept function would end the process.
  try {
    if (stream.exceptions() != mask)
      stream.exceptions(mask);
  } catch (...) {
    // The mask is restored; the state it would report is the failure being reported.
  }
}

// otherLoaderRefusal returns the refusal of a saved object that its own loader reads, outside the
// registries (a context, a secret key), naming that loader and what was expected (empty: any
// object); an empty text for any other name.
std::string otherLoaderRefusal(const std::string& className, const std::string& expected)
{
  if (SaveableHeader::describeOwnLoader(className).empty())
    return "";
  return SaveableHeader::describeUnexpectedClass(expected, className);
}

} // namespace

std::map<std::string, SaveableLoader>& getRegisteredSaveableMap()
{
  // Constructed on the first call, so a registration that runs during static initialization finds
  // a ready map.
  static std::map<std::string, SaveableLoader> registry;
  return registry;
}

std::map<std::string, SaveableNoContextLoader>& getRegisteredSaveableNoContextMap()
{
  static std::map<std::string, SaveableNoContextLoader> registry;
  return registry;
}

Saveable::~Saveable() = default;

// The first failing test decides the error: a null storage is reported even for a class that does
// not allow storage.
void Saveable::checkAttachable(const std::shared_ptr<Storage>& newStorage, const char* alreadyAttached) const
{
  if (!newStorage)
    throw std::invalid_argument("Storage is null");
  if (!allowsStorage())
    throw std::runtime_error("This object type doesn't support Storage");
  if (storage)
    throw std::runtime_error(alreadyAttached);
  if (populated)
    throw std::runtime_error(
        "This object is already fully or partially populated, can only attach a storage to a completely empty object");
}

void Saveable::checkNotAttached(const char* message) const
{
  if (storage)
    throw std::runtime_error(message);
}

std::streamoff Saveable::save(std::ostream& stream) const
{
  checkNotAttached("Cannot save an object that is attached to a Storage object. Flush to storage instead.");
  // The result is a difference of positions: a save that starts at 100 and ends at 340 returns
  // 240, including whatever CheckedForm::write adds around the object.
  const std::streampos start = stream.tellp();
  guardSave(stream, getClassNameImpl(), [&] {
    CheckedForm::write(stream, [&](std::ostream& out) {
      saveHeader(out);
      // loadBody makes the same test at the same place, so allowsStorage must give the same answer
      // when saving and when loading, or the body would be read from the wrong position.
      if (allowsStorage())
        saveMetadata(out);
      saveImpl(out);
    });
  });
  return stream.tellp() - start;
}

void Saveable::guardSave(std::ostream& stream, const std::string& className, const std::function<void()>& write)
{
  // The outer call on this thread does the reporting, so a nested save lets its exceptions pass
  // unchanged and the out-of-memory error names the outermost class.
  if (guardedSaveDepth > 0) {
    write();
    return;
  }
  // The destructor lowers the depth also when write throws; otherwise later saves on this thread
  // would count as nested and lose their out-of-memory report. A copy would lower it twice, hence
  // the deleted copy operations.
  struct Depth
  {
    Depth() { ++guardedSaveDepth; }
    ~Depth() { --guardedSaveDepth; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
  } depth;
  // With the bad state in the mask, a std::bad_alloc of the stream's buffer leaves the stream
  // as itself instead of as a bad state.
  const std::ios_base::iostate mask = stream.exceptions();
  try {
    // Stands inside the try because it throws itself when the stream is already bad; the handlers
    // then restore the mask as for a failed write.
    stream.exceptions(mask | std::ios_base::badbit);
    write();
  } catch (const std::bad_alloc&) {
    restoreExceptions(stream, mask);
    std::throw_with_nested(
        std::runtime_error(className + ": out of memory while saving; what was written is incomplete"));
  } catch (...) {
    restoreExceptions(stream, mask);
    throw;
  }
  restoreExceptions(stream, mask);
}

std::streamoff Saveable::load(std::istream& stream)
{
  checkNotAttached("Cannot load an object that is attached to a Storage object. Loading will be done automatically.");
  const std::streampos start = stream.tellg();
  CheckedForm::read(stream, getClassNameImpl(), [&](std::istream& in) {
    const SaveableHeader header(in);
    loadBody(in, header);
  });
  return stream.tellg() - start;
}

// The stream must stand right behind the header. No checked form is opened here, because the
// polymorphic loads call the registered loader from within CheckedForm::read.
void Saveable::loadAfterLoadingHeader(std::istream& stream, const SaveableHeader& header)
{
  checkNotAttached("Cannot load an object that is attached to a Storage object. Loading will be done automatically.");
  loadBody(stream, header);
}

void Saveable::loadBody(std::istream& stream, const SaveableHeader& header)
{
  // Comes before any metadata or body is read, so a mismatch leaves the object's content
  // untouched.
  verifyHeader(header);
  if (allowsStorage())
    loadMetadata(stream);
  loadImpl(stream);
  // Reached only when metadata and body were read without an exception; from here on
  // checkAttachable refuses a storage.
  populated = true;
}

// A class that allows storage but has no metadata can keep this default; for other classes a call
// fails the assertion.
void Saveable::saveMetadata(std::ostream& stream) const { always_assert(allowsStorage()); }

void Saveable::loadMetadata(std::istream& stream) { always_assert(allowsStorage()); }

bool Saveable::allowsStorage() const { return false; }

void Saveable::saveHeader(std::ostream& stream) const
{
  SaveableHeader(getClassNameImpl(), getContextId()).save(stream);
}

void Saveable::verifyHeader(const SaveableHeader& header) const
{
  const std::string expected = getClassNameImpl();
  if (header.className != expected)
    header.reportClassNameError(expected);
  // A PTile passes whatever context id its header carries: one saved under id 3 loads into an
  // object of id 5, while another class is refused.
  if (header.contextId != getContextId() && header.className != "PTile")
    header.reportContextIdError(getContextId());
}

std::streamoff Saveable::saveToFile(const std::string& path) const
{
  // Written beside the file and renamed over it when complete: a failed save keeps the old file.
  AtomicFileWriter out(path, 0666);
  const std::streamoff res = save(out);
  out.commit();
  return res;
}

std::streamoff Saveable::loadFromFile(const std::string& path)
{
  std::streamoff res = 0;
  readFile(path, [&](std::istream& in) { res = load(in); });
  return res;
}

void Saveable::readFile(const std::string& path, const std::function<void(std::istream&)>& read)
{
  // Opened outside the try, since an opening error already names the path and must not get it a
  // second time.
  FileInputStream in = openBinaryIfstream(path);
  try {
    // Only the lifetime of this object matters: while it exists, refusals speak of a file instead
    // of a buffer.
    const SaveableHeader::FileReadScope reading;
    // A file holds one saved object, as a buffer does: bytes after it are refused before any
    // byte is used.
    CheckedForm::refuseBytesAfterForm(in, in.fileSize());
    read(in);
  } catch (...) {
    in.rethrowNamingFile();
  }
  in.close();
}

std::ofstream Saveable::openBinaryOfstream(const std::string& path)
{
  return FileUtils::openOfstream(path, std::ios_base::binary, SAVE_FILE_EXCEPTIONS);
}

FileInputStream Saveable::openBinaryIfstream(const std::string& path)
{
  return FileUtils::openIfstream(path, std::ios_base::binary, SAVE_FILE_EXCEPTIONS, SAVED_OBJECT_READ_LIMIT);
}

std::shared_ptr<Saveable> Saveable::load(const HeContext& he, std::istream& stream)
{
  // The empty class name means that any registered class is accepted.
  return loadSaveableAs(he, stream, "");
}

std::shared_ptr<Saveable> loadSaveableAs(const HeContext& he, std::istream& stream, const std::string& what)
{
  // The empty function tests false in the overload below, which skips the class check.
  return loadSaveableAs(he, stream, what, {});
}

std::shared_ptr<Saveable> loadSaveableAs(const HeContext& he, std::istream& stream, const std::string& what,
                                         const std::function<void(const std::string& className)>& checkClass)
{
  std::shared_ptr<Saveable> res;
  CheckedForm::read(stream, what, [&](std::istream& in) {
    const SaveableHeader header(in);
    // Runs before the registry lookup and before the body is read, so the caller's own refusal of
    // a class wins over the errors below.
    if (checkClass)
      checkClass(header.className);
    const auto& registry = getRegisteredSaveableMap();
    const auto it = registry.find(header.className);
    if (it == registry.end()) {
      // Asked first because a context or secret key gets a refusal that names its proper loader;
      // an empty text leads to the general error.
      const std::string other = otherLoaderRefusal(header.className, what);
      if (!other.empty())
        throw std::runtime_error(other);
      throw std::runtime_error(SaveableHeader::getSourceWord() + " contains unrecognized saved object " +
                               header.className +
                               ": no loader of this library reads it; give the bytes that save_to_buffer or "
                               "save_to_file wrote, unchanged");
    }
    // The header bytes are already consumed, so the loader receives the parsed header together
    // with a stream that stands behind it.
    res = it->second(he, header, in);
  });
  return res;
}

std::shared_ptr<Saveable> Saveable::loadWithoutContext(std::istream& stream)
{
  std::shared_ptr<Saveable> res;
  CheckedForm::read(stream, "", [&](std::istream& in) {
    const SaveableHeader header(in);
    // A class registered only with a context is absent from this map and ends in the refusal
    // below.
    const auto& registry = getRegisteredSaveableNoContextMap();
    const auto it = registry.find(header.className);
    if (it == registry.end()) {
      const std::string other = otherLoaderRefusal(header.className, "");
      if (!other.empty())
        throw std::runtime_error(other);
      throw std::runtime_error(SaveableHeader::getSourceWord() + " contains unrecognized saved object " +
                               header.className +
                               ": no loader of this library reads it without a context; give the bytes that "
                               "save_to_buffer or save_to_file wrote, unchanged");
    }
    res = it->second(header, in);
  });
  return res;
}

std::shared_ptr<Saveable> Saveable::loadFromFile(const HeContext& he, const std::string& path)
{
  std::shared_ptr<Saveable> res;
  // Selects the static overload, which creates the object from the class name in the header; the
  // member load(in) needs an existing object.
  readFile(path, [&](std::istream& in) { res = load(he, in); });
  return res;
}

std::shared_ptr<Saveable> Saveable::loadFromFileWithoutContext(const std::string& path)
{
  std::shared_ptr<Saveable> res;
  readFile(path, [&](std::istream& in) { res = loadWithoutContext(in); });
  return res;
}

bool Saveable::internalRegisterSaveable(const std::string& className, SaveableLoader loader)
{
  // emplace leaves an existing entry as it is and reports false, so a repeated name throws and the
  // first loader stays registered.
  if (!getRegisteredSaveableMap().emplace(className, std::move(loader)).second)
    throw std::runtime_error("Duplicate load function of object " + className);
  return true;
}

bool Saveable::internalRegisterSaveableNoContext(const std::string& className, SaveableNoContextLoader loader)
{
  if (!getRegisteredSaveableNoContextMap().emplace(className, std::move(loader)).second)
    throw std::runtime_error("Duplicate load function of object " + className);
  return true;
}

void Saveable::attachInputStorage(const std::shared_ptr<Storage>& newStorage)
{
  checkAttachable(newStorage, "This object is already attached to a storage");

  // Verify the header before recording the storage, so a failed attachment leaves
  // the object unattached.
  std::unique_ptr<Buffer> headerBuf = newStorage->openForRead("header");
  const SaveableHeader header(headerBuf->in());
  headerBuf->close();
  verifyHeader(header);

  // Recorded before loadMetadata runs, so an override can already reach the storage through
  // getInputStorage; the handler takes both fields back if opening or reading the metadata fails.
  storage = newStorage;
  isInputStorage = true;
  try {
    std::unique_ptr<Buffer> metadataBuf = storage->openForRead("metadata");
    loadMetadata(metadataBuf->in());
    metadataBuf->close();
  } catch (...) {
    storage.reset();
    isInputStorage = false;
    throw;
  }
}

void Saveable::attachOutputStorage(const std::shared_ptr<Storage>& newStorage)
{
  checkAttachable(newStorage, "This object is already attached to a Storage object");

  // Written and closed before the storage is recorded, so an exception here leaves the object
  // unattached.
  std::unique_ptr<Buffer> headerBuf = newStorage->openForWrite("header");
  saveHeader(headerBuf->out());
  headerBuf->close();
  storage = newStorage;
  isInputStorage = false;
}

// Metadata is written here and not on attachment, so it can reflect content added in between; the
// header is already in the storage, which stays attached afterwards.
void Saveable::flushToStorage()
{
  if (!isOutputStorageAttached())
    throw std::runtime_error("This object is not attached to a Storage object, cannot flush. Save the object instead.");
  std::unique_ptr<Buffer> metadataBuf = storage->openForWrite("metadata");
  saveMetadata(metadataBuf->out());
  metadataBuf->close();
}

bool Saveable::isInputStorageAttached() const { return storage && isInputStorage; }

// The test of storage is needed because isInputStorage is also false on an object without any
// storage.
bool Saveable::isOutputStorageAttached() const { return storage && !isInputStorage; }

std::shared_ptr<Storage> Saveable::getInputStorage() const
{
  always_assert(isInputStorageAttached());
  return storage;
}

std::shared_ptr<Storage> Saveable::getOutputStorage() const
{
  always_assert(isOutputStorageAttached());
  return storage;
}

// No method here sets the flag back to false, so a marked object can no longer be attached;
// content that arrives other than through loadBody must be marked this way for checkAttachable to
// notice it.
void Saveable::markPopulated() { populated = true; }

} // namespace orvane
