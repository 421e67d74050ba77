#include "client/used_slots.h"

#include <nettle/sha3.h>

#include <algorithm>
#include <charconv>

namespace halvoran::knock {
namespace {

constexpr std::size_t identity_bytes = 16;

bool lowercase_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_identity(std::string_view text) {
    return text.size() == 2 * identity_bytes && lowercase_hex(text);
}

// The whole of `text` as a number in `base`.
std::optional<std::uint64_t> number_in(std::string_view text, int base) {
    std::uint64_t value = 0;
    const char* stop = text.data() + text.size();
    const auto [parsed, error] = std::from_chars(text.data(), stop, value, base);
    if (text.empty() || error != std::errc() || parsed != stop) return std::nullopt;
    return value;
}

// The third field as format_used_slots writes it: hexadecimal without leading zeros, for any
// set of connections but the first alone.
std::optional<std::uint64_t> sent_field(std::string_view text) {
    if (!lowercase_hex(text) || text.starts_with('0')) return std::nullopt;
    const auto sent = number_in(text, 16);
    if (!sent || *sent == 1) return std::nullopt;
    return sent;
}

std::optional<UsedSlot> parse_line(std::string_view line) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || !is_identity(line.substr(0, space))) return std::nullopt;
    UsedSlot slot{std::string(line.substr(0, space)), 0};
    line.remove_prefix(space + 1);
    const std::size_t second = line.find(' ');
    const auto slot_end = number_in(line.substr(0, second), 10);
    if (!slot_end) return std::nullopt;
    slot.slot_end = *slot_end;
    if (second != std::string_view::npos) {
        const auto sent = sent_field(line.substr(second + 1));
        if (!sent) return std::nullopt;
        slot.sent = *sent;
    }
    return slot;
}

}  // namespace

std::string slot_identity(std::string_view host, std::uint16_t port, std::uint16_t key_port,
                          std::uint64_t period, std::string_view key) {
    // No field but the last holds a NUL, which makes the separated fields unambiguous.
    std::string fields(host);
    for (const std::uint64_t number : {std::uint64_t{port}, std::uint64_t{key_port}, period}) {
        fields += '\0' + std::to_string(number);
    }
    fields += '\0';
    fields += key;

    sha3_256_ctx ctx;
    sha3_256_init(&ctx);
    sha3_256_update(&ctx, fields.size(), reinterpret_cast<const std::uint8_t*>(fields.data()));
    std::uint8_t digest[identity_bytes];
    sha3_256_digest(&ctx, sizeof digest, digest);

    constexpr const char* hex = "0123456789abcdef";
    std::string identity;
    for (const std::uint8_t byte : digest) {
        identity += hex[byte >> 4];
        identity += hex[byte & 0xf];
    }
    return identity;
}

std::string format_used_slots(const std::vector<UsedSlot>& slots) {
    std::string text;
    for (const auto& slot : slots) {
        text += slot.identity + ' ' + std::to_string(slot.slot_end);
        if (slot.sent != 1) {
            char sent[16];
            const auto end = std::to_chars(sent, sent + sizeof sent, slot.sent, 16).ptr;
            text += ' ' + std::string(sent, end);
        }
        text += '\n';
    }
    return text;
}

std::optional<std::vector<UsedSlot>> parse_used_slots(std::string_view text) {
    std::vector<UsedSlot> slots;
    while (!text.empty()) {
        const std::size_t line_end = text.find('\n');
        if (line_end == std::string_view::npos || slots.size() == max_used_slots) {
            return std::nullopt;
        }
        auto slot = parse_line(text.substr(0, line_end));
        if (!slot) return std::nullopt;
        slots.push_back(std::move(*slot));
        text.remove_prefix(line_end + 1);
    }
    return slots;
}

std::uint64_t sent_in(const std::vector<UsedSlot>& slots, std::string_view identity,
                      std::uint64_t slot_end) {
    for (const auto& slot : slots) {
        if (slot.identity == identity && slot.slot_end == slot_end) return slot.sent;
    }
    return 0;
}

std::optional<std::uint32_t> lowest_unsent(std::uint64_t sent, std::uint32_t from,
                                           std::uint32_t connections) {
    for (std::uint32_t connection = from; connection < connections; ++connection) {
        if ((sent >> connection & 1) == 0) return connection;
    }
    return std::nullopt;
}

std::vector<UsedSlot> with_sent(std::vector<UsedSlot> slots, const SlotNumber& number,
                                std::uint64_t now) {
    const std::uint64_t sent =
        sent_in(slots, number.identity, number.slot_end) | std::uint64_t{1} << number.connection;
    std::erase_if(slots, [&](const UsedSlot& old) {
        return (old.identity == number.identity && old.slot_end == number.slot_end) ||
               old.slot_end <= now;
    });
    slots.push_back({number.identity, number.slot_end, sent});
    while (slots.size() > max_used_slots) {
        slots.erase(std::min_element(slots.begin(), slots.end(), [](const auto& a, const auto& b) {
            return a.slot_end < b.slot_end;
        }));
    }
    return slots;
}

std::vector<UsedSlot> without_sent(std::vector<UsedSlot> slots, const SlotNumber& number) {
    for (auto& slot : slots) {
        if (slot.identity == number.identity && slot.slot_end == number.slot_end) {
            slot.sent &= ~(std::uint64_t{1} << number.connection);
        }
    }
    std::erase_if(slots, [](const UsedSlot& slot) { return slot.sent == 0; });
    return slots;
}

}  // namespace halvoran::knock
