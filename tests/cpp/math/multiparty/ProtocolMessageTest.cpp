// Protocol messages: the saved form, loading with its header checks, metadata texts, copies and
// moves, and the contexts that cannot make messages.
#include "common/ErrorText.h"
#include "common/SavedForms.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableHeader.h"
#include "math/multiparty/AbstractProtocol.h"
#include "math/multiparty/AbstractProtocolMessage.h"
#include "math/multiparty/MockupProtocolMessage.h"
#include "math/multiparty/MultiPartyTestUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orvane {
namespace {

using test::errorOf;
using test::makeParticipantContext;
using test::messageBytes;
using test::messageFromBytes;

// The participant need not be a key owner: tests pass 7 to get a source id that stands out in
// saved bytes and texts.
std::shared_ptr<HeContext> pmContext(int participant = 1) { return makeParticipantContext({1, 2}, 1, 2, participant); }

// The four values fill the context's four slots, so v = 1 gives 1, 2, 3, 4, and slot 0 alone tells
// which tile a message holds.
std::shared_ptr<const CTile> pmTile(const HeContext& he, double v)
{
  auto t = std::make_shared<CTile>(he);
  Encoder(he).encodeEncrypt(*t, std::vector<double>{v, v + 1, v + 2, v + 3});
  return t;
}

// The 2 by 2 tile shape has to match the four slots. A 5 by 3 tensor then needs 3 by 2 tiles, the
// last row and column partly filled, so partial tiles are covered as well.
std::shared_ptr<const CTileTensor> pmTensor(const HeContext& he)
{
  DoubleTensor t(std::vector<int>{5, 3});
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = 0.5 * i;
  auto res = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*res, TTShape({2, 2}), t);
  return res;
}

// The header's length is measured by saving one for the same class and context id, so the byte
// offsets in the tests hold if the header changes size.
std::size_t pmHeaderSize(const HeContext& he)
{
  std::ostringstream out(std::ios::binary);
  SaveableHeader("ProtocolMessage", he.getContextId()).save(out);
  return out.str().size();
}

// The tile's own context does the decryption, so this works for tiles loaded on any participant's
// context.
std::vector<double> pmDecrypt(const CTile& t) { return Encoder(t.getHeContext()).decryptDecodeDouble(t); }

// The 39 bytes are marker and form version (8), four routing fields (16), three payload flags (3),
// context id (4) and run identifier (8). The reads below follow that order, so moving a field
// breaks them.
TEST(ProtocolMessage, EmptyBodyIsThirtyNineBytesWithFormVersionAndRunId)
{
  auto he = pmContext(7);
  ProtocolMessage m(*he, PROTOCOL_DECRYPT, MP_PLAINTEXT_AGGREGATOR, 3);
  m.getImpl().setRunId(0x0123456789abcdefULL);
  // Offsets are taken in the content that savedContent returns; such content goes through
  // sealedForm again before it is loaded.
  const std::string bytes = test::savedContent(messageBytes(m));
  ASSERT_EQ(bytes.size(), pmHeaderSize(*he) + 39);
  std::istringstream body(bytes.substr(pmHeaderSize(*he)), std::ios::binary);
  EXPECT_EQ(BinIoUtils::readInt32(body), AbstractProtocolMessage::FORM_MARKER);
  EXPECT_EQ(BinIoUtils::readUint32(body), AbstractProtocolMessage::FORM_WITH_RUN_ID);
  EXPECT_EQ(BinIoUtils::readInt32(body), PROTOCOL_DECRYPT);
  EXPECT_EQ(BinIoUtils::readInt32(body), 7);
  EXPECT_EQ(BinIoUtils::readInt32(body), MP_PLAINTEXT_AGGREGATOR);
  EXPECT_EQ(BinIoUtils::readInt32(body), 3);
  // One flag per payload kind, in the order encrypted data, tile tensor, tile. With nothing
  // attached, the flags follow one another directly.
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(BinIoUtils::readBool(body));
  EXPECT_EQ(BinIoUtils::readInt32(body), 0);
  // Eight different byte values make a swapped or shortened identifier visible.
  EXPECT_EQ(BinIoUtils::readUint64(body), 0x0123456789abcdefULL);
  EXPECT_EQ(messageFromBytes(*he, test::sealedForm(bytes)).getRunId(), 0x0123456789abcdefULL);
  EXPECT_EQ(ProtocolMessage(m).getRunId(), 0x0123456789abcdefULL);
}

