// The client's configuration file: per host and port, the key, period, connections and key port
// that the command line would otherwise repeat, in stanzas as ssh_config(5) has them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace halvoran::knock {

// What the file, or the command line, says about one host and port; unset where it says nothing.
struct HostSettings {
    std::optional<std::string> key_file;
    std::optional<std::uint64_t> period;
    std::optional<std::uint32_t> connections;
    std::optional<std::uint16_t> key_port;

    // Each setting of this one, and where it has none, that of `fallback`.
    HostSettings over(const HostSettings& fallback) const;
    bool operator==(const HostSettings&) const = default;
};

// One pattern of a Host line: a glob of the host name (`*`, `?`), optionally with a port, and
// negated by a leading `!`.
struct HostPattern {
    std::string host;
    std::optional<std::uint16_t> port;
    bool negated = false;
};

// The settings for a host and port, and whether a Host line of the file names them at all.
struct HostLookup {
    HostSettings settings;
    bool named = false;
};

class ClientConfig {
  public:
    // An empty configuration: names no host, sets nothing.
    ClientConfig() = default;

    // The stanzas of `text`, read from `path` (which errors name as "PATH:LINE: ..."). `home`
    // stands for `~` in a Key; a relative Key is taken from the file's own folder.
    static Expected<ClientConfig, std::string> parse(std::string_view text, const std::string& path,
                                                     const std::string& home);

    // For `host` (as given, without brackets) and `port`: each setting from the first stanza
    // that matches and sets it, as ssh_config's rule has it; lines before the first Host apply
    // to every host, but name none.
    HostLookup lookup(std::string_view host, std::uint16_t port) const;

    // The file's path; empty for none.
    const std::string& path() const { return path_; }

  private:
    struct Stanza {
        std::vector<HostPattern> patterns;  // none: the lines before the first Host
        HostSettings settings;
    };

    std::string path_;
    std::vector<Stanza> stanzas_;
};

// Whether the glob `pattern` (`*` any run of characters, `?` any one) matches `name`, letters
// compared without regard to case, as host names are.
bool glob_matches(std::string_view pattern, std::string_view name);

// The whole of `text` as a decimal number from `min` to `max`, as the file and the command line
// take their numbers.
std::optional<std::uint64_t> number_in(std::string_view text, std::uint64_t min, std::uint64_t max);
// "WHAT: TEXT is not a number from MIN to MAX", the error for a number that number_in refused.
std::string not_a_number(std::string_view what, std::string_view text, std::uint64_t min,
                         std::uint64_t max);

// Where the client looks for its file when -F names none, and for whom it reads one.
struct ConfigPlace {
    std::string user_file;  // empty: none
    uid_t uid;              // who may own it besides root
    std::string home;       // what `~` stands for
};

// The user's: $XDG_CONFIG_HOME/halvoran-knock/config, else $HOME/.config/halvoran-knock/config;
// `~` is $HOME, else the password database's home folder.
ConfigPlace user_config_place();

// Reads and parses the file at `path`. A file that is missing, or that the process may not
// open, is no configuration (none) unless `must_exist`. As ssh does with its own, refuses a file
// that another user than `uid` and root owns, or that group or others may write: whoever can change
// it can point the client at a key and a host of their choosing.
Expected<std::optional<ClientConfig>, std::string> read_client_config(const std::string& path,
                                                                      bool must_exist, uid_t uid,
                                                                      const std::string& home);

}  // namespace halvoran::knock
