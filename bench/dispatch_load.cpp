// Sends one kind of traffic from a client network namespace to this one for some seconds and
// prints the rate at which it arrives here: bytes a second for a TCP flow, datagrams a second
// for UDP. Run by dispatch.sh, which changes this namespace's ruleset between runs.
//
// usage: dispatch_load CLIENT_NETNS ADDRESS tcp PORT SECONDS [ISN]
//        dispatch_load CLIENT_NETNS ADDRESS udp PORT SECONDS
//
// CLIENT_NETNS is a network namespace file such as /run/netns/NAME, ADDRESS this namespace's
// address that the client reaches. With ISN the client opens its connection with that initial
// sequence number, as a knock does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"

namespace {

using halvoran::Fd;
using Clock = std::chrono::steady_clock;

// Long enough for a TCP flow to leave slow start before the count begins.
constexpr auto warmup = std::chrono::milliseconds(300);
constexpr std::size_t chunk = 64 * 1024;
constexpr std::size_t datagram = 64;
constexpr unsigned batch = 64;  // datagrams per sendmmsg and recvmmsg

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "dispatch_load: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

sockaddr_in address_of(const std::string& ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
        errno = EINVAL;
        die("address " + ip);
    }
    return address;
}

void set_option(int fd, int level, int name, int value, const char* what) {
    if (setsockopt(fd, level, name, &value, sizeof value) != 0) die(what);
}

Fd bound_socket(int type, const sockaddr_in& address) {
    Fd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd) die("socket");
    set_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        die("bind");
    }
    return fd;
}

// Moves this thread into the client's namespace for good: sockets made afterwards live there,
// those made before stay here.
void enter(const std::string& netns) {
    const Fd ns(open(netns.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || setns(ns.get(), CLONE_NEWNET) != 0) die("entering " + netns);
}

// Connects within three seconds; with an ISN, the SYN carries it: in repair mode the send
// queue's sequence number can be set, and connect keeps it.
Fd tcp_connect(const sockaddr_in& server, std::uint32_t isn) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) die("socket");
    if (isn != 0) {
        set_option(fd.get(), IPPROTO_TCP, TCP_REPAIR, TCP_REPAIR_ON, "TCP_REPAIR on");
        set_option(fd.get(), IPPROTO_TCP, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE, "TCP_REPAIR_QUEUE");
        set_option(fd.get(), IPPROTO_TCP, TCP_QUEUE_SEQ, static_cast<int>(isn), "TCP_QUEUE_SEQ");
        set_option(fd.get(), IPPROTO_TCP, TCP_REPAIR, TCP_REPAIR_OFF, "TCP_REPAIR off");
    }
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
        errno != EINPROGRESS) {
        die("connect");
    }
    pollfd ready{fd.get(), POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (poll(&ready, 1, 3000) != 1 ||
        getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        errno = error != 0 ? error : ETIMEDOUT;
        die("connect");
    }
    if (fcntl(fd.get(), F_SETFL, 0) != 0) die("fcntl");
    return fd;
}

// Counts `arrived()` over `seconds` after the warm-up while `send` and `receive` run on threads
// of their own, then stops them with `stop` and returns the count a second.
template <typename Arrived, typename Send, typename Receive, typename Stop>
double rate(double seconds, Arrived arrived, Send send, Receive receive, Stop stop) {
    std::thread receiver(receive);
    std::thread sender(send);
    std::this_thread::sleep_for(warmup);
    const std::uint64_t before = arrived();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::uint64_t after = arrived();
    const auto end = Clock::now();
    stop(sender, receiver);
    return static_cast<double>(after - before) / std::chrono::duration<double>(end - start).count();
}

