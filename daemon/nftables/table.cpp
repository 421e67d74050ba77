#include "daemon/nftables/table.h"

#include <nftables/libnftables.h>

#include <fmt/format.h>

#include "daemon/nftables/layout.h"
#include "daemon/nftables/sets.h"
#include "daemon/nftables/table_plan.h"

namespace halvoran {
namespace {

// Runs a listing with JSON output and reads it; the channel's output stays plain text for the
// commands after it.
Result<TableSnapshot> list(NftChannel& nft, const std::string& command) {
    nft.set_output_flags(NFT_CTX_OUTPUT_JSON);
    auto listing = nft.command(command);
    nft.set_output_flags(0);
    if (!listing) return std::move(listing).error();
    auto snapshot = read_snapshot(*listing);
    if (!snapshot) {
        return Error(Error::Nftables{fmt::format("{}: {}", command, snapshot.error())});
    }
    return std::move(*snapshot);
}

bool table_exists(const TableSnapshot& tables) { return tables.exists; }

}  // namespace

Result<TableSnapshot> read_table(NftChannel& nft) {
    // Listing a table that does not exist is an error like any other; the list of tables tells.
    auto tables = list(nft, "list tables");
    if (!tables) return tables;
    if (!table_exists(*tables)) return TableSnapshot{};
    return list(nft, fmt::format("list table {}", table));
}

Result<TableSnapshot> read_objects(NftChannel& nft, const std::vector<ObjectKey>& keys) {
    TableSnapshot objects;
    for (const ObjectKey& key : keys) {
        // One command each: nft 1.0.6 mis-lists several maps in one text.
        auto listed = key.kind == "table"
                          ? list(nft, "list tables")
                          : list(nft, fmt::format("list {} {} {}", key.kind, table, key.name));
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
    if (auto made = run(nft, plan_table(wanted, carried, replace)); !made) {
        return without_numbers(std::move(made).error());
    }
    return read_table(nft);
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
    if (auto tables = list(nft, "list tables"); tables && !table_exists(*tables)) return {};
    return deleted;
}

}  // namespace halvoran
