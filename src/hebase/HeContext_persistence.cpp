/*
 * Writes a context, or its secret key, to a stream or file and reads it back, and loads contexts
 * and CTiles whose concrete type is found from the stream. The file variants wrap the stream
 * variants, and these frame their content with CheckedForm before handing it to an Impl method.
 * The save and load Impl methods mirror each other field by field, so a change to one needs the
 * same change in the other. Saving a context requires it to be initialised, while loading requires
 * that it is not yet.
 */
#include "hebase/HeContext.h"

#include "hebase/CTile.h"
#include "hebase/LoadLimits.h"
#include "hebase/utils/AtomicFileWriter.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/CheckedForm.h"
#include "hebase/utils/SaveableHeader.h"
#include "hebase/utils/SaveableLoadAs.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// Upper bound given to readString for the type code, so that a damaged length field cannot ask for
// an arbitrarily long string. A code longer than this could be written but not read back.
constexpr int64_t MAX_CONTEXT_CODE_LENGTH = 10240;
// Written into the header and compared on load, so changing it makes previously saved contexts
// unreadable.
const std::string CONTEXT_CLASS_NAME = "HeContext";
constexpr const char* LOAD_ERROR_PREFIX = "HeContext.load";

} // namespace

// Returns the distance the put position moved, frame included. A stream that cannot report its
// position gives 0, since both tellp calls then return -1.
std::streamoff HeContext::save(std::ostream& stream, const PublicFunctions& pf) const
{
  // Check before writing anything, so a refused save leaves the stream as it was.
  validateInit();
  assertSavePublicFunctionsSupported(pf);
  const std::streampos start = stream.tellp();
  Saveable::guardSave(stream, CONTEXT_CLASS_NAME, [&] {
    CheckedForm::write(stream, [&](std::ostream& out) {
      saveHeader(out);
      saveImpl(out, pf);
    });
  });
  return stream.tellp() - start;
}

// Saves with the full set the context was initialised with; pass a narrower set to the other
// overload to give the loaded context fewer functions.
std::streamoff HeContext::save(std::ostream& stream) const { return save(stream, getPublicFunctions()); }

std::streamoff HeContext::saveToFile(const std::string& path) const { return saveToFile(path, getPublicFunctions()); }

std::streamoff HeContext::saveToFile(const std::string& path, const PublicFunctions& pf) const
{
  // Written beside the file and renamed over it when complete: a failed save keeps the old file.
  AtomicFileWriter out(path, 0666);
  const std::streamoff res = save(out, pf);
  out.commit();
  return res;
}

// Returns how far the get position moved. The header and fields are handled by loadContent, which
// also undoes a partial load.
std::streamoff HeContext::load(std::istream& stream)
{
  // Refuse before reading, so an initialised context keeps its id and state.
  validateNotInit();
  const std::streampos start = stream.tellg();
  CheckedForm::read(stream, CONTEXT_CLASS_NAME, [&](std::istream& in) { loadContent(in); });
  return stream.tellg() - start;
}

void HeContext::loadContent(std::istream& stream)
{
  // The header is read and verified before any member changes, so a stream of another class needs
  // no rollback.
  const SaveableHeader header(stream);
  verifyHeader(header);
  // What the common part replaces, restored when the load fails at any later step
  // (the backend's own state is the backend's to restore).
  const int previousId = contextId;
  const double previousScale = defaultScale;
  const Device previousDevice = defaultDevice;
  const bool previousHybrid = hybridDeviceUtilization;
  // These two copies are not const, so that the catch block can move them back.
  HeConfigRequirement previousRequirement = heConfigRequirement;
  RotateDependencyMapper previousMapper = rotateDependencyMapper;
  // Set ahead of loadImpl, so the saved id is already in place while the rest of the content is
  // read.
  contextId = header.contextId;
  try {
    loadImpl(stream);
  } catch (...) {
    // False is the value on entry, because load refuses an initialised context. The reset matters
    // when something fails after the flag was set, and it leaves the object free for another load.
    initialized = false;
    contextId = previousId;
    defaultScale = previousScale;
    defaultDevice = previousDevice;
    hybridDeviceUtilization = previousHybrid;
    heConfigRequirement = std::move(previousRequirement);
    rotateDependencyMapper = std::move(previousMapper);
    throw;
  }
}

std::streamoff HeContext::loadFromFile(const std::string& path)
{
  std::streamoff res = 0;
  Saveable::readFile(path, [&](std::istream& in) { res = load(in); });
  return res;
}

void HeContext::saveHeader(std::ostream& stream) const { SaveableHeader(CONTEXT_CLASS_NAME, contextId).save(stream); }

