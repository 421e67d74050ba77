/*
 * Tests how textual addresses and prefixes are parsed, shown again and reduced to interval
 * elements. Two tables drive the parser: accepted texts are checked for family, stored prefix and
 * the text printed back, refused ones for the exact wording of what was expected. The last test
 * passes parsed values straight to the reduction, without going through the parser.
 */
#include "daemon/config/address_prefix.h"

#include <string>

#include <gtest/gtest.h>

namespace halvoran {
namespace {

TEST(AddressPrefixTest, AddressesAndPrefixesInTheirCanonicalForm) {
    struct Case {
        std::string text;
        bool ipv6;
        AddressPrefix prefix;
        std::string shown;
    };
    const Case cases[] = {
        {"192.0.2.7", false, {"192.0.2.7", 32}, "192.0.2.7"},
        {"192.0.2.7/32", false, {"192.0.2.7", 32}, "192.0.2.7"},
        {"10.0.0.0/8", false, {"10.0.0.0", 8}, "10.0.0.0/8"},
        {"0.0.0.0/0", false, {"0.0.0.0", 0}, "0.0.0.0/0"},
        {"192.168.128.0/17", false, {"192.168.128.0", 17}, "192.168.128.0/17"},
        {"::1", true, {"::1", 128}, "::1"},
        {"::/0", true, {"::", 0}, "::/0"},
        // inet_ntop's form: lower case, zeros compressed.
        {"2001:DB8:0:0:0:0:0:0/32", true, {"2001:db8::", 32}, "2001:db8::/32"},
        {"2001:db8:0:0:1:0:0:1", true, {"2001:db8::1:0:0:1", 128}, "2001:db8::1:0:0:1"},
        {"fe80::/10", true, {"fe80::", 10}, "fe80::/10"},
        {"2001:db8::8000/113", true, {"2001:db8::8000", 113}, "2001:db8::8000/113"},
        // Embedded IPv4 that is not IPv4-mapped stays IPv6.
        {"64:ff9b::192.0.2.7", true, {"64:ff9b::c000:207", 128}, "64:ff9b::c000:207"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_prefix(c.text);
        // ASSERT ends the test here, because the lines below read a value that a failed parse does
        // not have; the trace names the text at fault.
        ASSERT_TRUE(parsed) << parsed.error().expected;
        EXPECT_EQ(parsed->ipv6, c.ipv6);
        EXPECT_EQ(parsed->prefix, c.prefix);
        EXPECT_EQ(prefix_text(parsed->prefix, parsed->ipv6), c.shown);
    }
}

TEST(AddressPrefixTest, WhatAnInvalidEntryShouldBe) {
    // The message depends on how far the text makes sense: this one when the part before the slash
    // is no address, the next two when only the length is wrong, worded for the address's family.
    const std::string address =
        "an IPv4 or IPv6 address, or a prefix such as 10.0.0.0/8 or 2001:db8::/32";
    const std::string ipv4_length = "a prefix length from 0 to 32 after the IPv4 address";
    const std::string ipv6_length = "a prefix length from 0 to 128 after the IPv6 address";
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"", address},
        {"10.0.0.256", address},
        {"10.0.0", address},  // inet_aton's short forms are not addresses here
        {"010.0.0.1", address},
        {" 10.0.0.1", address},
        {"10.0.0.1 ", address},
        {"example.org", address},
        {"fe80::1%eth0", address},
        {"2001:db8:::1", address},
        {"/8", address},
        {std::string("10.0.0.1\0/8", 11), address},  // a NUL would end inet_pton's reading
        {"10.0.0.0/", ipv4_length},
        {"10.0.0.0/33", ipv4_length},
        {"10.0.0.0/-1", ipv4_length},
        {"10.0.0.0/+8", ipv4_length},
        {"10.0.0.0/8/8", ipv4_length},
        {"10.0.0.0/8 ", ipv4_length},
        {"10.0.0.0/4294967304", ipv4_length},  // 2^32 + 8 must not wrap to 8
        {"2001:db8::/129", ipv6_length},
        {"::/x", ipv6_length},
        // Host bits, with the network they probably meant.
        {"10.0.0.1/8", "no bits set beyond the prefix length (did you mean 10.0.0.0/8?)"},
        {"192.168.129.7/17",
         "no bits set beyond the prefix length (did you mean 192.168.128.0/17?)"},
        {"0.0.0.1/0", "no bits set beyond the prefix length (did you mean 0.0.0.0/0?)"},
        {"2001:db8::1/32", "no bits set beyond the prefix length (did you mean 2001:db8::/32?)"},
        {"2001:db8::ffff/113",
         "no bits set beyond the prefix length (did you mean 2001:db8::8000/113?)"},
        // IPv4-mapped IPv6 addresses match no packet.
        {"::ffff:192.0.2.7",
         "an IPv4 address written as such: no packet carries an IPv4-mapped IPv6 address (did "
         "you mean 192.0.2.7?)"},
        {"::ffff:10.1.2.3/104",
         "an IPv4 address written as such: no packet carries an IPv4-mapped IPv6 address (did "
         "you mean 10.0.0.0/8?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_prefix(c.text);
        ASSERT_FALSE(parsed) << parsed->prefix.address;
        EXPECT_EQ(parsed.error().expected, c.expected);
    }
}

// nft refuses overlapping intervals: a prefix within another one, or given twice, is left out.
TEST(AddressPrefixTest, IntervalElementsLeaveOutWhatAnotherCovers) {
    const std::vector<AddressPrefix> ipv4 = {
        {"10.1.0.0", 16}, {"192.0.2.7", 32}, {"10.0.0.0", 8}, {"192.0.2.7", 32}, {"11.0.0.0", 8}};
    EXPECT_EQ(interval_elements(ipv4, false),
              (std::vector<std::string>{"192.0.2.7", "10.0.0.0/8", "11.0.0.0/8"}));
    // ::/0 covers every IPv6 address, so it alone remains although it is not given first.
    const std::vector<AddressPrefix> ipv6 = {{"2001:db8::1", 128}, {"::", 0}, {"fe80::", 10}};
    EXPECT_EQ(interval_elements(ipv6, true), std::vector<std::string>{"::/0"});
    EXPECT_TRUE(interval_elements({}, true).empty());
}

}  // namespace
}  // namespace halvoran
