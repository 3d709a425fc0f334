// SealCkksContext: saving, loading, printing and cost measures.

#include "hebase/seal/SealCkksContext.h"

#include "ckks/CkksEncoder.h"
#include "ckks/Context.h"
#include "ckks/Encryptor.h"
#include "ckks/Evaluator.h"
#include "ckks/GaloisKeys.h"
#include "ckks/PublicKey.h"
#include "ckks/RelinKeys.h"
#include "hebase/seal/SealSecLevel.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/MemoryUtils.h"

#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace orvane {

namespace {

// Writes a CKKS context to a stream, rebuilds it from one, prints it and reads cost measures from
// a JSON resource. Saving and loading mirror each other field by field, with no tags between
// fields, so a change to the order or conditions on one side needs the same change on the other.
// The public functions passed to the save decide which key sets are written, and the ones held
// after the base class has loaded decide which are read. Loading restores no secret key or
// decryptor; those come through the separate secret-key path, which needs the engine context set
// here. The printers cope with a context that has no engine objects yet.
bool asksForGaloisKeys(const PublicFunctions& pf)
{
  return pf.rotate != NO_ROTATIONS || pf.conjugate != ConjugationSupport::FALSE;
}

// The engine's level of a saved security level.
ckks::SecLevel storedSecLevel(int level)
{
  const std::optional<ckks::SecLevel> res = detail::toSecLevel(level);
  // An integer read from a stream can be anything, so an unknown level stops the load here, before
  // an engine context is created from it.
  if (!res.has_value())
    throw std::runtime_error("saved SEAL_CKKS context holds an invalid security level " + std::to_string(level));
  return *res;
}

// Reads a scale and checks that it is a usable one.
double readScale(std::istream& stream)
{
  const double scale = BinIoUtils::readDouble(stream);
  // NaN compares false with everything, so `scale <= 0` alone would let it through; isfinite
  // rejects it along with both infinities. Zero and negative values must go too, since the
  // printers take log2 of the default scale.
  if (!std::isfinite(scale) || scale <= 0)
    throw std::runtime_error("saved SEAL_CKKS context holds an invalid scale");
  return scale;
}

} // namespace

// ------------------------------------------------------------------ saving and loading

void SealCkksContext::assertSavePublicFunctionsSupported(const PublicFunctions& pf) const
{
  HeContext::assertSavePublicFunctionsSupported(pf);
  const PublicFunctions& own = getPublicFunctions();
  // Asking for neither rotations nor conjugation is accepted even when this context holds such
  // keys: the whole set is then left out.
  if (!asksForGaloisKeys(pf))
    return;
  // For example, a context with conjugation keys refuses a request for its rotations with
  // conjugate FALSE, because the two conjugate settings differ.
  if (pf.conjugate == own.conjugate && pf.sameRotationSteps(own))
    return;
  // The rotation and conjugation keys are saved as one set: all of them or none.
  throw std::invalid_argument(
      "SealCkksContext does not support saving a non-trivial subset of the conjugation and rotation keys: "
      "save them all, as the context holds them (save_to_file(path) with no PublicFunctions, or a PublicFunctions "
      "with the context's own rotation steps and conjugation), or none of them (a PublicFunctions of rotate "
      "NO_ROTATIONS and conjugate FALSE)");
}

// Writes the base part, parameters, default scale, security level, the requested keys, then the
// accurate-scaling flag and table. loadImpl reads back in exactly this order. The secret key is
// not part of it.
void SealCkksContext::saveImpl(std::ostream& stream, const PublicFunctions& pf) const
{
  // The base part goes first because loadImpl needs the requirement and public functions before it
  // can interpret what follows.
  HeContext::saveImpl(stream, pf);
  encryptionParams->save(stream, ckks::ComprMode::none);
  BinIoUtils::writeDouble(stream, getDefaultScale());
  BinIoUtils::writeInt32(stream, securityLevel);
  if (pf.encrypt) {
    // A key that is asked for must exist. Skipping it silently would shift every later field, as
    // the loader expects a key wherever the public functions name one.
    always_assert(publicKey != nullptr);
    publicKey->save(stream, ckks::ComprMode::none);
  }
  if (pf.relinearize) {
    always_assert(relinKeys != nullptr);
    relinKeys->save(stream, ckks::ComprMode::none);
  }
  if (asksForGaloisKeys(pf)) {
    always_assert(galKeys != nullptr);
    galKeys->save(stream, ckks::ComprMode::none);
  }
  // The flag tells the loader whether scales follow. Their number is not stored: the loader reads
  // one per chain index from 0 to the top, so the table must have exactly that many entries.
  BinIoUtils::writeBool(stream, useAccurateScaling);
  if (useAccurateScaling)
    for (double scale : accurateScalesTable)
      BinIoUtils::writeDouble(stream, scale);
}

