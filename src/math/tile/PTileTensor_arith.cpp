// The operations of PTileTensor with an encrypted tensor c: each is c's plain-operand operation
// with this tensor as the operand.
#include "math/tile/PTileTensor.h"

#include "math/tile/CTileTensor.h"

namespace orvane {

// Lets code that holds only a TileTensor reference combine it with an encrypted tensor: the
// virtual call lands here, and c runs its plain-operand operation with this tensor as the
// plaintext. The get forms take c as const and return a new tensor, while the To and From forms
// change c in place. This tensor is const throughout.
CTileTensor PTileTensor::getMultiply(const CTileTensor& c) const { return c.getMultiplyPlain(*this); }

CTileTensor PTileTensor::getMultiplyRaw(const CTileTensor& c) const { return c.getMultiplyPlainRaw(*this); }

CTileTensor PTileTensor::getAdd(const CTileTensor& c) const { return c.getAddPlain(*this); }

CTileTensor PTileTensor::getAddRaw(const CTileTensor& c) const { return c.getAddPlainRaw(*this); }

void PTileTensor::addTo(CTileTensor& c) const { c.addPlain(*this); }

void PTileTensor::addToRaw(CTileTensor& c) const { c.addPlainRaw(*this); }

// c is the minuend: a slot holding 5 in c and 2 here ends as 3.
void PTileTensor::subFrom(CTileTensor& c) const { c.subPlain(*this); }

void PTileTensor::subFromRaw(CTileTensor& c) const { c.subPlainRaw(*this); }

void PTileTensor::multiplyTo(CTileTensor& c) const { c.multiplyPlain(*this); }

void PTileTensor::multiplyToRaw(CTileTensor& c) const { c.multiplyPlainRaw(*this); }

CTileTensor PTileTensor::getMultiplyAndSum(const CTileTensor& c, int dim) const
{
  return c.getMultiplyPlainAndSum(*this, dim);
}

void PTileTensor::multiplyAndSumTo(CTileTensor& c, int dim) const { c.multiplyPlainAndSum(*this, dim); }

} // namespace orvane
