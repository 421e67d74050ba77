// Reading the daemon's table out of nft's ruleset listing, and a set's elements.
#include "daemon/nftables/table_listing.h"

#include <gtest/gtest.h>

namespace halvoran {
namespace {

// As nft lists a ruleset with handles, numeric time and no elements, with another table around
// the daemon's that has objects of the same names and a comment that is not UTF-8.
constexpr const char* ruleset =
    "table ip filter { # handle 1\n"
    "\tcomment \"caf\xE9 {\"\n"
    "\tchain input { # handle 1\n"
    "\t\ttype filter hook input priority filter; policy accept;\n"
    "\t\ttcp dport 22 accept # handle 2\n"
    "\t}\n"
    "}\n"
    "table inet halvoran { # handle 7\n"
    "\tmap dispatch { # handle 10\n"
    "\t\ttype inet_service : verdict\n"
    "\t}\n"
    "\n"
    "\tset valid_seq_22 { # handle 2\n"
    "\t\ttypeof tcp sequence\n"
    "\t\tsize 20\n"
    "\t\ttimeout 50s\n"
    "\t\tgc-interval 100s\n"
    "\t}\n"
    "\n"
    "\tset invalidated_seq_22 { # handle 3\n"
    "\t\ttypeof tcp sequence\n"
    "\t\tsize 20\n"
    "\t\tflags dynamic,timeout\n"
    "\t\ttimeout 50s\n"
    "\t\tgc-interval 100s\n"
    "\t}\n"
    "\n"
    "\tchain port_22 { # handle 1\n"
    "\t\tcomment \"not a rule\"\n"
    "\t\tct state established accept # handle 5\n"
    "\t\ttcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } accept # handle 7\n"
    "\t\tdrop # handle 8\n"
    "\t}\n"
    "\n"
    "\tchain input { # handle 4\n"
    "\t\ttype filter hook input priority 20; policy accept;\n"
    "\t\ttcp dport vmap @dispatch # handle 9\n"
    "\t}\n"
    "}\n"
    "table inet other { # handle 9\n"
    "\tchain port_80 { # handle 1\n"
    "\t\taccept # handle 2\n"
    "\t}\n"
    "}\n";

// The tables around the daemon's are there to mislead: one has a chain input of its own and an
// opening brace inside a quoted comment, the other a chain port_80. Two chains in the result mean
// that port_80 was left out and that the brace did not upset where tables begin and end.
TEST(TableListingTest, ReadsTheDaemonsTableOnly) {
    const TableState state = read_table_state(ruleset);
    EXPECT_TRUE(state.exists);
    ASSERT_EQ(state.chains.size(), 2u);
    // A base chain's type line is kept apart from its rules, and each rule's handle is cut from
    // its text and kept as a number.
    EXPECT_EQ(state.chains.at("input"),
              (ListedChain{"type filter hook input priority 20; policy accept;",
                           {{"tcp dport vmap @dispatch", 9}}}));
    // No type line, so no declaration. The quoted comment has no handle and is not taken for a
    // rule, and the braces within the second rule do not end the chain.
    EXPECT_EQ(state.chains.at("port_22"),
              (ListedChain{std::nullopt,
                           {{"ct state established accept", 5},
                            {"tcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } "
                             "accept",
                             7},
                            {"drop", 8}}}));
    // Size, timeout and gc-interval, the last two in seconds: "timeout 50s" is read as 50. The
    // second set differs by its flags alone.
    const SetProperties valid{"tcp sequence", 20, 50, 100};
    SetProperties invalidated = valid;
    invalidated.flags = "dynamic,timeout";
    EXPECT_EQ(state.sets, (std::map<std::string, SetProperties>{
                              {"valid_seq_22", valid}, {"invalidated_seq_22", invalidated}}));
    // No value for the elements means that the listing did not tell them, which is not the same as
    // a map known to be empty.
    EXPECT_EQ(state.maps, (std::map<std::string, ListedMap>{
                              {"dispatch", {"type inet_service : verdict", std::nullopt}}}));
}

// A table with an owner lists more after its handle, and its flags. nft 1.1 (Debian 13) lists
// the SYN match in a form of its own.
TEST(TableListingTest, ReadsAnOwnedTable) {
    const TableState state = read_table_state(
        "table inet halvoran { # handle 8 progname halvoran-nftabl\n"
        "\tflags owner,persist\n"
        "\tchain port_22 { # handle 1\n"
        "\t\ttcp flags & (fin | syn | rst | ack) == syn counter name \"refused_22\" # handle 2\n"
        "\t\tdrop # handle 3\n"
        "\t}\n"
        "}\n");
    EXPECT_TRUE(state.exists);
    EXPECT_EQ(state.flags, "owner,persist");
    // The match listed as "tcp flags & (fin | syn | rst | ack) == syn" is read in the shorter form
    // "syn / fin,syn,rst,ack", so a rule compares equal whichever form nft lists. The rest of the
    // rule keeps its text.
    EXPECT_EQ(state.chains.at("port_22"),
              (ListedChain{std::nullopt,
                           {{"tcp flags syn / fin,syn,rst,ack counter name \"refused_22\"", 2},
                            {"drop", 3}}}));
}

// "list map" output, maps without elements included, elements over several rows.
TEST(TableListingTest, ReadsMapElements) {
    // Only dispatch is known at first; forward_dispatch enters the state through
    // read_map_elements(), from a second block for the same table.
    TableState state = read_table_state("table inet halvoran {\n\tmap dispatch {\n\t}\n}\n");
    read_map_elements(
        "table inet halvoran {\n"
        "\tmap dispatch {\n"
        "\t\ttype inet_service : verdict\n"
        "\t\telements = { 22 : jump port_22, 80 : accept,\n"
        "\t\t\t     443 : jump port_443 }\n"
        "\t}\n"
        "}\n"
        "table inet halvoran {\n"
        "\tmap forward_dispatch {\n"
        "\t\ttype inet_service : verdict\n"
        "\t}\n"
        "}\n",
        state);
    EXPECT_EQ(state.maps.at("dispatch").elements,
              (ListedElements{{"22", "jump port_22"}, {"80", "accept"}, {"443", "jump port_443"}}));
    // Listed without an elements line, so now known to be empty: an empty list, where a map not
    // yet read for elements has no value.
    EXPECT_EQ(state.maps.at("forward_dispatch").elements, ListedElements{});
}

TEST(TableListingTest, MissingTableAndUnreadableProperties) {
    EXPECT_FALSE(read_table_state("table ip filter {\n}\n").exists);
    EXPECT_FALSE(read_table_state("").exists);

    // Neither "8x" nor "1m30s" is a plain number or a plain count of seconds. Both stay without a
    // value instead of being read as 8 or 1, and the set is still listed with its type.
    const TableState state = read_table_state(
        "table inet halvoran {\n\tset s {\n\t\ttypeof tcp sequence\n\t\tsize 8x\n"
        "\t\ttimeout 1m30s\n\t}\n\tchain c {\n\t}\n}\n");
    EXPECT_TRUE(state.exists);
    EXPECT_EQ(state.sets.at("s"), (SetProperties{"tcp sequence", {}, {}, {}}));
    EXPECT_EQ(state.chains.at("c"), ListedChain{});
}

TEST(TableListingTest, ReadsElementsWhenTheListingShowsThem) {
    const TableState state = read_table_state(
        "table inet halvoran { # handle 7\n"
        "\tset valid_seq_22 { # handle 2\n"
        "\t\ttypeof tcp sequence\n"
        "\t\ttimeout 50s\n"
        "\t\telements = { 1 timeout 9s expires 8s, 2 timeout 9s expires 8s,\n"
        "\t\t\t     3 timeout 9s expires 7s }\n"
        "\t}\n"
        "\tset invalidated_seq_22 { # handle 3\n"
        "\t\ttimeout 50s\n"
        "\t\telements = { 7 expires 28s }\n"
        "\t}\n"
        "\tset empty { # handle 4\n"
        "\t}\n"
        "}\n");
    // The seconds come from "expires", plus one: 8s gives 9 and 28s gives 29. The set named empty
    // gets no entry here.
    EXPECT_EQ(state.elements,
              (std::map<std::string, std::vector<Element>>{
                  {"valid_seq_22", {{1, 9}, {2, 9}, {3, 8}}}, {"invalidated_seq_22", {{7, 29}}}}));
    // The set's own timeout must not be overwritten by the "timeout 9s" that stands with its
    // elements.
    EXPECT_EQ(state.sets.at("valid_seq_22").timeout, 50u);
}

// nft shows whole seconds, so one is added to what is left: "expires 0s" becomes 1, and an element
// in its last second does not end up with no time. 3000000001 is above the largest signed 32-bit
// number, so numbers must be read as unsigned.
TEST(SetElementsTest, EachElementKeepsTheSecondsItHasLeftRoundedUp) {
    const struct {
        const char* what;
        const char* listing;
        std::vector<Element> read;
    } cases[] = {
        {"no elements", "table inet halvoran {\n\tset s {\n\t\ttimeout 50s\n\t}\n}\n", {}},
        {"default timeout and own timeout",
         "\t\telements = { 7 expires 28s, 3000000001 timeout 25s expires 0s }\n",
         {{7, 29}, {3000000001, 1}}},
        {"wrapped over rows",
         "\t\telements = { 1 timeout 9s expires 8s, 2 timeout 9s expires 8s,\n"
         "\t\t\t     3 timeout 9s expires 7s }\n\t}\n",
         {{1, 9}, {2, 9}, {3, 8}}},
        {"no expiry: own timeout, else the set's",
         "\t\telements = { 5 timeout 12s, 6 }\n",
         {{5, 12}, {6, 50}}},
    };
    // 50 is the set's default timeout, used for an element with neither an expiry nor a timeout of
    // its own: 6 gets 50, while 5 gets its own 12.
    for (const auto& c : cases) EXPECT_EQ(read_set_elements(c.listing, 50), c.read) << c.what;
}

}  // namespace
}  // namespace halvoran
