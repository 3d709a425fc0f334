#pragma once

#include "hebase/BootstrapConfig.h"

#include <memory>
#include <string>

namespace orvane {

class AbstractBootstrapEvaluator;
class HeContext;

/// Makes the bootstrap evaluator of a backend from its context and a configuration.
using BootstrapEvaluatorMaker = std::shared_ptr<AbstractBootstrapEvaluator> (*)(const HeContext& he,
                                                                                const BootstrapConfig& config);

/// Installs the maker of the bootstrap evaluator for contexts whose file header code is
/// headerCode (for example "SEAL_CKKS"), replacing an earlier one. Bootstrapping code that lives
/// above the backends installs itself this way from a static registrar; returns true.
bool installBootstrapEvaluatorMaker(const std::string& headerCode, BootstrapEvaluatorMaker maker);

/// Returns the maker installed for headerCode, or nullptr when none is.
BootstrapEvaluatorMaker findBootstrapEvaluatorMaker(const std::string& headerCode);

} // namespace orvane
