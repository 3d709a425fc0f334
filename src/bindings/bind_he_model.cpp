// Python binding of HeModel, the base of every encrypted model. bindAi creates the class empty
// (PlainModel and HeModel name each other); bindHeModel completes it. Models keep their context
// alive, as the library's models do.
#include "ai/model/HeModel.h"
#include "bindings/Bindings.h"

#include <memory>

namespace orvane::bindings {

void bindHeModel(py::module_& m)
{
  auto cls = py::reinterpret_borrow<py::class_<HeModel, Saveable, std::shared_ptr<HeModel>>>(m.attr("HeModel"));
  cls.doc() = R"doc(
        An AI model that is encoded and possibly encrypted under HE and supports running inference
        and possibly training. Models come from PlainModel.get_empty_he_model, from the constructors
        of the concrete model classes and from load_he_model.
        )doc";
}

} // namespace orvane::bindings
