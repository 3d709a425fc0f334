#pragma once

#include <functional>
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

/// As above, with checkClass run on the class name that the header holds before the object is
/// read: a loader refuses a saved object of another kind from its header, before the object's own
/// checks (its context) speak of it as if it were the kind expected.
/// @throws what checkClass throws; as above.
std::shared_ptr<Saveable> loadSaveableAs(const HeContext& he, std::istream& stream, const std::string& what,
                                         const std::function<void(const std::string& className)>& checkClass);

} // namespace orvane
