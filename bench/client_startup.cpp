// How long the knocking client takes from spawn to a connected socket, pair by pair beside the
// least any program can take for the same: spawning /bin/true, then a plain connect. Run by
// client-startup.sh in a network namespace of its own.
//
// usage: client_startup KNOCK KEY_FILE WORK_DIR [PAIRS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"

extern char** environ;

namespace {

using halvoran::Fd;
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

struct Run {
    double ms;
    long page_faults;
};

// Spawns argv with `env` (and `out` as its standard output, when given), waits for it, and
// returns the time from spawn to reaping and the child's page faults.
Run spawn_and_wait(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   int out = -1) {
    std::vector<char*> args, envp;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (char** variable = environ; *variable != nullptr; ++variable) envp.push_back(*variable);
    for (const auto& variable : env) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);

    const auto start = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        die("spawning " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) die("wait4");
    const auto end = Clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "client_startup: %s failed with status %d\n", argv[0].c_str(), status);
        std::exit(1);
    }
    return {std::chrono::duration<double, std::milli>(end - start).count(),
            usage.ru_minflt + usage.ru_majflt};
}

void plain_connect() {
    const Fd socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback();
    if (connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
        0) {
        die("plain connect");
    }
}

template <typename T>
T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename T>
void print_row(const char* name, const char* format, const std::vector<T>& values) {
    std::printf("%-30s", name);
    for (const T value : {median(values), *std::min_element(values.begin(), values.end()),
                          *std::max_element(values.begin(), values.end())}) {
        std::printf(format, value);
    }
    std::printf("\n");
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
        const Run knocked = spawn_and_wait(client, {"XDG_RUNTIME_DIR=" + memory}, channel[0]);
        // The connection it handed over goes with the channel.
        close(channel[0]);
        close(channel[1]);

        const auto start = Clock::now();
        Run baseline = spawn_and_wait({"/bin/true"}, {});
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
