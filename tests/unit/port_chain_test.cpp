// A port's chain as the daemon writes it and recognises it in a listing: the closed form's
// policy, and the digest that tells --status whether the kernel's chain is the daemon's.
#include "daemon/nftables/port_chain.h"

#include <gtest/gtest.h>

#include "daemon/nftables/snapshot.h"
#include "tests/unit/small_table.h"

namespace halvoran {
namespace {

using nlohmann::json;

TableSnapshot small() {
    auto snapshot = read_snapshot(testing::small_listing);
    EXPECT_TRUE(snapshot) << snapshot.error();
    return snapshot ? std::move(*snapshot) : TableSnapshot{};
}

// The rules of a chain, as nft 1.0.6 lists them.
json chain(std::initializer_list<const char*> rules) {
    json listed = json::array();
    for (const char* expr : rules) listed.push_back({{"expr", json::parse(expr)}});
    return {{"rules", listed}};
}

constexpr const char* drop = R"([{"drop": null}])";
constexpr const char* tcp_reset =
    R"([{"match": {"op": "==", "left": {"meta": {"key": "l4proto"}}, "right": "tcp"}},
        {"reject": {"type": "tcp reset"}}])";

TEST(ClosedPolicyTest, OnlyAChainThatHoldsNothingButItsPolicy) {
    const struct {
        const char* what;
        json chain;
        std::optional<Policy> policy;
    } cases[] = {
        {"drop", chain({drop}), Policy::Drop},
        {"reset", chain({tcp_reset}), Policy::Reject},
        {"open", small().objects.at({"chain", "port_22"}), std::nullopt},
        {"empty", chain({}), std::nullopt},
        {"twice", chain({drop, drop}), std::nullopt},
        {"accept", chain({R"([{"accept": null}])"}), std::nullopt},
        {"a port's drop", chain({R"([{"match": {"op": "==", "left": {"payload": {"protocol": "tcp",
                "field": "dport"}}, "right": 22}}, {"drop": null}])"}),
         std::nullopt},
        {"no rules", json::object(), std::nullopt},
        {"rules of another shape", json{{"rules", "drop"}}, std::nullopt},
        {"no statements", chain({"[]"}), std::nullopt},
        {"statements of another shape", chain({R"("drop")"}), std::nullopt},
        {"a verdict of another shape", chain({R"(["drop"])"}), std::nullopt},
        {"not a chain", json(5), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(closed_policy(c.chain), c.policy) << c.what;
}

// Only the match on TCP that a reset needs may come before the verdict: a chain that drops only
// what is not TCP, or only marked packets, lets TCP pass and is not closed.
TEST(ClosedPolicyTest, AMetaMatchOtherThanTheResetsIsNoClosedChain) {
    for (const char* expr : {
             R"([{"match": {"op": "!=", "left": {"meta": {"key": "l4proto"}}, "right": "tcp"}},
                 {"drop": null}])",
             R"([{"match": {"op": "==", "left": {"meta": {"key": "l4proto"}}, "right": "udp"}},
                 {"drop": null}])",
             R"([{"match": {"op": "==", "left": {"meta": {"key": "mark"}}, "right": 1}},
                 {"drop": null}])",
         }) {
        EXPECT_EQ(closed_policy(chain({expr})), std::nullopt) << expr;
    }
}

// Equal chains have equal digests, whichever process read them; any difference shows. The
// digest is FNV-1a 64 of the JSON text, so that a daemon and a --status of another build agree.
TEST(ChainDigestTest, EqualForEqualChainsOnly) {
    const TableSnapshot table = small();
    const json& open = table.objects.at({"chain", "port_22"});
    EXPECT_EQ(chain_digest(open), chain_digest(small().objects.at({"chain", "port_22"})));
    EXPECT_EQ(chain_digest(json("a")), "d4272417d7c77eea");
    EXPECT_EQ(chain_digest(json::object()), "08f44b07b5901a25");
    json changed = open;
    changed["rules"].back()["expr"][0] = {{"accept", nullptr}};
    json reordered = open;
    std::swap(reordered["rules"][0], reordered["rules"][1]);
    for (const json& other : {changed, reordered, table.objects.at({"chain", "port_80"}),
                              json::object(), json{{"rules", {{{"comment", "caf\xe9"}}}}}}) {
        EXPECT_NE(chain_digest(other), chain_digest(open)) << other.dump();
        EXPECT_EQ(chain_digest(other).size(), 16u);
    }
}

}  // namespace
}  // namespace halvoran
