#pragma once

#include "hebase/utils/FileInputStream.h"
#include "hebase/utils/SaveableBasic.h"
#include "hebase/utils/SaveableHeader.h"

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace orvane {

class HeContext;
class Storage;
class Saveable;

/// Loader of a registered class bound to an HE context: creates an empty object,
/// calls its loadAfterLoadingHeader, and returns it.
using SaveableLoader = std::function<std::shared_ptr<Saveable>(const HeContext&, const SaveableHeader&, std::istream&)>;
/// Loader of a registered class that needs no HE context.
using SaveableNoContextLoader = std::function<std::shared_ptr<Saveable>(const SaveableHeader&, std::istream&)>;

/// Returns the process-wide registry of loaders with context, by class name.
std::map<std::string, SaveableLoader>& getRegisteredSaveableMap();
/// Returns the process-wide registry of loaders without context, by class name.
std::map<std::string, SaveableNoContextLoader>& getRegisteredSaveableNoContextMap();

/// Saveable is a persistent object: a SaveableHeader followed by the class's body.
/// It is loadable by class name through the registries and attachable to a Storage.
class Saveable : public SaveableBasic
{
public:
  ~Saveable() override;

  /// Writes the header, the metadata (if the class allows storage) and the body.
  /// @return The number of bytes written.
  /// @throws std::runtime_error when a storage is attached; "<class>: out of memory while saving;
  ///         what was written is incomplete" with the std::bad_alloc nested; the body's errors.
  std::streamoff save(std::ostream& stream) const override;

  /// Reads and verifies the header, then the metadata (if allowed) and the body.
  /// @return The number of bytes read.
  /// @throws std::runtime_error when a storage is attached, on a header mismatch, the refusals of
  ///         CheckedForm::read (a damaged or truncated form); the body's errors.
  std::streamoff load(std::istream& stream) override;

  /// Returns the id of the HE context the object belongs to.
  virtual int getContextId() const = 0;

  /// Writes the metadata section of a class that allows storage.
  /// The default asserts allowsStorage() and writes nothing.
  virtual void saveMetadata(std::ostream& stream) const;

  /// Reads the metadata section of a class that allows storage.
  /// The default asserts allowsStorage() and reads nothing.
  virtual void loadMetadata(std::istream& stream);

  /// Writes the body.
  virtual void saveImpl(std::ostream& stream) const = 0;

  /// Reads the body.
  virtual void loadImpl(std::istream& stream) = 0;

  /// Returns the class name written into the header.
  virtual std::string getClassNameImpl() const = 0;

  /// Returns true when the class can be attached to a storage (default false).
  virtual bool allowsStorage() const;

  /// Writes a header made of getClassNameImpl() and getContextId().
  void saveHeader(std::ostream& stream) const;

  /// Checks the header's class name and (except for "PTile") its context id.
  /// @throws std::runtime_error on a mismatch.
  void verifyHeader(const SaveableHeader& header) const;

  /// Finishes a load whose header was already read by a polymorphic loader.
  /// @throws std::runtime_error when a storage is attached, or on a header mismatch.
  void loadAfterLoadingHeader(std::istream& stream, const SaveableHeader& header);

  /// Saves the object to a binary file; returns the bytes written. The bytes go to a new file
  /// that replaces the old one only once complete (AtomicFileWriter): a failed save keeps it.
  /// @throws std::runtime_error "Failed to open file <path>" when it cannot be created, "Failed
  ///         to open file <path>: the path is a symbolic link" (or "...: the path is not a regular
  ///         file"), "Failed to write file <path>: <step>" when writing fails; the errors of save.
  std::streamoff saveToFile(const std::string& path) const;

  /// Loads the object from a binary file; returns the bytes read.
  /// @throws std::runtime_error "Failed to open file <path>: <reason>" when it cannot be opened
  ///         or is not a regular file (as FileUtils::openIfstream); "<path>: the file is empty"
  ///         or "<path>: the file ends after <n> bytes, where reading needs at least <m>" for
  ///         a truncated file; the errors of load, naming the file (readFile).
  std::streamoff loadFromFile(const std::string& path);

  /// Opens a binary output file with exceptions on bad and fail states.
  /// @throws std::runtime_error "Failed to open file <path>".
  static std::ofstream openBinaryOfstream(const std::string& path);

  /// Opens a binary input file with exceptions on bad and fail states (a regular file only,
  /// never blocking, as FileUtils::openIfstream).
  /// @throws std::runtime_error "Failed to open file <path>: <reason>".
  static FileInputStream openBinaryIfstream(const std::string& path);

  /// Loads an object of any class registered with context.
  /// @throws std::runtime_error "Buffer holds a saved HE context, which this loader does not read:
  ///         load the context with load_he_context_from_file(file_name), ..." (and the like, naming
  ///         he.load_secret_key_from_file, for a saved secret key); "Buffer contains unrecognized
  ///         saved object <name>: no loader of this library reads it; ..." for any other name outside
  ///         the registry ("File" for "Buffer" within readFile); the refusals of CheckedForm::read
  ///         and of the class's loader.
  static std::shared_ptr<Saveable> load(const HeContext& he, std::istream& stream);

  /// Loads an object of any class registered without context.
  /// @throws std::runtime_error the refusals of a saved context or secret key as load; "Buffer
  ///         contains unrecognized saved object <name>: no loader of this library reads it without a
  ///         context; ..." ("File" within readFile); the refusals of CheckedForm::read and of the class's loader.
  static std::shared_ptr<Saveable> loadWithoutContext(std::istream& stream);

  /// load(he, stream) from a binary file, its errors naming the file (readFile).
  static std::shared_ptr<Saveable> loadFromFile(const HeContext& he, const std::string& path);

  /// loadWithoutContext(stream) from a binary file, its errors naming the file (readFile).
  static std::shared_ptr<Saveable> loadFromFileWithoutContext(const std::string& path);

  /// Opens the saved-object file at path (openBinaryIfstream) and runs read on it. A failure of
  /// read names the file and its cause (FileInputStream::rethrowNamingFile): a truncated or
  /// empty file says so with its size, any other failure keeps its kind with the path before
  /// its message. Every loader of a saved object from a file reads through it; within it the
  /// refusals of load say "File contains", elsewhere "Buffer contains". A file holds one saved
  /// object, as a buffer given to a load does: a checked form that ends before the file does is
  /// refused before read runs (CheckedForm::refuseBytesAfterForm).
  /// @throws std::runtime_error "Failed to open file <path>: <reason>"; "<path>: <class>: the saved
  ///         form is damaged (<n> bytes follow its end, where a file holds one saved object). ...";
  ///         read's errors, named.
  static void readFile(const std::string& path, const std::function<void(std::istream&)>& read);

  /// Runs write, which saves an object of class className into stream, so that running out of
  /// memory is reported as such: a std::bad_alloc, also one raised by the stream's buffer
  /// (which a stream without exceptions would turn into a bad state), becomes
  /// std::runtime_error "<className>: out of memory while saving; what was written is
  /// incomplete" with the std::bad_alloc nested. Saves nested in another report through the
  /// outermost one. Every save of a whole object (Saveable::save, HeContext::save) runs through it.
  static void guardSave(std::ostream& stream, const std::string& className, const std::function<void()>& write);

  /// Registers the loader of a class with context; returns true.
  /// @throws std::runtime_error "Duplicate load function of object <name>".
  static bool internalRegisterSaveable(const std::string& className, SaveableLoader loader);

  /// Registers the loader of a class without context; returns true.
  /// @throws std::runtime_error "Duplicate load function of object <name>".
  static bool internalRegisterSaveableNoContext(const std::string& className, SaveableNoContextLoader loader);

  /// Attaches an input storage: reads and verifies its "header" buffer, then loads "metadata".
  /// @throws std::invalid_argument "Storage is null" for an empty pointer.
  /// @throws std::runtime_error when the class does not allow storage, a storage is
  ///         already attached, or the object is already populated.
  void attachInputStorage(const std::shared_ptr<Storage>& storage);

  /// Attaches an output storage and writes the "header" buffer.
  /// @throws std::invalid_argument "Storage is null" for an empty pointer.
  /// @throws std::runtime_error when the class does not allow storage, a storage is
  ///         already attached, or the object is already populated.
  void attachOutputStorage(const std::shared_ptr<Storage>& storage);

  /// Writes the "metadata" buffer of an object attached to an output storage.
  /// @throws std::runtime_error when no output storage is attached.
  void flushToStorage();

  /// Returns true when an input storage is attached.
  bool isInputStorageAttached() const;

  /// Returns true when an output storage is attached.
  bool isOutputStorageAttached() const;

  /// Returns the attached input storage.
  /// @throws assert_error when no input storage is attached.
  std::shared_ptr<Storage> getInputStorage() const;

  /// Returns the attached output storage.
  /// @throws assert_error when no output storage is attached.
  std::shared_ptr<Storage> getOutputStorage() const;

  /// Marks the object as (partly) filled with content.
  void markPopulated();

protected:
  Saveable() = default;
  Saveable(const Saveable&) = default;
  Saveable& operator=(const Saveable&) = default;

private:
  std::shared_ptr<Storage> storage;
  bool isInputStorage = false;
  bool populated = false;

  void checkNotAttached(const char* message) const;
  // Refuses an attachment (null storage, class without storage, already attached, populated).
  void checkAttachable(const std::shared_ptr<Storage>& newStorage, const char* alreadyAttached) const;
  void loadBody(std::istream& stream, const SaveableHeader& header);
};

} // namespace orvane
