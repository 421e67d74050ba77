// A knock: the slot whose number it carries, claimed in the user's memory of used slots so that
// no number goes out twice, and the connection that the number opens.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/options.h"
#include "client/output.h"
#include "client/resolve.h"
#include "client/slot_memory.h"
#include "common/expected.h"
#include "common/fd.h"
#include "common/mac.h"

namespace halvoran::knock {

// When to knock, and with which of a slot's numbers.
struct KnockTime {
    std::uint64_t at;          // a time in the slot whose number the knock carries
    std::uint32_t connection;  // which of the slot's numbers: 0 to `connections` - 1
    bool later;                // `at` starts a later slot, which the knock waits for

    bool operator==(const KnockTime&) const = default;
};

// The time to knock at, with its number claimed in `memory`: the lowest connection of the slot
// at `now` that was not sent yet, or else the lowest of a later slot, which starts at the time
// given. Says why it waits, and once why the memory cannot be used; the error is what to say
// when it may not wait (--no-wait).
Expected<KnockTime, std::string> claim_number(const Options& options, const SlotMemory& memory,
                                              const std::string& identity, std::uint64_t now,
                                              const Say& say);

// After a knock that the port refused or left unanswered: the next connection of its slot not
// sent yet, claimed, to knock with at once; none when the slot has no number left.
std::optional<KnockTime> claim_retry(const Options& options, const SlotMemory& memory,
                                     const std::string& identity, const KnockTime& failed,
                                     std::uint64_t now);

// What a knock says as it goes: `notice` why it waits or cannot remember, `failed` each
// address that did not connect.
struct KnockLines {
    Say notice;
    Say failed;
};

// A knock's connection, and what the check of the port's protection needs of it.
struct Knocked {
    Fd connection;
    Address address;
    std::chrono::steady_clock::duration handshake;
};

// How a knock holds CAP_NET_ADMIN, which it needs to set each number.
enum class Privilege {
    // Every capability goes once the numbers of the first try are set, before anything waits
    // or connects: for a knock that never tries another number (one connection per slot).
    drop_when_set,
    // CAP_NET_ADMIN stays permitted, and is effective only while a number is set: for a knock
    // that may try the next number, or a process that knocks again.
    raise_when_needed,
};

// Knocks at each address in the resolver's order, with the claimed number, and while the port
// refuses it or leaves it unanswered, with the next number of the slot, as long as one is
// left. The error is the line that explains the failure, or empty when the failed addresses
// said it all. When `stop` (-1: none) becomes readable, waits end, and the knock with them.
Expected<Knocked, std::string> knock(const Options& options, const SeqMac& mac,
                                     const std::vector<Address>& addresses,
                                     const std::string& identity, const KnockLines& lines,
                                     Privilege privilege, int stop);

// What to say when the kernel refuses the number for want of CAP_NET_ADMIN: how to grant it.
std::string needs_net_admin_message();

}  // namespace halvoran::knock
