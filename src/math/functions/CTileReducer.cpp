/*
 * Holds the binary operation of a reduction as a member pointer or a callable, and applies it in
 * place to the first operand.
 */
#include "math/functions/CTileReducer.h"

#include "hebase/CTile.h"

#include <utility>

namespace orvane {

CTileReducer::CTileReducer(CTile& output, MemberOperation operation) : output(output), memberOperation(operation) {}

CTileReducer::CTileReducer(CTile& output, FreeOperation operation) : output(output), freeOperation(std::move(operation))
{}

CTileReducer::~CTileReducer() = default;

void CTileReducer::runReduce(CTile& a, const CTile& b) const
{
  if (freeOperation)
    freeOperation(a, b);
  else
    (a.*memberOperation)(b);
}

} // namespace orvane
