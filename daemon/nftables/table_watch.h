// Notices when another process changes the daemon's table, and what it changed, from the
// notifications that the kernel sends for every committed nftables transaction. Reading them
// costs one system call while nobody touches the ruleset.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/core/error.h"
#include "daemon/nftables/context.h"
#include "daemon/nftables/snapshot.h"
#include "daemon/nftables/wanted_table.h"

struct mnl_socket;
struct nlmsghdr;

namespace halvoran {

// What other processes did to the table since the last look.
struct ForeignChanges {
    std::vector<std::string> by;  // "nft (pid 4604)", one per transaction
    bool lost = false;            // notifications were lost: anything may have changed
    bool table_deleted = false;
    std::set<ObjectKey> objects;  // objects made, changed or deleted; elements of maps and
                                  // source sets count as changes of their set
    // Elements of the sequence sets that they added or deleted.
    std::vector<Number> valid_added;
    std::vector<Number> valid_deleted;
    std::vector<Number> used_added;
    std::vector<Number> used_deleted;
    bool used_set_deleted = false;  // the set of used numbers was deleted

    bool empty() const { return by.empty() && !lost; }
    void merge(ForeignChanges other);
};

class TableWatch {
  public:
    // Subscribes to the kernel's nftables notifications in this network namespace.
    static Result<TableWatch> open();

    // Learns which transactions are the daemon's own: those that `nft`, the daemon's one
    // channel, commits. It commits one on a table of another name and notes the netlink port
    // that the kernel names in its notifications. A process ID cannot tell: the kernel gives the
    // one of the initial PID namespace, which a daemon in a container does not know.
    Result<> recognise(NftChannel& nft);

    TableWatch(TableWatch&&) noexcept;
    TableWatch& operator=(TableWatch&&) noexcept;
    ~TableWatch();

    // Reads every notification that has arrived and adds what other processes' transactions
    // did to the table to `changes`.
    void read(ForeignChanges& changes);

    // Readable when notifications are queued, for a caller that waits with poll.
    int fd() const;

  private:
    struct Close {
        void operator()(mnl_socket* socket) const;
    };
    explicit TableWatch(std::unique_ptr<mnl_socket, Close> socket);
    void read_message(const ::nlmsghdr& message, ForeignChanges& changes);

    std::unique_ptr<mnl_socket, Close> socket_;
    // The netlink port of the daemon's channel, once recognise() has seen it.
    std::optional<std::uint32_t> own_port_;
    bool probed_ = false;  // the transaction being read touched the probe's table
    // What the transaction being read did to the table; whose it is, its last message says.
    ForeignChanges pending_;
    bool touched_ = false;
};

}  // namespace halvoran
