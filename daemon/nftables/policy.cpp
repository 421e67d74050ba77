/*
 * Gives a policy its display word; anything but Reject reads "drop".
 */
#include "daemon/nftables/policy.h"

namespace halvoran {

std::string_view policy_text(Policy policy) { return policy == Policy::Reject ? "reject" : "drop"; }

}  // namespace halvoran