// Works in three phases: read and check the stream, build the engine objects from local values,
// then move them into the members. Keys can only be loaded once the engine context exists, which
// in turn needs the parameters and the security level.
void SealCkksContext::loadImpl(std::istream& stream)
{
  if (isInitialized() || sealContext != nullptr)
    throw std::runtime_error("This context is already initialized");
  HeContext::loadImpl(stream);

  // Everything is read into locals and committed at the end: a failed load leaves no
  // engine objects behind.
  auto parms = std::make_shared<ckks::EncryptionParameters>();
  parms->load(stream);
  const double scale = readScale(stream);
  const int level = BinIoUtils::readInt32(stream);
  // storedSecLevel throws on an unknown level, so nothing is created for it.
  const std::shared_ptr<const ckks::Context> context = ckks::Context::create(*parms, storedSecLevel(level));
  if (getHeConfigRequirement().numSlots != static_cast<int>(context->slotCount()))
    throw std::runtime_error("saved SEAL_CKKS context: the requirement's slot count does not match the parameters");
  // Parameters of depth d have top chain index d (0 for d <= 0).
  const int depth = getHeConfigRequirement().multiplicationDepth;
  const int top = static_cast<int>(context->topChainIndex());
  // With depth 3 the top index must be 3. A depth of -1 is accepted with top 0, while -1 with top
  // 1 is refused. The requirement and the parameters are stored separately, so nothing else ties
  // them together.
  if (depth != top && !(depth < 0 && top == 0))
    throw std::runtime_error("saved SEAL_CKKS context: the requirement's multiplication depth " +
                             std::to_string(depth) + " does not match the parameters' top chain index " +
                             std::to_string(top));

  const PublicFunctions& pf = getPublicFunctions();
  std::shared_ptr<ckks::PublicKey> newPublicKey;
  if (pf.encrypt) {
    newPublicKey = std::make_shared<ckks::PublicKey>();
    newPublicKey->load(*context, stream);
  }
  std::shared_ptr<ckks::RelinKeys> newRelinKeys;
  if (pf.relinearize) {
    newRelinKeys = std::make_shared<ckks::RelinKeys>();
    newRelinKeys->load(*context, stream);
  }
  std::shared_ptr<ckks::GaloisKeys> newGalKeys;
  // The same test as in saveImpl, so one Galois key set is read if rotations, conjugation or both
  // were saved.
  if (asksForGaloisKeys(pf)) {
    newGalKeys = std::make_shared<ckks::GaloisKeys>();
    newGalKeys->load(*context, stream);
  }
  const bool accurate = BinIoUtils::readBool(stream);
  std::vector<double> scales;
  // The bound is inclusive: a top chain index of 3 means four scales, for indices 0 to 3.
  if (accurate)
    for (std::size_t c = 0; c <= context->topChainIndex(); ++c)
      scales.push_back(readScale(stream));

  std::shared_ptr<ckks::Encryptor> newEncryptor;
  // Without a public key the encryptor stays null and getEncryptor throws. The evaluator and
  // encoder need no keys and are built regardless.
  if (newPublicKey != nullptr)
    newEncryptor = std::make_shared<ckks::Encryptor>(context, *newPublicKey);
  auto newEvaluator = std::make_shared<ckks::Evaluator>(context);
  auto newEncoder = std::make_shared<ckks::CkksEncoder>(parms->polyModulusDegree());
  // The signature is a function of the parameters and the security level, as at creation.
  std::string loadedSignature = computeSignature(*parms, level);
  initBootstrapEvaluator();

  // The commit starts here. Reads and checks that can reject the stream belong above this point,
  // or a failure would leave members from two different states.
  setDefaultScale(scale);
  securityLevel = level;
  sealContext = context;
  encryptionParams = std::move(parms);
  publicKey = std::move(newPublicKey);
  relinKeys = std::move(newRelinKeys);
  galKeys = std::move(newGalKeys);
  encryptor = std::move(newEncryptor);
  evaluator = std::move(newEvaluator);
  encoder = std::move(newEncoder);
  useAccurateScaling = accurate;
  accurateScalesTable = std::move(scales);
  signature = std::move(loadedSignature);
}

// ------------------------------------------------------------------ printing

void SealCkksContext::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (sealContext == nullptr) {
    out << "uninitialized SEAL CKKS context" << std::endl;
    return;
  }
  // Levels up to VERBOSITY_REGULAR get a single line; anything higher goes to printDetailed.
  if (verbosity <= VERBOSITY_REGULAR) {
    out << "context SealCkksContext";
    if (!title.empty())
      out << " " << title;
    out << ": slots=" << slotCount() << ", security=" << securityLevel << std::endl;
    return;
  }
  printDetailed(title, verbosity, out);
}

