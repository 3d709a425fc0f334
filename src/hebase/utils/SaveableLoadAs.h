#pragma once

#include <istream>
#include <memory>
#include <string>

namespace orvane {

class HeContext;
class Saveable;

/// loadSaveableAs is Saveable::load for a loader that expects one kind of object: a refusal of the
/// saved form (damaged, truncated, not a saved object) names that kind, what ("CTile",
/// "StatisticOutput"), rather than the class name in the form's header, which the damage may have
/// changed. The object read is still the one its header names; the caller checks its kind.
/// @throws as Saveable::load, the form's refusals beginning "<what>: ".
std::shared_ptr<Saveable> loadSaveableAs(const HeContext& he, std::istream& stream, const std::string& what);

} // namespace orvane
