// The message of the private set intersection: its fields, its saved form, and the refusal of
// the earlier form (a bare tile tensor), of other form versions and of damaged fields.
#include "PsiTestUtils.h"
#include "common/ErrorText.h"
#include "common/SavedForms.h"
#include "hebase/utils/BinIoUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::psi_test {
namespace {

// The run tag of the messages built by hand below. Its eight bytes all differ, so a tag that lost
// its upper half or had its bytes swapped in a round trip would not compare equal.
constexpr uint64_t kPsiMessageTag = 0x0123456789abcdefULL;

// PsiTableFixture holds a party of three UIDs and its masked table.
struct PsiTableFixture
{
  // The contexts stand first because members are built in this order and destroyed in reverse:
  // party and table both refer to *agg.psi, so agg must be ready before them and outlive them.
  AggregatorContexts agg = mockupContexts(8, 10, 8, 4);
  // Party 5 with the secret {1, 2}. The tests expect both again in the saved fields: the source id
  // 5 and the tag runTagOf({1, 2}).
  std::unique_ptr<RtsPsiManager> party = std::make_unique<RtsPsiManager>(
      *agg.psi, *agg.fl, 5, std::vector<uint64_t>{3, 9, 12}, DoubleTensor({3, 2}), std::vector<uint64_t>{1, 2}, 8);
  PsiMessage table{*agg.psi};
  PsiTableFixture() { party->insertToHash(table); }
};

// psiHeaderSize returns the bytes of the saved-object header of a PsiMessage.
std::size_t psiHeaderSize() { return 4 + 4 + 4 + std::string("PsiMessage").size() + 1 + 4; }

// Reads the fields in the order they were written, so the sequence of reads is the layout itself.
// Counted from the end of the header: version at 0, kind at 4, source at 8, target at 12, run tag
// at 16, payload at 24. The refusal test below patches bytes at these offsets, so a change of
// layout must be made in both places.
TEST(PsiMessageTest, TheBodyNamesKindPartiesAndRunBeforeThePayload)
{
  PsiTableFixture f;
  const std::string bytes = test::savedContent(bytesOf(f.table));
  // The header is 27 bytes for the ten-letter class name; cutting it off puts the stream at the
  // form version.
  std::istringstream body(bytes.substr(psiHeaderSize()), std::ios::binary);
  EXPECT_EQ(BinIoUtils::readUint32(body), PsiMessage::FORM_VERSION);
  EXPECT_EQ(BinIoUtils::readInt32(body), PSI_HASH_TABLE);
  EXPECT_EQ(BinIoUtils::readInt32(body), 5);
  EXPECT_EQ(BinIoUtils::readInt32(body), PsiMessage::EVERY_OTHER_PARTY);
  EXPECT_EQ(BinIoUtils::readUint64(body), RtsPsiManager::runTagOf({1, 2}));
  // Then the complete saved tile tensor, to the end (loaded here sealed as a form of its own).
  const std::string tensor(std::istreambuf_iterator<char>(body), {});
  std::istringstream tensorIn(test::sealedForm(tensor), std::ios::binary);
  CTileTensor t(*f.agg.psi);
  t.load(tensorIn);
  // Decrypted values are compared, so the test needs the secret key that the aggregator's context
  // holds.
  EXPECT_EQ(decryptFlat(t), decryptFlat(f.table.getTensor()));

  // A mapping: its entries as a uint64 vector.
  const PsiMessage mapping = f.party->getUidsMappingMessage();
  std::istringstream mapBody(test::savedContent(bytesOf(mapping)).substr(psiHeaderSize()), std::ios::binary);
  EXPECT_EQ(BinIoUtils::readUint32(mapBody), PsiMessage::FORM_VERSION);
  EXPECT_EQ(BinIoUtils::readInt32(mapBody), PSI_UIDS_MAPPING);
  EXPECT_EQ(BinIoUtils::readInt32(mapBody), 5);
  EXPECT_EQ(BinIoUtils::readInt32(mapBody), PsiMessage::AGGREGATOR);
  EXPECT_EQ(BinIoUtils::readUint64(mapBody), RtsPsiManager::runTagOf({1, 2}));
  EXPECT_EQ(BinIoUtils::readUint64Vector(mapBody, 100), f.party->getUidsMapping());
  // The vector must be the last thing in the body: a field appended after the mapping would fail
  // here.
  EXPECT_EQ(mapBody.peek(), std::char_traits<char>::eof());
}

// Sends each kind through save and load, then checks what the kinds share: a copy points to the
// same payload, and asking for the payload of another kind throws.
TEST(PsiMessageTest, EveryKindRoundTripsAndCopiesShareThePayload)
{
  PsiTableFixture f;
  const auto tensor = std::make_shared<CTileTensor>(f.table.getTensor());
  // The order matters: described follows it by index, and the checks after the loop use 0 as a
  // table, 1 as an answer and 3 as the mapping. Source 0 and target 255 are the two ends of the
  // allowed site ids.
  const std::vector<PsiMessage> messages = {f.table, PsiMessage(PSI_INDICATORS, 7, 5, kPsiMessageTag, tensor),
                                            PsiMessage(PSI_REARRANGED_INDICATORS, 0, 255, kPsiMessageTag, tensor),
                                            f.party->getUidsMappingMessage()};
  const std::vector<std::string> described = {
      "the hash table of party 5", "the answers of party 7 over the table of party 5",
      "the rearranged answers of party 0 for party 255", "the UID mapping of party 5"};
  for (std::size_t k = 0; k < messages.size(); ++k) {
    const PsiMessage& m = messages[k];
    SCOPED_TRACE(m.describe());
    EXPECT_EQ(m.describe(), described[k]);
    const PsiMessage back = cross(m, *f.agg.psi);
    EXPECT_EQ(back.getKind(), m.getKind());
    EXPECT_EQ(back.getSourceSiteId(), m.getSourceSiteId());
    EXPECT_EQ(back.getTargetSiteId(), m.getTargetSiteId());
    EXPECT_EQ(back.getRunTag(), m.getRunTag());
    // The payload getter has to match the kind, since the other one throws std::logic_error, as
    // checked after the loop.
    if (m.getKind() == PSI_UIDS_MAPPING)
      EXPECT_EQ(back.getMapping(), f.party->getUidsMapping());
    else
      EXPECT_EQ(decryptFlat(back.getTensor()), decryptFlat(m.getTensor()));
    // The polymorphic loader knows the class.
    std::istringstream in(bytesOf(m));
    // Here the caller does not name the class. The cast gives null for an object of another class,
    // so the assertion must come before loaded is used.
    const auto loaded = std::dynamic_pointer_cast<PsiMessage>(Saveable::load(*f.agg.psi, in));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->describe(), m.describe());
  }
  // This has to be a real copy. With a reference, the comparison of addresses below would hold
  // trivially and prove nothing about sharing.
  const PsiMessage copy = messages[1]; // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(&copy.getTensor(), &messages[1].getTensor());
  EXPECT_EQ(test::errorOf<std::logic_error>([&] { messages[3].getTensor(); }),
            "PsiMessage: the UID mapping of party 5 carries no tile tensor");
  EXPECT_EQ(test::errorOf<std::logic_error>([&] { messages[0].getMapping(); }),
            "PsiMessage: the hash table of party 5 carries no UID mapping");
  // A message built from a context alone has no kind or payload yet; it serves as a target for
  // insertToHash or load, and saving it before that throws.
  EXPECT_EQ(test::errorOf<std::logic_error>([&] { bytesOf(PsiMessage(*f.agg.psi)); }),
            "PsiMessage: an empty message cannot be saved");
}

