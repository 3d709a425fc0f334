// seal_cost_measure measures, on this machine and the project's CKKS engine, what the
// run statistics of a simulated SEAL_CKKS run are priced with: the CPU time of every
// operation type (microseconds) and the size of every object type (bytes), for each slot
// count from 512 to 16384 and each chain index 0 ... max. It writes them as the JSON
// document that SealCkksContext::getEstimatedMeasures reads from
// <resources>/optimizer/seal.json:
//
//   time.<operation>.<slots>.<chainIndex>   one operation at that chain index
//   size.<object>.<slots>.<chainIndex>      ctile, ptile and ptileConstant (one value in every
//                                           slot) at that chain index;
//                                           context and rotationKey of a context of that
//                                           multiplication depth
//
// Usage: seal_cost_measure --out FILE [--reps N] [--max-chain-index C] [--slots a,b,...]
//
// Times are the median over the repetitions of the mean of a batch of operations; the
// engine runs each operation on one thread, so wall time is the operation's CPU time.
// Operations the backend cannot perform are left out: rescaleRaw at chain index 0
// (nothing left to rescale), bootstrapping (no
// SEAL_CKKS context bootstraps) and toDevice (CPU only).

#include "ckks/GaloisKeys.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksEncoder.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/JsonWrapper.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

using namespace orvane;