// Both refusals happen at the start of the body, before the target message is changed.
TEST(ProtocolMessage, TheFirstFormAndUnknownFormVersionsAreRefused)
{
  auto he = pmContext(7);
  const ProtocolMessage m(*he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  const std::string bytes = test::savedContent(messageBytes(m));
  // Cutting 8 bytes after this offset and 8 at the end turns the 39-byte body into 23 bytes:
  // routing fields, flags and context id.
  const std::size_t header = pmHeaderSize(*he);
  // The first form: the routing fields right after the header, no run identifier at the end.
  std::string first = bytes.substr(0, header) + bytes.substr(header + 8, bytes.size() - header - 16);
  // The target differs from the saved message in type, role and round, so a partial load would
  // show.
  ProtocolMessage target(*he, PROTOCOL_INIT, MP_AGGREGATOR, 4);
  std::istringstream in(test::sealedForm(first), std::ios::binary);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { target.load(in); }),
            "ProtocolMessage: the message was saved in the first form, without a run identifier, which is no longer "
            "accepted: save it again with this version of the library");
  EXPECT_EQ(target.getProtocolType(), PROTOCOL_INIT);
  std::string later = bytes;
  // The marker takes the first four bytes, so this is the lowest byte of the form version; the
  // three bytes above it are already zero.
  later[header + 4] = 3; // form version 3, little-endian
  std::istringstream in3(test::sealedForm(later), std::ios::binary);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { target.load(in3); }),
            "ProtocolMessage: unsupported saved form version 3");
}

