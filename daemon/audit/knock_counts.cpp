/*
 * Keeps admitted and refused counts per port and key: adopt() sets which places exist, and count()
 * adds a record only where it finds one.
 */
#include "daemon/audit/knock_counts.h"

#include <algorithm>

namespace halvoran {

void KnockCounter::adopt(const Knocks& ports) {
    Knocks next = ports;
    // Starts from the new ports, so settings and key order come from them; only the counts are
    // carried over.
    for (auto& [port, knocks] : next) {
        const auto before = knocks_.find(port);
        if (before == knocks_.end()) continue;
        knocks.no_key = before->second.no_key;
        for (KeyKnocks& key : knocks.keys) {
            for (const KeyKnocks& kept : before->second.keys) {
                if (kept.key == key.key) key.counts = kept.counts;
            }
        }
    }
    knocks_ = std::move(next);
}

void KnockCounter::count(const AuditRecord& record) {
    const auto port = knocks_.find(record.port);
    if (port == knocks_.end()) return;
    KnockCounts* counts = &port->second.no_key;
    if (record.key) {
        auto& keys = port->second.keys;
        const auto key = std::find_if(keys.begin(), keys.end(), [&](const KeyKnocks& known) {
            return known.key == *record.key;
        });
        if (key == keys.end()) return;
        counts = &key->counts;
    }
    if (!record.admitted) {
        ++counts->refused;
        return;
    }
    ++counts->admitted;
    // Keeps the latest time even if records come out of order: after 1000, a record of 990 leaves
    // 1000.
    counts->last_admitted = std::max(counts->last_admitted.value_or(0), record.time);
}

}  // namespace halvoran
