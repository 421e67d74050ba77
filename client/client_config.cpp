// Reads the client's configuration file, ssh_config style, and finds a host's settings in it.
#include "client/client_config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "client/used_slots.h"
#include "common/fd.h"
#include "common/os_error.h"
#include "common/read_file.h"

namespace halvoran::knock {
namespace {

// A file of many hosts stays far below this; a wrong path (a log, /dev/zero) does not.
constexpr std::size_t max_config_bytes = std::size_t{256} * 1024;

// A line's words: whitespace between them, one `=` allowed after the keyword as ssh_config
// allows it, and double quotes around a word that holds spaces.
Expected<std::vector<std::string>, std::string> words_of(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    const auto skip_space = [&] {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    };
    skip_space();
    while (i < line.size()) {
        std::string word;
        if (line[i] == '"') {
            const std::size_t end = line.find('"', i + 1);
            if (end == std::string_view::npos) return std::string("a quote is not closed");
            word = line.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            const std::size_t start = i;
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) &&
                   !(words.empty() && line[i] == '=')) {
                ++i;
            }
            word = line.substr(start, i - start);
        }
        words.push_back(std::move(word));
        skip_space();
        if (words.size() == 1 && i < line.size() && line[i] == '=') {
            ++i;
            skip_space();
        }
    }
    return words;
}

std::string lowercase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// "db.example.org", "*.example.org:5432", "[2001:db8::*]:22", "!old.example.org"; an IPv6
// address without brackets has more than one colon and no port.
Expected<HostPattern, std::string> host_pattern(std::string_view word) {
    HostPattern pattern;
    if (word.starts_with('!')) {
        pattern.negated = true;
        word.remove_prefix(1);
    }
    std::string_view host = word;
    std::optional<std::string_view> port;
    if (word.starts_with('[')) {
        const std::size_t close = word.find(']');
        if (close == std::string_view::npos) {
            return "Host: " + std::string(word) + " has no closing bracket";
        }
        host = word.substr(1, close - 1);
        const std::string_view rest = word.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) {
                return "Host: " + std::string(word) + ": only :PORT may follow the brackets";
            }
            port = rest.substr(1);
        }
    } else if (const std::size_t colon = word.find(':');
               colon != std::string_view::npos &&
               word.find(':', colon + 1) == std::string_view::npos) {
        host = word.substr(0, colon);
        port = word.substr(colon + 1);
    }
    if (host.empty()) return "Host: " + std::string(word) + " names no host";
    pattern.host = host;
    if (port) {
        const auto number = number_in(*port, 1, 65535);
        if (!number) return not_a_number("Host: the port of " + std::string(word), *port, 1, 65535);
        pattern.port = static_cast<std::uint16_t>(*number);
    }
    return pattern;
}

// "~" and "~/..." stand for the home folder, and a relative path starts in `folder`, so that
// the file means the same wherever the client runs: `word` becomes the path.
Expected<void, std::string> expand_key_path(std::string& word, const std::string& home,
                                            const std::string& folder) {
    if (word == "~" || word.starts_with("~/")) {
        if (home.empty()) return "Key: " + word + ": no home folder is known for ~";
        word = home + word.substr(1);
    } else if (word.starts_with('~')) {
        return "Key: " + word + ": only ~ and ~/ stand for a home folder, your own";
    } else if (!word.starts_with('/') && !folder.empty()) {
        word = folder + "/" + word;
    }
    return {};
}

// One keyword's value into `settings`, unless a line of the stanza set it already: the first
// one wins, as in ssh_config.
Expected<void, std::string> set_keyword(HostSettings& settings, const std::string& keyword,
                                        const std::string& value, const std::string& home,
                                        const std::string& folder) {
    const std::string key = lowercase(keyword);
    if (key == "key") {
        std::string path = value;
        if (auto expanded = expand_key_path(path, home, folder); !expanded) return expanded;
        if (!settings.key_file) settings.key_file = std::move(path);
    } else if (key == "period") {
        const auto number = number_in(value, 1, 86400);
        if (!number) return not_a_number(keyword, value, 1, 86400);
        if (!settings.period) settings.period = *number;
    } else if (key == "connections") {
        const auto number = number_in(value, 1, max_connections);
        if (!number) return not_a_number(keyword, value, 1, max_connections);
        if (!settings.connections) settings.connections = static_cast<std::uint32_t>(*number);
    } else if (key == "keyport") {
        const auto number = number_in(value, 1, 65535);
        if (!number) return not_a_number(keyword, value, 1, 65535);
        if (!settings.key_port) settings.key_port = static_cast<std::uint16_t>(*number);
    } else {
        return "unknown keyword " + keyword +
               " (Host, Key, Period, Connections and KeyPort are known)";
    }
    return {};
}

bool pattern_matches(const HostPattern& pattern, std::string_view host, std::uint16_t port) {
    return glob_matches(pattern.host, host) && (!pattern.port || *pattern.port == port);
}

