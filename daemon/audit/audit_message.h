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

// What records tell of a port's key: never its secret.
struct KeyLabel {
    std::string name;         // as configured; a plain string's position in its list, from 1
    std::string fingerprint;  // common/fingerprint.h
    // The key's dates, Unix seconds: it makes the numbers of slots that start within them.
    std::optional<std::uint64_t> not_before;
    std::optional<std::uint64_t> not_after;
};

std::vector<KeyLabel> key_labels(const std::vector<Key>& keys);

// ", which expired on TIME" or ", which is not valid before TIME" (local time) when the slot
// that starts at `slot_start` lies outside the key's dates; empty within them.
std::string dates_text(const KeyLabel& key, std::uint64_t slot_start);

// The port's keys, in key order, its timing and its numbers per key and slot.
struct AuditedPort {
    const std::vector<KeyLabel>& keys;
    PortTiming timing;
    std::uint32_t connections;
};

// One line for an INFO record, "Admitted ADDRESS port SPORT to port PORT: key NAME
// (FINGERPRINT), this slot" (with ", connection I of N" after the key when a slot has several
// numbers per key) or "Refused ADDRESS port SPORT to port PORT: " and the reason.
std::string audit_message(const AuditedSyn& syn, const AuditedPort& port);

}  // namespace halvoran
