#include "daemon/config/bounds.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/config/validation.h"

namespace halvoran {
namespace {

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

TEST(BoundsTest, NumbersOfAPortsSetsAndOfItsAuditIndex) {
    struct Case {
        PortTiming timing;
        std::uint64_t keys;
        std::uint32_t connections;
        std::uint64_t set_elements;
        std::uint64_t audit_numbers;
    };
    const Case cases[] = {
        // ⌈(30 + 20 + 2) / 30⌉ + 1 = 3 a key and connection; 2 × 120 + 1 = 241 for the hour.
        {{30, 10}, 1, 1, 3, 241},
        {{30, 10}, 10, 2, 60, 4820},
        {{30, 10}, 0, 1, 0, 0},
        // An exact division: (30 + 28 + 2) / 30 = 2.
        {{30, 14}, 1, 1, 3, 241},
        {{28, 0}, 1, 1, 3, 2 * 129 + 1},
        {{2, 10}, 3, 4, 13 * 12, 3601 * 12},
        {{7, 0}, 1, 1, 3, 2 * 515 + 1},
        {{1, 0}, 1, 1, 4, 7201},
        {{86400, 0}, 1, 1, 3, 3},
        {{86400, 86400}, 1, 64, 5 * 64, 3 * 64},
        // What --check once let through: period 1, a day's tolerance, 9,000 keys.
        {{1, 86400}, 9000, 1, std::uint64_t{172804} * 9000, std::uint64_t{7201} * 9000},
        // Beyond 64 bits the count saturates rather than wrapping around to something small.
        {{1, 86400}, max64 / 2, 64, max64, max64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("period {}, tolerance {}, {} keys, {} connections",
                                 c.timing.period, c.timing.tolerance, c.keys, c.connections));
        EXPECT_EQ(port_set_elements(c.timing, c.keys, c.connections), c.set_elements);
        EXPECT_EQ(audit_index_numbers(c.timing, c.keys, c.connections), c.audit_numbers);
    }
}

// One port with `keys` keys and the given settings.
Config one_port(std::uint64_t keys, std::uint64_t period, std::uint64_t tolerance,
                std::uint32_t connections = 1, Audit audit = Audit::None) {
    Config config;
    PortConfig& port = config.ports[22];
    port.psk = Psk(std::vector<std::string>(keys, "k"));
    port.period = period;
    port.tolerance = tolerance;
    port.connections = connections;
    port.audit = audit;
    return config;
}

const std::string what_to_change =
    "raise period, or lower tolerance, the number of keys or connections";

TEST(BoundsTest, APortsSetsAndAllPortsMemoryHaveLimits) {
    struct Case {
        std::string name;
        Config config;
        std::size_t problems;
    };
    // Period 1 without tolerance: 4 numbers a key and connection, so 4,096 keys with 64
    // connections fill a set to the limit, and both sets take 2 × 2^20 × 160 bytes, 320 MiB.
    // Period 1 with tolerance 1000: 2,004 numbers a key, 641,280 bytes of the kernel's for both
    // sets; audited, 7,201 numbers of 12 bytes more. 256 MiB hold 418 keys, or 368 audited ones.
    Config two_ports = one_port(209, 1, 1000);
    two_ports.ports[23] = two_ports.ports[22];
    Config three_ports = two_ports;
    three_ports.ports[24] = one_port(1, 1, 1000).ports[22];
    Config most_ports;
    for (std::uint16_t port = 1; port <= max_ports; ++port) most_ports.ports[port] = {};
    most_ports.global = one_port(1, 30, 10).ports[22];
    Config too_many_ports = most_ports;
    too_many_ports.ports[60000] = {};
    const Case cases[] = {
        {"at the set limit", one_port(4096, 1, 0, 64), 1},
        {"beyond the set limit", one_port(4097, 1, 0, 64), 2},
        {"within memory", one_port(418, 1, 1000), 0},
        {"beyond memory", one_port(419, 1, 1000), 1},
        {"within memory, audited", one_port(368, 1, 1000, 1, Audit::Admitted), 0},
        {"beyond memory, audited", one_port(369, 1, 1000, 1, Audit::All), 1},
        {"within memory, two ports", two_ports, 0},
        {"beyond memory, three ports", three_ports, 1},
        {"the most ports", most_ports, 0},
        {"one port more", too_many_ports, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bound_problems(c.config).size(), c.problems);
    }
}

TEST(BoundsTest, TheMessageNamesThePortWhatItNeedsTheLimitAndWhatToChange) {
    const auto problems = bound_problems(one_port(9000, 1, 86400));
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0],
              "port 22 needs room for 1555236000 numbers in each of its two sets (period 1 s, "
              "tolerance 86400 s, 9000 keys, 1 connection per key and slot), more than the limit "
              "of 1048576: " +
                  what_to_change);
    // 2 × 1,555,236,000 × 160 bytes in the kernel.
    EXPECT_EQ(problems[1],
              "the ports need an estimated 474621 MiB of memory (474621 MiB for their sets in the "
              "kernel, 0 MiB for the audit index in the daemon), more than the limit of 256 MiB; "
              "port 22 needs the most, 474621 MiB: " +
                  what_to_change + ", or audit fewer ports");

    Config config = one_port(300, 1, 1000, 1, Audit::All);
    config.ports[2222] = one_port(100, 1, 1000).ports[22];
    EXPECT_EQ(bound_problems(config),
              std::vector<std::string>{
                  "the ports need an estimated 270 MiB of memory (245 MiB for their sets in the "
                  "kernel, 25 MiB for the audit index in the daemon), more than the limit of 256 "
                  "MiB; port 22 needs the most, 209 MiB: " +
                  what_to_change + ", or audit fewer ports"});
}

// Validation reports the bounds once everything else holds, and only then: a period of 0
// cannot be reckoned with.
TEST(BoundsTest, ValidationRefusesWhatExceedsThem) {
    EXPECT_EQ(render(validate(one_port(9000, 1, 86400))),
              fmt::format("{}\n{}", bound_problems(one_port(9000, 1, 86400))[0],
                          bound_problems(one_port(9000, 1, 86400))[1]));
    EXPECT_EQ(
        render(validate(one_port(9000, 0, 86400))),
        R"(ports[0].period: Validation error: range [{"min": Number(1.0), "max": Number(86400.0), "value": Number(0)}])"
        "\nports.22.period is 0 s: a period lies from 1 to 86400 s");
    EXPECT_TRUE(validate(one_port(1, 1, 86400)).empty());
}

}  // namespace
}  // namespace halvoran