// Bad constructor arguments give std::invalid_argument, unlike the std::logic_error of a wrong
// getter. A null tensor pointer and a tensor that was never filled are refused with the same
// message.
TEST(PsiMessageTest, ConstructionRefusesFieldsThatDoNotFitTheKind)
{
  PsiTableFixture f;
  const auto tensor = std::make_shared<CTileTensor>(f.table.getTensor());
  struct Row
  {
    const char* name;
    // The construction is wrapped in a function so that it throws inside errorOf and not while the
    // rows are being built. The lambdas capture f and tensor by reference, so both must outlive
    // the rows.
    std::function<void()> make;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"table for one party", [&] { PsiMessage(PSI_HASH_TABLE, 1, 2, 0, tensor); },
       "PsiMessage: a hash table goes to every other party, not to target 2"},
      {"answers for their own party", [&] { PsiMessage(PSI_INDICATORS, 3, 3, 0, tensor); },
       "PsiMessage: answers of party 3 cannot be for target 3"},
      {"answers for every party",
       [&] { PsiMessage(PSI_REARRANGED_INDICATORS, 3, PsiMessage::EVERY_OTHER_PARTY, 0, tensor); },
       "PsiMessage: answers of party 3 cannot be for target -1"},
      {"source 256", [&] { PsiMessage(PSI_INDICATORS, 256, 1, 0, tensor); },
       "PsiMessage: source site id 256 is not in [0, 255]"},
      {"a mapping kind with a tensor", [&] { PsiMessage(PSI_UIDS_MAPPING, 1, PsiMessage::AGGREGATOR, 0, tensor); },
       "PsiMessage: the UID mapping of party 1 carries no tile tensor"},
      {"no tensor", [&] { PsiMessage(PSI_INDICATORS, 1, 2, 0, nullptr); },
       "PsiMessage: the tensor of the answers of party 1 over the table of party 2 is empty"},
      {"an empty tensor", [&] { PsiMessage(PSI_INDICATORS, 1, 2, 0, std::make_shared<CTileTensor>(*f.agg.psi)); },
       "PsiMessage: the tensor of the answers of party 1 over the table of party 2 is empty"},
      {"an empty mapping", [&] { PsiMessage(*f.agg.psi, 1, 0, {}); },
       "PsiMessage: the UID mapping of party 1 is empty"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(test::errorOf<std::invalid_argument>(r.make), r.message);
  }
}

