/*
 * FakeContext creates the ciphertext, plaintext, encoder and bootstrap objects, and they consult
 * it for slot count, top chain index and rotation keys. Values enter through FakeEncoder::encode,
 * which multiplies by the scale and pads with zeros; encrypt copies them into a ciphertext, the
 * operations work slot by slot, and decrypt and decode lead back by dividing by the scale. Both
 * operands of an operation must share a chain index. Tests steer failures through public switches
 * on the context and read its logs afterwards.
 */
#pragma once

// A tiny backend for testing the HE layer: slot values are kept in the clear, with
// chain-index and scale bookkeeping, and the context logs what reaches the backend
// (rotation offsets, bootstraps, encryptions).

#include "hebase/AbstractBootstrapEvaluator.h"
#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"

#include <atomic>
#include <complex>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::test {

using Cplx = std::complex<double>;

// Declared early because the classes below take it by reference. Bodies that use its members have
// to wait until FakeContext is complete, so they stand at the end.
class FakeContext;

/// FakeCiphertext: values in the clear; decoded value = raw / scale.
class FakeCiphertext : public AbstractCiphertext
{
public:
  // Slot values already multiplied by scale. The vector has no slots until encrypt or load fills
  // it.
  std::vector<Cplx> raw;
  int chainIndex = -1;
  double scale = 1.0;
  // Cleared by encrypt and overwritten by load. While it is true, checkOperand refuses arithmetic
  // and setChainIndex accepts any index.
  bool empty = true;
  // Becomes true when multiplying by an all-zero plaintext. A ciphertext sum stays transparent
  // only if both operands are, and encrypt resets it.
  bool transparent = false;
  Device device{DEVICE_CPU, 0};

  explicit FakeCiphertext(const FakeContext& he);

  const FakeContext& fake() const;

  // The copy constructor duplicates the slot vector, so later changes to the clone leave this
  // object alone.
  std::shared_ptr<AbstractCiphertext> doClone() const override { return std::make_shared<FakeCiphertext>(*this); }

  // Returns the number of bytes written, taken from the stream positions. The field order must
  // match load. The device is not written, so a loaded object keeps the one it had.
  std::streamoff save(std::ostream& out) const override
  {
    const auto start = out.tellp();
    BinIoUtils::writeInt32(out, chainIndex);
    BinIoUtils::writeDouble(out, scale);
    BinIoUtils::writeBool(out, empty);
    BinIoUtils::writeBool(out, transparent);
    BinIoUtils::writeComplexVector(out, raw);
    return out.tellp() - start;
  }

  std::streamoff load(std::istream& in) override
  {
    const auto start = in.tellg();
    chainIndex = BinIoUtils::readInt32(in);
    scale = BinIoUtils::readDouble(in);
    empty = BinIoUtils::readBool(in);
    transparent = BinIoUtils::readBool(in);
    raw = BinIoUtils::readComplexVector(in, 1 << 20);
    return in.tellg() - start;
  }

  // The cast to a reference throws std::bad_cast for a ciphertext of another type instead of
  // yielding null.
  static const FakeCiphertext& of(const AbstractCiphertext& c) { return dynamic_cast<const FakeCiphertext&>(c); }

  // Guards the arithmetic: this ciphertext must hold data and the indexes must be equal, so
  // operands at 2 and 1 fail with "2 vs 1". Scales are not compared, because the add and multiply
  // helpers cope with different ones.
  void checkOperand(int otherChainIndex, const char* op) const
  {
    if (empty)
      throw std::logic_error(std::string("FakeCiphertext::") + op + " on an empty ciphertext");
    if (otherChainIndex != chainIndex)
      throw std::logic_error(std::string("FakeCiphertext::") + op + ": chain index mismatch " +
                             std::to_string(chainIndex) + " vs " + std::to_string(otherChainIndex));
  }

  // Index 0 is the last usable level: starting at 2, two calls succeed and the third throws. An
  // unset index of -1 throws as well.
  void consumeChainIndex()
  {
    if (chainIndex <= 0)
      throw std::runtime_error("FakeCiphertext: chain exhausted");
    --chainIndex;
  }

