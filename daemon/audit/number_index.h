// Which key, connection and time slot made a sequence number: every number of one port's keys for
// the slots within an hour of now, in a hash table, so that a look-up stays cheap under a flood of
// SYNs. The table is built a bounded step at a time, the slots nearest now first, so that no call
// holds the daemon's main loop for long, however many keys and slots there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mac.h"

namespace halvoran {

// Where a number belongs.
struct NumberMatch {
    std::size_t key;           // position in the port's key list, from 1
    std::uint32_t connection;  // the slot's number for this connection, from 1
    std::int64_t slot_offset;  // slots from the one that holds `now`; negative: earlier
    std::uint64_t slot_start;  // Unix seconds
    bool operator==(const NumberMatch&) const = default;
};

// What a look-up found, and how far it could look.
struct NumberLookup {
    std::optional<NumberMatch> match;
    // Every slot this many slots or fewer from now's was searched, on either side; none when not
    // even now's slot was, as the index had not computed its numbers yet.
    std::optional<std::uint64_t> searched;
    bool operator==(const NumberLookup&) const = default;
};

// "this slot", "the previous slot", "the next slot", "3 slots back", "2 slots ahead".
std::string slot_text(std::int64_t slot_offset);

// The slots within an hour of the current one, on each side: ⌈3600 / period⌉.
std::uint64_t slots_within_an_hour(std::uint64_t period);

// One port's numbers. The window of slots follows the time that grow() and find() are given:
// slots that leave it are forgotten, those that come into it are computed by later calls of grow(),
// nearest first; a jump back in time, or past much of the window, starts it anew.
//
// It holds (2 × ⌈3600 / period⌉ + 1) × connections numbers per key, 4 bytes each, and a table of
// 4-byte cells at most half full: at period 1, 7,201 numbers a key, 92 KiB for one key and 90 MiB
// for 1,000; at period 30, 241 numbers, 3 KiB for one key.
class NumberIndex {
  public:
    // `keys` are the port's authenticators in key order, each of `period` (at least 1), with
    // `connections` numbers per slot (at least 1).
    NumberIndex(std::vector<SeqMac> keys, std::uint64_t period, std::uint32_t connections);

    // Moves the window to the slots around `now` (Unix seconds, below 2^62) and computes at most
    // `budget` numbers of the slots it lacks, nearest `now`'s first. Returns how many it computed.
    std::size_t grow(std::uint64_t now, std::size_t budget);
    // Whether every slot within an hour of `now`'s is computed.
    bool complete(std::uint64_t now);

    // The key, connection and slot of `number` among the slots around the one that holds `now`
    // that are computed. Where several match, the slot nearest `now`'s wins, then the earlier
    // slot, then the first key, then the first connection. Computes no number.
    NumberLookup find(std::uint32_t number, std::uint64_t now);

  private:
    struct Free {
        void operator()(std::uint32_t* cells) const { std::free(cells); }
    };

    void move_to(std::uint64_t current);
    void start_at(std::uint64_t current);
    // Computes at most `budget` more numbers of `slot`; returns how many.
    std::size_t fill(std::uint64_t slot, std::size_t budget);
    void clear(std::uint64_t slot);
    bool filled(std::uint64_t slot) const;
    void insert(std::uint32_t cell);
    void erase(std::uint32_t cell);
    std::uint32_t number_in(std::size_t entry) const { return numbers_[table_[entry] - 1]; }
    std::size_t home(std::uint32_t number) const;
    std::uint64_t slot_of(std::uint32_t cell) const;

    std::vector<SeqMac> keys_;
    std::uint64_t period_;
    std::uint32_t connections_;
    std::uint32_t per_slot_;  // keys × connections
    std::uint64_t reach_;     // slots on each side of the current one
    std::uint64_t span_;      // slots in the window: 2 × reach_ + 1
    // The slot that holds now, and the window's first slot (current − reach, or 0); none until
    // the first call.
    std::optional<std::uint64_t> current_;
    std::uint64_t first_ = 0;
    // The slots this close to the current one, or closer, are all computed: 0 to covered_ − 1.
    std::uint64_t covered_ = 0;
    // Per slot of the window, at position (slot mod span_): how many of its numbers are computed,
    // in cell order.
    std::vector<std::uint32_t> computed_;
    // The numbers: slot s's number i (key i ÷ connections, connection i mod connections) in cell
    // (s mod span_) × per_slot_ + i. Left unwritten until computed.
    std::unique_ptr<std::uint32_t[]> numbers_;
    // Open addressing with linear probing: cell + 1 of each computed number, found by the
    // number; 0 is an empty entry. Memory from calloc, which takes a table this large from the
    // kernel as zero pages without writing them: its memory is touched as numbers come, not all
    // at once, and starting anew costs no more than a fresh allocation.
    std::unique_ptr<std::uint32_t[], Free> table_;
    std::size_t table_size_;
};

}  // namespace halvoran
