/*
 * Builds HMAC-SHA3-256 from nettle's plain SHA3 contexts and reads the wall clock in seconds or
 * milliseconds. The constructor turns port and key into two contexts that have each absorbed one
 * padded block. calc() finishes copies of them, the inner one over the message and the outer one
 * over the inner digest, and keeps the first 32 bits. Both clock functions go through
 * wall_clock(), which refuses negative times, so their casts to unsigned cannot wrap.
 */
#include "common/mac.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/os_error.h"

namespace halvoran {
namespace {

constexpr std::size_t block_size = SHA3_256_BLOCK_SIZE;  // 136, the SHA3-256 rate
constexpr std::size_t digest_size = SHA3_256_DIGEST_SIZE;

sha3_256_ctx absorbed(const std::array<std::uint8_t, block_size>& block) {
    sha3_256_ctx ctx;
    sha3_256_init(&ctx);
    sha3_256_update(&ctx, block.size(), block.data());
    return ctx;
}

// Finishing consumes a context, so it works on a copy: the keyed states stay for the next slot.
void finish_from(const sha3_256_ctx& state, const void* data, std::size_t size,
                 std::uint8_t* digest) {
    sha3_256_ctx ctx = state;
    sha3_256_update(&ctx, size, static_cast<const std::uint8_t*>(data));
    sha3_256_digest(&ctx, digest_size, digest);
}

Expected<timespec, std::string> wall_clock() {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return "Unable to calculate epoch time: " + describe_os_error(errno);
    }
    if (now.tv_sec < 0) {
        return std::string(
            "Unable to calculate epoch time: the clock reads earlier than 1970-01-01 00:00:00 UTC");
    }
    return now;
}

}  // namespace

// The HMAC key is the port, high byte first, then a zero byte and the PSK: port 8080 makes it
// start with 1f 90 00.
SeqMac::SeqMac(std::string_view psk, std::uint16_t port, std::uint64_t period) : period_(period) {
    std::string key;
    key.reserve(3 + psk.size());
    key.push_back(static_cast<char>(port >> 8));
    key.push_back(static_cast<char>(port & 0xff));
    key.push_back('\0');
    key.append(psk);

    std::array<std::uint8_t, block_size> k0{};
    // HMAC replaces a key longer than one block by its digest, and zeros fill the rest of k0
    // either way. A PSK of 133 bytes still fits beside the 3-byte prefix; one of 134 is hashed.
    if (key.size() > block_size) {
        sha3_256_ctx empty;
        sha3_256_init(&empty);
        finish_from(empty, key.data(), key.size(), k0.data());
    } else {
        std::copy(key.begin(), key.end(), k0.begin());
    }

    std::array<std::uint8_t, block_size> pad;
    for (std::size_t i = 0; i < block_size; ++i) pad[i] = k0[i] ^ 0x36;
    inner_ = absorbed(pad);
    for (std::size_t i = 0; i < block_size; ++i) pad[i] = k0[i] ^ 0x5c;
    outer_ = absorbed(pad);
}

// With period 30, time 95 and connection 2 the message is "3.2", and with connection 0 it is "3";
// times 90 to 119 give the same numbers.
std::uint32_t SeqMac::calc(std::uint64_t time, std::uint32_t connection) const {
    // The digits of the largest 64-bit number, a dot, and those of the largest 32-bit one.
    char message[20 + 1 + 10];
    char* end = std::to_chars(message, message + 20, time / period_).ptr;
    if (connection != 0) {
        *end++ = '.';
        end = std::to_chars(end, message + sizeof message, connection).ptr;
    }

    std::uint8_t inner_digest[digest_size];
    finish_from(inner_, message, static_cast<std::size_t>(end - message), inner_digest);
    std::uint8_t mac[digest_size];
    finish_from(outer_, inner_digest, digest_size, mac);

    // Assembled high byte first, so the number does not depend on the machine's byte order.
    return std::uint32_t{mac[0]} << 24 | std::uint32_t{mac[1]} << 16 | std::uint32_t{mac[2]} << 8 |
           std::uint32_t{mac[3]};
}

Expected<std::uint64_t, std::string> epoch_now_s() {
    const auto now = wall_clock();
    if (!now) return now.error();
    return static_cast<std::uint64_t>(now->tv_sec);
}

Expected<std::uint64_t, std::string> epoch_now_ms() {
    const auto now = wall_clock();
    if (!now) return now.error();
    return static_cast<std::uint64_t>(now->tv_sec) * 1000 +
           static_cast<std::uint64_t>(now->tv_nsec) / 1'000'000;
}

}  // namespace halvoran
