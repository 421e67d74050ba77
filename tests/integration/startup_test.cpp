// Start-up of the real daemon binary: options, capability failure, first log line, the journal.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace halvoran {
namespace {

using testing::run;

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override { HALVORAN_REQUIRE_NETNS(); }
};

TEST_F(StartupTest, VersionAndHelpGoToStdoutWithStatus0) {
    for (const char* flag : {"--version", "-V"}) {
        const auto result = run({HALVORAN_DAEMON_BIN, flag});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "halvoran-nftables 0.4.0\n");
        EXPECT_EQ(result.err, "");
    }
    const auto help = run({HALVORAN_DAEMON_BIN, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("/etc/halvoran-nftables/config.yaml"), std::string::npos);
    EXPECT_EQ(help.err, "");
}

TEST_F(StartupTest, UsageErrorsExitWith2) {
    for (const char* arg : {"-c", "--bogus", "extra"}) {
        const auto result = run({HALVORAN_DAEMON_BIN, arg});
        EXPECT_EQ(result.status, 2) << arg;
        EXPECT_EQ(result.out, "") << arg;
        EXPECT_NE(result.err, "") << arg;
    }
}

TEST_F(StartupTest, CapabilityFailureComesFirstEvenForHelp) {
    for (const char* arg : {"--help", "--version", "--debug"}) {
        const auto result = run({"setpriv", "--bounding-set=-net_admin", HALVORAN_DAEMON_BIN, arg});
        EXPECT_EQ(result.status, 1) << arg;
        EXPECT_EQ(result.out, "") << arg;
        EXPECT_EQ(result.err,
                  "Failed to drop caps, re-run as root?\n"
                  "Unable to drop capabilities: capset failure: Operation not permitted (os "
                  "error 1)\n")
            << arg;
    }
}

TEST_F(StartupTest, FirstLogLineAnnouncesTheStart) {
    const auto result = run({HALVORAN_DAEMON_BIN, "-c", "/nonexistent/config.yaml"});
    const std::string first = result.out.substr(0, result.out.find('\n'));
    EXPECT_TRUE(std::regex_match(
        first, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)"
                          R"( INFO halvoran_nftables - halvoran for nftables starting)")))
        << result.out;
}

// The daemon as systemd starts it, with JOURNAL_STREAM naming its standard output (stream "1")
// or, for output redirected elsewhere, another stream ("2").
testing::Output run_with_journal_stream(const char* stream) {
    return run({"sh", "-c",
                fmt::format("export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/{}); "
                            "exec \"$0\" -c /nonexistent/config.yaml",
                            stream),
                HALVORAN_DAEMON_BIN});
}

// A /run of the test's own, in a mount namespace of its own: the daemon finds the journal's
// socket there only when the test makes it, and never reaches the machine's journal.
void enter_fresh_run() {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
}

// The journal's socket, where sd_journal_send(3) sends its entries, one datagram each.
class JournalSocket {
  public:
    JournalSocket() {
        std::filesystem::create_directories("/run/systemd/journal");
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/run/systemd/journal/socket");
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind the journal's socket");
        }
    }
    ~JournalSocket() { close(fd_); }

    // The entries that came, each as its datagram's text: "NAME=value" lines.
    std::vector<std::string> entries() const {
        std::vector<std::string> entries;
        char datagram[65536];
        for (ssize_t size; (size = recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT)) >= 0;) {
            entries.emplace_back(datagram, static_cast<std::size_t>(size));
        }
        return entries;
    }

  private:
    int fd_ = -1;
};

// Each record is a journal entry with its priority, and standard output stays empty; output
// that was redirected elsewhere stays as it is.
TEST_F(StartupTest, UnderTheJournalEachRecordIsAnEntry) {
    enter_fresh_run();
    const JournalSocket journal;
    const auto result = run_with_journal_stream("1");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    const std::vector<std::string> entries = journal.entries();
    ASSERT_EQ(entries.size(), 3u) << result.out;
    EXPECT_EQ(entries[0],
              "MESSAGE=halvoran for nftables starting\nPRIORITY=6\n"
              "SYSLOG_IDENTIFIER=halvoran-nftables\n");
    EXPECT_TRUE(entries[1].starts_with("MESSAGE=Unable to load config: ")) << entries[1];
    EXPECT_TRUE(entries[1].ends_with("\nPRIORITY=3\nSYSLOG_IDENTIFIER=halvoran-nftables\n"))
        << entries[1];
    EXPECT_EQ(entries[2],
              "MESSAGE=Fatal error, exiting\nPRIORITY=3\nSYSLOG_IDENTIFIER=halvoran-nftables\n");

    const auto elsewhere = run_with_journal_stream("2");
    EXPECT_EQ(elsewhere.status, 1);
    const std::string record = R"(\S+ (INFO|ERROR) halvoran_nftables - .*\n)";
    EXPECT_TRUE(std::regex_match(elsewhere.out, std::regex(record + record + record)))
        << elsewhere.out;
    EXPECT_EQ(journal.entries().size(), 0u);
}

}  // namespace
}  // namespace halvoran
