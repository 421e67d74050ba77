// The load and the measurements of forward.sh: HTTP requests at once or one after the other,
// time to first byte and bulk throughput, each through halvoran-knock --listen or a socat relay
// that both run in this namespace, and the server end for the latter two.
//
// usage: forward_load serve PORT BYTES
//        forward_load parallel PORT PATH COUNT
//        forward_load sequential PORT PATH COUNT
//        forward_load first-byte FORWARDER_PORT SOCAT_PORT PAIRS
//        forward_load bulk FORWARDER_PORT SOCAT_PORT ROUNDS
// Every client connects to 127.0.0.1. `serve` sends BYTES bytes to each connection and closes
// it, for first-byte (a few bytes) and bulk (gigabytes).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/spawn_timing.h"
#include "common/fd.h"

namespace {

using halvoran::Fd;
using halvoran::bench::median;
using halvoran::bench::print_row;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "forward_load: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

long positive(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value <= 0) {
        std::fprintf(stderr, "forward_load: not a positive whole number: %s\n", text);
        std::exit(2);
    }
    return value;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

sockaddr_in address_of(std::uint32_t host, long port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(host);
    return address;
}

Fd connect_locally(long port) {
    Fd connection(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = address_of(INADDR_LOOPBACK, port);
    if (connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
        0) {
        return Fd();
    }
    return connection;
}

// Reads until the end; the byte count, or -1 on an error. `first_byte` gets the time of the
// first byte, when given.
long long read_to_end(int fd, Clock::time_point* first_byte = nullptr) {
    static thread_local char buffer[1 << 20];
    long long total = 0;
    while (true) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return total;
        if (total == 0 && first_byte != nullptr) *first_byte = Clock::now();
        total += n;
    }
}

// One HTTP/1.0 GET; true when the answer is 200 with a body.
bool get(long port, const std::string& path) {
    const Fd connection = connect_locally(port);
    if (!connection) return false;
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: bench\r\n\r\n";
    if (send(connection.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return false;
    }
    char head[16] = {};
    if (recv(connection.get(), head, 12, MSG_WAITALL) != 12) return false;
    return std::strncmp(head + 8, " 200", 4) == 0 && read_to_end(connection.get()) > 0;
}

void serve(long port, long long bytes) {
    const Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = address_of(INADDR_ANY, port);
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 256) != 0) {
        die("listening on port " + std::to_string(port));
    }
    static char data[1 << 20];
    while (true) {
        const int connection = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        std::thread([connection, bytes] {
            for (long long left = bytes; left > 0;) {
                const ssize_t n =
                    send(connection, data, std::min<long long>(left, sizeof data), MSG_NOSIGNAL);
                if (n <= 0) break;
                left -= n;
            }
            close(connection);
        }).detach();
    }
}

// COUNT requests started together; prints how many succeeded and the time until the last ended.
int parallel(long port, const std::string& path, long count) {
    std::atomic<bool> go = false;
    std::atomic<long> succeeded = 0;
    std::vector<std::thread> clients;
    for (long i = 0; i < count; ++i) {
        clients.emplace_back([&] {
            while (!go) std::this_thread::yield();
            if (get(port, path)) ++succeeded;
        });
    }
    const auto start = Clock::now();
    go = true;
    for (auto& client : clients) client.join();
    std::printf("%ld of %ld succeeded in %.1f ms\n", succeeded.load(), count, ms_since(start));
    return succeeded == count ? 0 : 1;
}

// COUNT requests one after the other through a forwarder. None waits for a slot: the daemon
// replaces each number that a request uses, and the forwarder takes the next. Prints whether
// every request succeeded, how many took long enough to have waited (250 ms), and how long they
// took.
int sequential(long port, const std::string& path, long count) {
    long failed = 0, slow = 0;
    std::vector<double> took;
    for (long i = 0; i < count; ++i) {
        const auto started = Clock::now();
        if (!get(port, path)) ++failed;
        took.push_back(ms_since(started));
        if (took.back() > 250) ++slow;
    }
    std::printf("%ld requests, %ld failed, %ld took over 250 ms\n", count, failed, slow);
    std::printf("%-30s%10s%10s%10s\n", "", "median", "min", "max");
    print_row("request (ms)", "%10.1f", took);
    return failed == 0 && slow == 0 ? 0 : 1;
}

