// What tests of the knocking client share: a moment in a slot to knock in, key files, memories
// of used slots, a port guarded the way the daemon guards it, and the capabilities a process
// holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/daemon.h"

namespace halvoran::testing {

// Returns once the current slot is under way (a slot's numbers are published just after its
// first whole second) and has `needed` milliseconds left.
void wait_for_quiet_moment(std::uint64_t period, std::uint64_t needed = 1500);

// A key file of mode 0600 holding `key` and a line end, in `dir`.
std::string write_key_file(const TempDir& dir, const std::string& name, const std::string& key);

// A new folder of mode 0700 in `dir` for a client's memory of used slots (its
// XDG_RUNTIME_DIR), owned by `user`.
std::string new_memory(const TempDir& dir, const std::string& name, uid_t user = 0);

// Lets SYNs to `port` in, as the daemon's port chain does, each of `numbers` once, and rejects
// every other SYN with a reset: a table `inet knock_guard` in the test's namespace.
void guard_port(std::uint16_t port, const std::vector<std::uint32_t>& numbers);

// The capability sets of each thread of `pid` ("CapPrm" and the others, in hexadecimal).
std::vector<std::map<std::string, std::string>> thread_capabilities(pid_t pid);

}  // namespace halvoran::testing
