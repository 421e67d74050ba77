// The audit record of one SYN that an audited rule logged: who knocked, on which port, with
// which key, and why a refused SYN was refused. A record never shows a sequence number.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
    // Of an admitted SYN: the wrong numbers that its source sent within the minute before, as
    // the port's guessing budget counted them. A lucky guess is no user's admission.
    std::uint64_t wrong_before = 0;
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

// A key as records, the statistics and --status know it.
struct KeyId {
    std::string name;
    std::string fingerprint;
    auto operator<=>(const KeyId&) const = default;
};

// Why a SYN was refused, in the record's terms.
enum class Refusal {
    Replay,       // a used number
    Clock,        // a number of a slot ahead of or behind the server's clock
    Unknown,      // no key's number that the daemon could find
    Outside,      // a source outside the port's allow list
    Mapped,       // an IPv4-mapped IPv6 source
    Expired,      // a number of a key for a slot after its not_after
    NotYetValid,  // a number of a key for a slot before its not_before
    Unpublished,  // a live number that the daemon had not published at that moment
};

// One word for the journal: "replay", "clock", "unknown", "outside", "mapped", "expired",
// "not-yet-valid", "unpublished".
std::string_view refusal_word(Refusal refusal);

// The record of a SYN as data: its text, and what it tells in the terms that journal fields and
// counts select by.
struct AuditRecord {
    std::uint16_t port;
    std::string source;  // as in the text
    std::uint64_t time;  // of the SYN, Unix seconds
    bool admitted;
    std::optional<KeyId> key;        // the key that the text names, if any
    std::optional<Refusal> refusal;  // none when admitted
    // "Admitted ADDRESS port SPORT to port PORT: key NAME (FINGERPRINT), this slot" (with
    // ", connection I of N" after the key when a slot has several numbers per key, and ", after N
    // wrong numbers from this source" at the end when it sent some) or "Refused ADDRESS port
    // SPORT to port PORT: " and the reason.
    std::string text;
    bool operator==(const AuditRecord&) const = default;
};

AuditRecord audit_record(const AuditedSyn& syn, const AuditedPort& port);

}  // namespace halvoran
