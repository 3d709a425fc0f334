// Python bindings of logistic regression: the enumerations of its hyper-parameter fields
// (LRActivation, LRDistribution), registered after the properties that hold them, then its models
// LogisticRegression (an HeModel) and LogisticRegressionPlain (a PlainModel); and, in its own
// earlier step, LinearRegressionEstimator, which fits linear regression on encrypted data.
// Training, prediction, encryption and saving of the models are the bases' methods.
//
// Members are reached through their enumeration only. LRActivation wraps a scoped enumeration:
// its members are made comparable with ints as those of unscoped ones are. Its DEFAULT is a
// second name of SIGMOID_POLY_9, registered last so that the value reports the first name.
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "ai/model/PlainModelHyperParams.h"
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "bindings/NumpyConversions.h"
#include "hebase/HeContext.h"
#include "math/algorithms/LinearRegressionEstimator.h"
#include "math/tile/CTileTensor.h"

#include <limits>
#include <memory>
#include <vector>

namespace orvane::bindings {

// The methods share the estimator's state and are meant to be called in this order:
// set_inverse_approximation_precision if the default does not suit, encode_encrypt,
// fit_multiple_linear_regression, decrypt_decode_phi. The precision comes first because
// encode_encrypt checks the features against the range of the precision held at that moment;
// changing it afterwards makes the fit run with a range the data was not checked for.
// SaveableBasic must be registered before this function runs, as it is the base named below.
void bindLinearRegressionEstimator(py::module_& m)
{
  // The scaling rule follows from the determinant: multiplying p features by c multiplies det(C)
  // by c^(2p) and its square by c^(4p). With p = 2 and det(C)^2 = 1280, c = (5 / 1280)^(1/8) =
  // 0.5, and 1280 * 0.5^8 = 5. The fitted weight w belongs to c x, so c w belongs to x, and the
  // intercept stays. The constructor's keep_alive<1, 2> ties the context (argument 2) to the new
  // estimator (argument 1), which merely refers to it; without it Python could free the context
  // first.
  py::class_<LinearRegressionEstimator, SaveableBasic, std::shared_ptr<LinearRegressionEstimator>>(
      m, "LinearRegressionEstimator", R"doc(
        Fits a linear-regression model on encrypted data, in closed form: y = phi0 + phi1 x1 + ...
        + phin xn, the coefficients computed under encryption with an approximated inverse.

        The input range it assumes: the squared determinant of the features' covariance matrix C
        (population covariance, as numpy.cov(x, rowvar=False, bias=True) gives it), det(C)^2,
        must lie where the approximated inverse of it is accurate to 1e-3: [0.97, 9.03] at the
        default precision 5, [0.0042, 9.996] at precision 13. Outside it the coefficients are
        plainly wrong and nothing under encryption can tell. To scale data into the range,
        multiply every feature by c = (5 / det(C)^2) ** (1 / (4 p)) for p features, which brings
        det(C)^2 to 5, fit, and multiply the weights (not the intercept) by c. encode_encrypt
        refuses features outside the range and names c.

        save_to_buffer keeps the settings and, after a fit, its coefficients (encrypted: a fitted
        estimator loads only on the context it was fitted on, or one loaded from that context's
        saved form; settings alone load on any context). load_from_buffer refuses (RuntimeError),
        leaving the estimator as it was, bytes that differ from those saved (the saved form's check
        value covers every byte), another saved kind (naming it and the call that loads it), and the
        settings alone that an earlier release saved (naming them, to make the estimator again).
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), py::keep_alive<1, 2>(), R"doc(
        Constructs an empty estimator on a context, with the defaults: uniform input
        distribution, inverse-approximation precision 5. It refers to the context, which it keeps
        alive.

        :param he: The context.
        :type he: HeContext
        )doc")
      .def(
          "fit_multiple_linear_regression",
          [](LinearRegressionEstimator& estimator, const std::vector<std::shared_ptr<CTileTensor>>& inputs) {
            // None converts to an empty holder, which the fit would dereference.
            for (std::size_t i = 0; i < inputs.size(); ++i)
              if (inputs[i] == nullptr)
                throw py::value_error("LinearRegressionEstimator.fit_multiple_linear_regression: inputs[" +
                                      std::to_string(i) +
                                      "] is None; give the list of CTileTensor that encode_encrypt returned");
            // A vector of pointers to CTileTensor does not convert to one of pointers to const
            // CTileTensor, so a new vector is built from the iterator range. Only the shared
            // pointers are copied, not the ciphertexts. The loop above names the first None by its
            // zero-based position, so [x, None] reports inputs[1]. An empty list passes that loop,
            // and the number of tensors is left to the fit to judge, as is their order: features,
            // targets, then the optional means.
            estimator.fitMultipleLinearRegression(
                std::vector<std::shared_ptr<const CTileTensor>>(inputs.begin(), inputs.end()));
          },
          py::arg("inputs"), R"doc(
        Fits a regression with one or more variables; a second fit replaces the first's
        coefficients. The features must lie in the range the class description states (which
        encode_encrypt checks): outside it the coefficients are wrong. Given the three tensors
        encode_encrypt returns (the features centred, the targets, the features' means), in any
        estimator on the same context, also after they were saved and loaded, the intercept is that
        of the features as given, whatever their means: the means are added back under encryption,
        at no extra level (the weights' rounding reaches the intercept times the means, as in any
        fit). The three tensors of one encode_encrypt call go together: the means of another call
        on the same context (of the same counts of samples and features) cannot be told apart,
        as the fit has no key to compare them and their shapes and levels are the same, and give a
        wrong intercept (the weights stay right). Given two tensors, the features are fitted as
        they are: features encrypted directly
        (e.g. with TTEncoder) as given; for the centred features alone, the intercept of the
        centred features. The sums add only the slots that
        hold samples; the samples' own encryption noise stays, which a few samples do not average
        out (7 samples of 3 features, covariance of condition 30, at 8192 slots and 25 fractional
        bits: 0.6% to 14% off from run to run; at 30 bits, about 1e-3): for a few samples on a
        wide ring, take 30 fractional bits or more and check the fit against a plain one.

        :param inputs: The encrypted xTrain [samples, features], yTrain [samples, 1] and,
                       optionally, the features' means, as encode_encrypt returns them (taken as
                       they are, not copied).
        :type inputs: List[CTileTensor]
        :raises ValueError: "LinearRegression fit failed. Two inputs (xTrain, yTrain) or three
                            (with the features' means, as encode_encrypt returns them) were
                            expected. " and the count and " inputs are received." for another
                            number of inputs; "LinearRegressionEstimator.fit_multiple_linear_regression:
                            the third input, the features' means, is of shape ..." for a third
                            tensor other than one value per feature, each in every slot of its tile;
                            the tile-tensor shape errors for inputs of the wrong layout, of
                            different sample counts, or a yTrain wider than one column; before
                            any work, inputs at a chain index below the levels the fit takes
                            (features + inverse approximation precision + 9): "... needs <n>
                            levels, but its input is at chain index <c> ...".
        )doc")
      .def(
          "encode_encrypt",
          [](const LinearRegressionEstimator& estimator, const std::vector<DoubleArray>& inputs) {
            // The elements are pointers to const because encodeEncrypt only reads the plaintext.
            // The vector keeps the converted tensors alive until the lambda returns, thus through
            // the whole encryption.
            std::vector<std::shared_ptr<const DoubleTensor>> in;
            // No count is checked here: a list of one or three arrays is converted like a list of
            // two, and encodeEncrypt then refuses it with the message in the docstring.
            in.reserve(inputs.size());
            // The position decides the name that a conversion error shows, so swapped arguments
            // are reported under the name of the place they were given in. A list of three arrays
            // yields x_train, y_train and input 2. The last branch makes the whole conditional a
            // std::string, which is why the two literals need no conversion of their own. An error
            // in any array ends the call before anything is encrypted.
            for (std::size_t i = 0; i < inputs.size(); ++i)
              in.push_back(numpyToDoubleTensorPtr(inputs[i], "LinearRegressionEstimator.encode_encrypt",
                                                  i == 0   ? "x_train"
                                                  : i == 1 ? "y_train"
                                                           : "input " + std::to_string(i)));
            // Output parameter of encodeEncrypt, local to this call: if the encryption throws, the
            // vector and whatever it holds are released, and the Python caller gets the exception
            // with no partial list.
            std::vector<std::shared_ptr<const CTileTensor>> out;
            // Centring is undone later through the means. For one feature with the values 1, 2 and
            // 6 the mean is 3 and the encrypted values are -2, -1 and 3; if the fit on these finds
            // y = 10 + 2 x', the intercept for the features as given is 10 - 2 * 3 = 4. That is
            // why the third tensor has to travel with the first: the fit cannot recover the mean
            // from centred data.
            estimator.encodeEncrypt(out, in);
            // The list is built by hand because the class holder is a pointer to non-const
            // CTileTensor while the library returns pointers to const. The cast shares ownership
            // with the original pointer, so no ciphertext is copied. Appending in the order of the
            // vector matters, as the fit tells features, targets and means apart by position.
            py::list res;
            // The tensors are new and the list owns them with the caller alone.
            for (const auto& t : out)
              res.append(std::const_pointer_cast<CTileTensor>(t));
            // Once the lambda returns, its own pointers are gone and the Python list is what keeps
            // the tensors alive. It can be handed to fit_multiple_linear_regression unchanged.
            return res;
          },
          py::arg("inputs"), R"doc(
        Encodes and encrypts xTrain and yTrain in the layout the fit takes ([samples/slots,
        columns/1]), after checking that every value can be encrypted (finite, of magnitude below
        2^integer_part_precision of the context) and that xTrain lies in the range the fit
        assumes at the estimator's current precision (set it first). xTrain is encrypted centred
        (each feature less its mean), and the features' means are encrypted beside it, one tile
        per feature holding its mean in every slot: the three tensors, passed as returned to
        fit_multiple_linear_regression (of any estimator on the same context, also after they were
        saved and loaded), give the intercept of the features as given. Keep the three of one call
        together: the means of another call of the same size are taken without a word and give a
        wrong intercept (nothing in the tensors marks the call). Decrypting the first gives the
        centred features; adding the third's values gives the features as given.

        :param inputs: xTrain [samples, features] and yTrain [samples, 1].
        :type inputs: List[numpy.ndarray of float64]
        :return: the encrypted xTrain centred, yTrain and the features' means, in this order.
        :rtype: List[CTileTensor]
        :raises ValueError: "LinearRegressionEstimator.encode_encrypt: Expecting two inputs, but " and the count and
                            " were received"; "LinearRegressionEstimator.encode_encrypt: y_train
                            has shape [<n>]: expecting the targets as one column [samples, 1]
                            (y.reshape(-1, 1))" (and the like for x_train, or for sample counts
                            that differ); "LinearRegressionEstimator.encode_encrypt: x_train,
                            sample <s>, feature <f> holds <v>" (or "y_train, sample <s>") and why,
                            for a value that is not finite or whose magnitude reaches the bound;
                            "LinearRegressionEstimator.encode_encrypt: the features are outside
                            the range the fit assumes: ..." naming det(C)^2, the range and the factor c that
                            brings the features into it (and their values below the bound; else the
                            precision that holds them so scaled); "...: x_train, sample <s>, feature
                            <f> holds <v>, which less its feature's mean, <u>, is <c>: ..." for a
                            value less its mean (what is encrypted) that reaches the bound; on CKKS,
                            "...: the fit's intercept would be about <v> by least squares on these
                            samples, beyond <l>, the largest value this context holds where the fit
                            forms it ..." (or a weight, or a term the fit forms for the intercept)
                            with the factor for y_train or the integer_part_precision that holds it.
        :raises MemoryError: "Can't encrypt the training data for the fit that follows: x_train of <m>
                             samples and <p> features with y_train, then the fit of <p> features on
                             them would take about <e> MiB ..." before anything is encrypted, where the
                             encrypted data, the encryption's work and the fit that follows would not
                             fit in what the process may still take ("Can't encrypt the training
                             data: ..." where the context cannot run the fit), naming the limit that
                             binds and the threads, samples or features that fit (one thread with
                             fewer samples or features where neither alone fits).
        )doc")
      .def(
          "set_inverse_approximation_precision",
          [](LinearRegressionEstimator& estimator, const py::object& precision) {
            // The parameter is a plain Python object so that intOf sees what the caller passed,
            // before pybind11 converts anything, and can name it in the error. The limits given to
            // intOf are those of a C++ int, not 0 to 64: a value such as 65 lies within them and
            // has to be refused by the setter, which therefore owns the range rule. Precision
            // costs levels: by the sum stated at the fit (features + precision + 9), three
            // features need chain index 17 at precision 5 and 25 at precision 13.
            estimator.setInverseApproximationPrecision(
                intOf("LinearRegressionEstimator.set_inverse_approximation_precision", "precision", precision,
                      std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), "an int of 0 to 64"));
          },
          py::arg("precision"), R"doc(
        Sets the precision of the inverse approximation of the fit: higher values give more
        accuracy, a wider input range and a longer run time (one level per unit).

        :param precision: The precision, 0 to 64.
        :type precision: int
        :raises ValueError: outside 0 to 64, naming the value (nothing changes).
        :raises TypeError: for a bool or a float of any kind, naming the value.
        )doc")
      .def("decrypt_decode_phi", &LinearRegressionEstimator::decryptDecodePhi, R"doc(
        Decrypts and decodes the coefficients that fit_multiple_linear_regression computed.
        Before a fit there are none: it raises nothing and returns an empty list.

        :return: phi0 (the intercept), then one coefficient per feature; [] before a fit.
        :rtype: List[float]
        )doc");
}

