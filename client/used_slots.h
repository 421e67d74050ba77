// What the knocking client remembers of its own knocks, as text: for each host, port and key,
// the time slots whose numbers it sent, or will send once a slot it waits for begins. A port
// admits each number once, so a second connection in such a slot would fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoran::knock {

struct UsedSlot {
    std::string identity;    // slot_identity(): 32 hexadecimal digits
    std::uint64_t slot_end;  // when the slot ends, in Unix seconds

    bool operator==(const UsedSlot&) const = default;
};

// A memory holds at most this many slots, the latest, so that its file stays small.
inline constexpr std::size_t max_used_slots = 64;
// The longest text of max_used_slots slots.
inline constexpr std::size_t max_used_slots_text = max_used_slots * (32 + 1 + 20 + 1);

// Stands for everything the number depends on, and for the server: host, port, key port,
// period and key. A hash, so that the memory shows neither the key nor the hosts.
std::string slot_identity(std::string_view host, std::uint16_t port, std::uint16_t key_port,
                          std::uint64_t period, std::string_view key);

// One "IDENTITY SLOT_END" line per slot.
std::string format_used_slots(const std::vector<UsedSlot>& slots);
// The slots of a text that format_used_slots wrote; none for any other text.
std::optional<std::vector<UsedSlot>> parse_used_slots(std::string_view text);

// `slots` and `slot` (once), without the slots that have ended by `now`, and without the
// earliest ones beyond max_used_slots. An identity may hold a slot and a later one: the slot of
// a knock just sent and the next slot, which another knock waits for.
std::vector<UsedSlot> with_slot(std::vector<UsedSlot> slots, const UsedSlot& slot,
                                std::uint64_t now);

}  // namespace halvoran::knock
