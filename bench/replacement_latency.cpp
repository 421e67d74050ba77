// The measurement of replacement.sh: how soon after a SYN that the kernel admits the daemon's
// replacement number is in the kernel. It knocks at the ports one after the other, each knock
// with the next index of the slot, and takes the time from just before the SYN goes out to the
// kernel's notification that the set of valid numbers holds the number that replaces it.
//
// usage: replacement_latency FIRST_PORT PORTS PERIOD CONNECTIONS KNOCKS
// The ports FIRST_PORT onwards are protected on 127.0.0.1 by one key each,
// "key-of-port-I-for-the-bench" for the I-th, with PERIOD and CONNECTIONS numbers waiting per
// slot. It listens on them itself, and prints the percentiles of KNOCKS replacements.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/knock_socket.h"
#include "common/fd.h"
#include "common/mac.h"

namespace {

using halvoran::Fd;
using halvoran::SeqMac;
using halvoran::knock::Address;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "replacement_latency: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

long positive(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value <= 0 || value > 65535) {
        std::fprintf(stderr, "replacement_latency: not a whole number from 1 to 65535: %s\n", text);
        std::exit(2);
    }
    return value;
}

Address loopback(std::uint16_t port) {
    Address address{};
    auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.length = sizeof(sockaddr_in);
    return address;
}

Fd listen_on(std::uint16_t port) {
    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const Address address = loopback(port);
    // A backlog that holds every knock of a run: nobody accepts.
    if (bind(listener.get(), address.get(), address.length) != 0 ||
        listen(listener.get(), 4096) != 0) {
        die("listening on port " + std::to_string(port));
    }
    return listener;
}

struct CloseSocket {
    void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using Socket = std::unique_ptr<mnl_socket, CloseSocket>;

// A socket that hears every change of the namespace's nftables.
Socket watch_nftables() {
    Socket socket(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
    if (!socket) die("opening a netfilter netlink socket");
    if (mnl_socket_bind(socket.get(), 1u << (NFNLGRP_NFTABLES - 1), MNL_SOCKET_AUTOPID) != 0) {
        die("joining the nftables group");
    }
    const int size = 1 << 22;
    setsockopt(mnl_socket_get_fd(socket.get()), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    const timeval tenth{0, 100'000};
    setsockopt(mnl_socket_get_fd(socket.get()), SOL_SOCKET, SO_RCVTIMEO, &tenth, sizeof tenth);
    return socket;
}

struct Element {
    std::uint16_t port;
    std::uint32_t seq;
};

// The attributes from `start` on, `length` bytes of them. (libmnl's loop macros are C only.)
std::vector<const nlattr*> attributes(const void* start, std::size_t length) {
    std::vector<const nlattr*> list;
    const auto* attribute = static_cast<const nlattr*>(start);
    for (auto left = static_cast<int>(length); mnl_attr_ok(attribute, left);
         attribute = mnl_attr_next(attribute)) {
        list.push_back(attribute);
        left -= static_cast<int>(MNL_ALIGN(attribute->nla_len));
    }
    return list;
}

std::vector<const nlattr*> nested(const nlattr* attribute) {
    return attributes(mnl_attr_get_payload(attribute), mnl_attr_get_payload_len(attribute));
}

// The elements that a notification adds to the set of valid numbers: a key of the port in a
// 4-byte register and the number, both in network order.
std::vector<Element> valid_elements_added(const nlmsghdr& message) {
    std::vector<Element> added;
    if (message.nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM)) return added;
    const auto* payload = static_cast<const char*>(
        mnl_nlmsg_get_payload_offset(&message, MNL_ALIGN(sizeof(nfgenmsg))));
    const auto* end = reinterpret_cast<const char*>(&message) + message.nlmsg_len;
    const nlattr* set = nullptr;
    const nlattr* elements = nullptr;
    for (const nlattr* attribute : attributes(payload, static_cast<std::size_t>(end - payload))) {
        if (mnl_attr_get_type(attribute) == NFTA_SET_ELEM_LIST_SET) set = attribute;
        if (mnl_attr_get_type(attribute) == NFTA_SET_ELEM_LIST_ELEMENTS) elements = attribute;
    }
    if (!set || !elements || std::strcmp(mnl_attr_get_str(set), "valid_seq") != 0) return added;
    for (const nlattr* element : nested(elements)) {
        for (const nlattr* field : nested(element)) {
            if (mnl_attr_get_type(field) != NFTA_SET_ELEM_KEY) continue;
            for (const nlattr* value : nested(field)) {
                if (mnl_attr_get_type(value) != NFTA_DATA_VALUE ||
                    mnl_attr_get_payload_len(value) != 8) {
                    continue;
                }
                const auto* bytes = static_cast<const unsigned char*>(mnl_attr_get_payload(value));
                std::uint16_t port = 0;
                std::uint32_t seq = 0;
                std::memcpy(&port, bytes, sizeof port);
                std::memcpy(&seq, bytes + 4, sizeof seq);
                added.push_back({ntohs(port), ntohl(seq)});
            }
        }
    }
    return added;
}

// Hears the kernel's notifications on a thread of its own, so that each number's time is when
// it came, not when the knock that waits for it looks.
class AddedNumbers {
  public:
    AddedNumbers() : socket_(watch_nftables()), thread_([this] { listen(); }) {}
    ~AddedNumbers() {
        stop_ = true;
        thread_.join();
    }

    // When the kernel said that `wanted` is valid; nothing when it has not within a second.
    std::optional<Clock::time_point> await(Element wanted) {
        std::unique_lock lock(mutex_);
        const auto key = std::pair{wanted.port, wanted.seq};
        if (!came_.wait_for(lock, std::chrono::seconds(1), [&] { return added_.contains(key); })) {
            return std::nullopt;
        }
        return added_.at(key);
    }

  private:
    void listen() {
        std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE * 4);
        while (!stop_) {
            const ssize_t got = mnl_socket_recvfrom(socket_.get(), buffer.data(), buffer.size());
            const auto at = Clock::now();
            if (got < 0) continue;  // the receive timeout, or lost notifications
            auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
            const std::lock_guard lock(mutex_);
            for (int left = static_cast<int>(got); mnl_nlmsg_ok(message, left);
                 message = mnl_nlmsg_next(message, &left)) {
                for (const Element& element : valid_elements_added(*message)) {
                    added_.try_emplace({element.port, element.seq}, at);
                }
            }
            came_.notify_all();
        }
    }

    Socket socket_;
    std::mutex mutex_;
    std::condition_variable came_;
    std::map<std::pair<std::uint16_t, std::uint32_t>, Clock::time_point> added_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;  // last: it starts once everything it uses is made
};

std::uint64_t wall_seconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// A port, its key, and the indexes of the slot that it knocked with.
struct Target {
    std::uint16_t port;
    SeqMac mac;
    std::uint64_t slot = 0;
    std::uint32_t next_index = 0;
};

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[at];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: replacement_latency FIRST_PORT PORTS PERIOD CONNECTIONS KNOCKS\n");
        return 2;
    }
    const auto first_port = static_cast<std::uint16_t>(positive(argv[1]));
    const long ports = positive(argv[2]), period = positive(argv[3]);
    const auto connections = static_cast<std::uint32_t>(positive(argv[4]));
    const long knocks = positive(argv[5]);

