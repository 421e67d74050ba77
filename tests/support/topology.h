// Hosts for tests that cross a network: named network namespaces joined by veth pairs, made
// with ip(8) and deleted again with the object. Every command runs inside one of them, never
// in the namespace the test started in.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace halvoran::testing {

class Topology {
  public:
    Topology();
    ~Topology();
    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;

    // A new namespace `host` with its loopback up and IPv4 forwarding as `forwards` says.
    void add_host(const std::string& host, bool forwards = false);
    // A veth pair from `a` to `b`, with an address in CIDR form on each end.
    void link(const std::string& a, const std::string& a_address, const std::string& b,
              const std::string& b_address);
    // A default route on `host` through `gateway`.
    void route(const std::string& host, const std::string& gateway);

    // argv prefixed so that it runs inside `host`.
    std::vector<std::string> in(const std::string& host, std::vector<std::string> argv) const;
    // Runs argv inside `host`; throws when it fails.
    Output run_in(const std::string& host, std::vector<std::string> argv) const;
    // Loads an nft script into `host`'s ruleset; throws when nft refuses it.
    void nft(const std::string& host, const std::string& script) const;

  private:
    std::string name(const std::string& host) const;

    std::string prefix_;
    std::vector<std::string> hosts_;
    int links_ = 0;
};

}  // namespace halvoran::testing
