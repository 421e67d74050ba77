#include "daemon/nftables/table.h"

#include <linux/netfilter/nf_tables.h>
#include <nftables/libnftables.h>

#include <algorithm>

#include <fmt/format.h>

#include "daemon/nftables/layout.h"
#include "daemon/nftables/sets.h"
#include "daemon/nftables/table_flags.h"
#include "daemon/nftables/table_plan.h"

namespace halvoran {
namespace {

// Runs a listing with JSON output and reads it; the channel's output stays plain text for the
// commands after it.
Result<TableSnapshot> list(NftChannel& nft, const std::string& command, unsigned flags = 0) {
    nft.set_output_flags(NFT_CTX_OUTPUT_JSON | flags);
    auto listing = nft.command(command);
    nft.set_output_flags(0);
    if (!listing) return std::move(listing).error();
    auto snapshot = read_snapshot(*listing);
    if (!snapshot) {
        return Error(Error::Nftables{fmt::format("{}: {}", command, snapshot.error())});
    }
    return std::move(*snapshot);
}

// The table's own object in a snapshot: its flags, as the kernel holds them.
void add_table_object(TableSnapshot& snapshot, std::uint32_t flags) {
    snapshot.exists = true;
    snapshot.objects[{"table", ""}] = nlohmann::json{{"flags", flags}};
}

}  // namespace

Result<TableSnapshot> read_table(NftChannel& nft) {
    auto flags = read_table_flags();
    if (!flags) return std::move(flags).error();
    if (!*flags) return TableSnapshot{};
    // A dormant table runs none of its rules, so that every port is open, and nft 1.0.6 lists
    // it garbled: it is woken before it is listed. The snapshot shows the flags it had.
    if (**flags & NFT_TABLE_F_DORMANT) {
        if (auto woken = run(nft, fmt::format("add table {}", table)); !woken) {
            return std::move(woken).error();
        }
    }
    auto snapshot = list(nft, fmt::format("list table {}", table));
    if (!snapshot) return snapshot;
    add_table_object(*snapshot, **flags);
    return snapshot;
}

Result<TableSnapshot> read_reference(NftChannel& nft) {
    auto flags = read_table_flags();
    if (!flags) return std::move(flags).error();
    if (!*flags) return TableSnapshot{};
    auto snapshot = list(nft, fmt::format("list table {}", table), NFT_CTX_OUTPUT_TERSE);
    if (!snapshot) return snapshot;
    // The elements of the maps and the sets of sources, which the daemon fills itself.
    std::vector<ObjectKey> filled;
    for (const auto& [key, object] : snapshot->objects) {
        const bool kernel_filled = key.name == valid_set || key.name == invalidated_set ||
                                   budget_set_of(key.name).has_value();
        if (key.kind == "map" || (key.kind == "set" && !kernel_filled)) filled.push_back(key);
    }
    auto elements = read_objects(nft, filled);
    if (!elements) return std::move(elements).error();
    for (auto& [key, object] : elements->objects) snapshot->objects[key] = std::move(object);
    add_table_object(*snapshot, **flags);
    return snapshot;
}

Result<std::vector<Number>> read_used_numbers(NftChannel& nft) {
    auto listed = list(nft, fmt::format("list set {} {}", table, invalidated_set));
    if (!listed) return std::move(listed).error();
    return std::move(listed->invalidated);
}

Result<TableSnapshot> read_objects(NftChannel& nft, const std::vector<ObjectKey>& keys) {
    TableSnapshot objects;
    for (const ObjectKey& key : keys) {
        if (key.kind == "table") {
            auto flags = read_table_flags();
            if (!flags) return std::move(flags).error();
            if (*flags) add_table_object(objects, **flags);
            continue;
        }
        // One command each: nft 1.0.6 mis-lists several maps in one text.
        auto listed = list(nft, fmt::format("list {} {} {}", key.kind, table, key.name));
        // An object that is gone cannot be listed; it stays out of the snapshot.
        if (!listed) continue;
        objects.exists = objects.exists || listed->exists;
        for (auto& [listed_key, object] : listed->objects) {
            if (listed_key == key) objects.objects[listed_key] = std::move(object);
        }
    }
    return objects;
}

Result<TableSnapshot> make_table(NftChannel& nft, const WantedTable& wanted, const Carried& carried,
                                 bool replace) {
    const TablePlan plan = plan_table(wanted, carried, replace);
    if (auto made = run(nft, plan.batch); !made) return without_numbers(std::move(made).error());
    // Before the numbers that come on their own: nft 1.0 fetches every element of the table's
    // sets for any listing, at some kilobyte each.
    auto reference = read_reference(nft);
    if (!reference) return reference;
    for (const std::string& numbers : plan.more) {
        if (auto added = run(nft, numbers); !added)
            return without_numbers(std::move(added).error());
    }
    return reference;
}

Result<> try_owned_table(NftChannel& nft) {
    return run(nft,
               "add table inet halvoran_owner_check { flags owner, persist; }\n"
               "delete table inet halvoran_owner_check");
}

Result<> teardown_table(NftChannel& nft) {
    auto deleted = run(nft, fmt::format("delete table {}", table));
    if (deleted) return deleted;
    // Somebody deleted it first; what was asked for is done.
    if (auto flags = read_table_flags(); flags && !*flags) return {};
    return deleted;
}

}  // namespace halvoran
