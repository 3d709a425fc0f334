// Python binding of ModelIoEncoder, the client side of an encrypted model. Objects come from the
// loaders of the AI module functions (load_io_encoder and its file form); they keep their context
// alive, as the library's encoders do.
#include "ai/io/ModelIoEncoder.h"
#include "bindings/Bindings.h"

#include <memory>

namespace orvane::bindings {

void bindModelIoEncoder(py::module_& m)
{
  py::class_<ModelIoEncoder, Saveable, std::shared_ptr<ModelIoEncoder>>(m, "ModelIoEncoder", R"doc(
        Handles the input and output of an HE model: encodes and encrypts the inputs of predict and
        fit, and decrypts and decodes the outputs of predict.
        )doc");
}

} // namespace orvane::bindings
