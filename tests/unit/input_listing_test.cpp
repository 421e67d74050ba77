/*
 * Checks how read_handled_ports turns an nftables chain listing into pairs of port and rule
 * handle. Rows that match the dispatch rule's form are read, the listing's frame is skipped, and
 * other rows are left out with a warning. The captured log shows which of these happened.
 */
#include "daemon/nftables/input_listing.h"

#include "tests/support/captured_log.h"

namespace halvoran {
namespace {

using Ports = std::vector<HandledPort>;

constexpr std::string_view warning = "Rule in input chain contained unexpected value: ";

class InputListingTest : public testing::CapturedLog {
  protected:
    // Must run before any reading, so that warnings land in the captured log.
    void SetUp() override { capture(spdlog::level::info); }
};

struct RowCase {
    const char* what;
    std::string row;
    Ports read;  // empty: the row is left out with a warning
};

TEST_F(InputListingTest, ReadsDispatchRulesAndWarnsAboutOtherRows) {
    // The limits come in pairs: port 65535 is read and 65536 is not, and handle
    // 18446744073709551615, the largest 64-bit value, is read while the next one is not.
    const RowCase cases[] = {
        {"a dispatch rule", "\t\ttcp dport 22 jump port_22 # handle 4", {{22, 4}}},
        {"the jump target is not compared", "tcp dport 22 jump port_23 # handle 4", {{22, 4}}},
        {"highest port and handle",
         "tcp dport 65535 jump port_1 # handle 18446744073709551615",
         {{65535, 18446744073709551615u}}},
        {"Unicode white space",
         "\xC2\xA0tcp dport 80 jump port_80\xE3\x80\x80#\xE2\x80\x89handle 7",
         {{80, 7}}},
        {"a carriage return before the line feed",
         "\ttcp dport 22 jump port_22 # handle 4\r\n",
         {{22, 4}}},
        {"a counter between port and jump",
         "\t\ttcp dport 22 counter packets 0 bytes 0 jump port_22 # handle 4",
         {}},
        {"a port above 65535", "\t\ttcp dport 65536 jump port_65536 # handle 4", {}},
        {"a handle above 64 bits", "tcp dport 22 jump port_22 # handle 18446744073709551616", {}},
        {"non-ASCII digits", "tcp dport \xD9\xA2\xD9\xA2 jump port_22 # handle 4", {}},
        {"no handle", "\t\ttcp dport 22 jump port_22", {}},
        {"a blank after the handle", "\t\ttcp dport 22 jump port_22 # handle 4 ", {}},
        {"an empty row", "\n", {}},
    };
    for (const auto& c : cases) {
        // The log grows over all cases, so a row that is read is checked against the count before
        // it.
        const std::size_t warnings = times_logged(warning);
        EXPECT_EQ(read_handled_ports(c.row), c.read) << c.what;
        // The warning quotes the row without its line end; for the empty row nothing follows the
        // prefix.
        const std::string row = c.row.substr(0, c.row.find_first_of("\r\n"));
        if (c.read.empty()) {
            EXPECT_EQ(times_logged(std::string(warning) + row + "\n"), 1u) << c.what;
        } else {
            EXPECT_EQ(times_logged(warning), warnings) << c.what;
        }
    }
}

TEST_F(InputListingTest, SkipsFrameRowsSilentlyAndKeepsListingOrder) {
    const std::string listing =
        "table inet halvoran {\n"
        "\tchain input { # handle 1\n"
        "\t\ttype filter hook input priority filter + 20; policy accept;\n"
        "\t\ttcp dport 22 jump port_22 # handle 4\n"
        "\t\ttcp dport 80 jump port_80 # handle 9\n"
        "\t\ttcp dport 22 jump port_22 # handle 12\n"
        "\t}\n"
        "}\n";
    // Port 22 appears twice, with handles 4 and 12: duplicates are kept, neither merged nor
    // sorted.
    EXPECT_EQ(read_handled_ports(listing), (Ports{{22, 4}, {80, 9}, {22, 12}}));
    EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace halvoran
