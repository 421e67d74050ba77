// The chains of a guessing budget, which every port with that budget jumps to: few rules per port
// (the kernel binds each rule that names a set to it, at a cost that grows with the rules), and
// one place that counts a source's wrong numbers for all of them. "guess_22_drop" refuses a
// blocked source, or one that the budget has no room to count, before its number is looked at,
// and counts a wrong number against its source's budget, blocking it past the budget; it gives
// the ports' policy, so ports of another policy have their own ("guess_22_reject"), as forwarded
// ports do, whose number belongs to the port that the client dialed ("guess_22_drop_forward").
// "trust_22" trusts an admitted source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/core/policy.h"

namespace halvoran {

// A port's guessing budget, and the lowest port that shares it, which names its sets and chains.
struct BudgetRules {
    GuessLimit limit;
    std::uint16_t sets;
};

std::string guess_chain_name(std::uint16_t sets, Policy policy, bool forward);
std::string trust_chain_name(std::uint16_t sets, bool forward);

// The rules of the budget's guess chain for ports of `policy`; a block is logged to
// `nflog_group` under `blocked_prefix`.
std::vector<std::string> guess_rules(const BudgetRules& budget, Policy policy, bool forward,
                                     const std::string& blocked_prefix, std::uint16_t nflog_group);
// The rules of the budget's trust chain, for a budget that trusts.
std::vector<std::string> trust_rules(const BudgetRules& budget, bool forward);

// The match of a port's number: the port the packet arrives at, or for a forwarded port the one
// the client dialed (DNAT may have changed it by now), and its sequence number.
std::string number_key(bool forward);

}  // namespace halvoran
