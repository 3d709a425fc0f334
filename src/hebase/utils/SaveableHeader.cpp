#include "hebase/utils/SaveableHeader.h"

#include "hebase/utils/BinIoUtils.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// The fix of a saved object whose first bytes are not what this library writes.
constexpr const char* SAVED_BYTES_FIX =
    " Give the bytes that save_to_buffer or save_to_file wrote, unchanged (an undamaged copy).";

// headerBytes returns the 4 bytes of word as they stand in the saved data, in hexadecimal.
std::string headerBytes(uint32_t word)
{
  std::string res;
  for (int i = 0; i < 4; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned>((word >> (8 * i)) & 0xFFu));
    if (i > 0)
      res += ' ';
    res += pair;
  }
  return res;
}

// isClassName tells whether name can be the class name that a saved object's header holds: a
// text without control characters (a damaged length reads bytes of the fields after it).
bool isClassName(const std::string& name)
{
  if (name.empty())
    return false;
  for (const char c : name)
    if (std::iscntrl(static_cast<unsigned char>(c)) != 0)
      return false;
  return true;
}

// isFieldCount tells whether the 8 bytes read where a header was expected are the count of tiles of
// a table's field (Field), whose saved form has no header: the first tile's header follows them.
// It reads 4 more bytes of in, which is then refused either way.
bool isFieldCount(std::istream& in)
{
  std::array<unsigned char, 4> next{};
  if (!in.read(reinterpret_cast<char*>(next.data()), next.size()))
    return false;
  const uint32_t word = static_cast<uint32_t>(next[0]) | (static_cast<uint32_t>(next[1]) << 8) |
                        (static_cast<uint32_t>(next[2]) << 16) | (static_cast<uint32_t>(next[3]) << 24);
  return word == SaveableHeader::MAGIC_NUMBER;
}

} // namespace

SaveableHeader::SaveableHeader(const std::string& className, int contextId)
    : version(ORVANE_CURRENT_VERSION.getPacked()), className(className), contextId(contextId)
{}

SaveableHeader::SaveableHeader(std::istream& in)
{
  magicNumber = BinIoUtils::readUint32(in);
  version = BinIoUtils::readUint32(in);
  if (magicNumber != MAGIC_NUMBER && version == 0 && isFieldCount(in))
    throw std::runtime_error(describeUnexpectedClass("", "Field"));
  verifyMagicNumberAndVersion();
  className = BinIoUtils::readString(in, maxClassNameLength);
  if (!isClassName(className))
    throw std::runtime_error("The saved object's header is damaged: its class name field holds no class name." +
                             std::string(SAVED_BYTES_FIX));
  contextId = BinIoUtils::readInt32(in);
}

void SaveableHeader::save(std::ostream& out) const
{
  BinIoUtils::writeUint32(out, magicNumber);
  BinIoUtils::writeUint32(out, version);
  BinIoUtils::writeString(out, className);
  BinIoUtils::writeInt32(out, contextId);
}

OrvaneVersion SaveableHeader::getOrvaneVersion() const { return OrvaneVersion(version); }

bool SaveableHeader::isVersionSupported() const { return getOrvaneVersion() == ORVANE_CURRENT_VERSION; }

void SaveableHeader::verifyMagicNumberAndVersion() const
{
  if (magicNumber != MAGIC_NUMBER)
    reportMagicNumberError();
  if (!isVersionSupported())
    reportVersionError();
}

// Each report says everything in its exception and prints nothing: the short statement first,
// then what was found and what was expected.

void SaveableHeader::reportMagicNumberError() const
{
  std::ostringstream msg;
  msg << "Input file is corrupt, or not an Orvane file. First 4 bytes are " << headerBytes(magicNumber)
      << ". Orvane saved objects start with " << headerBytes(MAGIC_NUMBER) << "." << SAVED_BYTES_FIX;
  throw std::runtime_error(msg.str());
}

void SaveableHeader::reportVersionError() const
{
  std::ostringstream msg;
  msg << "Failed loading object from file: unsupported version. Input file version: ";
  getOrvaneVersion().debugPrint("", VERBOSITY_REGULAR, msg);
  msg << ". Current version: ";
  ORVANE_CURRENT_VERSION.debugPrint("", VERBOSITY_REGULAR, msg);
  msg << ". The header is damaged, or the object was saved by another release: save it again with this release.";
  throw std::runtime_error(msg.str());
}

