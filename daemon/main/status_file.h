// What only the daemon knows, for --status, which runs as another process and sees only the
// kernel's table: when the daemon started, whether its table has an owner, and what its audit
// records counted per port and key since then, across reloads and restores.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/expected.h"
#include "daemon/audit/knock_counts.h"
#include "daemon/core/error.h"

namespace halvoran {

struct DaemonStatus {
    std::uint64_t started = 0;  // Unix seconds
    bool owned = false;         // its table has an owner: no other process may change it
    Knocks knocks;              // the audited ports
    bool operator==(const DaemonStatus&) const = default;
};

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
    std::string written_;
    bool failing_ = false;
};

// The status of the daemon that protects this network namespace now; the reason when there is
// none to read.
Expected<DaemonStatus, std::string> read_status_file();

}  // namespace halvoran