// The enumerations are registered before the two models because both get_activation methods return
// LRActivationType: pybind11 puts the Python name into their signatures only if the type is known
// by then, and converting the returned value fails for a type that was never registered. HeModel
// and PlainModel have to exist already, as the bases of the classes below.
void bindLogisticRegression(py::module_& m)
{
  // Kept in a named variable, unlike LRDistribution below, because the object is needed again
  // after its values are defined, for the comparison operators.
  py::enum_<LRActivationType> activation(m, "LRActivation", "Types of logistic regression activation functions.");
  activation
      .value("SIGMOID_POLY_3", LRActivationType::SIGMOID_POLY_3, "Sigmoid approximated by a polynomial of degree 3.")
      .value("SIGMOID_POLY_7", LRActivationType::SIGMOID_POLY_7, "Sigmoid approximated by a polynomial of degree 7.")
      .value("SIGMOID_POLY_9", LRActivationType::SIGMOID_POLY_9, "Sigmoid approximated by a polynomial of degree 9.")
      .value("SIGN", LRActivationType::SIGN, "The sign function.")
      .value("NONE", LRActivationType::NONE, "No activation.")
      .value("DEFAULT", LRActivationType::SIGMOID_POLY_9, "A second name of SIGMOID_POLY_9.");
  // For an enumeration that does not convert implicitly to its integer type, pybind11 defines
  // strict operators: comparing a member with an int by == gives False even when the numbers
  // agree, and raises nothing. Code that compares activations with ints would then silently take
  // the wrong branch, which is what this call is there to prevent.
  makeEnumComparableWithInt(activation);

  // These enumerators convert to int implicitly, so pybind11 itself supplies the comparisons with
  // ints and no further call is needed. Without export_values the names are not copied into the
  // module: Python writes LRDistribution.LR_NORMAL_DISTRIBUTION, the same way as for LRActivation.
  py::enum_<LRDistribution>(m, "LRDistribution", "Types of linear regression input distributions.")
      .value("LR_NORMAL_DISTRIBUTION", LR_NORMAL_DISTRIBUTION)
      .value("LR_UNIFORM_DISTRIBUTION", LR_UNIFORM_DISTRIBUTION)
      .value("LR_UNKNOWN_DISTRIBUTION", LR_UNKNOWN_DISTRIBUTION);

  // In the linear bound, a step changes the score of sample i by lr times the mean over the batch
  // of (score k - y_k)(x_i x_k + 1), the 1 coming from the bias; hence the growth factor 1 + lr
  // A_B. With S = 1, lr = 0.1, A_B = 2 and Y_B = 3, S goes 1.5, 2.1, 2.82, 3.684, 4.7208, so at
  // integer_part_precision 3, whose bound is 2^2 = 4, four such steps stay inside and the fifth
  // does not. The growth is geometric, so extra epochs cost far more than the first ones.
  py::class_<LogisticRegression, HeModel, std::shared_ptr<LogisticRegression>>(m, "LogisticRegression", R"doc(
        An encrypted logistic-regression model that supports training and inference (linear
        regression with the activation NONE). Prediction gives about sigmoid(x w + b) through the
        sigmoid polynomials, close to the sigmoid only for |x w + b| < 8; with the activation SIGN
        about (1 + sign(x w + b)) / 2, for |x w + b| <= 2000; with NONE x w + b. A linear
        regression in fit mode with use_linear_regression_estimator fits in closed form; its
        ModelIoEncoder refuses (ValueError) samples whose x the stated distribution
        (linear_regression_distribution_x and its parameters) does not describe, as the fit's
        inverse would give a plainly wrong slope.

        Training by gradient descent evaluates the sigmoid polynomial on the scores x w + b
        before every step; outside its range ([-7, 7], [-7.7, 7.7] or [-7.8, 7.8] for degree 3, 7
        or 9) the polynomial is wildly wrong and the weights diverge. The ModelIoEncoder of a
        model in fit mode bounds, before encryption, every score the fit evaluates from the
        weights the model holds (the first step exact, every later one but the last at its worst:
        |x_i w0 + b0 + lr d_i| + lr (epochs G_i - g_i - l_i), G_i the sum over an epoch's batches
        of the mean of |x_i x_k + 1| times the polynomial's largest distance from y_k, g_i and l_i
        that of the first and of the last batch; one epoch of one batch sees only the starting
        scores), and the weights, which must stay below 2^(p - 1) for the context's
        integer_part_precision p; it refuses (ValueError) settings whose bound reaches either,
        naming the largest learning rate for these epochs and the most epochs at this learning
        rate that stay inside. A linear model trained by gradient descent (activation NONE,
        use_linear_regression_estimator False) has its scores before every step and its weights
        and bias after every step bounded against 2^(p - 1) alike, where they would wrap around:
        a step on a batch B of m samples moves the largest score S and the largest weight W by at
        most S <- S (1 + lr A_B) + lr Y_B and W <- W + lr (C_B S + Z_B), A_B the largest mean
        over B of |x_i x_k + 1|, C_B that of |x_kj|, Y_B and Z_B those weighted by |y_k| (the
        first step exact); the refusal names the learning rate, the epochs and the
        integer_part_precision that hold them. Every step moves every sample's score, so
        the bound takes all the training data at once: one encode_encrypt call must hold all of
        it (number_of_iterations batches of fit_batch_size samples) and fill an empty
        EncryptedData; a call of fewer or more batches, one into an EncryptedData that holds
        batches already (an earlier call's, a loaded one) and adjust_generic_packing_inputs of
        training data are refused (ValueError). The EncryptedData records the settings the bound
        held for (kept when saved), and fit refuses (ValueError) data whose record does not cover
        the model's own: no record (saved by an earlier build, another encoder's, or batches added
        after encryption), another activation, batches an epoch or starting weights, or a learning
        rate and epochs beyond the recorded ones, naming the largest learning rate and the most
        epochs the data allows, or to encrypt it again with this model's encoder.
        )doc")
      .def(py::init<>(), R"doc(
        Constructs an empty model bound to no context; the encode and encode_encrypt forms that
        take model files and HE run requirements give it a context of its own.
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        Constructs an empty model on a context (the model keeps it alive).

        :param he: The context.
        :type he: HeContext
        )doc")
      .def("get_activation", &LogisticRegression::getActivation, R"doc(
        Returns the activation that prediction applies.

        :rtype: LRActivation
        )doc")
      .def("get_negate_sigmoid", &LogisticRegression::getNegateSigmoid, R"doc(
        Returns whether the input of the activation is negated before the activation is applied.

        :rtype: bool
        )doc")
      .def("get_num_features", &LogisticRegression::getNumFeatures, R"doc(
        Returns the number of columns (features) of the data.

        :rtype: int
        )doc");

  // The weights and the bias go through lambdas because getWeights and getBias return tensors,
  // which doubleTensorToNumpy turns into arrays; being copies, they can be changed without
  // touching the model. For three features the weights have shape (3, 1, 1), so flatten them
  // before multiplying samples by them. When comparing SIGN predictions with the encrypted model,
  // map s to (1 + s) / 2 first: -1, 0 and 1 here correspond to 0, 0.5 and 1 there.
  py::class_<LogisticRegressionPlain, PlainModel, std::shared_ptr<LogisticRegressionPlain>>(
      m, "LogisticRegressionPlain", R"doc(
        A plaintext representation of a logistic-regression model: weights and bias read from a
        JSON ("coef_", "intercept_") or HDF5 ("weights", "bias") file, or random or zero weights
        to be trained. "coef_" holds the one row of weights, [[w1, ..., wn]] as scikit-learn
        writes a two-class model, or flat, [w1, ..., wn]. The model is two-class: a JSON file of
        more classes (several "coef_" rows) is refused; run one model per class (the README shows
        how). A weight that is not a finite
        number is refused with its position. Its predictions are those the encrypted model approximates, except SIGN,
        which gives -1, 0 or 1 here; its fit by the sign steps with (1 + sign(x w + b)) / 2, as the encrypted
        fit does (0.5 at a score of exactly 0).
        )doc")
      .def(py::init<>(), R"doc(
        Constructs an empty plain model, filled through the PlainModel methods.
        )doc")
      .def("get_activation", &LogisticRegressionPlain::getActivation, R"doc(
        Returns the activation that prediction applies.

        :rtype: LRActivation
        )doc")
      .def(
          "get_weights", [](const LogisticRegressionPlain& model) { return doubleTensorToNumpy(model.getWeights()); },
          R"doc(
        Returns a copy of the weights, shape [number of features, 1, 1] once the model holds
        weights (empty before).

        :rtype: numpy.ndarray of float64
        )doc")
      .def(
          "get_bias", [](const LogisticRegressionPlain& model) { return doubleTensorToNumpy(model.getBias()); },
          R"doc(
        Returns a copy of the bias, shape [1, 1, 1] once the model holds a bias (empty before).

        :rtype: numpy.ndarray of float64
        )doc");
}

} // namespace orvane::bindings
