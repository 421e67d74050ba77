// New pre-shared keys, so that nobody has to invent one.
#pragma once

#include <string>

#include "common/expected.h"

namespace halvoran::knock {

struct RandomError {
    std::string text;
};

// 32 bytes from the kernel's random generator (256 bits, as much as the MAC's key can use), in
// base64: 44 characters that stand as they are in a key file and in a double-quoted YAML
// string, which decodes no escape in them.
Expected<std::string, RandomError> generate_key();

}  // namespace halvoran::knock
