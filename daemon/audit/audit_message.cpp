/*
 * Turns one logged SYN and its port's keys into an AuditRecord: a sentence for people and fields
 * for counting. audit_record() first settles the refusal from the logged rule and, where that rule
 * leaves it open, from the number's key and slot. That one result then selects the reason text,
 * the named key and the admitted flag, so the three agree. Keys are numbered from 1 and the number
 * indexes the port's labels, so the labels have to stay in key order. Nothing is kept between
 * calls.
 */
#include "daemon/audit/audit_message.h"

#include <fmt/format.h>

#include "common/fingerprint.h"
#include "common/local_time.h"
#include "daemon/core/printable.h"

namespace halvoran {
namespace {

// "key alice (776fe058)", and ", connection 3 of 8" when a slot has several numbers per key at
// once; ", connection 12" for one of the numbers that replaced used ones.
std::string key_text(const NumberMatch& match, const AuditedPort& port) {
    // Key 2 is keys[1]; at() throws std::out_of_range for a number that the list does not hold.
    const KeyLabel& key = port.keys.at(match.key - 1);
    std::string text = fmt::format("key {} ({})", printable(key.name), key.fingerprint);
    // Tested first, so that a replacement number shows even on a port with one connection: number
    // 2 with connections = 1 gives ", connection 2", while 1 of 1 adds nothing.
    if (match.connection > port.connections) {
        text += fmt::format(", connection {}", match.connection);
    } else if (port.connections > 1) {
        text += fmt::format(", connection {} of {}", match.connection, port.connections);
    }
    return text;
}

// "5 s" or "40 to 69 s".
std::string seconds_range(std::uint64_t low, std::uint64_t high) {
    // A slot period of 1 s makes both ends equal, and the range shrinks to one number.
    if (low == high) return fmt::format("{} s", low);
    return fmt::format("{} to {} s", low, high);
}

// Why a SYN with a number of one of the port's keys was refused although it was not used.
Refusal refused_number(const NumberMatch& match, const AuditedSyn& syn, const AuditedPort& port) {
    const KeyLabel& label = port.keys.at(match.key - 1);
    // Dates come before the clock: a number outside its key's dates is reported as such even when
    // its slot is also far from now. Both bounds are inclusive, so a slot that starts exactly at
    // not_after is still within them.
    if (label.not_before && match.slot_start < *label.not_before) return Refusal::NotYetValid;
    if (label.not_after && match.slot_start > *label.not_after) return Refusal::Expired;
    // The slot is current or past, and its period plus the tolerance has not run out. With
    // slot_start 990, period 30 and tolerance 5 the sum is 1025: at now = 1024 the number is
    // Unpublished, at 1025 it is Clock. Slots ahead are kept out by their offset, since their sum
    // would exceed now as well.
    if (match.slot_offset <= 0 &&
        match.slot_start + port.timing.period + port.timing.tolerance > syn.now) {
        return Refusal::Unpublished;
    }
    return Refusal::Clock;
}

// Expects the refusal that refused_number() gave for the same match: the subtractions below are
// unsigned and rely on the slot lying on the side of now that slot_offset tells.
std::string refused_number_text(Refusal refusal, const NumberMatch& match, const AuditedSyn& syn,
                                const AuditedPort& port) {
    const std::uint64_t period = port.timing.period;
    const KeyLabel& label = port.keys.at(match.key - 1);
    if (refusal == Refusal::NotYetValid || refusal == Refusal::Expired) {
        // dates_text() makes the same comparisons as refused_number(), so it has words for both of
        // these refusals; a change to one has to be made in the other.
        return fmt::format("a number of key {} ({}){}", printable(label.name), label.fingerprint,
                           dates_text(label, match.slot_start));
    }
    const std::string key = key_text(match, port);
    if (refusal == Refusal::Unpublished) {
        return fmt::format(
            "a current number of {} that the daemon had not published at that moment (as in the "
            "instant a slot begins, or while it withholds numbers after a clock step)",
            key);
    }
    // The client made the number at a whole second of the slot; the server read it at `now`.
    const std::uint64_t slot_seconds =
        static_cast<std::uint64_t>(match.slot_offset < 0 ? -match.slot_offset : match.slot_offset) *
        period;
    // With now 1000, period 30 and a slot from 1020 to 1049 the offset is 1: the slot is 30 s
    // ahead and the client's clock 20 to 49 s ahead.
    if (match.slot_offset > 0) {
        return fmt::format(
            "a number of {} for a slot {} s ahead of the server's clock: the client's clock is {} "
            "ahead",
            key, slot_seconds,
            seconds_range(match.slot_start - syn.now, match.slot_start + period - 1 - syn.now));
    }
    // With now 1000, period 30 and a slot from 930 to 959 the offset is -2: the slot is 60 s
    // behind, and the clock 1000 - 959 = 41 to 1000 - 930 = 70 s behind.
    return fmt::format(
        "a number of {} for a slot {} s behind the server's clock: the client's clock is {} "
        "behind",
        key, slot_seconds,
        seconds_range(syn.now - match.slot_start - period + 1, syn.now - match.slot_start));
}

// Where the index looked for a number that it did not find: "within an hour of now" once it
// has computed the whole hour, less while it is still computing; none before it has computed
// even the current slot.
std::optional<std::string> searched_text(const NumberLookup& lookup, std::uint64_t period) {
    if (!lookup.searched) return std::nullopt;
    if (*lookup.searched >= slots_within_an_hour(period)) return "within an hour of now";
    if (*lookup.searched == 0) return "in this slot";
    // The lookup counts slots, not seconds: 4 slots of 30 s give "within 120 s of now".
    return fmt::format("within {} s of now", *lookup.searched * period);
}

constexpr std::string_view not_looked_up =
    "a number that the daemon could not look up yet: it is still computing the keys' numbers";
constexpr std::string_view rest_of_the_hour =
    " (the daemon has not computed the rest of the hour "
    "yet)";

std::string unknown_number(const AuditedSyn& syn, const AuditedPort& port) {
    const auto searched = searched_text(syn.lookup, port.timing.period);
    // Past this return lookup.searched holds a value, which the next line dereferences.
    if (!searched) return std::string(not_looked_up);
    if (*syn.lookup.searched >= slots_within_an_hour(port.timing.period)) {
        return syn.rule == AuditRule::Admitted
                   ? "a number that none of the port's keys makes within an hour of now"
                   : "no key's number within an hour of now: a wrong key, a scan, or a clock "
                     "more than an hour off";
    }
    if (syn.rule == AuditRule::Admitted) {
        return fmt::format("a number that none of the port's keys makes {}{}", *searched,
                           rest_of_the_hour);
    }
    return fmt::format(
        "no key's number {}{}: a wrong key, a scan, or a clock off by more than "
        "that",
        *searched, rest_of_the_hour);
}

// Why the SYN was refused; none when it was admitted.
std::optional<Refusal> refusal_of(const AuditedSyn& syn, const AuditedPort& port) {
    const auto& match = syn.lookup.match;
    switch (syn.rule) {
        case AuditRule::Admitted:
            return std::nullopt;
        // The rule's word is enough here: the lookup may have no match, and reason() then leaves
        // out the key.
        case AuditRule::Used:
            return Refusal::Replay;
        case AuditRule::Outside:
            return Refusal::Outside;
        case AuditRule::Mapped:
            return Refusal::Mapped;
        // Blocked tells what happened to the source, not what was wrong with the number, so it is
        // explained by the number just as Refused is.
        case AuditRule::Refused:
        case AuditRule::Blocked:
            break;
    }
    // Without a match there is no slot or key to judge, so this has to come before
    // refused_number().
    if (!match) return Refusal::Unknown;
    return refused_number(*match, syn, port);
}

std::string reason(const AuditedSyn& syn, const AuditedPort& port, std::optional<Refusal> refusal) {
    const auto& match = syn.lookup.match;
    if (!refusal) {
        // An admitted number can lack a match too, as while the index is still computing; the text
        // then tells how far it searched.
        if (!match) return unknown_number(syn, port);
        return fmt::format("{}, {}", key_text(*match, port), slot_text(match->slot_offset));
    }
    switch (*refusal) {
        case Refusal::Replay:
            return fmt::format("a used number{}: a replay, or a second connection in one slot",
                               match ? " of " + key_text(*match, port) : "");
        case Refusal::Outside:
            return "a source outside the port's allow list";
        case Refusal::Mapped:
            return "an IPv4-mapped IPv6 source address, which cannot connect: Linux's TCP drops "
                   "its SYNs";
        case Refusal::Unknown:
            return unknown_number(syn, port);
        // Clock, Expired, NotYetValid and Unpublished come here. refusal_of() returns them only
        // when there is a match, which is what lets it be dereferenced.
        default:
            return refused_number_text(*refusal, *match, syn, port);
    }
}

// The key that the record names: the one whose number the SYN carried, unless the SYN was
// refused before its number counted.
std::optional<KeyId> named_key(const AuditedSyn& syn, const AuditedPort& port,
                               std::optional<Refusal> refusal) {
    // An empty refusal compares unequal to both values, so an admitted SYN with a match goes on to
    // its key.
    if (!syn.lookup.match || refusal == Refusal::Outside || refusal == Refusal::Mapped) {
        return std::nullopt;
    }
    const KeyLabel& key = port.keys.at(syn.lookup.match->key - 1);
    // The name is the label's own, not the printable() form of the text; KnockCounter compares it
    // and the fingerprint for equality.
    return KeyId{key.name, key.fingerprint};
}

}  // namespace

std::vector<KeyLabel> key_labels(const std::vector<Key>& keys) {
    std::vector<KeyLabel> labels;
    labels.reserve(keys.size());
    for (const Key& key : keys) {
        // The secret goes into the fingerprint alone.
        labels.push_back({key.name, key_fingerprint(key.secret), key.not_before, key.not_after});
    }
    return labels;
}

std::string dates_text(const KeyLabel& key, std::uint64_t slot_start) {
    if (key.not_before && slot_start < *key.not_before) {
        return ", which is not valid before " + local_time(*key.not_before);
    }
    if (key.not_after && slot_start > *key.not_after) {
        return ", which expired on " + local_time(*key.not_after);
    }
    return "";
}

std::string_view refusal_word(Refusal refusal) {
    switch (refusal) {
        case Refusal::Replay:
            return "replay";
        case Refusal::Clock:
            return "clock";
        case Refusal::Unknown:
            return "unknown";
        case Refusal::Outside:
            return "outside";
        case Refusal::Mapped:
            return "mapped";
        case Refusal::Expired:
            return "expired";
        case Refusal::NotYetValid:
            return "not-yet-valid";
        case Refusal::Unpublished:
            return "unpublished";
    }
    // Reached only by a value outside the enum; with no default label, a compiler can warn when a
    // new refusal lacks its word.
    return "unknown";
}

AuditRecord audit_record(const AuditedSyn& syn, const AuditedPort& port) {
    const std::optional<Refusal> refusal = refusal_of(syn, port);
    return {
        syn.port,
        printable(syn.source),
        syn.now,
        !refusal,
        named_key(syn, port, refusal),
        refusal,
        fmt::format("{} {} port {} to port {}: {}{}", refusal ? "Refused" : "Admitted",
                    printable(syn.source), syn.source_port, syn.port, reason(syn, port, refusal),
                    !refusal && syn.wrong_before > 0
                        ? fmt::format(", after {} wrong number{} from this source",
                                      syn.wrong_before, syn.wrong_before == 1 ? "" : "s")
                        : "")};
}

}  // namespace halvoran
