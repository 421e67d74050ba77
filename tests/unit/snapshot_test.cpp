// Reading the table from nft's JSON listing, and comparing what was read.
#include "daemon/nftables/snapshot.h"

#include <gmock/gmock.h>

#include "tests/unit/small_table.h"

namespace halvoran {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Reads the listing again at each call, so a test can change its snapshot freely. GoogleTest's
// ASSERT macros return without a value and cannot be used in a function that returns one; hence
// the EXPECT and the empty snapshot, with which the calling test runs on after a failed reading.
// The error is asked for only when the check fails.
TableSnapshot small() {
    auto snapshot = read_snapshot(testing::small_listing);
    EXPECT_TRUE(snapshot) << snapshot.error();
    return snapshot ? std::move(*snapshot) : TableSnapshot{};
}

// A listing of the given entries of the daemon's table.
std::string listing(const json& entries) {
    json objects = json::array();
    // The entry is taken by value because the two fields are added to it and the argument is
    // const.
    for (json entry : entries) {
        // An entry is an object with one member: its name is the kind, such as "set", and its
        // value the object itself. The family and table written into it make it count as the
        // daemon's; without them the reader would pass it over.
        json& object = entry.begin().value();
        object["family"] = "inet";
        object["table"] = "halvoran";
        // The reference above points into the entry, so the move has to come after the last use of
        // it.
        objects.push_back(std::move(entry));
    }
    return json{{"nftables", objects}}.dump();
}

// The nested braces give {"expr": [{"accept": null}]}: nlohmann::json reads a list of pairs that
// start with a string as an object, and other lists as arrays.
const json accept_rule = {{"expr", {{{"accept", nullptr}}}}};

// What nft says of a table that the daemon made: every object without its handle, counters
// without their values, the sequence sets without their elements, which are read as numbers with
// the seconds they have left (one more than a listing shows, which rounds down).
TEST(ReadSnapshotTest, ReadsTheKernelsListingOfASmallTable) {
    const TableSnapshot snapshot = small();
    EXPECT_TRUE(snapshot.exists);
    std::vector<ObjectKey> keys;
    for (const auto& [key, object] : snapshot.objects) {
        keys.push_back(key);
        // Searching the whole text finds a handle at any depth, which matters for chains: their
        // rules are nested in them and had handles of their own in the listing.
        EXPECT_EQ(object.dump().find("handle"), std::string::npos) << describe(key);
    }
    // The keys come out sorted by kind and then by name, though the listing starts with a counter
    // and has its chains near the end. The metainfo and table entries give no key, and the rules
    // are found inside their chains.
    EXPECT_EQ(keys, (std::vector<ObjectKey>{{"chain", "forward"},
                                            {"chain", "input"},
                                            {"chain", "port_22"},
                                            {"chain", "port_80"},
                                            {"counter", "admitted_22"},
                                            {"counter", "refused_22"},
                                            {"counter", "replayed_22"},
                                            {"limit", "audit_22"},
                                            {"map", "dispatch"},
                                            {"map", "forward_dispatch"},
                                            {"set", "allow_ipv4_22"},
                                            {"set", "allow_ipv6_22"},
                                            {"set", "exempt_ipv4_22"},
                                            {"set", "exempt_ipv6_22"},
                                            {"set", "invalidated_seq"},
                                            {"set", "valid_seq"}}));
    // Looks up with at(), so a missing object ends the test with an exception instead of comparing
    // as null. It returns a copy.
    const auto object = [&](const char* kind, const char* name) {
        return snapshot.objects.at({kind, name});
    };
    // Once name, family, table, handle, packets and bytes are taken out, nothing is left of a
    // counter. Its values are checked below, in the snapshot's counters.
    EXPECT_EQ(object("counter", "admitted_22"), json::object());
    EXPECT_EQ(object("limit", "audit_22"), json::parse(R"({"rate": 10, "per": "second",
                                                           "burst": 20})"));
    EXPECT_EQ(object("set", "valid_seq"), json::parse(R"({"type": ["inet_service", "integer"],
                                                          "size": 1024, "flags": ["timeout"]})"));
    EXPECT_EQ(object("set", "invalidated_seq"), object("set", "valid_seq"));
    EXPECT_EQ(object("set", "exempt_ipv4_22"), json::parse(R"({"type": "ipv4_addr",
                                                               "flags": ["interval"],
                                                               "elem": ["192.0.2.7"]})"));
    EXPECT_EQ(object("chain", "port_80"),
              json::parse(R"({"rules": [{"expr": [{"drop": null}]}]})"));
    EXPECT_EQ(object("chain", "input"),
              json::parse(R"({"type": "filter", "hook": "input", "prio": 20, "policy": "accept",
                              "rules": [{"expr": [{"vmap": {"key": {"payload": {"protocol": "tcp",
                              "field": "dport"}}, "data": "@dispatch"}}]}]})"));
    // One for each "add rule" statement in port_22_rules, with handles 16 to 30 in the listing.
    EXPECT_EQ(object("chain", "port_22")["rules"].size(), 15u);

    // The listing says "expires": 39 for both valid numbers, which is read as 40, and 29 and 44
    // for the used ones, read as 30 and 45.
    EXPECT_EQ(snapshot.valid, (std::vector<Number>{{22, 1001, 40}, {22, 1002, 40}}));
    EXPECT_EQ(snapshot.invalidated, (std::vector<Number>{{22, 999, 30}, {22, 1001, 45}}));
    EXPECT_EQ(snapshot.counters,
              (std::map<std::string, CounterValues>{
                  {"admitted_22", {3, 180}}, {"refused_22", {0, 0}}, {"replayed_22", {0, 0}}}));
}

// What the kernel changes by itself, and the order in which it lists things, is no difference:
// handles, counter values, the sequence sets' elements and their expiry, the order of elements,
// and chains listed after their rules.
TEST(ReadSnapshotTest, WhatTheKernelChangesByItselfIsNoDifference) {
    json relisted = json::parse(testing::small_listing);
    json& entries = relisted["nftables"];
    json chains = json::array();
    json others = json::array();
    for (json& entry : entries) {
        json& object = entry.begin().value();
        if (object.contains("handle")) object["handle"] = object["handle"].get<int>() + 100;
        if (object.contains("packets")) object["packets"] = 7000;
        if (object.contains("bytes")) object["bytes"] = 9000;
        if (object.contains("elem")) {
            // Only elements are turned round. The order of the expressions in a rule, and of the
            // rules in a chain, has a meaning and is kept.
            std::reverse(object["elem"].begin(), object["elem"].end());
        }
        const std::string name = object.value("name", "");
        if (name == "valid_seq") object["elem"] = json::array();
        // This relies on the reversal above: 1001 was listed second and is now element 0. Its 3
        // seconds are read as 4, although its timeout still says 45, so it is the expiry that
        // counts.
        if (name == "invalidated_seq") object["elem"][0]["elem"]["expires"] = 3;
        (entry.begin().key() == "chain" ? chains : others).push_back(entry);
    }
    // The rules have gone into the other list in their old order, so each chain now follows its
    // rules and the reader has to collect rules for a chain that it has not met yet.
    for (json& chain : chains) others.push_back(chain);
    entries = others;

    const auto reread = read_snapshot(relisted.dump());
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_THAT(differing_objects(small(), *reread), IsEmpty());
    // Stricter than the line before: the stored objects themselves are equal, so the order of
    // elements is evened out on reading and not merely ignored by the comparison.
    EXPECT_EQ(reread->objects, small().objects);
    EXPECT_THAT(reread->valid, IsEmpty());
    EXPECT_THAT(reread->invalidated,
                UnorderedElementsAre(Number{22, 999, 30}, Number{22, 1001, 4}));
    EXPECT_EQ(reread->counters.at("admitted_22"), (CounterValues{7000, 9000}));
}

// An earlier version kept the used numbers of each port in a set of its own, keyed by the number
// alone: they count as used numbers of that port. Its sets of valid numbers are not the daemon's.
TEST(ReadSnapshotTest, AnEarlierVersionsUsedNumbersAreThoseOfTheirPort) {
    const auto earlier = read_snapshot(testing::earlier_listing);
    ASSERT_TRUE(earlier) << earlier.error();
    // The port 22 comes from the end of the set's name. Number 11 has no timeout of its own, only
    // "expires": 49, which gives 50; number 99 expires in 2 and gives 3.
    EXPECT_EQ(earlier->invalidated, (std::vector<Number>{{22, 11, 50}, {22, 99, 3}}));
    EXPECT_THAT(earlier->valid, IsEmpty());
    EXPECT_FALSE(earlier->objects.at({"set", "invalidated_seq_22"}).contains("elem"));
    // As this set is not read as numbers, its two elements stay in the object like those of an
    // ordinary set, while the set of used numbers has lost its own.
    EXPECT_EQ(earlier->objects.at({"set", "valid_seq_22"})["elem"].size(), 2u);
    EXPECT_EQ(dispatched_ports(*earlier, "dispatch"), (std::set<std::uint16_t>{9, 22}));
}

// A budget's sources, each with the port that names its budget's sets: the ports that share the
// budget share them. Their elements are no part of the set's form, which the kernel changes.
TEST(ReadSnapshotTest, TheBudgetsSourcesWithTheirBudget) {
    const json set_of = json{{"type", "ipv4_addr"}, {"flags", {"dynamic", "timeout"}}};
    // Works on a copy of the bare form, so that the form can be compared below with what the
    // reader keeps of the set.
    const auto set = [&](const char* name, json elements) {
        json object = set_of;
        object["name"] = name;
        object["elem"] = std::move(elements);
        return json{{"set", std::move(object)}};
    };
    const auto read = read_snapshot(listing(json::array({
        set("blocked_ipv4_22",
            {{{"elem", {{"val", "192.0.2.7"}, {"timeout", 900}, {"expires", 842}}}}}),
        set("guessing_ipv6_2222", {{{"elem",
                                     {{"val", "2001:db8:1:2::"},
                                      {"expires", 41},
                                      {"counter", {{"packets", 12}, {"bytes", 720}}}}}}}),
        set("trusted_ipv4_22", {"198.51.100.4"}),
        set("blocked_ipv4_x", {"192.0.2.9"}),
    })));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->blocked, (std::vector<HeldSource>{{false, "192.0.2.7", 843, 0, 22}}));
    EXPECT_EQ(read->guessing, (std::vector<HeldSource>{{true, "2001:db8:1:2::", 42, 12, 2222}}));
    EXPECT_EQ(read->trusted, (std::vector<HeldSource>{{false, "198.51.100.4", 0, 0, 22}}));
    EXPECT_EQ(read->objects.at({"set", "blocked_ipv4_22"}), set_of);
    // A name that does not end in a port number is not a budget's set: its address is missing from
    // the blocked sources above and stays among the elements of an ordinary set.
    EXPECT_EQ(read->objects.at({"set", "blocked_ipv4_x"}).at("elem"), json::array({"192.0.2.9"}));
}

