/*
 * Keeps the client's record of its knocks as plain values: it reads no clock and no file, but
 * takes the slots and the time from the caller and hands back a changed copy. A text goes through
 * parse_used_slots, slot_in picks the slot, choose proposes an index, with_claimed records it, and
 * format_used_slots writes the result. The knock's outcome is recorded later by another of the
 * with_ functions, on the slots as they are by then. As choose reserves nothing, the caller has to
 * keep other knocks out from reading the text until the claim is stored, or two would get the same
 * index.
 */
#include "client/used_slots.h"

#include <nettle/sha3.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace halvoran::knock {
namespace {

// Half of a SHA3-256 digest. At two digits a byte this makes the 32 characters that
// max_used_slot_line counts for an identity.
constexpr std::size_t identity_bytes = 16;

// Capitals have to be refused here: the identity is copied into the slot as it stands, so
// comparing the formatted text with the original would not notice them.
bool lowercase_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_identity(std::string_view text) {
    return text.size() == 2 * identity_bytes && lowercase_hex(text);
}

// The whole of `text` as a decimal number of type T. Leading zeros pass here; the comparison
// with the formatted text refuses them.
template <typename T>
std::optional<T> number_in(std::string_view text) {
    T value = 0;
    const char* stop = text.data() + text.size();
    const auto [parsed, error] = std::from_chars(text.data(), stop, value);
    // from_chars stops at the first character that is no digit, so "12x" leaves `parsed` short of
    // `stop`. A value too large for T, such as 4294967296 for 32 bits, comes back as an error
    // rather than wrapped.
    if (text.empty() || error != std::errc() || parsed != stop) return std::nullopt;
    return value;
}

// Splits `text` at each `separator`.
std::vector<std::string_view> split(std::string_view text, char separator) {
    // The parts point into `text` and hold no copy. There is at least one, so parse_line may look
    // at the first field unchecked: an empty text gives one empty part, and "a,,b" gives three
    // with an empty one in the middle.
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// A comma-separated list of at most max_connections entries, each read by `read`.
template <typename T, typename Read>
std::optional<std::vector<T>> list_in(std::string_view text, Read read) {
    std::vector<T> values;
    for (const std::string_view part : split(text, ',')) {
        auto value = read(part);
        // The size is tested before the entry is added, so 64 entries pass and the 65th refuses
        // the list. "released=" is refused as well, since its one empty part is not a number.
        if (!value || values.size() == max_connections) return std::nullopt;
        values.push_back(*value);
    }
    return values;
}

std::optional<InFlight> in_flight_in(std::string_view text) {
    // Splits at the first '@'. A second one would stay in the time, where number_in refuses it.
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    const auto index = number_in<std::uint32_t>(text.substr(0, at));
    const auto since = number_in<std::uint64_t>(text.substr(at + 1));
    if (!index || !since) return std::nullopt;
    return InFlight{*index, *since};
}

// What the code keeps true of a slot, which a file must show too: lists in order, indices
// claimed, none both released and under way, no more SYN-ACK times than SYN-ACKs.
bool consistent(const UsedSlot& slot) {
    const auto below_next = [&](std::uint32_t index) { return index < slot.next; };
    // Looking for a neighbour that is greater or equal demands a strictly rising list: 2,5 passes,
    // while 5,2 and 2,2 do not.
    const bool released_ok = std::adjacent_find(slot.released.begin(), slot.released.end(),
                                                std::greater_equal<>()) == slot.released.end() &&
                             std::all_of(slot.released.begin(), slot.released.end(), below_next);
    const bool in_flight_ok =
        std::adjacent_find(slot.in_flight.begin(), slot.in_flight.end(),
                           [](const InFlight& a, const InFlight& b) {
                               return a.index >= b.index;
                           }) == slot.in_flight.end() &&
        std::all_of(slot.in_flight.begin(), slot.in_flight.end(), [&](const InFlight& entry) {
            return below_next(entry.index) &&
                   !std::binary_search(slot.released.begin(), slot.released.end(), entry.index);
        });
    // SYN-ACK times may repeat, as two can come in the same millisecond. A claimed index is
    // counted as opened or listed as released, not both, so with `next` 5 and 3 opened at most 2
    // can be released. The sum is taken in 64 bits so that it cannot wrap.
    return released_ok && in_flight_ok && std::is_sorted(slot.acks.begin(), slot.acks.end()) &&
           slot.acks.size() <= slot.acked &&
           std::uint64_t{slot.acked} + slot.released.size() <= slot.next;
}

std::optional<UsedSlot> parse_line(std::string_view line) {
    const std::vector<std::string_view> fields = split(line, ' ');
    if (fields.size() < 4 || !is_identity(fields[0])) return std::nullopt;
    const auto slot_end = number_in<std::uint64_t>(fields[1]);
    const auto next = number_in<std::uint32_t>(fields[2]);
    const auto acked = number_in<std::uint32_t>(fields[3]);
    if (!slot_end || !next || !acked) return std::nullopt;
    UsedSlot slot{std::string(fields[0]), *slot_end, *next, *acked};
    // The optional fields are taken in whatever order they come, and a repeated one replaces the
    // earlier. parse_used_slots refuses both cases afterwards, because the formatted text then
    // differs.
    for (std::size_t i = 4; i < fields.size(); ++i) {
        const std::string_view field = fields[i];
        const std::size_t equals = field.find('=');
        const std::string_view name = field.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1);
        bool read = true;
        if (name == "released") {
            auto released = list_in<std::uint32_t>(value, number_in<std::uint32_t>);
            if ((read = released.has_value())) slot.released = std::move(*released);
        } else if (name == "in-flight") {
            auto in_flight = list_in<InFlight>(value, in_flight_in);
            if ((read = in_flight.has_value())) slot.in_flight = std::move(*in_flight);
        } else if (name == "acks") {
            auto acks = list_in<std::uint64_t>(value, number_in<std::uint64_t>);
            if ((read = acks.has_value())) slot.acks = std::move(*acks);
        } else {
            // Compares the whole field, not `name`, so "spent=1" is refused, and so is the empty
            // field that a trailing space leaves.
            slot.spent = field == "spent";
            read = slot.spent;
        }
        if (!read) return std::nullopt;
    }
    if (!consistent(slot)) return std::nullopt;
    return slot;
}

template <typename T, typename Write>
void append_list(std::string& text, const char* name, const std::vector<T>& values, Write write) {
    // An empty list leaves no trace, not even its name, which matches list_in refusing an empty
    // value. The leading space belongs to the field, so a line has none at its end.
    if (values.empty()) return;
    text += ' ';
    text += name;
    text += '=';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ',';
        write(text, values[i]);
    }
}

