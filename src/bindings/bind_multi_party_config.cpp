// Python bindings of the multi-party roles and configuration.
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/MultiPartyRole.h"

#include <pybind11/stl.h>

namespace orvane::bindings {

// Registers the role enumeration and then the configuration class on the given module, so that
// Python can describe who takes part and ask which roles a participant has. The three
// single-number id fields are added through defIntField, while the list of key owners is an
// ordinary read-write attribute. The role queries are bound directly to the C++ member functions,
// so no role logic lives here and a change to their rules needs no change in the binding.
void bindMultiPartyConfig(py::module_& m)
{
  // export_values also copies the members to module scope, so both MultiPartyRole.MP_INITIATOR and
  // plain MP_INITIATOR work from the module. A role without a value line here has no name in
  // Python.
  py::enum_<MultiPartyRole>(m, "MultiPartyRole", "The roles of participants in multi-party protocols.")
      .value("MP_KEY_OWNER", MP_KEY_OWNER)
      .value("MP_INITIATOR", MP_INITIATOR)
      .value("MP_AGGREGATOR", MP_AGGREGATOR)
      .value("MP_CIPHERTEXT_HOLDER", MP_CIPHERTEXT_HOLDER)
      .value("MP_PLAINTEXT_AGGREGATOR", MP_PLAINTEXT_AGGREGATOR)
      .export_values();
  py::class_<MultiPartyConfig> cls(m, "MultiPartyConfig", R"doc(
        A configuration of the multi-party setup through several parameters.
        )doc");
  cls.def(py::init<>(), "A configuration with no participants set.");
  defIntField(cls, "participant_id", &MultiPartyConfig::participantId, "The ID of this participant.");
  // The casters of pybind11/stl.h copy a standard container on every access. Appending to the list
  // that was read changes only that copy, so a script assigns a whole list, for example
  // config.key_owners_ids = [0, 1, 2].
  cls.def_readwrite("key_owners_ids", &MultiPartyConfig::keyOwnersIds, R"doc(
        The IDs of the key owners (participants of role MP_KEY_OWNER).
        )doc");
  defIntField(cls, "initiator_id", &MultiPartyConfig::initiatorId,
              "The ID of the initiator (the participant of role MP_INITIATOR).");
  defIntField(cls, "aggregator_id", &MultiPartyConfig::aggregatorId,
              "The ID of the aggregator (the participant of role MP_AGGREGATOR).");
  cls.def("num_key_owners", &MultiPartyConfig::numKeyOwners, R"doc(
        Returns the number of key owners (participants of role MP_KEY_OWNER).

        :rtype: int
        )doc");
  cls.def("is_key_owner", &MultiPartyConfig::isKeyOwner, R"doc(
        Returns whether this participant has the role MP_KEY_OWNER.

        :rtype: bool
        )doc");
  cls.def("is_initiator", &MultiPartyConfig::isInitiator, R"doc(
        Returns whether this participant has the role MP_INITIATOR.

        :rtype: bool
        )doc");
  cls.def("is_aggregator", &MultiPartyConfig::isAggregator, R"doc(
        Returns whether this participant has the role MP_AGGREGATOR.

        :rtype: bool
        )doc");
  cls.def("is_id_key_owner", &MultiPartyConfig::isIdKeyOwner, intArg("id"), R"doc(
        Returns whether a participant has the role MP_KEY_OWNER.

        :param id: The ID of the participant.
        :type id: int
        :rtype: bool
        )doc");
}

} // namespace orvane::bindings
