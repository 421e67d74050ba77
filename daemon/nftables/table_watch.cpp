#include "daemon/nftables/table_watch.h"

#include <endian.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace halvoran {
namespace {

// Every object notification names its table in attribute 1 (NFTA_TABLE_NAME, NFTA_CHAIN_TABLE,
// NFTA_RULE_TABLE, NFTA_SET_TABLE, NFTA_SET_ELEM_LIST_TABLE, ...).
constexpr unsigned short table_attribute = 1;

// Large enough for the notifications of one publishing pass at thousands of ports; the kernel
// lets a CAP_NET_ADMIN holder go past the system's default limit.
constexpr int receive_buffer = 16 << 20;

// The attributes that follow a notification's nfgenmsg header, by type.
std::optional<std::string_view> attribute(const nlmsghdr& message, unsigned short type) {
    const auto* start =
        reinterpret_cast<const char*>(NLMSG_DATA(&message)) + NLMSG_ALIGN(sizeof(nfgenmsg));
    const auto* end = reinterpret_cast<const char*>(&message) + message.nlmsg_len;
    while (start + sizeof(nlattr) <= end) {
        const auto* attr = reinterpret_cast<const nlattr*>(start);
        if (attr->nla_len < sizeof(nlattr) || start + attr->nla_len > end) break;
        if ((attr->nla_type & NLA_TYPE_MASK) == type) {
            return std::string_view(start + NLA_HDRLEN, attr->nla_len - NLA_HDRLEN);
        }
        start += NLA_ALIGN(attr->nla_len);
    }
    return std::nullopt;
}

std::string_view without_nul(std::string_view text) {
    return text.substr(0, std::min(text.find('\0'), text.size()));
}

}  // namespace

Result<TableWatch> TableWatch::open() {
    const auto failed = [](const char* call) {
        return Error(Error::System{fmt::format("watch the ruleset ({})", call), OsError{errno}});
    };
    Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_NETFILTER));
    if (!fd) return failed("socket");
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return failed("bind");
    }
    const int group = NFNLGRP_NFTABLES;
    if (setsockopt(fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
        return failed("subscribe");
    }
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof(receive_buffer)) !=
        0) {
        return failed("receive buffer");
    }
    TableWatch watch(std::move(fd));
    watch.self_ = getpid();
    return watch;
}

bool TableWatch::foreign_changes(ForeignChanges& changes) {
    changes = {};
    alignas(nlmsghdr) std::array<char, 65536> buffer;
    while (true) {
        const ssize_t got = recv(fd_.get(), buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Lost notifications may have told of anything; a transaction cut in two as well.
            if (errno == ENOBUFS) {
                changes.lost = true;
                touched_ = false;
                continue;
            }
            break;  // EAGAIN: everything is read
        }
        auto remaining = static_cast<unsigned>(got);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
             NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
            read_message(*message, changes);
        }
    }
    return changes.lost || !changes.by.empty();
}

// A transaction's notifications come one per object and end with one that names the process
// which committed it.
void TableWatch::read_message(const nlmsghdr& message, ForeignChanges& changes) {
    if (NFNL_SUBSYS_ID(message.nlmsg_type) != NFNL_SUBSYS_NFTABLES ||
        message.nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) {
        return;
    }
    const auto type = NFNL_MSG_TYPE(message.nlmsg_type);
    if (type != NFT_MSG_NEWGEN) {
        const auto* header = static_cast<const nfgenmsg*>(NLMSG_DATA(&message));
        const auto table = attribute(message, table_attribute);
        if (header->nfgen_family == NFPROTO_INET && table && without_nul(*table) == "halvoran") {
            touched_ = true;
        }
        return;
    }
    if (!touched_) return;
    touched_ = false;
    std::uint32_t pid = 0;
    if (const auto value = attribute(message, NFTA_GEN_PROC_PID); value && value->size() == 4) {
        std::memcpy(&pid, value->data(), 4);
        pid = be32toh(pid);
    }
    // The kernel reports the pid as its initial PID namespace sees it. A daemon in a PID
    // namespace of its own therefore takes its own changes for another's, which costs a look at
    // the table and nothing more.
    if (pid == static_cast<std::uint32_t>(self_)) return;
    const auto name = attribute(message, NFTA_GEN_PROC_NAME);
    changes.by.push_back(
        fmt::format("{} (pid {})", name ? without_nul(*name) : std::string_view("?"), pid));
}

}  // namespace halvoran
