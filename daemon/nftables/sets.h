// Each protected port's sets of valid and of already used sequence numbers, and the publishing
// of numbers into the valid set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/error.h"
#include "daemon/nftables/context.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

std::string valid_set_name(std::uint16_t port);
std::string invalidated_set_name(std::uint16_t port);

// A set's properties as nft lists them; each is absent when no row gave it.
struct SetProperties {
    std::optional<std::string> type_of;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> timeout;             // seconds
    std::optional<std::uint64_t> gc_interval;         // seconds
    std::optional<std::string> type = std::nullopt;   // a set declared by type, not typeof
    std::optional<std::string> flags = std::nullopt;  // as listed: "interval", "dynamic,timeout"

    bool operator==(const SetProperties&) const = default;
};

// The properties of both sets of a port: elements live `timeout` seconds unless added with a
// timeout of their own, and expired ones are collected every 2 × timeout seconds.
SetProperties sequence_set(std::uint64_t size, std::uint64_t timeout);
// Whether a listed set can stand for the wanted one: the same type, timeout and collector, and
// room for at least as many numbers. A larger set is kept, not made anew, as making an
// invalidated set anew risks losing a number used in between.
bool serves(const SetProperties& listed, const SetProperties& wanted);
// The text after "add set inet halvoran NAME " that creates such a set.
std::string set_definition(const SetProperties& properties);
// "{ SEQ timeout Ns, ... }", for "add element".
std::string element_list(const std::vector<Element>& elements);

// The numbers to add to one port's valid set.
struct PortNumbers {
    std::uint16_t port;
    std::vector<Element> numbers;
};
struct PublishFailure {
    std::uint16_t port;
    Error error;
};

// Adds every port's numbers in one transaction. When nft refuses it, each number is added on
// its own, so that one refused number costs only itself; the failures are returned.
std::vector<PublishFailure> publish_numbers(NftChannel& nft, const std::vector<PortNumbers>& ports);

// Adds seq to the port's valid set for `timeout` seconds; timeout 0 does nothing.
Result<> add_sequence_with_timeout(NftChannel& nft, std::uint32_t seq, std::uint16_t port,
                                   std::uint64_t timeout);

// The error of a command that carried sequence numbers, with every element list in it (nft
// quotes the refused command) replaced by "<numbers hidden>": live numbers open a port.
Error without_numbers(Error error);

}  // namespace halvoran
