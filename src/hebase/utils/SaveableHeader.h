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
  /// @throws std::runtime_error on a bad magic number, an unsupported version, a class name of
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
  /// ...") or another class of the Python module ("load it into a new <name> object with its
  /// load_from_file(file_name), ..."); an empty text for any other class name.
  static std::string describeOwnLoader(const std::string& className);

  /// Returns how a message names a saved object of className: the Python module's class, or for a
  /// class name it does not have, the user's word ("secret key" for "SECRETKEY", "StatisticOutput
  /// of several statistics (from StatisticsCalculator.compute)" for "StatisticOutputs").
  static std::string describeKind(const std::string& className);

  /// Returns the typed loaders' refusal of a loaded object of another class: "Expected input to
  /// contain an object of type <expectedClassName>. Instead found <describeKind(className)>", then
  /// ": " and describeOwnLoader's text and "." when it has one.
  static std::string describeUnexpectedClass(const std::string& expectedClassName, const std::string& className);

  /// Throws the class-name explanation.
  /// @throws std::runtime_error "Loading failed due to a mismatching class name field. Expecting:
  ///         <expected>. Received: <name>. The data holds a saved <name>: load it with the class or
  ///         loader that saved it." (describeOwnLoader's text instead where it has one; both names
  ///         as describeKind gives them)
  [[noreturn]] void reportClassNameError(const std::string& expectedClassName) const;

  /// Throws the context explanation.
  /// @throws std::runtime_error "loading failed due to mismatching contexts. The input file belongs
  ///         to context with id <id>, while the context in memory has id <expected>. Load it into
  ///         the context it was saved from, or one loaded from that context's saved form."
  [[noreturn]] void reportContextIdError(int expectedContextId) const;
};

} // namespace orvane
