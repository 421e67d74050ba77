/*
 * Works out the settings that apply to a port by looking in the port's own entry, then in the
 * global one, then falling back to a built-in default or to none. The getters share one lookup,
 * which takes the setting as a pointer to a member of PortConfig, so the order of precedence is
 * decided in a single place. Key getters also smooth over the two forms a psk can have, a single
 * string or a list.
 */
#include "daemon/config/config.h"

namespace halvoran {
namespace {

constexpr std::uint64_t default_period = 30;
constexpr std::uint64_t default_tolerance = 10;

// Names an optional member of PortConfig without an object, which lets one lookup serve settings
// of different types.
template <typename T>
using Field = std::optional<T> PortConfig::*;

// The port's own field when present, else global's; null when neither has it.
template <typename T>
const T* effective(const Config& config, std::uint16_t port, Field<T> field) {
    // Presence counts, not the value: a port's own `false` wins over a global `true`. A field is
    // taken whole, so a port's own list replaces the global one and is not merged with it. A port
    // without an entry gets the global settings. The pointer returned leads into `config` and
    // lasts no longer than the field it points to.
    if (const auto entry = config.ports.find(port); entry != config.ports.end()) {
        if (const auto& own = entry->second.*field) return &*own;
    }
    if (config.global) {
        if (const auto& global = (*config.global).*field) return &*global;
    }
    return nullptr;
}

template <typename T>
T effective_or(const Config& config, std::uint16_t port, Field<T> field, T otherwise) {
    const T* value = effective(config, port, field);
    return value ? *value : otherwise;
}

}  // namespace

// The result has the list form even for one secret or none, and its entries take their names from
// their positions.
Psk::Psk(const std::vector<std::string>& list) {
    std::vector<KeyEntry> entries;
    entries.reserve(list.size());
    for (const auto& secret : list) entries.push_back({std::nullopt, secret, {}, {}, {}});
    keys = std::move(entries);
}

// An empty list comes back as an empty vector, which differs from none, the answer when no psk is
// set.
std::optional<std::vector<std::string>> Config::psk(std::uint16_t port) const {
    const Psk* psk = effective(*this, port, &PortConfig::psk);
    if (!psk) return std::nullopt;
    if (const auto* single = std::get_if<std::string>(&psk->keys)) {
        return std::vector<std::string>{*single};
    }
    std::vector<std::string> secrets;
    for (const KeyEntry& entry : std::get<std::vector<KeyEntry>>(psk->keys)) {
        secrets.push_back(entry.secret);
    }
    return secrets;
}

std::vector<Key> Config::keys(std::uint16_t port) const {
    const Psk* psk = effective(*this, port, &PortConfig::psk);
    if (!psk) return {};
    if (const auto* single = std::get_if<std::string>(&psk->keys)) {
        return {{"1", *single, std::nullopt, std::nullopt}};
    }
    std::vector<Key> keys;
    for (const KeyEntry& entry : std::get<std::vector<KeyEntry>>(psk->keys)) {
        // The position is taken before the entry is added and counts named entries too: a list of
        // "a" and an unnamed key gives "a" and "2". The dates are passed on unchecked; Key::active
        // applies them to a slot.
        keys.push_back({entry.name.value_or(std::to_string(keys.size() + 1)), entry.secret,
                        entry.not_before, entry.not_after});
    }
    return keys;
}

std::size_t Config::key_count(std::uint16_t port) const {
    const Psk* psk = effective(*this, port, &PortConfig::psk);
    if (!psk) return 0;
    if (const auto* list = std::get_if<std::vector<KeyEntry>>(&psk->keys)) return list->size();
    return 1;
}

Policy Config::policy(std::uint16_t port) const {
    return effective_or(*this, port, &PortConfig::reject, false) ? Policy::Reject : Policy::Drop;
}

PortTiming Config::timing(std::uint16_t port) const {
    return {effective_or(*this, port, &PortConfig::period, default_period),
            effective_or(*this, port, &PortConfig::tolerance, default_tolerance)};
}

bool Config::forward(std::uint16_t port) const {
    return effective_or(*this, port, &PortConfig::forward, false);
}

Audit Config::audit(std::uint16_t port) const {
    return effective_or(*this, port, &PortConfig::audit, Audit::None);
}

// A list that is present but empty comes back as a value, not as none: the first admits nobody,
// the second everybody.
std::optional<AllowList> Config::allow(std::uint16_t port) const {
    const AllowList* allow = effective(*this, port, &PortConfig::allow);
    return allow ? std::optional(*allow) : std::nullopt;
}

std::uint32_t Config::connections(std::uint16_t port) const {
    return effective_or(*this, port, &PortConfig::connections, std::uint32_t{1});
}

std::optional<ExemptList> Config::exempt(std::uint16_t port) const {
    const ExemptList* exempt = effective(*this, port, &PortConfig::exempt);
    return exempt ? std::optional(*exempt) : std::nullopt;
}

std::optional<GuessLimit> Config::guess_limit(std::uint16_t port) const {
    const GuessLimitSetting* setting = effective(*this, port, &PortConfig::guess_limit);
    // Two kinds of absence meet here: no setting at all gives the default budget, while a setting
    // whose limit is empty means off and gives none. A port's own off therefore overrides a global
    // budget.
    return setting ? setting->limit : GuessLimit{};
}

std::uint16_t Config::nflog_group() const {
    return nflog_group_setting.value_or(default_nflog_group);
}

}  // namespace halvoran
