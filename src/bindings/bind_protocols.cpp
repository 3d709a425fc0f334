// Python bindings of the multi-party protocols: ProtocolType, ProtocolMessage, the list class
// ProtocolMessageVector (ViewList.h; module-local), and Protocol, InitProtocol, DecryptProtocol.
//
// Elements of a ProtocolMessageVector taken by index or iteration are views sharing the element's
// backend message: loading into one changes the stored element, and a view stays valid whatever
// later happens to the list. get_roles returns a set of MultiPartyRole members. Passing one list as
// both arguments of execute_next_round is refused by the library (ValueError) before it empties
// the list.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/NumpyConversions.h"
#include "bindings/ViewList.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "math/multiparty/DecryptProtocol.h"
#include "math/multiparty/InitProtocol.h"
#include "math/multiparty/ProtocolMessage.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"

#include <memory>
#include <vector>

namespace orvane::bindings {

namespace {

/// Returns a new message sharing the backend part of the element.
std::shared_ptr<ProtocolMessage> protocolMessageView(const ProtocolMessage& element)
{
  // The new object is built from the element's backend pointer, not from the element's address, so
  // it does not dangle when the vector grows, shrinks or is destroyed. Anything written through
  // that pointer is seen by the stored element too.
  return std::make_shared<ProtocolMessage>(element.getImplPtr());
}

// Adds the members to a class that bindProtocolMessages has already created. Kept apart from the
// class creation so that both ProtocolMessage and its list are known to pybind11 when the
// signatures below are written.
void bindProtocolMessageMembers(py::class_<ProtocolMessage, Saveable, std::shared_ptr<ProtocolMessage>>& cls)
{
  // The context is taken by reference, so pybind11 refuses None with a TypeError before the C++
  // constructor runs.
  cls.def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        Constructs an empty message on an HE context, to be filled by load_from_buffer or
        load_from_file (a message loads only into a context with the id it was saved with).

        :param he: The context.
        :type he: HeContext
        :raises RuntimeError: "This HeContext cannot provide MultiPartyUtils" for a context type
            without multi-party protocols; "This HE context is not multi-party" for a context made
            without a multi-party configuration.
        )doc");
  // The returned enumeration value is converted at call time, which works because
  // bindProtocolMessages registers ProtocolType before it adds this member.
  cls.def("get_protocol_type", &ProtocolMessage::getProtocolType, R"doc(
        Returns the type of the protocol that made the message.

        :rtype: ProtocolType
        )doc");
  cls.def("get_source_participant_id", &ProtocolMessage::getSourceParticipantId, R"doc(
        Returns the ID of the participant that made the message.

        :rtype: int
        )doc");
  // The conversion to a MultiPartyRole member is also looked up when the method is called, so that
  // enumeration has to be registered by the first call, not by the time this line runs.
  cls.def("get_destination_role", &ProtocolMessage::getDestinationRole, R"doc(
        Returns the role of the participants that are to receive the message.

        :rtype: MultiPartyRole
        )doc");
  cls.def("get_to_be_received_on_round", &ProtocolMessage::getToBeReceivedOnRound, R"doc(
        Returns the round in which the receivers must pass the message in.

        :rtype: int
        )doc");
  // The argument has no default, so get_metadata_as_string() without a value raises TypeError; a
  // caller has to choose the layout.
  cls.def("get_metadata_as_string", &ProtocolMessage::getMetadataAsString, py::arg("single_line"), R"doc(
        Returns the source ID, destination role, protocol type and round as text.

        :param single_line: On one line without blanks (usable as a file name), or on several.
        :type single_line: bool
        :rtype: str
        )doc");
}

// These members sit on the base class and reach InitProtocol and DecryptProtocol through Python
// inheritance. A change here therefore changes both protocols, while to_string and __repr__ come
// one level higher, from Printable.
void bindProtocolMembers(py::class_<Protocol, Printable, std::shared_ptr<Protocol>>& cls)
{
  // ProtocolMessageVector is a bound class and not a converted Python list, so the method works on
  // the caller's own vectors, and the messages it produces are in output_messages after the call.
  // With a plain list converted to a temporary vector they would be lost. Nothing in this binding
  // releases the GIL, so other Python threads wait while a round runs.
  cls.def("execute_next_round", &Protocol::executeNextRound, py::arg("output_messages"), py::arg("input_messages"),
          R"doc(
        Runs the current round on the messages addressed to this participant, and advances the round
        (also when it returns False).

        Replays: the protocol object takes the run of the first messages it accepts (or draws one
        when it sends first) and from then on refuses every other run; across reset_protocol it
        keeps refusing the runs it ended. So replay protection holds for one object reused across
        runs with reset_protocol. A new object has accepted nothing and takes the run of the first
        valid messages it is given, which may be a complete recording of an old run: keep one
        object per participant and protocol, reset it between runs, and authenticate the
        transport between the participants.

        :param output_messages: Emptied, then filled with the messages this participant sends; each
            goes to every other participant holding its destination role, for the round it names.
        :type output_messages: ProtocolMessageVector
        :param input_messages: The messages for this participant and round (another list).
        :type input_messages: ProtocolMessageVector
        :return: False when fewer messages than the round needs were given (its work is skipped).
        :rtype: bool
        :raises ValueError: for a message of the wrong protocol, round, role, sender or run (a run
            ended by reset_protocol, or another run or protocol instance than the one this
            participant takes part in), for too many messages, or when both arguments are one
            list; the protocol is then unchanged.
        :raises RuntimeError: when the protocol has finished.
        )doc");
  // Meant as the loop condition around execute_next_round. With a total of 3 rounds, three calls
  // that return, whether True or False, use them up; a call refused with ValueError leaves the
  // round where it was and has to be repeated with the right messages.
  cls.def("needs_another_round", &Protocol::needsAnotherRound, R"doc(
        Returns whether rounds remain.

        :rtype: bool
        )doc");
  cls.def("get_current_round", &Protocol::getCurrentRound, R"doc(
        Returns the round the next execute_next_round runs (1 at the start).

        :rtype: int
        )doc");
  cls.def("get_total_number_of_rounds", &Protocol::getTotalNumberOfRounds, R"doc(
        Returns the number of rounds of the protocol.

        :rtype: int
        )doc");
  // A lambda builds the set by hand, so the binding needs no pybind11 converter for the C++
  // container that getRoles returns.
  cls.def(
      "get_roles",
      [](const Protocol& p) {
        // A fresh set is made for each call: changing it in Python does not change the
        // participant's roles. A participant without roles gives an empty set, not None.
        py::set res;
        for (MultiPartyRole role : p.getRoles())
          res.add(py::cast(role));
        return res;
      },
      R"doc(
        Returns the roles of this participant in the protocol.

        :rtype: set of MultiPartyRole
        )doc");
  // The answer can change during the object's life, since reset_protocol drops the temporary roles
  // of a DecryptProtocol; ask again after a reset and do not keep an old result.
  cls.def("is_role", &Protocol::isRole, py::arg("role"), R"doc(
        Returns whether this participant currently has a role.

        :param role: The role.
        :type role: MultiPartyRole
        :rtype: bool
        )doc");
  // The check sees a single message, so it cannot detect faults of the whole call, such as too
  // many or too few messages, or one list given as both arguments.
  cls.def("is_input_message_valid_for_current_round", &Protocol::isInputMessageValidForCurrentRound,
          py::arg("input_message"), R"doc(
        Returns whether the message would be accepted as input of the next execute_next_round.

        :param input_message: The message.
        :type input_message: ProtocolMessage
        :rtype: bool
        )doc");
  // Uses the same ProtocolType enumeration as the messages, which bindProtocolMessages registers;
  // without that registration the call would fail while converting its result.
  cls.def("get_protocol_type", &Protocol::getProtocolType, R"doc(
        Returns the protocol type.

        :rtype: ProtocolType
        )doc");
  // Bound once, on the base: DecryptProtocol adds no reset_protocol of its own in this file, so
  // its resets go through this member too.
  cls.def("reset_protocol", &Protocol::resetProtocol, R"doc(
        Prepares the protocol for another run: back to round 1, and the run ends (its messages are
        refused from then on); a DecryptProtocol also drops its input, outputs and temporary roles
        (set the plaintext aggregator and the input again).

        The object remembers every run it ended, so reusing it with reset_protocol is what keeps
        old runs out: a replay of an earlier run to this object is refused. A new object
        remembers nothing and takes the run of the first message it accepts.
        )doc");
  // Without a default value here, Verbosity only has to be registered by the first call. A
  // default, as in Printable.to_string, is converted to a Python object while binding and would
  // need the enumeration beforehand.
  cls.def("set_verbosity", &Protocol::setVerbosity, py::arg("verbosity"), R"doc(
        Sets how much each round prints to standard output (nothing at VERBOSITY_NONE, the default).

        :param verbosity: The verbosity.
        :type verbosity: Verbosity
        )doc");
}

// The members follow the order of use: choose the aggregator, set the input on the ciphertext
// holders, run the inherited rounds, then read the result. The getter must fit the set_input
// overload that was used: EncryptedData goes with get_output_vector_double_tensor, CTileTensor
// with get_output_double_tensor, CTile with get_output_vector_double.
void bindDecryptProtocolMembers(py::class_<DecryptProtocol, Protocol, std::shared_ptr<DecryptProtocol>>& cls)
{
  cls.def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        Constructs this participant's side of a joint decryption on an HE context.

        :param he: The context.
        :type he: HeContext
        :raises RuntimeError: "This HeContext cannot provide MultiPartyUtils" for a context type
            without multi-party protocols; "This HE context is not multi-party".
        )doc");
  cls.def("set_plaintext_aggregator_id", &DecryptProtocol::setPlaintextAggregatorId, intArg("id"), R"doc(
        Chooses the participant (a key owner) that receives the plaintext in the next run.

        :param id: The participant's ID.
        :type id: int
        :raises ValueError: for this participant's own ID when it is not a key owner.
        )doc");
  // The unset state is the int -1 and not None, so compare with -1: in a Python truth test -1
  // counts as true and an ID of 0 as false.
  cls.def("get_plaintext_aggregator_id", &DecryptProtocol::getPlaintextAggregatorId, R"doc(
        Returns the plaintext aggregator's ID, -1 while unset.

        :rtype: int
        )doc");
  // setInput is overloaded, so its address alone is ambiguous; overload_cast picks one by its
  // parameter type. The three registrations share one Python name, and pybind11 tries them in this
  // order, raising TypeError when none takes the argument.
  cls.def("set_input", py::overload_cast<const EncryptedData&>(&DecryptProtocol::setInput), py::arg("input"), R"doc(
        Makes this participant a ciphertext holder of encrypted data (the protocol keeps a copy).

        :param input: The encrypted data.
        :type input: EncryptedData
        :raises RuntimeError: when an input is already set.
        :raises ValueError: for data without batches, or of another context.
        )doc");
  cls.def("set_input", py::overload_cast<const CTileTensor&>(&DecryptProtocol::setInput), py::arg("input"), R"doc(
        Makes this participant a ciphertext holder of a tile tensor (the protocol keeps a copy).

        :param input: The tile tensor.
        :type input: CTileTensor
        :raises RuntimeError: when an input is already set.
        :raises ValueError: for a tensor without tiles, or of another context.
        )doc");
  cls.def("set_input", py::overload_cast<const CTile&>(&DecryptProtocol::setInput), py::arg("input"), R"doc(
        Makes this participant a ciphertext holder of a tile (the protocol keeps a copy).

        :param input: The tile.
        :type input: CTile
        :raises RuntimeError: when an input is already set.
        :raises ValueError: for an empty tile, or one of another context.
        )doc");
  // The C++ result is a sequence of pointers to tensors, so the lambda converts it item by item
  // into numpy arrays that Python can use directly.
  cls.def(
      "get_output_vector_double_tensor",
      [](const DecryptProtocol& p) {
        py::list res;
        // Appending in iteration order keeps the position of each item, so entry i of the list is
        // item i of the C++ result; no items give an empty list.
        for (const auto& t : p.getOutputVectorDoubleTensorCPtr())
          res.append(doubleTensorToNumpy(*t));
        return res;
      },
      R"doc(
        Returns the decrypted items of an EncryptedData input, batch by batch and item by item, on
        the plaintext aggregator after the last round.

        :rtype: list of numpy.ndarray
        :raises RuntimeError: when the input was not an EncryptedData.
        )doc");
  // The tensor is converted inside the lambda, so Python receives a numpy array and no tensor
  // class has to be registered for this result.
  cls.def(
      "get_output_double_tensor",
      [](const DecryptProtocol& p) { return doubleTensorToNumpy(p.getOutputDoubleTensor()); },
      R"doc(
        Returns the decrypted CTileTensor input, in the shape it was encoded with.

        :rtype: numpy.ndarray
        :raises RuntimeError: when the input was not a CTileTensor.
        )doc");
  cls.def(
      "get_output_vector_double", [](const DecryptProtocol& p) { return vectorToNumpy(p.getOutputVectorDouble()); },
      R"doc(
        Returns the decrypted slots of a CTile input.

        :rtype: numpy.ndarray
        :raises RuntimeError: when the input was not a CTile.
        )doc");
}

} // namespace