// As in ssh_config: a stanza applies when one of its patterns matches and none of its negated
// ones does.
bool stanza_matches(const std::vector<HostPattern>& patterns, std::string_view host,
                    std::uint16_t port) {
    bool matched = false;
    for (const auto& pattern : patterns) {
        if (!pattern_matches(pattern, host, port)) continue;
        if (pattern.negated) return false;
        matched = true;
    }
    return matched;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Why a file that others may change is refused, or nothing.
std::optional<std::string> unsafe(const struct stat& status, uid_t uid) {
    if (status.st_uid != 0 && status.st_uid != uid) {
        return "it belongs to uid " + std::to_string(status.st_uid) + ", neither to you (uid " +
               std::to_string(uid) + ") nor to root, so its owner can change what it says";
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        // Four octal digits of at most 07777 always fit.
        (void)std::snprintf(mode, sizeof mode, "%04o",
                            static_cast<unsigned>(status.st_mode & 07777));
        return std::string("group or others may write it (mode ") + mode +
               "), so they can change what it says (chmod go-w it)";
    }
    return std::nullopt;
}

}  // namespace

HostSettings HostSettings::over(const HostSettings& fallback) const {
    return {key_file ? key_file : fallback.key_file, period ? period : fallback.period,
            connections ? connections : fallback.connections,
            key_port ? key_port : fallback.key_port};
}

bool glob_matches(std::string_view pattern, std::string_view name) {
    // Backtracks to the last `*` only, which suffices for globs without classes.
    std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                             std::tolower(static_cast<unsigned char>(name[n])))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

Expected<ClientConfig, std::string> ClientConfig::parse(std::string_view text,
                                                        const std::string& path,
                                                        const std::string& home) {
    ClientConfig config;
    config.path_ = path;
    config.stanzas_.emplace_back();  // the lines before the first Host
    const std::string folder = folder_of(path);
    std::size_t number = 0;
    const auto fail = [&](const std::string& why) {
        return path + ":" + std::to_string(number) + ": " + why;
    };
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto words = words_of(line);
        if (!words) return fail(words.error());
        if (words->empty() || words->front().starts_with('#')) continue;
        const std::string& keyword = words->front();
        if (lowercase(keyword) == "host") {
            if (words->size() == 1) return fail("Host needs a pattern");
            Stanza stanza;
            for (std::size_t i = 1; i < words->size(); ++i) {
                auto pattern = host_pattern((*words)[i]);
                if (!pattern) return fail(pattern.error());
                stanza.patterns.push_back(std::move(*pattern));
            }
            config.stanzas_.push_back(std::move(stanza));
            continue;
        }
        if (words->size() != 2) {
            return fail(keyword + (words->size() == 1 ? " needs a value" : " takes one value"));
        }
        auto set = set_keyword(config.stanzas_.back().settings, keyword, (*words)[1], home, folder);
        if (!set) return fail(set.error());
    }
    return config;
}

HostLookup ClientConfig::lookup(std::string_view host, std::uint16_t port) const {
    HostLookup found;
    for (const auto& stanza : stanzas_) {
        const bool everybody = stanza.patterns.empty();
        if (!everybody && !stanza_matches(stanza.patterns, host, port)) continue;
        found.named = found.named || !everybody;
        found.settings = found.settings.over(stanza.settings);
    }
    return found;
}

ConfigPlace user_config_place() {
    ConfigPlace place{"", getuid(), ""};
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        place.home = home;
    } else if (const passwd* entry = getpwuid(place.uid); entry != nullptr && entry->pw_dir) {
        place.home = entry->pw_dir;
    }
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    // The XDG rule: a relative value is invalid and ignored.
    if (config_home != nullptr && config_home[0] == '/') {
        place.user_file = std::string(config_home) + "/halvoran-knock/config";
    } else if (!place.home.empty()) {
        place.user_file = place.home + "/.config/halvoran-knock/config";
    }
    return place;
}

Expected<std::optional<ClientConfig>, std::string> read_client_config(const std::string& path,
                                                                      bool must_exist, uid_t uid,
                                                                      const std::string& home) {
    const Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        // As ssh does with its user file: one that this user cannot reach is none, as when
        // another user's process runs with the HOME it inherited.
        const bool unreachable = errno == ENOENT || errno == ENOTDIR || errno == EACCES;
        if (unreachable && !must_exist) return std::optional<ClientConfig>();
        return "cannot open " + path + ": " + describe_os_error(errno);
    }
    struct stat status = {};
    if (fstat(file.get(), &status) != 0)
        return "cannot read " + path + ": " + describe_os_error(errno);
    if (!S_ISREG(status.st_mode)) return path + " is not a regular file";
    if (const auto why = unsafe(status, uid)) return "refusing " + path + ": " + *why;
    const auto text = read_file(file.get(), max_config_bytes);
    if (!text) {
        if (text.error().kind == ReadFileError::Kind::too_large) {
            return path + " is larger than " + std::to_string(max_config_bytes / 1024) +
                   " KiB, too large for a configuration file";
        }
        return "cannot read " + path + ": " + describe_os_error(text.error().code);
    }
    auto config = ClientConfig::parse(*text, path, home);
    if (!config) return std::move(config).error();
    return std::optional<ClientConfig>(std::move(*config));
}

std::optional<std::uint64_t> number_in(std::string_view text, std::uint64_t min,
                                       std::uint64_t max) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || value < min || value > max) return std::nullopt;
    return value;
}

std::string not_a_number(std::string_view what, std::string_view text, std::uint64_t min,
                         std::uint64_t max) {
    return std::string(what) + ": " + std::string(text) + " is not a number from " +
           std::to_string(min) + " to " + std::to_string(max);
}

}  // namespace halvoran::knock
