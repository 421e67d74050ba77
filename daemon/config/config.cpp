#include "daemon/config/config.h"

namespace halvoran {
namespace {

constexpr std::uint64_t default_period = 30;
constexpr std::uint64_t default_tolerance = 10;

template <typename T>
using Field = std::optional<T> PortConfig::*;

// The port's own field when present, else global's.
template <typename T>
std::optional<T> effective(const Config& config, std::uint16_t port, Field<T> field) {
    if (const auto entry = config.ports.find(port); entry != config.ports.end()) {
        if (entry->second.*field) return entry->second.*field;
    }
    if (config.global) return (*config.global).*field;
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> Config::psk(std::uint16_t port) const {
    const auto psk = effective(*this, port, &PortConfig::psk);
    if (!psk) return std::nullopt;
    if (const auto* single = std::get_if<std::string>(&psk->keys)) {
        return std::vector<std::string>{*single};
    }
    return std::get<std::vector<std::string>>(psk->keys);
}

std::vector<Key> Config::keys(std::uint16_t port) const {
    std::vector<Key> keys;
    for (std::string& secret : psk(port).value_or(std::vector<std::string>{})) {
        keys.push_back({std::to_string(keys.size() + 1), std::move(secret), {}, {}});
    }
    return keys;
}

Policy Config::policy(std::uint16_t port) const {
    return effective(*this, port, &PortConfig::reject).value_or(false) ? Policy::Reject
                                                                       : Policy::Drop;
}

PortTiming Config::timing(std::uint16_t port) const {
    return {effective(*this, port, &PortConfig::period).value_or(default_period),
            effective(*this, port, &PortConfig::tolerance).value_or(default_tolerance)};
}

bool Config::forward(std::uint16_t port) const {
    return effective(*this, port, &PortConfig::forward).value_or(false);
}

Audit Config::audit(std::uint16_t port) const {
    return effective(*this, port, &PortConfig::audit).value_or(Audit::None);
}

std::optional<AllowList> Config::allow(std::uint16_t port) const {
    return effective(*this, port, &PortConfig::allow);
}

std::uint32_t Config::connections(std::uint16_t port) const {
    return effective(*this, port, &PortConfig::connections).value_or(1);
}

std::optional<ExemptList> Config::exempt(std::uint16_t port) const {
    return effective(*this, port, &PortConfig::exempt);
}

std::uint16_t Config::nflog_group() const {
    return nflog_group_setting.value_or(default_nflog_group);
}

}  // namespace halvoran
