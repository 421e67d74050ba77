// Each protected port's chain "port_{port}", written and recognised. Open, it lets established
// connections pass, lets exempt sources in, admits each valid sequence number once and gives the
// rest the port's policy; closed, it gives every packet the policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/nftables/budget_chains.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

// What an open port's chain checks and records, with the names of the source sets it uses.
struct PortRules {
    std::uint16_t port;
    Policy policy;
    bool forward = false;
    std::uint64_t used_timeout = 0;  // seconds a used number stays refused
    const AuditLogging* audit = nullptr;
    std::uint16_t nflog_group = 0;
    // The allow sets of both families when the port has an allow list.
    std::optional<std::pair<std::string, std::string>> allow = std::nullopt;
    bool exempt_loopback = false;
    std::optional<std::string> exempt_ipv4 = std::nullopt;
    std::optional<std::string> exempt_ipv6 = std::nullopt;
    std::optional<BudgetRules> budget = std::nullopt;
};

// The rules of each form, in order, as "add rule" takes them.
std::vector<std::string> open_rules(const PortRules& port);
std::vector<std::string> closed_rules(Policy policy);

// The policy of a chain, as a snapshot holds it, that holds nothing but its policy's verdict
// (the closed form, which an earlier run may have left); none for any other chain.
std::optional<Policy> closed_policy(const nlohmann::json& chain);

// A chain as a snapshot holds it, in 16 hex digits (FNV-1a 64 of its JSON text): equal for equal
// chains, whichever process read them. The daemon tells --status the digest of each port's chain
// as it read it back after its own last transaction, so that --status knows an unchanged chain
// without knowing what its rules look like.
std::string chain_digest(const nlohmann::json& chain);

// "{ 22 . 1000 timeout 40s, ... }", for "add element" to a sequence set.
std::string element_list(const std::vector<Number>& numbers);
// "{ 22 . 1000, ... }", for "delete element".
std::string key_list(const std::vector<Number>& numbers);

}  // namespace halvoran
