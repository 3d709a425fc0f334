#include "FakeBackend.h"

namespace orvane::test {

// The fake context type is registered while the test executable loads, as backends are.
const bool fakeRegistered = HeContext::internalRegisterContext(new FakeContext());

} // namespace orvane::test