  // Addition costs no chain index, so the raw and the plain forms do the same work and differ just
  // in the name used in error messages.
  void add(const AbstractCiphertext& o) override { addImpl(of(o), 1.0, "add"); }
  void addRaw(const AbstractCiphertext& o) override { addImpl(of(o), 1.0, "addRaw"); }
  void sub(const AbstractCiphertext& o) override { addImpl(of(o), -1.0, "sub"); }
  void subRaw(const AbstractCiphertext& o) override { addImpl(of(o), -1.0, "subRaw"); }
  // Multiplying lowers the chain index by one at once. multiplyRaw leaves the index alone, so that
  // the caller can rescale separately.
  void multiply(const AbstractCiphertext& o) override
  {
    mulImpl(of(o).raw, of(o).scale, of(o).chainIndex, "multiply");
    consumeChainIndex();
  }
  void multiplyRaw(const AbstractCiphertext& o) override
  {
    mulImpl(of(o).raw, of(o).scale, of(o).chainIndex, "multiplyRaw");
  }
  void addPlain(const AbstractPlaintext& p) override { addPlainImpl(p, 1.0, "addPlain"); }
  void addPlainRaw(const AbstractPlaintext& p) override { addPlainImpl(p, 1.0, "addPlainRaw"); }
  void subPlain(const AbstractPlaintext& p) override { addPlainImpl(p, -1.0, "subPlain"); }
  void subPlainRaw(const AbstractPlaintext& p) override { addPlainImpl(p, -1.0, "subPlainRaw"); }
  void multiplyPlain(const AbstractPlaintext& p) override
  {
    mulPlainImpl(p, "multiplyPlain");
    consumeChainIndex();
  }
  void multiplyPlainRaw(const AbstractPlaintext& p) override { mulPlainImpl(p, "multiplyPlainRaw"); }
  void square() override
  {
    // Passes its own slots as the other operand. Each step reads and writes slot i alone, and the
    // scale arrives by value, so a scale of 4 becomes 16.
    mulImpl(raw, scale, chainIndex, "square");
    consumeChainIndex();
  }
  void squareRaw() override { mulImpl(raw, scale, chainIndex, "squareRaw"); }
  // Nothing to do, since products do not grow here: getSize reports 2 throughout.
  void relinearize() override {}
  // Lowers the index without touching raw or scale, so the decoded values stay the same.
  void rescale() override { consumeChainIndex(); }
  void rescaleRaw() override { consumeChainIndex(); }
  // Raw slots are not adjusted, so this changes the decoded values: raw 8 reads as 1 at scale 8
  // and as 2 at scale 4.
  void setScale(double s) override { scale = s; }
  double getScale() const override { return scale; }
  void conjugate() override
  {
    for (auto& v : raw)
      v = std::conj(v);
  }
  void conjugateRaw() override { conjugate(); }
  void negate() override
  {
    for (auto& v : raw)
      v = -v;
  }
  void rotate(int n) override;
  void toDevice(DeviceType t, int id) override { device = {t, id}; }
  Device getCurrentDevice() const override { return device; }
  // Once data is present the index can stay or go down: from 1, a change to 0 works and a change
  // to 2 throws.
  void setChainIndex(int ci) override
  {
    if (!empty && ci > chainIndex)
      throw std::invalid_argument("FakeCiphertext: cannot raise the chain index");
    chainIndex = ci;
  }
  int getChainIndex() const override { return chainIndex; }
  int slotCount() const override;
  bool isEmpty() const override { return empty; }
  bool isTransparent() const override { return transparent; }
  int getSize() const override { return 2; }

  using AbstractCiphertext::setChainIndex;

private:
  // Brings the other operand to this scale before adding. Raw 6 at scale 2 is 3, raw 4 at scale 4
  // is 1; the factor 2/4 adds 2, and raw 8 at scale 2 reads as 4.
  void addImpl(const FakeCiphertext& o, double sign, const char* op)
  {
    checkOperand(o.chainIndex, op);
    for (size_t i = 0; i < raw.size(); ++i)
      raw[i] += sign * o.raw[i] * (scale / o.scale);
    transparent = transparent && o.transparent;
  }
  // Multiplies slots and scales alike, which keeps raw / scale correct: 6 at scale 2 times 4 at
  // scale 4 gives 24 at scale 8, that is 3 * 1. The other vector needs at least as many slots as
  // this one.
  void mulImpl(const std::vector<Cplx>& o, double oScale, int oChainIndex, const char* op)
  {
    checkOperand(oChainIndex, op);
    for (size_t i = 0; i < raw.size(); ++i)
      raw[i] *= o[i];
    scale *= oScale;
  }
  void addPlainImpl(const AbstractPlaintext& p, double sign, const char* op);
  void mulPlainImpl(const AbstractPlaintext& p, const char* op);
};