namespace {

struct Options
{
  std::string out;
  int reps = 5;
  int maxChainIndex = 30;
  std::vector<int> slots{512, 1024, 2048, 4096, 8192, 16384};
  // The run requirements' default precisions; costs do not depend on them.
  int fractionalPartPrecision = 36;
  int integerPartPrecision = 10;
};

Options parseOptions(int argc, char** argv)
{
  Options opts;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    auto value = [&]() -> std::string {
      if (a + 1 >= argc)
        throw std::invalid_argument("missing value after " + arg);
      return argv[++a];
    };
    if (arg == "--out") {
      opts.out = value();
    } else if (arg == "--reps") {
      opts.reps = std::stoi(value());
    } else if (arg == "--max-chain-index") {
      opts.maxChainIndex = std::stoi(value());
    } else if (arg == "--slots") {
      opts.slots.clear();
      std::stringstream list(value());
      for (std::string item; std::getline(list, item, ',');)
        opts.slots.push_back(std::stoi(item));
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  if (opts.out.empty())
    throw std::invalid_argument(
        "usage: seal_cost_measure --out FILE [--reps N] [--max-chain-index C] [--slots a,b,...]");
  if (opts.reps < 1 || opts.maxChainIndex < 0)
    throw std::invalid_argument("--reps must be positive and --max-chain-index not negative");
  return opts;
}

// CountingBuffer discards what is written and counts it (tellp works on it).
class CountingBuffer : public std::streambuf
{
public:
  std::streamsize count = 0;

protected:
  int_type overflow(int_type c) override
  {
    ++count;
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char*, std::streamsize n) override
  {
    count += n;
    return n;
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
  {
    return off == 0 && dir == std::ios_base::cur ? pos_type(count) : pos_type(off_type(-1));
  }
};

template <class SaveFn>
long long savedBytes(SaveFn save)
{
  CountingBuffer buffer;
  std::ostream out(&buffer);
  save(out);
  return buffer.count;
}

// Returns the median over reps of the mean time of one operation in a batch of size
// batch, in microseconds (at least 1). setup(j) prepares operand j untimed; op(j) is timed.
long long timeOperation(int reps, int batch, const std::function<void(int)>& setup, const std::function<void(int)>& op)
{
  std::vector<double> samples;
  for (int r = 0; r <= reps; ++r) {
    for (int j = 0; j < batch; ++j)
      setup(j);
    const auto start = std::chrono::steady_clock::now();
    for (int j = 0; j < batch; ++j)
      op(j);
    const auto stop = std::chrono::steady_clock::now();
    if (r > 0) // the first round warms caches and allocators up
      samples.push_back(std::chrono::duration<double, std::micro>(stop - start).count() / batch);
  }
  std::sort(samples.begin(), samples.end());
  return std::max<long long>(1, std::llround(samples[samples.size() / 2]));
}

std::shared_ptr<SealCkksContext> makeContext(int slots, int depth, const PublicFunctions& pf, const Options& opts)
{
  HeConfigRequirement req =
      HeConfigRequirement::insecure(slots, depth, opts.fractionalPartPrecision, opts.integerPartPrecision);
  req.publicFunctions = pf;
  auto he = std::make_shared<SealCkksContext>();
  he->init(req);
  return he;
}

std::string key(const std::string& kind, const std::string& name, int slots, int chainIndex)
{
  return kind + "." + name + "." + std::to_string(slots) + "." + std::to_string(chainIndex);
}

// Sizes of the key material of a context of each depth: "context" is a saved context with
// the public and relinearisation keys, "rotationKey" what one rotation key adds to it.
void measureKeySizes(JsonWrapper& jw, int slots, const Options& opts)
{
  PublicFunctions pf;
  pf.rotate = CUSTOM_ROTATIONS;
  pf.rotationSteps = {1};
  pf.conjugate = ConjugationSupport::FALSE;
  PublicFunctions withoutRotations = pf;
  withoutRotations.rotate = NO_ROTATIONS;
  withoutRotations.rotationSteps.clear();
  for (int depth = 0; depth <= opts.maxChainIndex; ++depth) {
    auto he = makeContext(slots, depth, pf, opts);
    const long long base = savedBytes([&](std::ostream& out) { he->save(out, withoutRotations); });
    // A saved context holds its rotation keys as one frame after the other keys.
    const long long rotation = savedBytes([&](std::ostream& out) { he->getGalKeys().save(out); });
    jw.setInt64(key("size", "context", slots, depth), base);
    jw.setInt64(key("size", "rotationKey", slots, depth), rotation);
  }
}

// Times of every operation type and sizes of ctile, ptile and ptileConstant at each chain index.
void measureOperations(JsonWrapper& jw, int slots, const Options& opts)
{
  PublicFunctions pf;
  pf.rotate = CUSTOM_ROTATIONS;
  pf.rotationSteps = {1};
  pf.conjugate = ConjugationSupport::TRUE;
  auto he = makeContext(slots, opts.maxChainIndex, pf, opts);
  const auto encoder = he->getEncoder();
  Encoder frontEncoder(*he);
  std::mt19937_64 rng(slots);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> vals(slots);
  for (double& v : vals)
    v = dist(rng);

  for (int c = 0; c <= opts.maxChainIndex; ++c) {
    // About 2^17 words per batch, so small rings are timed over many operations.
    const int batch = std::max(1, (1 << 17) / (2 * slots * (c + 1)));
    SealCkksPlaintext plain(*he);
    encoder->encode(plain, vals, c);
    SealCkksCiphertext cipher(*he);
    encoder->encrypt(cipher, plain);
    // Operands whose product fits at every chain index (the timing does not depend on scales).
    SealCkksPlaintext smallPlain(plain);
    smallPlain.setScale(std::ldexp(1.0, 16));
    SealCkksCiphertext smallCipher(cipher);
    smallCipher.setScale(std::ldexp(1.0, 16));

    std::vector<std::unique_ptr<SealCkksCiphertext>> cs;
    std::vector<std::unique_ptr<SealCkksPlaintext>> ps;
    for (int j = 0; j < batch; ++j) {
      cs.push_back(std::make_unique<SealCkksCiphertext>(*he));
      ps.push_back(std::make_unique<SealCkksPlaintext>(*he));
    }
    std::vector<std::shared_ptr<AbstractCiphertext>> clones(batch);
    std::vector<std::string> blobs(batch);
    std::vector<std::istringstream> ins(batch);
    auto none = [](int) {};
    auto fresh = [&](int j) { cs[j]->getCiphertext() = cipher.getCiphertext(); };
    auto freshSmall = [&](int j) { cs[j]->getCiphertext() = smallCipher.getCiphertext(); };
    auto put = [&](const std::string& op, long long micros) { jw.setInt64(key("time", op, slots, c), micros); };
    const int reps = opts.reps;

    put("encode", timeOperation(reps, batch, none, [&](int j) { encoder->encode(*ps[j], vals, c); }));
    put("encrypt", timeOperation(reps, batch, none, [&](int j) { encoder->encrypt(*cs[j], plain); }));
    put("decodeDouble", timeOperation(reps, batch, none, [&](int) { encoder->decodeDouble(plain); }));
    put("decrypt", timeOperation(reps, batch, none, [&](int j) { encoder->decrypt(*ps[j], cipher); }));
    put("cCopy", timeOperation(reps, batch, none, [&](int j) { clones[j] = cipher.doClone(); }));
    put("addRaw", timeOperation(reps, batch, fresh, [&](int j) { cs[j]->addRaw(cipher); }));
    put("subRaw", timeOperation(reps, batch, fresh, [&](int j) { cs[j]->subRaw(cipher); }));
    put("addPlainRaw", timeOperation(reps, batch, fresh, [&](int j) { cs[j]->addPlainRaw(plain); }));
    put("subPlainRaw", timeOperation(reps, batch, fresh, [&](int j) { cs[j]->subPlainRaw(plain); }));
    put("negate", timeOperation(reps, batch, fresh, [&](int j) { cs[j]->negate(); }));
    put("multiplyRaw", timeOperation(reps, batch, freshSmall, [&](int j) { cs[j]->multiplyRaw(smallCipher); }));
    put("multiplyPlainRaw",
        timeOperation(reps, batch, freshSmall, [&](int j) { cs[j]->multiplyPlainRaw(smallPlain); }));
    put("squareRaw", timeOperation(reps, batch, freshSmall, [&](int j) { cs[j]->squareRaw(); }));
    put("relinearize", timeOperation(
                           reps, batch,
                           [&](int j) {
                             freshSmall(j);
                             cs[j]->multiplyRaw(smallCipher);
                           },
                           [&](int j) { cs[j]->relinearize(); }));
    put("rotate", timeOperation(reps, batch, fresh, [&](int j) { cs[j]->rotate(1); }));
    put("conjugate", timeOperation(reps, batch, fresh, [&](int j) { cs[j]->conjugate(); }));
    put("multiplyImaginaryUnit", timeOperation(reps, batch, fresh, [&](int j) { cs[j]->multiplyImaginaryUnit(); }));
    if (c > 0)
      put("rescaleRaw", timeOperation(reps, batch, fresh, [&](int j) { cs[j]->rescaleRaw(); }));
    put("cSave", timeOperation(reps, batch, none, [&](int j) {
          std::ostringstream out;
          cipher.save(out);
          blobs[j] = out.str();
        }));
    put("cLoad",
        timeOperation(
            reps, batch, [&](int j) { ins[j] = std::istringstream(blobs[j]); }, [&](int j) { cs[j]->load(ins[j]); }));
    put("pSave", timeOperation(reps, batch, none, [&](int j) {
          std::ostringstream out;
          plain.save(out);
          blobs[j] = out.str();
        }));
    put("pLoad",
        timeOperation(
            reps, batch, [&](int j) { ins[j] = std::istringstream(blobs[j]); }, [&](int j) { ps[j]->load(ins[j]); }));

    // Sizes of the saved tiles (header included).
    CTile ctile(*he);
    frontEncoder.encodeEncrypt(ctile, vals, c);
    PTile ptile(*he);
    frontEncoder.encode(ptile, vals, c);
    jw.setInt64(key("size", "ctile", slots, c), savedBytes([&](std::ostream& out) { ctile.save(out); }));
    jw.setInt64(key("size", "ptile", slots, c), savedBytes([&](std::ostream& out) { ptile.save(out); }));
    PTile constant(*he);
    frontEncoder.encode(constant, std::vector<double>(slots, vals[0]), c);
    jw.setInt64(key("size", "ptileConstant", slots, c), savedBytes([&](std::ostream& out) { constant.save(out); }));
  }
}

} // namespace

int main(int argc, char** argv)
{
  try {
    const Options opts = parseOptions(argc, argv);
    JsonWrapper jw;
    jw.init();
    for (int slots : opts.slots) {
      const auto start = std::chrono::steady_clock::now();
      measureOperations(jw, slots, opts);
      const auto middle = std::chrono::steady_clock::now();
      measureKeySizes(jw, slots, opts);
      const auto stop = std::chrono::steady_clock::now();
      std::cerr << "slots " << slots << ": operations " << std::chrono::duration<double>(middle - start).count()
                << " s, key sizes " << std::chrono::duration<double>(stop - middle).count() << " s" << std::endl;
    }
    std::ofstream out(opts.out);
    if (!out)
      throw std::runtime_error("cannot write " + opts.out);
    jw.print(out, true);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "seal_cost_measure: " << e.what() << std::endl;
    return 1;
  }
}
