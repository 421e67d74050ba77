/*
 * Fills a buffer from getrandom and encodes it as base64 text.
 */
#include "client/genkey.h"

#include <nettle/base64.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "common/os_error.h"

namespace halvoran::knock {

Expected<std::string, RandomError> generate_key() {
    std::uint8_t bytes[32];
    // getrandom may return fewer bytes than asked or be interrupted by a signal; the loop resumes
    // at `filled`.
    for (std::size_t filled = 0; filled < sizeof bytes;) {
        const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return RandomError{"getrandom: " + describe_os_error(errno)};
        }
        filled += static_cast<std::size_t>(n);
    }
    // base64_encode_raw writes no terminator, so the string has exactly the encoded length: 32
    // bytes make 44 characters.
    std::string key(BASE64_ENCODE_RAW_LENGTH(sizeof bytes), '\0');
    base64_encode_raw(key.data(), sizeof bytes, bytes);
    return key;
}

}  // namespace halvoran::knock
