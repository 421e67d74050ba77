#include "common/fingerprint.h"

#include <string>

#include <gtest/gtest.h>

namespace halvoran {
namespace {

TEST(FingerprintTest, FirstFourBytesOfSha3_256InLowercaseHex) {
    struct Case {
        std::string key;
        const char* fingerprint;
    };
    // Computed with Python's hashlib.sha3_256(key).hexdigest()[:8].
    const Case cases[] = {
        {"", "a7ffc6f8"},
        {"abc", "3a985da7"},  // FIPS 202's example digest starts 3a985da7 4fe225b2
        {"the-secret-key-of-port-22", "b75b4a32"},
        // Longer than SHA3-256's block of 136 bytes, and bytes that are no text.
        {std::string(200, 'k'), "9cb4eb0a"},
        {std::string("a\0b", 3), "b476fd9c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.substr(0, 30));
        EXPECT_EQ(key_fingerprint(c.key), c.fingerprint);
    }
}

}  // namespace
}  // namespace halvoran
