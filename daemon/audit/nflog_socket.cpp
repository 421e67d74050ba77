#include "daemon/audit/nflog_socket.h"

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace halvoran {
namespace {

// Enough for an IPv6 header with extension headers and a TCP header with options.
constexpr std::uint32_t copy_range = 256;
// The kernel sends a batch when it holds this many records, when its buffer is full, or this
// many hundredths of a second after the first one, whichever comes first: records reach the
// daemon promptly, and a flood costs a system call per batch rather than per record.
constexpr std::uint32_t batch_records = 64;
constexpr std::uint32_t batch_wait = 1;
// About 30,000 records in batches (the kernel doubles the size asked for) while the daemon is
// busy elsewhere; the memory is taken only while they wait.
constexpr int receive_buffer = 4 << 20;
// The kernel answers a configuration message before the send returns; this only bounds a wait
// that should never happen.
constexpr int answer_wait_ms = 1000;
// Larger than any batch the kernel builds (at most a page, or one record at most this big).
constexpr std::size_t datagram_buffer = 65536;
// More datagrams than the receive buffer holds, so that one read empties it, but not forever:
// records that arrived as fast as they were read could otherwise hold the caller.
constexpr int most_datagrams = 4096;

constexpr std::uint32_t config_sequence = 1;

// A configuration message for one group, assembled attribute by attribute.
class ConfigMessage {
  public:
    explicit ConfigMessage(std::uint16_t group) : bytes_(NLMSG_HDRLEN) {
        nfgenmsg header{};
        header.nfgen_family = AF_UNSPEC;
        header.version = NFNETLINK_V0;
        header.res_id = htons(group);
        append(&header, sizeof header);
    }

    template <typename T>
    void add(std::uint16_t type, const T& value) {
        const nlattr attribute{static_cast<std::uint16_t>(NLA_HDRLEN + sizeof value), type};
        append(&attribute, sizeof attribute);
        append(&value, sizeof value);
    }

    // The whole message, asking for an acknowledgement.
    std::vector<std::uint8_t>& finished() {
        nlmsghdr header{};
        header.nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
        header.nlmsg_type = NFNL_SUBSYS_ULOG << 8 | NFULNL_MSG_CONFIG;
        header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        header.nlmsg_seq = config_sequence;
        std::memcpy(bytes_.data(), &header, sizeof header);
        return bytes_;
    }

  private:
    void append(const void* data, std::size_t size) {
        const auto* from = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), from, from + size);
        bytes_.resize(NLMSG_ALIGN(bytes_.size()));
    }

    std::vector<std::uint8_t> bytes_;
};

// The kernel's answer to the configuration message: 0, or the error number it refused with (or
// that waiting for the answer failed with). Anything else that arrives first (a record logged in
// between) is dropped.
int await_answer(int fd) {
    alignas(nlmsghdr) std::array<std::uint8_t, datagram_buffer> buffer;
    while (true) {
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, answer_wait_ms);
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return errno;
        if (polled == 0) return ETIMEDOUT;
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
            return errno;
        }
        auto remaining = static_cast<unsigned>(got);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
             NLMSG_OK(message, remaining); message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_type != NLMSG_ERROR || message->nlmsg_seq != config_sequence ||
                message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                continue;
            }
            return -static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error;
        }
    }
}

}  // namespace

Result<NflogSocket> NflogSocket::open(std::uint16_t group) {
    const auto failed = [group](const char* call, int code) {
        return Error(Error::System{fmt::format("read nflog group {} ({})", group, call), {code}});
    };
    Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_NETFILTER));
    if (!fd) return failed("socket", errno);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return failed("bind", errno);
    }
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer) !=
        0) {
        return failed("receive buffer", errno);
    }

    ConfigMessage config(group);
    config.add(NFULA_CFG_CMD, nfulnl_msg_config_cmd{NFULNL_CFG_CMD_BIND});
    config.add(NFULA_CFG_MODE, nfulnl_msg_config_mode{htonl(copy_range), NFULNL_COPY_PACKET, 0});
    config.add(NFULA_CFG_QTHRESH, htonl(batch_records));
    config.add(NFULA_CFG_TIMEOUT, htonl(batch_wait));
    config.add(NFULA_CFG_FLAGS, htons(NFULNL_CFG_F_SEQ));
    const auto& message = config.finished();
    if (send(fd.get(), message.data(), message.size(), 0) != static_cast<ssize_t>(message.size())) {
        return failed("send the configuration", errno);
    }
    // The kernel refuses a group that another socket holds with EPERM. The receive buffer above
    // needed CAP_NET_ADMIN as well, so a missing capability has shown before.
    const int refused = await_answer(fd.get());
    if (refused == EPERM) {
        return Error(Error::System{
            fmt::format("take nflog group {}, which another process holds (choose another with "
                        "the top-level setting nflog_group)",
                        group),
            {refused}});
    }
    if (refused != 0) return failed("configure", refused);
    return NflogSocket(std::move(fd));
}

NflogSocket::Reading NflogSocket::read(const std::function<void(const LoggedPacket&)>& on_packet) {
    Reading reading;
    alignas(nlmsghdr) std::array<std::uint8_t, datagram_buffer> buffer;
    const auto on_logged = [&](const LoggedPacket& packet) {
        ++reading.packets;
        count_gap(packet, reading);
        on_packet(packet);
    };
    const auto on_malformed = [&](Malformed malformed) {
        ++reading.malformed;
        reading.malformed_reason = malformed.reason;
    };
    for (int datagrams = 0; datagrams < most_datagrams; ++datagrams) {
        const ssize_t got = recv(fd_.get(), buffer.data(), buffer.size(), MSG_TRUNC);
        if (got < 0) {
            // A full receive buffer: the records' numbers tell how many the kernel dropped.
            if (errno == EINTR || errno == ENOBUFS) continue;
            break;  // EAGAIN: everything is read
        }
        if (static_cast<std::size_t>(got) > buffer.size()) {
            on_malformed(Malformed{"datagram larger than the receive buffer"});
            continue;
        }
        parse_nflog_datagram(std::span(buffer.data(), static_cast<std::size_t>(got)), on_logged,
                             on_malformed);
    }
    return reading;
}

void NflogSocket::count_gap(const LoggedPacket& packet, Reading& reading) {
    if (!packet.sequence) return;
    reading.lost += static_cast<std::uint32_t>(*packet.sequence - next_sequence_);
    next_sequence_ = *packet.sequence + 1;
}

}  // namespace halvoran
