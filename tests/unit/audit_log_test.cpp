// The audit service without a socket: records of packets as the kernel hands them over, and the
// minute's summary from the counters, read as JSON through the daemon's channel.
#include "daemon/audit/audit_log.h"

#include <arpa/inet.h>
#include <nftables/libnftables.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fingerprint.h"
#include "common/mac.h"
#include "daemon/audit/audit_rule.h"
#include "daemon/config/mapping.h"
#include "tests/support/captured_log.h"
#include "tests/unit/recording_channel.h"

namespace halvoran {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t start = 1'700'000'010;  // a slot of 30 s starts here

// The table's counters of port 2222 as the kernel counts them.
AuditLog::CounterReader counters(std::uint64_t replayed, std::uint64_t refused) {
    return [=]() -> Result<std::map<std::string, CounterValues>> {
        return std::map<std::string, CounterValues>{{"admitted_2222", {3, 180}},
                                                    {"replayed_2222", {replayed, 0}},
                                                    {"refused_2222", {refused, 0}}};
    };
}

void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// A SYN from 192.0.2.7 port `source_port` to port 2222 with the sequence number `number`.
std::vector<std::uint8_t> ipv4_syn(std::uint16_t source_port, std::uint32_t number,
                                   std::uint8_t flags = 0x02) {
    std::vector<std::uint8_t> bytes(40, 0);
    bytes[0] = 0x45;
    put16(bytes, 2, 40);
    bytes[9] = IPPROTO_TCP;
    const std::uint8_t source[] = {192, 0, 2, 7};
    std::memcpy(bytes.data() + 12, source, 4);
    put16(bytes, 20, source_port);
    put16(bytes, 22, 2222);
    put16(bytes, 24, static_cast<std::uint16_t>(number >> 16));
    put16(bytes, 26, static_cast<std::uint16_t>(number));
    bytes[32] = 5 << 4;
    bytes[33] = flags;
    return bytes;
}

LoggedPacket logged(std::string_view prefix, const std::vector<std::uint8_t>& payload,
                    std::uint64_t at) {
    return {prefix, AF_INET, payload, std::nullopt,
            std::chrono::system_clock::time_point(std::chrono::seconds(at))};
}

constexpr const char* first_key = "first-key-of-the-audit-log";
constexpr const char* second_key = "second-key-of-the-audit-log";

class AuditLogTest : public testing::CapturedLog {
  protected:
    void SetUp() override {
        capture(spdlog::level::info);
        const auto config = parse_config(fmt::format(
            "ports:\n  2222:\n    psk: [\"{}\", \"{}\"]\n    audit: all\n  22:\n    psk: other\n",
            first_key, second_key));
        ASSERT_TRUE(config) << config.error().message;
        audit.adopt(*config);
    }

    // The records and warnings logged so far, one message a line.
    std::vector<std::string> messages() const {
        std::vector<std::string> found;
        std::istringstream lines(log());
        for (std::string line; std::getline(lines, line);) {
            found.push_back(line.substr(line.find(" - ") + 3));
        }
        return found;
    }

    AuditLog audit;
};

AuditLog::Time at(std::uint64_t seconds) { return AuditLog::Time(std::chrono::seconds(seconds)); }

// Before its first step the index has computed nothing, and a record says no more than it knows.
TEST_F(AuditLogTest, ARecordBeforeTheIndexGrewSaysLess) {
    audit.take(logged("halvoran 2222 refused", ipv4_syn(40000, 12345), start));
    audit.step(at(start));
    audit.take(logged("halvoran 2222 refused", ipv4_syn(40001, 12345), start));
    audit.finish();
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "Refused 192.0.2.7 port 40000 to port 2222: a number that the daemon "
                              "could not look up yet: it is still computing the keys' numbers",
                              "Refused 192.0.2.7 port 40001 to port 2222: no key's number within "
                              "an hour of now: a wrong key, a scan, or a clock more than an hour "
                              "off"}));
    EXPECT_EQ(audit.next_step(), at(start) + 1s) << "the whole hour at once, and nothing held";
}

