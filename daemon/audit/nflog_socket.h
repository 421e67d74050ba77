// Receives the packets that the daemon's audited rules log to an NFLOG group of its own, over a
// libmnl netlink socket. Reading never blocks and never fails: what the kernel could not deliver or
// what does not parse becomes a count.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "daemon/audit/nflog_packet.h"
#include "daemon/core/error.h"

struct mnl_socket;

namespace halvoran {

class NflogSocket {
  public:
    // Takes NFLOG group `group` in this network namespace: the kernel copies each logged
    // packet's headers to this socket, numbered, and sends them within 10 ms. Fails when
    // another process holds the group. The kernel frees the group when the socket closes.
    static Result<NflogSocket> open(std::uint16_t group);

    // What a read found besides the packets it handed on.
    struct Reading {
        std::uint64_t packets = 0;
        std::uint64_t malformed = 0;
        std::string_view malformed_reason;  // of the last malformed message
        // Records that the kernel dropped because the receive buffer was full, as the gap in
        // their numbers shows; counted when the next record after the gap arrives.
        std::uint64_t lost = 0;
    };

    // Reads everything queued (at most some times what the receive buffer holds, so that a
    // stream of records cannot hold the caller) and hands each packet on; the packet's views
    // last until the callback returns.
    Reading read(const std::function<void(const LoggedPacket&)>& on_packet);

    // Readable when records are queued, for a caller that waits with poll.
    int fd() const;

  private:
    struct Close {
        void operator()(mnl_socket* socket) const;
    };
    using Socket = std::unique_ptr<mnl_socket, Close>;

    explicit NflogSocket(Socket socket) : socket_(std::move(socket)) {}
    void count_gap(const LoggedPacket& packet, Reading& reading);

    Socket socket_;
    std::uint32_t next_sequence_ = 0;  // the kernel numbers a new group's records from 0
};

}  // namespace halvoran
