#include "daemon/nftables/table.h"

#include <nftables/libnftables.h>

#include <algorithm>

#include <fmt/format.h>

namespace halvoran {

Result<std::vector<HandledPort>> list_handled_ports(NftChannel& nft) {
    nft.switch_on(NFT_CTX_OUTPUT_HANDLE);
    auto listing = nft.command("list chain inet halvoran input");
    if (!listing) return std::move(listing).error();
    return read_handled_ports(*listing);
}

Result<> add_to_input_chain(NftChannel& nft, std::uint16_t port) {
    // Sent every time: nft leaves an existing chain of the same definition as it is.
    if (auto chain = run(nft,
                         "add chain inet halvoran input { type filter hook input priority filter "
                         "+ 20; policy accept; }");
        !chain) {
        return chain;
    }
    auto handled = list_handled_ports(nft);
    if (!handled) return std::move(handled).error();
    if (std::ranges::any_of(*handled, [port](const HandledPort& h) { return h.port == port; })) {
        return {};
    }
    return run(nft, fmt::format("add rule inet halvoran input tcp dport {0} jump port_{0}", port));
}

Result<> teardown_table() {
    NftContext nft;
    return run(nft, "delete table inet halvoran");
}

}  // namespace halvoran