// A payload directly follows its own flag. The tile is the last kind, so its bytes come after all
// three flags and before the context id.
TEST(ProtocolMessage, TilePayloadSitsBetweenItsFlagAndTheContextId)
{
  auto he = pmContext();
  ProtocolMessage m(*he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  auto tile = pmTile(*he, 1);
  m.getImpl().setCTile(tile);
  // A negative value checks that the context id is stored as a signed number.
  m.getImpl().setContextId(-5);
  // The tile is saved separately to obtain the exact bytes that should reappear inside the
  // message.
  test::ContentStream tileOut;
  tile->save(tileOut);
  const std::string bytes = test::savedContent(messageBytes(m));
  // Marker and form version take 8 bytes and the four routing fields 16, which puts the first flag
  // 24 bytes after the header.
  const std::size_t flags = pmHeaderSize(*he) + 8 + 16;
  ASSERT_EQ(bytes.size(), flags + 3 + tileOut.str().size() + 4 + 8);
  // The length is given explicitly because the literal starts with a zero byte and would otherwise
  // make an empty string.
  EXPECT_EQ(bytes.substr(flags, 3), std::string("\0\0\1", 3));
  EXPECT_EQ(bytes.substr(flags + 3, tileOut.str().size()), tileOut.str());
  const ProtocolMessage back = messageFromBytes(*he, test::sealedForm(bytes));
  EXPECT_EQ(back.getImpl().getContextId(), -5);
  EXPECT_EQ(pmDecrypt(*back.getImpl().getCTile()), pmDecrypt(*tile));
}

// All three payload kinds travel in one message, so a reader that loses its place after one of
// them fails on the next.
TEST(ProtocolMessage, EveryPayloadRoundTrips)
{
  auto he = pmContext(2);
  ProtocolMessage m(*he, PROTOCOL_INIT, MP_AGGREGATOR, 5);
  auto data = std::make_shared<EncryptedData>(*he);
  EncryptedBatch batch(*he);
  batch.addItem(pmTensor(*he));
  data->addBatch(batch);
  m.getImpl().setEncryptedData(data);
  m.getImpl().setCTileTensor(pmTensor(*he));
  m.getImpl().setCTile(pmTile(*he, 3));
  m.getImpl().setContextId(99);
  // Received on another participant's context of the same setup.
  auto other = pmContext(1);
  // Loading works across participants because contexts of one setup share a context id; the
  // message and its payloads then belong to the receiving context.
  const ProtocolMessage back = messageFromBytes(*other, messageBytes(m));
  EXPECT_EQ(&back.getHeContext(), other.get());
  EXPECT_EQ(back.getProtocolType(), PROTOCOL_INIT);
  // The source is read from the bytes: it stays 2 although participant 1 loads the message.
  EXPECT_EQ(back.getSourceParticipantId(), 2);
  EXPECT_EQ(back.getDestinationRole(), MP_AGGREGATOR);
  EXPECT_EQ(back.getToBeReceivedOnRound(), 5);
  EXPECT_EQ(back.getImpl().getContextId(), 99);
  const TTEncoder enc(*other);
  // The expected values also went through encryption and decryption, so both sides carry the same
  // encoding effects and can be compared exactly.
  const DoubleTensor expected = TTEncoder(*he).decryptDecodeDouble(*pmTensor(*he));
  EXPECT_EQ(enc.decryptDecodeDouble(*back.getImpl().getCTileTensor()).getFlattened(), expected.getFlattened());
  // This has to stop the test on failure, since the next check reads the first item.
  ASSERT_EQ(back.getImpl().getEncryptedData()->getNumBatches(), 1u);
  EXPECT_EQ(enc.decryptDecodeDouble(*back.getImpl().getEncryptedData()->getFirstItem()).getFlattened(),
            expected.getFlattened());
  EXPECT_EQ(&back.getImpl().getCTile()->getHeContext(), other.get());
  // The registered loader builds the message from its header.
  std::istringstream in(messageBytes(m), std::ios::binary);
  // Here the caller does not name a class: Saveable::load picks it from the saved header.
  EXPECT_EQ(Saveable::load(*other, in)->getClassNameImpl(), "ProtocolMessage");
}

// A load must either complete or leave the target as it was, so a receiver can keep using its
// message after a failed read.
TEST(ProtocolMessage, LoadReplacesTheWholeMessageOrNothing)
{
  auto he = pmContext();
  // The target and the incoming messages differ in type, role and round, and the tiles in their
  // values, so each leftover can be told apart.
  ProtocolMessage target(*he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  target.getImpl().setCTile(pmTile(*he, 1));
  const ProtocolMessage empty(*he, PROTOCOL_INIT, MP_AGGREGATOR, 4);
  std::string bytes = messageBytes(empty);
  // A truncated message changes nothing.
  {
    ProtocolMessage withTile(*he, PROTOCOL_INIT, MP_AGGREGATOR, 4);
    withTile.getImpl().setCTile(pmTile(*he, 2));
    const std::string full = messageBytes(withTile);
    // The bytes are cut at the end, so the routing fields are still there to be read. Assigning
    // them while reading would have changed the type before the failure.
    std::istringstream in(full.substr(0, full.size() - 10), std::ios::binary);
    EXPECT_THROW(target.load(in), std::runtime_error);
    EXPECT_EQ(target.getProtocolType(), PROTOCOL_DECRYPT);
    // Slot 0 would be 2 if the tile of the truncated message had replaced the old one.
    EXPECT_EQ(pmDecrypt(*target.getImpl().getCTile())[0], 1);
  }
  // A message saved without a tile leaves none (not the old one).
  std::istringstream in(bytes, std::ios::binary);
  target.load(in);
  EXPECT_EQ(target.getProtocolType(), PROTOCOL_INIT);
  EXPECT_EQ(target.getToBeReceivedOnRound(), 4);
  EXPECT_EQ(target.getImpl().getCTile(), nullptr);
}

// The outer header and the header of each payload are checked separately, since a message of the
// right context can still contain a payload of another context or class.
TEST(ProtocolMessage, HeaderChecksOfTheMessageAndItsPayloads)
{
  auto he = pmContext();
  ProtocolMessage m(*he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  m.getImpl().setCTile(pmTile(*he, 1));
  // Another setup: another context id, refused by the outer header.
  auto foreign = makeParticipantContext({1, 3}, 1, 3, 1);
  // The refusal below rests on the two setups having different context ids, so the test stops here
  // if they do not.
  ASSERT_NE(foreign->getContextId(), he->getContextId());
  EXPECT_THROW(messageFromBytes(*foreign, messageBytes(m)), std::runtime_error);
  // A payload of another context inside a message of this one: refused by the nested header.
  ProtocolMessage mixed(*he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  // Neither the setter nor the save objects to the foreign tile; it is found out when the message
  // is loaded.
  mixed.getImpl().setCTile(pmTile(*foreign, 1));
  ProtocolMessage target(*he);
  std::istringstream in1(messageBytes(mixed), std::ios::binary);
  EXPECT_THROW(target.load(in1), std::runtime_error);
  // A nested payload of another class where a tile is flagged.
  std::string bytes = test::savedContent(messageBytes(m));
  const std::size_t flags = pmHeaderSize(*he) + 8 + 16;
  // The flags 0, 0, 1 become 0, 1, and erasing the third lets the tile's bytes follow the tensor
  // flag directly. The reader then looks for a CTileTensor and meets the header of a CTile.
  bytes[flags + 1] = 1; // the tile, flagged as a tile tensor
  bytes.erase(flags + 2, 1);
  std::istringstream in2(test::sealedForm(bytes), std::ios::binary);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { target.load(in2); }),
            "Buffer holds a saved ciphertext (CTile), not an encrypted tile tensor (CTileTensor): load the "
            "ciphertext with load_ctile_from_file(context, file_name), or "
            "load_ctile(context, buffer) for the bytes that save_to_buffer wrote.");
}

// The shares exist in memory only, so they pass between copies in one process but not through
// saved bytes.
TEST(ProtocolMessage, MockupSharesAreNeverSaved)
{
  auto he = pmContext();
  ProtocolMessage m(*he, PROTOCOL_DECRYPT, MP_PLAINTEXT_AGGREGATOR, 3);
  // This reference is used again after the load, which holds because a load fills the existing
  // backend part instead of replacing it.
  auto& mock = dynamic_cast<MockupProtocolMessage&>(m.getImpl());
  mock.setCiphertextsShares({*pmTile(*he, 1), *pmTile(*he, 2)});
  // The reference size comes from a message with the same routing fields and no shares, so equal
  // sizes mean that nothing was written for them.
  const std::size_t emptySize = messageBytes(ProtocolMessage(*he, PROTOCOL_DECRYPT, MP_PLAINTEXT_AGGREGATOR, 3)).size();
  EXPECT_EQ(messageBytes(m).size(), emptySize);
  // Copies keep them; a load drops them.
  const ProtocolMessage copy(m);
  EXPECT_EQ(dynamic_cast<const MockupProtocolMessage&>(copy.getImpl()).getCiphertextsShares().size(), 2u);
  std::istringstream in(messageBytes(m), std::ios::binary);
  m.load(in);
  EXPECT_TRUE(mock.getCiphertextsShares().empty());
  // The setter is handed the message's own list, which the load has already emptied, and must
  // leave it empty.
  mock.setCiphertextsShares(mock.getCiphertextsShares());
  EXPECT_TRUE(mock.getCiphertextsShares().empty());
}

// There are two forms: a single line without spaces, ending in an underscore, and a readable one
// that begins with a line break so it can be joined directly to an error text.
TEST(ProtocolMessage, MetadataTexts)
{
  auto he = pmContext(7);
  const ProtocolMessage m(*he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  EXPECT_EQ(m.getMetadataAsString(true), "source_id_7_dest_role_KEY-OWNER_protocol_type_DECRYPT_for_round_2_");
  EXPECT_EQ(m.getMetadataAsString(false), "\nMessage metadata:\nSource ID: 7\nDestination role: KEY-OWNER\nProtocol "
                                          "type: DECRYPT\nTo be received on round #: 2");
  // Values outside the enumerations are accepted by the constructor and get a fixed placeholder
  // text, so describing a damaged message does not fail.
  const ProtocolMessage odd(*he, static_cast<ProtocolType>(5), static_cast<MultiPartyRole>(9), 1);
  EXPECT_EQ(odd.getMetadataAsString(true),
            "source_id_7_dest_role_INVALID-ROLE-TYPE_protocol_type_INVALID-PROTOCOL-TYPE_for_round_1_");
  const std::vector<std::pair<MultiPartyRole, const char*>> roles = {{MP_KEY_OWNER, "KEY-OWNER"},
                                                                     {MP_INITIATOR, "INITIATOR"},
                                                                     {MP_AGGREGATOR, "AGGREGATOR"},
                                                                     {MP_CIPHERTEXT_HOLDER, "CIPHERTEXT-HOLDER"},
                                                                     {MP_PLAINTEXT_AGGREGATOR, "PLAINTEXT-AGGREGATOR"}};
  for (const auto& [role, text] : roles)
    EXPECT_EQ(AbstractProtocol::protocolRoleToString(role), text);
  EXPECT_EQ(AbstractProtocol::protocolTypeToString(PROTOCOL_INIT), "INIT");
  std::ostringstream out;
  m.debugPrint("sent", VERBOSITY_REGULAR, out);
  EXPECT_EQ(out.str(), "ProtocolMessage sent:" + m.getMetadataAsString(false) + "\n");
  std::ostringstream none;
  m.debugPrint("sent", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

// Copies own separate payloads, a message built from getImplPtr shares the backend part, and a
// move leaves the source without one.
TEST(ProtocolMessage, CopiesAreDeepMovesTakeTheBackendPart)
{
  auto he = pmContext();
  ProtocolMessage a(*he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  a.getImpl().setCTile(pmTile(*he, 1));
  ProtocolMessage b(a);
  b.getImpl().setCTile(pmTile(*he, 5));
  EXPECT_EQ(pmDecrypt(*a.getImpl().getCTile())[0], 1);
  // Replacing the tile in the copy must not reach the original, whose slot 0 stays 1.
  EXPECT_NE(a.getImpl().getCTile(), b.getImpl().getCTile());
  b = a;
  EXPECT_EQ(pmDecrypt(*b.getImpl().getCTile())[0], 1);
  // After the assignment both tiles decrypt to the same values yet are different objects, so the
  // tile itself was copied and not just its pointer.
  EXPECT_NE(a.getImpl().getCTile(), b.getImpl().getCTile());
  const ProtocolMessage& self = b;
  // Assigning a message to itself must not drop the backend part before copying from it.
  b = self;
  EXPECT_EQ(pmDecrypt(*b.getImpl().getCTile())[0], 1);
  // A message sharing the backend part sees a load into the other.
  ProtocolMessage view(b.getImplPtr());
  std::istringstream in(messageBytes(ProtocolMessage(*he, PROTOCOL_INIT, MP_AGGREGATOR, 6)), std::ios::binary);
  view.load(in);
  // b was on round 2; the 6 arrived through the view, which shares its backend part.
  EXPECT_EQ(b.getToBeReceivedOnRound(), 6);
  ProtocolMessage moved(std::move(a));
  // Using a message after a move is defined here: the pointer is null, and reading a field or
  // saving throws logic_error instead of dereferencing it.
  EXPECT_EQ(a.getImplPtr(), nullptr);
  EXPECT_EQ(errorOf<std::logic_error>([&] { a.getProtocolType(); }), "ProtocolMessage: the message was moved from");
  EXPECT_THROW(messageBytes(a), std::logic_error);
  // The load into the view did not touch a, because b got a deep copy of it, so the moved message
  // still says round 2.
  EXPECT_EQ(moved.getToBeReceivedOnRound(), 2);
}

// A message shares ownership of its context, so it can outlive the caller's pointer and still be
// saved and loaded.
TEST(ProtocolMessage, KeepsItsContextAlive)
{
  auto he = pmContext(2);
  ProtocolMessage m(*he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  m.getImpl().setCTile(pmTile(*he, 1));
  // The id has to be read before the reset, after which the pointer is null.
  const int id = he->getContextId();
  he.reset();
  EXPECT_EQ(m.getContextId(), id);
  EXPECT_EQ(m.getHeContext().getMultiPartyConfig().participantId, 2);
  EXPECT_EQ(messageFromBytes(m.getHeContext(), messageBytes(m)).getSourceParticipantId(), 2);
}

// Message creation is refused for the same two reasons as protocol creation: a mockup context
// without a multi-party configuration, or a backend without multi-party support.
TEST(ProtocolMessage, OnlyMultiPartyMockupContextsMakeMessages)
{
  auto plain = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(4, 3, 20, 10));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { ProtocolMessage m(*plain); }), "This HE context is not multi-party");
  // Every other registered context type refuses, the SEAL one included.
  for (const auto& [name, prototype] : HeContext::getRegisteredHeContextMap()) {
    // The mockup is covered above and fails with a different text, so it is left out of the loop.
    if (name == "Mockup_Mockup")
      continue;
    auto other = HeContext::getRegisteredHeContext(name);
    // The context name is added to the failure output, since the loop runs over whatever backends
    // are registered.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { ProtocolMessage m(*other); }),
              "This HeContext cannot provide MultiPartyUtils")
        << name;
  }
}

} // namespace
} // namespace orvane
