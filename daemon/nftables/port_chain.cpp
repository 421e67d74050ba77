#include "daemon/nftables/port_chain.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "daemon/nftables/sets.h"
#include "daemon/nftables/table.h"

namespace halvoran {
namespace {

// Both texts begin with "flush chain", so each replaces the chain's rules in one batch and the
// chain is never seen half-written.
std::string close_text(std::uint16_t port, Policy policy) {
    return fmt::format(
        "\n            flush chain inet halvoran port_{0};"
        "\n            add rule inet halvoran port_{0} {1};"
        "\n        ",
        port, policy_text(policy));
}

std::string rules_text(std::uint16_t port, Policy policy) {
    return fmt::format(
        "\n        flush chain inet halvoran port_{0};"
        "\n        add rule inet halvoran port_{0} ct state established accept;"
        "\n        add rule inet halvoran port_{0} tcp sequence @invalidated_seq_{0} {1};"
        "\n        add rule inet halvoran port_{0} tcp sequence @valid_seq_{0} add "
        "@invalidated_seq_{0} {{ tcp sequence }} accept;"
        "\n        add rule inet halvoran port_{0} {1};"
        "\n    ",
        port, policy_text(policy));
}

}  // namespace

Result<> ensure_port_rules(std::uint16_t port, std::uint64_t timeout, Policy policy,
                           std::uint64_t size) {
    NftContext nft;
    return ensure_port_rules(nft, port, timeout, policy, size);
}

Result<> remove_port_rules(std::uint16_t port, bool leave_policy, Policy policy) {
    NftContext nft;
    return remove_port_rules(nft, port, leave_policy, policy);
}

Result<> ensure_port_rules(NftChannel& nft, std::uint16_t port, std::uint64_t timeout,
                           Policy policy, std::uint64_t size) {
    const std::string valid = fmt::format("valid_seq_{}", port);
    const std::string invalidated = fmt::format("invalidated_seq_{}", port);
    // The sets are checked with the size they are created with, so a set that matches is left
    // alone. nft takes size 0 as "no limit" and then lists no size, which would never match.
    const std::uint64_t set_size = std::max<std::uint64_t>(size, 1);
    const std::uint64_t gc_interval = 2 * timeout;

    if (auto r = run(nft, "add table inet halvoran"); !r) return r;
    if (auto r = run(nft, fmt::format("add chain inet halvoran port_{}", port)); !r) return r;
    const auto valid_current = ensure_set(nft, false, valid, set_size, timeout, gc_interval);
    if (!valid_current) return valid_current.error();
    const auto invalidated_current =
        ensure_set(nft, false, invalidated, set_size, timeout, gc_interval);
    if (!invalidated_current) return invalidated_current.error();

    // nft refuses to delete a set that rules refer to; the closed chain refers to none.
    if (!*valid_current || !*invalidated_current) {
        if (auto r = run(nft, close_text(port, policy)); !r) return r;
    }
    if (!*valid_current) {
        if (auto r = ensure_set(nft, true, valid, set_size, timeout, gc_interval); !r) {
            return r.error();
        }
    }
    if (!*invalidated_current) {
        if (auto r = ensure_set(nft, true, invalidated, set_size, timeout, gc_interval); !r) {
            return r.error();
        }
    }
    // The valid set is emptied to withdraw the numbers of keys that are gone. The invalidated
    // set is kept: the numbers used in the current slot are published again after this, and
    // must stay refused.
    if (auto r = run(nft, fmt::format("flush set inet halvoran {}", valid)); !r) return r;
    if (auto r = run(nft, rules_text(port, policy)); !r) return r;
    return add_to_input_chain(nft, port);
}

Result<> remove_port_rules(NftChannel& nft, std::uint16_t port, bool leave_policy, Policy policy) {
    if (leave_policy) return run(nft, close_text(port, policy));

    // nft refuses to delete a chain that rules jump to, or a set that rules refer to.
    const auto handled = list_handled_ports(nft);
    if (!handled) return handled.error();
    for (const HandledPort& rule : *handled) {
        if (rule.port != port) continue;
        if (auto r =
                run(nft, fmt::format("delete rule inet halvoran input handle {}", rule.handle));
            !r) {
            return r;
        }
    }
    if (auto r = run(nft, fmt::format("delete chain inet halvoran port_{}", port)); !r) return r;
    if (auto r = run(nft, fmt::format("delete set inet halvoran valid_seq_{}", port)); !r) return r;
    return run(nft, fmt::format("delete set inet halvoran invalidated_seq_{}", port));
}

}  // namespace halvoran
