// calc against a one-shot HMAC that derives the key block on every call.
#include <benchmark/benchmark.h>
#include <nettle/hmac.h>
#include <nettle/sha3.h>

#include <string>

#include "common/mac.h"

namespace {

constexpr std::uint64_t start_time = 1'700'000'000;

void precomputed_calc(benchmark::State& state) {
    // Built outside the loop, so the timing covers calc alone and no key setup.
    const halvoran::SeqMac mac("a pre-shared key of ordinary length", 22, 30);
    std::uint64_t time = start_time;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mac.calc(time));
        time += 30;
    }
}
BENCHMARK(precomputed_calc);

void one_shot_hmac(benchmark::State& state) {
    // The explicit length 3 keeps the zero bytes, since a plain C string would end at the first;
    // \x16 is 22, as passed to SeqMac above.
    const std::string key = std::string("\0\x16\0", 3) + "a pre-shared key of ordinary length";
    std::uint64_t time = start_time;
    for (auto _ : state) {
        // 1,700,000,000 / 30 gives "56666666", and each step of 30 seconds raises it by one, so no
        // iteration repeats a message.
        const std::string slot = std::to_string(time / 30);
        // Nettle's HMAC macros access these three members by name.
        struct {
            sha3_256_ctx outer, inner, state;
        } hmac;
        // Inside the loop, so each iteration pays for both padded key blocks again.
        HMAC_SET_KEY(&hmac, &nettle_sha3_256, key.size(),
                     reinterpret_cast<const std::uint8_t*>(key.data()));
        sha3_256_update(&hmac.state, slot.size(),
                        reinterpret_cast<const std::uint8_t*>(slot.data()));
        std::uint8_t mac[SHA3_256_DIGEST_SIZE];
        HMAC_DIGEST(&hmac, &nettle_sha3_256, sizeof mac, mac);
        benchmark::DoNotOptimize(mac);
        time += 30;
    }
}
BENCHMARK(one_shot_hmac);

}  // namespace

BENCHMARK_MAIN();
