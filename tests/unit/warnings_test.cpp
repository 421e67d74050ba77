#include "daemon/config/warnings.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/config/mapping.h"

namespace halvoran {
namespace {

using Lines = std::vector<std::string>;

TEST(FileWarningsTest, OthersThatCanReadOrWriteAndOwnersOtherThanRoot) {
    struct Case {
        mode_t mode;
        uid_t owner;
        Lines expected;
    };
    const std::string mode_0640 =
        "Config at '/c.yaml' has mode 0640: group or others can read or write its keys (chmod 600)";
    const std::string mode_0602 =
        "Config at '/c.yaml' has mode 0602: group or others can read or write its keys (chmod 600)";
    const std::string owner_1000 =
        "Config at '/c.yaml' is owned by uid 1000, not root: that user can change its keys";
    const Case cases[] = {
        {0600, 0, {}},
        {0400, 0, {}},
        {0711, 0, {}},  // execute bits give nothing away
        {0640, 0, {mode_0640}},
        {0602, 0, {mode_0602}},
        {0600, 1000, {owner_1000}},
        {0640, 1000, {mode_0640, owner_1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(file_warnings("/c.yaml", S_IFREG | c.mode, c.owner), c.expected);
    }
}

// Long enough, and no placeholder.
constexpr const char* good = "a-long-enough-key-0001";

Lines warnings_of(const std::string& yaml) {
    MappingNotes notes;
    const auto config = parse_config(yaml, &notes);
    EXPECT_TRUE(config) << config.error().message;
    if (!config) return {};
    // In the order that read_config tells them.
    Lines warnings = mapping_warnings(notes);
    for (auto& warning : config_warnings(*config)) warnings.push_back(std::move(warning));
    return warnings;
}

TEST(ConfigWarningsTest, EachWarningWithWhereItApplies) {
    struct Case {
        std::string yaml;
        Lines expected;
    };
    const std::string advice = "a long random key (halvoran-knock --genkey)";
    const Case cases[] = {
        {std::string("global: {psk: \"") + good + "\"}\nports: {22: {}, 23: {psk: [\"" + good +
             "\"]}}\n",
         {}},
        // Exactly 16 bytes pass; 15 do not, as a single key or in a list.
        {"ports: {22: {psk: \"16-bytes-exactly\"}}\n", {}},
        {std::string("global: {psk: \"15-bytes-only!!\"}\nports: {22: {psk: [\"") + good +
             "\", \"Sh0rtKey\"]}}\n",
         {"global.psk is shorter than 16 bytes: use " + advice,
          "ports.22.psk[1] is shorter than 16 bytes: use " + advice}},
        // Keys in mappings too, by their place in the list.
        {std::string("ports: {22: {psk: [\"") + good +
             "\", {name: alice, psk: Sh0rtKey}, {psk: change-me-too}]}}\n",
         {"ports.22.psk[1] is shorter than 16 bytes: use " + advice,
          "ports.22.psk[2] is the example's placeholder: replace it with a random key "
          "(halvoran-knock --genkey)"}},
        // The example's placeholders, short or not, also where no port uses them.
        {"global: {psk: \"change-me-shared-key\"}\nports: {22: {psk: [\"change-me\"]}}\n",
         {"global.psk is the example's placeholder: replace it with a random key "
          "(halvoran-knock --genkey)",
          "ports.22.psk[0] is the example's placeholder: replace it with a random key "
          "(halvoran-knock --genkey)"}},
        // An empty key list closes the port, whether it is the port's own or global's.
        {std::string("global: {psk: []}\nports: {22: {psk: []}, 23: {}, 24: {psk: \"") + good +
             "\"}}\n",
         {"ports.22 has an empty key list (psk: []): the port is closed to everybody",
          "ports.23 has an empty key list (psk: []): the port is closed to everybody"}},
        // An empty allow list lets nobody knock, whether it is the port's own or global's; a
        // list of one family is no mistake.
        {std::string("global: {psk: \"") + good +
             "\", allow: []}\nports: {22: {}, 23: {allow: [10.0.0.0/8]}, 24: {allow: []}}\n",
         {"ports.22 has an empty allow list (allow: []): nobody may knock on the port",
          "ports.24 has an empty allow list (allow: []): nobody may knock on the port"}},
        // Exempting every source of a family opens the port to it, whether the list is the
        // port's own or global's; a narrower prefix is no mistake.
        {std::string("global: {psk: \"") + good +
             "\", exempt: [\"::/0\"]}\nports: {22: {}, 23: {exempt: [loopback, 0.0.0.0/0, "
             "\"::/0\"]}, 24: {exempt: [0.0.0.0/1, 128.0.0.0/1]}}\n",
         {"ports.22 exempts ::/0 (exempt): every IPv6 source reaches the port without a knock",
          "ports.23 exempts 0.0.0.0/0 (exempt): every IPv4 source reaches the port without a knock",
          "ports.23 exempts ::/0 (exempt): every IPv6 source reaches the port without a knock"}},
        {std::string("ports: {0: {psk: \"") + good + "\"}}\n",
         {"ports.0: port 0 is reserved and no client connects to it, so the entry protects "
          "nothing"}},
        // A port given twice: the later entry replaces the earlier one, keys and all.
        {std::string("global: {psk: \"") + good +
             "\"}\nports:\n  22: {}\n  80: {}\n  22: {psk: []}\n",
         {"port 22 is given twice in ports (lines 3 and 5): the entry on line 5 replaces the one "
          "on line 3, keys and all",
          "ports.22 has an empty key list (psk: []): the port is closed to everybody"}},
        // A port whose numbers a guesser finds soon: without a budget, or with so many live at
        // once that the budget does not hold a guesser for 30 days.
        {std::string("ports: {22: {psk: \"") + good + "\", guess_limit: off}}\n",
         {"ports.22 has no guessing budget (guess_limit: off): one source sending 100,000 SYNs a "
          "second guesses one of its 2 live numbers in 6 h expected"}},
        {std::string("ports: {22: {psk: [\"") + good + "\", \"" + good +
             "2\"], connections: 64, period: 1, tolerance: 29}}\n",
         {"ports.22: one source guessing at its budget of 30 wrong numbers a minute guesses one of "
          "its 3840 live numbers in 26 days expected: fewer keys, connections or a shorter "
          "tolerance "
          "(fewer live numbers), or a smaller budget (guess_limit.guesses) make that longer"}},
        {std::string("ports: {22: {psk: \"") + good + "\", guess_limit: {guesses: 1000}}}\n", {}},
        {std::string("ports: {22: {psk: \"") + good + "\", tolernce: 5}}\nleave_polcy: true\n",
         {"ports.22.tolernce at line 1 column 45 names no setting and is ignored",
          "leave_polcy at line 2 column 1 names no setting and is ignored"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        const Lines warnings = warnings_of(c.yaml);
        EXPECT_EQ(warnings, c.expected);
        for (const auto& warning : warnings) {
            for (const char* key : {"15-bytes-only!!", "Sh0rtKey", "change-me-shared-key", good}) {
                EXPECT_EQ(warning.find(key), std::string::npos) << warning;
            }
        }
    }
}

TEST(ConfigWarningsTest, EveryKeyOfTheExampleIsAPlaceholder) {
    const auto loaded = read_config(HALVORAN_SOURCE_DIR "/examples/config.yaml");
    ASSERT_TRUE(loaded) << loaded.error().text();
    Lines placeholders;
    for (const auto& warning : loaded->warnings) {
        if (warning.find("placeholder") != std::string::npos) placeholders.push_back(warning);
    }
    const std::string replace =
        " is the example's placeholder: replace it with a random key "
        "(halvoran-knock --genkey)";
    EXPECT_EQ(placeholders, (Lines{"global.psk" + replace, "ports.443.psk" + replace,
                                   "ports.2222.psk[0]" + replace, "ports.2222.psk[1]" + replace}));
}

}  // namespace
}  // namespace halvoran
