#pragma once

#include "hebase/utils/OrvaneVersion.h"

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace orvane {

/// SaveableHeader is the header of every saved object: magic "ORVN", the packed
/// version of the writing library, the class name and the context id.
class SaveableHeader
{
public:
  /// The magic number, the letters ORVN most significant byte first.
  static constexpr uint32_t MAGIC_NUMBER = 0x4F52564E;

  uint32_t magicNumber = MAGIC_NUMBER;
  uint32_t version = 0;
  std::string className;
  int32_t contextId = 0;
  /// Maximum stored length of the class name when reading (not written).
  int maxClassNameLength = 100;

  /// Constructs a header for writing, with the magic number and the running version.
  SaveableHeader(const std::string& className, int contextId);

  /// Reads a header, checking the magic number and the version.
  /// @throws std::runtime_error "Buffer holds a saved field of a table (Field), which this loader does
  ///         not read: ..." where the bytes are a field's count of tiles and its first tile's header
  ///         (a field's form has no header); on a bad magic number, an unsupported version, a class name of
  ///         stored length above 100 (readString's refusal) or "The saved object's header is
  ///         damaged: its class name field holds no class name. ..." for an empty one or one with
  ///         control characters.
  explicit SaveableHeader(std::istream& in);

  /// Writes the four fields.
  void save(std::ostream& out) const;

  /// Returns the version field unpacked.
  OrvaneVersion getOrvaneVersion() const;

  /// Returns true when the version field equals the running version.
  bool isVersionSupported() const;

  /// Checks the magic number, then the version, reporting a failure as below.
  /// @throws std::runtime_error on either mismatch.
  void verifyMagicNumberAndVersion() const;

  // The reports below say everything in the exception and print nothing.

  /// Throws the magic-number explanation.
  /// @throws std::runtime_error "Input file is corrupt, or not an Orvane file. First 4 bytes are
  ///         <hex>. Orvane saved objects start with 4e 56 52 4f. Give the bytes that save_to_buffer
  ///         or save_to_file wrote, unchanged (an undamaged copy)." (each byte in hexadecimal as it
  ///         stands in the data).
  [[noreturn]] void reportMagicNumberError() const;

  /// Throws the version explanation.
  /// @throws std::runtime_error "Failed loading object from file: unsupported version. Input file
  ///         version: orvane <v>. Current version: orvane <v>. The header is damaged, or the object
  ///         was saved by another release: save it again with this release."
  [[noreturn]] void reportVersionError() const;

  /// Returns how to load, from Python, a saved object of className: a context ("load the context
  /// with load_he_context_from_file(file_name), or load_he_context(buffer) ..."), a secret key
  /// ("load it into its context with he.load_secret_key_from_file(file_name), ..."), a model
  /// ("load the model with load_he_model_from_file(context, file_name), ..."), a model encoder
  /// (load_io_encoder...), a statistics output (load_statistic_output...), a ciphertext
  /// (load_ctile...), encrypted data ("load the data with EncryptedData(context).load_from_file
  /// ..."), a linear-regression estimator ("load it into a new LinearRegressionEstimator(context)
  /// with its load_from_buffer(buffer) ...") or another class of the Python module ("load it into a new <name> object
  /// with its load_from_file(file_name), ..."); an empty text for any other class name.
  static std::string describeOwnLoader(const std::string& className);

  /// Returns how a message names a saved object of className in the user's words, with its
  /// article: "a k-means model", "a ciphertext (CTile)", "encrypted data (EncryptedData)", "a
  /// secret key"; "an object of type <className>" for a class without words of its own.
  static std::string describeKind(const std::string& className);

  /// Returns how a message that starts with the class a saved header names ("<class>: the saved form
  /// is damaged ...") shows it: the name, with the kind in words where the name alone would mislead
  /// ("LogisticRegression (a logistic-regression model, or a linear-regression model when its
  /// activation is NONE)", the class that saves both).
  static std::string describeClassName(const std::string& className);

  /// Returns describeKind's words as what a buffer or file holds: "a saved k-means model", "saved
  /// encrypted data (EncryptedData)".
  static std::string describeSavedKind(const std::string& className);

  /// Returns the refusal of a saved object of className where one of expectedClassName was expected:
  /// "<Buffer|File> holds <describeSavedKind(className)>, not <describeKind(expectedClassName)>: "
  /// then describeOwnLoader's text (or "load it with the class or loader that saved it") and ".";
  /// ", which this loader does not read" instead of the expected kind where expectedClassName is
  /// empty. "File" within a FileReadScope on this thread, else "Buffer".
  static std::string describeUnexpectedClass(const std::string& expectedClassName, const std::string& className);

  /// Returns the refusal of a saved object of className read where a saved object's part of
  /// expectedClassName belongs (a model's weights, a tree's tiles): "<Buffer|File> holds
  /// <describeSavedKind(className)> where <describeKind(expectedClassName)> belongs inside a saved
  /// object: the bytes are damaged, or were put together from other saved objects. Give the bytes
  /// that save_to_buffer or save_to_file wrote, unchanged (an undamaged copy)."
  static std::string describeUnexpectedPart(const std::string& expectedClassName, const std::string& className);

  /// FileReadScope marks, for its duration, a read of a file on this thread: the refusals name
  /// what they read as a file (getSourceWord).
  class FileReadScope
  {
  public:
    FileReadScope();
    ~FileReadScope();
    FileReadScope(const FileReadScope&) = delete;
    FileReadScope& operator=(const FileReadScope&) = delete;
  };

  /// Returns how a refusal names what a saved object is read from: "File" within a FileReadScope
  /// on this thread, else "Buffer".
  static std::string getSourceWord();

  /// Throws describeUnexpectedClass(expectedClassName, className).
  /// @throws std::runtime_error always.
  [[noreturn]] void reportClassNameError(const std::string& expectedClassName) const;

  /// Throws the context explanation.
  /// @throws std::runtime_error "loading failed due to mismatching contexts. The input file belongs
  ///         to context with id <id>, while the context in memory has id <expected>. Load it into
  ///         the context it was saved from, or one loaded from that context's saved form."
  [[noreturn]] void reportContextIdError(int expectedContextId) const;
};

} // namespace orvane