TEST(ReadSnapshotTest, SequenceElementsOfEveryShape) {
    // The time is the expiry plus one, so an expiry of 0 still gives 1; without an expiry it is
    // the timeout as it stands, and without either it is 0. Port and number must fit 16 and 32
    // bits: 65535 and 4294967295 are read, and one more of either drops the element instead of
    // wrapping to 0. An unusable time, as in the last case, costs only the time and not the
    // number.
    const struct {
        const char* element;
        std::optional<Number> number;
    } cases[] = {
        {R"({"elem": {"val": {"concat": [22, 5]}, "timeout": 40, "expires": 39}})",
         Number{22, 5, 40}},
        {R"({"elem": {"val": {"concat": [22, 5]}, "timeout": 40, "expires": 0}})",
         Number{22, 5, 1}},
        {R"({"elem": {"val": {"concat": [22, 5]}, "timeout": 40}})", Number{22, 5, 40}},
        {R"({"concat": [65535, 4294967295]})", Number{65535, 4294967295, 0}},
        {R"({"concat": [65536, 5]})", std::nullopt},
        {R"({"concat": [22, 4294967296]})", std::nullopt},
        {R"({"concat": [-1, 5]})", std::nullopt},
        {R"({"concat": ["22", 5]})", std::nullopt},
        {R"({"concat": [22]})", std::nullopt},
        {R"({"concat": [22, 5, 6]})", std::nullopt},
        {R"({"elem": {"val": 5, "timeout": 40}})", std::nullopt},
        {R"({"elem": 5})", std::nullopt},
        {"5", std::nullopt},
        {"null", std::nullopt},
        {R"({"elem": {"val": {"concat": [22, 5]}, "timeout": "40", "expires": -1}})",
         Number{22, 5, 0}},
    };
    for (const auto& c : cases) {
        // Both sets must read an element alike, so each case runs once for either, and the number
        // is looked for in the list that belongs to the set.
        for (const char* set : {"valid_seq", "invalidated_seq"}) {
            const std::string text = listing(
                json::array({{{"set", {{"name", set}, {"elem", {json::parse(c.element)}}}}}}));
            const auto snapshot = read_snapshot(text);
            ASSERT_TRUE(snapshot) << text;
            const auto& numbers =
                std::string(set) == "valid_seq" ? snapshot->valid : snapshot->invalidated;
            EXPECT_EQ(numbers, c.number ? std::vector<Number>{*c.number} : std::vector<Number>{})
                << set << " " << c.element;
        }
    }
}

