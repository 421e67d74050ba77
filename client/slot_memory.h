// The file in which the knocking client keeps its used slots, per user:
// BASE/halvoran-knock/used-slots, where BASE is $XDG_RUNTIME_DIR, or else ~/.cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

    // What `wanted`'s slot gives a knock at `now_ms` (see choose() in used_slots.h), claimed
    // when it is a number. A memory that cannot be used gives `wanted`'s index at once, and when
    // `unusable` is given, it receives why, with the path in question. Slots that ended by
    // `now_ms` are forgotten meanwhile. Processes and threads that claim at the same time get
    // different numbers.
    Claim claim(const SlotNumber& wanted, std::uint32_t connections, std::uint64_t now_ms,
                bool patient, std::string* unusable = nullptr) const;
    // How the claimed `number` went: its SYN cannot have reached the server (it is given again);
    // it got its SYN-ACK at `at_ms`; the port did not open to it. And after a number that should
    // have opened the port did not: the server publishes no more of the slot's numbers.
    void release(const SlotNumber& number, std::uint64_t now_ms) const;
    void acknowledge(const SlotNumber& number, std::uint64_t at_ms) const;
    void settle(const SlotNumber& number, std::uint64_t now_ms) const;
    void spend(const SlotNumber& number, std::uint64_t now_ms) const;

  private:
    // BASE/halvoran-knock.
    std::string folder_path() const;
    // The memory's folder, locked against other clients until the descriptor closes, or why
    // the memory cannot be used.
    Expected<Fd, std::string> locked_folder() const;
    using Change = std::vector<UsedSlot> (*)(std::vector<UsedSlot>, const SlotNumber&,
                                             std::uint64_t);
    // Changes the memory as `how` says, where it can; a memory that cannot be used stays so.
    void change(const SlotNumber& number, std::uint64_t now_ms, Change how) const;

    std::string base_;
};

}  // namespace halvoran::knock
