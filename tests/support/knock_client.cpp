/*
 * Sets up what a knocking client needs in a test and reads back the privileges it runs with. The
 * files and folders are made inside a TempDir and vanish with it, whereas the guard table stays in
 * the network namespace until the next guard_port call replaces it.
 */
#include "tests/support/knock_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/support/process.h"
#include "tests/support/wait.h"

namespace halvoran::testing {

void wait_for_quiet_moment(std::uint64_t period, std::uint64_t needed) {
    // With a period of 30 and 1500 ms needed, the accepted phase runs from 300 to 28499 ms.
    wait_for_slot_phase(period, 300, period * 1000 - needed - 1);
}

std::string write_key_file(const TempDir& dir, const std::string& name, const std::string& key) {
    const std::string path = dir.write(name, key + "\n");
    chmod(path.c_str(), 0600);
    return path;
}

std::string new_memory(const TempDir& dir, const std::string& name, uid_t user) {
    const std::string path = dir.path() + "/" + name;
    // mkdir fails on an existing folder, so a memory starts out empty. `user` serves as both owner
    // and group.
    if (mkdir(path.c_str(), 0700) != 0 || chown(path.c_str(), user, user) != 0) {
        throw std::runtime_error("cannot make " + path);
    }
    return path;
}

void guard_port(std::uint16_t port, const std::vector<std::uint32_t>& numbers) {
    // Removes the table of an earlier call, whose sets would otherwise stay. The result is ignored
    // because the first call finds no table.
    run({"nft", "delete", "table", "inet", "knock_guard"});
    // Doubled braces are literal ones for fmt. The order of rules matters: established connections
    // pass first, since their later packets carry other sequence numbers, and @used is tested
    // before @valid, so a number's second SYN is reset although it is still in @valid.
    const auto result = run({"nft", "-f", "-"}, fmt::format(R"(
        table inet knock_guard {{
            set valid {{ typeof tcp sequence; elements = {{ {1} }}; }}
            set used {{ typeof tcp sequence; }}
            chain input {{
                type filter hook input priority 0; policy accept;
                tcp dport {0} ct state established accept
                tcp dport {0} tcp sequence @used reject with tcp reset
                tcp dport {0} tcp sequence @valid add @used {{ tcp sequence }} accept
                tcp dport {0} reject with tcp reset
            }}
        }})",
                                                            port, fmt::join(numbers, ", ")));
    if (result.status != 0) throw std::runtime_error("nft: " + result.err);
}

std::vector<std::map<std::string, std::string>> thread_capabilities(pid_t pid) {
    std::vector<std::map<std::string, std::string>> threads;
    const std::string tasks = fmt::format("/proc/{}/task", pid);
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream status(task.path() / "status");
        std::map<std::string, std::string> sets;
        for (std::string line; std::getline(status, line);) {
            // "CapPrm:", a tab and the digits become the key "CapPrm" with the digits as its
            // value.
            if (line.rfind("Cap", 0) == 0)
                sets[line.substr(0, 6)] = line.substr(line.find('\t') + 1);
        }
        threads.push_back(std::move(sets));
    }
    return threads;
}

}  // namespace halvoran::testing
