// What the kernel's nftables hold, as nft's JSON listing (`nft -j`) shows it, which reads alike
// on every nft version: the daemon's table through the daemon's own snapshot reader, what its
// rules do, and the counters of the tests' own tables.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/nftables/snapshot.h"

namespace halvoran::testing {

// The JSON listing of the daemon's table, for a failure's message; "" when it does not exist.
std::string list_table();
// The daemon's table as the daemon reads it; not `exists` when there is none.
TableSnapshot listed_table();
// The table's flags as nft lists them ("owner", "persist"); none when there is no table.
std::set<std::string> table_flags();

// The rules of a chain of the daemon's table, each as nft lists it ({"expr": [...]}), in order;
// none when the chain does not exist.
std::optional<nlohmann::json> chain_rules(const std::string& chain);
// What meets a packet that reaches the end of the rule: the kind of its last statement
// ("drop", "reject", "accept", "jump", ...); "" for a rule without statements.
std::string verdict(const nlohmann::json& rule);
// Whether the rule looks a packet up in, or adds it to, the set `set` ("valid_seq").
bool uses_set(const nlohmann::json& rule, std::string_view set);
// The timeout, in seconds, with which the port's chain adds a used number to invalidated_seq;
// none when no rule of it does.
std::optional<std::uint64_t> used_number_timeout(std::uint16_t port);

// The elements of a map of the daemon's table as nft lists them, [key, value], in a fixed
// order; none when the map does not exist.
std::vector<nlohmann::json> map_elements(const std::string& map);
// The element of a dispatch map that sends `port` to its chain.
nlohmann::json dispatch_element(std::uint16_t port);

// The elements (port . sequence number) of a sequence set of the daemon's table, "valid_seq" or
// "invalidated_seq", with the timeout each was added with; those of `port` only when it is given.
struct Element {
    std::uint16_t port;
    std::uint32_t seq;
    std::uint64_t timeout;  // seconds
};
std::vector<Element> set_elements(const std::string& set, std::optional<std::uint16_t> port = {});
// Whether the sequence set holds the port's number.
bool holds(const std::string& set, std::uint16_t port, std::uint32_t seq);

// The packets that the named counter of the table `inet TABLE` counted; none without it.
std::optional<std::uint64_t> counter_packets(const std::string& table, const std::string& counter);
// Whether the network namespace's ruleset holds nothing, not even an empty table.
bool ruleset_is_empty();

}  // namespace halvoran::testing