// Mirrors FakeCiphertext's storage without the empty and transparent flags, and its setChainIndex
// accepts any value, raising included.
class FakePlaintext : public AbstractPlaintext
{
public:
  std::vector<Cplx> raw;
  int chainIndex = -1;
  double scale = 1.0;
  Device device{DEVICE_CPU, 0};

  explicit FakePlaintext(const FakeContext& he);

  std::shared_ptr<AbstractPlaintext> doClone() const override { return std::make_shared<FakePlaintext>(*this); }
  std::streamoff save(std::ostream& out) const override
  {
    const auto start = out.tellp();
    BinIoUtils::writeInt32(out, chainIndex);
    BinIoUtils::writeDouble(out, scale);
    BinIoUtils::writeComplexVector(out, raw);
    return out.tellp() - start;
  }
  std::streamoff load(std::istream& in) override
  {
    const auto start = in.tellg();
    chainIndex = BinIoUtils::readInt32(in);
    scale = BinIoUtils::readDouble(in);
    raw = BinIoUtils::readComplexVector(in, 1 << 20);
    return in.tellg() - start;
  }
  void toDevice(DeviceType t, int id) override { device = {t, id}; }
  Device getCurrentDevice() const override { return device; }
  void setChainIndex(int ci) override { chainIndex = ci; }
  int getChainIndex() const override { return chainIndex; }
  void setScale(double s) override { scale = s; }
  double getScale() const override { return scale; }
  int slotCount() const override;
  // Compares exactly, so a tiny non-zero value counts as non-zero. A plaintext that was never
  // filled has no slots and reports true.
  bool isAllZeroes() const override
  {
    for (const auto& v : raw)
      if (v != 0.0)
        return false;
    return true;
  }
  using AbstractPlaintext::setChainIndex;
};

class FakeEncoder : public AbstractEncoder
{
public:
  explicit FakeEncoder(const FakeContext& he);

  using AbstractEncoder::encode;

  // Affects later encodes only; a plaintext encoded before keeps the scale stored in it.
  void setDefaultScale(double s) override { defaultScale = s; }
  double getDefaultScale(int chainIndex) const override { return defaultScale; }
  void restoreDefaultScale() override { defaultScale = 1.0; }

  // Widens the values to complex and hands over to the other overload, so the size check and the
  // padding live in one place.
  void encode(AbstractPlaintext& p, const std::vector<double>& vals, int chainIndex) const override
  {
    encode(p, std::vector<Cplx>(vals.begin(), vals.end()), chainIndex);
  }
  void encode(AbstractPlaintext& p, const std::vector<Cplx>& vals, int chainIndex) const override;
  // Drops the imaginary parts; decodeComplex has already removed the scale.
  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override
  {
    std::vector<double> res;
    for (const Cplx& v : decodeComplex(p))
      res.push_back(v.real());
    return res;
  }
  std::vector<Cplx> decodeComplex(const AbstractPlaintext& p) const override
  {
    const auto& fp = dynamic_cast<const FakePlaintext&>(p);
    std::vector<Cplx> res;
    for (const Cplx& v : fp.raw)
      res.push_back(v / fp.scale);
    return res;
  }
  void encrypt(AbstractCiphertext& c, const AbstractPlaintext& p) const override;
  // Needs no secret key and does not ask for one, so callers that care must check hasSecretKey.
  // Chain index and scale travel with the values, while the plaintext's device stays as it was.
  void decrypt(AbstractPlaintext& p, const AbstractCiphertext& c) const override
  {
    const auto& fc = FakeCiphertext::of(c);
    if (fc.empty)
      throw std::logic_error("FakeEncoder::decrypt of an empty ciphertext");
    auto& fp = dynamic_cast<FakePlaintext&>(p);
    fp.raw = fc.raw;
    fp.chainIndex = fc.chainIndex;
    fp.scale = fc.scale;
  }

private:
  double defaultScale;
};

class FakeBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  FakeBootstrapEvaluator(const FakeContext& he, const BootstrapConfig& config);
  void bootstrap(CTile& c) const override;
};

