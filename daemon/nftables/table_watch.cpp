/*
 * Listens to the kernel's nftables notifications and works out which changes of the daemon's table
 * came from other processes. After open has subscribed a netlink socket, recognise commits a probe
 * through the daemon's channel to learn the port that its transactions carry. From then on read
 * empties the socket and hands the messages to read_message, which gathers a transaction in
 * pending_ until its closing message and then drops it or merges it into the caller's changes.
 * This state stays in the object between calls, so a transaction may arrive spread over several
 * reads.
 */
#include "daemon/nftables/table_watch.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "daemon/nftables/layout.h"

namespace halvoran {
namespace {

// The kernel sends a notification for every element too, the daemon's own included: large enough
// for a table made anew with hundreds of thousands of live numbers (at the size bound), so that
// the daemon's own transaction never makes it lose another's. It takes memory only while
// notifications wait; the kernel lets a CAP_NET_ADMIN holder go past the system's default limit.
constexpr int receive_buffer = 64 << 20;

// A message's attributes by type, up to `max`.
template <std::size_t N>
struct Attributes {
    std::array<const nlattr*, N> table{};

    // A type past the end reads as missing, the same as an attribute that the message does not
    // carry.
    const nlattr* operator[](unsigned type) const { return type < N ? table[type] : nullptr; }
};

// The callback that libmnl runs for each attribute. Types that the array has no room for are
// skipped, and of a type that comes twice the last one stays. MNL_CB_OK lets the parsing go on.
template <std::size_t N>
int collect(const nlattr* attr, void* data) {
    auto& attributes = *static_cast<Attributes<N>*>(data);
    const auto type = mnl_attr_get_type(attr);
    if (type < N) attributes.table[type] = attr;
    return MNL_CB_OK;
}

// The attributes start behind the nfgenmsg header, hence the offset. The table points into the
// message, so it is good only until the receive buffer is used again.
template <std::size_t N>
Attributes<N> message_attributes(const nlmsghdr& message) {
    Attributes<N> attributes;
    mnl_attr_parse(&message, sizeof(nfgenmsg), collect<N>, &attributes);
    return attributes;
}

// A null nest gives a table with nothing in it, so that lookups can be chained without a test at
// each level, as sequence_keys does.
template <std::size_t N>
Attributes<N> nested_attributes(const nlattr* nest) {
    Attributes<N> attributes;
    if (nest) mnl_attr_parse_nested(nest, collect<N>, &attributes);
    return attributes;
}

// A missing string and a malformed one both read as empty. The view points into the message, so
// whoever keeps the name has to copy it.
std::string_view string_of(const nlattr* attr) {
    if (!attr || mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) < 0) return {};
    return mnl_attr_get_str(attr);
}

// nftables sends its numbers in network order. An attribute that is missing or of another size
// gives none, and the caller picks the default.
std::optional<std::uint32_t> u32_of(const nlattr* attr) {
    if (!attr || mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return std::nullopt;
    return ntohl(mnl_attr_get_u32(attr));
}

// The kinds of stateful objects, as listings name them.
std::string object_kind(std::optional<std::uint32_t> type) {
    // A missing type counts as unspecified and ends in the default, like a kind that is not listed
    // here.
    switch (type.value_or(NFT_OBJECT_UNSPEC)) {
        case NFT_OBJECT_COUNTER:
            return "counter";
        case NFT_OBJECT_QUOTA:
            return "quota";
        case NFT_OBJECT_CT_HELPER:
            return "ct helper";
        case NFT_OBJECT_LIMIT:
            return "limit";
        case NFT_OBJECT_CT_TIMEOUT:
            return "ct timeout";
        case NFT_OBJECT_SECMARK:
            return "secmark";
        case NFT_OBJECT_CT_EXPECT:
            return "ct expectation";
        case NFT_OBJECT_SYNPROXY:
            return "synproxy";
        default:
            return "object";
    }
}

// The keys of a sequence set's elements: the port in the first 32-bit register (in network
// order, padded), the number in the second.
std::vector<Number> sequence_keys(const nlattr* elements) {
    std::vector<Number> keys;
    if (!elements) return keys;
    // The entries of the list share one attribute type, so a table by type, as collect fills it,
    // would keep only the last of them.
    std::vector<const nlattr*> list;
    mnl_attr_parse_nested(
        elements,
        [](const nlattr* attr, void* data) {
            static_cast<std::vector<const nlattr*>*>(data)->push_back(attr);
            return MNL_CB_OK;
        },
        &list);
    for (const nlattr* element : list) {
        const auto fields = nested_attributes<NFTA_SET_ELEM_MAX + 1>(element);
        const auto key = nested_attributes<NFTA_DATA_MAX + 1>(fields[NFTA_SET_ELEM_KEY]);
        const nlattr* value = key[NFTA_DATA_VALUE];
        // A key of another length is not a port and a number. read_message calls this for every
        // set's elements, so such keys do come.
        if (!value || mnl_attr_get_payload_len(value) != 8) continue;
        std::array<std::uint8_t, 8> bytes;
        std::memcpy(bytes.data(), mnl_attr_get_payload(value), bytes.size());
        // The bytes 1f 90 00 00 00 00 01 00 give port 0x1f90, which is 8080, and number
        // 0x00000100, which is 256. Bytes 2 and 3 are the padding.
        const auto port = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
        // Each byte is widened before its shift, as a byte of 0x80 or more shifted by 24 does not
        // fit into an int.
        const std::uint32_t seq = std::uint32_t{bytes[4]} << 24 | std::uint32_t{bytes[5]} << 16 |
                                  std::uint32_t{bytes[6]} << 8 | bytes[7];
        keys.push_back({port, seq, 0});
    }
    return keys;
}

}  // namespace

// Takes its argument by value, as objects.merge moves entries out of it. The flags only ever go
// from false to true, so one transaction that sets a flag is enough.
void ForeignChanges::merge(ForeignChanges other) {
    by.insert(by.end(), other.by.begin(), other.by.end());
    lost = lost || other.lost;
    table_deleted = table_deleted || other.table_deleted;
    used_set_deleted = used_set_deleted || other.used_set_deleted;
    objects.merge(other.objects);
    // The numbers are appended as they came: one that was added and later deleted stands in both
    // lists, and nothing is cancelled out.
    for (auto [into, from] : {std::pair{&valid_added, &other.valid_added},
                              std::pair{&valid_deleted, &other.valid_deleted},
                              std::pair{&used_added, &other.used_added},
                              std::pair{&used_deleted, &other.used_deleted}}) {
        into->insert(into->end(), from->begin(), from->end());
    }
}

void TableWatch::Close::operator()(mnl_socket* socket) const { mnl_socket_close(socket); }

TableWatch::TableWatch(std::unique_ptr<mnl_socket, Close> socket) : socket_(std::move(socket)) {}
// A move takes a half-read transaction along with the socket. The object moved from has no socket
// left, so neither fd nor read may be called on it.
TableWatch::TableWatch(TableWatch&&) noexcept = default;
TableWatch& TableWatch::operator=(TableWatch&&) noexcept = default;
TableWatch::~TableWatch() = default;

int TableWatch::fd() const { return mnl_socket_get_fd(socket_.get()); }

Result<TableWatch> TableWatch::open() {
    // Reads errno while the error is built, before the socket is closed on the way out and can
    // change it. So it has to follow the failed call directly.
    const auto failed = [](const char* call) {
        return Error(Error::System{fmt::format("watch the ruleset ({})", call), OsError{errno}});
    };
    // Non-blocking, because read goes on until the kernel has nothing more to give and would
    // otherwise hang there.
    std::unique_ptr<mnl_socket, Close> socket(
        mnl_socket_open2(NETLINK_NETFILTER, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket) return failed("socket");
    // Joins no group yet: bind takes a bit mask of groups, while the option below takes the
    // group's number. The kernel picks the port.
    if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) != 0) return failed("bind");
    int group = NFNLGRP_NFTABLES;
    if (mnl_socket_setsockopt(socket.get(), NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
        return failed("subscribe");
    }
    const int fd = mnl_socket_get_fd(socket.get());
    // A process that may not force the size gets an error here, and no watch with a smaller
    // buffer.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof(receive_buffer)) != 0) {
        return failed("receive buffer");
    }
    return TableWatch(std::move(socket));
}

