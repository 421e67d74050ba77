// The knocking client's command line.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "client/client_config.h"

namespace halvoran::knock {

inline constexpr const char* program_name = "halvoran-knock";
inline constexpr std::uint64_t default_period = 30;

// What to do once the number is known.
enum class Mode {
    relay,        // connect, then relay standard input and output over the connection
    check,        // connect and close, then check that a plain connection does not get in
    print,        // print the number and the seconds left in its slot; no connection
    fdpass,       // connect and hand the socket over standard output
    genkey,       // print a new key; no number, no connection
    fingerprint,  // print the key's fingerprint; no number, no connection
    listen,       // take local connections and relay each over a knocked connection of its own
    socks,  // a SOCKS5 proxy to the hosts that the configuration file names, knocking for each
};

enum class Family { any, ipv4, ipv6 };

// Where --listen and --socks take local connections: a Unix socket at `path`, or else a numeric
// IPv4 or IPv6 `address` and `port`.
struct ListenAddress {
    std::string path;
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
};

struct Options {
    std::string host;  // without the brackets of "[2001:db8::1]"
    std::uint16_t port = 0;
    std::string psk_file;  // "-" for standard input
    std::uint64_t period = default_period;
    std::uint64_t timeout = 10;  // seconds for each connection attempt
    Mode mode = Mode::relay;
    Family family = Family::any;
    // The port the number is computed for: the server's port, where a router in between
    // translates it to `port`. The same as `port` unless -P says otherwise.
    std::uint16_t key_port = 0;
    // When this slot's numbers have been used: wait for the next slot, or fail (--no-wait).
    bool wait = true;
    // Numbers per slot, one for each connection, as the server's `connections` says.
    std::uint32_t connections = 1;
    ListenAddress listen{};  // with Mode::listen and Mode::socks
    // What the command line says of the key file, period, connections and key port: it wins
    // over the configuration file, whose settings filled in the rest of the fields above.
    HostSettings given{};
    ClientConfig config{};  // the configuration file's, empty without one
};

// The process ends with this status: 0 after --help or --version, with `text` for standard
// output; 2 after a usage error, with `text` for standard error.
struct EarlyExit {
    int status;
    std::string text;
};

// The command line, with the configuration file that -F names, or else `place`'s user file
// where it exists.
std::variant<Options, EarlyExit> parse_command_line(int argc, const char* const* argv,
                                                    const ConfigPlace& place);

}  // namespace halvoran::knock