// What a comparison of the two relays prints: the labels of its rows and its target ratio.
struct Rows {
    const char* forwarder;
    const char* socat;
    const char* ratio;
    const char* target;
};

// ROUNDS rounds of one connection through each relay in turn, so that both see the same load;
// `measure` gives a connection's figure, or nothing when no data came through.
template <typename Measure>
int compare(long forwarder, long socat, long rounds, const Rows& rows, Measure measure) {
    std::vector<double> through_forwarder, through_socat, ratios;
    for (long i = 0; i < rounds; ++i) {
        double figures[2];
        for (int j = 0; j < 2; ++j) {
            const long port = j == 0 ? forwarder : socat;
            const std::optional<double> figure = measure(port);
            if (!figure) {
                std::fprintf(stderr, "forward_load: no data through port %ld\n", port);
                return 1;
            }
            figures[j] = *figure;
        }
        through_forwarder.push_back(figures[0]);
        through_socat.push_back(figures[1]);
        ratios.push_back(figures[0] / figures[1]);
    }
    std::printf("%-30s%10s%10s%10s\n", "", "median", "min", "max");
    print_row(rows.forwarder, "%10.2f", through_forwarder);
    print_row(rows.socat, "%10.2f", through_socat);
    print_row(rows.ratio, "%10.2f", ratios);
    std::printf("ratio of the medians: %.2f (target: %s)\n",
                median(through_forwarder) / median(through_socat), rows.target);
    return 0;
}

// Pairs of connections, one through each relay, each timed from connect() to its first byte.
int first_byte(long forwarder, long socat, long pairs) {
    const Rows rows{"first byte, forwarder (ms)", "first byte, socat (ms)", "ratio, pair by pair",
                    "at most 1.5"};
    return compare(forwarder, socat, pairs, rows, [](long port) -> std::optional<double> {
        const auto start = Clock::now();
        Clock::time_point first = start;
        const Fd connection = connect_locally(port);
        if (!connection || read_to_end(connection.get(), &first) <= 0) return std::nullopt;
        return std::chrono::duration<double, std::milli>(first - start).count();
    });
}

// Rounds of one download through each relay, alternately.
int bulk(long forwarder, long socat, long rounds) {
    const Rows rows{"bulk, forwarder (Gbit/s)", "bulk, socat (Gbit/s)", "ratio, round by round",
                    "at least 0.8"};
    return compare(forwarder, socat, rounds, rows, [](long port) -> std::optional<double> {
        const auto start = Clock::now();
        const Fd connection = connect_locally(port);
        const long long bytes = connection ? read_to_end(connection.get()) : -1;
        if (bytes <= 0) return std::nullopt;
        return static_cast<double>(bytes) * 8 / 1e6 / ms_since(start);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 4) serve(positive(argv[2]), positive(argv[3]));
    if (mode == "parallel" && argc == 5) {
        return parallel(positive(argv[2]), argv[3], positive(argv[4]));
    }
    if (mode == "sequential" && argc == 5) {
        return sequential(positive(argv[2]), argv[3], positive(argv[4]));
    }
    if (mode == "first-byte" && argc == 5) {
        return first_byte(positive(argv[2]), positive(argv[3]), positive(argv[4]));
    }
    if (mode == "bulk" && argc == 5)
        return bulk(positive(argv[2]), positive(argv[3]), positive(argv[4]));
    std::fprintf(stderr,
                 "usage: forward_load serve PORT BYTES\n"
                 "       forward_load parallel PORT PATH COUNT\n"
                 "       forward_load sequential PORT PATH COUNT\n"
                 "       forward_load first-byte FORWARDER_PORT SOCAT_PORT PAIRS\n"
                 "       forward_load bulk FORWARDER_PORT SOCAT_PORT ROUNDS\n");
    return 2;
}
