// Source address prefixes of an allow list: read from their text with inet_pton, kept in the
// canonical text that inet_ntop gives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace halvoran {

struct AddressPrefix {
    std::string address;  // canonical text, such as 10.0.0.0 or 2001:db8::
    unsigned length;      // in bits; a plain address is /32 (IPv4) or /128 (IPv6)
    bool operator==(const AddressPrefix&) const = default;
};

// The sources that may knock on a port, by family, each in the order written. A family without
// entries may not knock at all.
struct AllowList {
    std::vector<AddressPrefix> ipv4;
    std::vector<AddressPrefix> ipv6;
    bool operator==(const AllowList&) const = default;
};

struct ParsedPrefix {
    bool ipv6;
    AddressPrefix prefix;
};

// Why a text is no prefix, as what it should be: the end of "invalid value: ..., expected
// {expected}", with a suggestion where one is clear (host bits set: "did you mean 10.0.0.0/8?").
struct PrefixError {
    std::string expected;
};

// An address ("192.0.2.7", "::1") or a prefix ("10.0.0.0/8", "2001:db8::/32") without host
// bits. An IPv4-mapped IPv6 address is refused: no IPv4 packet carries one.
Expected<ParsedPrefix, PrefixError> parse_prefix(std::string_view text);

// "10.0.0.0/8", or the address alone for a whole address ("192.0.2.7", "::1").
std::string prefix_text(const AddressPrefix& prefix, bool ipv6);

// The prefixes of one family as an interval set holds them, in prefix_text form, without those
// that lie within another one: nft refuses intervals that overlap, and the larger one admits
// them anyway.
std::vector<std::string> interval_elements(const std::vector<AddressPrefix>& prefixes, bool ipv6);

}  // namespace halvoran
