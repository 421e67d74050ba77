// What the client says when a port neither opened to its knock nor failed for a reason of its
// own: a refusal and a silence look the same whatever their cause.
#pragma once

#include <cstdint>
#include <string>

namespace halvoran::knock {

// One line with the likely causes, and the facts to weigh them: the local time of the knock
// (with its UTC offset, to compare with the server's clock), the seconds then left in the
// slot and the period the number was computed with.
std::string failed_knock_message(std::uint64_t knocked_at, std::uint64_t period);

}  // namespace halvoran::knock
