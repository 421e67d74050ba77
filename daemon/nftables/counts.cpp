/*
 * Asks the kernel for packet counts through libmnl and hands them back as plain numbers. Each of
 * the two public readers opens its own socket, builds one request in a buffer and passes both to
 * ask(), which receives the answers into that same buffer. ask() feeds them to a callback that
 * writes through a void pointer into a local variable of the reader, so the callback and the type
 * behind that pointer must match. Failures travel in errno up to the reader, which turns ENOENT
 * into a zero or a map without entries and other causes into an Error.
 */
#include "daemon/nftables/counts.h"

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

// One constant is enough because each socket carries a single request; mnl_cb_run() refuses an
// answer that bears another number.
constexpr unsigned sequence = 1;

struct CloseSocket {
    void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};

// Takes the cause from errno, so call it straight after the failing call, before another one can
// overwrite it.
Error failed(const char* what, const char* call) {
    return Error(Error::System{std::string("read ") + what + " (" + call + ")", OsError{errno}});
}

using Socket = std::unique_ptr<mnl_socket, CloseSocket>;

// A socket bound for one request.
Result<Socket> open_socket(const char* what) {
    Socket socket(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
    if (!socket) return failed(what, "socket");
    // The Error is built before `socket` is destroyed, so closing the socket cannot change the
    // errno it reports.
    if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) != 0) return failed(what, "bind");
    return socket;
}

// A request of `type` about the daemon's table, to add attributes to.
nlmsghdr* request(std::vector<char>& buffer, int type, std::uint16_t flags) {
    // The returned pointer points into `buffer`, which must therefore not be resized while
    // attributes are being added.
    nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
    // The subsystem sits in the high byte and the message in the low one: 10 for nftables and 13
    // for NFT_MSG_GETSETELEM give 10 * 256 + 13 = 2573.
    message->nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | type);
    message->nlmsg_flags = flags;
    message->nlmsg_seq = sequence;
    auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(nfgenmsg)));
    // The kernel finds a table by family and name together, so the same name under another family
    // would be another table.
    header->nfgen_family = NFPROTO_INET;
    header->version = NFNETLINK_V0;
    header->res_id = 0;
    return message;
}

// Sends the request and hands each answer to `on_message` until the kernel says it is done;
// false with errno set when it failed (ENOENT: no such object).
bool ask(mnl_socket& socket, std::vector<char>& buffer, const nlmsghdr& message,
         mnl_cb_t on_message, void* data) {
    // `message` lies in `buffer`, so it must be sent before the first receive overwrites it, and
    // must not be read after that.
    if (mnl_socket_sendto(&socket, &message, message.nlmsg_len) < 0) return false;
    const unsigned port = mnl_socket_get_portid(&socket);
    while (true) {
        const ssize_t got = mnl_socket_recvfrom(&socket, buffer.data(), buffer.size());
        if (got < 0) return false;
        // Zero (MNL_CB_STOP) comes from the end of a dump or from an acknowledgement without
        // error; an error answer gives a negative outcome with errno set. Any other outcome means
        // that more is to come.
        const int outcome = mnl_cb_run(buffer.data(), got, sequence, port, on_message, data);
        if (outcome == MNL_CB_STOP) return true;
        if (outcome < 0) return false;
    }
}

// Calls `visit` for each attribute nested in `nest`.
template <typename Visit>
void each_nested(const nlattr* nest, Visit visit) {
    // A C callback cannot capture, so `visit` goes along by address; that is enough because the
    // parse ends before this function returns.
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
    // Name and data are gathered first and judged together at the end, so their order in the
    // message does not matter.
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
                packets = be64toh(mnl_attr_get_u64(data));
            }
        });
    });
    // The name decides because attribute numbers have a meaning only within one kind of
    // expression: 2 is a counter's packets but a limit's unit, and both are 64-bit. Budget
    // elements carry a counter and a limit side by side.
    return counter ? packets : std::nullopt;
}

// The element's counter, in either form the kernel writes expressions.
void element_count(const nlattr* element, std::uint64_t& count) {
    each_nested(element, [&](const nlattr* attr) {
        if (mnl_attr_get_type(attr) == NFTA_SET_ELEM_EXPR) {
            // `count` is written only for a counter, so another expression leaves the value found
            // earlier as it is.
            if (const auto packets = counter_packets(attr)) count = *packets;
        } else if (mnl_attr_get_type(attr) == NFTA_SET_ELEM_EXPRESSIONS) {
            each_nested(attr, [&](const nlattr* expression) {
                if (const auto packets = counter_packets(expression)) count = *packets;
            });
        }
    });
}

// `data` is the std::uint64_t that the caller set to 0; it stays 0 when the element has no
// counter. The attributes start after the nfgenmsg header, hence the offset.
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

