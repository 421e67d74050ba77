// The configuration records, compared by value, and each port's effective settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/config/address_prefix.h"
#include "daemon/core/error.h"
#include "daemon/core/policy.h"

namespace halvoran {

// One key of a psk list: a plain string, or a mapping that may name the key, take it from a
// key file and bound its use by dates.
struct KeyEntry {
    std::optional<std::string> name;  // none: named by its position in the list, from 1
    std::string secret;               // the key's bytes: as written, or the key file's once read
    std::optional<std::string> file;  // psk_file, an absolute path
    std::optional<std::uint64_t> not_before;  // Unix seconds
    std::optional<std::uint64_t> not_after;   // Unix seconds
    bool operator==(const KeyEntry&) const = default;
};

// A port's keys: one key (Single) or a list of keys (List). The form is part of the value, so
// a Single never equals a one-element List.
struct Psk {
    std::variant<std::string, std::vector<KeyEntry>> keys;

    Psk(std::string key) : keys(std::move(key)) {}
    Psk(std::vector<KeyEntry> list) : keys(std::move(list)) {}
    // A list of plain strings.
    Psk(const std::vector<std::string>& list);

    bool operator==(const Psk&) const = default;
};

// Sources whose SYNs reach a port without a knock, checked before the sequence number.
struct ExemptList {
    bool loopback = false;  // every connection that the host makes to itself, over lo
    AllowList prefixes;
    bool operator==(const ExemptList&) const = default;
};

// `guess_limit` as written: `off`, or a mapping whose absent fields take GuessLimit's defaults.
struct GuessLimitSetting {
    std::optional<GuessLimit> limit;  // none: off
    bool operator==(const GuessLimitSetting&) const = default;
};

struct PortConfig {
    std::optional<Psk> psk;
    std::optional<std::uint64_t> period;     // seconds
    std::optional<std::uint64_t> tolerance;  // seconds
    std::optional<bool> reject;
    std::optional<bool> forward;  // also protect the port where its traffic is forwarded
    // Added after the others: `{}` leaves them absent where code brace-initialises a record
    // with the earlier fields only.
    std::optional<Audit> audit{};
    std::optional<AllowList> allow{};            // the sources that may knock
    std::optional<std::uint32_t> connections{};  // numbers per key and slot
    std::optional<ExemptList> exempt{};          // sources that need no knock
    std::optional<GuessLimitSetting> guess_limit{};
    bool operator==(const PortConfig&) const = default;
};

// A port's slot length and tolerance, in seconds.
struct PortTiming {
    std::uint64_t period;
    std::uint64_t tolerance;
    bool operator==(const PortTiming&) const = default;
};

// A port's pre-shared key as the daemon uses it.
struct Key {
    std::string name;    // as configured, else its position in its list, from 1
    std::string secret;  // the key's bytes
    // Unix seconds: a slot's numbers are published only when the slot starts within these.
    std::optional<std::uint64_t> not_before;
    std::optional<std::uint64_t> not_after;
    bool operator==(const Key&) const = default;

    bool active(std::uint64_t slot_start) const {
        return (!not_before || slot_start >= *not_before) &&
               (!not_after || slot_start <= *not_after);
    }
};

// The netlink log group that audited rules log to, unless the configuration names another.
inline constexpr std::uint16_t default_nflog_group = 7411;

struct Config {
    std::map<std::uint16_t, PortConfig> ports;
    std::optional<PortConfig> global;
    std::optional<bool> leave_policy;                    // absent, false and true are three values
    std::optional<std::uint16_t> nflog_group_setting{};  // as written; see nflog_group()
    std::optional<std::string> metrics_file{};           // where the metrics go; none: nowhere
    bool operator==(const Config&) const = default;

    // The secrets of the port's own keys, else global's, as a list; none when neither has a psk.
    std::optional<std::vector<std::string>> psk(std::uint16_t port) const;
    // The port's own keys, else global's, in list order; none when neither has a psk.
    std::vector<Key> keys(std::uint16_t port) const;
    // As many as keys(port) gives, without copying them.
    std::size_t key_count(std::uint16_t port) const;
    // Reject when the port's own reject, else global's, is true; Drop otherwise.
    Policy policy(std::uint16_t port) const;
    // The port's own value, else global's, else 30 seconds and 10 seconds.
    PortTiming timing(std::uint16_t port) const;
    // The port's own forward, else global's, else false.
    bool forward(std::uint16_t port) const;
    // The port's own audit, else global's, else None.
    Audit audit(std::uint16_t port) const;
    // The port's own allow list, else global's; none when neither has one: everybody may knock.
    std::optional<AllowList> allow(std::uint16_t port) const;
    // The port's own connections, else global's, else 1.
    std::uint32_t connections(std::uint16_t port) const;
    // The port's own exempt list, else global's; none when neither has one.
    std::optional<ExemptList> exempt(std::uint16_t port) const;
    // The port's own guessing budget, else global's, else GuessLimit's defaults; none when the
    // one that counts is off.
    std::optional<GuessLimit> guess_limit(std::uint16_t port) const;
    // The setting, else default_nflog_group.
    std::uint16_t nflog_group() const;
};

// An accepted configuration, and what the operator should hear about it: one line per warning,
// none of which shows a key.
struct LoadedConfig {
    Config config;
    std::vector<std::string> warnings;
};

// A configuration is a few kilobytes; the bound keeps a wrong path from filling the memory.
inline constexpr std::size_t max_config_bytes = std::size_t{1} << 20;

// Reads, maps and validates the configuration file, which must be a regular file (or a symlink
// to one) of at most max_config_bytes, and reads its key files. Fails with ConfigIO when it
// cannot be opened, ConfigParse when it cannot be read or mapped, and ConfigValidation when it
// breaks a rule or a key file fails. A file that is refused may still be worth warnings, about
// the file itself and the settings it names that do not exist (often why it was refused); they
// go to `refused_warnings` when given, to be told before the error.
Result<LoadedConfig> read_config(const std::string& path,
                                 std::vector<std::string>* refused_warnings = nullptr);

}  // namespace halvoran