void HeContext::verifyHeader(const SaveableHeader& header) const
{
  if (header.className != CONTEXT_CLASS_NAME)
    header.reportClassNameError(CONTEXT_CLASS_NAME);
}

// Field order is type code, scale, device type, device index, hybrid flag, requirement; loadImpl
// reads exactly this sequence. The checks made by save are repeated for callers that reach this
// method directly.
void HeContext::saveImpl(std::ostream& stream, const PublicFunctions& pf) const
{
  validateInit();
  assertSavePublicFunctionsSupported(pf);
  BinIoUtils::writeString(stream, getContextFileHeaderCode());
  BinIoUtils::writeDouble(stream, defaultScale);
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(defaultDevice.first));
  BinIoUtils::writeInt32(stream, defaultDevice.second);
  BinIoUtils::writeBool(stream, hybridDeviceUtilization);
  // Works on a copy, so the narrowed function set goes into the stream while this context keeps
  // its own.
  HeConfigRequirement saved = heConfigRequirement;
  saved.publicFunctions = pf;
  saved.save(stream);
}

void HeContext::loadImpl(std::istream& stream)
{
  using load_limits::checkRange;
  validateNotInit();
  // The type code comes first because loadHeContext reads it to choose which context to create.
  // Here it must equal this context's own code, since the content is meant for one kind of
  // context.
  const std::string code = BinIoUtils::readString(stream, MAX_CONTEXT_CODE_LENGTH);
  const std::string ownCode = getContextFileHeaderCode();
  if (code != ownCode)
    throw std::runtime_error("Context for " + ownCode + " trying to read a context for " + code);
  // Read and check everything first, then commit; the rules are those of init and the setters.
  const double scale = BinIoUtils::readDouble(stream);
  // Both tests are needed: NaN <= 0 is false, so NaN would pass the second alone, as would
  // positive infinity. Zero and negative scales fail the second.
  if (!std::isfinite(scale) || scale <= 0)
    throw std::runtime_error(std::string(LOAD_ERROR_PREFIX) + ": the saved default scale " + std::to_string(scale) +
                             " is not finite and positive");
  const int32_t deviceType = BinIoUtils::readInt32(stream);
  // Checked while still an integer, before the cast to DeviceType below, so an out-of-range number
  // never becomes an enum value.
  checkRange(LOAD_ERROR_PREFIX, "default device type", deviceType, DEVICE_CPU, DEVICE_GPU);
  const int32_t deviceIndex = BinIoUtils::readInt32(stream);
  checkRange(LOAD_ERROR_PREFIX, "default device index", deviceIndex, 0, std::numeric_limits<int32_t>::max());
  const bool hybrid = BinIoUtils::readBool(stream);
  HeConfigRequirement loaded;
  loaded.load(stream);
  // An empty string means that no rule is broken; otherwise the text becomes the error message.
  const std::string broken = brokenRequirementRule(loaded);
  if (!broken.empty())
    throw std::runtime_error(std::string(LOAD_ERROR_PREFIX) + ": " + broken);
  defaultScale = scale;
  defaultDevice = {static_cast<DeviceType>(deviceType), deviceIndex};
  hybridDeviceUtilization = hybrid;
  heConfigRequirement = std::move(loaded);
  // The mapper is not part of the saved fields, so it is set up again here, after the requirement
  // is in place. The flag follows last, so the context does not count as initialised until this
  // step has succeeded.
  initRotateDependencyMapper({});
  initialized = true;
}

// Runs from the general to the specific: pf must be valid in itself, then supported by this
// context, then within what the context was initialised with. Each failure throws, and save calls
// this before touching the stream.
void HeContext::assertSavePublicFunctionsSupported(const PublicFunctions& pf) const
{
  pf.validate();
  if (!publicFunctionsSupported(pf))
    throw std::invalid_argument("the given PublicFunctions object is not supported by this HeContext");
  if (!pf.subsetOf(getPublicFunctions()))
    throw std::invalid_argument(
        "The PublicFunctions to be saved must be a subset of the PublicFunctions used to initialized this HeContext: " +
        pf.notSubsetText(getPublicFunctions()) +
        ". Start from the context's own PublicFunctions (get_public_functions()) and turn off what is not to be "
        "saved: a new PublicFunctions() asks for every function, with DEFAULT_ROTATIONS and conjugation DEFAULT");
}

void HeContext::saveSecretKey(std::ostream& stream, bool seedOnly) const
{
  CheckedForm::write(stream, [&](std::ostream& out) { saveSecretKeyImpl(out, seedOnly); });
}

void HeContext::loadSecretKey(std::istream& stream, bool seedOnly)
{
  CheckedForm::read(stream, "secret key", [&](std::istream& in) { loadSecretKeyImpl(in, seedOnly); });
}

