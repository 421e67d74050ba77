// The sequence number that opens a port: HMAC-SHA3-256 over the time slot, keyed by port and
// pre-shared key, shared bit for bit by the daemon and the knocking client.
#pragma once

#include <nettle/sha3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace halvoran {

// The authenticator of one (PSK, port, period). The keyed HMAC states are computed once, so a
// calc costs two Keccak permutations and never rebuilds the key.
class SeqMac {
  public:
    // period must be at least 1.
    SeqMac(std::string_view psk, std::uint16_t port, std::uint64_t period);

    // The sequence number of the slot that holds `time` (Unix seconds) for one of the slot's
    // connections: connection 0 MACs the slot's decimal digits, connection i > 0 the digits
    // followed by "." and i, so that a slot can open a port several times. Only reads the
    // object, so any number of threads may call it at once.
    std::uint32_t calc(std::uint64_t time, std::uint32_t connection = 0) const;

    std::uint64_t period() const { return period_; }

  private:
    // Plain values that need no freeing: nettle keeps no state outside them and has nothing to
    // initialise, which spares the client a costly start-up.
    sha3_256_ctx inner_;  // SHA3-256 after absorbing K0 ^ ipad
    sha3_256_ctx outer_;  // SHA3-256 after absorbing K0 ^ opad
    std::uint64_t period_;
};

// Whole seconds (milliseconds) since the Unix epoch on the wall clock, or why there are none:
// "Unable to calculate epoch time: " and the reason, for a clock that cannot be read or reads
// earlier than 1970. Nothing sane can be done with such a clock; the caller stops.
Expected<std::uint64_t, std::string> epoch_now_s();
Expected<std::uint64_t, std::string> epoch_now_ms();

}  // namespace halvoran
