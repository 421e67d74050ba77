// The audit records of the real daemon against the real kernel: who got in, with which key, and
// why a SYN was refused, from what the audited rules log.
#include <sys/socket.h>

#include <csignal>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fingerprint.h"
#include "common/mac.h"
#include "tests/support/daemon.h"
#include "tests/support/isn_connect.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/tcp.h"

namespace halvoran {
namespace {

using namespace std::chrono_literals;
using testing::connect_with_isn;
using testing::ConnectOutcome;
using testing::Daemon;

constexpr const char* first_key = "first-key-of-the-audit-tests";
constexpr const char* second_key = "second-key-of-the-audit-tests";

class AuditTest : public ::testing::Test {
  protected:
    void SetUp() override { HALVORAN_REQUIRE_NETNS(); }

    // The daemon protecting port 2222 with two keys, period 5 and tolerance 1, with `settings`.
    void start(const std::string& settings, bool reject = true) {
        const std::string config = dir.write(
            "config.yaml", fmt::format("ports:\n  2222:\n    psk: [\"{}\", \"{}\"]\n    period: "
                                       "5\n    tolerance: 1\n    reject: {}\n{}",
                                       first_key, second_key, reject, settings));
        chmod(config.c_str(), 0600);
        v4.emplace("127.0.0.1", 2222, [](int) {});
        v6.emplace("::1", 2222, [](int) {});
        daemon.emplace(config);
        ASSERT_TRUE(daemon->wait_for("Setup done, starting main loop", 10s))
            << daemon->process().out();
        // Published, with time left for a few knocks.
        testing::published_slot(SeqMac(first_key, 2222, 5), 2222, 2);
    }

    // The record that the SYN from `source_port` leads to, within five seconds: a refused SYN's
    // record waits a second and a half for a retransmission.
    std::string record_of(std::uint16_t source_port) {
        const std::string from = fmt::format(" port {} to port 2222: ", source_port);
        for (int tries = 0; tries < 50; ++tries) {
            for (const auto& record : daemon->records()) {
                if (record.message.find(from) != std::string::npos) return record.message;
            }
            daemon->process().wait_for(from, 100ms);
        }
        return "(no record)";
    }

