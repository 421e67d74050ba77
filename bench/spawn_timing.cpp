#include "bench/spawn_timing.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace halvoran::bench {

Spawned spawn_and_wait(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       int out) {
    std::vector<char*> args, envp;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (char** variable = environ; *variable != nullptr; ++variable) envp.push_back(*variable);
    for (const auto& variable : env) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    pid_t pid;
    const int spawn_error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawn_error != 0) {
        std::fprintf(stderr, "spawning %s: %s\n", args[0], std::strerror(spawn_error));
        std::exit(1);
    }
    int status;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        std::fprintf(stderr, "waiting for %s: %s\n", args[0], std::strerror(errno));
        std::exit(1);
    }
    const auto end = Clock::now();
    return {std::chrono::duration<double, std::milli>(end - start).count(),
            usage.ru_minflt + usage.ru_majflt, status};
}

bool succeeded(const Spawned& spawned) {
    return WIFEXITED(spawned.status) && WEXITSTATUS(spawned.status) == 0;
}

}  // namespace halvoran::bench
