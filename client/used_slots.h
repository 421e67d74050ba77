// What the knocking client remembers of its own knocks, as text: for each host, port and key,
// the time slots it knocked in, and per slot which of its numbers it claimed, which opened the
// port and when, so that no number goes out twice and none goes out before the server can have
// published it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoran::knock {

// The server keeps at most this many unused numbers of a key waiting in a slot (its
// `connections`).
inline constexpr std::uint32_t max_connections = 64;

// How long after a SYN-ACK the client counts on the server to have published the number that
// the admission brought: the daemon learns each admission from its log at once and publishes the
// key's next number in one nftables transaction within a few milliseconds; 20 ms leaves room
// for a loaded server, and is less than a knock's own start and handshake across a network.
inline constexpr std::uint64_t replacement_ms = 20;

// How long a knock waits for another knock's SYN-ACK that its number depends on. A SYN-ACK
// comes within a round trip, and the kernel sends a lost SYN again only after a second: one not
// there by then is not coming soon, and the knock tries its number anyway.
inline constexpr std::uint64_t ack_wait_ms = 1000;

// A number claimed by a knock that has not yet said how it went, since when (Unix
// milliseconds).
struct InFlight {
    std::uint32_t index;
    std::uint64_t since_ms;

    bool operator==(const InFlight&) const = default;
};

// One slot of one identity. Index i is the slot's (i + 1)-th number (SeqMac::calc(time, i)).
struct UsedSlot {
    std::string identity;     // slot_identity(): 32 hexadecimal digits
    std::uint64_t slot_end;   // when the slot ends, in Unix seconds
    std::uint32_t next = 0;   // every index below it was claimed
    std::uint32_t acked = 0;  // how many of the claimed numbers opened the port
    // Claimed by knocks whose SYN never left: given again before `next`. Ascending.
    std::vector<std::uint32_t> released = {};
    // Claimed by knocks that are still under way, by index; those older than ack_wait_ms go.
    std::vector<InFlight> in_flight = {};
    // When the latest of the `acked` SYN-ACKs came (Unix milliseconds), ascending: those that
    // still hold a knock back, up to replacement_ms after them.
    std::vector<std::uint64_t> acks = {};
    // The port opened to earlier numbers of the slot but not to a later one: the server
    // publishes no more of them (a daemon that knows no replacement publishes the first
    // `connections` only), and knocks wait for the next slot.
    bool spent = false;

    bool operator==(const UsedSlot&) const = default;
};

// One number of a slot.
struct SlotNumber {
    std::string identity;
    std::uint64_t slot_end;
    std::uint32_t index = 0;

    bool operator==(const SlotNumber&) const = default;
};

// A memory holds at most this many slots, the latest, so that its file stays small; each list
// of a slot holds at most max_connections entries.
inline constexpr std::size_t max_used_slots = 64;
// The longest line of a slot: identity, slot end, next and acked, then each list full.
inline constexpr std::size_t max_used_slot_line =
    32 + 1 + 20 + 1 + 10 + 1 + 10 + sizeof(" released=") - 1 +
    std::size_t{max_connections} * (10 + 1) - 1 + sizeof(" in-flight=") - 1 +
    std::size_t{max_connections} * (10 + 1 + 20 + 1) - 1 + sizeof(" acks=") - 1 +
    std::size_t{max_connections} * (20 + 1) - 1 + sizeof(" spent") - 1 + 1;
// The longest text of max_used_slots slots.
inline constexpr std::size_t max_used_slots_text = max_used_slots * max_used_slot_line;

// Stands for everything the number depends on, and for the server: host, port, key port,
// period and key. A hash, so that the memory shows neither the key nor the hosts.
std::string slot_identity(std::string_view host, std::uint16_t port, std::uint16_t key_port,
                          std::uint64_t period, std::string_view key);

// One line per slot: "IDENTITY SLOT_END NEXT ACKED", then as far as they are not empty
// " released=I,I", " in-flight=I@MS,I@MS", " acks=MS,MS" and " spent".
std::string format_used_slots(const std::vector<UsedSlot>& slots);
// The slots of a text that format_used_slots wrote; none for any other text.
std::optional<std::vector<UsedSlot>> parse_used_slots(std::string_view text);

// What a knock gets when it asks for a number of a slot.
struct Claim {
    enum class Kind {
        number,     // `index` is the knock's, to send at `send_at_ms`
        await_ack,  // the next index waits on a SYN-ACK that another knock awaits: ask again
        spent,      // the slot has no number left to try: wait for the next one
    };
    Kind kind = Kind::number;
    std::uint32_t index = 0;
    // Not before: the server has published the number by then.
    std::uint64_t send_at_ms = 0;
    // The port opened to one of the slot's numbers already, so key, period and clocks are
    // right: a later number that fails is one the server has not published.
    bool proven = false;

    bool operator==(const Claim&) const = default;
};

// What `slot` gives a knock at `now_ms` for a port whose server keeps `connections` numbers
// waiting: a released index at once; else the next, which the server publishes once as many of
// the slot's numbers were admitted as it is ahead of `connections` (index i after i -
// `connections` + 1 admissions: in the normal course, after index i - `connections`), so no
// earlier than replacement_ms after that SYN-ACK. When the SYN-ACKs it needs are not known yet
// and another knock of the slot is under way, `await_ack` if `patient`, else the index at once.
Claim choose(const UsedSlot& slot, std::uint32_t connections, std::uint64_t now_ms, bool patient);

// `slots` changed as a knock's number goes: claimed at `now_ms`, `index` being the one `choose`
// gave; released, as its SYN never left; acknowledged by a SYN-ACK at `at_ms`; settled, as the
// port did not open to it; and the slot spent. Each also forgets the slots that ended by `now`,
// what no longer holds a knock back, and the earliest slots beyond max_used_slots. A slot that
// the memory does not hold is made for a claim, and left alone otherwise.
std::vector<UsedSlot> with_claimed(std::vector<UsedSlot> slots, const SlotNumber& number,
                                   std::uint64_t now_ms);
std::vector<UsedSlot> with_released(std::vector<UsedSlot> slots, const SlotNumber& number,
                                    std::uint64_t now_ms);
std::vector<UsedSlot> with_acknowledged(std::vector<UsedSlot> slots, const SlotNumber& number,
                                        std::uint64_t at_ms);
std::vector<UsedSlot> with_settled(std::vector<UsedSlot> slots, const SlotNumber& number,
                                   std::uint64_t now_ms);
std::vector<UsedSlot> with_spent(std::vector<UsedSlot> slots, const SlotNumber& number,
                                 std::uint64_t now_ms);

// The slot of `identity` that ends at `slot_end`, or an empty one.
UsedSlot slot_in(const std::vector<UsedSlot>& slots, std::string_view identity,
                 std::uint64_t slot_end);

}  // namespace halvoran::knock