// Each row damages one saved form and loads it into a message that already holds a mapping. The
// load must throw and leave that message as it was.
TEST(PsiMessageTest, LoadRefusesTheBareTensorFormOtherVersionsAndDamagedFieldsAndChangesNothing)
{
  PsiTableFixture f;
  // The rows edit the content of the saved forms; each is sealed with its check value to load.
  const std::string table = test::savedContent(bytesOf(f.table));
  const std::string mapping = test::savedContent(bytesOf(f.party->getUidsMappingMessage()));
  const std::size_t h = psiHeaderSize();
  // patched returns bytes with the int32 at offset (after the header) replaced.
  const auto patched = [&](const std::string& bytes, std::size_t offset, int32_t value) {
    // The value goes through the library's own writer, so the patch has the same byte order as the
    // field it replaces. Four bytes replace four, which keeps the later offsets valid.
    std::ostringstream out;
    BinIoUtils::writeInt32(out, value);
    std::string res = bytes;
    res.replace(h + offset, 4, out.str());
    return res;
  };
  struct Row
  {
    const char* name;
    std::string bytes;
    // The expected start of the error text, not all of it. An empty string accepts any text, for
    // rows where just the failure matters.
    std::string message;
  };
  // Offsets 0, 4, 8 and 12 hit version, kind, source and target; 24 is the entry count of a
  // mapping. The empty mapping sets that count to 0 and cuts the bytes at 28, right after it, so
  // no stray entries follow.
  const std::vector<Row> rows = {
      // Before, the tables and answers crossed as bare tile tensors, naming neither party nor run.
      {"a bare tile tensor", test::savedContent(bytesOf(f.table.getTensor())),
       "PsiMessage: the bytes hold a bare CTileTensor, the form PSI tensors had before they named their parties and "
       "run, which is no longer accepted: make it again and save it again with this version of the library"},
      {"form version 2", patched(table, 0, 2), "PsiMessage: unsupported saved form version 2"},
      {"form version 0", patched(table, 0, 0), "PsiMessage: unsupported saved form version 0"},
      {"kind 5", patched(table, 4, 5), "PsiMessage: the saved message is not valid: unknown message kind 5"},
      {"kind 0", patched(table, 4, 0), "PsiMessage: the saved message is not valid: unknown message kind 0"},
      {"source -1", patched(table, 8, -1),
       "PsiMessage: the saved message is not valid: source site id -1 is not in [0, 255]"},
      {"a table for one party", patched(table, 12, 4),
       "PsiMessage: the saved message is not valid: a hash table goes to every other party, not to target 4"},
      {"a mapping for a party", patched(mapping, 12, 4),
       "PsiMessage: the saved message is not valid: a UID mapping goes to the aggregator, not to target 4"},
      {"an empty mapping", patched(mapping, 24, 0).substr(0, h + 28),
       "PsiMessage: the saved message is not valid: the UID mapping of party 5 is empty"},
      {"a negative mapping count", patched(mapping, 24, -1), "The loaded value ("},
      {"a mapping count above the bound", patched(mapping, 24, PsiMessage::MAX_MAPPING_ENTRIES + 1),
       "The loaded value ("},
      {"a mapping count beyond the bytes", patched(mapping, 24, 1 << 20), ""},
      {"a truncated table", table.substr(0, table.size() - 5), ""},
  };
  // The target starts as a mapping while many rows hold a table, so a load that stored some fields
  // before failing would show in the description or in the mapping.
  const PsiMessage before = f.party->getUidsMappingMessage();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PsiMessage target = before;
    std::istringstream in(test::sealedForm(r.bytes), std::ios::binary);
    const std::string msg = test::errorOf([&] { target.load(in); });
    // Needed beside the prefix check: with an empty expected prefix, a load that succeeded would
    // pass that check too.
    EXPECT_NE(msg, "<no exception>");
    // Searching backwards from position 0 can match just at the start, so this tests for a prefix.
    EXPECT_EQ(msg.rfind(r.message, 0), 0U) << msg;
    // Nothing changed.
    EXPECT_EQ(target.describe(), before.describe());
    EXPECT_EQ(target.getMapping(), before.getMapping());
  }
  // A message of another context (another id) is refused by the header.
  const AggregatorContexts other = mockupContexts(8, 10, 8, 4);
  // The parameters equal those of f.agg, so the two contexts differ in identity and not in their
  // settings.
  PsiMessage elsewhere(*other.psi);
  std::istringstream in(test::sealedForm(table), std::ios::binary);
  EXPECT_EQ(test::errorOf<std::runtime_error>([&] {
              elsewhere.load(in);
            }).rfind("loading failed due to mismatching contexts.", 0),
            0U);
}

} // namespace
} // namespace orvane::psi_test
