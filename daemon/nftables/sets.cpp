/*
 * Writes the nft commands that size, declare and fill the sequence sets, and runs those that
 * change the valid set. Publishing tries all numbers in one batch and goes port by port only when
 * that fails; replacing puts its additions and deletions into a single batch. Errors from both
 * leave through without_numbers(), since nft's messages may quote the commands and with them the
 * numbers.
 */
#include "daemon/nftables/sets.h"

#include <bit>
#include <map>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "daemon/nftables/layout.h"
#include "daemon/nftables/port_chain.h"

namespace halvoran {
namespace {

// Every "element" line of `text` with its element list replaced.
std::string hide_element_lists(std::string_view text) {
    std::string shown;
    while (!text.empty()) {
        // The line keeps its "\n". Without one, npos is capped at the last index, so the line runs
        // to the end of the text; the loop's check for empty text keeps size() - 1 from wrapping.
        const std::size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
        const std::string_view line = text.substr(0, end);
        const std::size_t open = line.find('{');
        const std::size_t close = line.rfind('}');
        // "add element inet halvoran valid_seq { 22 . 1000 timeout 40s }" keeps its start and ends
        // in "{ <numbers hidden> }". Going from the first opening to the last closing brace covers
        // several lists on one line.
        if (line.find(" element ") != std::string_view::npos && open != std::string_view::npos &&
            close != std::string_view::npos && open < close) {
            shown.append(line.substr(0, open)).append("{ <numbers hidden> }");
            shown.append(line.substr(close + 1));
        } else {
            shown.append(line);
        }
        text.remove_prefix(end);
    }
    return shown;
}

std::string add_valid(const std::vector<Number>& numbers) {
    return fmt::format("add element {} {} {}\n", table, valid_set, element_list(numbers));
}

}  // namespace

std::uint64_t sequence_set_size(const WantedTable& wanted, std::size_t carried) {
    std::uint64_t elements = carried;
    for (const OpenPort& port : wanted.open) elements += port.elements;
    // Doubling before rounding up leaves at least half the set free: 300 carried and 500 wanted
    // elements make 1600, so 2048. Without elements, bit_ceil(0) is 1 and the minimum of 1024
    // applies.
    return std::max<std::uint64_t>(std::bit_ceil(2 * elements), 1024);
}

std::string sequence_set_definition(std::uint64_t size) {
    // The key order, port then number, must match what element_list() and key_list() write. Rules
    // that add elements from packets need the dynamic flag, and elements with a life of their own
    // need the timeout flag.
    return fmt::format("{{ typeof tcp dport . tcp sequence; size {}; flags dynamic,timeout; }}",
                       size);
}

std::vector<PublishFailure> publish_numbers(NftChannel& nft, const std::vector<Number>& numbers) {
    if (numbers.empty() || run(nft, add_valid(numbers))) return {};
    // nft applies a batch whole or not at all, so one port's bad element holds back everyone's. A
    // batch per port confines the failure to the ports that cause it.
    std::map<std::uint16_t, std::vector<Number>> by_port;
    for (const Number& number : numbers) by_port[number.port].push_back(number);
    std::vector<PublishFailure> failures;
    for (const auto& [port, of_port] : by_port) {
        if (auto added = run(nft, add_valid(of_port)); !added) {
            failures.push_back({port, without_numbers(std::move(added).error())});
        }
    }
    return failures;
}

Result<> replace_numbers(NftChannel& nft, const std::vector<Number>& add,
                         const std::vector<Number>& remove) {
    std::string batch;
    if (!add.empty()) batch += add_valid(add);
    if (!remove.empty()) {
        // Added first with a short life, so that deleting one never fails for an element that
        // ran out in between.
        batch += add_valid(remove);
        // Deletion comes last in the batch, so a number in both lists ends up removed. It names
        // the keys alone, without timeouts.
        batch += fmt::format("delete element {} {} {}\n", table, valid_set, key_list(remove));
    }
    if (batch.empty()) return {};
    if (auto replaced = run(nft, batch); !replaced)
        return without_numbers(std::move(replaced).error());
    return {};
}

Error without_numbers(const Error& error) {
    return std::visit(
        [](auto kind) -> Error {
            using Kind = decltype(kind);
            // Only these two kinds have text masked; any other passes through unchanged. The
            // visitor takes its own copy, so the caller's error keeps its text.
            if constexpr (std::is_same_v<Kind, Error::Nftables>) {
                kind.msg = hide_element_lists(kind.msg);
            } else if constexpr (std::is_same_v<Kind, Error::NulError>) {
                kind.cmd = hide_element_lists(kind.cmd);
            }
            return Error(std::move(kind));
        },
        error.kind());
}

}  // namespace halvoran