// An index that one step cannot compute grows every 50 ms, its nearest slots first.
TEST_F(AuditLogTest, ALargeIndexGrowsStepByStep) {
    const auto config =
        parse_config("ports:\n  2222:\n    psk: [a, b, c]\n    period: 1\n    audit: all\n");
    ASSERT_TRUE(config) << config.error().message;
    AuditLog large;
    large.adopt(*config);
    large.step(at(start));
    EXPECT_EQ(large.next_step(), at(start) + 50ms);
    // 1024 numbers: the 3 keys' numbers of the 170 slots nearest now's, and some.
    large.take(logged("halvoran 2222 refused", ipv4_syn(40000, 12345), start));
    large.finish();
    EXPECT_EQ(messages().back(),
              "Refused 192.0.2.7 port 40000 to port 2222: no key's number within 170 s of now (the "
              "daemon has not computed the rest of the hour yet): a wrong key, a scan, or a clock "
              "off by more than that");
}

TEST_F(AuditLogTest, RecordsEachLoggedSynOfAnAuditedPort) {
    audit.step(at(start));
    const std::uint32_t number = SeqMac(second_key, 2222, 30).calc(start);
    audit.take(logged("halvoran 2222 admitted", ipv4_syn(40000, number), start + 3));
    audit.take(logged("halvoran 2222 used", ipv4_syn(40001, number), start + 4));
    audit.take(logged("halvoran 2222 refused", ipv4_syn(40002, 12345), start + 5));
    audit.take(logged("halvoran 2222 outside", ipv4_syn(40003, 12345), start + 6));
    // Not a SYN alone: another packet with a used number.
    audit.take(logged("halvoran 2222 used", ipv4_syn(40004, number, 0x12), start + 7));
    // A port that is not audited, and one that is not configured.
    audit.take(logged("halvoran 22 refused", ipv4_syn(40005, 12345), start + 8));
    audit.take(logged("halvoran 23 refused", ipv4_syn(40006, 12345), start + 8));
    audit.step(at(start + 60));
    const std::string fingerprint = key_fingerprint(second_key);
    EXPECT_EQ(
        messages(),
        (std::vector<std::string>{
            "Admitted 192.0.2.7 port 40000 to port 2222: key 2 (" + fingerprint + "), this slot",
            "Refused 192.0.2.7 port 40001 to port 2222: a used number of key 2 (" + fingerprint +
                "): a replay, or a second connection in one slot",
            "Refused 192.0.2.7 port 40002 to port 2222: no key's number within an hour of "
            "now: a wrong key, a scan, or a clock more than an hour off",
            "Refused 192.0.2.7 port 40003 to port 2222: a source outside the port's allow "
            "list"}));
}

// Under systemd each record is a journal entry whose fields say port, source, key, result and
// why; the records count into their keys, one per attempt.
TEST_F(AuditLogTest, RecordsGoToTheJournalWithFieldsAndCountIntoTheirKeys) {
    spdlog::drop_all();
    capture(spdlog::level::info, true);
    audit.step(at(start));
    const std::uint32_t number = SeqMac(second_key, 2222, 30).calc(start);
    audit.take(logged("halvoran 2222 admitted", ipv4_syn(40000, number), start + 3));
    audit.take(logged("halvoran 2222 used", ipv4_syn(40001, number), start + 4));
    audit.take(logged("halvoran 2222 used", ipv4_syn(40001, number), start + 5));
    audit.take(logged("halvoran 2222 refused", ipv4_syn(40002, 12345), start + 5));
    audit.take(logged("halvoran 2222 outside", ipv4_syn(40003, number), start + 6));
    audit.step(at(start + 60));
    const std::string second = "HALVORAN_KEY_FINGERPRINT=" + key_fingerprint(second_key);
    std::vector<std::vector<std::string>> fields;
    for (const auto& entry : entries()) fields.emplace_back(entry.begin() + 3, entry.end());
    EXPECT_EQ(fields,
              (std::vector<std::vector<std::string>>{
                  {"HALVORAN_PORT=2222", "HALVORAN_SOURCE=192.0.2.7", "HALVORAN_RESULT=admitted",
                   "HALVORAN_KEY=2", second},
                  {"HALVORAN_PORT=2222", "HALVORAN_SOURCE=192.0.2.7", "HALVORAN_RESULT=refused",
                   "HALVORAN_KEY=2", second, "HALVORAN_REASON=replay"},
                  {"HALVORAN_PORT=2222", "HALVORAN_SOURCE=192.0.2.7", "HALVORAN_RESULT=refused",
                   "HALVORAN_REASON=unknown"},
                  {"HALVORAN_PORT=2222", "HALVORAN_SOURCE=192.0.2.7", "HALVORAN_RESULT=refused",
                   "HALVORAN_REASON=outside"}}));
    ASSERT_EQ(entries().size(), 4u);
    EXPECT_EQ(entries()[1][0],
              "MESSAGE=Refused 192.0.2.7 port 40001 to port 2222: a used number of key 2 (" +
                  key_fingerprint(second_key) +
                  "): a replay, or a second connection in one slot (2 SYNs)");
    EXPECT_EQ(entries()[1][1], "PRIORITY=6");
    EXPECT_EQ(log(), "");

    const PortKnocks& knocks = audit.knocks().at(2222);
    EXPECT_EQ(knocks.audit, Audit::All);
    ASSERT_EQ(knocks.keys.size(), 2u);
    EXPECT_EQ(knocks.keys[0], (KeyKnocks{{"1", key_fingerprint(first_key)}, {}}));
    EXPECT_EQ(knocks.keys[1], (KeyKnocks{{"2", key_fingerprint(second_key)}, {1, 1, start + 3}}));
    EXPECT_EQ(knocks.no_key, (KnockCounts{0, 2, std::nullopt}));
    EXPECT_FALSE(audit.knocks().contains(22)) << "not audited";
}

