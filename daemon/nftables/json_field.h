// Reading nft's JSON listings, which are input: no shape of them may throw.
#pragma once

#include <nlohmann/json.hpp>

namespace halvoran {

// A member of an object, or null when the value is no object or lacks it.
const nlohmann::json& field(const nlohmann::json& value, const char* name);

}  // namespace halvoran
