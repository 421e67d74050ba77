#include "daemon/main/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/read_file.h"
#include "daemon/main/private_folder.h"
#include "daemon/main/replace_file.h"

namespace halvoran {
namespace {

constexpr std::string_view purpose = "keep the used numbers across a restart";
constexpr std::string_view header = "halvoran-nftables state 1";
constexpr const char* default_folder = "/var/lib/halvoran-nftables";
// A few entries per port and key; a file far larger is not the daemon's.
constexpr std::size_t max_bytes = std::size_t{64} << 20;

template <typename T>
bool decimal(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "used PORT SEQ EXPIRES" with EXPIRES in Unix seconds.
bool read_used(std::string_view line, std::uint64_t now, std::vector<Number>& used) {
    std::istringstream words{std::string(line)};
    std::string word, port, seq, expires, more;
    if (!(words >> word >> port >> seq >> expires) || word != "used" || words >> more) {
        return false;
    }
    Number number{};
    std::uint64_t until = 0;
    if (!decimal(port, number.port) || !decimal(seq, number.seq) || !decimal(expires, until)) {
        return false;
    }
    if (until > now) {
        number.timeout = until - now;
        used.push_back(number);
    }
    return true;
}

}  // namespace

Result<StateFile> StateFile::open(const char* state_directory) {
    std::string folder = state_directory && *state_directory ? state_directory : default_folder;
    folder = folder.substr(0, folder.find(':'));
    if (auto checked = check_private_folder(folder, purpose); !checked) {
        return std::move(checked).error();
    }
    const auto netns = network_namespace(purpose);
    if (!netns) return netns.error();
    return StateFile(fmt::format("{}/net-{}.state", folder, *netns));
}

PreviousRun StateFile::previous(std::uint64_t now) const {
    Fd file(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) return {errno == ENOENT ? PreviousRun::End::None : PreviousRun::End::Unknown, {}};
    struct stat status = {};
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & 077) != 0) {
        return {PreviousRun::End::Unknown, {}};
    }
    const auto text = read_file(file.get(), max_bytes);
    if (!text) return {PreviousRun::End::Unknown, {}};

    std::istringstream lines(*text);
    std::string line;
    if (!std::getline(lines, line) || line != header || !std::getline(lines, line) ||
        !line.starts_with("exited ")) {
        return {PreviousRun::End::Unknown, {}};
    }
    PreviousRun run{PreviousRun::End::Clean, {}};
    while (std::getline(lines, line)) {
        if (!read_used(line, now, run.used)) return {PreviousRun::End::Unknown, {}};
    }
    return run;
}

Result<> StateFile::mark_running(std::uint64_t now) const {
    return write(fmt::format("{}\nrunning {} pid {}\n", header, now, getpid()));
}

Result<> StateFile::save(const std::vector<Number>& used, std::uint64_t now) const {
    std::string text = fmt::format("{}\nexited {}\n", header, now);
    for (const Number& number : used) {
        text += fmt::format("used {} {} {}\n", number.port, number.seq, now + number.timeout);
    }
    return write(text);
}

// A crash leaves either the old file or the new one.
Result<> StateFile::write(const std::string& text) const {
    return replace_file(path_, text, 0600, purpose);
}

}  // namespace halvoran
