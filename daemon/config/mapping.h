// The typed mapping of a configuration file's text onto the configuration records.
#pragma once

#include <string_view>

#include "common/expected.h"
#include "daemon/config/config.h"
#include "daemon/error.h"

namespace halvoran {

// Reads the text's one YAML document and maps it onto a Config by the file's layout, or fails
// with the message of the first thing that does not fit, its key path and its position.
Expected<Config, YamlError> parse_config(std::string_view text);

}  // namespace halvoran
