// Spawning a program and timing it until it is reaped, and summing the times up: for the
// benchmarks that start the knocking client.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace halvoran::bench {

struct Spawned {
    double ms;         // from spawn until reaped
    long page_faults;  // minor and major
    int status;        // as wait4 gives it
};

// Spawns argv[0] with `argv` and this process's environment plus `env` (and `out` as its
// standard output, when given), and waits for it. Ends the process with a message when it
// cannot spawn or wait.
Spawned spawn_and_wait(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       int out = -1);

// True when `spawned` exited with status 0.
bool succeeded(const Spawned& spawned);

template <typename T>
T median(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A row of `name`, then the median, minimum and maximum of `values` in `format`.
template <typename T>
void print_row(const char* name, const char* format, const std::vector<T>& values) {
    std::printf("%-30s", name);
    for (const T value : {median(values), *std::min_element(values.begin(), values.end()),
                          *std::max_element(values.begin(), values.end())}) {
        std::printf(format, value);
    }
    std::printf("\n");
}

}  // namespace halvoran::bench