// The seed check precedes the first write here. The flag is stored after the KeySaver data so that
// loading can tell which form of key follows.
void HeContext::saveSecretKeyImpl(std::ostream& stream, bool seedOnly) const
{
  if (seedOnly && !traits.getSupportsSecKeySeed())
    throw std::runtime_error("this HeContext does not support secret key I/O using seeds");
  KeySaver(*this).save(stream);
  BinIoUtils::writeBool(stream, seedOnly);
}

// The caller must state the same form that was saved; nothing is converted. For example, a key
// saved with seedOnly true and loaded with false reads true, differs, and throws with the hint to
// load it by seed.
void HeContext::loadSecretKeyImpl(std::istream& stream, bool seedOnly)
{
  KeySaver keySaver(*this);
  keySaver.load(stream);
  const bool storedSeedOnly = BinIoUtils::readBool(stream);
  if (storedSeedOnly != seedOnly)
    throw std::runtime_error(
        std::string("expecting seedOnly=") + (seedOnly ? "true" : "false") +
        ", but the given stream has seedOnly=" + (storedSeedOnly ? "true" : "false") +
        (storedSeedOnly ? ": the key was saved as its seed only (save_secret_key(seed_only=True)); load it with "
                          "seed_only=True: load_secret_key(buf, seed_only=True) or "
                          "load_secret_key_from_file(file_name, seed_only=True)"
                        : ": the key was saved whole (save_secret_key() without seed_only); load it with "
                          "seed_only=False: load_secret_key(buf) or load_secret_key_from_file(file_name)"));
}

void HeContext::saveSecretKeyToFile(const std::string& path, bool seedOnly) const
{
  // A new file readable by its owner only (0600), never written through a link, renamed over
  // the old key file only once complete: a refused or failed save keeps the old key.
  AtomicFileWriter out(path, 0600);
  saveSecretKey(out, seedOnly);
  out.commit();
}

void HeContext::loadSecretKeyFromFile(const std::string& path, bool seedOnly)
{
  Saveable::readFile(path, [&](std::istream& in) { loadSecretKey(in, seedOnly); });
}

// Creates the right kind of context from the stream alone, so the caller need not know which one
// was saved. If any step throws, no context is returned.
std::shared_ptr<HeContext> loadHeContext(std::istream& stream)
{
  // The content is read twice: first its header and type code, then, by the new context itself,
  // from its start (the form is checked once, before either).
  std::shared_ptr<HeContext> he;
  CheckedForm::read(stream, CONTEXT_CLASS_NAME, [&](std::istream& in) {
    // Remembered rather than assumed to be 0, as the rewind must return to where the header
    // begins.
    const std::streampos start = in.tellg();
    const SaveableHeader header(in);
    if (header.className != CONTEXT_CLASS_NAME)
      header.reportClassNameError(CONTEXT_CLASS_NAME);
    const std::string code = BinIoUtils::readString(in, MAX_CONTEXT_CODE_LENGTH);
    // The code selects a registered context, which load then fills in and which therefore must not
    // be initialised yet.
    he = HeContext::getRegisteredHeContext(code);
    // Without this rewind, load would start at the scale field and take those bytes for a header.
    in.seekg(start);
    he->load(in);
  });
  return he;
}

std::shared_ptr<HeContext> loadHeContextFromFile(const std::string& path)
{
  std::shared_ptr<HeContext> he;
  Saveable::readFile(path, [&](std::istream& in) { he = loadHeContext(in); });
  return he;
}

namespace {

// Narrows a loaded object to CTile, sharing ownership with obj instead of copying. obj must not be
// null, because a failed cast reads its class name for the message.
std::shared_ptr<CTile> asCTile(const std::shared_ptr<Saveable>& obj)
{
  std::shared_ptr<CTile> tile = std::dynamic_pointer_cast<CTile>(obj);
  if (!tile)
    throw std::runtime_error(SaveableHeader::describeUnexpectedClass("CTile", obj->getClassNameImpl()));
  return tile;
}

} // namespace

// The object is first built as whatever class the stream holds, using he, and then narrowed; an
// object of another class throws.
std::shared_ptr<CTile> loadCTile(const HeContext& he, std::istream& stream)
{
  return asCTile(loadSaveableAs(he, stream, "CTile"));
}

std::shared_ptr<CTile> loadCTileFromFile(const HeContext& he, const std::string& path)
{
  // Checked inside readFile, so that an object of another class is refused naming the file.
  std::shared_ptr<CTile> res;
  Saveable::readFile(path, [&](std::istream& in) { res = loadCTile(he, in); });
  return res;
}

} // namespace orvane
