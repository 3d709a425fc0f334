// libFuzzer target over the messages of the private set intersection: a PsiMessage loaded from
// bytes (its form version, kind, parties, run tag, and its tile tensor or UID mapping), then handed
// to the call that receives such a message, on mockup contexts of a small run of parties 5 and 7:
// a table to party 7's generateIndicatorVector, answers or a mapping to the aggregator's
// rearrangeIndicatorVector (with the genuine other half).
// The first byte selects the mode: 0, the rest is a saved message as is, handed to the call of its
// kind; 1 to 3, the rest is a list of (position, mask) triples flipped into a genuine saved message
// (party 5's table; party 7's answers over it; party 5's mapping).
// Every input must end in a std::exception or a run of the call: no crash, no hang, no allocation
// beyond what the data carries (run with -rss_limit_mb / -malloc_limit_mb).
#include "FuzzMutation.h"
#include "ai/psi_federated_learning/AggregatorPsiManager.h"
#include "ai/psi_federated_learning/PsiMessage.h"
#include "ai/psi_federated_learning/RtsPsiManager.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/tensor/DoubleTensor.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace orvane;

namespace {

std::string bytesOf(const PsiMessage& m)
{
  std::ostringstream out(std::ios::binary);
  m.save(out);
  return out.str();
}

// Run is the aggregator's contexts, both parties and the genuine messages of one run.
struct Run
{
  std::shared_ptr<HeContext> psi = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 10, 40, 10));
  std::shared_ptr<HeContext> fl = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 8, 40, 10));
  RtsPsiManager five{*psi, *fl, 5, {3, 9, 12}, DoubleTensor({3, 2}), {1, 2}, 8};
  RtsPsiManager seven{*psi, *fl, 7, {9, 12, 40}, DoubleTensor({3, 2}), {1, 2}, 8};
  AggregatorPsiManager aggregator{*psi, *fl};
  PsiMessage table{*psi};
  PsiMessage answers{*psi};
  PsiMessage mapping{*psi};
  std::vector<std::string> genuine;

  Run()
  {
    five.insertToHash(table);
    seven.generateIndicatorVector(5, answers, table);
    mapping = five.getUidsMappingMessage();
    genuine = {bytesOf(table), bytesOf(answers), bytesOf(mapping)};
  }
};

Run& run()
{
  static Run r;
  return r;
}

// receive hands a loaded message to the call that takes its kind.
void receive(Run& r, const PsiMessage& m)
{
  PsiMessage res(*r.psi);
  switch (m.getKind()) {
  case PSI_HASH_TABLE: r.seven.generateIndicatorVector(5, res, m); break;
  case PSI_INDICATORS: r.aggregator.rearrangeIndicatorVector(res, m, r.mapping); break;
  case PSI_UIDS_MAPPING: r.aggregator.rearrangeIndicatorVector(res, r.answers, m); break;
  default: break;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  Run& r = run();
  const int mode = data[0] % 4;
  const std::string bytes = mode == 0 ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1)
                                      : fuzz::flipped(r.genuine[mode - 1], data, size);
  try {
    std::istringstream in(bytes, std::ios::binary);
    PsiMessage m(*r.psi);
    m.load(in);
    m.describe();
    receive(r, m);
  } catch (const std::exception&) {}
  return 0;
}
