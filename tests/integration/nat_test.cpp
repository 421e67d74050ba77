// Knocking across hosts that translate addresses: namespaces joined by veth pairs, a client on
// one side, the daemon on a router or a server, a service behind it.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/mac.h"
#include "tests/support/daemon.h"
#include "tests/support/netns.h"
#include "tests/support/topology.h"

namespace halvoran {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::Process;
using testing::Topology;

constexpr const char* key = "a key for crossing routers";

// client 10.1.0.2 -- 10.1.0.1 middle 10.2.0.1 -- 10.2.0.2 server
class NatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Nothing of the test reaches the namespace it started in, even by mistake.
        HALVORAN_REQUIRE_NETNS();
        net.add_host("client");
        net.add_host("middle", true);
        net.add_host("server");
        net.link("client", "10.1.0.2/24", "middle", "10.1.0.1/24");
        net.link("middle", "10.2.0.1/24", "server", "10.2.0.2/24");
        net.route("client", "10.1.0.1");
        net.route("server", "10.2.0.1");
        key_file = dir.write("key", std::string(key) + "\n");
        chmod(key_file.c_str(), 0600);
    }

    // The daemon on `host`, protecting `port` with a reject policy.
    void protect(const std::string& host, std::uint16_t port, const std::string& extra = "") {
        const std::string config = dir.write(
            "config.yaml",
            fmt::format("ports:\n  {}:\n    psk: \"{}\"\n    reject: true\n{}", port, key, extra));
        daemon.emplace(config, net.in(host, {}));
        ASSERT_TRUE(daemon->wait_for("Setup done, starting main loop", 10s))
            << daemon->process().out();
    }

    void serve(const std::string& host, std::uint16_t port) {
        service.emplace(net.in(host, {"socat", fmt::format("TCP-LISTEN:{},fork,reuseaddr", port),
                                      "SYSTEM:echo served"}));
        const auto listening = [&] {
            return !testing::run(net.in(host, {"ss", "-Htln", fmt::format("sport = :{}", port)}))
                        .out.empty();
        };
        ASSERT_TRUE(testing::eventually(listening, 5s)) << "socat listens on " << port;
    }

    // Away from a slot's edges, where a client may be ahead of the published numbers, and with
    // time for a few knocks in the same slot.
    static void quiet_moment() { testing::wait_for_slot_phase(30, 500, 20000); }

    // A knock from the client, which remembers nothing of earlier knocks; its exit status.
    int knock(const std::string& address, std::uint16_t port, std::vector<std::string> args = {}) {
        const testing::TempDir memory;
        std::vector<std::string> argv = {"env",
                                         "XDG_RUNTIME_DIR=" + memory.path(),
                                         HALVORAN_KNOCK_BIN,
                                         "--check",
                                         "-t",
                                         "2",
                                         "-k",
                                         key_file};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {address, std::to_string(port)});
        return testing::run(net.in("client", argv)).status;
    }

    // A plain connection from `from` (the client by default), without a knock: whether the
    // service answered.
    bool plain_connect(const std::string& address, std::uint16_t port,
                       const std::string& from = "client") {
        const auto reply =
            testing::run(net.in(from, {"socat", "-T2", "-",
                                       fmt::format("TCP:{}:{},connect-timeout=2", address, port)}));
        return reply.status == 0 && reply.out == "served\n";
    }

    testing::TempDir dir;
    std::string key_file;
    Topology net;
    std::optional<Process> service;
    std::optional<Daemon> daemon;
};

// Masquerade changes the source, never the sequence number: the server's daemon sees the
// client's knock as it was sent.
TEST_F(NatTest, KnockThroughAMasqueradingRouter) {
    net.nft("middle",
            "table ip nat {\n chain post {\n  type nat hook postrouting priority srcnat;\n"
            "  ip daddr 10.2.0.0/24 masquerade\n }\n}\n");
    serve("server", 5000);
    protect("server", 5000);

    quiet_moment();
    EXPECT_FALSE(plain_connect("10.2.0.2", 5000));
    EXPECT_EQ(knock("10.2.0.2", 5000), 0);
    EXPECT_EQ(knock("10.2.0.2", 5000), 1) << "the same number a second time";
}

// A host that publishes a service behind it, as docker's -p 8080:80 does. Only its forward
// hook sees that traffic; the client knocks with the port it dials.
TEST_F(NatTest, ForwardedPortIsProtectedOnlyWithForward) {
    net.nft("middle",
            "table ip nat {\n chain pre {\n  type nat hook prerouting priority dstnat;\n"
            "  tcp dport 8080 dnat to 10.2.0.2:80\n }\n}\n");
    serve("server", 80);

    protect("middle", 8080);
    EXPECT_TRUE(plain_connect("10.1.0.1", 8080)) << "without forward, forwarded traffic passes";
    daemon.reset();

    protect("middle", 8080, "    forward: true\n");
    quiet_moment();
    EXPECT_FALSE(plain_connect("10.1.0.1", 8080));
    EXPECT_EQ(knock("10.1.0.1", 8080), 0);
    EXPECT_EQ(knock("10.1.0.1", 8080), 1) << "the same number a second time";
}

// A router that publishes the server's port 5000 as 8022: the server checks the port it sees,
// so the client keys with 5000 while it dials 8022.
TEST_F(NatTest, PortTranslatingRouterNeedsTheServersPortAsKeyPort) {
    net.nft("middle",
            "table ip nat {\n chain pre {\n  type nat hook prerouting priority dstnat;\n"
            "  tcp dport 8022 dnat to 10.2.0.2:5000\n }\n}\n");
    serve("server", 5000);
    protect("server", 5000);

    quiet_moment();
    EXPECT_FALSE(plain_connect("10.1.0.1", 8022));
    EXPECT_EQ(knock("10.1.0.1", 8022), 1) << "keyed with the port it dials";
    EXPECT_EQ(knock("10.1.0.1", 8022, {"-P", "5000"}), 0);
}

// Exempt sources reach the port without a knock and use no number up; everybody else still
// knocks. `loopback` is the server's own connections, to any of its addresses.
TEST_F(NatTest, ExemptSourcesNeedNoKnock) {
    serve("server", 5000);
    protect("server", 5000, "    exempt: [loopback, 10.1.0.0/24]\n");
    quiet_moment();
    EXPECT_TRUE(plain_connect("10.2.0.2", 5000)) << "the client's prefix is exempt";
    EXPECT_TRUE(plain_connect("10.2.0.2", 5000, "server")) << "the server's own connection";
    EXPECT_FALSE(plain_connect("10.2.0.2", 5000, "middle")) << "not exempt";
    daemon.reset();

    protect("server", 5000, "    exempt: [loopback]\n");
    quiet_moment();
    EXPECT_FALSE(plain_connect("10.2.0.2", 5000)) << "the client's prefix is no longer exempt";
    EXPECT_TRUE(plain_connect("127.0.0.1", 5000, "server"));
    EXPECT_EQ(knock("10.2.0.2", 5000), 0) << "the exempt connections used no number";
}

}  // namespace
}  // namespace halvoran
