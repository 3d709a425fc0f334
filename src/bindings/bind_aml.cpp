// Python bindings of the anti-money-laundering models: Aml (an HeModel), then AmlPlain (a
// PlainModel). Everything else they do comes from the bases' methods: PlainModel.create reads the
// transfer CSV, compile, encode_encrypt, fit and decrypt_decode train, compare_weights compares.
// An Aml built on a context keeps it alive, as every model does.
#include "ai/aml/Aml.h"
#include "ai/aml/AmlPlain.h"
#include "bindings/Bindings.h"
#include "hebase/HeContext.h"

#include <memory>

namespace orvane::bindings {

void bindAml(py::module_& m)
{
  py::class_<Aml, HeModel, std::shared_ptr<Aml>>(m, "Aml", R"doc(
        An encrypted anti-money-laundering model that supports training: it sums encrypted
        per-account risk inputs and propagates them along a plaintext graph of money transfers.
        Prediction is refused.
        )doc")
      .def(py::init<>(), R"doc(
        An empty model bound to no context; only the one-call encode and encode_encrypt forms, which
        create a context, can initialise it.
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        An empty model on a context.

        :param he: The context.
        :type he: HeContext
        )doc");

  py::class_<AmlPlain, PlainModel, std::shared_ptr<AmlPlain>>(m, "AmlPlain", R"doc(
        A plaintext representation of an AML model: the transfer graph (a CSV of source ID,
        destination ID and amount, without header) and the hyper-parameters aml_delta,
        aml_iterations and num_accounts. It trains only (fit); prediction is refused.

        The graph holds one amount per (source, destination) pair: when the file repeats a
        pair, the amount of its last line is used and a warning names the repeated lines. To
        count every transfer between two accounts, write one line per pair holding the sum of
        their amounts.
        )doc")
      .def(py::init<>(), R"doc(
        An empty plain model, to be initialised with init or init_from_files.
        )doc");
}

} // namespace orvane::bindings