void append_number(std::string& text, std::uint64_t number) { text += std::to_string(number); }

// One identity may have several slots at once, told apart by their end. The pointer goes stale as
// soon as the vector grows or loses an element.
UsedSlot* find(std::vector<UsedSlot>& slots, std::string_view identity, std::uint64_t slot_end) {
    for (auto& slot : slots) {
        if (slot.identity == identity && slot.slot_end == slot_end) return &slot;
    }
    return nullptr;
}

void forget_in_flight(UsedSlot& slot, std::uint32_t index) {
    std::erase_if(slot.in_flight, [&](const InFlight& entry) { return entry.index == index; });
}

// Drops what no longer holds a knock back at `now_ms`, and keeps each list within its bound.
void prune(UsedSlot& slot, std::uint64_t now_ms) {
    // The limit is the one choose uses: a knock claimed at 5000 is still awaited at 5999 and
    // dropped at 6000.
    std::erase_if(slot.in_flight,
                  [&](const InFlight& entry) { return entry.since_ms + ack_wait_ms <= now_ms; });
    // The list is ordered by index, so the oldest claim has to be searched for. Without these
    // bounds a list could grow past what list_in accepts, and the whole text would be refused at
    // the next reading.
    while (slot.in_flight.size() > max_connections) {
        slot.in_flight.erase(std::min_element(
            slot.in_flight.begin(), slot.in_flight.end(),
            [](const InFlight& a, const InFlight& b) { return a.since_ms < b.since_ms; }));
    }
    // The earliest go first, so that the rest keep their ranks among all `acked`.
    const auto held = std::find_if(slot.acks.begin(), slot.acks.end(),
                                   [&](std::uint64_t at) { return at + replacement_ms > now_ms; });
    // The times ascend, so those that are over form the front of the list. A SYN-ACK at 1000 is
    // kept until 1019 and goes at 1020; `acked` still counts it.
    slot.acks.erase(slot.acks.begin(), held);
    if (slot.acks.size() > max_connections) {
        slot.acks.erase(slot.acks.begin(), slot.acks.end() - max_connections);
    }
    // The highest indices go. They lie below `next`, so choose does not offer them again.
    if (slot.released.size() > max_connections) slot.released.resize(max_connections);
}

// `slots` after `change` to the slot of `number` (made when `make`), pruned at `now_ms`.
template <typename Change>
std::vector<UsedSlot> changed(std::vector<UsedSlot> slots, const SlotNumber& number,
                              std::uint64_t now_ms, bool make, Change change) {
    UsedSlot* slot = find(slots, number.identity, number.slot_end);
    if (slot == nullptr && make)
        slot = &slots.emplace_back(UsedSlot{number.identity, number.slot_end});
    // Has to come before the erasing below, which moves elements and would leave `slot` pointing
    // at the wrong one.
    if (slot != nullptr) change(*slot);
    // `slot_end` is in seconds and `now_ms` in milliseconds: a slot that ends at 100 goes at
    // 100000. This holds for the slot just changed too, so a claim made after its end is not kept.
    std::erase_if(slots, [&](const UsedSlot& old) { return old.slot_end * 1000 <= now_ms; });
    for (auto& kept : slots) prune(kept, now_ms);
    while (slots.size() > max_used_slots) {
        slots.erase(std::min_element(slots.begin(), slots.end(), [](const auto& a, const auto& b) {
            return a.slot_end < b.slot_end;
        }));
    }
    return slots;
}

}  // namespace

