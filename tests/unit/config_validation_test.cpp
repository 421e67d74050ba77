/*
 * Feeds YAML texts through parse_config, validate and render, then compares the rendered report
 * with the expected text line by line. Range errors, empty keys and missing keys give a
 * machine-style line, which counts ports by position (ports[0]), followed by plain words that use
 * the port number (ports.22). Clashing names and impossible dates give plain words alone. The
 * string constants hold the first form and the small helpers build the second, so the table of
 * cases shows mainly which findings appear and in what order.
 */
#include "daemon/config/validation.h"

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/local_time.h"
#include "daemon/config/mapping.h"

namespace halvoran {
namespace {

// The report's lines, in order.
std::vector<std::string> report_lines(const std::string& yaml) {
    // The YAML must parse even in the cases that expect errors: a range, key or date error is
    // found by validate, not by the parser.
    const auto config = parse_config(yaml);
    EXPECT_TRUE(config) << config.error().message;
    // Returning no lines can't make a broken text pass as a valid one, even where a case expects
    // no lines: the EXPECT_TRUE above has already failed the test.
    if (!config) return {};
    const Report report = validate(*config);
    const std::string text = render(report);
    // An empty report must render as no text at all, and a report with findings must never render
    // as nothing.
    EXPECT_EQ(report.empty(), text.empty());
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    // The loop above can't notice a final line feed, since getline gives the same lines with or
    // without it. It therefore needs a check of its own.
    EXPECT_FALSE(text.ends_with('\n'));
    return lines;
}

// A configuration and the report it must give. No lines means that the configuration is valid.
struct ValidationCase {
    std::string yaml;
    std::vector<std::string> lines;
};

// The bounds are printed as floating-point numbers (1.0) but the value as an integer (0), so the
// two must not be brought into one format here.
const std::string period_0 =
    R"(Validation error: range [{"min": Number(1.0), "max": Number(86400.0), "value": Number(0)}])";
const std::string period_86401 =
    R"(Validation error: range [{"min": Number(1.0), "max": Number(86400.0), "value": Number(86401)}])";
// There is no "min" here, unlike for a period: a tolerance of 0 is valid, and only the upper bound
// can be broken.
const std::string tolerance_86401 =
    R"(Validation error: range [{"max": Number(86400.0), "value": Number(86401)}])";
const std::string connections_0 =
    R"(Validation error: range [{"min": Number(1.0), "max": Number(64.0), "value": Number(0)}])";
const std::string connections_65 =
    R"(Validation error: range [{"min": Number(1.0), "max": Number(64.0), "value": Number(65)}])";
// The braces stay empty: this error carries no bounds and no value. Two empty keys in one list
// repeat this text on a single line, joined by a comma, while the plain words get a line for each
// key.
const std::string empty_psk = "Validation error: Empty PSK value [{}]";

// The plain words after each error.
std::string period_is(const std::string& where, const std::string& value) {
    // `where` is "global" or a port such as "ports.22", and `value` is the number as text.
    // period_is("ports.22", "0") starts with "ports.22.period is 0 s".
    return where + ".period is " + value + " s: a period lies from 1 to 86400 s";
}
std::string tolerance_is(const std::string& where, const std::string& value) {
    return where + ".tolerance is " + value + " s: a tolerance lies from 0 to 86400 s";
}
std::string connections_is(const std::string& where, const std::string& value) {
    return where + ".connections is " + value + ": the number of connections lies from 1 to 64";
}
// `where` is the full path of the key here, not just its port: "global.psk" for a single key,
// "ports.22.psk[1]" for one in a list, counted from 0.
std::string is_empty(const std::string& where) {
    return where + " is empty: a key needs at least one byte (halvoran-knock --genkey makes one)";
}
// The wording for a single port. With two or more the sentence turns to the plural and joins the
// numbers, as in "ports 22 and 2222" or "ports 1, 2 and 3", so those cases spell it out.
const std::string no_key_22 =
    "port 22 has no key: give it a psk under ports.22, or give global a psk for every port "
    "without its own";

TEST(ConfigValidationTest, ReportLines) {
    // The order of findings is part of what is compared: missing keys first, then the ports in
    // ascending order, then global. Within one entry period comes before tolerance, and tolerance
    // before psk. The limits themselves (1 and 86400, 0 and 86400, 1 and 64) appear in cases
    // without errors, their outer neighbours in cases with them. In the last two cases a bare date
    // means its first second for not_before and its last for not_after: 2027-01-31 twice leaves a
    // day, while 2027-02-01 and 2027-01-31 miss each other by one second, 1801440000 against
    // 1801439999.
    const std::vector<ValidationCase> cases = {
        {"ports: {}\n", {}},
        {"ports: {22: {psk: a}, 2222: {psk: [b, c]}}\n", {}},
        {"global: {psk: g}\nports: {22: {}, 23: {psk: []}}\n", {}},
        {"ports: {22: {psk: k, period: 1, tolerance: 0}, 23: {psk: k, period: 86400, tolerance: "
         "86400}}\n",
         {}},
        // Which ports lack a key, and where one goes.
        {"ports: {2222: {}, 22: {}, 80: {psk: k}}\n",
         {R"(__all__: Validation error: Missing psk for ports [{"ports": Array [Number(22), Number(2222)]}])",
          "ports 22 and 2222 have no key: give each a psk under its entry in ports, or give "
          "global a psk for every port without its own"}},
        {"ports: {1: {}, 2: {}, 3: {}}\n",
         {R"(__all__: Validation error: Missing psk for ports [{"ports": Array [Number(1), Number(2), Number(3)]}])",
          "ports 1, 2 and 3 have no key: give each a psk under its entry in ports, or give global "
          "a psk for every port without its own"}},
        {"global: {period: 60}\nports: {22: {}}\n",
         {R"(__all__: Validation error: Missing psk for ports [{"ports": Array [Number(22)]}])",
          no_key_22}},
        // An empty global key is an error, but it still counts as global's key.
        {"global: {psk: \"\"}\nports: {22: {}}\n",
         {"global.psk.psk string: " + empty_psk, is_empty("global.psk")}},
        {"ports: {22: {psk: k, period: 0}}\n",
         {"ports[0].period: " + period_0, period_is("ports.22", "0")}},
        {"ports: {22: {psk: k, period: 86401}}\n",
         {"ports[0].period: " + period_86401, period_is("ports.22", "86401")}},
        {"ports: {22: {psk: k, tolerance: 86401}}\n",
         {"ports[0].tolerance: " + tolerance_86401, tolerance_is("ports.22", "86401")}},
        {"ports: {22: {psk: k, connections: 1}, 23: {psk: k, connections: 64}}\n", {}},
        {"global: {connections: 0}\nports: {22: {psk: k, connections: 65}}\n",
         {"ports[0].connections: " + connections_65, connections_is("ports.22", "65"),
          "global.connections: " + connections_0, connections_is("global", "0")}},
        // global is checked even where every port overrides it.
        {"global: {period: 0, tolerance: 86401}\nports: {22: {psk: k, period: 30, tolerance: "
         "10}}\n",
         {"global.period: " + period_0, period_is("global", "0"),
          "global.tolerance: " + tolerance_86401, tolerance_is("global", "86401")}},
        {"ports: {22: {psk: [a, \"\", \"\"]}}\n",
         {"ports[0].psk.psk list: " + empty_psk + ", " + empty_psk, is_empty("ports.22.psk[1]"),
          is_empty("ports.22.psk[2]")}},
        // Positions follow ascending port numbers, not the order written.
        {"ports: {80: {psk: \"\"}, 22: {psk: k, period: 0}}\n",
         {"ports[0].period: " + period_0, period_is("ports.22", "0"),
          "ports[1].psk.psk string: " + empty_psk, is_empty("ports.80.psk")}},
        {"ports: {22: {psk: [\"\"], period: 0, tolerance: 86401}}\n",
         {"ports[0].period: " + period_0, period_is("ports.22", "0"),
          "ports[0].tolerance: " + tolerance_86401, tolerance_is("ports.22", "86401"),
          "ports[0].psk.psk list: " + empty_psk, is_empty("ports.22.psk[0]")}},
        {"global: {period: 86401}\nports: {22: {}, 23: {psk: k, tolerance: 86401}}\n",
         {R"(__all__: Validation error: Missing psk for ports [{"ports": Array [Number(22)]}])",
          no_key_22, "ports[1].tolerance: " + tolerance_86401, tolerance_is("ports.23", "86401"),
          "global.period: " + period_86401, period_is("global", "86401")}},
        // Key mappings: a key written in one must not be empty either; a key file's is checked
        // when it is read.
        {"ports: {22: {psk: [a, {name: b, psk: \"\"}, {name: c, psk_file: /k}]}}\n",
         {"ports[0].psk.psk list: " + empty_psk, is_empty("ports.22.psk[1]")}},
        // Names are unique in a list, named or by position; global's list is checked in global.
        {"ports: {22: {psk: [{name: alice, psk: a}, {name: bob, psk: b}]}}\n", {}},
        {"global: {psk: [{name: alice, psk: a}, b, {name: alice, psk: c}]}\n"
         "ports: {22: {}, 23: {psk: [x, {name: \"1\", psk: y}]}}\n",
         {"ports.23.psk[1] has the name 1 of ports.23.psk[0] (a key without a name is named by its "
          "position, from 1): give every key of a port a name of its own",
          "global.psk[2] has the name alice of global.psk[0]: give every key of a port a name of "
          "its own"}},
        // A key's dates leave it some time; a single day is enough.
        {"ports: {22: {psk: [{psk: k, not_before: 2027-01-31, not_after: 2027-01-31}]}}\n", {}},
        {"ports: {22: {psk: [k, {psk: k, not_before: 2027-02-01, not_after: 2027-01-31}]}}\n",
         {fmt::format("ports.22.psk[1]: not_before ({}) lies after not_after ({}): the key would "
                      "never open the port",
                      local_time(1801440000), local_time(1801439999))}},
    };
    for (const auto& c : cases) {
        // The cases have no names, so a failure is told apart by its YAML.
        SCOPED_TRACE(c.yaml);
        EXPECT_EQ(report_lines(c.yaml), c.lines);
    }
}

}  // namespace
}  // namespace halvoran
