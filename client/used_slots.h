// What the knocking client remembers of its own knocks, as text: for each host, port and key,
// the time slots whose numbers it sent, or will send once a slot it waits for begins, and which
// of each slot's connections they were. A port admits each number once, so a second connection
// with such a number would fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoran::knock {

// A slot has this many numbers at most, one per connection (the server's `connections`).
inline constexpr std::uint32_t max_connections = 64;

struct UsedSlot {
    std::string identity;    // slot_identity(): 32 hexadecimal digits
    std::uint64_t slot_end;  // when the slot ends, in Unix seconds
    // Bit i: the number of the slot's connection i was sent, or is claimed by a knock.
    std::uint64_t sent = 1;

    bool operator==(const UsedSlot&) const = default;
};

// One number of a slot: that of connection `connection`.
struct SlotNumber {
    std::string identity;
    std::uint64_t slot_end;
    std::uint32_t connection = 0;

    bool operator==(const SlotNumber&) const = default;
};

// A memory holds at most this many slots, the latest, so that its file stays small.
inline constexpr std::size_t max_used_slots = 64;
// The longest text of max_used_slots slots.
inline constexpr std::size_t max_used_slots_text = max_used_slots * (32 + 1 + 20 + 1 + 16 + 1);

// Stands for everything the number depends on, and for the server: host, port, key port,
// period and key. A hash, so that the memory shows neither the key nor the hosts.
std::string slot_identity(std::string_view host, std::uint16_t port, std::uint16_t key_port,
                          std::uint64_t period, std::string_view key);

// One "IDENTITY SLOT_END" line per slot whose first connection alone was sent, as the memory
// of one connection per slot wrote it, and "IDENTITY SLOT_END SENT" with SENT in hexadecimal
// for any other.
std::string format_used_slots(const std::vector<UsedSlot>& slots);
// The slots of a text that format_used_slots wrote; none for any other text.
std::optional<std::vector<UsedSlot>> parse_used_slots(std::string_view text);

// The connections of the slot that ends at `slot_end` that `slots` hold as sent.
std::uint64_t sent_in(const std::vector<UsedSlot>& slots, std::string_view identity,
                      std::uint64_t slot_end);
// The lowest connection from `from` to `connections` - 1 that is not in `sent`.
std::optional<std::uint32_t> lowest_unsent(std::uint64_t sent, std::uint32_t from,
                                           std::uint32_t connections);

// `slots` with `number` marked as sent, without the slots that have ended by `now`, and without
// the earliest ones beyond max_used_slots. An identity may hold a slot and a later one: the
// slot of a knock just sent and the next slot, which another knock waits for.
std::vector<UsedSlot> with_sent(std::vector<UsedSlot> slots, const SlotNumber& number,
                                std::uint64_t now);
// `slots` without `number`, and without a slot that has no number left.
std::vector<UsedSlot> without_sent(std::vector<UsedSlot> slots, const SlotNumber& number);

}  // namespace halvoran::knock
