/*
 * Turns the text of an address or prefix into its family, canonical address and length, and thins
 * out a list of such prefixes so that none overlaps another. Both jobs work on a 16-byte array in
 * network order, cut to a length by one masking helper: parsing compares the cut address with the
 * given one to find stray bits, and thinning compares it with a wider prefix to find containment.
 * A refusal carries the text of what was expected, with a corrected value where one can be worked
 * out.
 */
#include "daemon/config/address_prefix.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <tuple>

#include <fmt/format.h>

namespace halvoran {
namespace {

using Bytes = std::array<std::uint8_t, 16>;  // room for either family, network byte order

std::string address_text(bool ipv6, const std::uint8_t* bytes) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
    return text;
}

// The address with every bit beyond `length` cleared.
Bytes masked(Bytes bytes, unsigned length) {
    // Bytes wholly past the length become 0, and a byte that the length ends inside keeps its
    // upper bits: for length 20, byte 2 starts at bit 16, so 4 bits stay and the mask is 0xff <<
    // 4, cast down to 0xf0.
    for (unsigned i = 0; i < bytes.size(); ++i) {
        const unsigned first_bit = i * 8;
        if (first_bit >= length) {
            bytes[i] = 0;
        } else if (length - first_bit < 8) {
            bytes[i] &= static_cast<std::uint8_t>(0xff << (8 - (length - first_bit)));
        }
    }
    return bytes;
}

// ::ffff:0:0/96, where IPv6 sockets show IPv4 peers; on the wire only IPv4 packets carry them.
bool ipv4_mapped(const Bytes& bytes) {
    return std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
           bytes[10] == 0xff && bytes[11] == 0xff;
}

}  // namespace

Expected<ParsedPrefix, PrefixError> parse_prefix(std::string_view text) {
    const std::size_t slash = text.find('/');
    const std::string address(text.substr(0, slash));
    const PrefixError not_an_address{
        "an IPv4 or IPv6 address, or a prefix such as 10.0.0.0/8 or 2001:db8::/32"};
    // inet_pton reads up to the first NUL, which a YAML string may hold ("\0").
    if (address.find('\0') != std::string::npos) return not_an_address;
    // An IPv4 address fills the first 4 bytes; the other 12 must be zero, as the comparison with
    // the masked array covers all 16.
    Bytes bytes{};
    bool ipv6 = false;
    if (inet_pton(AF_INET, address.c_str(), bytes.data()) != 1) {
        if (inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return not_an_address;
        ipv6 = true;
    }

    const unsigned bits = ipv6 ? 128 : 32;
    unsigned length = bits;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const char* end = digits.data() + digits.size();
        // An empty number, a sign or an overflow fails in from_chars, and trailing text, as in
        // "8x", leaves `stop` short of `end`.
        const auto [stop, error] = std::from_chars(digits.data(), end, length);
        if (error != std::errc() || stop != end || length > bits) {
            return PrefixError{fmt::format("a prefix length from 0 to {} after the {} address",
                                           bits, ipv6 ? "IPv6" : "IPv4")};
        }
    }

    if (ipv6 && length >= 96 && ipv4_mapped(bytes)) {
        const AddressPrefix ipv4{address_text(false, masked(bytes, length).data() + 12),
                                 length - 96};
        return PrefixError{
            fmt::format("an IPv4 address written as such: no packet carries an IPv4-mapped IPv6 "
                        "address (did you mean {}?)",
                        prefix_text(ipv4, false))};
    }
    const Bytes network = masked(bytes, length);
    if (network != bytes) {
        return PrefixError{fmt::format("no bits set beyond the prefix length (did you mean {}/{}?)",
                                       address_text(ipv6, network.data()), length)};
    }
    // The text is written anew from the bytes, so that 2001:DB8:0::/32 and 2001:db8::/32 give
    // equal prefixes.
    return ParsedPrefix{ipv6, {address_text(ipv6, bytes.data()), length}};
}

std::vector<std::string> interval_elements(const std::vector<AddressPrefix>& prefixes, bool ipv6) {
    struct Network {
        Bytes bytes;
        unsigned length;
        std::size_t written;  // its place in the list
    };
    std::vector<Network> networks;
    networks.reserve(prefixes.size());
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        Bytes bytes{};
        inet_pton(ipv6 ? AF_INET6 : AF_INET, prefixes[i].address.c_str(), bytes.data());
        networks.push_back({bytes, prefixes[i].length, i});
    }
    // In address order, a prefix comes after every prefix that holds it, the wider first; the
    // prefixes kept do not overlap, so only the last one kept can hold the next.
    std::sort(networks.begin(), networks.end(), [](const Network& a, const Network& b) {
        // The place in the list breaks ties, so of equal prefixes the first one written stays.
        return std::tie(a.bytes, a.length, a.written) < std::tie(b.bytes, b.length, b.written);
    });
    std::vector<bool> kept(prefixes.size(), false);
    const Network* last = nullptr;
    for (const Network& network : networks) {
        // Cut to the kept prefix's length, an address inside that prefix becomes the prefix's own
        // address; a duplicate is skipped this way too.
        if (last && masked(network.bytes, last->length) == last->bytes) continue;
        kept[network.written] = true;
        last = &network;
    }
    std::vector<std::string> elements;
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        if (kept[i]) elements.push_back(prefix_text(prefixes[i], ipv6));
    }
    return elements;
}

// The family decides what a whole address is: 32 bits are one in IPv4, but 2001:db8::/32 has to
// keep its length.
std::string prefix_text(const AddressPrefix& prefix, bool ipv6) {
    if (prefix.length == (ipv6 ? 128u : 32u)) return prefix.address;
    return fmt::format("{}/{}", prefix.address, prefix.length);
}

}  // namespace halvoran
