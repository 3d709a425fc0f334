// Python binding of the list class CTileVector (std::vector<CTile>): the members of a Python list
// without comparisons (ViewList.h). Indexing and iteration return views, CTiles sharing the
// element's backend ciphertext, so an in-place operation on a view changes the element.
#include "bindings/Bindings.h"
#include "bindings/ViewList.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"

#include <memory>
#include <vector>

namespace orvane::bindings {

namespace {

/// Returns a new tile sharing the backend ciphertext of the element.
std::shared_ptr<CTile> ctileView(const CTile& element)
{
  auto view = std::make_shared<CTile>(element.getHeContext());
  view->setImpl(element.getImplPtr());
  return view;
}

} // namespace

void bindCTileVector(py::module_& m)
{
  py::class_<std::vector<CTile>> cls(m, "CTileVector", "A vector (list) of CTile objects.");
  view_list::bindViewList(cls, view_list::ListKind<CTile>{"CTileVector", "CTile", &ctileView});
}

} // namespace orvane::bindings
