#include "tests/support/daemon.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace halvoran::testing {
namespace {

const std::regex record_start(
    R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d+))?\+00:00 (\w+) (\S+) - (.*))");

std::int64_t unix_ms_of(const std::smatch& m) {
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    const std::string fraction = (m[7].str() + "000").substr(0, 3);
    return static_cast<std::int64_t>(timegm(&tm)) * 1000 + std::stoi(fraction);
}

}  // namespace

std::vector<Record> parse_records(const std::string& log) {
    std::vector<Record> records;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, record_start)) {
            records.push_back({unix_ms_of(m), m[8], m[9], m[10]});
        } else if (!records.empty()) {
            records.back().message += "\n" + line;
        }
    }
    return records;
}

TempDir::TempDir() {
    std::string pattern = "/tmp/halvoran-test-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    // Readable by an unprivileged daemon too.
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::trunc) << text;
    return file;
}

Daemon::Daemon(const std::string& config_path, std::vector<std::string> prefix)
    : process_([&] {
          // UTC keeps the log's timestamps easy to read back.
          const std::string state =
              std::filesystem::path(config_path).parent_path().string() + "/state";
          std::vector<std::string> argv = {"env", "TZ=UTC0", "STATE_DIRECTORY=" + state};
          argv.insert(argv.end(), prefix.begin(), prefix.end());
          argv.insert(argv.end(), {HALVORAN_DAEMON_BIN, "--debug", "-c", config_path});
          return argv;
      }()) {}

std::optional<std::size_t> Daemon::wait_for(const std::string& message,
                                            std::chrono::milliseconds timeout, std::size_t after) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto records = this->records();
        for (std::size_t i = after; i < records.size(); ++i) {
            if (records[i].message.rfind(message, 0) == 0) return i;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Wait for a line that ends after the output just read: the log is parsed once per read,
        // not once per line in it, which a sanitized test cannot afford within its deadlines.
        if (!process_.wait_for("\n", left, process_.out().size())) return std::nullopt;
    }
}

bool Daemon::owns_table() const {
    for (const auto& record : records()) {
        if (record.message.starts_with("nftables here cannot give the table an owner"))
            return false;
    }
    return true;
}

std::vector<std::string> Daemon::messages_from(std::size_t from) const {
    std::vector<std::string> messages;
    const auto records = this->records();
    for (std::size_t i = from; i < records.size(); ++i) {
        if (records[i].level != "DEBUG") messages.push_back(records[i].message);
    }
    return messages;
}

std::string list_table() {
    const auto result = run({"nft", "list", "table", "inet", "halvoran"});
    return result.status == 0 ? result.out : "";
}

std::optional<std::vector<std::string>> chain_rules(const std::string& chain) {
    const auto result = run({"nft", "list", "chain", "inet", "halvoran", chain});
    if (result.status != 0) return std::nullopt;
    std::vector<std::string> rules;
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        line = line.substr(start);
        if (line.back() == '{' || line == "}" || line.rfind("type ", 0) == 0) {
            continue;
        }
        rules.push_back(line);
    }
    return rules;
}

std::vector<std::string> map_elements(const std::string& map) {
    const auto result = run({"nft", "list", "map", "inet", "halvoran", map});
    std::vector<std::string> elements;
    static const std::regex element(R"(\d+ : [a-z]+(?: [a-z_0-9]+)?)");
    const auto start = result.out.find("elements = {");
    if (start == std::string::npos) return elements;
    for (std::sregex_iterator
             it(result.out.begin() + static_cast<std::ptrdiff_t>(start), result.out.end(), element),
         end;
         it != end; ++it) {
        elements.push_back(it->str());
    }
    return elements;
}

bool set_exists(const std::string& set) {
    return run({"nft", "list", "set", "inet", "halvoran", set}).status == 0;
}

std::vector<Element> set_elements(const std::string& set, std::optional<std::uint16_t> port) {
    const auto result = run({"nft", "--numeric-time", "list", "set", "inet", "halvoran", set});
    std::vector<Element> elements;
    static const std::regex element(R"((\d+) \. (\d+) timeout (\d+)s)");
    for (std::sregex_iterator it(result.out.begin(), result.out.end(), element), end; it != end;
         ++it) {
        const auto element_port = static_cast<std::uint16_t>(std::stoul((*it)[1]));
        if (port && element_port != *port) continue;
        elements.push_back({element_port, static_cast<std::uint32_t>(std::stoul((*it)[2])),
                            std::stoull((*it)[3])});
    }
    return elements;
}

bool holds(const std::string& set, std::uint16_t port, std::uint32_t seq) {
    return run({"nft", fmt::format("get element inet halvoran {} {{ {} . {} }}", set, port, seq)})
               .status == 0;
}

std::ostream& operator<<(std::ostream& out, const PortStatus& status) {
    return out << status.policy << " " << status.knock << " forward " << status.forward << " live "
               << status.live << " used " << status.used;
}

std::optional<PortStatus> port_status(std::uint16_t port) {
    const auto result = run({HALVORAN_DAEMON_BIN, "--status"});
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string listed, listening;
        PortStatus status;
        if (words >> listed >> status.policy >> status.knock >> status.forward >> listening >>
                status.live >> status.used &&
            listed == std::to_string(port)) {
            return status;
        }
    }
    return std::nullopt;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::uint64_t published_slot(const SeqMac& mac, std::uint16_t port, std::uint64_t needed) {
    const std::uint64_t period_ms = mac.period() * 1000;
    while (true) {
        while (period_ms - epoch_now_ms().value() % period_ms < needed * 1000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const std::uint64_t now = epoch_now_s().value();
        const auto published = [&] { return holds("valid_seq", port, mac.calc(now)); };
        if (eventually(published, std::chrono::seconds(1))) return now;
    }
}

}  // namespace halvoran::testing