// A slot's number for one of several connections, and a SYN from an IPv4-mapped source.
TEST_F(AuditLogTest, NamesTheConnectionAndSaysAMappedSourceCannotConnect) {
    auto config = parse_config(fmt::format(
        "ports:\n  2222:\n    psk: [\"{}\", \"{}\"]\n    audit: all\n", first_key, second_key));
    ASSERT_TRUE(config) << config.error().message;
    config->ports[2222].connections = 3;
    AuditLog connections;
    connections.adopt(*config);
    connections.step(at(start));
    const std::uint32_t number = SeqMac(first_key, 2222, 30).calc(start, 1);
    connections.take(logged("halvoran 2222 admitted", ipv4_syn(40000, number), start));
    connections.take(logged("halvoran 2222 mapped", ipv4_syn(40001, number), start));
    connections.finish();
    EXPECT_EQ(messages(),
              (std::vector<std::string>{
                  "Admitted 192.0.2.7 port 40000 to port 2222: key 1 (" +
                      key_fingerprint(first_key) + "), connection 2 of 3, this slot",
                  "Refused 192.0.2.7 port 40001 to port 2222: an IPv4-mapped IPv6 source address, "
                  "which cannot connect: Linux's TCP drops its SYNs"}));
}

// A SYN sent again and again, from the same port with the same number, makes one record, written
// when no further retransmission can come; an admitted one is written at once.
TEST_F(AuditLogTest, RetransmissionsOfAnAttemptMakeOneRecord) {
    audit.step(at(start));
    const auto retry = [&](std::uint16_t source_port, const char* rule, std::uint32_t number,
                           std::chrono::milliseconds after) {
        const std::string prefix = std::string("halvoran 2222 ") + rule;
        const auto payload = ipv4_syn(source_port, number);
        LoggedPacket packet = logged(prefix, payload, start);
        packet.time = *packet.time + after;
        audit.take(packet);
    };
    const std::string refused =
        "Refused 192.0.2.7 port 40000 to port 2222: no key's number "
        "within an hour of now: a wrong key, a scan, or a clock more than "
        "an hour off";
    for (const auto after : {0ms, 1010ms, 3020ms, 7000ms, 15050ms, 31000ms}) {
        retry(40000, "refused", 12345, after);
        audit.step(at(start) + after + 500ms);
    }
    // Another attempt, from another port, ends 1.5 s after its one SYN.
    retry(40001, "refused", 12345, 31000ms);
    EXPECT_EQ(audit.next_step(), at(start) + 32500ms);
    audit.step(at(start) + 32500ms);
    EXPECT_EQ(messages().size(), 1u);
    // The Linux client's last retransmission: no other can come.
    retry(40000, "refused", 12345, 63000ms);
    audit.step(at(start) + 63000ms);

    // A number that was not published yet, admitted when it came again: both records at once.
    const std::uint32_t number = SeqMac(first_key, 2222, 30).calc(start + 64);
    retry(40002, "refused", number, 64000ms);
    retry(40002, "admitted", number, 65000ms);
    const std::string key = "key 1 (" + key_fingerprint(first_key) + ")";
    EXPECT_EQ(messages(),
              (std::vector<std::string>{
                  "Refused 192.0.2.7 port 40001 to port 2222: no key's number within an hour of "
                  "now: a wrong key, a scan, or a clock more than an hour off",
                  refused + " (7 SYNs)",
                  "Refused 192.0.2.7 port 40002 to port 2222: a current number of " + key +
                      " that the daemon had not published at that moment (as in the instant a "
                      "slot begins, or while it withholds numbers after a clock step)",
                  "Admitted 192.0.2.7 port 40002 to port 2222: " + key + ", this slot"}));
}

