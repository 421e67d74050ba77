// The file in which the knocking client keeps its used slots, per user:
// BASE/halvoran-knock/used-slots, where BASE is $XDG_RUNTIME_DIR, or else ~/.cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "client/used_slots.h"
#include "common/expected.h"
#include "common/fd.h"

namespace halvoran::knock {

// A memory that cannot be used knows nothing and remembers nothing, and the client knocks as
// if it had none: no BASE, a folder that is not the user's own or that others may change, a
// symbolic link in its place, a file that cannot be written (no room, say). A file that is not
// what this code writes (corrupt, a link, another user's) is not read, and is replaced.
class SlotMemory {
  public:
    // The memory under BASE as the environment names it.
    static SlotMemory of_user();
    // The memory under `base`; an empty `base` is no memory at all.
    explicit SlotMemory(std::string base) : base_(std::move(base)) {}

    // Marks the number of the lowest connection of `wanted`'s slot, from `wanted`'s connection
    // up to `connections` - 1, that is not marked yet, and gives it; none when all are marked.
    // A memory that cannot be used gives `wanted` itself, and when `unusable` is given, it
    // receives why, with the path in question. Slots that ended by `now` are forgotten
    // meanwhile. Processes and threads that claim at the same time get different numbers.
    std::optional<SlotNumber> claim(const SlotNumber& wanted, std::uint32_t connections,
                                    std::uint64_t now, std::string* unusable = nullptr) const;
    // Forgets `number`, claimed for a knock whose SYN cannot have reached the server.
    void release(const SlotNumber& number) const;

  private:
    // BASE/halvoran-knock.
    std::string folder_path() const;
    // The memory's folder, locked against other clients until the descriptor closes, or why
    // the memory cannot be used.
    Expected<Fd, std::string> locked_folder() const;

    std::string base_;
};

}  // namespace halvoran::knock