    testing::TempDir dir;
    // Made in the test's network namespace, before the daemon.
    std::optional<testing::Listener> v4;
    std::optional<testing::Listener> v6;
    std::optional<Daemon> daemon;
};

std::string fingerprint(const char* key) { return key_fingerprint(key); }

// Each record names the source, the key with its fingerprint and the reason, never a number.
TEST_F(AuditTest, AllRecordsEveryAdmittedAndRefusedSynWithItsReason) {
    start("    audit: all\n");
    const std::uint64_t now = epoch_now_s().value();
    const SeqMac first(first_key, 2222, 5), second(second_key, 2222, 5);
    const struct {
        const char* what;
        std::uint32_t number;
        int family;
        ConnectOutcome outcome;
        std::string record;
    } cases[] = {
        {"knock", second.calc(now), AF_INET, ConnectOutcome::established,
         fmt::format("Admitted 127.0.0.1 port {{}} to port 2222: key 2 ({}), this slot",
                     fingerprint(second_key))},
        {"replay", second.calc(now), AF_INET6, ConnectOutcome::refused,
         fmt::format(
             "Refused ::1 port {{}} to port 2222: a used number of key 2 ({}): a replay, or "
             "a second connection in one slot",
             fingerprint(second_key))},
        {"wrong key", SeqMac("a-wrong-key-of-the-tests", 2222, 5).calc(now), AF_INET,
         ConnectOutcome::refused,
         "Refused 127.0.0.1 port {} to port 2222: no key's number within an hour of now: a wrong "
         "key, a scan, or a clock more than an hour off"},
        // Its number is computed when it is sent, as the cases before take seconds.
        {"clock two slots ahead", 0, AF_INET, ConnectOutcome::refused,
         fmt::format("Refused 127.0.0.1 port {{}} to port 2222: a number of key 1 ({}) for a slot "
                     "10 s ahead of the server's clock",
                     fingerprint(first_key))},
    };
    for (const auto& c : cases) {
        std::uint32_t number = c.number;
        if (number == 0) {
            testing::wait_for_slot_phase(5, 0, 4500);  // not at a slot's end
            number = first.calc(epoch_now_s().value() + 10);
        }
        const auto connection = connect_with_isn(2222, number, 1500ms, c.family);
        EXPECT_EQ(connection.outcome, c.outcome) << c.what;
        const std::string expected = fmt::format(fmt::runtime(c.record), connection.source_port);
        EXPECT_EQ(record_of(connection.source_port).substr(0, expected.size()), expected) << c.what;
        EXPECT_EQ(
            daemon->process().out().find(" INFO halvoran_nftables - " + std::to_string(number)),
            std::string::npos);
    }
    const auto status = testing::run({HALVORAN_DAEMON_BIN, "--status"});
    EXPECT_NE(status.out.find("        1        1        2\n"), std::string::npos) << status.out;
}

// --status --json: the kernel's counters, which count SYNs, and the daemon's counts of attempts
// per key, which agree with them where every attempt is one SYN (a reject port answers each);
// the text says the same under the port.
TEST_F(AuditTest, StatusCountsAttemptsPerKeyInAgreementWithTheCounters) {
    start("    audit: all\n");
    const std::uint64_t now = epoch_now_s().value();
    const SeqMac first(first_key, 2222, 5), second(second_key, 2222, 5);
    const struct {
        std::uint32_t number;
        ConnectOutcome outcome;
    } attempts[] = {
        {second.calc(now), ConnectOutcome::established},
        {second.calc(now), ConnectOutcome::refused},      // a replay of key 2
        {first.calc(now + 10), ConnectOutcome::refused},  // key 1, a clock ahead
        {SeqMac("a-wrong-key-of-the-tests", 2222, 5).calc(now), ConnectOutcome::refused},
    };
    for (const auto& attempt : attempts) {
        const auto connection = connect_with_isn(2222, attempt.number);
        ASSERT_EQ(connection.outcome, attempt.outcome);
        ASSERT_NE(record_of(connection.source_port), "(no record)");
    }
    // The daemon writes its counts once a second.
    nlohmann::json port;
    const bool counted = testing::eventually(
        [&] {
            const auto status = testing::run({HALVORAN_DAEMON_BIN, "--status", "--json"});
            const auto json = nlohmann::json::parse(status.out, nullptr, false);
            if (status.status != 0 || json.is_discarded() || json.at("daemon").is_null())
                return false;
            port = json.at("ports").at(0);
            return port.at("no_key").at("refused") == 1;
        },
        5s);
    ASSERT_TRUE(counted) << port.dump();
    EXPECT_EQ(port.at("port"), 2222);
    EXPECT_EQ(port.at("audit"), "all");
    EXPECT_EQ(port.at("syns"), (nlohmann::json{{"admitted", 1}, {"replayed", 1}, {"refused", 2}}));
    const auto& keys = port.at("keys");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].at("name"), "1");
    EXPECT_EQ(keys[0].at("fingerprint"), fingerprint(first_key));
    EXPECT_EQ(keys[0].at("admitted"), 0);
    EXPECT_EQ(keys[0].at("refused"), 1);
    EXPECT_TRUE(keys[0].at("last_admitted").is_null());
    EXPECT_EQ(keys[1].at("name"), "2");
    EXPECT_EQ(keys[1].at("admitted"), 1);
    EXPECT_EQ(keys[1].at("refused"), 1);
    EXPECT_GE(keys[1].at("last_admitted").get<std::uint64_t>(), now);
    // Every SYN that the counters saw is an attempt that the daemon counted, and no more.
    const auto attempts_of = [&](const char* result) {
        std::uint64_t sum = port.at("no_key").at(result).get<std::uint64_t>();
        for (const auto& key : keys) sum += key.at(result).get<std::uint64_t>();
        return sum;
    };
    EXPECT_EQ(attempts_of("admitted"), port.at("syns").at("admitted").get<std::uint64_t>());
    EXPECT_EQ(attempts_of("refused"), port.at("syns").at("replayed").get<std::uint64_t>() +
                                          port.at("syns").at("refused").get<std::uint64_t>());

    const auto text = testing::run({HALVORAN_DAEMON_BIN, "--status"});
    EXPECT_NE(text.out.find(fmt::format("\n       key 1 ({}): 0 admitted, 1 refused\n"
                                        "       key 2 ({}): 1 admitted, 1 refused, last admitted ",
                                        fingerprint(first_key), fingerprint(second_key))),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("\n       no key's number: 1 refused\n"), std::string::npos)
        << text.out;
}

