#include "client/used_slots.h"

#include <nettle/sha3.h>

#include <algorithm>
#include <charconv>

namespace halvoran::knock {
namespace {

constexpr std::size_t identity_bytes = 16;

bool is_identity(std::string_view text) {
    return text.size() == 2 * identity_bytes && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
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
        text += slot.identity + ' ' + std::to_string(slot.slot_end) + '\n';
    }
    return text;
}

std::optional<std::vector<UsedSlot>> parse_used_slots(std::string_view text) {
    std::vector<UsedSlot> slots;
    while (!text.empty()) {
        const std::size_t line_end = text.find('\n');
        const std::size_t space = text.find(' ');
        if (line_end == std::string_view::npos || space > line_end ||
            slots.size() == max_used_slots) {
            return std::nullopt;
        }
        const std::string_view identity = text.substr(0, space);
        const std::string_view end_text = text.substr(space + 1, line_end - space - 1);
        std::uint64_t slot_end = 0;
        const char* stop = end_text.data() + end_text.size();
        const auto [parsed, error] = std::from_chars(end_text.data(), stop, slot_end);
        if (!is_identity(identity) || end_text.empty() || error != std::errc() || parsed != stop) {
            return std::nullopt;
        }
        slots.push_back({std::string(identity), slot_end});
        text.remove_prefix(line_end + 1);
    }
    return slots;
}

std::vector<UsedSlot> with_slot(std::vector<UsedSlot> slots, const UsedSlot& slot,
                                std::uint64_t now) {
    std::erase_if(slots, [&](const UsedSlot& old) { return old == slot || old.slot_end <= now; });
    slots.push_back(slot);
    while (slots.size() > max_used_slots) {
        slots.erase(std::min_element(slots.begin(), slots.end(), [](const auto& a, const auto& b) {
            return a.slot_end < b.slot_end;
        }));
    }
    return slots;
}

}  // namespace halvoran::knock
