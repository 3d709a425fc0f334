// Python bindings of the encrypted-data containers EncryptedBatch and EncryptedData.
//
// Sharing across the boundary: add_item stores a new copy of the tensor (later in-place changes of
// the argument leave the batch unchanged); get_item returns the stored tensor itself, so the same
// Python object comes back while it is alive and in-place changes through it change the item;
// get_batch returns a new batch object whose list is new but whose items are the stored ones.
//
// Indexes are unsigned: a Python int or an object with __index__ (numpy integers) converts, a
// float of any kind or a negative value does not (TypeError on incompatible arguments).
#include "bindings/BindingUtils.h"
#include "bindings/Bindings.h"
#include "hebase/HeContext.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"

#include <cstddef>
#include <memory>

namespace orvane::bindings {
namespace {
// EncryptedDataIndex is the unsigned index argument of the container members.
struct EncryptedDataIndex
{
  std::size_t value = 0;
};
} // namespace
} // namespace orvane::bindings

namespace pybind11::detail {
template <>
struct type_caster<orvane::bindings::EncryptedDataIndex>
{
  PYBIND11_TYPE_CASTER(orvane::bindings::EncryptedDataIndex, const_name("int"));

  // load takes ints and integer-index objects that fit a size_t; never a float nor a bool.
  bool load(handle src, bool)
  {
    if (!src || PyFloat_Check(src.ptr()) || !orvane::bindings::isIntegerObject(src) || !PyIndex_Check(src.ptr()))
      return false;
    object index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
    if (!index) {
      PyErr_Clear();
      return false;
    }
    const std::size_t v = PyLong_AsSize_t(index.ptr());
    if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    value.value = v;
    return true;
  }
};
} // namespace pybind11::detail

namespace orvane::bindings {

void bindEncryptedData(py::module_& m)
{
  py::class_<EncryptedBatch, Saveable, std::shared_ptr<EncryptedBatch>>(m, "EncryptedBatch", R"doc(
        A batch of encrypted data: several items (encrypted tile tensors, for example the samples
        and their labels), all with the same number of elements along the batch dimension.
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        Constructs an empty object from an HE context.

        :param he: The context.
        :type he: HeContext
        )doc")
      .def("get_num_items", &EncryptedBatch::getNumItems, R"doc(
        Returns the number of items in the batch.

        :rtype: int
        )doc")
      .def(
          "get_item",
          [](const EncryptedBatch& batch, EncryptedDataIndex i) {
            return std::const_pointer_cast<CTileTensor>(batch.getItem(i.value));
          },
          py::arg("i"), R"doc(
        Returns the item at index i: the tensor stored in the batch, not a copy, so in-place changes
        to it change the item.

        :param i: The index of the item.
        :type i: int
        :rtype: CTileTensor
        :raises IndexError: for an index not below the number of items.
        )doc")
      .def(
          "add_item",
          [](EncryptedBatch& batch, const CTileTensor& item) { batch.addItem(std::make_shared<CTileTensor>(item)); },
          py::arg("item"), R"doc(
        Appends a copy of a tensor to the batch; later changes to the argument leave the batch
        unchanged.

        :param item: The tensor.
        :type item: CTileTensor
        :raises ValueError: for a tensor of another context ("operand belongs to another context: make both with the same HeContext object (encrypt or encode the one with the context of the other)").
        )doc");

  py::class_<EncryptedData, Saveable, std::shared_ptr<EncryptedData>>(m, "EncryptedData", R"doc(
        Encrypted data made of several batches (EncryptedBatch), kept in memory or in an attached
        storage. With an output storage attached, every added batch is written at once to the
        storage; a producer must call flush_to_storage() after the last batch, since only that call
        writes the batch count without which the storage cannot be read. With an input storage
        attached, every batch is read from the storage when it is asked for.
        )doc")
      .def(py::init<const HeContext&>(), py::arg("he"), R"doc(
        Constructs an empty object from an HE context.

        :param he: The context.
        :type he: HeContext
        )doc")
      .def("get_num_batches", &EncryptedData::getNumBatches, R"doc(
        Returns the number of batches, counting those kept in an attached storage.

        :rtype: int
        )doc")
      .def(
          "get_batch", [](const EncryptedData& data, EncryptedDataIndex i) { return data.getBatch(i.value); },
          py::arg("i"), R"doc(
        Returns the batch at index i as a new object: its list of items is new, its items are the
        stored tensors (with an input storage, the batch is read again from the storage).

        :param i: The index of the batch.
        :type i: int
        :rtype: EncryptedBatch
        :raises IndexError: for an index not below the number of batches ("i < numBatches: ...").
        :raises IndexError: when an output storage is attached (its batches are not read back).
        )doc")
      .def("add_batch", &EncryptedData::addBatch, py::arg("batch"), R"doc(
        Appends a copy of a batch, whose items are shared with the argument's items (or writes it
        to the attached output storage).

        :param batch: The batch.
        :type batch: EncryptedBatch
        :raises ValueError: for a batch of another context ("operand belongs to another context: make both with the same HeContext object (encrypt or encode the one with the context of the other)").
        :raises RuntimeError: when an input storage is attached.
        )doc")
      .def("add_encrypted_data", &EncryptedData::addEncryptedData, py::arg("other"), R"doc(
        Adds the batches of the other object to this one, in order: those it holds in memory, or
        those of its input storage. The other object may be this one: its batches are then doubled.

        :param other: The object whose batches to add.
        :type other: EncryptedData
        :raises RuntimeError: when other is attached to an output storage, or this object to an
                              input storage.
        )doc");
}

} // namespace orvane::bindings