// A SYN that a drop port leaves unanswered comes again, and both make one record; at exit, the
// record of an attempt still held is written.
TEST_F(AuditTest, ARetransmittedSynIsOneRecord) {
    start("    audit: all\n", false);
    // The index may still be computing the far end of the hour.
    const auto refused = [](std::uint16_t source_port) {
        return fmt::format("Refused 127.0.0.1 port {} to port 2222: no key's number within ",
                           source_port);
    };
    const auto retried = connect_with_isn(2222, 7919, 1500ms);
    EXPECT_EQ(retried.outcome, ConnectOutcome::no_answer);
    const std::string record = record_of(retried.source_port);
    EXPECT_EQ(record.rfind(refused(retried.source_port), 0), 0u) << record;
    EXPECT_TRUE(record.ends_with(" (2 SYNs)")) << record;

    const auto held = connect_with_isn(2222, 7919, 100ms);
    daemon->process().signal(SIGTERM);
    ASSERT_TRUE(daemon->wait_for("Cleanup done, exiting", 5s)) << daemon->process().out();
    const std::string at_exit = record_of(held.source_port);
    EXPECT_EQ(at_exit.rfind(refused(held.source_port), 0), 0u) << at_exit;
    EXPECT_FALSE(at_exit.ends_with(" SYNs)")) << at_exit;
}

// With `admitted`, refused SYNs are counted but not recorded.
TEST_F(AuditTest, AdmittedRecordsOnlyTheKnocksThatGetIn) {
    start("    audit: admitted\n");
    const std::uint32_t number = SeqMac(first_key, 2222, 5).calc(epoch_now_s().value());
    const auto knock = connect_with_isn(2222, number);
    ASSERT_EQ(knock.outcome, ConnectOutcome::established);
    EXPECT_EQ(record_of(knock.source_port).rfind("Admitted 127.0.0.1 port ", 0), 0u);
    const auto replay = connect_with_isn(2222, number);
    EXPECT_EQ(replay.outcome, ConnectOutcome::refused);
    EXPECT_EQ(record_of(replay.source_port), "(no record)");
}

// A source outside the allow list meets the policy before its number is looked at, so that the
// number stays unused; a family without entries may not knock at all.
TEST_F(AuditTest, ASourceOutsideTheAllowListDoesNotUseItsNumberUp) {
    start("    audit: all\n    allow: [\"::1\"]\n");
    const std::uint32_t number = SeqMac(first_key, 2222, 5).calc(epoch_now_s().value());
    const auto outside = connect_with_isn(2222, number);
    EXPECT_EQ(outside.outcome, ConnectOutcome::refused);
    EXPECT_EQ(record_of(outside.source_port),
              fmt::format("Refused 127.0.0.1 port {} to port 2222: a source outside the port's "
                          "allow list",
                          outside.source_port));
    EXPECT_EQ(connect_with_isn(2222, number, 1500ms, AF_INET6).outcome,
              ConnectOutcome::established);
}

// A flood of refused SYNs is recorded at the kernel's limit, and counted in full. One source may
// send so many only without a guessing budget.
TEST_F(AuditTest, AFloodIsRecordedWithinTheLimit) {
    start("    audit: all\n    guess_limit: off\n");
    const std::size_t before = daemon->records().size();
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t i = 1; i <= 300; ++i) {
        ASSERT_EQ(connect_with_isn(2222, i * 7919u).outcome, ConnectOutcome::refused);
    }
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto status = testing::run({HALVORAN_DAEMON_BIN, "--status"});
    EXPECT_NE(status.out.find("        0        0      300\n"), std::string::npos) << status.out;
    // At exit the daemon writes the records of the attempts it still holds.
    daemon->process().signal(SIGTERM);
    ASSERT_EQ(daemon->process().wait(5s), 0);
    std::size_t recorded = 0;
    for (const auto& message : daemon->messages_from(before)) {
        if (message.rfind("Refused 127.0.0.1 port ", 0) == 0) ++recorded;
    }
    // A burst of 20, then 10 a second.
    EXPECT_GE(recorded, 20u);
    EXPECT_LE(recorded, static_cast<std::size_t>(20 + 10 * (seconds + 1)));
}

}  // namespace
}  // namespace halvoran
