// A knock: a number of the current slot, claimed in the user's memory of used slots so that no
// number goes out twice nor before the server can have published it, and the connection that
// the number opens.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "client/knock_failure.h"
#include "client/options.h"
#include "client/output.h"
#include "client/resolve.h"
#include "client/slot_memory.h"
#include "common/expected.h"
#include "common/fd.h"
#include "common/mac.h"

namespace halvoran::knock {

// How often a knock that waits on another knock's SYN-ACK looks into the memory again: well
// within replacement_ms, which follows the SYN-ACK anyway.
inline constexpr std::uint64_t ack_poll_ms = 5;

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

// Knocks at each address in the resolver's order with the number that the memory gives (see
// SlotMemory::claim): never before the server can have published it, waiting up to ack_wait_ms
// for the SYN-ACK of another knock that it depends on. A number that the port refuses gives way
// to the slot's next at once, up to options.connections numbers; one that it leaves unanswered
// ends the knock, which would otherwise spend a timeout on each number. Only where the port
// opened to an earlier number of the slot, so that the key is right, does a failure mean that
// the server publishes no more numbers of the slot: the memory then keeps the slot spent, and
// the knock waits for the next slot (unless options.wait is false), saying why once. Holds
// CAP_NET_ADMIN permitted only, and effective while it sets a number. When `stop` (-1: none)
// becomes readable, waits end, and the knock with them.
Expected<Knocked, KnockFailure> knock(const Options& options, const SeqMac& mac,
                                      const std::vector<Address>& addresses,
                                      const std::string& identity, const KnockLines& lines,
                                      int stop);

// Why a knock waits for the next slot, `seconds` away, or with `waits` false fails.
std::string spent_slot_message(const Options& options, std::uint64_t seconds, bool waits);

// The line for a claim in a memory that cannot be used, `why` naming the path in question.
std::string unusable_memory_message(const std::string& why);

// What to say when the kernel refuses the number for want of CAP_NET_ADMIN: how to grant it.
std::string needs_net_admin_message();

}  // namespace halvoran::knock
