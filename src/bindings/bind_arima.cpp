// Python bindings of the ARIMA pair: ArimaPlain (a PlainModel), then Arima (an HeModel), registered
// in this order at their place in bindAi. Both add only constructors: creating from
// hyper-parameters, compiling, encrypting, training, forecasting, decrypting, saving and loading
// are inherited from PlainModel and HeModel. An Arima built on a context keeps it alive, as every
// model does.
#include "ai/arima/Arima.h"
#include "ai/arima/ArimaPlain.h"
#include "bindings/Bindings.h"
#include "hebase/HeContext.h"

#include <memory>

namespace orvane::bindings {

// Registers two model types with pybind11, the plaintext one first and its encrypted counterpart
// after it. Each class_ names its C++ base, and through that base Python finds the methods that
// are not defined here. pybind11 looks the base up while the class is being registered, so
// PlainModel and HeModel have to be registered in the module before this function runs; otherwise
// the import fails. The long docstrings carry the numeric limits a user has to respect, and no
// code here checks them.
void bindArima(py::module_& m)
{
  // The shared_ptr holder lets Python and C++ own the same model together. The base must be
  // registered with a shared_ptr holder as well, since pybind11 refuses a derived class whose
  // holder kind does not match its base.
  py::class_<ArimaPlain, PlainModel, std::shared_ptr<ArimaPlain>>(m, "ArimaPlain", R"doc(
        A plaintext ARIMA(p, d, 1) model (1 <= p <= 10, d = 0 or 1). Created from hyper-parameters
        p, d, q = 1 and either the coefficients mu, phi, theta1 (and optionally varw) with
        num_values_used_for_prediction, to forecast the value that follows a series from the whole
        series, or trainable with num_samples, to be the twin of an encrypted model trained on a
        series of that length. It reads no model file: init_from_files and init refuse any file or
        buffer (ValueError "The ARIMA model reads no model file, given <files>: ..."); give them
        empty lists.
        )doc")
      .def(py::init<>(), R"doc(
        Constructs an empty model, to be initialised with init or create.
        )doc");

  // Worked case for the level count in the docstring: with p = 2, a window of 8 values takes 8 - 2
  // + 2 = 8 levels, and each further value costs one more. The two constructors are tried in order
  // by argument count. The second takes a reference, so passing None raises TypeError instead of
  // giving a model without context. It carries no py::keep_alive, so the lifetime of the context
  // rests on the model class and not on this binding.
  py::class_<Arima, HeModel, std::shared_ptr<Arima>>(m, "Arima", R"doc(
        An FHE implementation of an ARIMA(p, d, 1) time-series prediction model (1 <= p <= 10,
        d = 0 or 1). It forecasts the value that follows an encrypted series from the last
        num_values_used_for_prediction values, with the coefficients of its plain twin, or it
        trains: fit estimates every coefficient of an encrypted series under encryption (mean,
        autocovariances, the autocovariance (moment) equations for phi, theta1 from the lag-1
        autocorrelation of the residuals, the error variance), and decrypt_decode reads them into an
        ArimaPlain. Training is deeper than a leveled chain: it needs a bootstrappable context.

        Scaling: the inverses computed under encryption are accurate only inside their bounds, and
        nothing can check that under encryption. The lag-1 autocovariance (p = 1), the residual
        variance and theta1 squared must lie in [0.01, 2.5] (relative error at most 3e-4 there);
        for p > 1 the squared determinant of the p x p autocovariance matrix must lie within about
        [0.0042, 9.996]. Scale the series so that every inverted statistic lies inside; a statistic
        outside gives a silently wrong model.

        Forecast range: a window of c values takes c - p + 2 levels, and its last steps run at
        chain index 0, which holds 2^(integer_part_precision - 1) (512 at 10 bits); every slot
        computes, the slots after the window too (near mu / (1 + theta1)). The ModelIoEncoder, which
        holds the coefficients in the clear, replays the forecast before encrypting a window and
        refuses (ValueError) one that can reach what the context holds where a value is computed,
        naming the value, the bound and the factor by which to scale the series and mu, or the
        integer_part_precision that holds it.
        )doc")
      .def(py::init<>(), R"doc(
        Constructs an empty model bound to no context. The encode and encode_encrypt forms that
        take model files and HE run requirements give it a context of its own; every other
        operation that needs a context raises RuntimeError before changing anything.
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        Constructs an empty model on a context, to be initialised by encode or encode_encrypt.

        :param he: The context.
        :type he: HeContext
        )doc");
}

} // namespace orvane::bindings