std::string SaveableHeader::describeOwnLoader(const std::string& className)
{
  // The Python calls that read each kind a user saves, by the class name in the header.
  static const std::string forBytes = " for the bytes that save_to_buffer wrote";
  static const std::set<std::string> models = {"NeuralNet",          "Arima",   "KMeans", "Aml",
                                               "LogisticRegression", "XGBoost", "DTree"};
  static const std::set<std::string> statisticOutputs = {"SimpleStatsOutput", "HistogramOutput", "HeatmapOutput",
                                                         "StatisticOutputs"};
  // Kinds read into an object of their own class with its load_from_file or load_from_buffer.
  static const std::set<std::string> ownObjects = {"CTileTensor", "PTileTensor", "PTile",          "Crf",
                                                   "CrfPlain",    "Table",       "AnalysisData",   "AnalysisMetadata",
                                                   "AesKey",      "PsiMessage",  "EncryptedBatch", "ProtocolMessage",
                                                   "Field"};
  if (className == "HeContext")
    return "load the context with load_he_context_from_file(file_name), or load_he_context(buffer) for the bytes "
           "that save_to_buffer wrote";
  if (className == "SECRETKEY")
    return "load it into its context with he.load_secret_key_from_file(file_name), or he.load_secret_key(buffer) "
           "for the bytes that save_secret_key wrote";
  if (models.count(className) != 0)
    return "load the model with load_he_model_from_file(context, file_name), or load_he_model(context, buffer)" +
           forBytes;
  if (className == "ModelIoEncoder")
    return "load the encoder with load_io_encoder_from_file(context, file_name), or load_io_encoder(context, buffer)" +
           forBytes;
  if (statisticOutputs.count(className) != 0)
    return "load the output with load_statistic_output_from_file(context, file_name), or "
           "load_statistic_output(context, buffer)" +
           forBytes;
  if (className == "CTile")
    return "load the ciphertext with load_ctile_from_file(context, file_name), or load_ctile(context, buffer)" +
           forBytes;
  if (className == "EncryptedData")
    return "load the data with EncryptedData(context).load_from_file(file_name), or load_encrypted_data(context, "
           "buffer)" +
           forBytes;
  if (className == "LinearRegressionEstimator")
    return "load it into a new LinearRegressionEstimator(context) with its load_from_buffer(buffer)" + forBytes;
  if (ownObjects.count(className) != 0)
    return "load it into a new " + className +
           " object with its load_from_file(file_name), or load_from_buffer(buffer)" + forBytes;
  return "";
}