// Beyond the attempts that may be held, a record is written at once; at exit every held one is.
TEST_F(AuditLogTest, HoldsBoundedAttemptsAndWritesThemAtExit) {
    audit.step(at(start));
    for (std::uint32_t i = 0; i <= most_attempts_held; ++i) {
        audit.take(logged("halvoran 2222 refused", ipv4_syn(1000 + i, 12345), start));
    }
    EXPECT_EQ(messages().size(), 1u);
    EXPECT_NE(messages()[0].find(fmt::format(" port {} to ", 1000 + most_attempts_held)),
              std::string::npos);
    audit.finish();
    EXPECT_EQ(messages().size(), most_attempts_held + 1);
}

TEST_F(AuditLogTest, SkipsWhatDoesNotReadWithOneWarningAMinute) {
    audit.take(logged("halvoran 2222 opened", ipv4_syn(40000, 1), start));
    audit.take(logged("halvoran 2222 refused", std::vector<std::uint8_t>(10, 0x45), start));
    EXPECT_EQ(messages(), std::vector<std::string>{});
    audit.read();
    audit.take(logged("halvoran 2222 refused", {}, start));
    audit.read();
    EXPECT_EQ(messages(), std::vector<std::string>{
                              "Skipped 2 audit records that did not read (the last: IPv4 header "
                              "cut short)"});
}

TEST_F(AuditLogTest, SummarisesTheRefusedSynsThatWentUnrecordedOnceAMinute) {
    const auto t0 = std::chrono::steady_clock::time_point(1h);
    int reads = 0;
    const auto counted = [&](std::uint64_t replayed, std::uint64_t refused) {
        return [&reads, reader = counters(replayed, refused)] {
            ++reads;
            return reader();
        };
    };
    audit.summarise(counted(1, 9), t0);  // the count to start from
    for (int i = 0; i < 3; ++i) {
        audit.take(logged("halvoran 2222 refused", ipv4_syn(40000 + i, 12345), start));
    }
    audit.summarise(counted(2, 20), t0 + 59s);  // within the minute: nothing
    audit.summarise(counted(2, 20), t0 + 60s);
    EXPECT_EQ(reads, 2) << "the counters are read once a minute";
    EXPECT_EQ(messages().back(),
              "Port 2222: 9 refused SYNs of the last minute went unrecorded: refused SYNs are "
              "recorded at about 10 a second");

    // Counters that cannot be read count their minute into the next one; counters made anew
    // start the count again.
    audit.summarise(
        []() -> Result<std::map<std::string, CounterValues>> {
            return Error(Error::Nftables{"No such file or directory"});
        },
        t0 + 120s);
    audit.summarise(counted(2, 25), t0 + 180s);
    audit.summarise(counted(0, 4), t0 + 240s);
    audit.summarise(counted(0, 4), t0 + 300s);
    EXPECT_EQ(messages().back(),
              "Port 2222: 5 refused SYNs of the last minute went unrecorded: refused SYNs are "
              "recorded at about 10 a second");
}

// Above ten a second on average, the minute's summary is a warning.
TEST_F(AuditLogTest, AFloodOfUnrecordedRefusalsIsAWarning) {
    const auto t0 = std::chrono::steady_clock::time_point(1h);
    audit.summarise(counters(0, 0), t0);
    audit.summarise(counters(0, 601), t0 + 60s);
    EXPECT_NE(log().find(" WARN halvoran_nftables - Port 2222: 601 refused SYNs of the last "
                         "minute went unrecorded"),
              std::string::npos)
        << log();
}

}  // namespace
}  // namespace halvoran
