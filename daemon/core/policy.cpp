/*
 * Maps policy and audit values to fixed words; the views point at string literals, so they stay
 * valid for the life of the process.
 */
#include "daemon/core/policy.h"

namespace halvoran {

std::string_view policy_text(Policy policy) { return policy == Policy::Reject ? "reject" : "drop"; }

std::string_view audit_text(Audit audit) {
    switch (audit) {
        case Audit::None:
            return "none";
        case Audit::Admitted:
            return "admitted";
        case Audit::All:
            return "all";
    }
    // Reached only with a value outside the enumerators.
    return "none";
}

std::string_view policy_verdict(Policy policy) {
    return policy == Policy::Reject ? "reject with tcp reset" : "drop";
}

}  // namespace halvoran