namespace {

// Kind is how a message names a saved kind: its article ("a", "an"; empty for a mass noun, "the"
// for several) and its words.
struct Kind
{
  std::string article;
  std::string noun;
};

Kind kindOf(const std::string& className)
{
  // The user's words for the kinds a user saves and loads, with the Python module's class where
  // the words alone would leave it unsaid; any other class by its name.
  static const std::map<std::string, Kind> kinds = {
      {"HeContext", {"an", "HE context"}},
      {"SECRETKEY", {"a", "secret key"}},
      {"HeModel", {"a", "model"}},
      {"NeuralNet", {"a", "neural network model"}},
      {"Arima", {"an", "ARIMA model"}},
      {"KMeans", {"a", "k-means model"}},
      {"Aml", {"an", "anti-money-laundering model (Aml)"}},
      // The class saves both; its header does not tell which (the activation is in the body).
      {"LogisticRegression", {"a", "logistic-regression model (linear regression when its activation is NONE)"}},
      {"XGBoost", {"an", "XGBoost model"}},
      {"DTree", {"a", "decision tree"}},
      {"HeProfile", {"an", "HE profile (HeProfile)"}},
      {"ModelIoEncoder", {"a", "model encoder (ModelIoEncoder)"}},
      {"StatisticOutput", {"a", "statistics output (StatisticOutput)"}},
      {"SimpleStatsOutput", {"a", "simple statistics output (StatisticOutput)"}},
      {"HistogramOutput", {"a", "histogram output (StatisticOutput)"}},
      {"HeatmapOutput", {"a", "heat map output (StatisticOutput)"}},
      {"StatisticOutputs",
       {"the", "outputs of several statistics (StatisticOutput, from StatisticsCalculator.compute)"}},
      {"CTile", {"a", "ciphertext (CTile)"}},
      {"PTile", {"a", "plaintext tile (PTile)"}},
      {"EncryptedData", {"", "encrypted data (EncryptedData)"}},
      {"EncryptedBatch", {"an", "encrypted batch (EncryptedBatch)"}},
      {"CTileTensor", {"an", "encrypted tile tensor (CTileTensor)"}},
      {"PTileTensor", {"an", "encoded tile tensor (PTileTensor)"}},
      {"LinearRegressionEstimator", {"a", "linear-regression estimator (LinearRegressionEstimator)"}},
      {"Crf", {"a", "completely random forest (Crf)"}},
      {"CrfPlain", {"a", "plain completely random forest (CrfPlain)"}},
      {"Table", {"a", "table (Table)"}},
      {"Field", {"a", "field of a table (Field)"}},
      {"AnalysisData", {"", "analysis data (AnalysisData)"}},
      {"AnalysisMetadata", {"", "analysis metadata (AnalysisMetadata)"}},
      {"AesKey", {"an", "AES key (AesKey)"}},
      {"PsiMessage", {"a", "PSI message (PsiMessage)"}},
      {"ProtocolMessage", {"a", "protocol message (ProtocolMessage)"}},
      {"Tile", {"a", "tile (CTile or PTile)"}},
      {"TileTensor", {"a", "tile tensor (CTileTensor or PTileTensor)"}},
      {"Node", {"a", "circuit node"}},
      {"Circuit", {"a", "circuit"}},
  };
  const auto it = kinds.find(className);
  return it != kinds.end() ? it->second : Kind{"an", "object of type " + className};
}

// The read a refusal names, per thread: a file within FileReadScope, else a buffer.
thread_local int fileReadDepth = 0;

} // namespace

SaveableHeader::FileReadScope::FileReadScope() { ++fileReadDepth; }

SaveableHeader::FileReadScope::~FileReadScope() { --fileReadDepth; }

std::string SaveableHeader::getSourceWord() { return fileReadDepth > 0 ? "File" : "Buffer"; }

std::string SaveableHeader::describeKind(const std::string& className)
{
  const Kind kind = kindOf(className);
  return kind.article.empty() ? kind.noun : kind.article + " " + kind.noun;
}

std::string SaveableHeader::describeClassName(const std::string& className)
{
  if (className == "LogisticRegression")
    return className + " (a logistic-regression model, or a linear-regression model when its activation is NONE)";
  return className;
}

std::string SaveableHeader::describeSavedKind(const std::string& className)
{
  const Kind kind = kindOf(className);
  return (kind.article.empty() ? "" : kind.article == "the" ? "the " : "a ") + std::string("saved ") + kind.noun;
}

std::string SaveableHeader::describeUnexpectedClass(const std::string& expectedClassName, const std::string& className)
{
  const std::string own = describeOwnLoader(className);
  return getSourceWord() + " holds " + describeSavedKind(className) +
         (expectedClassName.empty() ? ", which this loader does not read"
                                    : ", not " + describeKind(expectedClassName)) +
         ": " + (own.empty() ? "load it with the class or loader that saved it" : own) + ".";
}

std::string SaveableHeader::describeUnexpectedPart(const std::string& expectedClassName, const std::string& className)
{
  return getSourceWord() + " holds " + describeSavedKind(className) + " where " + describeKind(expectedClassName) +
         " belongs inside a saved object: the bytes are damaged, or were put together from other saved objects." +
         SAVED_BYTES_FIX;
}

void SaveableHeader::reportClassNameError(const std::string& expectedClassName) const
{
  throw std::runtime_error(describeUnexpectedClass(expectedClassName, className));
}

void SaveableHeader::reportContextIdError(int expectedContextId) const
{
  throw std::runtime_error("loading failed due to mismatching contexts. The input file belongs to context with id " +
                           std::to_string(contextId) + ", while the context in memory has id " +
                           std::to_string(expectedContextId) +
                           ". Load it into the context it was saved from, or one loaded from that context's saved "
                           "form.");
}

} // namespace orvane
