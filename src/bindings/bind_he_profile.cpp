// Python bindings of HeProfile and PlainTensorMetadata, two small read-mostly records of the AI
// framework.
//
// HeProfile persists in Python through its JSON text (to_string, from_string), not through the
// save methods of Saveable: its Python base is Printable. get_he_config_requirement returns the
// profile's own requirement: changes made through it change the profile, and it keeps the profile
// alive (it shares the profile's ownership), so it never outlives the requirement it refers to.
// get_tile_layout returns a copy.
#include "ai/metadata/PlainTensorMetadata.h"
#include "ai/profile/HeProfile.h"
#include "bindings/Bindings.h"
#include "bindings/BytesInputStream.h"
#include "hebase/HeConfigRequirement.h"
#include "math/tile/TTShape.h"

#include <pybind11/stl.h>

#include <memory>

namespace orvane::bindings {

// Expects Printable, the Python base of the class, to be registered already: pybind11 refuses to
// create a class whose named base it does not know, and the import of the module then fails.
void bindHeProfile(py::module_& m)
{
  // The shared_ptr holder is what lets get_he_config_requirement hand out a part of the profile
  // that shares its ownership. With the default unique holder that method would have no shared_ptr
  // to start from.
  py::class_<HeProfile, Printable, std::shared_ptr<HeProfile>> cls(m, "HeProfile", R"doc(
        A complete HE profile of a given model run: the requirement of the HE context to initialise,
        the name of that context, the tile layout, the batch size the model was optimised for,
        whether the model is encrypted and estimated measurements of the run.
        )doc");
  cls.def(py::init<>(), R"doc(
        Constructs an empty profile: the default HE config requirement, an empty context name, an
        empty tile layout, optimal batch size -1 and model encryption on.
        )doc");
  cls.def("to_string", &HeProfile::toString, R"doc(
        Returns the content of the profile as JSON text, which from_string reads back. The text
        keeps only the tile sizes of the layout.

        :rtype: str
        )doc");
  // pybind11 passes a Python str on as UTF-8, and also takes a bytes object unchanged for a
  // std::string parameter. In the other direction, the text of to_string has to be valid UTF-8 to
  // become a str.
  cls.def("from_string", &HeProfile::fromString, py::arg("content"), R"doc(
        Loads the profile from text in the format that to_string returns. A failed load leaves the
        profile unchanged.

        :param content: The JSON text.
        :type content: str
        :raises RuntimeError: "Loading HE profile from string failed: " and the cause.
        )doc");
  cls.def("get_optimal_batch_size", &HeProfile::getOptimalBatchSize, R"doc(
        Returns the batch size (number of elements in one batch) the model was optimised for, or -1
        when batching does not apply to the model. Inputs with another number of elements along the
        batch dimension are still accepted: fewer elements cost as much as a full batch (with batch
        size 8, 1 to 7 elements cost as much as 8), and more cost as much as the next whole number
        of batches (9 to 15 elements as 16), so filling the batches uses resources best.

        :rtype: int
        )doc");
  // The lambda takes the holder instead of a plain reference because the aliasing constructor of
  // shared_ptr needs the owner. The result counts as one more owner of the profile while it points
  // at the requirement inside, so a script may drop the profile and go on using the requirement.
  cls.def(
      "get_he_config_requirement",
      [](const std::shared_ptr<HeProfile>& profile) {
        // Shares the profile's ownership and points at its requirement.
        return std::shared_ptr<HeConfigRequirement>(profile, &profile->getHeConfigRequirement());
      },
      R"doc(
        Returns the HE config requirement with which to initialise the context for the HE model.
        The result is the profile's own requirement, not a copy: a change made through it changes
        the profile. It keeps the profile alive.

        :rtype: HeConfigRequirement
        )doc");
  cls.def("get_context_name", &HeProfile::getContextName, R"doc(
        Returns the registry name of the HE context to use for the HE model (such as "SEAL_CKKS").

        :rtype: str
        )doc");
  // The copy is made here, so the result does not depend on pybind11's return value policy.
  // Editing the returned shape leaves the profile as it was.
  cls.def(
      "get_tile_layout", [](const HeProfile& profile) { return TTShape(profile.getTileLayout()); },
      R"doc(
        Returns a copy of the tile layout.

        :rtype: TTShape
        )doc");
  cls.def("get_is_model_encrypted", &HeProfile::getIsModelEncrypted, R"doc(
        Returns whether the model's weights are to be encrypted.

        :rtype: bool
        )doc");
  // A requirement obtained earlier from get_he_config_requirement shows level 0 as well, since it
  // is the same object and not a snapshot.
  cls.def("set_not_secure", &HeProfile::setNotSecure, R"doc(
        Puts the profile into the non-secure setting: the security level of its HE config
        requirement becomes 0; nothing else changes.
        )doc");
  // Differs from set_not_secure in that the context name changes too, so get_context_name gives
  // another answer afterwards.
  cls.def("set_not_secure_mockup", &HeProfile::setNotSecureMockup, R"doc(
        Puts the profile into the non-secure setting (security level 0) and makes the mockup
        context the context to use ("Mockup_Mockup").
        )doc");
}

void bindPlainTensorMetadata(py::module_& m)
{
  // As with HeProfile, the base, here SaveableBasic, has to be registered before this runs. Python
  // objects share ownership with C++ code that holds the same record.
  py::class_<PlainTensorMetadata, SaveableBasic, std::shared_ptr<PlainTensorMetadata>> cls(m, "PlainTensorMetadata",
                                                                                           R"doc(
        The metadata of a plain tensor, such as a model input: its shape and its batch dimension.
        )doc");
  defPlainLoadFromBuffer(cls);
  cls.def(py::init<>(), R"doc(
        Constructs an empty object: an empty shape and no batch dimension.
        )doc");
  // The conversion in pybind11/stl.h builds the list anew on each call, so appending to it or
  // changing an element does not reach the record.
  cls.def("get_shape", &PlainTensorMetadata::getShape, R"doc(
        Returns the shape of the tensor, as a new list.

        :rtype: List[int]
        )doc");
  cls.def("get_batch_dimension", &PlainTensorMetadata::getBatchDim, R"doc(
        Returns the batch dimension, or None when it is not set.

        :rtype: Optional[int]
        )doc");
}

} // namespace orvane::bindings
