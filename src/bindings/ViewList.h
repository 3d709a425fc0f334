#pragma once

// The list classes of the module (CTileVector, ProtocolMessageVector): a std::vector<T> bound as a
// Python class with the members of a Python list, without comparisons.
//
// Every way in (constructors, append, insert, extend, assignment) stores copies, and slicing
// returns copies. Indexing and iteration return views: a T of its own that shares the element's
// backend object, so a change through the view (an in-place operation, a load) changes the
// element, and the view stays valid whatever happens to the list afterwards (after the element is
// replaced it keeps the old backend object). Operations whose source is the list itself (extend,
// slice assignment) work on a copy of the source first.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane::bindings::view_list {

namespace py = pybind11;
using Index = py::ssize_t;

/// Returns i as a position in a list of n elements (negative counts from the end).
/// @throws py::index_error "<what> index out of range" when the position is outside the list, as
/// a Python list says it ("list index out of range", "pop index out of range").
inline std::size_t wrapIndex(Index i, std::size_t n, const std::string& what)
{
  if (i < 0)
    i += static_cast<Index>(n);
  if (i < 0 || static_cast<std::size_t>(i) >= n)
    throw py::index_error(what + " index out of range");
  return static_cast<std::size_t>(i);
}

/// Inserts x before position i of v (negative counts from the end; the size appends).
/// @throws py::index_error "<list>.insert: index <i> is outside a list of <n> elements; give -<n> to <n>".
template <class T>
void insertAt(std::vector<T>& v, Index i, const T& x, const std::string& listName)
{
  const auto n = static_cast<Index>(v.size());
  if (i < -n || i > n)
    throw py::index_error(listName + ".insert: index " + std::to_string(i) + " is outside a list of " +
                          std::to_string(n) + " elements; give " +
                          (n == 0 ? std::string("0") : "-" + std::to_string(n) + " to " + std::to_string(n)));
  v.insert(v.begin() + (i < 0 ? i + n : i), x);
}

/// Returns the last element of v, removed, as a Python list's pop() does.
/// @throws py::index_error "pop from empty <list>" for an empty list.
template <class T>
T popLast(std::vector<T>& v, const std::string& listName)
{
  if (v.empty())
    throw py::index_error("pop from empty " + listName);
  T t = std::move(v.back());
  v.pop_back();
  return t;
}

/// Returns the element at i of v, removed, as a Python list's pop(i) does.
/// @throws py::index_error "pop from empty <list>" or "pop index out of range".
template <class T>
T popAt(std::vector<T>& v, Index i, const std::string& listName)
{
  if (v.empty())
    throw py::index_error("pop from empty " + listName);
  const std::size_t pos = wrapIndex(i, v.size(), "pop");
  T t = std::move(v[pos]);
  v.erase(v.begin() + static_cast<Index>(pos));
  return t;
}

/// Returns the positions a slice selects in a list of n elements, in slice order.
inline std::vector<std::size_t> slicePositions(const py::slice& slice, std::size_t n)
{
  Index start = 0, stop = 0, step = 0, length = 0;
  if (!slice.compute(static_cast<Index>(n), &start, &stop, &step, &length))
    throw py::error_already_set();
  std::vector<std::size_t> res;
  res.reserve(static_cast<std::size_t>(length));
  for (Index k = 0; k < length; ++k)
    res.push_back(static_cast<std::size_t>(start + k * step));
  return res;
}

/// The names and the view maker of one list class.
template <class T>
struct ListKind
{
  const char* listName;
  const char* elementName;
  /// Returns a new T sharing the backend object of an element.
  std::shared_ptr<T> (*view)(const T& element);
};

/// Returns copies of the elements of an iterable.
/// @throws py::type_error "<list> elements must be <element> objects, not <type>".
template <class T>
std::vector<T> elementsOf(const py::iterable& it, const ListKind<T>& kind)
{
  std::vector<T> res;
  for (py::handle h : it) {
    if (!py::isinstance<T>(h))
      throw py::type_error(std::string(kind.listName) + " elements must be " + kind.elementName + " objects, not " +
                           std::string(py::str(py::type::handle_of(h).attr("__name__"))));
    res.push_back(h.cast<const T&>());
  }
  return res;
}

/// ViewIterator walks the positions of a list that existed when the iteration began (fewer when
/// the list shrinks meanwhile), yielding a view of each element.
template <class T>
struct ViewIterator
{
  const std::vector<T>* list;
  std::size_t pos;
  std::size_t end;
  std::shared_ptr<T> (*view)(const T&);

  std::shared_ptr<T> operator*() const { return view((*list)[pos]); }
  ViewIterator& operator++()
  {
    ++pos;
    return *this;
  }
};

struct ViewSentinel
{};

template <class T>
bool operator==(const ViewIterator<T>& it, const ViewSentinel&)
{
  return it.pos >= std::min(it.end, it.list->size());
}