double tcp_rate(const std::string& netns, const sockaddr_in& server, double seconds,
                std::uint32_t isn) {
    const Fd listener = bound_socket(SOCK_STREAM, server);
    if (listen(listener.get(), 1) != 0) die("listen");
    enter(netns);
    const Fd client = tcp_connect(server, isn);
    const Fd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted) die("accept");

    std::atomic<std::uint64_t> received = 0;
    std::atomic<bool> stopping = false;
    return rate(
        seconds, [&] { return received.load(); },
        [&] {
            const std::vector<char> data(chunk, 'x');
            while (!stopping && send(client.get(), data.data(), data.size(), MSG_NOSIGNAL) > 0) {
            }
        },
        [&] {
            std::vector<char> data(chunk);
            ssize_t n;
            while ((n = read(accepted.get(), data.data(), data.size())) > 0) received += n;
        },
        [&](std::thread& sender, std::thread& receiver) {
            stopping = true;
            sender.join();
            // The receiver reads until the end of the stream.
            shutdown(client.get(), SHUT_WR);
            receiver.join();
        });
}

// Datagrams that reached UDP in this namespace: queued to a socket, or dropped for a full
// receive buffer. Both have passed the input hook, which is what the count is about.
std::uint64_t udp_arrived(int snmp) {
    char text[8192];
    const ssize_t n = pread(snmp, text, sizeof text - 1, 0);
    if (n <= 0) die("reading /proc/net/snmp");
    text[n] = '\0';
    std::istringstream lines(text);
    std::string names, values;
    while (std::getline(lines, names) && names.rfind("Udp:", 0) != 0) {
    }
    std::getline(lines, values);
    std::istringstream name_words(names), value_words(values);
    std::string name, value;
    std::uint64_t arrived = 0;
    while (name_words >> name && value_words >> value) {
        if (name == "InDatagrams" || name == "RcvbufErrors") arrived += std::stoull(value);
    }
    return arrived;
}

double udp_rate(const std::string& netns, const sockaddr_in& server, double seconds) {
    // Opened here, the file keeps reading this namespace's counters after the move.
    const Fd snmp(open("/proc/self/net/snmp", O_RDONLY | O_CLOEXEC));
    if (!snmp) die("opening /proc/self/net/snmp");
    const Fd receiving = bound_socket(SOCK_DGRAM, server);
    // Wakes the receiver now and then to see whether it must stop.
    const timeval wake{0, 100000};
    if (setsockopt(receiving.get(), SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake) != 0) {
        die("SO_RCVTIMEO");
    }
    enter(netns);
    const Fd sending(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sending ||
        connect(sending.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        die("connect");
    }

    std::atomic<bool> stopping = false;
    return rate(
        seconds, [&] { return udp_arrived(snmp.get()); },
        [&] {
            std::vector<char> data(datagram, 'x');
            iovec payload{data.data(), data.size()};
            std::vector<mmsghdr> messages(batch);
            for (mmsghdr& message : messages) {
                message.msg_hdr.msg_iov = &payload;
                message.msg_hdr.msg_iovlen = 1;
            }
            while (!stopping) sendmmsg(sending.get(), messages.data(), batch, 0);
        },
        [&] {
            std::vector<char> data(batch * datagram);
            std::vector<iovec> buffers(batch);
            std::vector<mmsghdr> messages(batch);
            for (unsigned i = 0; i < batch; ++i) {
                buffers[i] = {data.data() + i * datagram, datagram};
                messages[i].msg_hdr.msg_iov = &buffers[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            while (!stopping) {
                recvmmsg(receiving.get(), messages.data(), batch, MSG_WAITFORONE, nullptr);
            }
        },
        [&](std::thread& sender, std::thread& receiver) {
            stopping = true;
            sender.join();
            receiver.join();
        });
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool tcp = (args.size() == 5 || args.size() == 6) && args[2] == "tcp";
    const bool udp = args.size() == 5 && args[2] == "udp";
    if (!tcp && !udp) {
        std::fprintf(stderr,
                     "usage: dispatch_load CLIENT_NETNS ADDRESS tcp PORT SECONDS [ISN]\n"
                     "       dispatch_load CLIENT_NETNS ADDRESS udp PORT SECONDS\n");
        return 2;
    }
    const sockaddr_in server = address_of(args[1], static_cast<std::uint16_t>(std::stoul(args[3])));
    const double seconds = std::stod(args[4]);
    const double per_second =
        tcp ? tcp_rate(args[0], server, seconds,
                       args.size() == 6 ? static_cast<std::uint32_t>(std::stoul(args[5])) : 0)
            : udp_rate(args[0], server, seconds);
    std::printf("%.0f\n", per_second);
    return 0;
}
