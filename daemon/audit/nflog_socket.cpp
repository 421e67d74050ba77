#include "daemon/audit/nflog_socket.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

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

using Buffer = std::array<std::uint8_t, datagram_buffer>;

// The configuration of one group, asking for an acknowledgement.
nlmsghdr* config_message(Buffer& buffer, std::uint16_t group) {
    nlmsghdr* message = mnl_nlmsg_put_header(buffer.data());
    message->nlmsg_type = NFNL_SUBSYS_ULOG << 8 | NFULNL_MSG_CONFIG;
    message->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    message->nlmsg_seq = config_sequence;
    auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(message, sizeof(nfgenmsg)));
    header->nfgen_family = AF_UNSPEC;
    header->version = NFNETLINK_V0;
    header->res_id = htons(group);

    const nfulnl_msg_config_cmd bind{NFULNL_CFG_CMD_BIND};
    mnl_attr_put(message, NFULA_CFG_CMD, sizeof bind, &bind);
    const nfulnl_msg_config_mode mode{htonl(copy_range), NFULNL_COPY_PACKET, 0};
    mnl_attr_put(message, NFULA_CFG_MODE, sizeof mode, &mode);
    mnl_attr_put_u32(message, NFULA_CFG_QTHRESH, htonl(batch_records));
    mnl_attr_put_u32(message, NFULA_CFG_TIMEOUT, htonl(batch_wait));
    mnl_attr_put_u16(message, NFULA_CFG_FLAGS, htons(NFULNL_CFG_F_SEQ));
    return message;
}

// Takes the acknowledgement of the configuration message: its error number, 0 for none.
int take_answer(const nlmsghdr* message, void* answer) {
    if (message->nlmsg_seq != config_sequence ||
        mnl_nlmsg_get_payload_len(message) < sizeof(nlmsgerr)) {
        return MNL_CB_OK;
    }
    *static_cast<int*>(answer) =
        -static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message))->error;
    return MNL_CB_STOP;
}

// Records logged in between end their batch with NLMSG_DONE, which is no answer.
int skip(const nlmsghdr*, void*) { return MNL_CB_OK; }

// The kernel's answer to the configuration message: 0, or the error number it refused with (or
// that waiting for the answer failed with). Anything else that arrives first (a record logged in
// between) is dropped.
int await_answer(const mnl_socket& socket) {
    mnl_cb_t controls[NLMSG_MIN_TYPE] = {};
    controls[NLMSG_ERROR] = take_answer;
    controls[NLMSG_DONE] = skip;
    alignas(nlmsghdr) Buffer buffer;
    while (true) {
        pollfd ready{mnl_socket_get_fd(&socket), POLLIN, 0};
        const int polled = poll(&ready, 1, answer_wait_ms);
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return errno;
        if (polled == 0) return ETIMEDOUT;
        const ssize_t got = mnl_socket_recvfrom(&socket, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS || errno == ENOSPC) continue;
            return errno;
        }
        int answer = 0;
        const int run = mnl_cb_run2(buffer.data(), static_cast<std::size_t>(got), 0, 0, nullptr,
                                    &answer, controls, NLMSG_MIN_TYPE);
        if (run == MNL_CB_STOP) return answer;
    }
}

}  // namespace

void NflogSocket::Close::operator()(mnl_socket* socket) const { mnl_socket_close(socket); }

Result<NflogSocket> NflogSocket::open(std::uint16_t group) {
    const auto failed = [group](const char* call, int code) {
        return Error(Error::System{fmt::format("read nflog group {} ({})", group, call), {code}});
    };
    Socket socket(mnl_socket_open2(NETLINK_NETFILTER, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket) return failed("socket", errno);
    if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) != 0) return failed("bind", errno);
    if (setsockopt(mnl_socket_get_fd(socket.get()), SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer,
                   sizeof receive_buffer) != 0) {
        return failed("receive buffer", errno);
    }

    alignas(nlmsghdr) Buffer buffer;
    const nlmsghdr* config = config_message(buffer, group);
    if (mnl_socket_sendto(socket.get(), config, config->nlmsg_len) !=
        static_cast<ssize_t>(config->nlmsg_len)) {
        return failed("send the configuration", errno);
    }
    // The kernel refuses a group that another socket holds with EPERM. The receive buffer above
    // needed CAP_NET_ADMIN as well, so a missing capability has shown before.
    const int refused = await_answer(*socket);
    if (refused == EPERM) {
        return Error(Error::System{
            fmt::format("take nflog group {}, which another process holds (choose another with "
                        "the top-level setting nflog_group)",
                        group),
            {refused}});
    }
    if (refused != 0) return failed("configure", refused);
    return NflogSocket(std::move(socket));
}

int NflogSocket::fd() const { return mnl_socket_get_fd(socket_.get()); }

NflogSocket::Reading NflogSocket::read(const std::function<void(const LoggedPacket&)>& on_packet) {
    Reading reading;
    alignas(nlmsghdr) Buffer buffer;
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
        const ssize_t got = mnl_socket_recvfrom(socket_.get(), buffer.data(), buffer.size());
        if (got < 0) {
            // A full receive buffer: the records' numbers tell how many the kernel dropped.
            if (errno == EINTR || errno == ENOBUFS) continue;
            // libmnl's word for a datagram cut to the buffer, which is then gone.
            if (errno == ENOSPC) {
                on_malformed(Malformed{"datagram larger than the receive buffer"});
                continue;
            }
            break;  // EAGAIN: everything is read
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
