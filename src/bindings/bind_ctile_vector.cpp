// Python binding of the list class CTileVector (std::vector<CTile>).
//
// The members are those of a Python list without comparisons. Every way in (constructors,
// append, insert, extend, assignment) stores copies of the tiles, and slicing returns
// copies. Indexing and iteration return views: a view is a CTile of its own that shares
// the element's backend ciphertext, so an in-place operation on the view changes the
// element, and the view stays valid whatever happens to the list afterwards (after the
// element is replaced it keeps the old ciphertext). Operations whose source is the list
// itself (extend, slice assignment) work on a copy of the source first.
#include "bindings/Bindings.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::bindings {

namespace {

using CTileVector = std::vector<CTile>;
using Index = py::ssize_t;

/// Returns i as a position in a list of n elements (negative counts from the end).
/// @throws py::index_error when the position is outside the list.
size_t wrapIndex(Index i, size_t n)
{
  if (i < 0)
    i += static_cast<Index>(n);
  if (i < 0 || static_cast<size_t>(i) >= n)
    throw py::index_error();
  return static_cast<size_t>(i);
}

/// Returns a new tile sharing the backend ciphertext of v[i].
std::shared_ptr<CTile> elementView(const CTileVector& v, size_t i)
{
  auto view = std::make_shared<CTile>(v[i].getHeContext());
  view->setImpl(v[i].getImplPtr());
  return view;
}

/// Returns the positions a slice selects in a list of n elements, in slice order.
std::vector<size_t> slicePositions(const py::slice& slice, size_t n)
{
  Index start = 0, stop = 0, step = 0, length = 0;
  if (!slice.compute(static_cast<Index>(n), &start, &stop, &step, &length))
    throw py::error_already_set();
  std::vector<size_t> res;
  res.reserve(static_cast<size_t>(length));
  for (Index k = 0; k < length; ++k)
    res.push_back(static_cast<size_t>(start + k * step));
  return res;
}

/// Returns the tiles of an iterable, copied.
/// @throws py::type_error for an element that is not a CTile.
CTileVector tilesOf(const py::iterable& it)
{
  CTileVector res;
  for (py::handle h : it) {
    if (!py::isinstance<CTile>(h))
      throw py::type_error("CTileVector elements must be CTile objects, not " +
                           std::string(py::str(py::type::handle_of(h).attr("__name__"))));
    res.push_back(h.cast<const CTile&>());
  }
  return res;
}

/// ViewIterator walks the positions of a list that existed when the iteration began
/// (fewer when the list shrinks meanwhile), yielding a view of each element.
struct ViewIterator
{
  const CTileVector* list;
  size_t pos;
  size_t end;

