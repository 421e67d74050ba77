// The typed mapping of a configuration file's text onto the configuration records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "daemon/config/config.h"
#include "daemon/error.h"

namespace halvoran {

// A mapping key that names no setting. The mapping skips it with its value; the operator is
// told, because a misspelt key silently leaves its setting at the default.
struct UnknownKey {
    std::string path;  // as in the reader's messages, e.g. ports.22.tolernce
    std::size_t line;
    std::size_t column;
    bool operator==(const UnknownKey&) const = default;
};

// Reads the text's one YAML document and maps it onto a Config by the file's layout, or fails
// with the message of the first thing that does not fit, its key path and its position. When
// `unknown_keys` is given, the keys that name no setting are added to it in document order.
Expected<Config, YamlError> parse_config(std::string_view text,
                                         std::vector<UnknownKey>* unknown_keys = nullptr);

}  // namespace halvoran