// A counter object of the dump: its name, packets and bytes; one of another table is passed
// over.
int on_counter(const nlmsghdr* message, void* data) {
    struct Seen {
        std::string table, name;
        CounterValues values;
        bool counter = false;
    } seen;
    // Collects into `seen` first, since table, type and values arrive as separate attributes and
    // the object can be judged only once all are read.
    mnl_attr_parse(
        message, sizeof(nfgenmsg),
        [](const nlattr* attr, void* into) {
            auto& seen = *static_cast<Seen*>(into);
            const auto type = mnl_attr_get_type(attr);
            if ((type == NFTA_OBJ_TABLE || type == NFTA_OBJ_NAME) &&
                mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) {
                (type == NFTA_OBJ_TABLE ? seen.table : seen.name) = mnl_attr_get_str(attr);
            } else if (type == NFTA_OBJ_TYPE && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) {
                seen.counter = ntohl(mnl_attr_get_u32(attr)) == NFT_OBJECT_COUNTER;
            } else if (type == NFTA_OBJ_DATA) {
                each_nested(attr, [&](const nlattr* value) {
                    if (mnl_attr_validate(value, MNL_TYPE_U64) < 0) return;
                    if (mnl_attr_get_type(value) == NFTA_COUNTER_PACKETS) {
                        seen.values.packets = be64toh(mnl_attr_get_u64(value));
                    } else if (mnl_attr_get_type(value) == NFTA_COUNTER_BYTES) {
                        seen.values.bytes = be64toh(mnl_attr_get_u64(value));
                    }
                });
            }
            return MNL_CB_OK;
        },
        &seen);
    if (seen.counter && seen.table == table_name) {
        (*static_cast<std::map<std::string, CounterValues>*>(data))[seen.name] = seen.values;
    }
    // Continues the dump even after an object that was passed over; MNL_CB_STOP would end the
    // reading early.
    return MNL_CB_OK;
}

}  // namespace

Result<std::uint64_t> read_source_count(const std::string& set, const std::string& source) {
    constexpr const char* what = "a guessing budget's count";
    std::array<unsigned char, 16> key{};
    std::size_t key_size = 4;
    if (inet_pton(AF_INET6, source.c_str(), key.data()) == 1) {
        key_size = 16;
    } else if (inet_pton(AF_INET, source.c_str(), key.data()) != 1) {
        // Text that is no address of either family ends here, before a socket is opened.
        errno = EINVAL;
        return failed(what, "address");
    }
    auto socket = open_socket(what);
    if (!socket) return std::move(socket).error();
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    // A lookup of one element is no dump and has no end message of its own; the acknowledgement is
    // what lets ask() stop instead of waiting for more.
    nlmsghdr* message = request(buffer, NFT_MSG_GETSETELEM, NLM_F_REQUEST | NLM_F_ACK);
    mnl_attr_put_strz(message, NFTA_SET_ELEM_LIST_TABLE, std::string(table_name).c_str());
    mnl_attr_put_strz(message, NFTA_SET_ELEM_LIST_SET, set.c_str());
    nlattr* elements = mnl_attr_nest_start(message, NFTA_SET_ELEM_LIST_ELEMENTS);
    nlattr* element = mnl_attr_nest_start(message, NFTA_LIST_ELEM);
    nlattr* element_key = mnl_attr_nest_start(message, NFTA_SET_ELEM_KEY);
    mnl_attr_put(message, NFTA_DATA_VALUE, key_size, key.data());
    mnl_attr_nest_end(message, element_key);
    mnl_attr_nest_end(message, element);
    mnl_attr_nest_end(message, elements);
    std::uint64_t count = 0;
    if (!ask(**socket, buffer, *message, on_elements, &count)) {
        // A missing set or table gives the same errno as a missing element, so 0 does not prove
        // that the set exists.
        if (errno == ENOENT) return std::uint64_t{0};
        return failed(what, "answer");
    }
    return count;
}

Result<std::map<std::string, CounterValues>> read_counters() {
    constexpr const char* what = "the table's counters";
    auto socket = open_socket(what);
    if (!socket) return std::move(socket).error();
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    // A dump spreads the objects over as many messages as needed and closes with an end message,
    // so it asks for no acknowledgement.
    nlmsghdr* message = request(buffer, NFT_MSG_GETOBJ, NLM_F_REQUEST | NLM_F_DUMP);
    mnl_attr_put_strz(message, NFTA_OBJ_TABLE, std::string(table_name).c_str());
    mnl_attr_put_u32(message, NFTA_OBJ_TYPE, htonl(NFT_OBJECT_COUNTER));
    std::map<std::string, CounterValues> counters;
    if (!ask(**socket, buffer, *message, on_counter, &counters)) {
        if (errno == ENOENT) return counters;
        return failed(what, "answer");
    }
    return counters;
}

}  // namespace halvoran
