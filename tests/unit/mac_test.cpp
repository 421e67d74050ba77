#include "common/mac.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace halvoran {
namespace {

struct Vector {
    const char* what;
    std::string psk;
    std::uint16_t port;
    std::uint64_t period;
    std::uint64_t time;
    std::uint32_t seq;
};

// Computed independently with Python: the first four bytes, big-endian, of
// hmac.new(bytes([port >> 8, port & 0xff, 0]) + psk, str(time // period).encode(),
// hashlib.sha3_256).digest().
const std::vector<Vector> vectors = {
    {"slot 0 (M is \"0\")", "secret", 22, 30, 0, 997264872},
    {"last second of slot 0", "secret", 22, 30, 29, 997264872},
    {"last second before a boundary", "secret", 22, 30, 1699999979, 53348992},
    {"first second of a slot", "secret", 22, 30, 1699999980, 1625671001},
    {"inside the same slot", "secret", 22, 30, 1700000000, 1625671001},
    {"last second of the same slot", "secret", 22, 30, 1700000009, 1625671001},
    {"port 8080", "secret", 8080, 30, 1700000000, 321974598},
    {"port 1 (key 00 01 00)", "secret", 1, 30, 1700000000, 2051222350},
    {"port 256 (key 01 00 00)", "secret", 256, 30, 1700000000, 1983888289},
    {"largest time, period 1: 20-digit M", "secret", 22, 1, 18446744073709551615u, 1898703386},
    {"largest time, period 86400", "secret", 22, 86400, 18446744073709551615u, 1835853529},
    {"empty PSK: 3-byte key", "", 22, 30, 1700000000, 1783687435},
    {"133-byte PSK: key of exactly one block", std::string(133, 'k'), 22, 30, 1700000000,
     556047174},
    {"134-byte PSK: key hashed first", std::string(134, 'k'), 22, 30, 1700000000, 4031069888},
    {"non-ASCII UTF-8 PSK", "schlüssel-ключ-鍵", 2222, 5, 1765850000, 834625039},
};

TEST(SeqMacTest, MatchesIndependentComputation) {
    for (const auto& v : vectors) {
        EXPECT_EQ(SeqMac(v.psk, v.port, v.period).calc(v.time), v.seq) << v.what;
    }
}

// The same computation over the slot's digits, ".", and the connection's digits
// (str(time // period) + "." + str(i)); connection 0 is the slot's own number.
TEST(SeqMacTest, ConnectionNumbersMatchIndependentComputation) {
    struct Case {
        std::uint16_t port;
        std::uint64_t period;
        std::uint64_t time;
        std::uint32_t connection;
        std::uint32_t seq;
    };
    const Case cases[] = {
        {22, 30, 1700000000, 0, 1625671001},   {22, 30, 1700000000, 1, 3434523072},
        {22, 30, 1700000000, 7, 1547576817},   {22, 30, 1700000000, 63, 581620198},
        {8080, 30, 1700000000, 3, 2368068630}, {22, 1, 18446744073709551615u, 63, 233578850},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SeqMac("secret", c.port, c.period).calc(c.time, c.connection), c.seq)
            << "port " << c.port << " connection " << c.connection;
    }
}

TEST(SeqMacTest, ChangesExactlyAtSlotBoundaries) {
    const SeqMac mac("secret", 22, 7);
    for (std::uint64_t slot = 100; slot < 110; ++slot) {
        const std::uint32_t first = mac.calc(slot * 7);
        for (std::uint64_t t = slot * 7; t < (slot + 1) * 7; ++t) EXPECT_EQ(mac.calc(t), first);
        EXPECT_NE(mac.calc((slot + 1) * 7), first);
    }
}

TEST(SeqMacTest, RepeatedCallsAndThreadsAgree) {
    const SeqMac mac("secret", 22, 30);
    const std::uint32_t expected = mac.calc(1700000000);
    std::vector<std::thread> threads;
    std::vector<std::uint32_t> seen(4);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 1000; ++n) seen[i] = mac.calc(1700000000);
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto seq : seen) EXPECT_EQ(seq, expected);
}

TEST(EpochTest, ClocksAgreeWithEachOther) {
    const std::uint64_t s = epoch_now_s().value();
    const std::uint64_t ms = epoch_now_ms().value();
    EXPECT_GT(s, 1'700'000'000u);
    EXPECT_LE(s * 1000, ms);
    EXPECT_LT(ms, (s + 2) * 1000);
}

}  // namespace
}  // namespace halvoran
