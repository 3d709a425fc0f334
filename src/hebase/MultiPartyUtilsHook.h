#pragma once

#include <memory>
#include <string>

namespace orvane {

class HeContext;
class MultiPartyUtils;

/// Makes the multi-party factory of a context: from the modifiable context (constHe null) for
/// HeContext::getMultiPartyUtils(), or from the read-only one (he null) for its const form.
using MultiPartyUtilsMaker = std::shared_ptr<MultiPartyUtils> (*)(HeContext* he, const HeContext* constHe);

/// Installs the maker of the multi-party factory for contexts whose file header code is
/// headerCode (for example "Mockup_Mockup"), replacing an earlier one. The protocols live above
/// the HE layer and install themselves this way from a static registrar; returns true.
bool installMultiPartyUtilsMaker(const std::string& headerCode, MultiPartyUtilsMaker maker);

/// Returns the maker installed for headerCode, or nullptr when none is.
MultiPartyUtilsMaker findMultiPartyUtilsMaker(const std::string& headerCode);

} // namespace orvane
