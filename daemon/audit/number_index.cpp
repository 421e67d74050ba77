#include "daemon/audit/number_index.h"

#include <algorithm>
#include <bit>
#include <new>
#include <tuple>

#include <fmt/format.h>

namespace halvoran {
namespace {

// Forgetting the slots that left the window costs a look-up each of their numbers; beyond this
// many, starting anew costs less than forgetting them one by one (and a jump that far is rare:
// the machine slept, or its clock stepped).
constexpr std::size_t most_forgotten = 1 << 16;

}  // namespace

std::string slot_text(std::int64_t offset) {
    if (offset == 0) return "this slot";
    if (offset == -1) return "the previous slot";
    if (offset == 1) return "the next slot";
    if (offset < 0) return fmt::format("{} slots back", -offset);
    return fmt::format("{} slots ahead", offset);
}

std::uint64_t slots_within_an_hour(std::uint64_t period) { return (3600 + period - 1) / period; }

NumberIndex::NumberIndex(std::vector<SeqMac> keys, std::uint64_t period, std::uint32_t connections)
    : keys_(std::move(keys)),
      period_(period),
      connections_(connections),
      per_slot_(static_cast<std::uint32_t>(keys_.size()) * connections),
      reach_(slots_within_an_hour(period)),
      span_(2 * reach_ + 1),
      table_size_(std::bit_ceil(2 * span_ * per_slot_)) {}

std::size_t NumberIndex::grow(std::uint64_t now, std::size_t budget) {
    if (keys_.empty()) return 0;
    move_to(now / period_);
    const std::uint64_t current = *current_;
    std::size_t computed = 0;
    while (covered_ <= reach_ && computed < budget) {
        const std::uint64_t distance = covered_;
        if (distance <= current) computed += fill(current - distance, budget - computed);
        if (distance > 0) computed += fill(current + distance, budget - computed);
        if ((distance <= current && !filled(current - distance)) || !filled(current + distance)) {
            break;
        }
        ++covered_;
    }
    return computed;
}

bool NumberIndex::complete(std::uint64_t now) {
    if (keys_.empty()) return true;
    move_to(now / period_);
    return covered_ > reach_;
}

NumberLookup NumberIndex::find(std::uint32_t number, std::uint64_t now) {
    if (keys_.empty()) return {std::nullopt, reach_};
    move_to(now / period_);
    if (covered_ == 0) return {std::nullopt, std::nullopt};
    const auto current = static_cast<std::int64_t>(*current_);

    std::optional<NumberMatch> best;
    const auto rank = [](const NumberMatch& m) {
        return std::make_tuple(m.slot_offset < 0 ? -m.slot_offset : m.slot_offset, m.slot_offset,
                               m.key, m.connection);
    };
    for (std::size_t i = home(number); table_[i] != 0; i = (i + 1) % table_size_) {
        const std::uint32_t cell = table_[i] - 1;
        if (numbers_[cell] != number) continue;
        const std::uint64_t slot = slot_of(cell);
        const std::int64_t offset = static_cast<std::int64_t>(slot) - current;
        // A computed slot beyond the searched ones: a nearer one may still hold the number.
        if (static_cast<std::uint64_t>(offset < 0 ? -offset : offset) >= covered_) continue;
        const std::uint32_t position = cell % per_slot_;
        const NumberMatch match{position / connections_ + 1, position % connections_ + 1, offset,
                                slot * period_};
        if (!best || rank(match) < rank(*best)) best = match;
    }
    return {best, covered_ - 1};
}

void NumberIndex::move_to(std::uint64_t current) {
    if (current_ == current) return;
    const std::uint64_t first = current >= reach_ ? current - reach_ : 0;
    std::size_t leaving = 0;
    if (current_ && first >= first_ && first - first_ < span_) {
        for (std::uint64_t slot = first_; slot < first; ++slot) {
            leaving += computed_[slot % span_];
        }
    }
    if (!current_ || first < first_ || first - first_ >= span_ || leaving > most_forgotten) {
        // The first call, time went back (a clock step), or a jump past much of the window.
        start_at(current);
        return;
    }
    for (std::uint64_t slot = first_; slot < first; ++slot) clear(slot);
    first_ = first;
    current_ = current;
    covered_ = 0;
    while (covered_ <= reach_ && (covered_ > current || filled(current - covered_)) &&
           filled(current + covered_)) {
        ++covered_;
    }
}

void NumberIndex::start_at(std::uint64_t current) {
    // Cell numbers + 1 fit 32 bits: the configuration bounds keys, connections and slots.
    if (!numbers_) numbers_.reset(new std::uint32_t[span_ * per_slot_]);
    table_.reset(static_cast<std::uint32_t*>(std::calloc(table_size_, sizeof(std::uint32_t))));
    if (!table_) throw std::bad_alloc();
    computed_.assign(span_, 0);
    current_ = current;
    first_ = current >= reach_ ? current - reach_ : 0;
    covered_ = 0;
}

std::size_t NumberIndex::fill(std::uint64_t slot, std::size_t budget) {
    std::uint32_t& computed = computed_[slot % span_];
    const auto base = static_cast<std::uint32_t>(slot % span_ * per_slot_);
    std::size_t count = 0;
    for (; computed < per_slot_ && count < budget; ++computed, ++count) {
        const std::uint32_t cell = base + computed;
        numbers_[cell] =
            keys_[computed / connections_].calc(slot * period_, computed % connections_);
        insert(cell);
    }
    return count;
}

void NumberIndex::clear(std::uint64_t slot) {
    std::uint32_t& computed = computed_[slot % span_];
    const auto base = static_cast<std::uint32_t>(slot % span_ * per_slot_);
    for (std::uint32_t i = 0; i < computed; ++i) erase(base + i);
    computed = 0;
}

bool NumberIndex::filled(std::uint64_t slot) const { return computed_[slot % span_] == per_slot_; }

void NumberIndex::insert(std::uint32_t cell) {
    std::size_t i = home(numbers_[cell]);
    while (table_[i] != 0) i = (i + 1) % table_size_;
    table_[i] = cell + 1;
}

// Backward-shift deletion: every later entry of the same run that may move into the gap does,
// so that no probe for it stops at the gap.
void NumberIndex::erase(std::uint32_t cell) {
    const std::size_t size = table_size_;
    std::size_t gap = home(numbers_[cell]);
    while (table_[gap] != cell + 1) gap = (gap + 1) % size;
    for (std::size_t i = (gap + 1) % size; table_[i] != 0; i = (i + 1) % size) {
        const std::size_t wanted = home(number_in(i));
        // The gap lies on the way from the entry's home to where it sits.
        if ((i - wanted + size) % size >= (i - gap + size) % size) {
            table_[gap] = table_[i];
            gap = i;
        }
    }
    table_[gap] = 0;
}

// Numbers are MAC outputs, so their low bits are spread evenly. A flood chooses the numbers it
// looks up, but not the ones in the table, so it cannot make the probes long.
std::size_t NumberIndex::home(std::uint32_t number) const { return number & (table_size_ - 1); }

std::uint64_t NumberIndex::slot_of(std::uint32_t cell) const {
    const std::uint64_t position = cell / per_slot_;
    return first_ + (position + span_ - first_ % span_) % span_;
}

}  // namespace halvoran
