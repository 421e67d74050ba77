/*
 * Checks how YAML text becomes a Config and how the per-port getters resolve settings from it.
 * Nearly all the tests go through parsed(), then ask a getter for a port's value: the port's own
 * setting wins, then the global one, then a built-in default. Ports missing from the map resolve
 * as if they had set nothing. The last test covers equality, which compares what was written
 * rather than what it resolves to, and the independence of copies. The tests share no state, so
 * they can run in any order.
 */
#include "daemon/config/config.h"

#include <gtest/gtest.h>

#include "daemon/config/mapping.h"

namespace halvoran {
namespace {

// Parses the YAML and fails the calling test if that doesn't work. The check is an EXPECT because
// gtest's ASSERT macros need a function that returns void. After a failure the caller therefore
// goes on with a default Config, and its later expectations may fail too; the first message is the
// one to read.
Config parsed(const std::string& yaml) {
    auto config = parse_config(yaml);
    // The streamed message is evaluated only when the check fails, so error() is not touched on a
    // successful result.
    EXPECT_TRUE(config) << config.error().message;
    return config ? *config : Config{};
}

using Keys = std::optional<std::vector<std::string>>;

TEST(ConfigTest, KeysComeFromThePortThenGlobal) {
    const Config config = parsed(
        "global: {psk: g}\nports: {22: {}, 23: {psk: own}, 24: {psk: [a, b]}, 25: {psk: []}}\n");
    EXPECT_EQ(config.psk(22), Keys({"g"}));
    EXPECT_EQ(config.psk(23), Keys({"own"}));
    EXPECT_EQ(config.psk(24), Keys({"a", "b"}));
    // The explicit empty vector makes an optional that holds a value. That keeps "a list with no
    // keys" apart from std::nullopt, the result below when neither the port nor global sets psk.
    EXPECT_EQ(config.psk(25), Keys(std::vector<std::string>{}));  // no fallback to global
    EXPECT_EQ(config.psk(9999), Keys({"g"}));                     // not in ports

    const Config without_global = parsed("ports: {22: {}}\n");
    EXPECT_EQ(without_global.psk(22), std::nullopt);
    EXPECT_EQ(without_global.psk(9999), std::nullopt);
}

TEST(ConfigTest, KeysAreNamedByTheirNameElseTheirPosition) {
    const Config config = parsed(
        "global: {psk: g}\nports:\n  22: {}\n  23: {psk: [a, b]}\n  24:\n    psk:\n"
        "      - a\n      - {name: alice, psk: b, not_before: 2027-01-31}\n"
        "      - {psk: c, not_after: 2027-01-31}\n  25: {psk: []}\n");
    // not_before counts from the first second of its day, and not_after lasts through the final
    // one: 1801353600 + 86399 is 23:59:59 UTC on the same date.
    const std::uint64_t day = 1801353600;  // 2027-01-31 in UTC
    EXPECT_EQ(config.keys(22), (std::vector<Key>{{"1", "g", {}, {}}}));
    EXPECT_EQ(config.keys(23), (std::vector<Key>{{"1", "a", {}, {}}, {"2", "b", {}, {}}}));
    // Positions start at 1 and count named entries as well: alice takes the second place, so the
    // key after it is "3", not "2".
    EXPECT_EQ(config.keys(24),
              (std::vector<Key>{
                  {"1", "a", {}, {}}, {"alice", "b", day, {}}, {"3", "c", {}, day + 86399}}));
    EXPECT_EQ(config.keys(25), std::vector<Key>{});
    EXPECT_EQ(config.keys(9999), (std::vector<Key>{{"1", "g", {}, {}}}));
    // Unlike psk(), keys() does not tell "no key set" from "empty list": both give an empty
    // vector.
    EXPECT_EQ(parsed("ports: {22: {}}\n").keys(22), std::vector<Key>{});
    // psk() gives the same keys' secrets.
    EXPECT_EQ(config.psk(24), Keys({"a", "b", "c"}));
}

TEST(ConfigTest, AKeyIsActiveFromNotBeforeUntilNotAfterInclusive) {
    const Key key{"k", "s", 100, 200};
    EXPECT_FALSE(key.active(99));
    EXPECT_TRUE(key.active(100));
    EXPECT_TRUE(key.active(200));
    EXPECT_FALSE(key.active(201));
    // A missing bound leaves that side open, so a key with neither is active even at 0.
    EXPECT_TRUE((Key{"k", "s", {}, {}}).active(0));
    EXPECT_TRUE((Key{"k", "s", 100, {}}).active(UINT64_MAX));
    EXPECT_TRUE((Key{"k", "s", {}, 200}).active(0));
}

TEST(ConfigTest, PolicyComesFromThePortThenGlobalThenDrop) {
    const Config config = parsed("global: {reject: true}\nports: {22: {reject: false}, 23: {}}\n");
    // An explicit false must beat global's true, so a port has to remember whether reject was
    // written at all, not just its value.
    EXPECT_EQ(config.policy(22), Policy::Drop);
    EXPECT_EQ(config.policy(23), Policy::Reject);
    EXPECT_EQ(config.policy(9999), Policy::Reject);
    EXPECT_EQ(parsed("ports: {22: {}}\n").policy(22), Policy::Drop);
    EXPECT_EQ(parsed("ports: {}\n").policy(9999), Policy::Drop);
}

TEST(ConfigTest, ForwardComesFromThePortThenGlobalThenFalse) {
    const Config config =
        parsed("global: {forward: true}\nports: {22: {forward: false}, 23: {}}\n");
    EXPECT_FALSE(config.forward(22));
    EXPECT_TRUE(config.forward(23));
    EXPECT_FALSE(parsed("ports: {22: {}}\n").forward(22));
}

TEST(ConfigTest, AuditComesFromThePortThenGlobalThenNone) {
    struct Case {
        std::string yaml;
        std::uint16_t port;
        Audit audit;
    };
    // A null value (~) counts as unset and falls through to global, whereas "none" is a value of
    // its own and stops there.
    const Case cases[] = {
        {"ports: {22: {}}\n", 22, Audit::None},
        {"ports: {22: {audit: admitted}}\n", 22, Audit::Admitted},
        {"global: {audit: all}\nports: {22: {}}\n", 22, Audit::All},
        {"global: {audit: all}\nports: {22: {audit: none}}\n", 22, Audit::None},
        {"global: {audit: admitted}\nports: {22: {audit: ~}}\n", 22, Audit::Admitted},
        {"global: {audit: admitted}\nports: {}\n", 9999, Audit::Admitted},  // not in ports
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        EXPECT_EQ(parsed(c.yaml).audit(c.port), c.audit);
    }
}

TEST(ConfigTest, AllowComesFromThePortThenGlobalThenEverybody) {
    // The first list holds IPv4 prefixes, the second IPv6. An address written without a length
    // gets the full one, 32 or 128.
    const AllowList ten{{{"10.0.0.0", 8}}, {}};
    const AllowList loopback{{{"127.0.0.1", 32}}, {{"::1", 128}}};
    struct Case {
        std::string yaml;
        std::uint16_t port;
        std::optional<AllowList> allow;
    };
    // std::nullopt and an empty AllowList are opposites: the first admits everybody, the second
    // nobody.
    const Case cases[] = {
        {"ports: {22: {}}\n", 22, std::nullopt},  // everybody
        {"ports: {22: {allow: [10.0.0.0/8]}}\n", 22, ten},
        {"global: {allow: [127.0.0.1, \"::1\"]}\nports: {22: {}}\n", 22, loopback},
        // The port's own list replaces global's, also an empty one: nobody.
        {"global: {allow: [127.0.0.1]}\nports: {22: {allow: [10.0.0.0/8]}}\n", 22, ten},
        {"global: {allow: [127.0.0.1]}\nports: {22: {allow: []}}\n", 22, AllowList{}},
        {"global: {allow: [10.0.0.0/8]}\nports: {22: {allow: ~}}\n", 22, ten},
        {"global: {allow: [10.0.0.0/8]}\nports: {}\n", 9999, ten},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        EXPECT_EQ(parsed(c.yaml).allow(c.port), c.allow);
    }
}

TEST(ConfigTest, ConnectionsComeFromThePortThenGlobalThenOne) {
    const Config config =
        parsed("global: {connections: 4}\nports: {22: {connections: 2}, 23: {}}\n");
    EXPECT_EQ(config.connections(22), 2u);
    EXPECT_EQ(config.connections(23), 4u);
    EXPECT_EQ(config.connections(9999), 4u);
    EXPECT_EQ(parsed("ports: {22: {}}\n").connections(22), 1u);
}

TEST(ConfigTest, ExemptComesFromThePortThenGlobalThenNone) {
    // The flag stands for the word "loopback" in the list; address prefixes go into the nested
    // AllowList.
    const ExemptList loopback{true, {}};
    const ExemptList ten{false, {{{"10.0.0.0", 8}}, {}}};
    struct Case {
        std::string yaml;
        std::uint16_t port;
        std::optional<ExemptList> exempt;
    };
    const Case cases[] = {
        {"ports: {22: {}}\n", 22, std::nullopt},
        {"ports: {22: {exempt: [loopback]}}\n", 22, loopback},
        {"global: {exempt: [loopback]}\nports: {22: {}}\n", 22, loopback},
        // The port's own list replaces global's, also an empty one: every SYN needs a knock.
        {"global: {exempt: [loopback]}\nports: {22: {exempt: [10.0.0.0/8]}}\n", 22, ten},
        {"global: {exempt: [loopback]}\nports: {22: {exempt: []}}\n", 22, ExemptList{}},
        {"global: {exempt: [10.0.0.0/8]}\nports: {}\n", 9999, ten},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        EXPECT_EQ(parsed(c.yaml).exempt(c.port), c.exempt);
    }
}

TEST(ConfigTest, NflogGroupIsTheSettingElse7411) {
    EXPECT_EQ(parsed("ports: {}\n").nflog_group(), 7411);
    // 0 is a real group number here and must not be taken for "unset", which would give 7411.
    EXPECT_EQ(parsed("ports: {}\nnflog_group: 0\n").nflog_group(), 0);
    EXPECT_EQ(parsed("ports: {}\nnflog_group: 65535\n").nflog_group(), 65535);
}

TEST(ConfigTest, EachTimingSettingIsResolvedOnItsOwn) {
    const Config config =
        parsed("global: {period: 60}\nports: {22: {}, 23: {period: 5, tolerance: 0}}\n");
    // Port 22 mixes its sources: the period of 60 is global's, the tolerance of 10 is the default.
    // Port 23 shows that a tolerance of 0 is kept and not replaced by the default.
    EXPECT_EQ(config.timing(22), (PortTiming{60, 10}));
    EXPECT_EQ(config.timing(23), (PortTiming{5, 0}));
    EXPECT_EQ(config.timing(9999), (PortTiming{60, 10}));
    EXPECT_EQ(parsed("ports: {22: {}}\n").timing(22), (PortTiming{30, 10}));
    EXPECT_EQ(parsed("global: {tolerance: 3}\nports: {}\n").timing(1), (PortTiming{30, 3}));
}

TEST(ConfigTest, EqualityIsByValue) {
    const std::string yaml =
        "global: {psk: g}\nports: {22: {psk: k}, 23: {}}\nleave_policy: true\n";
    EXPECT_EQ(parsed(yaml), parsed(yaml));
    // The order written plays no part.
    EXPECT_EQ(parsed("ports: {23: {}, 22: {psk: k}}\n"), parsed("ports: {22: {psk: k}, 23: {}}\n"));
    // A single key never equals a one-element list of it.
    EXPECT_NE(parsed("ports: {22: {psk: k}}\n"), parsed("ports: {22: {psk: [k]}}\n"));
    // Absent, false and true are three values.
    EXPECT_NE(parsed("ports: {}\n"), parsed("ports: {}\nleave_policy: false\n"));
    // Both sides resolve to Policy::Drop, yet they differ, because equality looks at what is set
    // and not at the getters' results.
    EXPECT_NE(parsed("ports: {22: {}}\n"), parsed("ports: {22: {reject: false}}\n"));
    EXPECT_NE(parsed("ports: {}\n"), parsed("ports: {}\nglobal: {}\n"));
    // Every setting counts, so that a reload that changes one applies it.
    for (const char* changed :
         {"ports: {22: {audit: admitted}}\n", "ports: {22: {allow: []}}\n",
          "ports: {22: {allow: [10.0.0.0/8]}}\n", "ports: {22: {}}\nglobal: {audit: none}\n",
          "ports: {22: {}}\nglobal: {allow: [\"::1\"]}\n", "ports: {22: {}}\nnflog_group: 7411\n",
          "ports: {22: {}}\nmetrics_file: /m\n", "ports: {22: {connections: 1}}\n",
          "ports: {22: {exempt: []}}\n", "ports: {22: {exempt: [loopback]}}\n"}) {
        // Some of these spell out the default, such as connections: 1 or nflog_group: 7411, and
        // must still compare unequal to leaving it out.
        EXPECT_NE(parsed("ports: {22: {}}\n"), parsed(changed)) << changed;
    }
    EXPECT_NE(parsed("ports: {22: {allow: [10.0.0.0/8]}}\n"),
              parsed("ports: {22: {allow: [10.0.0.0/9]}}\n"));
    EXPECT_NE(parsed("ports: {22: {audit: admitted}}\n"), parsed("ports: {22: {audit: all}}\n"));
    // The same addresses written differently are the same list.
    EXPECT_EQ(parsed("ports: {22: {allow: [\"2001:DB8:0::0/32\", 192.0.2.7/32]}}\n"),
              parsed("ports: {22: {allow: [192.0.2.7, \"2001:db8::/32\"]}}\n"));
    // A key's name, its dates and its file are part of it; so is the secret read from a file.
    const std::string named = "ports: {22: {psk: [{name: a, psk: k}]}}\n";
    for (const char* changed :
         {"ports: {22: {psk: [k]}}\n", "ports: {22: {psk: [{name: b, psk: k}]}}\n",
          "ports: {22: {psk: [{name: a, psk: k, not_before: 2027-01-31}]}}\n",
          "ports: {22: {psk: [{name: a, psk: k, not_after: 2027-01-31}]}}\n"}) {
        EXPECT_NE(parsed(named), parsed(changed)) << changed;
    }
    Config from_file = parsed("ports: {22: {psk: [{psk_file: /k}]}}\n");
    const Config before = from_file;
    // Only a psk written as a list holds KeyEntry items; for a single key std::get would throw.
    // Setting the secret by hand imitates a file's content changing while its path stays /k.
    std::get<std::vector<KeyEntry>>(from_file.ports.at(22).psk->keys)[0].secret = "read";
    EXPECT_NE(from_file, before);
    EXPECT_NE(parsed("ports: {22: {psk: [{psk_file: /k}]}}\n"),
              parsed("ports: {22: {psk: [{psk_file: /l}]}}\n"));
    // Copies are deep.
    Config copy = parsed(yaml);
    const Config original = copy;
    // Here psk is a single key, so the variant holds a string. If the copies shared their ports or
    // keys, this write would show up in original as well.
    std::get<std::string>(copy.ports.at(22).psk->keys) = "changed";
    EXPECT_NE(copy, original);
    // Comparing with a fresh parse proves that original kept its value, which the inequality above
    // does not show by itself.
    EXPECT_EQ(original, parsed(yaml));
}

}  // namespace
}  // namespace halvoran
