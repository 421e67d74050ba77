// Calls drop_to_only_net_admin (or, with --all, drop_all_capabilities) and prints its outcome
// and the capability lines of /proc/self/status afterwards: "ok" or "error: {text}", then the
// lines.
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "common/caps.h"

int main(int argc, char** argv) {
    const bool all = argc > 1 && std::string_view(argv[1]) == "--all";
    const auto result =
        all ? halvoran::drop_all_capabilities() : halvoran::drop_to_only_net_admin();
    std::cout << (result ? std::string("ok") : "error: " + result.error().text) << '\n';
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Cap", 0) == 0) std::cout << line << '\n';
    }
    return result ? 0 : 1;
}
