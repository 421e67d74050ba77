// A knock: the slot whose number it carries, claimed in the user's memory of used slots so that
// no number goes out twice, and the connection that the number opens.
#pragma once

#include <chrono>
#include <cstdint>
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

// When to knock, and with which slot's number.
struct KnockTime {
    std::uint64_t at;  // a time in the slot whose number the knock carries
    bool later;        // `at` starts a later slot, which the knock waits for

    bool operator==(const KnockTime&) const = default;
};

// The time to knock at, with its slot claimed in `memory`: `now`, or the start of a later slot
// when this one's number was used already. Says why it waits, and once why the memory cannot
// be used; the error is what to say when it may not wait (--no-wait).
Expected<KnockTime, std::string> claim_slot(const Options& options, const SlotMemory& memory,
                                            const std::string& identity, std::uint64_t now,
                                            const Say& say);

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

// Knocks at each address in the resolver's order, all with the number of the claimed slot, and
// gives up every capability once the numbers are set. The error is the line that explains the
// failure, or empty when the failed addresses said it all.
Expected<Knocked, std::string> knock(const Options& options, const SeqMac& mac,
                                     const std::vector<Address>& addresses,
                                     const std::string& identity, const KnockLines& lines);

// What to say when the kernel refuses the number for want of CAP_NET_ADMIN: how to grant it.
std::string needs_net_admin_message();

}  // namespace halvoran::knock
