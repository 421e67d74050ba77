// libFuzzer target for the NFLOG parser: any bytes are walked as a datagram from the kernel,
// every packet in it is read as a SYN, and the bytes themselves are read as an IPv4 and an IPv6
// packet. Besides crashes and hangs it traps on broken promises: every view stays inside the
// input, a prefix holds no NUL, reading is deterministic, and a SYN's source address is text
// that reads back as an address of its family.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "daemon/audit/nflog_packet.h"

namespace {

using namespace halvoran;

std::span<const std::uint8_t> input;

bool inside_input(const void* data, std::size_t size) {
    const auto* begin = static_cast<const std::uint8_t*>(data);
    return size == 0 || (begin >= input.data() && begin + size <= input.data() + input.size());
}

// The SYN read from `payload`, as one line for comparing two readings.
std::string read_syn(int family, std::span<const std::uint8_t> payload) {
    const auto syn = parse_logged_syn(family, payload);
    if (!syn) {
        if (syn.error().reason.empty()) __builtin_trap();
        return std::string(syn.error().reason);
    }
    unsigned char address[sizeof(in6_addr)];
    if (syn->family != family || inet_pton(family, syn->source.c_str(), address) != 1) {
        __builtin_trap();
    }
    return syn->source + ' ' + std::to_string(syn->source_port) + ' ' +
           std::to_string(syn->destination_port) + ' ' + std::to_string(syn->sequence) + ' ' +
           std::to_string(syn->flags);
}

std::vector<std::string> read_datagram() {
    std::vector<std::string> seen;
    parse_nflog_datagram(
        input,
        [&](const LoggedPacket& packet) {
            if (!inside_input(packet.prefix.data(), packet.prefix.size()) ||
                !inside_input(packet.payload.data(), packet.payload.size()) ||
                packet.prefix.find('\0') != std::string_view::npos ||
                (packet.family != AF_INET && packet.family != AF_INET6)) {
                __builtin_trap();
            }
            seen.push_back(std::string(packet.prefix) + ": " +
                           read_syn(packet.family, packet.payload));
        },
        [&](Malformed malformed) {
            if (malformed.reason.empty()) __builtin_trap();
            seen.push_back(std::string(malformed.reason));
        });
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    input = std::span(data, size);
    if (read_datagram() != read_datagram()) __builtin_trap();
    for (const int family : {AF_INET, AF_INET6}) {
        if (read_syn(family, input) != read_syn(family, input)) __builtin_trap();
    }
    return 0;
}
