// The audit record of one SYN that an audited rule logged: who knocked, on which port, with
// which key, and why a refused SYN was refused. A record never shows a sequence number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/audit/audit_rule.h"
#include "daemon/audit/number_index.h"
#include "daemon/config/config.h"

namespace halvoran {

struct AuditedSyn {
    AuditRule rule;
    std::uint16_t port;
    std::string source;  // the address as text; IPv6 without brackets
    std::uint16_t source_port;
    NumberLookup lookup;  // the number's key and slot, looked up at `now`
    std::uint64_t now;    // Unix seconds
};

// The port's key fingerprints (common/fingerprint.h), in key order, and its timing.
struct AuditedPort {
    const std::vector<std::string>& fingerprints;
    PortTiming timing;
};

// One line for an INFO record, "Admitted ADDRESS port SPORT to port PORT: key N (FINGERPRINT),
// this slot" or "Refused ADDRESS port SPORT to port PORT: " and the reason.
std::string audit_message(const AuditedSyn& syn, const AuditedPort& port);

}  // namespace halvoran
