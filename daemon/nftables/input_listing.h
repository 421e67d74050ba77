// Reading the input chain's listing back into the dispatch rules it holds.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace halvoran {

// A dispatch rule found in the input chain: the port it sends on, and its rule handle.
struct HandledPort {
    std::uint16_t port;
    std::uint64_t handle;

    bool operator==(const HandledPort&) const = default;
};

// The dispatch rules of a listing made with rule handles switched on, in listing order. Frame
// and declaration rows are skipped; every other row that does not read as a dispatch rule is
// logged as a warning and left out.
std::vector<HandledPort> read_handled_ports(std::string_view listing);

}  // namespace halvoran
