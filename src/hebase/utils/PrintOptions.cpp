#include "hebase/utils/PrintOptions.h"

namespace orvane {

namespace {
// Constant-initialised: valid before any dynamic initialiser runs.
constinit PrintOptions printOptions{};
} // namespace

PrintOptions& getPrintOptions() { return printOptions; }

} // namespace orvane
