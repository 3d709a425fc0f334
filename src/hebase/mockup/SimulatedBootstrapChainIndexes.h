#pragma once

namespace orvane {

class HeContext;

namespace detail {

/// Returns the minimal chain index for bootstrapping of a simulation context (mockup,
/// empty): its stored bootstrap configuration's, or 0 when the configuration leaves it at -1.
/// @throws std::runtime_error "HE context has not been initialized yet";
///         assert_error "getBootstrappable()" for a context that is not bootstrappable.
int simulatedMinChainIndexForBootstrapping(const HeContext& he);

/// Returns the chain index after bootstrapping of a simulation context: its stored
/// bootstrap configuration's target, or 4 when the configuration leaves it at -1.
/// @throws as simulatedMinChainIndexForBootstrapping.
int simulatedChainIndexAfterBootstrapping(const HeContext& he);

} // namespace detail
} // namespace orvane
