#include "client/genkey.h"

#include <nettle/base64.h>

#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace halvoran::knock {
namespace {

// The bytes a key stands for; none when it is not standard base64 with padding.
std::optional<std::string> decoded(const std::string& key) {
    base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    std::string bytes(BASE64_DECODE_LENGTH(key.size()), '\0');
    std::size_t length = bytes.size();
    if (!base64_decode_update(&ctx, &length, reinterpret_cast<std::uint8_t*>(bytes.data()),
                              key.size(), key.data()) ||
        !base64_decode_final(&ctx)) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

TEST(GenkeyTest, AKeyIs32RandomBytesInBase64ThatNeedNoQuotingRule) {
    std::set<std::string> keys;
    for (int i = 0; i < 20; ++i) {
        const auto key = generate_key();
        ASSERT_TRUE(key) << key.error().text;
        EXPECT_EQ(key->size(), 44u) << *key;
        // Letters, digits, "+", "/" and the one "=" of padding: nothing that YAML's double
        // quotes decode (backslash, quote), no line end or blank that a key file would lose.
        EXPECT_EQ(key->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789+/"),
                  43u)
            << *key;
        EXPECT_EQ(key->back(), '=');
        const auto bytes = decoded(*key);
        ASSERT_TRUE(bytes) << *key;
        EXPECT_EQ(bytes->size(), 32u);
        keys.insert(*key);
    }
    EXPECT_EQ(keys.size(), 20u) << "keys repeat";
}

}  // namespace
}  // namespace halvoran::knock
