// Which sequence numbers open each port, and when. Every key of a port has `connections` unused
// numbers in each live slot (from the slot's start until its tolerance has passed); a number
// that the kernel admits is replaced at once by the key's next number of its slot, so that a slot
// has no limit on connections while no more than `connections` of a key's numbers wait in it. The
// publisher remembers every number it saw used, so that a table made anew refuses them again and
// publishes the rest, and it never publishes a number twice.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "common/mac.h"
#include "daemon/config/config.h"
#include "daemon/nftables/wanted_table.h"

namespace halvoran {

// One key of a port, as the daemon publishes its numbers: its authenticator, and the dates within
// which a slot must start for the key to publish it.
struct PortKey {
    SeqMac mac;
    std::optional<std::uint64_t> not_before;  // Unix seconds
    std::optional<std::uint64_t> not_after;

    bool active(std::uint64_t slot_start) const {
        return (!not_before || slot_start >= *not_before) &&
               (!not_after || slot_start <= *not_after);
    }
};

// A protected port's keys in key order, and how many unused numbers each key has in a slot.
struct PortAuthenticators {
    std::vector<PortKey> keys;
    std::uint32_t connections = 1;
};
using Authenticators = std::map<std::uint16_t, PortAuthenticators>;

// Every port of `config` with its keys' authenticators.
Authenticators authenticators_for(const Config& config);

// How long a number of the slot that holds `now` must live: until the tolerance after the slot
// has passed.
std::uint64_t number_timeout(const PortTiming& timing, std::uint64_t now);

// The seconds a used number stays refused: P + 2T, a tolerance longer than any number lives.
std::uint64_t used_timeout(const PortTiming& timing);

// Where a number that the daemon published comes from.
struct NumberOrigin {
    std::size_t key;      // position in the port's key list, from 0
    std::uint64_t slot;   // the slot's start, Unix seconds
    std::uint32_t index;  // which of the key's numbers of the slot, from 0
    bool used = false;    // the kernel admitted it
    bool operator==(const NumberOrigin&) const = default;
};

// What an admission changes in the set of valid numbers: the key's next number of the slot comes
// in, the used one goes, so that the key has `connections` numbers waiting there again.
struct Refill {
    std::vector<Number> add;
    std::vector<Number> remove;
};

// What the daemon has published for a port, in wall-clock seconds. A slot's first numbers are
// published once: the main loop publishes only slots newer than the newest, and after the wall
// clock stepped back or used numbers were lost, no slot that starts before `resume`.
struct Published {
    std::uint64_t newest = 0;  // start of the newest slot published
    std::uint64_t resume = 0;  // no slot that starts earlier is published
    bool operator==(const Published&) const = default;
};

class Publisher {
  public:
    Publisher() = default;
    Publisher(const Config& config, Authenticators authenticators);

    // The same knowledge under another configuration, for a reload at `now`: the used numbers
    // stay, each port's for as long as the longer of its old and new used timeouts asks, so that
    // no configuration the daemon applied can accept them again; a slot that ran out under the
    // old configuration is not published again under a longer tolerance, as the uses of its
    // numbers may be forgotten; and what each port published stays recorded, so that no slot is
    // published twice after the clock stepped back.
    Publisher reconfigured(const Config& next, Authenticators authenticators,
                           std::uint64_t now) const;

    const Authenticators& authenticators() const { return authenticators_; }
    const std::map<std::uint16_t, PortTiming>& timings() const { return timing_; }

    // The port was protected with `old` timing until `now`: a slot that had run out under it is
    // not published again, as the uses of its numbers may be forgotten.
    void ran_under(std::uint16_t port, const PortTiming& old, std::uint64_t now);
    PortTiming timing(std::uint16_t port) const { return timing_.at(port); }

    // Every number of `port` that opens it at `now`, each with the seconds it has left: in each
    // live slot that is not withheld, the first `connections` numbers of each active key that
    // were not used. They count as published.
    std::vector<Number> live(std::uint16_t port, std::uint64_t now);

    // For each port whose current slot is newer than the newest it has published (and not
    // before its resume time), the slot's numbers; the main loop publishes them once a second.
    std::vector<Number> due(std::uint64_t now);

    // The kernel admitted `seq` at `port` at `now`: it is used, and its key's next number of the
    // slot replaces it while the slot lives. Nothing to change for a number of no live slot.
    Refill admitted(std::uint16_t port, std::uint32_t seq, std::uint64_t now);

    // Used numbers that the daemon learns otherwise: from a table that stands, from its state
    // file. Each with the seconds it has left at `now`.
    void remember_used(const std::vector<Number>& used, std::uint64_t now);
    // Every used number known, with the seconds it has left at `now`.
    std::vector<Number> used(std::uint64_t now) const;
    // How many used numbers are known, those that ran out lately among them.
    std::size_t used_count() const { return used_.size(); }

    // Where a number of `port` that is published or was used comes from, while its slot lives.
    std::optional<NumberOrigin> origin(std::uint16_t port, std::uint32_t seq) const;

    // Keeps every port from publishing again what it has published. Returns the latest time at
    // which a port publishes again.
    std::uint64_t hold_back();
    // Keeps every port from publishing its current slot at `now`, any number of which may have
    // been used unseen (the daemon was not running). Returns when the last port publishes again.
    std::uint64_t withhold_current(std::uint64_t now);
    // Admissions may have gone unseen at `now` (the log overflowed): until every number live
    // then has run out, the daemon cannot tell all used numbers.
    void admissions_lost(std::uint64_t now);
    // Whether every number used that may still be live is known.
    bool knows_every_use(std::uint64_t now) const { return now >= unsure_until_; }

    // What each port published: kept in the state of a reload, shown in tests.
    const std::map<std::uint16_t, Published>& published() const { return published_; }

  private:
    using NumberKey = std::pair<std::uint16_t, std::uint32_t>;              // port, number
    using SlotKey = std::tuple<std::uint16_t, std::uint64_t, std::size_t>;  // port, slot, key

    // A key's numbers of one slot: the next index to try and the numbers waiting, unused.
    struct SlotNumbers {
        std::uint32_t next = 0;
        std::vector<std::uint32_t> waiting;
    };

    // Fills the key's waiting numbers of the slot up to `connections`, each index once, skipping
    // used numbers; returns those added.
    std::vector<std::uint32_t> fill(std::uint16_t port, std::uint64_t slot, std::size_t key);
    std::vector<Number> slot_numbers(std::uint16_t port, std::uint64_t slot, std::uint64_t now,
                                     bool only_new);
    // Forgets the slots that no longer live at `now`, and used numbers that ran out.
    void forget_before(std::uint64_t now);

    Authenticators authenticators_;
    std::map<std::uint16_t, PortTiming> timing_;
    std::map<std::uint16_t, Published> published_;
    std::map<SlotKey, SlotNumbers> slots_;
    std::map<NumberKey, NumberOrigin> origins_;
    std::map<NumberKey, std::uint64_t> used_;  // until when, Unix seconds
    std::uint64_t unsure_until_ = 0;
};

}  // namespace halvoran
