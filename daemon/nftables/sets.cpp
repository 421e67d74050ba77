#include "daemon/nftables/sets.h"

#include <nftables/libnftables.h>

#include <string>
#include <variant>

#include <fmt/format.h>

#include "daemon/logging.h"
#include "daemon/nftables/set_listing.h"

namespace halvoran {
namespace {

constexpr std::string_view sequence_type = "tcp sequence";

bool is_current(const SetProperties& set, std::uint64_t size, std::uint64_t timeout,
                std::uint64_t gc_interval) {
    return set.type_of == sequence_type && set.size == size && set.timeout == timeout &&
           set.gc_interval == gc_interval;
}

// Deleting and adding in one text makes them one batch: if nft refuses the delete (rules still
// refer to the set), the old set stays as it was.
std::string create_set_text(bool exists, std::string_view name, std::uint64_t size,
                            std::uint64_t timeout, std::uint64_t gc_interval) {
    const std::string delete_part =
        exists ? fmt::format("delete set inet halvoran {};", name) : std::string();
    return fmt::format(
        "{} add set inet halvoran {} {{ typeof {}; size {}; timeout {}s; gc-interval {}s; }}",
        delete_part, name, sequence_type, size, timeout, gc_interval);
}

}  // namespace

Result<bool> ensure_set(NftChannel& nft, bool recreate, std::string_view name, std::uint64_t size,
                        std::uint64_t timeout, std::uint64_t gc_interval) {
    nft.switch_on(NFT_CTX_OUTPUT_NUMERIC_TIME);
    auto listing = nft.command(fmt::format("list set inet halvoran {}", name));
    bool exists = true;
    if (!listing) {
        if (!std::holds_alternative<Error::Nftables>(listing.error().kind())) {
            return std::move(listing).error();
        }
        logging::nftables().debug("Could not examine set, assuming it is missing");
        exists = false;
    } else {
        if (is_current(read_set_listing(*listing), size, timeout, gc_interval)) return true;
        if (!recreate) return false;
    }
    if (auto created = run(nft, create_set_text(exists, name, size, timeout, gc_interval));
        !created) {
        return std::move(created).error();
    }
    return true;
}

Result<> add_sequence_with_timeout(std::uint32_t seq, std::uint16_t port, std::uint64_t timeout) {
    if (timeout == 0) return {};
    NftContext nft;
    return run(nft, fmt::format("add element inet halvoran valid_seq_{} {{ {} timeout {}s }}", port,
                                seq, timeout));
}

}  // namespace halvoran
