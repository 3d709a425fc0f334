/*
 * Runs the complete arithmetic forms directly on each backend's ciphertext object and checks which
 * timing sections they push. A table of forms is crossed with a table of backends: for each pair
 * the test opens a probe section, runs the form inside it, closes it, then compares the probe's
 * pushed children with the one expected name. The timer tree is shared by the whole process, so
 * each pair needs a probe name of its own.
 */
#include "CrossBackendCircuit.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/OrvaneTimer.h"

#include <gtest/gtest.h>

#include <set>

// The complete forms are written once, in AbstractCiphertext; each backend still names
// the timing section they open (the empty backend opens none).
namespace orvane::test::completeforms {
namespace {

struct SectionCase
{
  const char* label;
  // Called inside the test body, so no context is built while the tests are being registered.
  std::function<std::shared_ptr<HeContext>()> make;
  /// Prefix of the pushed sections ("SealCkksCipher::"), empty when none is opened.
  const char* prefix;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a parameter.
void PrintTo(const SectionCase& c, std::ostream* out) { *out << c.label; }

struct CompleteForm
{
  // Must match the end of the section name exactly, since the test appends it to the backend's
  // prefix.
  const char* name;
  // All forms share one signature so that one loop can run them; each lambda ignores the operands
  // it does not need.
  std::function<void(AbstractCiphertext&, const AbstractCiphertext&, const AbstractPlaintext&)> run;
};

const std::vector<CompleteForm>& completeForms()
{
  static const std::vector<CompleteForm> forms = {
      {"add", [](AbstractCiphertext& x, const AbstractCiphertext& c, const AbstractPlaintext&) { x.add(c); }},
      {"sub", [](AbstractCiphertext& x, const AbstractCiphertext& c, const AbstractPlaintext&) { x.sub(c); }},
      {"multiply", [](AbstractCiphertext& x, const AbstractCiphertext& c, const AbstractPlaintext&) { x.multiply(c); }},
      {"addPlain", [](AbstractCiphertext& x, const AbstractCiphertext&, const AbstractPlaintext& p) { x.addPlain(p); }},
      {"subPlain", [](AbstractCiphertext& x, const AbstractCiphertext&, const AbstractPlaintext& p) { x.subPlain(p); }},
      {"multiplyPlain",
       [](AbstractCiphertext& x, const AbstractCiphertext&, const AbstractPlaintext& p) { x.multiplyPlain(p); }},
      {"square", [](AbstractCiphertext& x, const AbstractCiphertext&, const AbstractPlaintext&) { x.square(); }},
  };
  return forms;
}

/// Returns the names of the sections pushed (not scoped timers) directly below section.
std::set<std::string> pushedChildren(const OrvaneTimer::SectionInfo& section)
{
  std::set<std::string> names;
  for (const auto& [name, child] : section.children)
    if (!child->multiThreaded.load())
      names.insert(name);
  return names;
}

class CompleteFormSections : public ::testing::TestWithParam<SectionCase>
{};

TEST_P(CompleteFormSections, EachCompleteFormOpensTheBackendsSection)
{
  const std::shared_ptr<HeContext> he = GetParam().make();
  const Tiles t(*he); // x and p at the same chain index
  ASSERT_EQ(t.x.getChainIndex(), t.p.getChainIndex());
  for (const CompleteForm& form : completeForms()) {
    SCOPED_TRACE(form.name);
    // A fresh copy for each form, because forms change x in place. It is made before the push, so
    // nothing the copy might record lands under the probe.
    CTile x(t.x);
    const std::string probe = std::string("CompleteFormSections/") + GetParam().label + "/" + form.name;
    OrvaneTimer::push(probe);
    form.run(x.getImpl(), t.x.getImpl(), t.p.getImpl());
    OrvaneTimer::pop();
    const std::string prefix = GetParam().prefix;
    // For Mockup and "add" this is {"MockupCiphertext::add"}. The sets are compared whole, so an
    // additional pushed section fails as well as a missing one.
    const std::set<std::string> want =
        prefix.empty() ? std::set<std::string>{} : std::set<std::string>{prefix + form.name};
    EXPECT_EQ(pushedChildren(OrvaneTimer::top.find(probe, "")), want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryBackend, CompleteFormSections,
    ::testing::Values(SectionCase{"SEAL_CKKS", [] { return sealContext(); }, "SealCkksCipher::"},
                      SectionCase{"Mockup", [] { return HeContext::create("Mockup_Mockup", circuitReq()); },
                                  "MockupCiphertext::"},
                      SectionCase{"Empty",
                                  [] {
                                    auto he = std::make_shared<EmptyContext>();
                                    he->init(circuitReq());
                                    return std::shared_ptr<HeContext>(he);
                                  },
                                  ""}),
    [](const ::testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.label); });

} // namespace
} // namespace orvane::test::completeforms
