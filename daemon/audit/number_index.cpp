#include "daemon/audit/number_index.h"

#include <algorithm>
#include <bit>
#include <tuple>

#include <fmt/format.h>

namespace halvoran {

std::string slot_text(std::int64_t offset) {
    if (offset == 0) return "this slot";
    if (offset == -1) return "the previous slot";
    if (offset == 1) return "the next slot";
    if (offset < 0) return fmt::format("{} slots back", -offset);
    return fmt::format("{} slots ahead", offset);
}

std::uint64_t slots_within_an_hour(std::uint64_t period) { return (3600 + period - 1) / period; }

NumberIndex::NumberIndex(std::vector<SeqMac> keys, std::uint64_t period)
    : keys_(std::move(keys)),
      period_(period),
      reach_(slots_within_an_hour(period)),
      span_(2 * reach_ + 1) {}

std::optional<NumberMatch> NumberIndex::find(std::uint32_t number, std::uint64_t now) {
    if (keys_.empty()) return std::nullopt;
    const std::uint64_t current = now / period_;
    move_to(current);

    std::optional<NumberMatch> best;
    for (std::size_t i = home(number); table_[i] != empty; i = (i + 1) % table_.size()) {
        const std::uint32_t cell = table_[i];
        if (numbers_[cell] != number) continue;
        const std::uint64_t slot = slot_of(cell);
        const NumberMatch match{
            cell % keys_.size() + 1,
            static_cast<std::int64_t>(slot) - static_cast<std::int64_t>(current), slot * period_};
        const auto rank = [](const NumberMatch& m) {
            return std::make_tuple(m.slot_offset < 0 ? -m.slot_offset : m.slot_offset,
                                   m.slot_offset, m.key);
        };
        if (!best || rank(match) < rank(*best)) best = match;
    }
    return best;
}

void NumberIndex::move_to(std::uint64_t current) {
    const std::uint64_t first = current >= reach_ ? current - reach_ : 0;
    const std::uint64_t last = current + reach_;
    if (first_ && last >= last_ && first <= last_) {
        // Time went forward and the windows overlap: only the slots that left or came.
        for (std::uint64_t slot = *first_; slot < first; ++slot) remove_slot(slot);
        for (std::uint64_t slot = last_ + 1; slot <= last; ++slot) add_slot(slot);
    } else {
        // The first look-up, time went back (a clock step), or a jump past the whole window.
        numbers_.resize(span_ * keys_.size());
        table_.assign(std::bit_ceil(2 * numbers_.size()), empty);
        for (std::uint64_t slot = first; slot <= last; ++slot) add_slot(slot);
    }
    first_ = first;
    last_ = last;
}

void NumberIndex::add_slot(std::uint64_t slot) {
    const auto base = static_cast<std::uint32_t>(slot % span_ * keys_.size());
    for (std::uint32_t key = 0; key < keys_.size(); ++key) {
        numbers_[base + key] = keys_[key].calc(slot * period_);
        insert(base + key);
    }
}

void NumberIndex::remove_slot(std::uint64_t slot) {
    const auto base = static_cast<std::uint32_t>(slot % span_ * keys_.size());
    for (std::uint32_t key = 0; key < keys_.size(); ++key) erase(base + key);
}

void NumberIndex::insert(std::uint32_t cell) {
    std::size_t i = home(numbers_[cell]);
    while (table_[i] != empty) i = (i + 1) % table_.size();
    table_[i] = cell;
}

// Backward-shift deletion: every later cell of the same run that may move into the gap does,
// so that no probe for it stops at the gap.
void NumberIndex::erase(std::uint32_t cell) {
    const std::size_t size = table_.size();
    std::size_t gap = home(numbers_[cell]);
    while (table_[gap] != cell) gap = (gap + 1) % size;
    for (std::size_t i = (gap + 1) % size; table_[i] != empty; i = (i + 1) % size) {
        const std::size_t wanted = home(numbers_[table_[i]]);
        // The gap lies on the way from the cell's home to where it sits.
        if ((i - wanted + size) % size >= (i - gap + size) % size) {
            table_[gap] = table_[i];
            gap = i;
        }
    }
    table_[gap] = empty;
}

// Numbers are MAC outputs, so their low bits are spread evenly. A flood chooses the numbers it
// looks up, but not the ones in the table, so it cannot make the probes long.
std::size_t NumberIndex::home(std::uint32_t number) const { return number & (table_.size() - 1); }

std::uint64_t NumberIndex::slot_of(std::uint32_t cell) const {
    const std::uint64_t position = cell / keys_.size();
    return *first_ + (position + span_ - *first_ % span_) % span_;
}

}  // namespace halvoran
