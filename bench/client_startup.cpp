// How long the knocking client takes from spawn to a connected socket, pair by pair beside the
// least any program can take for the same: spawning /bin/true, then a plain connect. Run by
// client-startup.sh in a network namespace of its own.
//
// usage: client_startup KNOCK KEY_FILE WORK_DIR [PAIRS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
using halvoran::bench::print_row;
using halvoran::bench::spawn_and_wait;
using halvoran::bench::Spawned;
using halvoran::bench::succeeded;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t port = 4242;
constexpr int warmup_pairs = 5;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "client_startup: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

sockaddr_in loopback() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Accepts and closes every connection, on a thread of its own, until the process ends.
void serve(int listener) {
    while (true) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) close(connection);
    }
}

// Spawns argv, waits for it, and ends the benchmark unless it succeeded.
Spawned spawn_or_die(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     int out = -1) {
    const Spawned spawned = spawn_and_wait(argv, env, out);
    if (!succeeded(spawned)) {
        std::fprintf(stderr, "client_startup: %s failed with status %d\n", argv[0].c_str(),
                     spawned.status);
        std::exit(1);
    }
    return spawned;
}

void plain_connect() {
    const Fd socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback();
    if (connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
        0) {
        die("plain connect");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: client_startup KNOCK KEY_FILE WORK_DIR [PAIRS]\n");
        return 2;
    }
    const std::string knock = argv[1], key_file = argv[2], work = argv[3];
    const int pairs = argc == 5 ? std::atoi(argv[4]) : 200;

    const Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback();
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 128) != 0) {
        die("listening on 127.0.0.1:" + std::to_string(port));
    }
    std::thread(serve, listener.get()).detach();

    // --fdpass: the client connects, hands the socket over and exits. (--check would also try
    // a plain connection, which this unprotected listener takes, and fail.)
    const std::vector<std::string> client = {knock,    "--fdpass",  "-k",
                                             key_file, "127.0.0.1", std::to_string(port)};
    std::vector<double> client_ms, baseline_ms, ratios;
    std::vector<long> client_faults, baseline_faults;
    for (int i = -warmup_pairs; i < pairs; ++i) {
        // Every knock is the first in its slot for a client with a memory of its own, as a
        // user's first connection is.
        const std::string memory = work + "/run-" + std::to_string(i + warmup_pairs);
        if (mkdir(memory.c_str(), 0700) != 0) die("mkdir " + memory);
        int channel[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) die("socketpair");
        const Spawned knocked = spawn_or_die(client, {"XDG_RUNTIME_DIR=" + memory}, channel[0]);
        // The connection it handed over goes with the channel.
        close(channel[0]);
        close(channel[1]);

        const auto start = Clock::now();
        Spawned baseline = spawn_or_die({"/bin/true"}, {});
        plain_connect();
        baseline.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

        if (i < 0) continue;
        client_ms.push_back(knocked.ms);
        baseline_ms.push_back(baseline.ms);
        ratios.push_back(knocked.ms / baseline.ms);
        client_faults.push_back(knocked.page_faults);
        baseline_faults.push_back(baseline.page_faults);
    }

    std::printf("%d pairs after %d not counted, one after the other\n", pairs, warmup_pairs);
    std::printf("%-30s%10s%10s%10s\n", "", "median", "min", "max");
    print_row("halvoran-knock --fdpass (ms)", "%10.2f", client_ms);
    print_row("/bin/true + connect (ms)", "%10.2f", baseline_ms);
    print_row("ratio, pair by pair", "%10.2f", ratios);
    print_row("halvoran-knock page faults", "%10ld", client_faults);
    print_row("/bin/true page faults", "%10ld", baseline_faults);
    return 0;
}