std::string slot_identity(std::string_view host, std::uint16_t port, std::uint16_t key_port,
                          std::uint64_t period, std::string_view key) {
    // No field but the last holds a NUL, which makes the separated fields unambiguous.
    std::string fields(host);
    // Without separators port 1 with key port 23 and port 12 with key port 3 would both read "123"
    // and share one identity. The order of the fields is part of the hash: changing it cuts the
    // client off from the slots it remembers.
    for (const std::uint64_t number : {std::uint64_t{port}, std::uint64_t{key_port}, period}) {
        fields += '\0' + std::to_string(number);
    }
    fields += '\0';
    fields += key;

    sha3_256_ctx ctx;
    sha3_256_init(&ctx);
    sha3_256_update(&ctx, fields.size(), reinterpret_cast<const std::uint8_t*>(fields.data()));
    std::uint8_t digest[identity_bytes];
    // Given the shorter length, nettle writes just the first 16 bytes of the digest.
    sha3_256_digest(&ctx, sizeof digest, digest);

    constexpr const char* hex = "0123456789abcdef";
    std::string identity;
    for (const std::uint8_t byte : digest) {
        identity += hex[byte >> 4];
        identity += hex[byte & 0xf];
    }
    return identity;
}

// parse_used_slots compares its input with this output byte for byte, so a change to the order or
// spelling here makes texts stored earlier unreadable. No slots give an empty text, which parses
// back to an empty list rather than to none.
std::string format_used_slots(const std::vector<UsedSlot>& slots) {
    std::string text;
    for (const auto& slot : slots) {
        text += slot.identity + ' ' + std::to_string(slot.slot_end) + ' ' +
                std::to_string(slot.next) + ' ' + std::to_string(slot.acked);
        append_list(text, "released", slot.released,
                    [](std::string& to, std::uint32_t index) { append_number(to, index); });
        append_list(text, "in-flight", slot.in_flight, [](std::string& to, const InFlight& entry) {
            append_number(to, entry.index);
            to += '@';
            append_number(to, entry.since_ms);
        });
        append_list(text, "acks", slot.acks,
                    [](std::string& to, std::uint64_t at) { append_number(to, at); });
        if (slot.spent) text += " spent";
        text += '\n';
    }
    return text;
}

std::optional<std::vector<UsedSlot>> parse_used_slots(std::string_view text) {
    std::vector<UsedSlot> slots;
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t line_end = rest.find('\n');
        // A last line without its newline, as a text cut short would have, refuses the whole text,
        // and so does a line beyond max_used_slots.
        if (line_end == std::string_view::npos || slots.size() == max_used_slots) {
            return std::nullopt;
        }
        auto slot = parse_line(rest.substr(0, line_end));
        if (!slot) return std::nullopt;
        slots.push_back(std::move(*slot));
        rest.remove_prefix(line_end + 1);
    }
    // Only the code's own text: no leading zeros, lists and fields in its order.
    if (format_used_slots(slots) != text) return std::nullopt;
    return slots;
}

Claim choose(const UsedSlot& slot, std::uint32_t connections, std::uint64_t now_ms, bool patient) {
    // The highest 32-bit index is not handed out, because with_claimed stores the index plus one,
    // which would wrap to 0 and offer the slot's numbers again.
    if (slot.spent || slot.next == std::numeric_limits<std::uint32_t>::max()) {
        return {Claim::Kind::spent};
    }
    Claim claim{Claim::Kind::number, slot.next, now_ms, slot.acked > 0};
    // The lowest released index goes first. It stays on the list until with_claimed takes it off.
    if (!slot.released.empty()) {
        claim.index = slot.released.front();
        return claim;
    }
    if (slot.next < connections) return claim;
    // The test above keeps this from going below zero. With 3 connections, indices 0 to 2 need no
    // SYN-ACK, index 3 needs one and index 5 needs three.
    const std::uint32_t admissions = slot.next - connections + 1;
    if (slot.acked >= admissions) {
        // The SYN-ACKs no longer listed came long enough ago.
        const std::uint32_t unlisted = slot.acked - static_cast<std::uint32_t>(slot.acks.size());
        // `acks` holds the latest times only, so ranks are counted from the end of the unlisted
        // ones. With 4 acknowledged and 2 listed, 2 are unlisted: the third admission is acks[0],
        // and the second needs no wait. As `acked` is at least `admissions`, the position lies
        // within the list.
        if (admissions > unlisted) {
            // A time later than `now_ms`, as after the clock was set back, counts as now, which
            // limits the wait to replacement_ms. A SYN-ACK at 1000 gives 1020 to a knock at 1005,
            // and 1030 to one at 1030.
            const std::uint64_t at = std::min(slot.acks[admissions - unlisted - 1], now_ms);
            claim.send_at_ms = std::max(now_ms, at + replacement_ms);
        }
        return claim;
    }
    const bool awaited =
        std::any_of(slot.in_flight.begin(), slot.in_flight.end(),
                    [&](const InFlight& entry) { return entry.since_ms + ack_wait_ms > now_ms; });
    if (patient && awaited) return {Claim::Kind::await_ack};
    return claim;
}