// A listing is input: whatever its shape, reading it fails with a reason or passes over what it
// cannot use, and never throws.
TEST(ReadSnapshotTest, OddInputsFailOrArePassedOverAndNeverThrow) {
    // The table exists as soon as one object of family inet and table halvoran is listed, even a
    // rule alone without an entry for the table. The same name in family ip does not count.
    const struct {
        const char* json;
        bool read;
        bool exists;
    } cases[] = {
        {"", false, false},
        {"not json", false, false},
        {"[]", false, false},
        {"{}", false, false},
        {R"({"nftables": {}})", false, false},
        {R"({"nftables": "x"})", false, false},
        {R"({"nftables": []})", true, false},
        {R"({"nftables": [1, "x", null, [], {}, {"table": {}, "chain": {}}]})", true, false},
        {R"({"nftables": [{"metainfo": {"version": "1.0.6"}}]})", true, false},
        {R"({"nftables": [{"table": 5}, {"set": []}, {"rule": "x"}]})", true, false},
        {R"({"nftables": [{"table": {"family": "ip", "name": "halvoran"}}]})", true, false},
        {R"({"nftables": [{"table": {"family": "inet", "name": 5}}]})", true, false},
        {R"({"nftables": [{"chain": {"family": "inet", "table": "other", "name": "x"}}]})", true,
         false},
        {R"({"nftables": [{"table": {"family": "inet", "name": "halvoran"}}]})", true, true},
        {R"({"nftables": [{"rule": {"family": "inet", "table": "halvoran"}}]})", true, true},
        {R"({"nftables": [{"rule": {"family": "inet", "table": "halvoran", "chain": 5,
             "expr": "x"}}]})",
         true, true},
        {R"({"nftables": [{"set": {"family": "inet", "table": "halvoran", "name": "valid_seq",
             "elem": 5}}]})",
         true, true},
        {R"({"nftables": [{"set": {"family": "inet", "table": "halvoran", "name": "x",
             "elem": [1, "a", null, {"b": []}]}}]})",
         true, true},
        {R"({"nftables": [{"map": {"family": "inet", "table": "halvoran",
             "name": "invalidated_seq_99999", "elem": [[1]]}}]})",
         true, true},
        {R"({"nftables": [{"chain": {"family": "inet", "table": "halvoran", "name": "c",
             "rules": null}}]})",
         true, true},
    };
    for (const auto& c : cases) {
        // Starts out as an error, since it needs a value before the assignment inside the macro.
        Expected<TableSnapshot, std::string> snapshot = std::string();
        ASSERT_NO_THROW(snapshot = read_snapshot(c.json)) << c.json;
        ASSERT_EQ(snapshot.has_value(), c.read) << c.json;
        if (!c.read) {
            EXPECT_EQ(snapshot.error(), "not a JSON listing of nftables");
            continue;
        }
        EXPECT_EQ(snapshot->exists, c.exists) << c.json;
        // What was read from an odd listing is handed on to the functions that use it, as an odd
        // shape may survive in the stored objects and must not make these throw either.
        EXPECT_NO_THROW(dispatched_ports(*snapshot, "dispatch")) << c.json;
        for (const auto& [key, object] : snapshot->objects) {
            EXPECT_NO_THROW(foreign_rules(object, object)) << c.json;
        }
    }
    // A negative count and a text are both read as 0, and the counter is still listed.
    const auto counted = read_snapshot(
        listing(json::array({{{"counter", {{"name", "c"}, {"packets", -1}, {"bytes", "x"}}}}})));
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->counters.at("c"), (CounterValues{0, 0}));
}

