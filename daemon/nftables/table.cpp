#include "daemon/nftables/table.h"

#include <nftables/libnftables.h>

#include <fmt/format.h>

#include "daemon/nftables/port_chain.h"
#include "daemon/nftables/sets.h"
#include "daemon/nftables/table_listing.h"
#include "daemon/nftables/table_plan.h"

namespace halvoran {
namespace {

// The ruleset listing is the one that nft produces without fetching the elements of every
// set: with thousands of sets, that fetch would cost more than everything else together. The
// elements of the dispatch maps and of the sets of allowed sources are listed on their own.
Result<TableState> read_state(NftChannel& nft) {
    nft.set_output_flags(NFT_CTX_OUTPUT_HANDLE | NFT_CTX_OUTPUT_NUMERIC_TIME |
                         NFT_CTX_OUTPUT_TERSE);
    auto listing = nft.command("list ruleset");
    if (!listing) return std::move(listing).error();
    TableState state = read_table_state(*listing);
    nft.set_output_flags(0);
    // One command each: nft 1.0.6 finds only the last of several listed maps in one text.
    for (const Dispatcher* dispatcher : {&input_dispatcher, &forward_dispatcher}) {
        if (!state.maps.contains(std::string(dispatcher->map))) continue;
        auto elements = nft.command(fmt::format("list map inet halvoran {}", dispatcher->map));
        if (!elements) return std::move(elements).error();
        read_map_elements(*elements, state);
    }
    for (const auto& [name, set] : state.sets) {
        if (!set.type || !name.starts_with("allow_ipv")) continue;
        auto elements = nft.command("list set inet halvoran " + name);
        if (!elements) return std::move(elements).error();
        read_address_elements(*elements, state);
    }
    return state;
}

Result<TablePlan> plan(NftChannel& nft, const WantedTable& wanted) {
    auto state = read_state(nft);
    if (!state) return std::move(state).error();
    CarriedElements carried;
    nft.set_output_flags(NFT_CTX_OUTPUT_NUMERIC_TIME);
    for (const auto& [name, timeout] : sets_to_carry(*state, wanted)) {
        auto listing = nft.command("list set inet halvoran " + name);
        if (!listing) return without_numbers(std::move(listing).error());
        carried[name] = read_set_elements(*listing, timeout);
    }
    return plan_table(*state, wanted, carried);
}

Result<std::vector<std::string>> commit(NftChannel& nft, TablePlan plan) {
    if (auto done = run(nft, plan.batch); !done) return without_numbers(std::move(done).error());
    return std::move(plan.findings);
}

}  // namespace

Result<std::vector<std::string>> apply_table(NftChannel& nft, const WantedTable& wanted) {
    auto planned = plan(nft, wanted);
    if (!planned) return std::move(planned).error();
    return commit(nft, std::move(*planned));
}

Result<std::vector<std::string>> restore_table(NftChannel& nft, const WantedTable& wanted) {
    auto planned = plan(nft, wanted);
    if (!planned) return std::move(planned).error();
    if (planned->findings.empty()) return std::vector<std::string>();
    return commit(nft, std::move(*planned));
}

Result<> try_owned_table(NftChannel& nft) {
    return run(nft,
               "add table inet halvoran_owner_check { flags owner, persist; }\n"
               "delete table inet halvoran_owner_check");
}

Result<> teardown_table(NftChannel& nft) {
    auto deleted = run(nft, "delete table inet halvoran");
    if (deleted) return deleted;
    // Somebody deleted it first; what was asked for is done.
    if (auto state = read_state(nft); state && !state->exists) return {};
    return deleted;
}

}  // namespace halvoran