/// FakeContext: feasible for security up to 128 and depth to maxSupportedSlots slots.
class FakeContext : public HeContext
{
public:
  explicit FakeContext(std::string scheme = "Fake") : scheme(std::move(scheme))
  {
    traits.setUsesChainIndices(true);
    traits.setSupportsExplicitChainIndices(true);
    traits.setSupportsComplexNumbers(true);
    traits.setSupportsCKKSBootstrapping(true);
    traits.setSupportsValuesLimitation(true);
  }

  // Test switches.
  bool failInitAfterCommon = false;
  // Makes loadImpl throw after the base part has been read but before the marker is.
  bool failLoadBody = false;
  bool supportSeeds = false;
  /// When false, PublicFunctions with ConjugationSupport::TRUE are refused.
  bool supportExplicitConjugation = false;
  int maxSupportedSlots = 4096;

  // Logs of what reached the backend.
  mutable std::mutex logMutex;
  // Guarded by logMutex. The logs are mutable because ciphertexts and evaluators reach the context
  // through a const reference.
  mutable std::vector<int> rotationLog;
  mutable std::atomic<int> numBootstraps{0};
  mutable std::atomic<int> numEncryptions{0};
  // Set at the end of key creation in initImpl and by loadSecretKeyImpl; loadImpl clears it.
  bool secretKey = false;
  int64_t fakeKey = 0;

  HeTraits& mutableTraits() { return traits; }

  // Swapping under the lock returns the log and empties it in one step, so a second call reports
  // just the rotations made since the first.
  std::vector<int> takeRotationLog() const
  {
    std::lock_guard<std::mutex> lock(logMutex);
    std::vector<int> res;
    res.swap(rotationLog);
    return res;
  }

  // The depth may not exceed the slot count: with 8 slots a depth of 8 is accepted and 9 is
  // refused.
  bool isConfigRequirementFeasible(const HeConfigRequirement& req) const override
  {
    return req.securityLevel <= 128 && req.numSlots >= 4 && req.numSlots <= maxSupportedSlots &&
           req.multiplicationDepth >= 0 && req.numSlots >= req.multiplicationDepth;
  }
  // The slot count is the largest depth that the check above lets through.
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override { return req.numSlots; }
  int getMaxSupportedNumSlots() const override { return maxSupportedSlots; }

  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override
  {
    return std::make_shared<FakeCiphertext>(*this);
  }
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override
  {
    return std::make_shared<FakePlaintext>(*this);
  }
  // A new encoder is made for each call, so a default scale set on one does not show up in
  // another.
  std::shared_ptr<AbstractEncoder> getEncoder() const override { return std::make_shared<FakeEncoder>(*this); }
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(const BootstrapConfig& c) const override
  {
    return std::make_shared<FakeBootstrapEvaluator>(*this, c);
  }
  bool hasSecretKey() const override { return secretKey; }
  int slotCount() const override { return getHeConfigRequirement().numSlots; }
  int getTopChainIndex() const override { return getHeConfigRequirement().multiplicationDepth; }
  int getSecurityLevel() const override { return getHeConfigRequirement().securityLevel; }
  std::string getLibraryName() const override { return "Fake"; }
  std::string getSchemeName() const override { return scheme; }
  // Passes on the scheme name alone. Switches, logs and the key start from their defaults in the
  // new context.
  std::shared_ptr<HeContext> clone() const override { return std::make_shared<FakeContext>(scheme); }
  double getAccurateScale(int chainIndex) const override { return getDefaultScale(); }
  // One limit per chain index from 0 to the top: 10, 30, 50, 20, 40, then repeating. The limits do
  // not rise steadily, so code that assumes an order among them shows up.
  std::vector<double> getMaxAllowedValues() const override
  {
    std::vector<double> res;
    for (int ci = 0; ci <= getTopChainIndex(); ++ci)
      res.push_back(10.0 * ((ci * 7) % 5 + 1));
    return res;
  }
  // The configuration must be present, as it is dereferenced unchecked. A stored -1 means unset
  // and gives 1; the method below turns -1 into the top index instead.
  int getMinChainIndexForBootstrapping() const override
  {
    const int v = getHeConfigRequirement().bootstrapConfig->minChainIndexForBootstrapping;
    return v == -1 ? 1 : v;
  }
  int getChainIndexAfterBootstrapping() const override
  {
    const int v = getHeConfigRequirement().bootstrapConfig->targetChainIndex;
    return v == -1 ? getTopChainIndex() : v;
  }
  BootstrapConfig getBootstrapChainIndexes(const HeConfigRequirement& req) const override
  {
    BootstrapConfig c;
    c.minChainIndexForBootstrapping = 1;
    c.targetChainIndex = req.multiplicationDepth;
    return c;
  }
  bool publicFunctionsSupported(const PublicFunctions& pf) const override
  {
    return supportExplicitConjugation || pf.conjugate != ConjugationSupport::TRUE;
  }

protected:
  void saveSecretKeyImpl(std::ostream& out, bool seedOnly) const override
  {
    // Checked before the base class writes, so a missing key leaves the stream untouched.
    if (!secretKey)
      throw std::runtime_error("no secret key");
    HeContext::saveSecretKeyImpl(out, seedOnly);
    BinIoUtils::writeInt64(out, fakeKey);
  }
  void loadSecretKeyImpl(std::istream& in, bool seedOnly) override
  {
    HeContext::loadSecretKeyImpl(in, seedOnly);
    // Read after the base part, in the order of saving. The key flag is set last, so a read that
    // throws does not announce a key.
    fakeKey = BinIoUtils::readInt64(in);
    secretKey = true;
  }

