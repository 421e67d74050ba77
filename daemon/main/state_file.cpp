#include "daemon/main/state_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/read_file.h"
#include "common/write_all.h"
#include "daemon/main/private_folder.h"
#include "daemon/main/replace_file.h"

// Linux 5.14; C library headers older than that lack the name.
#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace halvoran {
namespace {

constexpr std::string_view purpose = "keep the used numbers across a restart";
constexpr std::string_view header = "halvoran-nftables state 2";
constexpr const char* default_folder = "/var/lib/halvoran-nftables";
// A few entries per port and key; a file far larger is not the daemon's.
constexpr std::size_t max_bytes = std::size_t{64} << 20;

Error failed(const std::string& call) {
    return Error(Error::System{fmt::format("{} ({})", purpose, call), OsError{errno}});
}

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

// "timing PORT PERIOD TOLERANCE".
bool read_timing(std::string_view line, std::map<std::uint16_t, PortTiming>& timing) {
    std::istringstream words{std::string(line)};
    std::string word, port, period, tolerance, more;
    if (!(words >> word >> port >> period >> tolerance) || word != "timing" || words >> more) {
        return false;
    }
    std::uint16_t number = 0;
    PortTiming values{};
    if (!decimal(port, number) || !decimal(period, values.period) ||
        !decimal(tolerance, values.tolerance) || values.period == 0) {
        return false;
    }
    timing[number] = values;
    return true;
}

// An id that tells this boot from the others, kept in the runtime folder, which lasts as long
// as the boot, and made by the first start that finds none. (The kernel's own boot id is out of
// reach where /proc shows processes only, as the unit has it.) A folder emptied in between gives
// a new id, and the state files written before are not trusted: that costs slots, never opens a
// number twice.
Result<std::string> boot_id(const std::string& runtime_folder) {
    const std::string path = runtime_folder + "/boot.id";
    const auto kept = [&]() -> std::optional<std::string> {
        const Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!file) return std::nullopt;
        const auto text = read_file(file.get(), 64);
        constexpr std::size_t digits = 32;
        if (!text || text->size() != digits + 1 ||
            text->find_first_not_of("0123456789abcdef") != digits || text->back() != '\n') {
            return std::nullopt;
        }
        return text->substr(0, digits);
    };
    if (auto id = kept()) return *id;

    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        return failed("getrandom");
    }
    std::string id;
    for (const unsigned char byte : bytes) id += fmt::format("{:02x}", byte);
    // Whole or not at all, also for a daemon in another namespace that starts at the same time:
    // the id renamed last stands, and the other daemon's next start does not trust its file.
    const std::string temporary = fmt::format("{}.{}", path, getpid());
    {
        const Fd file(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file || !write_all(file.get(), id + "\n")) {
            Error error = failed(fmt::format("write {}", temporary));
            unlink(temporary.c_str());
            return error;
        }
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        Error error = failed(fmt::format("rename {}", temporary));
        unlink(temporary.c_str());
        return error;
    }
    if (auto standing = kept()) return *standing;
    errno = EINVAL;
    return failed(fmt::format("read {}", path));
}

// Unlike its inode, a network namespace's cookie is never given to another namespace of the
// same boot.
Result<std::uint64_t> namespace_cookie() {
    const Fd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    if (!probe || getsockopt(probe.get(), SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) != 0) {
        return failed("getsockopt SO_NETNS_COOKIE");
    }
    return cookie;
}

}  // namespace

Result<StateFile> StateFile::open(const char* state_directory, std::string_view runtime_folder) {
    std::string folder = state_directory && *state_directory ? state_directory : default_folder;
    folder = folder.substr(0, folder.find(':'));
    if (auto checked = check_private_folder(folder, purpose); !checked) {
        return std::move(checked).error();
    }
    const std::string runtime(runtime_folder);
    if (auto checked = check_private_folder(runtime, purpose); !checked) {
        return std::move(checked).error();
    }
    const auto netns = network_namespace(purpose);
    if (!netns) return netns.error();
    const auto boot = boot_id(runtime);
    if (!boot) return boot.error();
    const auto cookie = namespace_cookie();
    if (!cookie) return cookie.error();
    return StateFile(fmt::format("{}/net-{}.state", folder, *netns),
                     fmt::format("{}/net-{}.unwritten", runtime, *netns),
                     fmt::format("namespace {} {}", *boot, *cookie));
}

PreviousRun StateFile::previous(std::uint64_t now) const {
    const auto unknown = [](std::string why) {
        return PreviousRun{PreviousRun::End::Unknown, {}, std::move(why)};
    };
    const std::string untrusted = path_ + " cannot be trusted";
    // Whatever the file says, it is older than the run that failed to replace it.
    struct stat mark = {};
    if (lstat(unwritten_.c_str(), &mark) == 0) {
        return unknown(fmt::format("it could not write {}", path_));
    }
    Fd file(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) return errno == ENOENT ? PreviousRun{} : unknown(untrusted);
    struct stat status = {};
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        (status.st_mode & 077) != 0) {
        return unknown(untrusted);
    }
    const auto text = read_file(file.get(), max_bytes);
    if (!text) return unknown(untrusted);

    std::istringstream lines(*text);
    std::string line;
    if (!std::getline(lines, line) || line != header || !std::getline(lines, line) ||
        !line.starts_with("namespace ")) {
        return unknown(untrusted);
    }
    if (line != writer_) {
        const std::string boot = writer_.substr(0, writer_.rfind(' ') + 1);
        return unknown(line.starts_with(boot)
                           ? fmt::format("{} was written in another network namespace", path_)
                           : fmt::format("{} was written before this boot", path_));
    }
    if (!std::getline(lines, line)) return unknown(untrusted);
    if (line.starts_with("running ")) {
        return unknown(fmt::format("{} says that it did not end cleanly", path_));
    }
    if (!line.starts_with("exited ")) return unknown(untrusted);
    PreviousRun run{PreviousRun::End::Clean, {}, {}};
    while (std::getline(lines, line)) {
        if (!read_used(line, now, run.used) && !read_timing(line, run.timing)) {
            return unknown(untrusted);
        }
    }
    return run;
}

Result<> StateFile::mark_running(std::uint64_t now) const {
    return write(fmt::format("{}\n{}\nrunning {} pid {}\n", header, writer_, now, getpid()));
}

Result<> StateFile::save(const std::vector<Number>& used,
                         const std::map<std::uint16_t, PortTiming>& timing,
                         std::uint64_t now) const {
    std::string text = fmt::format("{}\n{}\nexited {}\n", header, writer_, now);
    for (const auto& [port, values] : timing) {
        text += fmt::format("timing {} {} {}\n", port, values.period, values.tolerance);
    }
    for (const Number& number : used) {
        text += fmt::format("used {} {} {}\n", number.port, number.seq, now + number.timeout);
    }
    return write(text);
}

// A crash leaves either the old file or the new one. A write that fails leaves the old one,
// which tells of an earlier run (or none is there): the mark keeps the next start from taking
// it for this run's. Where the mark cannot be made either, nothing is left to tell.
Result<> StateFile::write(const std::string& text) const {
    auto replaced = replace_file(path_, text, 0600, purpose);
    if (replaced) {
        unlink(unwritten_.c_str());
    } else {
        const Fd mark(
            ::open(unwritten_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    return replaced;
}

}  // namespace halvoran
