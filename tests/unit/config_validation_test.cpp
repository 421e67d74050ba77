#include "daemon/config/validation.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/local_time.h"
#include "daemon/config/mapping.h"

namespace halvoran {
namespace {

// The report's lines, sorted: top-level entries come in no fixed order.
std::vector<std::string> report_lines(const std::string& yaml) {
    const auto config = parse_config(yaml);
    EXPECT_TRUE(config) << config.error().message;
    if (!config) return {};
    const Report report = validate(*config);
    const std::string text = render(report);
    EXPECT_EQ(report.empty(), text.empty());
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    EXPECT_FALSE(text.ends_with('\n'));
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct ValidationCase {
    std::string yaml;
    std::vector<std::string> lines;  // sorted
};

const std::string period_0 =
    R"(Validation error: range [{"min": Number(1.0), "max": Number(86400.0), "value": Number(0)}])";
const std::string period_86401 =
    R"(Validation error: range [{"min": Number(1.0), "max": Number(86400.0), "value": Number(86401)}])";
const std::string tolerance_86401 =
    R"(Validation error: range [{"max": Number(86400.0), "value": Number(86401)}])";
const std::string connections_0 =
    R"(Validation error: range [{"min": Number(1.0), "max": Number(64.0), "value": Number(0)}])";
const std::string connections_65 =
    R"(Validation error: range [{"min": Number(1.0), "max": Number(64.0), "value": Number(65)}])";
const std::string empty_psk = "Validation error: Empty PSK value [{}]";

TEST(ConfigValidationTest, ReportLines) {
    const std::vector<ValidationCase> cases = {
        {"ports: {}\n", {}},
        {"ports: {22: {psk: a}, 2222: {psk: [b, c]}}\n", {}},
        {"global: {psk: g}\nports: {22: {}, 23: {psk: []}}\n", {}},
        {"ports: {22: {psk: k, period: 1, tolerance: 0}, 23: {psk: k, period: 86400, tolerance: "
         "86400}}\n",
         {}},
        {"ports: {2222: {}, 22: {}, 80: {psk: k}}\n",
         {R"(__all__: Validation error: Missing psk for ports [{"ports": Array [Number(22), Number(2222)]}])"}},
        {"global: {period: 60}\nports: {22: {}}\n",
         {R"(__all__: Validation error: Missing psk for ports [{"ports": Array [Number(22)]}])"}},
        // An empty global key is an error, but it still counts as global's key.
        {"global: {psk: \"\"}\nports: {22: {}}\n", {"global.psk.psk string: " + empty_psk}},
        {"ports: {22: {psk: k, period: 0}}\n", {"ports[0].period: " + period_0}},
        {"ports: {22: {psk: k, connections: 1}, 23: {psk: k, connections: 64}}\n", {}},
        {"global: {connections: 0}\nports: {22: {psk: k, connections: 65}}\n",
         {"global.connections: " + connections_0, "ports[0].connections: " + connections_65}},
        {"ports: {22: {psk: k, period: 86401}}\n", {"ports[0].period: " + period_86401}},
        {"ports: {22: {psk: k, tolerance: 86401}}\n", {"ports[0].tolerance: " + tolerance_86401}},
        // global is checked even where every port overrides it.
        {"global: {period: 0, tolerance: 86401}\nports: {22: {psk: k, period: 30, tolerance: "
         "10}}\n",
         {"global.period: " + period_0, "global.tolerance: " + tolerance_86401}},
        {"ports: {22: {psk: [a, \"\", \"\"]}}\n",
         {"ports[0].psk.psk list: " + empty_psk + ", " + empty_psk}},
        // Positions follow ascending port numbers, not the order written.
        {"ports: {80: {psk: \"\"}, 22: {psk: k, period: 0}}\n",
         {"ports[0].period: " + period_0, "ports[1].psk.psk string: " + empty_psk}},
        {"ports: {22: {psk: [\"\"], period: 0, tolerance: 86401}}\n",
         {"ports[0].period: " + period_0, "ports[0].psk.psk list: " + empty_psk,
          "ports[0].tolerance: " + tolerance_86401}},
        // Key mappings: a key written in one must not be empty either; a key file's is checked
        // when it is read.
        {"ports: {22: {psk: [a, {name: b, psk: \"\"}, {name: c, psk_file: /k}]}}\n",
         {"ports[0].psk.psk list: " + empty_psk}},
        // Names are unique in a list, named or by position; global's list is checked in global.
        {"ports: {22: {psk: [{name: alice, psk: a}, {name: bob, psk: b}]}}\n", {}},
        {"global: {psk: [{name: alice, psk: a}, b, {name: alice, psk: c}]}\n"
         "ports: {22: {}, 23: {psk: [x, {name: \"1\", psk: y}]}}\n",
         {"global.psk[2] has the name alice of global.psk[0]: give every key of a port a name of "
          "its own",
          "ports.23.psk[1] has the name 1 of ports.23.psk[0] (a key without a name is named by its "
          "position, from 1): give every key of a port a name of its own"}},
        // A key's dates leave it some time; a single day is enough.
        {"ports: {22: {psk: [{psk: k, not_before: 2027-01-31, not_after: 2027-01-31}]}}\n", {}},
        {"ports: {22: {psk: [k, {psk: k, not_before: 2027-02-01, not_after: 2027-01-31}]}}\n",
         {fmt::format("ports.22.psk[1]: not_before ({}) lies after not_after ({}): the key would "
                      "never open the port",
                      local_time(1801440000), local_time(1801439999))}},
        {"global: {period: 86401}\nports: {22: {}, 23: {psk: k, tolerance: 86401}}\n",
         {R"(__all__: Validation error: Missing psk for ports [{"ports": Array [Number(22)]}])",
          "global.period: " + period_86401, "ports[1].tolerance: " + tolerance_86401}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        EXPECT_EQ(report_lines(c.yaml), c.lines);
    }
}

}  // namespace
}  // namespace halvoran