std::vector<UsedSlot> with_claimed(std::vector<UsedSlot> slots, const SlotNumber& number,
                                   std::uint64_t now_ms) {
    return changed(std::move(slots), number, now_ms, true, [&](UsedSlot& slot) {
        std::erase(slot.released, number.index);
        // A released index lies below `next` and must not pull it back: with `next` 5, claiming 2
        // leaves 5, and claiming 5 makes it 6.
        slot.next = std::max(slot.next, number.index + 1);
        // Removing an older entry first keeps the index on the list once, with the new time, and
        // the insertion by index keeps the order that consistent demands.
        forget_in_flight(slot, number.index);
        slot.in_flight.insert(
            std::upper_bound(
                slot.in_flight.begin(), slot.in_flight.end(), number.index,
                [](std::uint32_t index, const InFlight& entry) { return index < entry.index; }),
            InFlight{number.index, now_ms});
    });
}

std::vector<UsedSlot> with_released(std::vector<UsedSlot> slots, const SlotNumber& number,
                                    std::uint64_t now_ms) {
    return changed(std::move(slots), number, now_ms, false, [&](UsedSlot& slot) {
        forget_in_flight(slot, number.index);
        const auto at = std::lower_bound(slot.released.begin(), slot.released.end(), number.index);
        // Keeps opened plus released within `next`, without which the stored text would be
        // refused. With `next` 3, 2 opened and 1 released, a further release is dropped and its
        // index not offered again.
        const bool room = std::uint64_t{slot.acked} + slot.released.size() < slot.next;
        if (room && number.index < slot.next &&
            (at == slot.released.end() || *at != number.index)) {
            slot.released.insert(at, number.index);
        }
    });
}

std::vector<UsedSlot> with_acknowledged(std::vector<UsedSlot> slots, const SlotNumber& number,
                                        std::uint64_t at_ms) {
    return changed(std::move(slots), number, at_ms, false, [&](UsedSlot& slot) {
        forget_in_flight(slot, number.index);
        // With no claimed number left to account for, the SYN-ACK is not counted, though the knock
        // is no longer under way. Only the count is kept, not which index opened the port, so this
        // is to be called once for a number.
        if (std::uint64_t{slot.acked} + slot.released.size() >= slot.next) return;
        ++slot.acked;
        // Knocks may report out of order, so the time is put in its place rather than at the end;
        // choose reads the list by rank.
        slot.acks.insert(std::upper_bound(slot.acks.begin(), slot.acks.end(), at_ms), at_ms);
    });
}

std::vector<UsedSlot> with_settled(std::vector<UsedSlot> slots, const SlotNumber& number,
                                   std::uint64_t now_ms) {
    // The index stays below `next` and is not released, so it is used up without counting as an
    // admission.
    return changed(std::move(slots), number, now_ms, false,
                   [&](UsedSlot& slot) { forget_in_flight(slot, number.index); });
}

std::vector<UsedSlot> with_spent(std::vector<UsedSlot> slots, const SlotNumber& number,
                                 std::uint64_t now_ms) {
    // Makes the slot if the memory lacks it, so that the mark is not lost. Pruning leaves the mark
    // alone: it goes with the slot itself.
    return changed(std::move(slots), number, now_ms, true, [&](UsedSlot& slot) {
        forget_in_flight(slot, number.index);
        slot.spent = true;
    });
}

UsedSlot slot_in(const std::vector<UsedSlot>& slots, std::string_view identity,
                 std::uint64_t slot_end) {
    for (const auto& slot : slots) {
        if (slot.identity == identity && slot.slot_end == slot_end) return slot;
    }
    // An unknown slot starts with `next` 0, so choose gives index 0 at once if the server keeps at
    // least one number waiting. The result is a copy, and changing it does not change `slots`.
    return UsedSlot{std::string(identity), slot_end};
}

}  // namespace halvoran::knock
