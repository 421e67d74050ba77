/*
 * Reads the listening TCP ports out of the kernel's socket tables. listening_tcp_ports() opens the
 * IPv4 and IPv6 tables and merges what listening_ports_in() parses from each; a port that several
 * sockets listen on appears once.
 */
#include "daemon/main/listening.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace halvoran {
namespace {

// The state column's value for TCP_LISTEN.
constexpr std::string_view listen_state = "0A";

}  // namespace

std::set<std::uint16_t> listening_ports_in(std::istream& proc_net_tcp) {
    std::set<std::uint16_t> ports;
    for (std::string line; std::getline(proc_net_tcp, line);) {
        // "   0: 00000000:0016 00000000:0000 0A ...": slot, local address, remote address, state.
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        // The heading line of the table drops out here too, as its fourth word is not the listen
        // state.
        if (!(fields >> slot >> local >> remote >> state) || state != listen_state) continue;
        const std::size_t colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        std::uint16_t port = 0;
        const char* end = local.data() + local.size();
        // The port is hexadecimal: 0016 gives 22. Other text after the digits, or a value above
        // 65535, drops the line.
        const auto [stop, error] = std::from_chars(local.data() + colon + 1, end, port, 16);
        if (error == std::errc() && stop == end) ports.insert(port);
    }
    return ports;
}

std::optional<std::set<std::uint16_t>> listening_tcp_ports() {
    std::ifstream tcp("/proc/net/tcp");
    if (!tcp) return std::nullopt;
    std::set<std::uint16_t> ports = listening_ports_in(tcp);
    // Missing where IPv6 is off.
    if (std::ifstream tcp6("/proc/net/tcp6"); tcp6) ports.merge(listening_ports_in(tcp6));
    return ports;
}

}  // namespace halvoran
