/*
 * Checks what the daemon's log writes and where. Most tests call the fixture's capture first,
 * which installs the log at a level and, if asked, with a journal; they then log through
 * logging::daemon() or logging::nftables() and compare log(), the text of the stream, with
 * entries(), what the journal received. A record is expected in one of the two. The time stamp,
 * the test for a journal stream and the priority prefixes are checked as plain functions.
 */
#include "daemon/core/logging.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include "tests/support/captured_log.h"
#include "tests/support/time_zone.h"

namespace halvoran {
namespace {

using namespace std::chrono;

struct TimestampCase {
    const char* tz;  // POSIX rules, so no time zone database is needed
    std::int64_t unix_seconds;
    std::int64_t nanoseconds;
    const char* expected;
};

TEST(LoggingTest, TimestampIsLocalRfc3339WithShortestFraction) {
    // POSIX offsets count westwards, so IST-5:30 lies east of UTC and prints +05:30. The CET rules
    // give +02:00 in May and +01:00 in December. The fraction has 0, 3, 6 or 9 digits, the fewest
    // that lose nothing: 100'000 ns needs six and prints .000100, while 1 ns needs all nine.
    const TimestampCase cases[] = {
        {"UTC0", 1714557600, 0, "2024-05-01T10:00:00+00:00"},
        {"UTC0", 1714557600, 500'000'000, "2024-05-01T10:00:00.500+00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1714557600, 500'000'000, "2024-05-01T12:00:00.500+02:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1702720800, 120'000'000, "2023-12-16T11:00:00.120+01:00"},
        {"NST3:30NDT,M3.2.0,M11.1.0", 1714557600, 123'456'000, "2024-05-01T07:30:00.123456-02:30"},
        {"IST-5:30", 1714557600, 1, "2024-05-01T15:30:00.000000001+05:30"},
        {"IST-5:30", 1714557600, 100'000, "2024-05-01T15:30:00.000100+05:30"},
        {"EST5", 0, 999'999'999, "1969-12-31T19:00:00.999999999-05:00"},
    };
    for (const auto& c : cases) {
        // Must live until rfc3339_local has run, as the local time depends on the zone set here.
        const testing::TimeZone zone(c.tz);
        // The cast is needed where the system clock ticks more coarsely than nanoseconds, since
        // chrono does not convert implicitly when digits could be lost.
        const system_clock::time_point time{duration_cast<system_clock::duration>(
            seconds(c.unix_seconds) + nanoseconds(c.nanoseconds))};
        EXPECT_EQ(logging::rfc3339_local(time), c.expected) << c.tz;
    }
}

using InstalledLogTest = testing::CapturedLog;

TEST_F(InstalledLogTest, LinesHaveTheLayoutAndLevelFilter) {
    capture(spdlog::level::info);
    logging::daemon().info("halvoran for nftables starting");
    logging::nftables().warn("Rule in input chain contained unexpected value: x");
    // Below the level info, so it must leave no trace. The pattern has to match the whole log, so
    // a line from here would fail the test.
    logging::nftables().debug("Running nft command: list ruleset");
    logging::daemon().error("two\nlines");

    // The fraction is optional because a time on a full second prints none. The line feed inside
    // the last message is written as it is, and its second line gets no time or level.
    const std::regex layout(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d )"
        R"(INFO halvoran_nftables - halvoran for nftables starting\n)"
        R"(\S+ WARN halvoran_nftables::nftables - Rule in input chain contained unexpected value: x\n)"
        R"(\S+ ERROR halvoran_nftables - two\nlines\n)");
    EXPECT_TRUE(std::regex_match(log(), layout)) << log();
}

TEST_F(InstalledLogTest, DebugLevelShowsDebugRecords) {
    capture(spdlog::level::debug);
    logging::nftables().debug("Command gave output: ");
    // trace lies below debug and stays hidden even at this level.
    logging::nftables().trace("never shown");
    EXPECT_EQ(times_logged(" DEBUG halvoran_nftables::nftables - Command gave output: \n"), 1u);
    EXPECT_EQ(times_logged("never shown"), 0u);
}

TEST_F(InstalledLogTest, SecondInstallIsInitLogging) {
    capture(spdlog::level::info);
    std::ostringstream other;
    // The log is installed once for the process: a second install reports an error instead of
    // replacing the first sink.
    const auto again = logging::install(std::make_shared<spdlog::sinks::ostream_sink_st>(other),
                                        spdlog::level::info);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().debug(), "InitLogging { source: SetLoggerError(()) }");
}

// Each record is an entry of its own, its fields as journalctl selects by; the lines stay out of
// the stream.
TEST_F(InstalledLogTest, ForTheJournalEachRecordIsAnEntryWithFields) {
    capture(spdlog::level::info, true);
    logging::daemon().error("two\nlines");
    logging::log_with_fields(logging::daemon(), spdlog::level::info, "Admitted 192.0.2.7",
                             {{"HALVORAN_PORT", "22"}, {"HALVORAN_RESULT", "admitted"}});
    // log_with_fields obeys the level as the plain calls do, so this record must not become an
    // entry.
    logging::log_with_fields(logging::daemon(), spdlog::level::debug, "not at this level",
                             {{"HALVORAN_PORT", "22"}});
    logging::nftables().warn("listing");
    EXPECT_EQ(log(), "");
    using Entry = std::vector<std::string>;
    // MESSAGE is the bare text, without time, level or logger, and keeps its line feed in one
    // entry. The fields of a record follow the three fixed ones in the order given.
    EXPECT_EQ(
        entries(),
        (std::vector<Entry>{
            {"MESSAGE=two\nlines", "PRIORITY=3", "SYSLOG_IDENTIFIER=halvoran-nftables"},
            {"MESSAGE=Admitted 192.0.2.7", "PRIORITY=6", "SYSLOG_IDENTIFIER=halvoran-nftables",
             "HALVORAN_PORT=22", "HALVORAN_RESULT=admitted"},
            {"MESSAGE=listing", "PRIORITY=4", "SYSLOG_IDENTIFIER=halvoran-nftables"}}));
}

// A record that the journal does not take goes to the stream, each line with its priority.
TEST_F(InstalledLogTest, WithoutTheJournalEachLineStartsWithItsPriority) {
    // The second argument asks for the journal, the third makes it refuse what is sent.
    capture(spdlog::level::debug, true, false);
    logging::daemon().error("two\nlines");
    logging::nftables().warn("listing");
    logging::log_with_fields(logging::daemon(), spdlog::level::info, "starting",
                             {{"HALVORAN_PORT", "22"}});
    logging::nftables().debug("command");

    // Both lines of the first record carry <3>, because the prefix is read line by line and a line
    // without one would lose its priority. The field HALVORAN_PORT does not show up in the line.
    const std::regex layout(R"(<3>\S+ ERROR halvoran_nftables - two\n<3>lines\n)"
                            R"(<4>\S+ WARN halvoran_nftables::nftables - listing\n)"
                            R"(<6>\S+ INFO halvoran_nftables - starting\n)"
                            R"(<7>\S+ DEBUG halvoran_nftables::nftables - command\n)");
    EXPECT_TRUE(std::regex_match(log(), layout)) << log();
}

// Where the journal's socket is missing, sd_journal_sendv drops an entry and reports success:
// the records go to the stream as lines, whatever the send says.
TEST_F(InstalledLogTest, WithoutTheJournalsSocketEveryRecordIsALine) {
    // The send still reports success here, but the path names no socket. Trusting the result alone
    // would lose these records.
    capture(spdlog::level::info, true, true, journal_socket() + ".missing");
    logging::daemon().error("two\nlines");
    logging::nftables().warn("listing");
    EXPECT_TRUE(std::regex_match(log(), std::regex(R"(<3>\S+ ERROR halvoran_nftables - two\n)"
                                                   R"(<3>lines\n)"
                                                   R"(<4>\S+ WARN halvoran_nftables::nftables - )"
                                                   R"(listing\n)")))
        << log();
    EXPECT_EQ(entries().size(), 0u);
}

// A socket that goes away is noticed at the first send that fails; from then on the records are
// lines, also where a send would report success again.
TEST_F(InstalledLogTest, ASocketThatWentAwayTurnsTheRecordsIntoLines) {
    capture(spdlog::level::info, true);
    logging::daemon().info("first");
    std::filesystem::remove(journal_socket());
    // Makes the next send fail, so "second" becomes a line. With true again below, sends report
    // success although the socket is gone; "third" must still be a line, as the change to lines is
    // not undone.
    set_journal_up(false);
    logging::daemon().info("second");
    set_journal_up(true);
    logging::daemon().info("third");
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_TRUE(std::regex_match(log(), std::regex(R"(<6>\S+ INFO halvoran_nftables - second\n)"
                                                   R"(<6>\S+ INFO halvoran_nftables - third\n)")))
        << log();
}

// Elsewhere a record with fields is a line like any other.
TEST_F(InstalledLogTest, OutsideTheJournalFieldsLeaveTheLineAsItIs) {
    capture(spdlog::level::info);
    logging::log_with_fields(logging::daemon(), spdlog::level::info, "Refused 192.0.2.7",
                             {{"HALVORAN_RESULT", "refused"}});
    EXPECT_TRUE(std::regex_match(
        log(), std::regex(R"(\S+ INFO halvoran_nftables - Refused 192\.0\.2\.7\n)")))
        << log();
    EXPECT_EQ(entries().size(), 0u);
}

TEST(JournalStreamTest, OnlyTheStreamThatTheVariableNames) {
    // The pointer closes the file even when an ASSERT leaves the test early. The descriptor below
    // belongs to it and must not be closed separately.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    ASSERT_NE(file, nullptr);
    const int fd = fileno(file.get());
    struct stat status = {};
    ASSERT_EQ(fstat(fd, &status), 0);
    // systemd describes the stream it connected as device and inode, in decimal with a colon
    // between. With device 5 and inode 7, just "5:7" matches.
    const std::string device = std::to_string(status.st_dev);
    const std::string inode = std::to_string(status.st_ino);
    struct Case {
        std::optional<std::string> variable;
        bool journal;
    };
    // Both numbers must agree, and the text must be exactly that form: a missing half, a leading
    // space or anything after the inode makes it no match instead of being skipped.
    const Case cases[] = {
        {device + ":" + inode, true},
        {std::nullopt, false},  // not started by systemd with the journal as output
        {device + ":" + std::to_string(status.st_ino + 1), false},  // output went elsewhere
        {std::to_string(status.st_dev + 1) + ":" + inode, false},
        {"", false},
        {device, false},
        {device + ":" + inode + ":", false},
        {device + ":" + inode + "x", false},
        {" " + device + ":" + inode, false},
        {"x:" + inode, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable.value_or("(unset)"));
        // A null pointer stands for a variable that is not set, as getenv returns it; the empty
        // string is a case of its own.
        EXPECT_EQ(logging::is_journal_stream(fd, c.variable ? c.variable->c_str() : nullptr),
                  c.journal);
    }
}

TEST(JournalStreamTest, PrioritiesAndPrefixes) {
    // Syslog counts downwards in urgency, so an error has the smallest number here. 5, notice, is
    // left out, as spdlog has no such level.
    EXPECT_EQ(logging::syslog_priority(spdlog::level::err), 3);
    EXPECT_EQ(logging::syslog_priority(spdlog::level::warn), 4);
    EXPECT_EQ(logging::syslog_priority(spdlog::level::info), 6);
    EXPECT_EQ(logging::syslog_priority(spdlog::level::debug), 7);

    // The prefix goes where a line begins, so a final line feed gets none after it and an empty
    // text stays empty. Empty lines count as lines: two line feeds give two prefixes. A missing
    // last line feed is not added.
    EXPECT_EQ(logging::with_priority("", 6), "");
    EXPECT_EQ(logging::with_priority("one\n", 6), "<6>one\n");
    EXPECT_EQ(logging::with_priority("one\ntwo\n", 3), "<3>one\n<3>two\n");
    EXPECT_EQ(logging::with_priority("one\ntwo", 4), "<4>one\n<4>two");
    EXPECT_EQ(logging::with_priority("\n\n", 7), "<7>\n<7>\n");
}

}  // namespace
}  // namespace halvoran
