// The verdict for traffic to a protected port that is neither established nor authenticated.
#pragma once

#include <string_view>

namespace halvoran {

enum class Policy { Drop, Reject };

// The verdict statement as nft rule texts take it: "drop" or "reject".
std::string_view policy_text(Policy policy);

}  // namespace halvoran
