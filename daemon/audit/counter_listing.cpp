/*
 * Reads nft's JSON listing into a map from counter name to packet count, skipping entries of other
 * kinds or tables; an empty listing gives an empty map, not none.
 */
#include "daemon/audit/counter_listing.h"

#include <nlohmann/json.hpp>

namespace halvoran {

std::optional<std::map<std::string, std::uint64_t>> counted_packets(std::string_view json) {
    // Without exceptions: a listing that does not parse is a value like any other.
    const auto listing = nlohmann::json::parse(json, nullptr, false);
    if (listing.is_discarded() || !listing.is_object()) return std::nullopt;
    const auto entries = listing.find("nftables");
    if (entries == listing.end() || !entries->is_array()) return std::nullopt;

    std::map<std::string, std::uint64_t> counted;
    for (const auto& entry : *entries) {
        // find() on a JSON value that is no object returns end(), so it may run before is_object()
        // is tested.
        const auto counter = entry.find("counter");
        if (!entry.is_object() || counter == entry.end() || !counter->is_object()) continue;
        const auto field = [&](const char* name) {
            const auto found = counter->find(name);
            return found == counter->end() ? nullptr : &*found;
        };
        const auto* family = field("family");
        const auto* table = field("table");
        const auto* name = field("name");
        const auto* packets = field("packets");
        // A negative or fractional count is not an unsigned number, so its entry is skipped like
        // one without a count.
        if (!family || *family != "inet" || !table || *table != "halvoran" || !name ||
            !name->is_string() || !packets || !packets->is_number_unsigned()) {
            continue;
        }
        counted.insert_or_assign(name->get<std::string>(), packets->get<std::uint64_t>());
    }
    return counted;
}

}  // namespace halvoran