// Expects sealContext to be set, which debugPrint checks before calling.
void SealCkksContext::printDetailed(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  const std::string rule(53, '=');
  // The key level includes the special prime used for key switching, so the prime count, bit sizes
  // and modulus below cover it as well.
  const ckks::LevelData& keyLevel = sealContext->keyLevel();
  const auto primes = keyLevel.primeValues();
  out << rule << std::endl;
  out << (title.empty() ? std::string("SEAL-CKKS-SDK Context") : "SEAL-CKKS-SDK Context: " + title) << std::endl;
  out << rule << std::endl;
  out << "polyDegree                   : " << keyLevel.polyModulusDegree() << std::endl;
  // The exponent is rounded to the nearest integer, so a scale that is not a power of two prints
  // approximately: 1.1 · 2^40 shows as 2^40.
  out << "Default scale                : 2^" << std::lround(std::log2(getDefaultScale())) << std::endl;
  out << "slots                        : " << keyLevel.polyModulusDegree() / 2 << std::endl;
  out << "SecurityLevel                : " << securityLevel << std::endl;
  out << "chain index                  : " << keyLevel.chainIndex() << std::endl;
  out << "coeff_modulus_size           : " << primes.size() << std::endl;
  out << "total_coeff_modulus_bit_count: " << keyLevel.totalBitCount() << std::endl;
  out << "modulusChainBits={";
  for (const ckks::Modulus& p : keyLevel.primes())
    out << " " << p.bitCount();
  out << " }" << std::endl;
  out << "coeff_modulus={";
  for (std::size_t j = 0; j < primes.size(); ++j)
    out << (j == 0 ? "" : ",") << " " << primes[j];
  out << " }" << std::endl;
  if (verbosity >= VERBOSITY_EXTRA_DETAILED) {
    // The product of all primes, as many 64-bit words as there are primes, lowest first.
    std::vector<uint64_t> product(primes.size(), 0);
    // Starts from 1, the empty product, with the higher words zero. One word per prime is enough
    // since each prime fits in 64 bits.
    product[0] = 1;
    for (uint64_t p : primes) {
      unsigned __int128 carry = 0;
      for (uint64_t& word : product) {
        // The sum cannot overflow 128 bits: (2^64 - 1)^2 + (2^64 - 1) is below 2^128. For example,
        // a word of 2^63 times 4 gives 2^65, which leaves 0 in the word and carries 2 into the
        // next.
        const unsigned __int128 v = static_cast<unsigned __int128>(word) * p + carry;
        word = static_cast<uint64_t>(v);
        carry = v >> 64;
      }
    }
    out << "total_coeff_modulus={";
    for (std::size_t j = 0; j < product.size(); ++j)
      out << (j == 0 ? "" : ",") << " " << product[j];
    out << " }" << std::endl;
  }
  // What the public keys take in memory; rotation keys are most of it (ask for fewer with
  // CUSTOM_ROTATIONS or NO_ROTATIONS in the requirement's public functions).
  const std::size_t publicBytes = publicKey != nullptr ? publicKey->data().wordCount() * sizeof(uint64_t) : 0;
  // Absent key sets count as zero bytes, so the total works for any choice of public functions.
  const std::size_t relinBytes = relinKeys != nullptr ? relinKeys->key().byteSize() : 0;
  const std::size_t galoisBytes = galKeys != nullptr ? galKeys->byteSize() : 0;
  out << "key memory                   : " << MemoryUtils::formatMebibytes(publicBytes + relinBytes + galoisBytes)
      << " (public " << MemoryUtils::formatMebibytes(publicBytes) << ", relinearization "
      << MemoryUtils::formatMebibytes(relinBytes) << ", rotation and conjugation "
      << MemoryUtils::formatMebibytes(galoisBytes) << " in " << (galKeys != nullptr ? galKeys->size() : 0) << " keys)"
      << std::endl;
  out << rule << std::endl;
}

void SealCkksContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  // An uninitialized context prints just the base class's part, as the lines below read the engine
  // context.
  if (sealContext == nullptr)
    return;
  out << "PolyDegree=" << sealContext->polyModulusDegree() << std::endl;
  out << "SecurityLevel=" << securityLevel << std::endl;
  out << "Default scale=2^" << std::lround(std::log2(getDefaultScale())) << std::endl;
}

void SealCkksContext::print(std::ostream& out) const
{
  if (sealContext == nullptr) {
    out << "Context not set";
    return;
  }
  const ckks::LevelData& keyLevel = sealContext->keyLevel();
  out << "CKKS" << std::endl;
  out << "\tpoly_modulus_degree: " << keyLevel.polyModulusDegree() << std::endl;
  // The figure after "size" is the total bit count, not the number of primes; the parentheses list
  // each prime's own bit count, special prime included.
  out << "\tcoeff_modulus size: " << keyLevel.totalBitCount() << " (";
  const auto primes = keyLevel.primes();
  for (std::size_t j = 0; j < primes.size(); ++j)
    out << (j == 0 ? "" : " + ") << primes[j].bitCount();
  out << ") bits" << std::endl;
  out << "\tslot count: " << sealContext->slotCount() << std::endl;
}

// ------------------------------------------------------------------ cost measures

std::map<std::string, long long> SealCkksContext::getEstimatedMeasures() const
{
  const std::string path = findResourceFile("optimizer/seal.json", "SEAL measures file not found at: ");
  // With badbit and failbit in the exception mask, a failed read throws instead of passing
  // incomplete data on to the JSON parser.
  FileInputStream in = FileUtils::openIfstream(path, std::ios_base::binary,
                                               std::ios_base::badbit | std::ios_base::failbit, SETTINGS_READ_LIMIT);
  JsonWrapper jw;
  jw.load(in);
  return jw.getAsIntMap();
}

} // namespace orvane