// A chain whose listing carries "rules" of another shape than a list, followed by a rule of it:
// the rules are the listing's, and nothing throws.
TEST(ReadSnapshotTest, RulesOfAChainListedWithOddRulesNeverThrow) {
    // Adding a rule to a JSON string would throw, so the reader may not append to whatever the
    // chain brought along as "rules".
    const std::string text = listing(json::array({
        {{"chain", {{"name", "c"}, {"rules", "x"}}}},
        {{"rule", {{"chain", "c"}, {"expr", json::array()}}}},
    }));
    EXPECT_NO_THROW((void)read_snapshot(text));
}

TEST(DifferingObjectsTest, ObjectsThatChangedAppearedOrWentAway) {
    const TableSnapshot reference = small();
    TableSnapshot current = reference;
    current.objects.at({"chain", "port_22"})["rules"].push_back(accept_rule);
    current.objects.erase({"counter", "refused_22"});
    current.objects[{"set", "sneaky"}] = {{"type", "ipv4_addr"}};
    // Counter values and live numbers are no part of the comparison: clearing them adds nothing to
    // the three objects altered, removed and added above. The differences come in the order of
    // their keys.
    current.counters.clear();
    current.valid.clear();
    EXPECT_THAT(differing_objects(reference, current),
                ElementsAre(ObjectKey{"chain", "port_22"}, ObjectKey{"counter", "refused_22"},
                            ObjectKey{"set", "sneaky"}));
    EXPECT_THAT(differing_objects(current, current), IsEmpty());
    // Against an empty reference every object counts as having appeared.
    EXPECT_EQ(differing_objects(TableSnapshot{}, reference).size(), reference.objects.size());
}

