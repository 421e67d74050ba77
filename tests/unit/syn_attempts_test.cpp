// Retransmitted SYNs make one record per connection attempt, on the schedules that clients
// retransmit by, and a record is written as soon as no further retransmission can come.
#include "daemon/audit/syn_attempts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace halvoran {
namespace {

using namespace std::chrono_literals;
using Time = SynAttempts::Time;

const Time t0 = Time(1'700'000'000s);
const SynAttempts::Syn syn{22, "192.0.2.7", 40000, 12345};

// A record of which only the text matters here.
AuditRecord record(std::string text) {
    return {22, "192.0.2.7", 1'700'000'000, false, std::nullopt, Refusal::Unknown, std::move(text)};
}

std::vector<std::string> texts(const std::vector<AuditRecord>& records) {
    std::vector<std::string> texts;
    for (const AuditRecord& record : records) texts.push_back(record.text);
    return texts;
}

struct Written {
    std::string record;
    std::chrono::milliseconds at;  // after the first SYN
    bool operator==(const Written&) const = default;
};

void PrintTo(const Written& written, std::ostream* out) {
    *out << '"' << written.record << "\" at " << written.at.count() << " ms";
}

// Feeds the SYNs of `syn`, each logged by its rule at its time, into attempts that are looked at
// every 100 ms, and says which records were written when.
std::vector<Written> feed(
    const std::vector<std::pair<std::chrono::milliseconds, AuditRule>>& syns) {
    SynAttempts attempts(8);
    std::vector<Written> written;
    const auto write = [&](const std::vector<AuditRecord>& records, std::chrono::milliseconds at) {
        for (const auto& record : records) written.push_back({record.text, at});
    };
    std::size_t next = 0;
    for (auto at = 0ms; at <= 200'000ms; at += 100ms) {
        // A SYN between two looks is fed at the later one but keeps its own time: the one of 1003
        // ms goes in at 1100 ms as t0 + 1003 ms.
        for (; next < syns.size() && syns[next].first <= at; ++next) {
            const auto [sent, rule] = syns[next];
            // True means the SYN was counted into a held attempt. Only on false may start() open a
            // new one, and it hands back whatever must be written at once.
            if (attempts.repeat(syn, rule, t0 + sent)) continue;
            write(attempts.start(syn, rule, record(fmt::format("record of {} ms", sent.count())),
                                 t0 + sent),
                  at);
        }
        // Comes after the SYNs of this step, so that a retransmission arriving together with the
        // deadline is counted before its attempt is taken.
        write(attempts.take_due(t0 + at), at);
    }
    EXPECT_EQ(attempts.next_due(), std::nullopt);
    return written;
}

// The expected times fit one rule: the next SYN may come after twice the last gap plus half a
// second, the first gap being taken as 1 s. One SYN is due at 0 + 1000 + 500 = 1500 ms; SYNs at 0,
// 1000 and 3000 ms are due at 3000 + 4000 + 500 = 7500 ms. A gap of about 32 s ends the attempt at
// once, after 7 SYNs on one schedule and 11 on another, so their count does not decide it.
TEST(SynAttemptsTest, RetransmissionsMakeOneRecordWrittenWhenNoMoreCanCome) {
    const auto refused = AuditRule::Refused;
    const struct {
        const char* what;
        std::vector<std::pair<std::chrono::milliseconds, AuditRule>> syns;
        // In the order handed over: when a SYN comes under another rule, start() returns the held
        // record first and then the new one.
        std::vector<Written> written;
    } cases[] = {
        {"one SYN, answered or given up on", {{0ms, refused}}, {{"record of 0 ms", 1500ms}}},
        {"Linux: its last retransmission after 63 s, then no more",
         {{0ms, refused},
          {1003ms, refused},
          {3010ms, refused},
          {7020ms, refused},
          {15000ms, refused},
          {31050ms, refused},
          {63100ms, refused}},
         {{"record of 0 ms (7 SYNs)", 63100ms}}},
        {"Linux giving up sooner",
         {{0ms, refused}, {1000ms, refused}, {3000ms, refused}},
         {{"record of 0 ms (3 SYNs)", 7500ms}}},
        {"a second apart five times, then doubling",
         {{0ms, refused},
          {1000ms, refused},
          {2000ms, refused},
          {3000ms, refused},
          {4000ms, refused},
          {5000ms, refused},
          {7000ms, refused},
          {11000ms, refused},
          {19000ms, refused},
          {35000ms, refused},
          {67000ms, refused}},
         {{"record of 0 ms (11 SYNs)", 67000ms}}},
        {"a retransmission late by less than half a second",
         {{0ms, refused}, {1400ms, refused}},
         {{"record of 0 ms (2 SYNs)", 4700ms}}},
        {"a SYN too late for the attempt starts the next",
         {{0ms, refused}, {1600ms, refused}},
         {{"record of 0 ms", 1500ms}, {"record of 1600 ms", 3100ms}}},
        {"the SYN after giving up starts the next",
         {{0ms, refused},
          {1000ms, refused},
          {3000ms, refused},
          {7000ms, refused},
          {15000ms, refused},
          {31000ms, refused},
          {63000ms, refused},
          {127000ms, refused}},
         {{"record of 0 ms (7 SYNs)", 63000ms}, {"record of 127000 ms", 128500ms}}},
        {"admitted at once", {{0ms, AuditRule::Admitted}}, {{"record of 0 ms", 0ms}}},
        {"a held attempt and then another rule: both at once",
         {{0ms, refused}, {1000ms, AuditRule::Admitted}},
         {{"record of 0 ms", 1000ms}, {"record of 1000 ms", 1000ms}}},
        {"a used number",
         {{0ms, AuditRule::Used}, {1000ms, AuditRule::Used}, {3000ms, AuditRule::Used}},
         {{"record of 0 ms (3 SYNs)", 7500ms}}},
    };
    for (const auto& c : cases) EXPECT_EQ(feed(c.syns), c.written) << c.what;
}

TEST(SynAttemptsTest, AttemptsOfOtherSynsAreApartAndWrittenInTheOrderTheyBegan) {
    SynAttempts attempts(8);
    // Each SYN after the first differs from it in one field, so matching on fewer than all four
    // would take one for a repeat.
    const std::vector<SynAttempts::Syn> syns = {{22, "192.0.2.7", 40000, 1},
                                                {22, "192.0.2.7", 40000, 2},
                                                {22, "192.0.2.7", 40001, 1},
                                                {22, "192.0.2.8", 40000, 1},
                                                {23, "192.0.2.7", 40000, 1}};
    for (std::size_t i = 0; i < syns.size(); ++i) {
        // Later entries get earlier times, 500 ms for the first down to 100 ms for the last, so
        // that insertion order and time order are opposite.
        const Time at = t0 + std::chrono::milliseconds(100 * (syns.size() - i));
        EXPECT_FALSE(attempts.repeat(syns[i], AuditRule::Refused, at));
        EXPECT_EQ(attempts.start(syns[i], AuditRule::Refused, record(std::to_string(i)), at),
                  std::vector<AuditRecord>{});
    }
    EXPECT_EQ(attempts.next_due(), t0 + 1600ms);
    // 4 began at 100 ms and 3 at 200 ms, so they are due at 1600 and 1700 ms; a deadline equal to
    // the time given counts as reached.
    EXPECT_EQ(texts(attempts.take_due(t0 + 1700ms)), (std::vector<std::string>{"4", "3"}));
    EXPECT_EQ(texts(attempts.take_all()), (std::vector<std::string>{"2", "1", "0"}));
}

TEST(SynAttemptsTest, BoundedAndWrittenWhenTheClockWentBack) {
    SynAttempts attempts(2);
    for (std::uint32_t number = 1; number <= 3; ++number) {
        const std::vector<std::string> now = texts(attempts.start(
            {22, "::1", 40000, number}, AuditRule::Refused, record(std::to_string(number)), t0));
        // With two attempts held there is no room for a third: its record comes back at once and
        // the older two stay.
        EXPECT_EQ(now, number == 3 ? std::vector<std::string>{"3"} : std::vector<std::string>{});
    }
    // The deadline is t0 + 1500 ms, yet a look from before the attempts began takes both, so a
    // clock set back does not hold records until it catches up.
    EXPECT_EQ(texts(attempts.take_due(t0 - 1s)), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace halvoran
