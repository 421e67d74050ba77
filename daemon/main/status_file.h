// What only the daemon knows, for --status, which runs as another process and sees only the
// kernel's table: when the daemon started, whether its table has an owner, how it made each port
// it protects, and what its audit records counted per port and key since then, across reloads
// and restores.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "daemon/audit/knock_counts.h"
#include "daemon/core/error.h"
#include "daemon/core/policy.h"
#include "daemon/main/apply.h"

namespace halvoran {

// How the daemon made a port's chain: a knock is required to get in, or nothing gets in (a port
// left closed).
enum class PortForm { Required, Closed };
// "required" or "closed", as --status shows it.
std::string_view form_text(PortForm form);

// A port's guessing budget and the lowest port that shares it, whose name the budget's sets bear.
struct PortBudget {
    GuessLimit limit;
    std::uint16_t sets;
    bool operator==(const PortBudget&) const = default;
};

// A protected port as the daemon made it, with the digest of its chain as the daemon read it
// back after its own last transaction (chain_digest()): a chain in the kernel with another
// digest is not what the daemon made.
struct MadePort {
    PortForm form = PortForm::Required;
    Policy policy = Policy::Drop;
    bool forward = false;
    std::vector<std::string> exempt{};   // "loopback", "10.0.0.0/8", "2001:db8::1", ...
    std::optional<PortBudget> budget{};  // none: no guess limit
    std::string chain{};
    bool operator==(const MadePort&) const = default;
};

struct DaemonStatus {
    std::uint64_t started = 0;  // Unix seconds
    bool owned = false;         // its table has an owner: no other process may change it
    std::map<std::uint16_t, MadePort> ports{};  // every port it protects, open or closed
    Knocks knocks{};                            // the audited ports
    bool operator==(const DaemonStatus&) const = default;
};

// Each port as `protection` made it. It changes only with the daemon's own transactions, and
// costs a walk over each port's chain: the daemon asks again only after one.
std::map<std::uint16_t, MadePort> made_ports(const Protection& protection);

// The status of a daemon that started at `started`, protects as `protection` says and counted
// `knocks`.
DaemonStatus daemon_status(const Protection& protection, std::uint64_t started, Knocks knocks);

// A budget as the file holds it: {"guesses": 30, "block": 900, "trust": 86400, "budget_port":
// 22}.
nlohmann::json budget_json(const PortBudget& budget);

// A port's counts as the file holds them: {"audit": "all", "keys": [{"name": "alice",
// "fingerprint": "1a2b3c4d", "admitted": 3, "refused": 1, "last_admitted": 1797411665}, ...],
// "no_key": {"admitted": 0, "refused": 4, "last_admitted": null}}; "refused" is null where
// refused SYNs are not recorded, "last_admitted" before the first admission.
nlohmann::json port_knocks_json(const PortKnocks& knocks);

// The status as the file holds it, a JSON document, and back; reading fails with a reason when
// the text is not such a document.
std::string status_text(const DaemonStatus& status);
Expected<DaemonStatus, std::string> read_status_text(std::string_view text);

// The daemon's file, "net-{inode}.status" beside the lock of the instance guard (whose folder
// only root may write), readable by root only.
class StatusFile {
  public:
    // The file of this network namespace; one that a daemon before this one left is removed, as
    // it tells of a run that is over.
    static Result<StatusFile> open();

    StatusFile(StatusFile&& other) noexcept;
    StatusFile& operator=(StatusFile&&) = delete;
    // Removes the file: nobody counts any more.
    ~StatusFile();

    // Replaces the file with `status` when it differs from what was written last; called once a
    // second. A failure is logged once, until a write succeeds again.
    void update(const DaemonStatus& status);

  private:
    explicit StatusFile(std::string path) : path_(std::move(path)) {}

    std::string path_;  // empty once moved from
    std::optional<DaemonStatus> written_;
    bool failing_ = false;
};

// The status of the daemon that protects this network namespace now; the reason when there is
// none to read.
Expected<DaemonStatus, std::string> read_status_file();

}  // namespace halvoran
