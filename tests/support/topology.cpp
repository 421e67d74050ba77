/*
 * Builds small networks by running ip, sysctl and nft as child programs. Hosts are added first,
 * then linked, then given routes, since each step names what the one before made. Command failures
 * throw with the tool's error text, and the destructor deletes the namespaces that were created.
 */
#include "tests/support/topology.h"

#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>

namespace halvoran::testing {

// The pid keeps test processes that run side by side apart: in process 4242, host "gw" becomes
// "hv4242-gw".
Topology::Topology() : prefix_(fmt::format("hv{}-", getpid())) {}

Topology::~Topology() {
    for (const auto& host : hosts_) testing::run({"ip", "netns", "del", name(host)});
}

std::string Topology::name(const std::string& host) const { return prefix_ + host; }

std::vector<std::string> Topology::in(const std::string& host,
                                      std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name(host)});
    return argv;
}

Output Topology::run_in(const std::string& host, std::vector<std::string> argv) const {
    const auto command = in(host, std::move(argv));
    Output result = testing::run(command);
    if (result.status != 0) {
        std::string text;
        for (const auto& arg : command) text += arg + " ";
        throw std::runtime_error(text + "failed: " + result.err);
    }
    return result;
}

void Topology::nft(const std::string& host, const std::string& script) const {
    const auto result = testing::run(in(host, {"nft", "-f", "-"}), script);
    if (result.status != 0) throw std::runtime_error("nft in " + host + ": " + result.err);
}

void Topology::add_host(const std::string& host, bool forwards) {
    const auto made = testing::run({"ip", "netns", "add", name(host)});
    if (made.status != 0) throw std::runtime_error("ip netns add: " + made.err);
    // Recorded only after the namespace exists, so the destructor deletes nothing this object did
    // not make, yet still cleans up when a command below throws.
    hosts_.push_back(host);
    run_in(host, {"ip", "link", "set", "lo", "up"});
    run_in(host, {"sysctl", "-qw", fmt::format("net.ipv4.ip_forward={}", forwards ? 1 : 0)});
}

void Topology::link(const std::string& a, const std::string& a_address, const std::string& b,
                    const std::string& b_address) {
    // The counter makes device names unique within the object: the first link joins v0a and v0b,
    // the second v1a and v1b. The peer is created directly in the namespace of `b`.
    const std::string a_end = fmt::format("v{}a", links_), b_end = fmt::format("v{}b", links_);
    ++links_;
    run_in(a,
           {"ip", "link", "add", a_end, "type", "veth", "peer", "name", b_end, "netns", name(b)});
    run_in(a, {"ip", "addr", "add", a_address, "dev", a_end});
    run_in(b, {"ip", "addr", "add", b_address, "dev", b_end});
    run_in(a, {"ip", "link", "set", a_end, "up"});
    run_in(b, {"ip", "link", "set", b_end, "up"});
}

void Topology::route(const std::string& host, const std::string& gateway) {
    // The kernel refuses a gateway it cannot reach, so the link to it must be up with its address
    // first.
    run_in(host, {"ip", "route", "add", "default", "via", gateway});
}

}  // namespace halvoran::testing
