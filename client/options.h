// The knocking client's command line.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace halvoran::knock {

inline constexpr const char* program_name = "halvoran-knock";

// What to do once the number is known.
enum class Mode {
    relay,        // connect, then relay standard input and output over the connection
    check,        // connect and close, then check that a plain connection does not get in
    print,        // print the number and the seconds left in its slot; no connection
    fdpass,       // connect and hand the socket over standard output
    genkey,       // print a new key; no number, no connection
    fingerprint,  // print the key's fingerprint; no number, no connection
    listen,       // take local connections and relay each over a knocked connection of its own
};

enum class Family { any, ipv4, ipv6 };

// Where --listen takes local connections: a Unix socket at `path`, or else a numeric IPv4 or
// IPv6 `address` and `port`.
struct ListenAddress {
    std::string path;
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
};

struct Options {
    std::string host;  // without the brackets of "[2001:db8::1]"
    std::uint16_t port = 0;
    std::string psk_file;  // "-" for standard input
    std::uint64_t period = 30;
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
    ListenAddress listen{};  // with Mode::listen
};

// The process ends with this status: 0 after --help or --version, with `text` for standard
// output; 2 after a usage error, with `text` for standard error.
struct EarlyExit {
    int status;
    std::string text;
};

std::variant<Options, EarlyExit> parse_command_line(int argc, const char* const* argv);

}  // namespace halvoran::knock
