/*
 * Feeds set listings as text to the parser and checks both the properties it returns and the
 * warning it logs about rows it does not expect. The fixture starts capturing the log before each
 * test, so a test can also require silence. The warning quotes the listing, so the last tests
 * check that element lists are masked, first through the log and then by calling the masking
 * function directly.
 */
#include "daemon/nftables/set_listing.h"

#include "tests/support/captured_log.h"

namespace halvoran {
namespace {

constexpr std::uint64_t max64 = 18446744073709551615u;

class SetListingTest : public testing::CapturedLog {
  protected:
    void SetUp() override { capture(spdlog::level::info); }
};

// The frame nft prints around a set's properties.
std::string listing(const std::string& rows) {
    // `rows` must end each row with a line feed, or the closing brace would join the last one. The
    // frame's head takes rows 1 and 2, so the first property is row 3.
    return "table inet halvoran {\n\tset valid_seq_22 {\n" + rows + "\t}\n}\n";
}

// `read` gives typeof, size, timeout and gc-interval in that order; empty braces stand for an
// absent property.
struct PropertiesCase {
    const char* what;
    std::string rows;
    SetProperties read;
};

TEST_F(SetListingTest, ReadsEachPropertyFromItsRow) {
    const PropertiesCase cases[] = {
        {"as nft lists it",
         "\t\ttypeof tcp sequence\n\t\tsize 8\n\t\ttimeout 90s\n\t\tgc-interval 180s\n",
         {"tcp sequence", 8, 90, 180}},
        {"nothing", "", {}},
        {"typeof keeps what follows its blank",
         "\t\ttypeof  tcp sequence \n",
         {" tcp sequence ", {}, {}, {}}},
        {"size with a plus sign", "\t\tsize +8\n", {{}, 8, {}, {}}},
        {"size with a trailing letter", "\t\tsize 8x\n", {}},
        {"size with a minus sign", "\t\tsize -8\n", {}},
        {"size without digits", "\t\tsize +\n", {}},
        {"the largest size", "\t\tsize 18446744073709551615\n", {{}, max64, {}, {}}},
        {"a size beyond 64 bits", "\t\tsize 18446744073709551616\n", {}},
        {"every trailing s goes", "\t\ttimeout 90ss\n\t\tgc-interval 180sss\n", {{}, {}, 90, 180}},
        {"minutes are not read", "\t\ttimeout 1m30s\n\t\tgc-interval 3m\n", {}},
        {"a later row replaces an earlier one", "\t\tsize 8\n\t\tsize 9\n", {{}, 9, {}, {}}},
        {"also by making it absent", "\t\ttimeout 90s\n\t\ttimeout soon\n", {}},
        {"an element list", "\t\tsize 8\n\t\telements = { 42 expires 10s }\n", {{}, 8, {}, {}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_set_listing(listing(c.rows)), c.read) << c.what;
    }
    // A known property whose value cannot be read, such as `size 8x`, is left absent without a
    // warning.
    EXPECT_EQ(log(), "");
}

TEST_F(SetListingTest, UnexpectedRowsAreNamedInOneWarning) {
    // Rows 4 and 7: a flags row and a row of white space only. Row 6 ends with "{".
    const std::string text =
        "table inet halvoran {\n\tset s {\n\t\ttypeof tcp sequence\n\t\tflags timeout\n"
        "\t\tsize 8\n\t\tx {\n \t\n\t}\n}\n";
    // An unexpected row does not stop the parse: the size in row 5 is still read after the flags
    // in row 4.
    EXPECT_EQ(read_set_listing(text), (SetProperties{"tcp sequence", 8, {}, {}}));
    EXPECT_EQ(times_logged(" WARN halvoran_nftables::nftables - Unexpected row(s) (4 ,7) in set "
                           "listing: " +
                           text + "\n"),
              1u)
        << log();
}

TEST_F(SetListingTest, EmptyAndOneCharacterRowsAreUnexpected) {
    // Rows 2 and 4 hold only a closing brace once their indentation is gone, so they are not
    // reported.
    read_set_listing("\n}\nx\n \t}\n");
    EXPECT_EQ(times_logged("Unexpected row(s) (1 ,3) in set listing: "), 1u) << log();
}

// The elements of a valid set open its port; the warning is written at the default level.
TEST_F(SetListingTest, WarningHidesTheElementList) {
    const std::string elements =
        "\t\telements = { 3000000001 expires 74s, 3000000002 expires 74s, 3000000003 expires "
        "74s,\n"
        "\t\t\t     3000000004 expires 74s }\n";
    read_set_listing(listing("\t\ttypeof tcp sequence\n\t\tsize 8\n" + elements));
    // The head, typeof and size take rows 1 to 4 and the elements row is 5, so only the wrapped
    // row 6 is unexpected; yet both element rows are masked in the quote.
    EXPECT_EQ(times_logged("Unexpected row(s) (6) in set listing: " +
                           listing("\t\ttypeof tcp sequence\n\t\tsize 8\n\t\t<elements hidden>\n"
                                   "\t\t\t     <elements hidden>\n") +
                           "\n"),
              1u)
        << log();
    // These nine digits begin each of the four elements, so one search covers them all.
    EXPECT_EQ(times_logged("300000000"), 0u);
}

struct HideCase {
    const char* what;
    std::string listing;
    std::string shown;
};

// Masking keeps each row's indentation and line end. It stops after the row that ends with a
// closing brace, so the set's own brace stays; without such a row it runs to the end.
TEST(HideElementsTest, HidesFromTheElementsRowToTheRowThatClosesTheList) {
    const HideCase cases[] = {
        {"no elements", "\tset s {\n\t\tsize 8\n\t}\n", "\tset s {\n\t\tsize 8\n\t}\n"},
        {"one row", "\t\telements = { 42 }\n\t}\n", "\t\t<elements hidden>\n\t}\n"},
        {"wrapped rows", "\t\telements = { 1,\n\t\t\t 2,\n\t\t\t 3 }\n\t}\n",
         "\t\t<elements hidden>\n\t\t\t <elements hidden>\n\t\t\t <elements hidden>\n\t}\n"},
        {"carriage returns stay", "  elements = { 1,\r\n 2 }\r\n}",
         "  <elements hidden>\r\n <elements hidden>\r\n}"},
        {"a list that never closes", "elements = { 1,\n 2",
         "<elements hidden>\n <elements hidden>"},
        {"a later elements row", "x\nelements = { 1 }\ny\n", "x\n<elements hidden>\ny\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(hide_elements(c.listing), c.shown) << c.what;
}

}  // namespace
}  // namespace halvoran
