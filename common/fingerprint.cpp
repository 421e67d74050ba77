#include "common/fingerprint.h"

#include <nettle/sha3.h>

#include <cstdint>

namespace halvoran {

std::string key_fingerprint(std::string_view key) {
    sha3_256_ctx ctx;
    sha3_256_init(&ctx);
    sha3_256_update(&ctx, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
    std::uint8_t digest[4];
    // nettle hands out a prefix of the digest when asked for fewer bytes.
    sha3_256_digest(&ctx, sizeof digest, digest);
    constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : digest) {
        text.push_back(hex[byte >> 4]);
        text.push_back(hex[byte & 0xf]);
    }
    return text;
}

}  // namespace halvoran
