// Which key and time slot made a sequence number: every number of one port's keys for the slots
// within an hour of now, in a hash table, so that a look-up stays cheap under a flood of SYNs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/mac.h"

namespace halvoran {

// Where a number belongs.
struct NumberMatch {
    std::size_t key;           // position in the port's key list, from 1
    std::int64_t slot_offset;  // slots from the one that holds `now`; negative: earlier
    std::uint64_t slot_start;  // Unix seconds
    bool operator==(const NumberMatch&) const = default;
};

// "this slot", "the previous slot", "the next slot", "3 slots back", "2 slots ahead".
std::string slot_text(std::int64_t slot_offset);

// The slots within an hour of the current one, on each side: ⌈3600 / period⌉.
std::uint64_t slots_within_an_hour(std::uint64_t period);

// One port's numbers, computed when first asked for and then slot by slot as time passes: a
// look-up at a later time computes only the slots that came into reach and forgets those that
// left it; a look-up at an earlier time, or one past the whole window, computes them all anew.
//
// It holds (2 × ⌈3600 / period⌉ + 1) numbers per key, 4 bytes each, and a table of 4-byte cells
// at most half full. At period 1 that is 7,201 numbers a key: 92 KiB for one key, 1.3 MiB for
// ten, computed in about 7 ms a key; at period 30, 241 numbers: 3 KiB for one key, 41 KiB for
// ten. A slot that passes costs each key one number (about 1 µs).
class NumberIndex {
  public:
    // `keys` are the port's authenticators in key order, each of `period` (at least 1).
    NumberIndex(std::vector<SeqMac> keys, std::uint64_t period);

    // The key and slot of `number` among the slots within an hour of the one that holds `now`
    // (Unix seconds, below 2^62). Where several match, the slot nearest `now`'s wins, then the
    // earlier slot, then the first key.
    std::optional<NumberMatch> find(std::uint32_t number, std::uint64_t now);

  private:
    static constexpr std::uint32_t empty = UINT32_MAX;

    // Brings the slots held in line with the window around slot `current`.
    void move_to(std::uint64_t current);
    void add_slot(std::uint64_t slot);
    void remove_slot(std::uint64_t slot);
    void insert(std::uint32_t cell);
    void erase(std::uint32_t cell);
    std::size_t home(std::uint32_t number) const;
    std::uint64_t slot_of(std::uint32_t cell) const;

    std::vector<SeqMac> keys_;
    std::uint64_t period_;
    std::uint64_t reach_;  // slots on each side of the current one
    std::uint64_t span_;   // slots in the window: 2 × reach_ + 1
    // The slots held, first and last; none until the first look-up.
    std::optional<std::uint64_t> first_;
    std::uint64_t last_ = 0;
    // The numbers of the slots held: slot s's number of key k in cell (s mod span_) × keys + k.
    std::vector<std::uint32_t> numbers_;
    // Open addressing with linear probing: cells of numbers_, found by their number.
    std::vector<std::uint32_t> table_;
};

}  // namespace halvoran
