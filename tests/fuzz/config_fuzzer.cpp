// libFuzzer target for the configuration reader: any text is mapped and, when it maps,
// validated, asked for every port's settings and checked for warnings. Besides crashes and hangs it
// traps on broken promises: reading is deterministic, a configuration that passes validation
// gives every port keys with names of their own and settings in range, and allowed prefixes are
// kept in canonical form, and no message or warning shows a control character of the text, only
// its own line breaks. Key files are never read: mapping and validation only name them.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config/address_prefix.h"
#include "daemon/config/mapping.h"
#include "daemon/config/validation.h"
#include "daemon/config/warnings.h"
#include "daemon/core/printable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace halvoran;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    MappingNotes notes;
    const auto config = parse_config(text, &notes);
    const auto again = parse_config(text);
    const auto escaped = [](const std::vector<std::string>& warnings) {
        for (const auto& warning : warnings) {
            if (printable(warning) != warning) __builtin_trap();
        }
    };
    escaped(mapping_warnings(notes));  // what a refused file is told, too
    if (config.has_value() != again.has_value()) __builtin_trap();
    if (!config) {
        const std::string& message = config.error().message;
        if (message.empty() || message != again.error().message ||
            printable_lines(message) != message) {
            __builtin_trap();
        }
        return 0;
    }
    if (!(*config == *again)) __builtin_trap();

    const Report report = validate(*config);
    const std::string rendered = render(report);
    if (rendered.empty() != report.empty() || printable_lines(rendered) != rendered) {
        __builtin_trap();
    }
    if (!report.empty()) return 0;
    for (const auto& [port, entry] : config->ports) {
        const PortTiming timing = config->timing(port);
        const std::uint32_t connections = config->connections(port);
        if (!config->psk(port) || timing.period < 1 || timing.period > 86400 ||
            timing.tolerance > 86400 || connections < 1 || connections > 64) {
            __builtin_trap();
        }
        // Every key has a name of its own and dates that leave it some time; its secret is the
        // one that psk() gives.
        const std::vector<Key> keys = config->keys(port);
        const std::vector<std::string> secrets = *config->psk(port);
        if (keys.size() != secrets.size()) __builtin_trap();
        std::set<std::string> names;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const Key& key = keys[i];
            if (!names.insert(key.name).second || key.secret != secrets[i] ||
                (key.not_before && key.not_after && *key.not_before > *key.not_after)) {
                __builtin_trap();
            }
        }
        (void)config->policy(port);
        (void)config->audit(port);
        // Every allowed prefix is canonical: its text reads back as itself, in its family.
        if (const auto allow = config->allow(port)) {
            for (const bool ipv6 : {false, true}) {
                for (const auto& prefix : ipv6 ? allow->ipv6 : allow->ipv4) {
                    const auto again = parse_prefix(prefix_text(prefix, ipv6));
                    if (!again || again->ipv6 != ipv6 || !(again->prefix == prefix)) {
                        __builtin_trap();
                    }
                }
            }
        }
    }
    escaped(config_warnings(*config));
    return 0;
}
