// The socket on which the forwarder takes local connections: TCP on an address and port, or a
// Unix socket that only its owner may connect to.
#pragma once

#include <string>

#include "client/options.h"
#include "common/expected.h"
#include "common/fd.h"

namespace halvoran::knock {

class LocalListener {
  public:
    // Listens at `where`. A Unix socket gets mode 0600; a path that exists already is an error
    // (the socket of a forwarder that was killed stays behind, and is removed by hand).
    static Expected<LocalListener, std::string> open(const ListenAddress& where);
    // Closes the socket, and removes a Unix socket's path.
    ~LocalListener();
    LocalListener(LocalListener&& other) noexcept;
    LocalListener& operator=(LocalListener&&) = delete;

    int get() const { return socket_.get(); }
    // "127.0.0.1 port 8022", or the Unix socket's path.
    const std::string& name() const { return name_; }

  private:
    LocalListener(Fd socket, std::string path, std::string name);

    Fd socket_;
    std::string path_;  // the Unix socket's, to remove
    std::string name_;
};

}  // namespace halvoran::knock
