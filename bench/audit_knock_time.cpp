// What recording admitted connections costs a knock: halvoran-knock --check timed from spawn
// until it exits connected, alternately at a port with `audit: none` and one with `audit:
// admitted` of the same daemon, pair by pair. Run by audit-flood.sh in the client's network
// namespace; the listeners it opens are in the server's.
//
// usage: audit_knock_time KNOCK SERVER_NETNS HOST NONE_PORT ADMITTED_PORT PERIOD KEYS WORK PAIRS
// WORK holds the key files key-0 to key-(KEYS-1), each a key of both ports.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/spawn_timing.h"
#include "common/fd.h"

namespace {

using halvoran::Fd;
using halvoran::bench::median;
using halvoran::bench::print_row;
using halvoran::bench::spawn_and_wait;
using halvoran::bench::Spawned;
using halvoran::bench::succeeded;

constexpr int warmup_pairs = 5;
// A slot's numbers are in the kernel a few milliseconds after it begins; no knock starts
// before this much of a slot has passed, nor this close before its end.
constexpr double slot_start_margin = 0.3;
constexpr double slot_end_margin = 0.1;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "audit_knock_time: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

long positive(const char* text, const char* what) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value <= 0) {
        std::fprintf(stderr, "audit_knock_time: %s must be a positive whole number: %s\n", what,
                     text);
        std::exit(2);
    }
    return value;
}

Fd listen_on(std::uint16_t port) {
    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) die("socket");
    const int on = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 128) != 0) {
        die("listening on port " + std::to_string(port));
    }
    return listener;
}

// Listeners on both ports made in the namespace /run/netns/NAME, which they stay in while this
// process goes back to its own.
std::array<Fd, 2> listen_in(const std::string& name, std::uint16_t first, std::uint16_t second) {
    const Fd own(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    const Fd server(open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!own || !server) die("opening the network namespaces");
    if (setns(server.get(), CLONE_NEWNET) != 0) die("entering " + name);
    std::array<Fd, 2> listeners = {listen_on(first), listen_on(second)};
    if (setns(own.get(), CLONE_NEWNET) != 0) die("returning from " + name);
    return listeners;
}

// Accepts and closes every connection, on a thread of its own, until the process ends.
void serve(int first, int second) {
    std::array<pollfd, 2> listeners = {{{first, POLLIN, 0}, {second, POLLIN, 0}}};
    while (poll(listeners.data(), listeners.size(), -1) >= 0) {
        for (const pollfd& listener : listeners) {
            if (!(listener.revents & POLLIN)) continue;
            const int connection = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) close(connection);
        }
    }
}

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void sleep_until(double unix_time) {
    const double wait = unix_time - unix_now();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

// Waits until a knock with a key last used in `used_slot` would send a number not used yet
// (each opens a port once), in a slot whose numbers are published and that does not end before
// the knock is out.
void await_fresh_number(double period, long used_slot) {
    const double now = unix_now();
    auto slot = static_cast<long>(std::floor(now / period));
    double phase = now - static_cast<double>(slot) * period;
    if (phase > period - slot_end_margin) {
        ++slot;
        phase = 0;
    }
    if (slot <= used_slot) {
        slot = used_slot + 1;
        phase = 0;
    }
    if (phase < slot_start_margin) {
        sleep_until(static_cast<double>(slot) * period + slot_start_margin);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 10) {
        std::fprintf(stderr,
                     "usage: audit_knock_time KNOCK SERVER_NETNS HOST NONE_PORT ADMITTED_PORT "
                     "PERIOD KEYS WORK PAIRS\n");
        return 2;
    }
    const std::string knock = argv[1], server = argv[2], host = argv[3], work = argv[8];
    const std::array<std::string, 2> ports = {argv[4], argv[5]};
    const long period = positive(argv[6], "PERIOD");
    const long keys = positive(argv[7], "KEYS");
    const long pairs = positive(argv[9], "PAIRS");

    const auto listeners =
        listen_in(server, static_cast<std::uint16_t>(positive(argv[4], "NONE_PORT")),
                  static_cast<std::uint16_t>(positive(argv[5], "ADMITTED_PORT")));
    std::thread(serve, listeners[0].get(), listeners[1].get()).detach();

    std::vector<long> used_slot(static_cast<std::size_t>(keys), -1);
    std::array<std::vector<double>, 2> ms;
    std::vector<double> ratios;
    int knocks = 0, failed = 0;
    for (long i = -warmup_pairs; i < pairs; ++i) {
        const auto key = static_cast<std::size_t>((i + warmup_pairs) % keys);
        await_fresh_number(static_cast<double>(period), used_slot[key]);
        std::array<double, 2> pair{};
        bool both = true;
        for (std::size_t audited = 0; audited < 2; ++audited) {
            // Each knock is the first in its slot for a client with a memory of its own.
            const std::string memory = work + "/memory-" + std::to_string(knocks++);
            if (mkdir(memory.c_str(), 0700) != 0) die("mkdir " + memory);
            const Spawned knocked =
                spawn_and_wait({knock, "--check", "-t", "3", "-p", std::to_string(period), "-k",
                                work + "/key-" + std::to_string(key), host, ports[audited]},
                               {"XDG_RUNTIME_DIR=" + memory});
            pair[audited] = knocked.ms;
            if (!succeeded(knocked)) {
                both = false;
                ++failed;
            }
        }
        used_slot[key] = static_cast<long>(std::floor(unix_now() / static_cast<double>(period)));
        if (i < 0 || !both) continue;
        ms[0].push_back(pair[0]);
        ms[1].push_back(pair[1]);
        ratios.push_back(pair[1] / pair[0]);
    }

    std::printf("%zu pairs after %d not counted, audit none then admitted, one after the other",
                ratios.size(), warmup_pairs);
    if (failed > 0) std::printf("; %d knocks failed, their pairs not counted", failed);
    std::printf("\n");
    if (ratios.empty()) return 1;
    std::printf("%-30s%10s%10s%10s\n", "", "median", "min", "max");
    print_row("audit: none (ms)", "%10.2f", ms[0]);
    print_row("audit: admitted (ms)", "%10.2f", ms[1]);
    print_row("ratio, pair by pair", "%10.3f", ratios);
    std::printf("%-30s%10.3f\n", "ratio of the medians", median(ms[1]) / median(ms[0]));
    return 0;
}