    std::vector<Fd> listeners;
    std::vector<Target> targets;
    for (long i = 0; i < ports; ++i) {
        const auto port = static_cast<std::uint16_t>(first_port + i);
        listeners.push_back(listen_on(port));
        const std::string key = "key-of-port-" + std::to_string(i) + "-for-the-bench";
        targets.push_back({port, SeqMac(key, port, static_cast<std::uint64_t>(period))});
    }
    AddedNumbers added_numbers;

    std::vector<double> replaced_ms, admitted_ms;
    long missed = 0;
    for (long knock = 0; knock < knocks; ++knock) {
        Target& target = targets[static_cast<std::size_t>(knock % ports)];
        // Never within a second of a boundary, where the slot that the daemon replaces in could
        // end before its replacement does.
        std::uint64_t now = wall_seconds();
        while ((now + 1) % static_cast<std::uint64_t>(period) == 0 ||
               now % static_cast<std::uint64_t>(period) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            now = wall_seconds();
        }
        const std::uint64_t slot = now / static_cast<std::uint64_t>(period);
        if (slot != target.slot) target = {target.port, target.mac, slot, 0};
        const std::uint32_t index = target.next_index++;
        const std::uint32_t seq = target.mac.calc(now, index);
        const Element replacement{target.port, target.mac.calc(now, index + connections)};
        if (seq == 0 || replacement.seq == 0) continue;  // no SYN carries 0

        const Address to = loopback(target.port);
        auto socket = halvoran::knock::knock_socket(to, seq);
        if (!socket) die("a socket with a chosen number: " + socket.error().text);
        const auto sent = Clock::now();
        auto connected =
            halvoran::knock::connect_socket(std::move(*socket), to, std::chrono::seconds(1));
        const auto answered = Clock::now();
        const auto added = added_numbers.await(replacement);
        if (!connected || !added) {
            ++missed;
            continue;
        }
        const auto ms = [sent](Clock::time_point at) {
            return std::chrono::duration<double, std::milli>(at - sent).count();
        };
        admitted_ms.push_back(ms(answered));
        replaced_ms.push_back(ms(*added));
    }
    if (replaced_ms.empty()) {
        std::fprintf(stderr, "replacement_latency: no knock was admitted and replaced\n");
        return 1;
    }
    std::printf("%zu knocks at %ld ports, %ld without an answer or a replacement within 1 s\n",
                replaced_ms.size(), ports, missed);
    std::printf("%-28s %8s %8s %8s %8s\n", "ms from the SYN", "p50", "p90", "p99", "max");
    for (const auto& [what, values] : {std::pair{"to the SYN-ACK", &admitted_ms},
                                       std::pair{"to the replacement", &replaced_ms}}) {
        std::printf("%-28s %8.2f %8.2f %8.2f %8.2f\n", what, percentile(*values, 0.5),
                    percentile(*values, 0.9), percentile(*values, 0.99), percentile(*values, 1.0));
    }
    return missed == 0 ? 0 : 1;
}