// Has to run before bindProtocols if the signatures there are to show Python names: pybind11
// writes the signature text when a method is defined, and a type not yet registered appears under
// its C++ name. Saveable must already be registered, since pybind11 looks up a base when the class
// is created.
void bindProtocolMessages(py::module_& m)
{
  // export_values also places the members in the module itself, so PROTOCOL_INIT is reachable both
  // there and as ProtocolType.PROTOCOL_INIT.
  py::enum_<ProtocolType>(m, "ProtocolType", "The protocol type.")
      .value("PROTOCOL_INIT", PROTOCOL_INIT)
      .value("PROTOCOL_DECRYPT", PROTOCOL_DECRYPT)
      .export_values();
  py::class_<ProtocolMessage, Saveable, std::shared_ptr<ProtocolMessage>> message(m, "ProtocolMessage", R"doc(
        A message in a multi-party protocol. Between processes it travels as the bytes of
        save_to_buffer, loaded on the receiving side into a new ProtocolMessage on its context.
        )doc");
  // module_local keeps this registration of the vector type private to the extension module, so
  // another module that binds the same C++ type does not clash with it.
  py::class_<std::vector<ProtocolMessage>> list(m, "ProtocolMessageVector", py::module_local(),
                                                "A list of protocol messages.");
  // The last field decides what indexing and iteration hand out. Here it shares the element's
  // backend, so loading into messages[0] fills the stored message; CTileTensorVector passes a
  // copying function in the same place.
  view_list::bindViewList(
      list, view_list::ListKind<ProtocolMessage>{"ProtocolMessageVector", "ProtocolMessage", &protocolMessageView});
  bindProtocolMessageMembers(message);
}