TEST(SameDeclarationTest, ElementsAndRulesAreNotTheDeclaration) {
    const TableSnapshot snapshot = small();
    const json& dispatch = snapshot.objects.at({"map", "dispatch"});
    const json& input = snapshot.objects.at({"chain", "input"});
    json other_elements = dispatch;
    other_elements["elem"] = json::array();
    json no_elements = dispatch;
    no_elements.erase("elem");
    json other_type = dispatch;
    // Changes what the map yields, not its elements, so it is another declaration, as is the
    // changed policy of the chain below.
    other_type["map"] = "ipv4_addr";
    json other_rules = input;
    other_rules["rules"].push_back(accept_rule);
    json dropping = input;
    dropping["policy"] = "drop";
    EXPECT_TRUE(same_declaration(dispatch, other_elements));
    EXPECT_TRUE(same_declaration(dispatch, no_elements));
    EXPECT_TRUE(same_declaration(input, other_rules));
    EXPECT_FALSE(same_declaration(dispatch, other_type));
    EXPECT_FALSE(same_declaration(input, dropping));
    EXPECT_FALSE(same_declaration(input, dispatch));
    // A null value stands for an object that is not there, and equals no declaration.
    EXPECT_FALSE(same_declaration(input, json()));
}

TEST(DispatchedPortsTest, OnlyAPortThatJumpsToItsOwnChain) {
    const TableSnapshot snapshot = small();
    EXPECT_EQ(dispatched_ports(snapshot, "dispatch"), (std::set<std::uint16_t>{22, 80}));
    EXPECT_EQ(dispatched_ports(snapshot, "forward_dispatch"), std::set<std::uint16_t>{80});
    EXPECT_THAT(dispatched_ports(snapshot, "missing"), IsEmpty());

    TableSnapshot odd;
    // Only 23 and 65535 qualify. The others fail one by one: a jump to another port's chain, a
    // goto, a plain verdict, a port above 65535 although its chain's name matches, a port given as
    // text, a range, and entries that are not a list of exactly two.
    odd.objects[{"map", "dispatch"}] = json::parse(R"({"elem": [
        [23, {"jump": {"target": "port_23"}}],
        [65535, {"jump": {"target": "port_65535"}}],
        [24, {"jump": {"target": "port_80"}}],
        [25, {"goto": {"target": "port_25"}}],
        [26, {"accept": null}],
        [70000, {"jump": {"target": "port_70000"}}],
        ["27", {"jump": {"target": "port_27"}}],
        [{"range": [28, 29]}, {"jump": {"target": "port_28"}}],
        [30], 31, null,
        [32, {"jump": {"target": "port_32"}}, 1]]})");
    EXPECT_EQ(dispatched_ports(odd, "dispatch"), (std::set<std::uint16_t>{23, 65535}));
    odd.objects[{"map", "dispatch"}] = json::parse(R"({"elem": 5})");
    EXPECT_THAT(dispatched_ports(odd, "dispatch"), IsEmpty());
}

