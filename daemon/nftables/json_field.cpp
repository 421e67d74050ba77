/*
 * Looks a member up without throwing: every miss yields one shared null, so lookups can be
 * chained.
 */
#include "daemon/nftables/json_field.h"

namespace halvoran {

const nlohmann::json& field(const nlohmann::json& value, const char* name) {
    static const nlohmann::json null;
    if (!value.is_object()) return null;
    const auto found = value.find(name);
    return found == value.end() ? null : *found;
}

}  // namespace halvoran
