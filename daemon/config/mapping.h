// The typed mapping of a configuration file's text onto the configuration records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "daemon/config/config.h"
#include "daemon/core/error.h"

namespace halvoran {

// A mapping key that names no setting. The mapping skips it with its value; the operator is
// told, because a misspelt key silently leaves its setting at the default.
struct UnknownKey {
    std::string path;  // as in the reader's messages, e.g. ports.22.tolernce
    std::size_t line;
    std::size_t column;
    bool operator==(const UnknownKey&) const = default;
};

// A port given twice in `ports`: the later entry replaces the earlier one, keys and all. The
// mapping keeps that YAML reading, and the operator is told.
struct RepeatedPort {
    std::uint16_t port;
    std::size_t replaced_line;  // of the earlier entry's key
    std::size_t kept_line;      // of the later entry's key
    bool operator==(const RepeatedPort&) const = default;
};

// What the mapping passed over without failing, each in document order.
struct MappingNotes {
    std::vector<UnknownKey> unknown_keys;
    std::vector<RepeatedPort> repeated_ports;
};

// Reads the text's one YAML document and maps it onto a Config by the file's layout, or fails
// with the message of the first thing that does not fit, its key path and its position. When
// `notes` is given, what the mapping passed over is added to it.
Expected<Config, YamlError> parse_config(std::string_view text, MappingNotes* notes = nullptr);

}  // namespace halvoran
