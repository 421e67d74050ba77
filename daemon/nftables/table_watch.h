// Notices when another process changes the daemon's table, from the notifications that the
// kernel sends for every committed nftables transaction. Reading them costs one system call
// while nobody touches the ruleset.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/fd.h"
#include "daemon/error.h"

struct nlmsghdr;

namespace halvoran {

struct ForeignChanges {
    std::vector<std::string> by;  // "nft (pid 4604)", one per transaction
    bool lost = false;            // notifications were lost: anything may have changed
};

class TableWatch {
  public:
    // Subscribes to the kernel's nftables notifications in this network namespace.
    static Result<TableWatch> open();

    // Reads every notification that has arrived. True when another process has committed a
    // transaction that touched table inet halvoran since the last call, or when notifications
    // were lost; `changes` then says by whom.
    bool foreign_changes(ForeignChanges& changes);

  private:
    explicit TableWatch(Fd fd) : fd_(std::move(fd)) {}
    void read_message(const ::nlmsghdr& message, ForeignChanges& changes);

    Fd fd_;
    pid_t self_ = 0;
    bool touched_ = false;  // the transaction being read touched the table
};

}  // namespace halvoran
