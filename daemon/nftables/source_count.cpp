/*
 * Asks the kernel over a netlink socket for one element of a set and returns the packets that its
 * counter holds. read_source_count turns the address into the element's key, sends one request
 * that nests the key under table and set, and hands what arrives to on_elements. From there the
 * callbacks descend through the nested attributes, from list to element to counter expression, and
 * write into a single count owned by read_source_count. That count starts at 0, which is also the
 * result for an element without a counter.
 */
#include "daemon/nftables/source_count.h"

#include <arpa/inet.h>
#include <endian.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "daemon/nftables/layout.h"

namespace halvoran {
namespace {

// Sent with the request and given to mnl_cb_run, which refuses a reply bearing another number. One
// constant is enough, since each call opens its own socket and sends one request.
constexpr unsigned sequence = 1;

struct CloseSocket {
    void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};

// Takes the reason from errno, so it must be called before anything else can overwrite it.
Error failed(const char* call) {
    return Error(Error::System{std::string("read a guessing budget's count (") + call + ")",
                               OsError{errno}});
}

// Calls `visit` for each attribute nested in `nest`.
template <typename Visit>
void each_nested(const nlattr* nest, Visit visit) {
    // libmnl takes a plain function pointer, so the visitor travels through the data pointer. It
    // stays alive long enough because the parsing ends before this function returns.
    mnl_attr_parse_nested(
        nest,
        [](const nlattr* attr, void* data) {
            (*static_cast<Visit*>(data))(attr);
            return MNL_CB_OK;
        },
        &visit);
}

// The packets of a counter expression: {NFTA_EXPR_NAME "counter", NFTA_EXPR_DATA
// {NFTA_COUNTER_PACKETS}}.
std::optional<std::uint64_t> counter_packets(const nlattr* expression) {
    // Name and data are collected separately and matched at the end, so their order does not
    // matter. The name decides, because attribute numbers inside the data have a meaning only for
    // their own kind of expression.
    bool counter = false;
    std::optional<std::uint64_t> packets;
    each_nested(expression, [&](const nlattr* attr) {
        if (mnl_attr_get_type(attr) == NFTA_EXPR_NAME &&
            mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) {
            counter = std::string_view(mnl_attr_get_str(attr)) == "counter";
        }
        if (mnl_attr_get_type(attr) != NFTA_EXPR_DATA) return;
        each_nested(attr, [&](const nlattr* data) {
            if (mnl_attr_get_type(data) == NFTA_COUNTER_PACKETS &&
                mnl_attr_validate(data, MNL_TYPE_U64) >= 0) {
                // The kernel sends the value in network byte order.
                packets = be64toh(mnl_attr_get_u64(data));
            }
        });
    });
    return counter ? packets : std::nullopt;
}

// The element's counter, in either form the kernel writes expressions.
void element_count(const nlattr* element, std::uint64_t& count) {
    // One form holds the expression directly, the other a list of them. An expression that is not
    // a counter leaves `count` untouched.
    each_nested(element, [&](const nlattr* attr) {
        if (mnl_attr_get_type(attr) == NFTA_SET_ELEM_EXPR) {
            if (const auto packets = counter_packets(attr)) count = *packets;
        } else if (mnl_attr_get_type(attr) == NFTA_SET_ELEM_EXPRESSIONS) {
            each_nested(attr, [&](const nlattr* expression) {
                if (const auto packets = counter_packets(expression)) count = *packets;
            });
        }
    });
}

int on_elements(const nlmsghdr* message, void* data) {
    return mnl_attr_parse(
        message, sizeof(nfgenmsg),
        [](const nlattr* attr, void* count) {
            if (mnl_attr_get_type(attr) == NFTA_SET_ELEM_LIST_ELEMENTS) {
                each_nested(attr, [&](const nlattr* element) {
                    element_count(element, *static_cast<std::uint64_t*>(count));
                });
            }
            return MNL_CB_OK;
        },
        data);
}

}  // namespace

Result<std::uint64_t> read_source_count(const std::string& set, const std::string& source) {
    std::array<unsigned char, 16> key{};
    std::size_t key_size = 4;
    if (inet_pton(AF_INET6, source.c_str(), key.data()) == 1) {
        key_size = 16;
    } else if (inet_pton(AF_INET, source.c_str(), key.data()) != 1) {
        // inet_pton does not set errno for malformed text, and failed() reads it.
        errno = EINVAL;
        return failed("address");
    }
    const std::unique_ptr<mnl_socket, CloseSocket> socket(
        mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
    if (!socket) return failed("socket");
    if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) != 0) return failed("bind");

    // The replies overwrite the request in this buffer, so `request` must not be used after the
    // first receive.
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETSETELEM;
    // The acknowledgement is what ends the receive loop: without it, the loop would block for
    // another message after the element.
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request->nlmsg_seq = sequence;
    auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(nfgenmsg)));
    header->nfgen_family = NFPROTO_INET;
    header->version = NFNETLINK_V0;
    header->res_id = 0;
    mnl_attr_put_strz(request, NFTA_SET_ELEM_LIST_TABLE, std::string(table_name).c_str());
    mnl_attr_put_strz(request, NFTA_SET_ELEM_LIST_SET, set.c_str());
    nlattr* elements = mnl_attr_nest_start(request, NFTA_SET_ELEM_LIST_ELEMENTS);
    nlattr* element = mnl_attr_nest_start(request, NFTA_LIST_ELEM);
    nlattr* element_key = mnl_attr_nest_start(request, NFTA_SET_ELEM_KEY);
    mnl_attr_put(request, NFTA_DATA_VALUE, key_size, key.data());
    // Nests are closed from the inside out, because closing one writes its length up to the
    // current end of the message.
    mnl_attr_nest_end(request, element_key);
    mnl_attr_nest_end(request, element);
    mnl_attr_nest_end(request, elements);
    if (mnl_socket_sendto(socket.get(), request, request->nlmsg_len) < 0) return failed("send");

    std::uint64_t count = 0;
    const unsigned port = mnl_socket_get_portid(socket.get());
    while (true) {
        const ssize_t got = mnl_socket_recvfrom(socket.get(), buffer.data(), buffer.size());
        if (got < 0) return failed("receive");
        // A positive outcome means that more is to come, MNL_CB_STOP that the acknowledgement
        // arrived, and a negative one that errno holds the error.
        const int outcome = mnl_cb_run(buffer.data(), got, sequence, port, on_elements, &count);
        if (outcome == MNL_CB_STOP) return count;
        if (outcome < 0) {
            // A missing element is an answer, not a failure: nothing was counted.
            if (errno == ENOENT) return std::uint64_t{0};
            return failed("answer");
        }
    }
}

}  // namespace halvoran
