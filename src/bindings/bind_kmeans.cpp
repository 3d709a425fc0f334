// Python bindings of the k-means pair: KMeans (an HeModel) and KMeansPlain (a PlainModel),
// registered in this order at their place in bindAi. Everything else they do (creating from
// files, compiling, encrypting, predicting, saving) is inherited from HeModel and PlainModel.
#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansPlain.h"
#include "bindings/Bindings.h"
#include "bindings/NumpyConversions.h"
#include "bindings/RealArguments.h"
#include "hebase/HeContext.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace orvane::bindings {

// Both classes name a base and a std::shared_ptr holder, so HeModel and PlainModel must already be
// registered when this runs: pybind11 raises during import for a base it does not know. HeContext
// should be registered before it too, since pybind11 writes the signature into the docstring at
// the time of definition and would otherwise show the C++ type name there.
void bindKMeans(py::module_& m)
{
  // A worked case of the bound in the docstring: with integer_part_precision 10, chain index 0
  // gives 2^(10 - 2) = 256, which two points at distance 16 already reach. Squared distances go
  // with the square of the scale, so halving the samples and the centroids turns 400 into 100.
  // Both need the same factor, or the nearest centroid may become another one.
  py::class_<KMeans, HeModel, std::shared_ptr<KMeans>>(m, "KMeans", R"doc(
        An encrypted k-means model that computes the distances from all means: for every
        encrypted sample, the squared Euclidean distance to every centroid. The nearest centroid
        is chosen after decryption by the model's input/output encoder. The client that decrypts
        the output learns every squared distance, not only the index of the nearest centroid.
        The squared distances are computed one level below the inputs, where the context holds
        values below 2^(integer_part_precision - 2 + chain index * fractional_part_precision):
        encode_encrypt refuses (ValueError) centroids whose squared norms reach that, and the
        encoder refuses a sample whose squared distances can, each naming the factor by which to
        scale the samples and the centroids, and the integer_part_precision that holds them when
        a profile at the context's security level can have it. Applied once, either is accepted:
        the model's also covers samples within the centroids' range of each feature widened by
        three times that range on either side (the encoder refuses a sample farther away, naming
        the factor that fits every sample given). The encoder keeps the centroids' smallest and largest
        coordinate per feature for that check.
        )doc")
      .def(py::init<>(), R"doc(
        Constructs an empty model bound to no context. The encode and encode_encrypt forms that
        take model files and HE run requirements give it a context of its own; every other
        operation that needs a context raises RuntimeError.
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        Constructs an empty model on a context.

        :param he: The context.
        :type he: HeContext
        )doc");

  // Only set_centroids is defined here beside the constructor, as a lambda, because the array has
  // to be checked and converted before the model sees it. The check counts axes and nothing else:
  // shape (4, 2) passes as four centroids of two features, while (8,) and (4, 2, 1) are refused
  // with a RuntimeError that shows the shape received.
  py::class_<KMeansPlain, PlainModel, std::shared_ptr<KMeansPlain>>(m, "KMeansPlain", R"doc(
        A plaintext representation of a k-means model: a fixed set of centroids, read from a CSV
        file (one line per centroid), set with set_centroids or drawn at random, that assigns
        every sample to its closest centroid (ties keep the lowest index).
        )doc")
      .def(py::init<>(), R"doc(
        Constructs an empty model.
        )doc")
      .def(
          "set_centroids",
          [](KMeansPlain& model, const RealArray& c) {
            // Refused here in the user's words rather than by the library's assertion on the order.
            if (c.array.ndim() != 2)
              throw std::runtime_error("KMeansPlain.set_centroids: the centroids must be a 2-D array, one row per "
                                       "centroid and one column per feature, while an array of shape " +
                                       std::string(py::str(c.array.attr("shape"))) +
                                       " was given: give one row per centroid (a single centroid as "
                                       "c.reshape(1, -1))");
            // Reached only with two axes, so axis 0 of the tensor is the centroid and axis 1 the
            // feature. A refusal above leaves the model untouched because this is the first
            // statement that writes to it. The other errors the docstring lists are not raised in
            // the lambda itself; they come out of the conversion or of setCentroids.
            model.setCentroids(numpyToDoubleTensor(c.array));
          },
          py::arg("c"), R"doc(
        Initialises the model with the given centroids and default hyper-parameters (predict mode).

        :param c: The centroids, shape [number of centroids, number of features]; row i is the
                  i-th centroid. Any array-like numpy can convert to float64 is accepted.
        :type c: numpy.ndarray of float64
        :raises RuntimeError: "KMeansPlain.set_centroids: the centroids must be a 2-D array, one
                              row per centroid and one column per feature, while an array of
                              shape <shape> was given: ..." for an array of another number of
                              dimensions, and "The k-means model has already been initialized" for an
                              initialised model; the model is then unchanged.
        :raises ValueError: "The k-means model's centroids must be finite numbers: centroid <i>,
                            feature <j> holds nan" (or inf, -inf) for the first value that is not
                            finite.
        )doc");
}

} // namespace orvane::bindings