Result<> TableWatch::recognise(NftChannel& nft) {
    // Adding and deleting in one transaction leaves no table behind, while the notifications still
    // name it.
    if (auto probed =
            run(nft, fmt::format("add table inet {0}\ndelete table inet {0}", probe_table));
        !probed) {
        return probed;
    }
    // The kernel has queued the probe's notifications by the time the commit returns.
    ForeignChanges changes;
    // What others did up to here lands in a local that is thrown away, so no later read reports
    // it.
    read(changes);
    // Unset when the probe's notifications did not come. Without the port, the daemon's own
    // transactions would be reported as foreign.
    if (!own_port_) {
        return Error(Error::System{"tell the daemon's own changes of the ruleset from others'",
                                   OsError{EPROTO}});
    }
    return {};
}

void TableWatch::read(ForeignChanges& changes) {
    // Aligned because the message headers are read in place. One recv may bring several messages.
    alignas(nlmsghdr) std::array<char, 65536> buffer;
    while (true) {
        const ssize_t got = recv(fd(), buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Lost notifications may have told of anything; a transaction cut in two as well.
            if (errno == ENOBUFS) {
                changes.lost = true;
                pending_ = {};
                touched_ = false;
                // The messages queued behind the gap are still there, so reading goes on.
                continue;
            }
            break;  // EAGAIN: everything is read
        }
        const auto on_message = [](const nlmsghdr* message, void* data) {
            auto& [watch, into] = *static_cast<std::pair<TableWatch*, ForeignChanges*>*>(data);
            watch->read_message(*message, *into);
            return MNL_CB_OK;
        };
        // libmnl passes a plain function one pointer, so the watch and the result travel as a
        // pair.
        std::pair<TableWatch*, ForeignChanges*> context{this, &changes};
        // The two zeros turn off libmnl's checks of sequence number and port, as notifications
        // answer no request of this socket.
        mnl_cb_run(buffer.data(), static_cast<std::size_t>(got), 0, 0, on_message, &context);
    }
}

