/*
 * Keeps for each key and live slot a pool of unused numbers, and a record of the used ones. live()
 * and due() choose the slots, and fill() makes the numbers, entering them in `slots_` and
 * `origins_` together. admitted() moves a number from its pool to `used_` and has fill() replace
 * it. `published_` decides which slots may still be given out: `newest` stops due() from repeating
 * a slot, and `resume` holds back both due() and live(). due() also drops what has run out, so it
 * has to be called regularly. Times are wall-clock seconds that the caller passes in.
 */
#include "daemon/main/publisher.h"

#include <algorithm>
#include <limits>

namespace halvoran {
namespace {

std::uint64_t slot_start(const PortTiming& timing, std::uint64_t now) {
    return now - now % timing.period;
}

// The seconds from `now` until the slot's numbers run out; 0 once they have.
std::uint64_t seconds_left(const PortTiming& timing, std::uint64_t slot, std::uint64_t now) {
    // With period 30 and tolerance 10, slot 90 ends at 130: 30 s are left at 100, and 0 from 130
    // on, where the plain difference would soon wrap.
    const std::uint64_t end = slot + timing.period + timing.tolerance;
    return end > now ? end - now : 0;
}

}  // namespace

Authenticators authenticators_for(const Config& config) {
    Authenticators authenticators;
    for (const auto& [port, entry] : config.ports) {
        PortAuthenticators& of_port = authenticators[port];
        of_port.connections = config.connections(port);
        for (const Key& key : config.keys(port)) {
            of_port.keys.push_back({SeqMac(key.secret, port, config.timing(port).period),
                                    key.not_before, key.not_after});
        }
    }
    return authenticators;
}

std::uint64_t number_timeout(const PortTiming& timing, std::uint64_t now) {
    return timing.period - now % timing.period + timing.tolerance;
}

std::uint64_t used_timeout(const PortTiming& timing) {
    // With period 30 and tolerance 10 a number lives at most 40 s, and its use is remembered for
    // 50.
    return timing.period + 2 * timing.tolerance;
}

Publisher::Publisher(const Config& config, Authenticators authenticators)
    : authenticators_(std::move(authenticators)) {
    // `timing_` gets exactly the ports of `authenticators_`; the at() lookups in the other methods
    // rely on this. The loop reads the member, as the parameter has been moved from.
    for (const auto& [port, entry] : authenticators_) timing_[port] = config.timing(port);
}

Publisher Publisher::reconfigured(const Config& next, Authenticators authenticators,
                                  std::uint64_t now) const {
    // The new publisher starts with no slots or origins, so its indexes begin at 0 again; the
    // copied used numbers make fill() skip those already spent.
    Publisher publisher(next, std::move(authenticators));
    for (const auto& [port, timing] : publisher.timing_) {
        Published& published = publisher.published_[port];
        if (const auto before = published_.find(port); before != published_.end()) {
            published = before->second;
        }
        const auto old_timing = timing_.find(port);
        if (old_timing == timing_.end()) continue;
        const PortTiming old = old_timing->second;
        // The oldest slot that still lived under the old timing: every use of its numbers is
        // still known.
        if (timing.tolerance > old.tolerance && now >= old.period + old.tolerance) {
            // Old period 30 and tolerance 10, now 100: slot_start(60) + 30 = 90. Slot 60 ran out
            // at exactly 100, but a tolerance of 40 would revive it until 130. The condition on
            // `now` also keeps this subtraction from wrapping.
            const std::uint64_t known =
                slot_start(old, now - old.period - old.tolerance) + old.period;
            published.resume = std::max(published.resume, known);
        }
    }
    for (const auto& [number, until] : used_) {
        const auto before = timing_.find(number.first);
        const auto after = publisher.timing_.find(number.first);
        std::uint64_t longer = 0;
        if (before != timing_.end() && after != publisher.timing_.end()) {
            const std::uint64_t old_timeout = used_timeout(before->second);
            const std::uint64_t new_timeout = used_timeout(after->second);
            // With period 30 and the tolerance raised from 10 to 40, the timeout grows from 50 to
            // 110, so each use is kept 60 s longer. A shorter timeout takes nothing away, and a
            // port missing from either configuration keeps its times as they are.
            longer = new_timeout > old_timeout ? new_timeout - old_timeout : 0;
        }
        publisher.used_[number] = until + longer;
    }
    publisher.unsure_until_ = unsure_until_;
    return publisher;
}

// Raises `resume` by the same reckoning as reconfigured(), for a timing that this publisher itself
// never held. It does nothing for a port it does not serve, for a tolerance that has not grown or
// for a period that differs.
void Publisher::ran_under(std::uint16_t port, const PortTiming& old, std::uint64_t now) {
    const auto timing = timing_.find(port);
    if (timing == timing_.end() || timing->second.tolerance <= old.tolerance ||
        timing->second.period != old.period || now < old.period + old.tolerance) {
        return;
    }
    // The oldest slot that still lived under the old timing: every use of its numbers is known.
    const std::uint64_t known = slot_start(old, now - old.period - old.tolerance) + old.period;
    Published& published = published_[port];
    published.resume = std::max(published.resume, known);
}

// Tops up the pool, so a call on a full one adds nothing. With two connections and index 0 already
// used, indexes 1 and 2 end up waiting and `next` is 3. The port must be known and `key` within
// its list.
std::vector<std::uint32_t> Publisher::fill(std::uint16_t port, std::uint64_t slot,
                                           std::size_t key) {
    const PortAuthenticators& of_port = authenticators_.at(port);
    const SeqMac& mac = of_port.keys[key].mac;
    SlotNumbers& numbers = slots_[{port, slot, key}];
    std::vector<std::uint32_t> added;
    while (numbers.waiting.size() < of_port.connections &&
           numbers.next < std::numeric_limits<std::uint32_t>::max()) {
        // `next` moves on even when the number is then skipped, so no index is tried twice. The
        // limit in the loop stops it before it wraps to 0; a slot that reaches it may have fewer
        // numbers waiting.
        const std::uint32_t index = numbers.next++;
        const std::uint32_t seq = mac.calc(slot, index);
        const NumberKey number{port, seq};
        const bool used = used_.contains(number);
        // Another key's or index's number of the same value (one in four billion) stays theirs.
        if (!origins_.try_emplace(number, NumberOrigin{key, slot, index, used}).second || used) {
            // A used number still gets its origin recorded, marked as used, so origin() can name
            // its key, but it does not join the pool.
            continue;
        }
        numbers.waiting.push_back(seq);
        added.push_back(seq);
    }
    return added;
}

std::vector<Number> Publisher::slot_numbers(std::uint16_t port, std::uint64_t slot,
                                            std::uint64_t now, bool only_new) {
    const PortAuthenticators& of_port = authenticators_.at(port);
    const std::uint64_t timeout = seconds_left(timing_.at(port), slot, now);
    std::vector<Number> numbers;
    for (std::size_t key = 0; key < of_port.keys.size(); ++key) {
        if (!of_port.keys[key].active(slot)) continue;
        // fill() runs whichever list is shown: it also creates the slot's entry that at() reads on
        // the next line.
        const std::vector<std::uint32_t> added = fill(port, slot, key);
        const auto& shown = only_new ? added : slots_.at({port, slot, key}).waiting;
        for (const std::uint32_t seq : shown) numbers.push_back({port, seq, timeout});
    }
    return numbers;
}

std::vector<Number> Publisher::live(std::uint16_t port, std::uint64_t now) {
    const PortTiming timing = timing_.at(port);
    Published& published = published_[port];
    const std::uint64_t current = slot_start(timing, now);
    std::vector<Number> live;
    // A slot k periods back stays valid for k × period fewer seconds than the current one.
    for (std::uint64_t slot = current; seconds_left(timing, slot, now) > 0; slot -= timing.period) {
        // Slots run from newest to oldest, so all the remaining ones are withheld too.
        if (slot < published.resume) break;
        const std::vector<Number> numbers = slot_numbers(port, slot, now, false);
        live.insert(live.end(), numbers.begin(), numbers.end());
        // `slot` is unsigned: one more step back would wrap to a huge value.
        if (slot < timing.period) break;  // no slot before the epoch
    }
    // due() will now skip this slot, whose numbers are in the result. A withheld slot is not
    // recorded, as nothing of it was given out.
    if (current >= published.resume) published.newest = std::max(published.newest, current);
    return live;
}

std::vector<Number> Publisher::due(std::uint64_t now) {
    forget_before(now);
    std::vector<Number> due;
    for (const auto& [port, of_port] : authenticators_) {
        const std::uint64_t slot = slot_start(timing_.at(port), now);
        Published& published = published_[port];
        // With period 30, the first call between 90 and 119 returns slot 90 and later ones
        // nothing. Slots missed between two calls are not made up for.
        if (slot <= published.newest || slot < published.resume) continue;
        published.newest = slot;
        const std::vector<Number> numbers = slot_numbers(port, slot, now, true);
        due.insert(due.end(), numbers.begin(), numbers.end());
    }
    return due;
}

Refill Publisher::admitted(std::uint16_t port, std::uint32_t seq, std::uint64_t now) {
    const auto timing = timing_.find(port);
    if (timing == timing_.end()) return {};  // a port that a reload has removed meanwhile
    const NumberKey number{port, seq};
    // The use is recorded before anything else, even for a number of unknown origin, and before
    // fill() could offer it again. The maximum keeps a repeated report from shortening the time.
    std::uint64_t& until = used_[number];
    until = std::max(until, now + used_timeout(timing->second));
    const auto origin = origins_.find(number);
    // A number already marked as used has had its replacement, so a second report must not bring
    // in another.
    if (origin == origins_.end() || origin->second.used) return {};
    origin->second.used = true;
    const NumberOrigin& from = origin->second;
    // at() finds the slot because origins are entered with their slot and forget_before() drops
    // them with it.
    std::vector<std::uint32_t>& waiting = slots_.at({port, from.slot, from.key}).waiting;
    // This makes the room that fill() needs below: of waiting indexes 0 and 1, using 0 leaves 1,
    // and index 2 comes in.
    std::erase(waiting, seq);
    const std::uint64_t left = seconds_left(timing->second, from.slot, now);
    if (left == 0) return {};
    Refill refill;
    refill.remove.push_back({port, seq, 1});
    for (const std::uint32_t added : fill(port, from.slot, from.key)) {
        // The replacement gets the slot's remaining time, not a fresh period, so it ends with its
        // siblings.
        refill.add.push_back({port, added, left});
    }
    return refill;
}

void Publisher::remember_used(const std::vector<Number>& used, std::uint64_t now) {
    for (const Number& number : used) {
        const NumberKey key{number.port, number.seq};
        std::uint64_t& until = used_[key];
        // `timeout` is the time left, as used() returns it, not a full used timeout; a later end
        // already known stays.
        until = std::max(until, now + number.timeout);
        const auto origin = origins_.find(key);
        if (origin == origins_.end() || origin->second.used) continue;
        // Used without the daemon seeing it: it waits no more, and the next fill replaces it.
        origin->second.used = true;
        const NumberOrigin& from = origin->second;
        if (const auto slot = slots_.find({key.first, from.slot, from.key}); slot != slots_.end()) {
            std::erase(slot->second.waiting, key.second);
        }
    }
}

std::vector<Number> Publisher::used(std::uint64_t now) const {
    std::vector<Number> used;
    for (const auto& [number, until] : used_) {
        // Entries that ran out stay in the map until the next due(); skipping them also keeps the
        // subtraction from wrapping.
        if (until > now) used.push_back({number.first, number.second, until - now});
    }
    return used;
}

std::optional<NumberOrigin> Publisher::origin(std::uint16_t port, std::uint32_t seq) const {
    const auto origin = origins_.find({port, seq});
    if (origin == origins_.end()) return std::nullopt;
    return origin->second;
}

std::uint64_t Publisher::hold_back() {
    std::uint64_t latest = 0;
    for (auto& [port, published] : published_) {
        // With newest 90 and period 30, publishing resumes at 120. at() holds because `published_`
        // gets entries only for ports in `timing_`. Without entries the result is 0.
        const std::uint64_t next_slot = published.newest + timing_.at(port).period;
        published.resume = std::max(published.resume, next_slot);
        latest = std::max(latest, published.resume);
    }
    return latest;
}

std::uint64_t Publisher::withhold_current(std::uint64_t now) {
    std::uint64_t latest = 0;
    // Goes through `timing_`, not `published_`, so that ports that have published nothing yet are
    // withheld as well.
    for (const auto& [port, timing] : timing_) {
        const std::uint64_t slot = slot_start(timing, now);
        Published& published = published_[port];
        published.newest = std::max(published.newest, slot);
        // At 100 with period 30, resume becomes 120. live() stops there, so earlier slots still
        // within their tolerance are withheld too.
        published.resume = std::max(published.resume, slot + timing.period);
        latest = std::max(latest, published.resume);
    }
    return latest;
}

void Publisher::admissions_lost(std::uint64_t now) {
    std::uint64_t longest = 0;
    // One time serves all ports, so the longest used timeout counts: with 50 and 90, certainty
    // returns 90 s after `now`.
    for (const auto& [port, timing] : timing_) longest = std::max(longest, used_timeout(timing));
    unsure_until_ = std::max(unsure_until_, now + longest);
}

void Publisher::forget_before(std::uint64_t now) {
    std::erase_if(used_, [&](const auto& entry) { return entry.second <= now; });
    bool forgot = false;
    // Slots go before origins, since the second pass keeps an origin only if its slot is still
    // there.
    std::erase_if(slots_, [&](const auto& entry) {
        const auto& [port, slot, key] = entry.first;
        const auto timing = timing_.find(port);
        const bool over = timing == timing_.end() || seconds_left(timing->second, slot, now) == 0;
        forgot = forgot || over;
        return over;
    });
    // Origins leave only with their slot, so the scan of them is spared when no slot went.
    if (!forgot) return;
    std::erase_if(origins_, [&](const auto& entry) {
        return !slots_.contains({entry.first.first, entry.second.slot, entry.second.key});
    });
}

}  // namespace halvoran