template <class T>
void bindConstructionAndGrowth(py::class_<std::vector<T>>& cls, const ListKind<T>& kind)
{
  using List = std::vector<T>;
  cls.def(py::init<>(), "An empty list.");
  cls.def(py::init<const List&>(), "Copy constructor");
  cls.def(
      "__repr__",
      [name = std::string(kind.listName)](const List& v) {
        std::ostringstream out;
        out << name << "[";
        for (std::size_t i = 0; i < v.size(); ++i)
          out << (i > 0 ? ", " : "") << v[i];
        out << ']';
        return std::move(out).str();
      },
      "Return the canonical string representation of this list.");
  cls.def(
      "append", [](List& v, const T& x) { v.push_back(x); }, py::arg("x"), "Add an item to the end of the list");
  cls.def(py::init([kind](const py::iterable& it) { return std::make_unique<List>(elementsOf(it, kind)); }),
          "A list of copies of the elements of an iterable (TypeError for an element of another type).");
  cls.def(
      "clear", [](List& v) { v.clear(); }, "Clear the contents");
  cls.def(
      "extend",
      [](List& v, const List& src) {
        const List copies(src); // src may be v itself
        v.insert(v.end(), copies.begin(), copies.end());
      },
      py::arg("L"), "Extend the list by appending all the items in the given list");
  cls.def(
      "extend",
      [kind](List& v, const py::iterable& it) {
        List added = elementsOf(it, kind); // converted completely before the list changes
        v.insert(v.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
      },
      py::arg("L"), "Extend the list by appending all the items in the given list");
  cls.def(
      "insert", [name = std::string(kind.listName)](List& v, Index i, const T& x) { insertAt(v, i, x, name); },
      py::arg("i"), py::arg("x"), "Insert an item at a given position.");
}

template <class T, class... Options>
void bindRemovalAndAssignment(py::class_<std::vector<T>, Options...>& cls, const ListKind<T>& kind)
{
  using List = std::vector<T>;
  const std::string name = kind.listName;
  cls.def(
      "pop", [name](List& v) { return popLast(v, name); }, "Remove and return the last item");
  cls.def(
      "pop", [name](List& v, Index i) { return popAt(v, i, name); }, py::arg("i"),
      "Remove and return the item at index ``i``");
  cls.def("__setitem__", [name](List& v, Index i, const T& x) { v[wrapIndex(i, v.size(), name + " assignment")] = x; });
  cls.def(
      "__getitem__",
      [](const List& v, const py::slice& s) {
        auto res = std::make_unique<List>();
        for (std::size_t pos : slicePositions(s, v.size()))
          res->push_back(v[pos]);
        return res;
      },
      py::arg("s"), "Retrieve list elements using a slice object");
  cls.def(
      "__setitem__",
      [](List& v, const py::slice& s, const List& value) {
        const std::vector<std::size_t> positions = slicePositions(s, v.size());
        if (positions.size() != value.size())
          throw std::runtime_error("Left and right hand size of slice assignment have different sizes!");
        const List copies(value); // value may be v itself
        for (std::size_t k = 0; k < positions.size(); ++k)
          v[positions[k]] = copies[k];
      },
      "Assign list elements using a slice object");
  cls.def(
      "__delitem__",
      [name](List& v, Index i) {
        v.erase(v.begin() + static_cast<Index>(wrapIndex(i, v.size(), name + " assignment")));
      },
      "Delete the list elements at index ``i``");
  cls.def(
      "__delitem__",
      [](List& v, const py::slice& s) {
        std::vector<bool> removed(v.size(), false);
        for (std::size_t pos : slicePositions(s, v.size()))
          removed[pos] = true;
        List kept;
        kept.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i)
          if (!removed[i])
            kept.push_back(std::move(v[i]));
        v.swap(kept);
      },
      "Delete list elements using a slice object");
}

template <class T>
void bindAccess(py::class_<std::vector<T>>& cls, const ListKind<T>& kind)
{
  using List = std::vector<T>;
  cls.def("__getitem__", [view = kind.view, name = std::string(kind.listName)](const List& v, Index i) {
    return view(v[wrapIndex(i, v.size(), name)]);
  });
  cls.def(
      "__iter__",
      [view = kind.view](const List& v) {
        return py::make_iterator<py::return_value_policy::move>(ViewIterator<T>{&v, 0, v.size(), view}, ViewSentinel{});
      },
      py::keep_alive<0, 1>()); // the iterator refers to the list
  cls.def(
      "__bool__", [](const List& v) { return !v.empty(); }, "Check whether the list is nonempty");
  cls.def("__len__", &List::size);
}

/// Adds every member of the list class to cls.
template <class T>
void bindViewList(py::class_<std::vector<T>>& cls, const ListKind<T>& kind)
{
  bindConstructionAndGrowth(cls, kind);
  bindRemovalAndAssignment(cls, kind);
  bindAccess(cls, kind);
}

} // namespace orvane::bindings::view_list