// A transaction's notifications come one per object and end with one that names the process
// which committed it.
void TableWatch::read_message(const nlmsghdr& message, ForeignChanges& changes) {
    // The message type holds the subsystem in its high byte and the nftables type in its low byte.
    // The length is checked before the nfgenmsg header is read.
    if (NFNL_SUBSYS_ID(message.nlmsg_type) != NFNL_SUBSYS_NFTABLES ||
        message.nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) {
        return;
    }
    const auto type = NFNL_MSG_TYPE(message.nlmsg_type);
    const auto* header = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(&message));
    // Has to come before the test of the family below, as this message belongs to no family.
    if (type == NFT_MSG_NEWGEN) {
        // A transaction's last message carries the netlink port of the socket that committed it.
        if (probed_) own_port_ = message.nlmsg_pid;
        // Cleared at the end of whichever transaction this is, so that the next one is not taken
        // for the probe.
        probed_ = false;
        // Nothing in the transaction concerned the daemon's table, so there is nothing in pending_
        // to report.
        if (!touched_) return;
        touched_ = false;
        ForeignChanges transaction = std::move(pending_);
        // A move leaves the flags as they were, so without this reset table_deleted would carry
        // over into the next transaction.
        pending_ = {};
        // Until recognise has learnt the port, every transaction counts as foreign.
        if (own_port_ && message.nlmsg_pid == *own_port_) return;
        const auto attributes = message_attributes<NFTA_GEN_MAX + 1>(message);
        const std::uint32_t pid = u32_of(attributes[NFTA_GEN_PROC_PID]).value_or(0);
        const std::string_view name = string_of(attributes[NFTA_GEN_PROC_NAME]);
        // Exactly one entry for each transaction, even when nothing is known of the process: it
        // then reads "? (pid 0)". ForeignChanges::empty relies on this, as it looks at `by` and
        // `lost` alone.
        transaction.by.push_back(fmt::format("{} (pid {})", name.empty() ? "?" : name, pid));
        changes.merge(std::move(transaction));
        return;
    }
    // A table of the same name in another family is a different table.
    if (header->nfgen_family != NFPROTO_INET) return;
    // Every object notification names its table in its first attribute.
    const auto attributes = message_attributes<64>(message);
    // The probe's table does not set touched_, so its transaction ends without a report.
    if (string_of(attributes[1]) == probe_table) probed_ = true;
    if (string_of(attributes[1]) != table_name) return;
    touched_ = true;
    switch (type) {
        case NFT_MSG_NEWTABLE:
            // The table goes in without a name. Its kind is enough for classify, which answers it
            // with none, so that the table is made anew.
            pending_.objects.insert({"table", ""});
            break;
        case NFT_MSG_DELTABLE:
            pending_.table_deleted = true;
            break;
        case NFT_MSG_NEWCHAIN:
        case NFT_MSG_DELCHAIN:
            pending_.objects.insert({"chain", std::string(string_of(attributes[NFTA_CHAIN_NAME]))});
            break;
        // A rule counts as a change of its chain, which is what a repair rewrites.
        case NFT_MSG_NEWRULE:
        case NFT_MSG_DELRULE:
            pending_.objects.insert({"chain", std::string(string_of(attributes[NFTA_RULE_CHAIN]))});
            break;
        case NFT_MSG_NEWSET:
        case NFT_MSG_DELSET: {
            const std::string name(string_of(attributes[NFTA_SET_NAME]));
            // Sets and maps come in the same messages, and only the flag tells them apart. Without
            // flags it counts as a set.
            const bool map = (u32_of(attributes[NFTA_SET_FLAGS]).value_or(0) & NFT_SET_MAP) != 0;
            if (type == NFT_MSG_DELSET && name == invalidated_set) pending_.used_set_deleted = true;
            pending_.objects.insert({map ? "map" : "set", name});
            break;
        }
        case NFT_MSG_NEWSETELEM:
        case NFT_MSG_DELSETELEM: {
            const std::string name(string_of(attributes[NFTA_SET_ELEM_LIST_SET]));
            const bool added = type == NFT_MSG_NEWSETELEM;
            auto keys = sequence_keys(attributes[NFTA_SET_ELEM_LIST_ELEMENTS]);
            // Changed elements of the two sequence sets are reported number by number and leave
            // `objects` alone, so they do not by themselves mark the set as differing.
            if (name == valid_set) {
                auto& into = added ? pending_.valid_added : pending_.valid_deleted;
                into.insert(into.end(), keys.begin(), keys.end());
            } else if (name == invalidated_set) {
                auto& into = added ? pending_.used_added : pending_.used_deleted;
                into.insert(into.end(), keys.begin(), keys.end());
            } else {
                // Which of the two it is, a listing of either kind tells.
                pending_.objects.insert({"set", name});
                pending_.objects.insert({"map", name});
            }
            break;
        }
        case NFT_MSG_NEWOBJ:
        case NFT_MSG_DELOBJ:
            pending_.objects.insert({object_kind(u32_of(attributes[NFTA_OBJ_TYPE])),
                                     std::string(string_of(attributes[NFTA_OBJ_NAME]))});
            break;
        case NFT_MSG_NEWFLOWTABLE:
        case NFT_MSG_DELFLOWTABLE:
            // classify knows no wanted flowtable, so it answers one that is still there with
            // Delete.
            pending_.objects.insert(
                {"flowtable", std::string(string_of(attributes[NFTA_FLOWTABLE_NAME]))});
            break;
        default:
            break;
    }
}

}  // namespace halvoran
