#include "common/mac.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>

#include <fmt/format.h>

#include "common/os_error.h"

namespace halvoran {
namespace {

constexpr std::size_t block_size = 136;  // the SHA3-256 rate
constexpr std::size_t digest_size = 32;

// Every OpenSSL failure here can only come from memory exhaustion.
void check(int ok) {
    if (ok != 1) throw std::bad_alloc();
}

MdCtx new_ctx() {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) throw std::bad_alloc();
    return ctx;
}

MdCtx absorbed(const std::array<unsigned char, block_size>& block) {
    MdCtx ctx = new_ctx();
    check(EVP_DigestInit_ex(ctx.get(), EVP_sha3_256(), nullptr));
    check(EVP_DigestUpdate(ctx.get(), block.data(), block.size()));
    return ctx;
}

void finish_from(const MdCtx& state, EVP_MD_CTX* scratch, const void* data, std::size_t size,
                 unsigned char* digest) {
    check(EVP_MD_CTX_copy_ex(scratch, state.get()));
    check(EVP_DigestUpdate(scratch, data, size));
    check(EVP_DigestFinal_ex(scratch, digest, nullptr));
}

[[noreturn]] void clock_failure(const std::string& reason) {
    std::fprintf(stderr, "Unable to calculate epoch time: %s\n", reason.c_str());
    std::exit(1);
}

timespec wall_clock() {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) clock_failure(describe_os_error(errno));
    if (now.tv_sec < 0) clock_failure("the clock reads earlier than 1970-01-01 00:00:00 UTC");
    return now;
}

}  // namespace

SeqMac::SeqMac(std::string_view psk, std::uint16_t port, std::uint64_t period) : period_(period) {
    std::string key;
    key.reserve(3 + psk.size());
    key.push_back(static_cast<char>(port >> 8));
    key.push_back(static_cast<char>(port & 0xff));
    key.push_back('\0');
    key.append(psk);

    std::array<unsigned char, block_size> k0{};
    if (key.size() > block_size) {
        unsigned int length = 0;
        check(EVP_Digest(key.data(), key.size(), k0.data(), &length, EVP_sha3_256(), nullptr));
    } else {
        std::copy(key.begin(), key.end(), k0.begin());
    }

    std::array<unsigned char, block_size> pad;
    for (std::size_t i = 0; i < block_size; ++i) pad[i] = k0[i] ^ 0x36;
    inner_ = absorbed(pad);
    for (std::size_t i = 0; i < block_size; ++i) pad[i] = k0[i] ^ 0x5c;
    outer_ = absorbed(pad);
}

std::uint32_t SeqMac::calc(std::uint64_t time) const {
    const auto slot = fmt::format_int(time / period_);
    // One scratch context per thread keeps calc free of allocations after the first call.
    thread_local MdCtx scratch = new_ctx();

    unsigned char inner_digest[EVP_MAX_MD_SIZE];
    finish_from(inner_, scratch.get(), slot.data(), slot.size(), inner_digest);
    unsigned char mac[EVP_MAX_MD_SIZE];
    finish_from(outer_, scratch.get(), inner_digest, digest_size, mac);

    return std::uint32_t{mac[0]} << 24 | std::uint32_t{mac[1]} << 16 | std::uint32_t{mac[2]} << 8 |
           std::uint32_t{mac[3]};
}

std::uint64_t epoch_now_s() { return static_cast<std::uint64_t>(wall_clock().tv_sec); }

std::uint64_t epoch_now_ms() {
    const timespec now = wall_clock();
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

}  // namespace halvoran