// Protocol has to be created before the two classes derived from it, and Printable before
// Protocol, because pybind11 raises an error for a base class it does not know.
void bindProtocols(py::module_& m)
{
  // No constructor is bound for this class, so calling Protocol() from Python raises TypeError;
  // objects come from the two derived classes. All three use a shared_ptr holder, which pybind11
  // needs to match between base and derived class.
  py::class_<Protocol, Printable, std::shared_ptr<Protocol>> protocol(m, "Protocol", R"doc(
        A protocol for multi-party operations between several parties: this participant's side,
        run with one execute_next_round per round.
        The multi-party protocols and homomorphic AES run on the simulation backends only (the
        protocols model the messages and roles; a mockup context holds values in the clear, so they
        give no threshold security).
        )doc");
  bindProtocolMembers(protocol);
  // Unlike the other constructors here, this one takes a non-const context. pybind11 passes the
  // C++ object behind the caller's HeContext, so the changes made by the rounds show in that same
  // Python object.
  py::class_<InitProtocol, Protocol, std::shared_ptr<InitProtocol>>(m, "InitProtocol", R"doc(
        The protocol that initialises the multi-party setting: after its last round every
        participant's context has the same new context id.
        The multi-party protocols and homomorphic AES run on the simulation backends only (the
        protocols model the messages and roles; a mockup context holds values in the clear, so they
        give no threshold security).
        )doc")
      .def(py::init<HeContext&>(), py::arg("he"), R"doc(
        Constructs this participant's side of key generation on an HE context, which it changes.

        :param he: The context.
        :type he: HeContext
        :raises RuntimeError: "This HeContext cannot provide MultiPartyUtils" for a context type
            without multi-party protocols; "This HE context is not multi-party".
        :raises ValueError: when the configured initiator is not a key owner.
        )doc");
  // Kept in a variable, unlike InitProtocol, because its many members are added by a separate
  // function; InitProtocol adds only a constructor to what it inherits.
  py::class_<DecryptProtocol, Protocol, std::shared_ptr<DecryptProtocol>> decrypt(m, "DecryptProtocol", R"doc(
        The protocol for multi-party decryption of encrypted data, a tile tensor or a tile for one
        key owner, the plaintext aggregator.
        The multi-party protocols and homomorphic AES run on the simulation backends only (the
        protocols model the messages and roles; a mockup context holds values in the clear, so they
        give no threshold security).
        )doc");
  bindDecryptProtocolMembers(decrypt);
}

} // namespace orvane::bindings
