/*
 * Asks the kernel over netlink for the flags of the daemon's table, without going through nft.
 * read_table_flags sends one request and runs what arrives through on_table and on_attribute,
 * which fill an optional that it owns. The result keeps three cases apart: an error, no such
 * table, and a table with its flags, where 0 is a real value.
 */
#include "daemon/nftables/table_flags.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "daemon/nftables/layout.h"

namespace halvoran {
namespace {

constexpr unsigned sequence = 1;

struct CloseSocket {
    void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};

Error failed(const char* call) {
    return Error(
        Error::System{std::string("read the table's flags (") + call + ")", OsError{errno}});
}

int on_attribute(const nlattr* attr, void* data) {
    auto& flags = *static_cast<std::optional<std::uint32_t>*>(data);
    if (mnl_attr_get_type(attr) == NFTA_TABLE_FLAGS && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) {
        // The flags arrive in network byte order.
        flags = ntohl(mnl_attr_get_u32(attr));
    }
    return MNL_CB_OK;
}

int on_table(const nlmsghdr* message, void* data) {
    auto& flags = *static_cast<std::optional<std::uint32_t>*>(data);
    // A table message proves that the table exists, so the optional is filled before the
    // attributes are read; a table without a flags attribute then still differs from no table.
    flags = 0;
    return mnl_attr_parse(message, sizeof(nfgenmsg), on_attribute, data);
}

}  // namespace

Result<std::optional<std::uint32_t>> read_table_flags() {
    const std::unique_ptr<mnl_socket, CloseSocket> socket(
        mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
    if (!socket) return failed("socket");
    if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) != 0) return failed("bind");

    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETTABLE;
    // The requested acknowledgement ends the loop below, which would otherwise wait for another
    // message.
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request->nlmsg_seq = sequence;
    auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(nfgenmsg)));
    header->nfgen_family = NFPROTO_INET;
    header->version = NFNETLINK_V0;
    header->res_id = 0;
    mnl_attr_put_strz(request, NFTA_TABLE_NAME, std::string(table_name).c_str());
    if (mnl_socket_sendto(socket.get(), request, request->nlmsg_len) < 0) return failed("send");

    std::optional<std::uint32_t> flags;
    const unsigned port = mnl_socket_get_portid(socket.get());
    while (true) {
        const ssize_t got = mnl_socket_recvfrom(socket.get(), buffer.data(), buffer.size());
        if (got < 0) return failed("receive");
        const int outcome = mnl_cb_run(buffer.data(), got, sequence, port, on_table, &flags);
        if (outcome == MNL_CB_STOP) return flags;
        if (outcome < 0) {
            // The empty optional tells callers that there is no table; teardown_table relies on it
            // to count a table already gone as success.
            if (errno == ENOENT) return std::optional<std::uint32_t>();
            return failed("answer");
        }
    }
}

}  // namespace halvoran