  void initImpl(const HeConfigRequirement& req) override
  {
    if (!isConfigRequirementFeasible(req))
      throw std::runtime_error("Given configuration requirement is not feasible");
    HeContext::initImpl(req);
    // Fails between the base initialisation and the creation of the key, leaving a
    // half-initialised context for tests to examine.
    if (failInitAfterCommon)
      throw std::runtime_error("fake key generation failed");
    secretKey = true;
    // Adding the context id gives contexts with different ids different keys, so a key can be told
    // apart from that of another context.
    fakeKey = 0x1234567890LL + getContextId();
    initBootstrap();
  }
  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override
  {
    HeContext::saveImpl(out, pf);
    BinIoUtils::writeInt32(out, BODY_MARKER);
  }
  void loadImpl(std::istream& in) override
  {
    HeContext::loadImpl(in);
    if (failLoadBody)
      throw std::runtime_error("fake body corrupt");
    // The marker directly follows the base part, so a base load that consumed too few or too many
    // bytes is likely to be noticed here.
    if (BinIoUtils::readInt32(in) != BODY_MARKER)
      throw std::runtime_error("fake body marker missing");
    initBootstrapEvaluator();
    // The context stream carries no secret key. A key held before loading no longer counts, and
    // loadSecretKeyImpl has to supply one.
    secretKey = false;
  }

private:
  static constexpr int BODY_MARKER = 0x0FA4E;
  std::string scheme;
};

// ------------------------------------------------------------------ inline bodies

inline FakeCiphertext::FakeCiphertext(const FakeContext& he) : AbstractCiphertext(he) {}

// The unchecked cast relies on the constructor, which accepts nothing but a FakeContext.
inline const FakeContext& FakeCiphertext::fake() const { return static_cast<const FakeContext&>(getHeContext()); }

inline int FakeCiphertext::slotCount() const { return getHeContext().slotCount(); }

// Logs the requested offset once, before any composition, so the log shows what callers asked for
// and not the steps used. The inner block releases the lock before the slots are moved.
inline void FakeCiphertext::rotate(int n)
{
  const FakeContext& he = fake();
  {
    std::lock_guard<std::mutex> lock(he.logMutex);
    he.rotationLog.push_back(n);
  }
  // One direct step suffices unless the context has custom rotations; then composeRotate must
  // express n through the available ones, or the call throws.
  std::vector<int> steps{n};
  if (he.getPublicFunctions().rotate == CUSTOM_ROTATIONS) {
    steps.clear();
    if (!he.composeRotate(n, steps))
      throw std::runtime_error("FakeCiphertext: cannot compose rotation " + std::to_string(n));
  }
  const int s = static_cast<int>(raw.size());
  for (int step : steps) {
    std::vector<Cplx> res(s);
    // Positive steps move values towards slot 0: 1, 2, 3, 4 rotated by 1 is 2, 3, 4, 1. The second
    // modulo handles negative steps: with 8 slots, i = 0 and step -1, the remainder -1 becomes 7.
    for (int i = 0; i < s; ++i)
      res[i] = raw[((i + step) % s + s) % s];
    raw.swap(res);
  }
}

