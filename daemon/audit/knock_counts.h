// What the audit records counted since the daemon started, per audited port and key: the kernel's
// counters count SYNs, and only since the table was made; these count connection attempts, as
// the records do (retransmissions included in their attempt), and go on across reloads and
// restores. The daemon sees no packet of a port that is not audited, so it counts none there.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "daemon/audit/audit_message.h"
#include "daemon/core/policy.h"

namespace halvoran {

struct KnockCounts {
    std::uint64_t admitted = 0;
    std::uint64_t refused = 0;  // with `audit: admitted` refused SYNs are not recorded: always 0
    std::optional<std::uint64_t> last_admitted;  // Unix seconds
    bool operator==(const KnockCounts&) const = default;
};

struct KeyKnocks {
    KeyId key;
    KnockCounts counts;
    bool operator==(const KeyKnocks&) const = default;
};

struct PortKnocks {
    Audit audit = Audit::None;
    std::vector<KeyKnocks> keys;  // in the port's key order
    KnockCounts no_key;           // records that name no key
    bool operator==(const PortKnocks&) const = default;
};

using Knocks = std::map<std::uint16_t, PortKnocks>;

class KnockCounter {
  public:
    // The audited ports from now on, with their keys. A port that stays audited keeps the counts
    // of the keys that it keeps (the same name and fingerprint) and those of no key; the others
    // start from zero, and what is not in `ports` is forgotten.
    void adopt(const Knocks& ports);
    // Counts the record into its port and key; a record of a port or key that is no longer
    // audited counts nowhere.
    void count(const AuditRecord& record);

    const Knocks& knocks() const { return knocks_; }

  private:
    Knocks knocks_;
};

}  // namespace halvoran
