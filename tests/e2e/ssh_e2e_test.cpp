// The real use: ssh reaches an OpenSSH server on a protected port through halvoran-knock, as a
// relay and with the socket handed over.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/mac.h"
#include "tests/support/daemon.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace halvoran {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::Process;
using testing::run;

constexpr int port = 2222;

// Each test gets its own sshd and daemon on the same port, so a login can succeed only if both the
// knock and the SSH key are accepted.
class SshE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        HALVORAN_REQUIRE_NETNS();
        // A skip in SetUp also keeps the test body from running.
        if (!std::filesystem::exists("/usr/sbin/sshd")) GTEST_SKIP() << "needs openssh-server";
        // The client's memory of used slots, as ssh's ProxyCommand passes on the environment.
        setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);

        // host_key identifies the server, client_key logs in. A failed assertion leaves SetUp at
        // once, before any server starts.
        for (const char* name : {"host_key", "client_key"}) {
            ASSERT_EQ(
                run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.path() + "/" + name})
                    .status,
                0);
        }
        std::filesystem::copy_file(dir.path() + "/client_key.pub", dir.path() + "/authorized_keys");
        // The same key as the psk in config.yaml, plus a line end that must not count as part of
        // it for the knock to match.
        const std::string key = dir.write("knock.key", "ssh-port-key\n");
        chmod(key.c_str(), 0600);

        // StrictModes no keeps sshd from rejecting authorized_keys over the owner or mode of the
        // temporary folder. Root may log in, but not with a password, hence the key pair.
        const std::string sshd_config =
            dir.write("sshd_config", fmt::format("ListenAddress 127.0.0.1:{}\n"
                                                 "HostKey {}/host_key\n"
                                                 "AuthorizedKeysFile {}/authorized_keys\n"
                                                 "PermitRootLogin prohibit-password\n"
                                                 "StrictModes no\n"
                                                 "UsePAM no\n"
                                                 "PidFile none\n",
                                                 port, dir.path(), dir.path()));
        std::filesystem::create_directories("/run/sshd");  // its privilege separation folder
        // With -D sshd stays in the foreground, so this Process is the server itself and not a
        // parent that exits after forking.
        sshd.emplace(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", sshd_config});

        daemon.emplace(dir.write(
            "config.yaml",
            fmt::format("ports:\n  {}:\n    psk: \"ssh-port-key\"\n    reject: true\n", port)));
        ASSERT_TRUE(daemon->wait_for("Setup done, starting main loop", 10s))
            << daemon->process().out();
    }

    // The command line ignores the user's ssh configuration, never prompts, and records the new
    // host key in the temporary folder.
    std::vector<std::string> ssh(const std::string& proxy, std::vector<std::string> extra) {
        std::vector<std::string> argv = {"ssh",
                                         "-F",
                                         "/dev/null",
                                         "-i",
                                         dir.path() + "/client_key",
                                         "-o",
                                         "BatchMode=yes",
                                         "-o",
                                         "StrictHostKeyChecking=no",
                                         "-o",
                                         "UserKnownHostsFile=" + dir.path() + "/known_hosts",
                                         "-o",
                                         "ConnectTimeout=10",
                                         "-o",
                                         "ProxyCommand=" + proxy,
                                         "-p",
                                         std::to_string(port)};
        // Options must precede the destination: ssh takes what follows it as the remote command.
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {"root@127.0.0.1", "echo", "hello from sshd"});
        return argv;
    }

    // Waits until the slot has well begun, so that the slot's number is published.
    static void wait_for_quiet_moment() { testing::wait_for_slot_phase(30, 500, 27'000); }

    // Declared first and so destroyed last: the folder outlasts the two processes that use its
    // files.
    testing::TempDir dir;
    std::optional<Process> sshd;
    std::optional<Daemon> daemon;
};

TEST_F(SshE2eTest, ThroughTheRelay) {
    // Leaves at least 3 of the slot's 30 seconds for the knock.
    wait_for_quiet_moment();
    const auto result =
        run(ssh(fmt::format("{} -k {}/knock.key %h %p", HALVORAN_KNOCK_BIN, dir.path()), {}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "hello from sshd\n");
}

TEST_F(SshE2eTest, WithTheSocketHandedOver) {
    wait_for_quiet_moment();
    // Both options are needed together: ProxyUseFdpass makes ssh expect a connected descriptor
    // from the command instead of a relayed stream.
    const auto result =
        run(ssh(fmt::format("{} --fdpass -k {}/knock.key %h %p", HALVORAN_KNOCK_BIN, dir.path()),
                {"-o", "ProxyUseFdpass=yes"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "hello from sshd\n");
}

// Without a ProxyCommand ssh connects by itself, with a sequence number the kernel chose.
TEST_F(SshE2eTest, WithoutAKnockSshIsRefused) {
    const auto result =
        run({"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "ConnectTimeout=3", "-p",
             std::to_string(port), "root@127.0.0.1", "true"});
    // 255 is ssh's own failure status; had the login worked, the remote command's 0 would come
    // back.
    EXPECT_EQ(result.status, 255);
    // A refusal, not a timeout, because the port is configured with reject: true.
    EXPECT_NE(result.err.find("Connection refused"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace halvoran
