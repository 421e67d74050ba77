// The load and the measurements of bursts.sh: bursts of connections one after the other, each
// from a process of its own as a script that runs redis-cli does, through the knocking client to
// protected ports and from a plain client to a port without protection; and both servers.
//
// usage: burst_load serve PORT
//        burst_load plain ADDRESS PORT
//        burst_load bursts KNOCK KEY_FILE MEMORY ADDRESS PLAIN_PORT ROUNDS SIZE PORT:N...
// `serve` answers each connection with "+PONG" and closes it. `plain` connects, reads to the end
// and exits, as the least a process of its own does for a connection. `bursts` times, round by
// round, SIZE runs of the client one after the other to each protected PORT (whose daemon keeps N
// numbers waiting, given to the client as --connections) against SIZE runs of `plain` to
// PLAIN_PORT, each burst in one slot, and prints the medians and their ratios.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
using halvoran::bench::succeeded;

constexpr std::uint64_t period_s = 30;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "burst_load: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

long positive(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value <= 0) {
        std::fprintf(stderr, "burst_load: not a positive whole number: %s\n", text);
        std::exit(2);
    }
    return value;
}

sockaddr_in address_of(const char* host, long port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
        std::fprintf(stderr, "burst_load: not an IPv4 address: %s\n", host);
        std::exit(2);
    }
    return address;
}

[[noreturn]] void serve(long port) {
    const Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = address_of("0.0.0.0", port);
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 256) != 0) {
        die("listening on port " + std::to_string(port));
    }
    while (true) {
        const Fd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection) (void)!write(connection.get(), "+PONG\r\n", 7);
    }
}

int plain(const char* host, long port) {
    const Fd connection(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = address_of(host, port);
    if (connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
        0) {
        return 1;
    }
    char buffer[64];
    while (read(connection.get(), buffer, sizeof buffer) > 0) {
    }
    return 0;
}

// Sleeps until the current slot is half a second old (the daemon publishes a slot's numbers as
// it begins) and has `needed_ms` left, so that a burst falls into one slot.
void await_slot_room(std::uint64_t needed_ms) {
    while (true) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const auto phase = static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) %
                           (period_s * 1000);
        if (phase >= 500 && phase + needed_ms < period_s * 1000) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// `size` runs of `argv` one after the other, with standard output to /dev/null; the time they
// took, in milliseconds. Ends the benchmark when one fails.
double burst(const std::vector<std::string>& argv, const std::vector<std::string>& env, long size) {
    const Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    double total = 0;
    for (long i = 0; i < size; ++i) {
        const auto spawned = spawn_and_wait(argv, env, null.get());
        if (!succeeded(spawned)) {
            std::fprintf(stderr, "burst_load: run %ld of %s failed\n", i + 1, argv[0].c_str());
            std::exit(1);
        }
        total += spawned.ms;
    }
    return total;
}

struct Protected {
    long port;
    long connections;
};

int bursts(int argc, char** argv) {
    const std::string knock = argv[2], key = argv[3], memory = argv[4], host = argv[5];
    const long plain_port = positive(argv[6]), rounds = positive(argv[7]), size = positive(argv[8]);
    std::vector<Protected> ports;
    for (int i = 9; i < argc; ++i) {
        const std::string given = argv[i];
        const std::size_t colon = given.find(':');
        if (colon == std::string::npos) {
            std::fprintf(stderr, "burst_load: not PORT:N: %s\n", argv[i]);
            return 2;
        }
        ports.push_back(
            {positive(given.substr(0, colon).c_str()), positive(given.substr(colon + 1).c_str())});
    }
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) die("/proc/self/exe");
    const std::vector<std::string> plain_argv = {
        std::string(self, static_cast<std::size_t>(length)), "plain", host,
        std::to_string(plain_port)};
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + memory};

    std::vector<std::vector<double>> knocked(ports.size()), ratios(ports.size());
    std::vector<double> plain_ms;
    for (long round = 0; round < rounds; ++round) {
        // Room for every burst of the round in the slot, at 50 ms a run.
        await_slot_room(static_cast<std::uint64_t>(50 * size) * (ports.size() + 1) + 1000);
        const double plain_burst = burst(plain_argv, {}, size);
        plain_ms.push_back(plain_burst);
        std::printf("round %ld: plain %.1f ms", round + 1, plain_burst);
        for (std::size_t i = 0; i < ports.size(); ++i) {
            const std::vector<std::string> client = {knock,
                                                     "--connections",
                                                     std::to_string(ports[i].connections),
                                                     "-p",
                                                     std::to_string(period_s),
                                                     "-k",
                                                     key,
                                                     host,
                                                     std::to_string(ports[i].port)};
            const double knocked_burst = burst(client, env, size);
            knocked[i].push_back(knocked_burst);
            ratios[i].push_back(knocked_burst / plain_burst);
            std::printf(", connections %ld %.1f ms", ports[i].connections, knocked_burst);
        }
        std::printf("\n");
    }
    std::printf("\n%ld runs one after the other, %ld rounds (ms a burst)\n", size, rounds);
    std::printf("%-30s%10s%10s%10s\n", "", "median", "min", "max");
    print_row("plain client, unprotected port", "%10.1f", plain_ms);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const std::string name = "knock, connections: " + std::to_string(ports[i].connections);
        print_row(name.c_str(), "%10.1f", knocked[i]);
        print_row("  ratio to plain, by round", "%10.2f", ratios[i]);
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
        std::printf("ratio of the medians, connections: %ld: %.2f\n", ports[i].connections,
                    median(knocked[i]) / median(plain_ms));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 3) serve(positive(argv[2]));
    if (mode == "plain" && argc == 4) return plain(argv[2], positive(argv[3]));
    if (mode == "bursts" && argc >= 10) return bursts(argc, argv);
    std::fprintf(stderr,
                 "usage: burst_load serve PORT\n"
                 "       burst_load plain ADDRESS PORT\n"
                 "       burst_load bursts KNOCK KEY_FILE MEMORY ADDRESS PLAIN_PORT ROUNDS SIZE "
                 "PORT:N...\n");
    return 2;
}