  std::shared_ptr<CTile> operator*() const { return elementView(*list, pos); }
  ViewIterator& operator++()
  {
    ++pos;
    return *this;
  }
};

struct ViewSentinel
{};

bool operator==(const ViewIterator& it, const ViewSentinel&) { return it.pos >= std::min(it.end, it.list->size()); }

void bindConstructionAndGrowth(py::class_<CTileVector>& cls)
{
  cls.def(py::init<>(), "An empty list.");
  cls.def(py::init<const CTileVector&>(), "Copy constructor");
  cls.def(
      "__repr__",
      [](const CTileVector& v) {
        std::ostringstream out;
        out << "CTileVector[";
        for (size_t i = 0; i < v.size(); ++i)
          out << (i > 0 ? ", " : "") << v[i];
        out << ']';
        return std::move(out).str();
      },
      "Return the canonical string representation of this list.");
  cls.def(
      "append", [](CTileVector& v, const CTile& x) { v.push_back(x); }, py::arg("x"),
      "Add an item to the end of the list");
  cls.def(py::init([](const py::iterable& it) { return std::make_unique<CTileVector>(tilesOf(it)); }),
          "A list of copies of the CTile objects of an iterable (TypeError for another element).");
  cls.def(
      "clear", [](CTileVector& v) { v.clear(); }, "Clear the contents");
  cls.def(
      "extend",
      [](CTileVector& v, const CTileVector& src) {
        const CTileVector copies(src); // src may be v itself
        v.insert(v.end(), copies.begin(), copies.end());
      },
      py::arg("L"), "Extend the list by appending all the items in the given list");
  cls.def(
      "extend",
      [](CTileVector& v, const py::iterable& it) {
        CTileVector added = tilesOf(it); // converted completely before the list changes
        v.insert(v.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
      },
      py::arg("L"), "Extend the list by appending all the items in the given list");
  cls.def(
      "insert",
      [](CTileVector& v, Index i, const CTile& x) {
        if (i < 0)
          i += static_cast<Index>(v.size());
        if (i < 0 || static_cast<size_t>(i) > v.size())
          throw py::index_error();
        v.insert(v.begin() + i, x);
      },
      py::arg("i"), py::arg("x"), "Insert an item at a given position.");
}

void bindRemovalAndAssignment(py::class_<CTileVector>& cls)
{
  cls.def(
      "pop",
      [](CTileVector& v) {
        if (v.empty())
          throw py::index_error();
        CTile t = std::move(v.back());
        v.pop_back();
        return t;
      },
      "Remove and return the last item");
  cls.def(
      "pop",
      [](CTileVector& v, Index i) {
        const size_t pos = wrapIndex(i, v.size());
        CTile t = std::move(v[pos]);
        v.erase(v.begin() + static_cast<Index>(pos));
        return t;
      },
      py::arg("i"), "Remove and return the item at index ``i``");
  cls.def("__setitem__", [](CTileVector& v, Index i, const CTile& x) { v[wrapIndex(i, v.size())] = x; });
  cls.def(
      "__getitem__",
      [](const CTileVector& v, const py::slice& s) {
        auto res = std::make_unique<CTileVector>();
        for (size_t pos : slicePositions(s, v.size()))
          res->push_back(v[pos]);
        return res;
      },
      py::arg("s"), "Retrieve list elements using a slice object");
  cls.def(
      "__setitem__",
      [](CTileVector& v, const py::slice& s, const CTileVector& value) {
        const std::vector<size_t> positions = slicePositions(s, v.size());
        if (positions.size() != value.size())
          throw std::runtime_error("Left and right hand size of slice assignment have different sizes!");
        const CTileVector copies(value); // value may be v itself
        for (size_t k = 0; k < positions.size(); ++k)
          v[positions[k]] = copies[k];
      },
      "Assign list elements using a slice object");
  cls.def(
      "__delitem__", [](CTileVector& v, Index i) { v.erase(v.begin() + static_cast<Index>(wrapIndex(i, v.size()))); },
      "Delete the list elements at index ``i``");
  cls.def(
      "__delitem__",
      [](CTileVector& v, const py::slice& s) {
        std::vector<bool> removed(v.size(), false);
        for (size_t pos : slicePositions(s, v.size()))
          removed[pos] = true;
        CTileVector kept;
        kept.reserve(v.size());
        for (size_t i = 0; i < v.size(); ++i)
          if (!removed[i])
            kept.push_back(std::move(v[i]));
        v.swap(kept);
      },
      "Delete list elements using a slice object");
}

void bindAccess(py::class_<CTileVector>& cls)
{
  cls.def("__getitem__", [](const CTileVector& v, Index i) { return elementView(v, wrapIndex(i, v.size())); });
  cls.def(
      "__iter__",
      [](const CTileVector& v) {
        return py::make_iterator<py::return_value_policy::move>(ViewIterator{&v, 0, v.size()}, ViewSentinel{});
      },
      py::keep_alive<0, 1>()); // the iterator refers to the list
  cls.def(
      "__bool__", [](const CTileVector& v) { return !v.empty(); }, "Check whether the list is nonempty");
  cls.def("__len__", &CTileVector::size);
}

} // namespace

void bindCTileVector(py::module_& m)
{
  py::class_<CTileVector> cls(m, "CTileVector", "A vector (list) of CTile objects.");
  bindConstructionAndGrowth(cls);
  bindRemovalAndAssignment(cls);
  bindAccess(cls);
}

} // namespace orvane::bindings