TEST(ForeignRulesTest, TheRulesThatTheReferenceLacks) {
    const json reference = small().objects.at({"chain", "port_80"});
    json current = reference;
    // Put in front, the new rule moves the old one to the second place. Only the new one is
    // reported, so rules are matched by content and not by position.
    current["rules"].insert(current["rules"].begin(), accept_rule);
    EXPECT_THAT(foreign_rules(reference, current), ElementsAre(R"({"expr":[{"accept":null}]})"));
    // The other way round nothing is reported: a rule that has gone missing is not a foreign one.
    // Likewise a null reference makes every rule foreign, and a null current chain has none to
    // report.
    EXPECT_THAT(foreign_rules(current, reference), IsEmpty());
    EXPECT_THAT(foreign_rules(json(), reference), ElementsAre(R"({"expr":[{"drop":null}]})"));
    EXPECT_THAT(foreign_rules(reference, json()), IsEmpty());
}

TEST(DescribeTest, KindAndName) {
    // The table is described with its family and name, as nft commands refer to it, and other
    // objects by kind and name alone.
    EXPECT_EQ(describe({"table", ""}), "table inet halvoran");
    EXPECT_EQ(describe({"chain", "port_22"}), "chain port_22");
    EXPECT_EQ(describe({"set", "allow_ipv4_22"}), "set allow_ipv4_22");
}

}  // namespace
}  // namespace halvoran
