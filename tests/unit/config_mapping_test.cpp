/*
 * Feeds YAML texts to parse_config and compares the outcome with the exact error message or with a
 * whole Config. Tables pair a text with what it must give, and small helpers build the recurring
 * messages, deep or growing documents and expected port settings. The first test covers refused
 * texts, the second accepted ones. Two more pass a MappingNotes and check what is noted about a
 * text that still parses: keys that name no setting, and ports given twice. Only the reading is
 * tested, so a period or a number of connections that validation would refuse is accepted here,
 * and a key's file is not opened.
 */
#include "daemon/config/mapping.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvoran {
namespace {

// error is the complete message, including the second line that some errors have after a line
// break, since the test compares for equality.
struct ErrorCase {
    std::string yaml;
    std::string error;
};

// The plain words after the reader's message.
std::string psk_form(const std::string& where) {
    // The reader's own message stops at the record, such as ports.22. This second line names the
    // field itself, so callers pass the longer path, such as ports.22.psk.
    return where +
           " must be a key in quotes, or a list of keys, each a key in quotes or a mapping with "
           "psk or psk_file";
}
// port is passed apart from the path because the suggested entry repeats the key as the document
// spells it: for 0x16 the text ends in `0x16: {}` and not in `22: {}`.
std::string nothing_under(const std::string& where, const std::string& port) {
    return where +
           " has nothing under it: write its settings below it, indented (such as `psk: "
           "\"...\"`), or `" +
           port + ": {}` to take everything from global";
}

// One bracket pair is one level of lists: nested(2) is `[[]]`. The text stays well-formed at any
// depth, so a refusal can only come from the depth.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every anchor holds ten aliases of the one before, so the last stands for 10^20 scalars.
std::string billion_laughs() {
    std::string text = "a0: &a0 x\n";
    // Line i + 1 of the text defines a<i>. For i = 1 it reads `a1: &a1 [*a0, *a0, ...]`, for i = 2
    // it lists `*a1`, and so on; an anchor has to be defined before an alias can name it.
    for (int i = 1; i <= 20; ++i) {
        const std::string alias = "*a" + std::to_string(i - 1);
        text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + alias;
        // The opening bracket was followed by the first alias already, so counting from 1 adds
        // nine more and makes ten.
        for (int j = 1; j < 10; ++j) text += ", " + alias;
        text += "]\n";
    }
    return text + "ports: {}\n";
}

TEST(ConfigMappingTest, EachMessageFormWithItsPathAndPosition) {
    // The root mapping is the first of the 128 levels. After `x: ` the brackets start in column 4,
    // so the 128th bracket is level 129 and stands in column 131, where nested(129) and
    // nested(100000) both fail. An alias brings the depth of its anchor with it: 1 for the root,
    // 28 brackets and the 100 levels of `deep` make 129, reported at the alias in column 32. No
    // line of that document is too deep as written.
    const std::vector<ErrorCase> cases = {
        // The document itself.
        {"", "EOF while parsing a value"},
        {"# nothing but a comment\n", "EOF while parsing a value"},
        {"ports: {}\n---\nports: {}\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"ports: [22\n", "did not find expected ',' or ']' at line 2 column 1"},
        {"ports: {}\nglobal: a: b\n",
         "mapping values are not allowed in this context at line 2 column 10"},
        {"ports: {}\n# \xff\n", "invalid leading UTF-8 octet at line 2 column 3"},
        {"ports: {}\nx: \x01\n", "control characters are not allowed at line 2 column 4"},
        {"ports: {22: *key}\n", "unknown anchor `key` at line 1 column 13"},
        {"ports: {}\nx: " + nested(129) + "\n",
         "nesting deeper than 128 levels is not supported at line 2 column 131"},
        {"ports: {}\nx: " + nested(100000) + "\n",
         "nesting deeper than 128 levels is not supported at line 2 column 131"},
        {"ports: {}\nx: &deep " + nested(100) + "\ny: " + nested(28) +
             "\nz: " + std::string(28, '[') + "*deep" + std::string(28, ']') + "\n",
         "nesting deeper than 128 levels is not supported at line 4 column 32"},
        {billion_laughs(), "document too large after expanding aliases at line 7 column 30"},

        // Records.
        {"~\n", "invalid type: unit value, expected struct Config at line 1 column 1"},
        {"---\n", "invalid type: unit value, expected struct Config at line 2 column 1"},
        {"22\n", "invalid type: integer `22`, expected struct Config at line 1 column 1"},
        {"global: {}\n", "missing field `ports` at line 1 column 1"},
        {"\n\nPorts: {}\n", "missing field `ports` at line 3 column 1"},
        {"ports: {}\nports: {}\n", "duplicate field `ports` at line 1 column 1"},
        {"ports: {}\nleave_policy: ~\nleave_policy: true\n",
         "duplicate field `leave_policy` at line 1 column 1"},
        {"ports:\n  22:\n    psk: a\n    psk: b\n",
         "ports.22: duplicate field `psk` at line 3 column 5"},
        {"ports: {}\n? [a]\n: b\n",
         "invalid type: sequence, expected field identifier at line 2 column 3"},
        {"ports: {}\nglobal: 5\n",
         "global: invalid type: integer `5`, expected struct PortConfig at line 2 column 9"},
        {"ports: {}\nglobal: \"\"\n",
         "global: invalid type: string \"\", expected struct PortConfig at line 2 column 9"},

        // The positional form.
        {"[{}]\n", "invalid length 1, expected struct Config with 3 elements at line 1 column 1"},
        {"[{}, ~, ~, ~]\n", "invalid length 4, expected sequence of 3 elements at line 1 column 1"},
        {"ports: {22: []}\n",
         "ports.22: invalid length 0, expected struct PortConfig with 4 elements at line 1 column "
         "13"},
        {"ports: {22: [a, ~, ~, ~, ~]}\n",
         "ports.22: invalid length 5, expected sequence of 4 elements at line 1 column 13"},
        {"[{22: [~, x, ~, ~]}, ~, ~]\n",
         "[0].22[1]: invalid type: string \"x\", expected u64 at line 1 column 11"},

        // ports and its port numbers.
        {"ports:\n",
         "ports: invalid type: unit value, expected a map at line 1 column 7\nports has nothing "
         "under it: list the ports to protect below it, indented (such as `22: {}`), or write "
         "`ports: {}` for none"},
        {"ports: [22]\n", "ports: invalid type: sequence, expected a map at line 1 column 8"},
        {"ports:\n  22:\n",
         "ports.22: invalid type: unit value, expected struct PortConfig at line 2 column 6\n" +
             nothing_under("ports.22", "22")},
        {"ports:\n  0x16: ~\n",
         "ports.0x16: invalid type: unit value, expected struct PortConfig at line 2 column 9\n" +
             nothing_under("ports.0x16", "0x16")},
        {"ports:\n  65536: {}\n",
         "ports: invalid value: integer `65536`, expected u16 at line 2 column 3"},
        {"ports:\n  -1: {}\n",
         "ports: invalid value: integer `-1`, expected u16 at line 2 column 3"},
        {"ports:\n  \"22\": {}\n",
         "ports: invalid type: string \"22\", expected u16 at line 2 column 3"},
        {"ports:\n  ? [22]\n  : {}\n",
         "ports: invalid type: sequence, expected u16 at line 2 column 5"},
        {"ports: {022: {}}\n",
         "ports: invalid type: string \"022\", expected u16 at line 1 column 9"},

        // Integers.
        {"ports: {22: {period: -5}}\n",
         "ports.22.period: invalid value: integer `-5`, expected u64 at line 1 column 22"},
        {"ports: {22: {period: -0x10}}\n",
         "ports.22.period: invalid value: integer `-16`, expected u64 at line 1 column 22"},
        {"ports: {22: {period: 1.5}}\n",
         "ports.22.period: invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
        {"ports: {22: {period: 1e3}}\n",
         "ports.22.period: invalid type: floating point `1000.0`, expected u64 at line 1 column "
         "22"},
        {"ports: {22: {period: .inf}}\n",
         "ports.22.period: invalid type: floating point `inf`, expected u64 at line 1 column 22"},
        {"ports: {22: {period: \"30\"}}\n",
         "ports.22.period: invalid type: string \"30\", expected u64 at line 1 column 22"},
        {"ports: {22: {tolerance: 18446744073709551616}}\n",
         "ports.22.tolerance: invalid type: integer `18446744073709551616` as u128, expected u64 "
         "at line 1 column 25"},
        {"ports: {22: {tolerance: 0x10000000000000000}}\n",
         "ports.22.tolerance: invalid type: integer `18446744073709551616` as u128, expected u64 "
         "at line 1 column 25"},
        {"ports: {22: {tolerance: -9223372036854775809}}\n",
         "ports.22.tolerance: invalid type: integer `-9223372036854775809` as i128, expected u64 "
         "at line 1 column 25"},
        {"ports: {22: {tolerance: true}}\n",
         "ports.22.tolerance: invalid type: boolean `true`, expected u64 at line 1 column 25"},
        {"ports: {22: {tolerance: []}}\n",
         "ports.22.tolerance: invalid type: sequence, expected u64 at line 1 column 25"},
        {"ports: {22: {tolerance: {}}}\n",
         "ports.22.tolerance: invalid type: map, expected u64 at line 1 column 25"},
        {"ports: {22: {period: 0x1_0}}\n",
         "ports.22.period: invalid type: string \"0x1_0\", expected u64 at line 1 column 22"},
        {"ports: {22: {period: +-1}}\n",
         "ports.22.period: invalid type: string \"+-1\", expected u64 at line 1 column 22"},
        {"ports: {22: {period: \"a\\\"b\\\\c\\n\"}}\n",
         "ports.22.period: invalid type: string \"a\\\"b\\\\c\\n\", expected u64 at line 1 column "
         "22"},
        // A value reached through an alias is reported where its anchor wrote it.
        {"base: &bad {period: -1}\nports:\n  22: *bad\n",
         "ports.22.period: invalid value: integer `-1`, expected u64 at line 1 column 21"},

        // Booleans.
        {"ports: {22: {reject: yes}}\n",
         "ports.22.reject: invalid type: string \"yes\", expected a boolean at line 1 column 22"},
        {"ports: {22: {forward: yes}}\n",
         "ports.22.forward: invalid type: string \"yes\", expected a boolean at line 1 column 23"},
        {"ports: {22: {reject: True}}\n",
         "ports.22.reject: invalid type: string \"True\", expected a boolean at line 1 column 22"},
        {"ports: {22: {reject: 1}}\n",
         "ports.22.reject: invalid type: integer `1`, expected a boolean at line 1 column 22"},
        {"ports: {}\nleave_policy: \"true\"\n",
         "leave_policy: invalid type: string \"true\", expected a boolean at line 2 column 15"},

        // audit: one of three words, case-sensitive.
        {"ports: {22: {audit: yes}}\n",
         "ports.22.audit: invalid value: string \"yes\", expected one of `none`, `admitted`, "
         "`all` at line 1 column 21"},
        {"ports: {}\nglobal:\n  audit: All\n",
         "global.audit: invalid value: string \"All\", expected one of `none`, `admitted`, `all` "
         "at line 3 column 10"},
        {"ports: {22: {audit: true}}\n",
         "ports.22.audit: invalid type: boolean `true`, expected one of `none`, `admitted`, `all` "
         "at line 1 column 21"},
        {"ports: {22: {audit: [all]}}\n",
         "ports.22.audit: invalid type: sequence, expected one of `none`, `admitted`, `all` at "
         "line 1 column 21"},

        // allow: a list, each entry placed where it stands and told what it should be.
        {"ports: {22: {allow: 10.0.0.0/8}}\n",
         "ports.22.allow: invalid type: string \"10.0.0.0/8\", expected a list of IPv4 and IPv6 "
         "addresses and prefixes at line 1 column 21"},
        {"ports:\n  22:\n    allow:\n      - 192.0.2.7\n      - 10.0.0.1/8\n",
         "ports.22.allow[1]: invalid value: string \"10.0.0.1/8\", expected no bits set beyond "
         "the prefix length (did you mean 10.0.0.0/8?) at line 5 column 9"},
        {"ports: {}\nglobal: {allow: [\"2001:db8::1/32\"]}\n",
         "global.allow[0]: invalid value: string \"2001:db8::1/32\", expected no bits set beyond "
         "the prefix length (did you mean 2001:db8::/32?) at line 2 column 18"},
        {"ports: {22: {allow: [10.0.0.0/33]}}\n",
         "ports.22.allow[0]: invalid value: string \"10.0.0.0/33\", expected a prefix length "
         "from 0 to 32 after the IPv4 address at line 1 column 22"},
        {"ports: {22: {allow: [\"::/129\"]}}\n",
         "ports.22.allow[0]: invalid value: string \"::/129\", expected a prefix length from 0 "
         "to 128 after the IPv6 address at line 1 column 22"},
        {"ports: {22: {allow: [192.0.2.7, example.org]}}\n",
         "ports.22.allow[1]: invalid value: string \"example.org\", expected an IPv4 or IPv6 "
         "address, or a prefix such as 10.0.0.0/8 or 2001:db8::/32 at line 1 column 33"},
        {"ports: {22: {allow: [\"::ffff:192.0.2.7\"]}}\n",
         "ports.22.allow[0]: invalid value: string \"::ffff:192.0.2.7\", expected an IPv4 "
         "address written as such: no packet carries an IPv4-mapped IPv6 address (did you mean "
         "192.0.2.7?) at line 1 column 22"},
        {"ports: {22: {allow: [1234]}}\n",
         "ports.22.allow[0]: invalid type: integer `1234`, expected an IPv4 or IPv6 address or "
         "prefix at line 1 column 22"},
        {"ports: {22: {allow: [~]}}\n",
         "ports.22.allow[0]: invalid type: unit value, expected an IPv4 or IPv6 address or prefix "
         "at line 1 column 22"},
        {"ports: {22: {allow: [[10.0.0.1]]}}\n",
         "ports.22.allow[0]: invalid type: sequence, expected an IPv4 or IPv6 address or prefix "
         "at line 1 column 22"},

        // connections: a number; its range is the validation's.
        {"ports: {22: {connections: 4294967296}}\n",
         "ports.22.connections: invalid value: integer `4294967296`, expected u32 at line 1 "
         "column 27"},
        {"ports: {22: {connections: \"2\"}}\n",
         "ports.22.connections: invalid type: string \"2\", expected u32 at line 1 column 27"},

        // guess_limit: `off` or a mapping of numbers.
        {"ports: {22: {guess_limit: on}}\n",
         "ports.22.guess_limit: invalid value: string \"on\", expected `off` or a mapping of "
         "guesses, block and trust at line 1 column 27"},
        {"ports: {22: {guess_limit: [30]}}\n",
         "ports.22.guess_limit: invalid type: sequence, expected `off` or a mapping of guesses, "
         "block and trust at line 1 column 27"},
        {"ports: {22: {guess_limit: {guesses: -1}}}\n",
         "ports.22.guess_limit.guesses: invalid value: integer `-1`, expected u64 at line 1 "
         "column 37"},

        // exempt: `loopback`, and addresses and prefixes as allow reads them.
        {"ports: {22: {exempt: loopback}}\n",
         "ports.22.exempt: invalid type: string \"loopback\", expected a list of `loopback` and "
         "IPv4 and IPv6 addresses and prefixes at line 1 column 22"},
        {"ports: {22: {exempt: [loopback, 10.0.0.1/8]}}\n",
         "ports.22.exempt[1]: invalid value: string \"10.0.0.1/8\", expected no bits set beyond "
         "the prefix length (did you mean 10.0.0.0/8?) at line 1 column 33"},
        {"ports: {22: {exempt: [Loopback]}}\n",
         "ports.22.exempt[0]: invalid value: string \"Loopback\", expected an IPv4 or IPv6 "
         "address, or a prefix such as 10.0.0.0/8 or 2001:db8::/32 at line 1 column 23"},
        {"ports: {22: {exempt: [true]}}\n",
         "ports.22.exempt[0]: invalid type: boolean `true`, expected an IPv4 or IPv6 address or "
         "prefix at line 1 column 23"},

        // nflog_group: a netlink log group, 0 to 65535.
        {"ports: {}\nnflog_group: 65536\n",
         "nflog_group: invalid value: integer `65536`, expected u16 at line 2 column 14"},
        {"ports: {}\nnflog_group: -1\n",
         "nflog_group: invalid value: integer `-1`, expected u16 at line 2 column 14"},
        {"ports: {}\nnflog_group: \"7411\"\n",
         "nflog_group: invalid type: string \"7411\", expected u16 at line 2 column 14"},

        // metrics_file: an absolute path.
        {"ports: {}\nmetrics_file: metrics.prom\n",
         "metrics_file: invalid value: string \"metrics.prom\", expected an absolute path at line "
         "2 column 15"},
        {"ports: {}\nmetrics_file: \"/run/a\\0b\"\n",
         "metrics_file: invalid value: string \"/run/a\\0b\", expected an absolute path at line 2 "
         "column 15"},
        {"ports: {}\nmetrics_file: [/run/m]\n",
         "metrics_file: invalid type: sequence, expected an absolute path at line 2 column 15"},

        // Keys: anything but a string or a list of strings fails at the holding record.
        {"ports:\n  22:\n    psk: 1234\n",
         "ports.22: data did not match any variant of untagged enum Psk at line 3 column 5\n" +
             psk_form("ports.22.psk")},
        {"ports:\n  22:\n    psk: [\"a\", 1234]\n",
         "ports.22: data did not match any variant of untagged enum Psk at line 3 column 5\n" +
             psk_form("ports.22.psk")},
        {"ports: {22: {psk: [a, ~]}}\n",
         "ports.22: data did not match any variant of untagged enum Psk at line 1 column 13\n" +
             psk_form("ports.22.psk")},
        {"ports: {22: {psk: {a: b}}}\n",
         "ports.22: data did not match any variant of untagged enum Psk at line 1 column 13\n" +
             psk_form("ports.22.psk")},
        {"ports: {}\nglobal:\n  psk: true\n",
         "global: data did not match any variant of untagged enum Psk at line 3 column 3\n" +
             psk_form("global.psk")},
        {"ports: {22: {psk: [[a]]}}\n",
         "ports.22: data did not match any variant of untagged enum Psk at line 1 column 13\n" +
             psk_form("ports.22.psk")},
        // A single key is a string; only a list's entries may be mappings.
        {"ports: {22: {psk: {name: a, psk: k}}}\n",
         "ports.22: data did not match any variant of untagged enum Psk at line 1 column 13\n" +
             psk_form("ports.22.psk")},

        // A key mapping: each field in its place.
        {"ports:\n  22:\n    psk:\n      - k\n      - {name: alice}\n",
         "ports.22.psk[1]: missing field `psk` or `psk_file` at line 5 column 9"},
        {"ports: {22: {psk: [{name: a, psk: k, psk_file: /k}]}}\n",
         "ports.22.psk[0]: both `psk` and `psk_file`: a key is written here or read from its "
         "file, not both at line 1 column 20"},
        {"ports: {22: {psk: [{psk: 1234}]}}\n",
         "ports.22.psk[0].psk: invalid type: integer `1234`, expected a key in quotes at line 1 "
         "column 26"},
        {"ports: {22: {psk: [{psk_file: keys/alice.key}]}}\n",
         "ports.22.psk[0].psk_file: invalid value: string \"keys/alice.key\", expected an "
         "absolute path at line 1 column 31"},
        {"ports: {22: {psk: [{name: alice smith, psk: k}]}}\n",
         "ports.22.psk[0].name: invalid value: string \"alice smith\", expected a name of 1 to 64 "
         "letters, digits, `.`, `_`, `-` and `@` at line 1 column 27"},
        {"ports: {22: {psk: [{name: \"\", psk: k}]}}\n",
         "ports.22.psk[0].name: invalid value: string \"\", expected a name of 1 to 64 letters, "
         "digits, `.`, `_`, `-` and `@` at line 1 column 27"},
        {"ports: {22: {psk: [{name: " + std::string(65, 'a') + ", psk: k}]}}\n",
         "ports.22.psk[0].name: invalid value: string \"" + std::string(65, 'a') +
             "\", expected a name of 1 to 64 letters, digits, `.`, `_`, `-` and `@` at line 1 "
             "column 27"},
        {"ports: {22: {psk: [{name: 7, psk: k}]}}\n",
         "ports.22.psk[0].name: invalid type: integer `7`, expected a name of 1 to 64 letters, "
         "digits, `.`, `_`, `-` and `@` at line 1 column 27"},
        {"ports: {22: {psk: [{psk: k, not_after: 2027-02-30}]}}\n",
         "ports.22.psk[0].not_after: invalid value: string \"2027-02-30\", expected an ISO 8601 "
         "date or date-time such as 2027-01-31 or 2027-01-31T18:00:00+01:00 at line 1 column 40"},
        {"ports: {22: {psk: [{psk: k, not_before: 2027}]}}\n",
         "ports.22.psk[0].not_before: invalid type: integer `2027`, expected an ISO 8601 date or "
         "date-time such as 2027-01-31 or 2027-01-31T18:00:00+01:00 at line 1 column 41"},
        {"ports: {}\nglobal: {psk: [a, {psk: k, psk: l}]}\n",
         "global.psk[1]: duplicate field `psk` at line 2 column 19"},
    };
    for (const auto& c : cases) {
        // The trace is cut because nested(100000) alone is 200,000 characters long. Shorter texts,
        // even the empty one, pass through substr whole.
        SCOPED_TRACE(c.yaml.substr(0, 200));
        const auto config = parse_config(c.yaml);
        // A case that parses has no error to read, so the test stops here instead of going on to
        // error().
        ASSERT_FALSE(config);
        // One comparison fixes the wording, the path, the position and the second line together. A
        // change to any of them shows up here and must be entered in the table.
        EXPECT_EQ(config.error().message, c.error);
    }
}

// Builds what a port's entry is expected to give, where nullopt stands for a field left out or
// written as `~`. Fields beyond these five, such as audit or exempt, keep their defaults and are
// set by name where a case needs them.
PortConfig port(std::optional<Psk> psk, std::optional<std::uint64_t> period = std::nullopt,
                std::optional<std::uint64_t> tolerance = std::nullopt,
                std::optional<bool> reject = std::nullopt,
                std::optional<bool> forward = std::nullopt) {
    // The values go in by position. period and tolerance have the same type, and so have reject
    // and forward, so an exchanged pair would compile and expect the wrong setting.
    return {std::move(psk), period, tolerance, reject, forward};
}

// The counterpart of port for the fields its list does not reach. psk, period and the others stay
// absent, and an allow of nullopt is a different expectation from an empty AllowList.
PortConfig audited(std::optional<Audit> audit, std::optional<AllowList> allow = std::nullopt) {
    PortConfig port;
    port.audit = audit;
    port.allow = std::move(allow);
    return port;
}

Psk single(std::string key) { return {std::move(key)}; }
// An empty list is still a Psk: list({}) is what `psk: []` must give, while a port without psk
// holds nullopt.
Psk list(std::vector<std::string> keys) { return {std::move(keys)}; }

// config is compared as a whole, so a row also demands that the fields its text does not mention
// keep their defaults.
struct ValueCase {
    std::string yaml;
    Config config;
};

// Where the braces hold three values they are ports, global and leave_policy, the same order as in
// the positional form of the document. Cases that set anything else build their Config in a lambda
// called on the spot, which can assign fields by name.
TEST(ConfigMappingTest, ValueRules) {
    // Numbers are compared by value, whatever their spelling: 0x16 is 22, 0o17 is 15, 0b11 is 3
    // and +0x1E is 30. Digits with a leading zero are no number but a string, which makes 0022
    // usable as a key and 022 an error as a port. The largest period, 18446744073709551615, fills
    // 64 bits; one more is refused in the test above. `global: {}` gives a present but empty
    // PortConfig, `global: ~` gives none.
    const std::vector<ValueCase> cases = {
        {"ports: {}\n", {{}, std::nullopt, std::nullopt}},
        {"ports: {}\nleave_policy: false\n", {{}, std::nullopt, false}},
        {"ports: {}\nleave_policy: true\nglobal: {}\n", {{}, PortConfig{}, true}},
        // Port numbers: 0, decimal with sign, and the radix prefixes.
        {"ports: {0: {}, +1: {}, 0x16: {}, 0o17: {}, 0b11: {}, 65535: {}}\n",
         {{{0, {}}, {1, {}}, {22, {}}, {15, {}}, {3, {}}, {65535, {}}},
          std::nullopt,
          std::nullopt}},
        // Unsigned integers up to their limit, -0, and a sign before a prefix.
        {"ports: {22: {period: 18446744073709551615, tolerance: -0}, 23: {period: +0x1E, "
         "tolerance: 0b1}}\n",
         {{{22, port(std::nullopt, UINT64_MAX, 0)}, {23, port(std::nullopt, 30, 1)}},
          std::nullopt,
          std::nullopt}},
        // Absent forms, for every optional field.
        {"ports:\n  22:\n    psk:\n    period: ~\n    tolerance: null\n    reject:\nglobal: "
         "~\nleave_policy: null\n",
         {{{22, {}}}, std::nullopt, std::nullopt}},
        // Quoted, they are strings; so is a key with leading zeros or a tag.
        {"ports: {22: {psk: \"null\"}, 23: {psk: '1234'}, 24: {psk: 0022}, 25: {psk: !!str 5}}\n",
         {{{22, port(single("null"))},
           {23, port(single("1234"))},
           {24, port(single("0022"))},
           {25, port(single("5"))}},
          std::nullopt,
          std::nullopt}},
        {"ports: {22: {psk: [], reject: false}, 23: {psk: [a, \"b\"]}}\n",
         {{{22, port(list({}), std::nullopt, std::nullopt, false)}, {23, port(list({"a", "b"}))}},
          std::nullopt,
          std::nullopt}},
        // Key mappings among plain keys: a name, the key or its file (read later, with the rest of
        // the configuration), and dates; a date alone is its whole day in UTC.
        {"ports:\n  22:\n    psk:\n      - plain\n"
         "      - {name: alice, psk: \"alice's key\", not_before: 2027-01-31}\n"
         "      - {name: bob.smith@example, psk_file: /etc/halvoran-nftables/keys/bob.key,\n"
         "         not_after: \"2027-01-31T18:00:00+01:00\"}\n"
         "      - {psk: unnamed, name: ~, not_before: 2027-01-31, not_after: 2027-01-31}\n",
         [] {
             Config config;
             const std::uint64_t day = 1801353600;  // 2027-01-31 in UTC
             // An entry lists name, key, file, not_before and not_after. The second key's text
             // stays empty and only its path is recorded. Its limit of 18:00 at +01:00 is 17:00 in
             // UTC, hence day + 17 * 3600 = 1801414800. The last entry has the same date on both
             // sides and is valid for that whole day, from day to day + 86399; its `name: ~`
             // counts as no name.
             config.ports[22].psk =
                 Psk{std::vector<KeyEntry>{{std::nullopt, "plain", {}, {}, {}},
                                           {"alice", "alice's key", {}, day, {}},
                                           {"bob.smith@example",
                                            "",
                                            "/etc/halvoran-nftables/keys/bob.key",
                                            {},
                                            day + 17 * 3600},
                                           {std::nullopt, "unnamed", {}, day, day + 86399}}};
             return config;
         }()},
        // forward is read by name only: the positional form keeps its four values.
        {"ports: {22: {forward: true}, 23: {forward: false}}\nglobal: {forward: ~}\n",
         {{{22, port(std::nullopt, std::nullopt, std::nullopt, std::nullopt, true)},
           {23, port(std::nullopt, std::nullopt, std::nullopt, std::nullopt, false)}},
          PortConfig{},
          std::nullopt}},
        // audit, allow and nflog_group are read by name only: the positional forms keep their
        // lengths. Addresses are kept by family in their canonical form; allow: [] is a list.
        {"ports:\n  22:\n    audit: admitted\n    allow:\n      - 192.0.2.7\n      - ::1\n"
         "      - 10.0.0.0/8\n      - \"2001:DB8::/32\"\n  23: {audit: none, allow: ~}\n"
         "  24: {audit: all, allow: []}\nglobal: {audit: ~, allow: [\"0.0.0.0/0\"]}\n"
         "nflog_group: 0\n",
         [] {
             Config config;
             // An AllowList holds the IPv4 entries first and the IPv6 entries second, so the four
             // mixed lines of port 22 are expected sorted into two pairs. An address without a
             // prefix length gets the full one, 32 or 128, and 2001:DB8:: is expected in lower
             // case. Port 23 writes `~` and has no list; port 24 writes `[]` and has an empty one.
             config.ports = {
                 {22, audited(Audit::Admitted, AllowList{{{"192.0.2.7", 32}, {"10.0.0.0", 8}},
                                                         {{"::1", 128}, {"2001:db8::", 32}}})},
                 {23, audited(Audit::None)},
                 {24, audited(Audit::All, AllowList{})}};
             // A prefix length of 0 is accepted, here for IPv4 alone: the IPv6 half stays empty.
             // `audit: ~` leaves global without an audit setting.
             config.global = audited(std::nullopt, AllowList{{{"0.0.0.0", 0}}, {}});
             // Group 0 is a number like the others and is stored, whereas `nflog_group: ~` below
             // must give an untouched Config.
             config.nflog_group_setting = 0;
             return config;
         }()},
        {"ports: {}\nnflog_group: 65535\n",
         [] {
             Config config;
             // The largest group that 16 bits hold; 65536 is refused in the test of the messages.
             config.nflog_group_setting = 65535;
             return config;
         }()},
        {"ports: {}\nnflog_group: ~\n", Config{}},
        {"ports: {}\nmetrics_file: /run/halvoran-nftables/metrics.prom\n",
         [] {
             Config config;
             config.metrics_file = "/run/halvoran-nftables/metrics.prom";
             return config;
         }()},
        {"ports: {}\nmetrics_file: ~\n", Config{}},
        // connections and exempt are read by name only; exempt: [] is a list, and `loopback`
        // may stand anywhere in it, also twice.
        {"ports:\n  22: {connections: 3, exempt: [192.0.2.7, loopback, \"::1\", loopback]}\n"
         "  23: {connections: 0, exempt: []}\nglobal: {connections: ~, exempt: [loopback]}\n",
         [] {
             Config config;
             config.ports[22].connections = 3;
             // The word `loopback` sets the flag and adds no address, so writing it twice changes
             // nothing. The address ::1 is not turned into the flag; it stays an entry of the IPv6
             // half with its length of 128.
             config.ports[22].exempt = ExemptList{true, {{{"192.0.2.7", 32}}, {{"::1", 128}}}};
             // 0 fits the type and is kept as written, since the reader checks only that the
             // number fits 32 bits.
             config.ports[23].connections = 0;
             config.ports[23].exempt = ExemptList{};
             // global holds nothing until it is assigned, so this has to come before the arrow in
             // the next statement.
             config.global = PortConfig{};
             config.global->exempt = ExemptList{true, {}};
             return config;
         }()},
        // guess_limit: off, or numbers of which those left out take their defaults.
        {"ports:\n  22: {guess_limit: off}\n  23: {guess_limit: {guesses: 5, trust: 0}}\n"
         "global: {guess_limit: {}}\n",
         [] {
             Config config;
             // `off` is expected as a setting made without a GuessLimit. The empty mapping in
             // global differs from it: that one gives a GuessLimit with all its defaults.
             config.ports[22].guess_limit = GuessLimitSetting{};
             // The order is guesses, block, trust. block is left out in the text and takes its
             // default of 900, while the written 0 for trust is kept and not replaced by a
             // default.
             config.ports[23].guess_limit = GuessLimitSetting{GuessLimit{5, 900, 0}};
             config.global = PortConfig{};
             config.global->guess_limit = GuessLimitSetting{GuessLimit{}};
             return config;
         }()},
        // Unknown keys are skipped with their values, also repeated and odd ones.
        {"ports:\n  22: {tolerence: 5, x: [1, {y: 2}], x: 3}\nPorts: 5\nextra: ~\n",
         {{{22, {}}}, std::nullopt, std::nullopt}},
        // A port given twice keeps its later entry.
        {"ports:\n  22: {psk: a}\n  0x16: {psk: b, period: 7}\n",
         {{{22, port(single("b"), 7)}}, std::nullopt, std::nullopt}},
        // The positional form, with ~ for absent fields.
        {"[{22: [k, 60, 5, true]}, [g, ~, ~, ~], false]\n",
         {{{22, port(single("k"), 60, 5, true)}}, port(single("g")), false}},
        // Aliases stand for copies of their anchor's node, also as port numbers.
        {"base: &base {psk: k, period: 60}\nport: &port 23\nports:\n  22: *base\n  *port : *base\n",
         {{{22, port(single("k"), 60)}, {23, port(single("k"), 60)}}, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        const auto config = parse_config(c.yaml);
        // The message is streamed only when the assertion fails, so error() is not called on a
        // successful parse. The assertion also guards the dereference below.
        ASSERT_TRUE(config) << config.error().message;
        EXPECT_EQ(*config, c.config);
    }
}

// A key that names no setting does not make the parse fail; it is put in the notes with its path
// and the line and column of the key itself, so that the caller can tell of it.
TEST(ConfigMappingTest, KeysThatNameNoSettingAreCollectedWithTheirPlace) {
    struct Case {
        std::string yaml;
        std::vector<UnknownKey> unknown;
    };
    // In `ports: {22: {x: {y: 1}, x: 2}}` the first x stands in column 14 and the second in column
    // 25. Both are expected, as a repeated unknown key is no duplicate field, but y is not,
    // because it belongs to a value that is skipped whole. The path keeps the spelling of the
    // port, so 0x16 is not rewritten as 22, and a list entry adds its index, as in
    // ports.22.psk[0].nme.
    const std::vector<Case> cases = {
        // Every field known: nothing to tell.
        {"global: {psk: g, period: 30, tolerance: 10, reject: false, forward: true, audit: all, "
         "allow: [], connections: 2, exempt: []}\nports: {22: {}}\nleave_policy: "
         "true\nnflog_group: 5\nmetrics_file: /m\n",
         {}},
        // At the root, in global and in a port, as written; a port keeps its key's spelling.
        {"ports:\n  0x16:\n    tolernce: 5\nglobal:\n  rejet: true\nleave_polcy: true\n",
         {{"ports.0x16.tolernce", 3, 5}, {"global.rejet", 5, 3}, {"leave_polcy", 6, 1}}},
        // Only the outer key of a skipped value, every repetition, in document order.
        {"ports: {22: {x: {y: 1}, x: 2}}\nPorts: 5\n",
         {{"ports.22.x", 1, 14}, {"ports.22.x", 1, 25}, {"Ports", 2, 1}}},
        // In a key mapping too.
        {"ports: {22: {psk: [{psk: k, nme: a}]}}\n", {{"ports.22.psk[0].nme", 1, 29}}},
        // A port's entry that a later one replaces still had its keys written.
        {"ports:\n  22: {perod: 7}\n  22: {}\n", {{"ports.22.perod", 2, 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        // Declared inside the loop, so that a case starts with empty notes and is not charged with
        // the keys of the one before.
        MappingNotes notes;
        const auto config = parse_config(c.yaml, &notes);
        ASSERT_TRUE(config) << config.error().message;
        // The lists must agree in order and length too: a key noted twice or out of document order
        // fails the case.
        EXPECT_EQ(notes.unknown_keys, c.unknown);
    }
}

// However a port number is written, each entry that replaces an earlier one of its port is
// noted with both lines; only the latest entry stays.
TEST(ConfigMappingTest, APortGivenTwiceIsNotedWithBothLines) {
    MappingNotes notes;
    const auto config = parse_config(
        "ports:\n  22: {psk: a}\n  80: {psk: h}\n  0x16: {psk: b}\n  22: {psk: c}\n  80: {}\n",
        &notes);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->ports,
              (std::map<std::uint16_t, PortConfig>{{22, port(single("c"))}, {80, PortConfig{}}}));
    EXPECT_EQ(notes.repeated_ports,
              (std::vector<RepeatedPort>{{22, 2, 4}, {22, 4, 5}, {80, 3, 6}}));

    // The counterpart, with two different ports and nothing to note. It needs its own object, as
    // notes already holds three pairs.
    MappingNotes once;
    ASSERT_TRUE(parse_config("ports:\n  22: {}\n  23: {}\n", &once));
    EXPECT_EQ(once.repeated_ports, std::vector<RepeatedPort>{});
}

TEST(ConfigMappingTest, DeepNestingWithinTheLimitIsRead) {
    // 127 lists inside the root mapping make exactly 128 levels, the most that is read; the column
    // expected for nested(129) is that of the next bracket. x names no setting, yet its value
    // counts towards the depth.
    const auto config = parse_config("ports: {}\nx: " + nested(127) + "\n");
    EXPECT_TRUE(config) << config.error().message;
}

}  // namespace
}  // namespace halvoran