inline void FakeCiphertext::addPlainImpl(const AbstractPlaintext& p, double sign, const char* op)
{
  const auto& fp = dynamic_cast<const FakePlaintext&>(p);
  // The plaintext must have been encoded at this ciphertext's current index; there is no automatic
  // adjustment.
  checkOperand(fp.chainIndex, op);
  for (size_t i = 0; i < raw.size(); ++i)
    raw[i] += sign * fp.raw[i] * (scale / fp.scale);
}

inline void FakeCiphertext::mulPlainImpl(const AbstractPlaintext& p, const char* op)
{
  const auto& fp = dynamic_cast<const FakePlaintext&>(p);
  checkOperand(fp.chainIndex, op);
  for (size_t i = 0; i < raw.size(); ++i)
    raw[i] *= fp.raw[i];
  scale *= fp.scale;
  transparent = fp.isAllZeroes();
}

inline FakePlaintext::FakePlaintext(const FakeContext& he) : AbstractPlaintext(he) {}

inline int FakePlaintext::slotCount() const { return getHeContext().slotCount(); }

inline FakeEncoder::FakeEncoder(const FakeContext& he) : AbstractEncoder(he), defaultScale(he.getDefaultScale()) {}

// Overwrites whatever the plaintext held. With a scale of 4 and 8 slots, the values 1 and 2 are
// stored as 4 and 8 followed by six zeros. More values than slots are refused before the plaintext
// is changed.
inline void FakeEncoder::encode(AbstractPlaintext& p, const std::vector<Cplx>& vals, int chainIndex) const
{
  const int n = getHeContext().slotCount();
  if (static_cast<int>(vals.size()) > n)
    throw std::invalid_argument("FakeEncoder: too many values");
  auto& fp = dynamic_cast<FakePlaintext&>(p);
  fp.raw.assign(n, 0.0);
  for (size_t i = 0; i < vals.size(); ++i)
    fp.raw[i] = vals[i] * defaultScale;
  fp.scale = defaultScale;
  // -1 selects the top index. Other values are stored unchecked, as Encoder::validateChainIndex
  // handles the range.
  fp.chainIndex = chainIndex == -1 ? getHeContext().getTopChainIndex() : chainIndex;
  const Device dev = getDefaultDevice();
  fp.toDevice(dev.first, dev.second);
}

inline void FakeEncoder::encrypt(AbstractCiphertext& c, const AbstractPlaintext& p) const
{
  const auto& fp = dynamic_cast<const FakePlaintext&>(p);
  auto& fc = dynamic_cast<FakeCiphertext&>(c);
  fc.raw = fp.raw;
  fc.chainIndex = fp.chainIndex;
  fc.scale = fp.scale;
  fc.empty = false;
  fc.transparent = false;
  fc.device = fp.device;
  // The counter is mutable and atomic, so this const method can count without taking logMutex.
  ++static_cast<const FakeContext&>(getHeContext()).numEncryptions;
}

inline FakeBootstrapEvaluator::FakeBootstrapEvaluator(const FakeContext& he, const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(he, config)
{}

// Leaves values and scale alone and just moves the index: with a depth of 5 and no target set, a
// ciphertext at 1 comes back at 5.
inline void FakeBootstrapEvaluator::bootstrap(CTile& c) const
{
  auto& fc = dynamic_cast<FakeCiphertext&>(c.getImpl());
  const auto& he = static_cast<const FakeContext&>(getHeContext());
  fc.chainIndex = he.getChainIndexAfterBootstrapping();
  ++he.numBootstraps;
}

/// Returns an insecure requirement for the fake context: n slots, depth d.
inline HeConfigRequirement fakeRequirement(int numSlots = 8, int depth = 2)
{
  return HeConfigRequirement::insecure(numSlots, depth, 20, 10);
}

/// Creates an initialised fake context through the registry.
inline std::shared_ptr<FakeContext> makeFake(const HeConfigRequirement& req = fakeRequirement())
{
  // The downcast holds because this name belongs to the FakeContext registered in FakeBackend.cpp,
  // which must therefore be linked into the test executable.
  return std::static_pointer_cast<FakeContext>(HeContext::create("Fake_Fake", req));
}

} // namespace orvane::test
