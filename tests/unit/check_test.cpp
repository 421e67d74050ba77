/*
 * Checks what the configuration check prints and returns: a summary of the settings in force, the
 * odds of guessing a number, and the warnings or the error of a file. The first two tests parse
 * YAML text and read config_summary directly. The CheckConfigTest ones write a real file and run
 * check_config with both outputs captured in string streams. Many expected texts are built from
 * read_config and config_summary on the same file, so these tests tie the check to the daemon's
 * own reading rather than to a second copy of its wording.
 */
#include "daemon/main/check.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fingerprint.h"
#include "common/local_time.h"
#include "daemon/config/bounds.h"
#include "daemon/config/mapping.h"
#include "daemon/core/logging.h"
#include "daemon/core/printable.h"

namespace halvoran {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Compares whole summaries, line by line and in order, so a setting that is shown when it should
// be left out fails as surely as a missing one.
TEST(ConfigSummaryTest, EveryPortsEffectiveSettingsAndLeavePolicy) {
    struct Case {
        std::string yaml;
        Lines expected;
    };
    // The fingerprint is computed, not written out, so the cases hold whatever form
    // key_fingerprint gives it.
    const std::string g = key_fingerprint("g");
    // Ports are expected in numeric order whatever their order in the file: 2222 is written before
    // 22 and 23 in the second case. A date alone as not_before means midnight UTC, so 2027-01-31
    // is 1801353600, and 18:00 that day is 18 * 3600 more. Passing both through local_time keeps
    // the expected text right in any time zone.
    const Case cases[] = {
        {"ports: {}\n",
         {"leave_policy: false (a port the daemon lets go of is open to everybody)"}},
        // Settings come from the port, then global, then the defaults; set sizes from the
        // bounds' rule; keys by their fingerprints, in key order.
        {"global: {psk: g, period: 60, reject: true}\n"
         "ports: {2222: {psk: [b, a], tolerance: 5, reject: false, forward: true}, 22: {}, "
         "23: {psk: []}}\n"
         "leave_policy: true\n",
         {fmt::format("port 22: period 60 s, tolerance 10 s, policy reject, 1 key ({}), set size "
                      "{}",
                      g, port_set_elements({60, 10}, 1, 1)),
          fmt::format("port 23: period 60 s, tolerance 10 s, policy reject, 0 keys, set size {}",
                      port_set_elements({60, 10}, 0, 1)),
          fmt::format("port 2222: period 60 s, tolerance 5 s, policy drop, 2 keys ({}, {}), set "
                      "size {}, forwarded traffic too",
                      key_fingerprint("b"), key_fingerprint("a"), port_set_elements({60, 5}, 2, 1)),
          "leave_policy: true (a port the daemon lets go of stays closed)"}},
        {"ports: {22: {psk: g}}\n",
         {fmt::format("port 22: period 30 s, tolerance 10 s, policy drop, 1 key ({}), set size {}",
                      g, port_set_elements({30, 10}, 1, 1)),
          "leave_policy: false (a port the daemon lets go of is open to everybody)"}},
        // Audit unless none, and the allow list by family, with a family left out named.
        {"global: {psk: g, audit: admitted, allow: [10.0.0.0/8, \"2001:db8::/32\", 192.0.2.7]}\n"
         "ports: {1: {}, 2: {audit: all, allow: [\"::1\"]}, 3: {audit: none, allow: []}, "
         "4: {allow: [127.0.0.1/32]}}\n",
         {fmt::format("port 1: period 30 s, tolerance 10 s, policy drop, 1 key ({}), set size {}, "
                      "audit admitted, allow 10.0.0.0/8, 192.0.2.7, 2001:db8::/32",
                      g, port_set_elements({30, 10}, 1, 1)),
          fmt::format("port 2: period 30 s, tolerance 10 s, policy drop, 1 key ({}), set size {}, "
                      "audit all, allow ::1 (no IPv4 source)",
                      g, port_set_elements({30, 10}, 1, 1)),
          fmt::format("port 3: period 30 s, tolerance 10 s, policy drop, 1 key ({}), set size {}, "
                      "allow nobody",
                      g, port_set_elements({30, 10}, 1, 1)),
          fmt::format("port 4: period 30 s, tolerance 10 s, policy drop, 1 key ({}), set size {}, "
                      "audit admitted, allow 127.0.0.1 (no IPv6 source)",
                      g, port_set_elements({30, 10}, 1, 1)),
          "leave_policy: false (a port the daemon lets go of is open to everybody)"}},
        // Named keys by name and fingerprint, plain keys by fingerprint alone, and dates.
        {"ports:\n  22:\n    psk:\n      - a\n"
         "      - {name: alice, psk: b, not_before: 2027-01-31}\n"
         "      - {psk: c, not_before: 2027-01-01, not_after: \"2027-01-31T18:00:00Z\"}\n",
         {fmt::format("port 22: period 30 s, tolerance 10 s, policy drop, 3 keys ({}, alice {} "
                      "from {}, {} from {} until {}), set size {}",
                      key_fingerprint("a"), key_fingerprint("b"), local_time(1801353600),
                      key_fingerprint("c"), local_time(1798761600),
                      local_time(1801353600 + 18 * 3600), port_set_elements({30, 10}, 3, 1)),
          "leave_policy: false (a port the daemon lets go of is open to everybody)"}},
        // Connections above one; the sources that need no knock, loopback first, and that
        // forwarded traffic never comes over loopback.
        {"global: {psk: g, exempt: [loopback]}\n"
         "ports: {1: {connections: 3}, 2: {connections: 1, forward: true}, "
         "3: {exempt: [\"2001:db8::/32\", 10.0.0.0/8]}, 4: {exempt: []}}\n",
         {fmt::format("port 1: period 30 s, tolerance 10 s, policy drop, 1 key ({}), 3 "
                      "numbers live per key and slot, set size {}, exempt loopback: these reach "
                      "the port without a knock",
                      g, port_set_elements({30, 10}, 1, 3)),
          fmt::format("port 2: period 30 s, tolerance 10 s, policy drop, 1 key ({}), set size "
                      "{}, forwarded traffic too, exempt loopback: these reach the port without "
                      "a knock (loopback not in forwarded traffic)",
                      g, port_set_elements({30, 10}, 1, 1)),
          fmt::format("port 3: period 30 s, tolerance 10 s, policy drop, 1 key ({}), set size "
                      "{}, exempt 10.0.0.0/8, 2001:db8::/32: these reach the port without a knock",
                      g, port_set_elements({30, 10}, 1, 1)),
          fmt::format("port 4: period 30 s, tolerance 10 s, policy drop, 1 key ({}), set size {}",
                      g, port_set_elements({30, 10}, 1, 1)),
          "leave_policy: false (a port the daemon lets go of is open to everybody)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.yaml);
        const auto config = parse_config(c.yaml);
        ASSERT_TRUE(config) << config.error().message;
        // Each port with the default budget, and its odds (OddsTest) after the ports.
        Lines expected;
        // The cases leave out the guess limit because none of them sets one. The default text is
        // added here to the end of the lines about ports; the leave_policy line does not start
        // with "port " and stays as it is.
        for (const std::string& line : c.expected) {
            expected.push_back(line.starts_with("port ")
                                   ? line +
                                         ", guess limit 30 a minute (blocked 900 s, trusted "
                                         "86400 s)"
                                   : line);
        }
        Lines summary;
        // The lines with odds are told apart by ": at most " and dropped, as they have a test of
        // their own. If their wording changes, this filter has to change with it, or they turn up
        // as unexpected lines.
        for (const std::string& line : config_summary(*config)) {
            if (line.find(": at most ") == std::string::npos) summary.push_back(line);
        }
        EXPECT_EQ(summary, expected);
    }
}

// Each port's budget, or none, and the odds of a guess at it, which --check states.
TEST(OddsTest, TheBudgetAndTheOddsOfAGuess) {
    // One port for each kind of answer: the default budget, none at all, and one with its own
    // numbers. Port 24 also changes how many numbers live at once, which the odds depend on.
    const auto parsed = parse_config(
        "global: {psk: g}\n"
        "ports: {22: {}, 23: {guess_limit: off}, 24: {guess_limit: {guesses: 5, block: 60, trust: "
        "0}, connections: 8, tolerance: 0}}\n");
    ASSERT_TRUE(parsed) << parsed.error().message;
    const Lines summary = config_summary(*parsed);
    // Three lines for the ports, three for their odds and one for leave_policy. It is an ASSERT
    // because the lines below index into the summary.
    ASSERT_EQ(summary.size(), 7u);
    EXPECT_TRUE(summary[0].ends_with(", guess limit 30 a minute (blocked 900 s, trusted 86400 s)"));
    EXPECT_TRUE(summary[1].ends_with(", no guess limit"));
    EXPECT_TRUE(summary[2].ends_with(", guess limit 5 a minute (blocked 60 s, trusted 0 s)"));
    // The figures fit guesses at a 32-bit number: 2^32 / 2 live numbers is about 2.1 billion
    // guesses, which at 30 a minute takes 71.6 million minutes, or 136 years. 10,000 sources at
    // once divide that by 10,000, giving 5 days.
    EXPECT_EQ(summary[3],
              "port 22: at most 2 numbers live at once; a guess succeeds in 136 years expected for "
              "one source at its budget of 30 wrong numbers a minute, in 5 days for 10,000 "
              "sources at theirs");
    // Without a budget the rate is that of the SYNs: 2.1 billion guesses at 100,000 a second take
    // about 21,500 s, or 6 h.
    EXPECT_EQ(summary[4],
              "port 23: at most 2 numbers live at once; without a guessing budget, a guess "
              "succeeds in 6 h expected for one source at 100,000 SYNs a second");
    // With no tolerance one slot is live at a time, and 8 connections give it 8 numbers. 2^32 / 8
    // / 5 is 107 million minutes, or 204 years, and a ten-thousandth of that is just over 7 days.
    EXPECT_EQ(summary[5],
              "port 24: at most 8 numbers live at once; a guess succeeds in 204 years expected for "
              "one source at its budget of 5 wrong numbers a minute, in 7 days for 10,000 sources "
              "at theirs");
}

// Gives each test a folder of its own, a way to put a configuration into it, and a run of the
// check whose outputs stay readable until the next run.
class CheckConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "check_test.XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs the string's own writable buffer, and
        // dir_ may be set only afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Every call writes the same config.yaml, so a second call replaces the first file. Whatever a
    // test needs from the earlier text has to be read before that.
    std::string write(const std::string& text) {
        const std::string path = (dir_ / "config.yaml").string();
        std::ofstream(path) << text;
        // The mode is set explicitly, so the outcome does not depend on the umask of whoever runs
        // the tests.
        fs::permissions(path, fs::perms(0600));
        return path;
    }

    // Runs the check with both outputs captured.
    int check(const std::string& path, bool journal = false, std::uint64_t now = 1'700'000'000) {
        // Tests call this several times, in loops too. Without emptying the streams, each
        // comparison would also see the output of the runs before it.
        out_.str("");
        diagnostics_.str("");
        return check_config(path, now, {out_, journal}, {diagnostics_, journal});
    }

    fs::path dir_;
    std::ostringstream out_;
    std::ostringstream diagnostics_;
};

// Keys distinctive enough that finding one in the output can only mean that it was printed.
// Positions in later expected messages count the characters of the longer one, so changing its
// length moves those columns.
constexpr const char* secret = "the-secret-key-of-port-22";
constexpr const char* short_secret = "short-secret";

TEST_F(CheckConfigTest, AcceptedFileGivesWarningsAndSummaryButNoKey) {
    const std::string path =
        write(fmt::format("ports:\n  22: {{psk: \"{}\"}}\n  23: {{psk: \"{}\", rejet: true}}\n",
                          secret, short_secret));
    ASSERT_EQ(check(path), 0);
    // Reads the same file again to learn which warnings to expect and how many. The check has to
    // pass them on complete and in order, each with "warning: " before it.
    const auto loaded = read_config(path);
    ASSERT_TRUE(loaded);
    std::string warnings;
    for (const auto& warning : loaded->warnings) warnings += "warning: " + warning + "\n";
    // An empty list would make the comparison below pass without showing anything; the misspelt
    // rejet has to give at least one warning.
    EXPECT_FALSE(warnings.empty());
    EXPECT_EQ(diagnostics_.str(), warnings);
    std::string summary;
    for (const auto& line : config_summary(loaded->config)) summary += line + "\n";
    // The verdict comes after the summary, on the standard output, while the warnings go to the
    // diagnostics alone.
    EXPECT_EQ(out_.str(), summary + fmt::format("Config at '{}' is valid: 2 ports, {} warnings\n",
                                                path, loaded->warnings.size()));
    // Both outputs are searched, since a key could slip out through a warning as well as through
    // the summary.
    for (const auto& output : {out_.str(), diagnostics_.str()}) {
        EXPECT_EQ(output.find(secret), std::string::npos) << output;
        EXPECT_EQ(output.find(short_secret), std::string::npos) << output;
    }
}

TEST_F(CheckConfigTest, RefusedFileGivesTheDaemonsMessageAndStatus1) {
    const std::string missing = (dir_ / "missing.yaml").string();
    const std::string invalid = write("ports: {22: {psk: \"\"}}\n");
    // One file that cannot be opened and one that opens but is refused: both have to end the same
    // way, with the error alone in the diagnostics and no part of a summary.
    for (const auto& path : {missing, invalid}) {
        EXPECT_EQ(check(path), 1);
        EXPECT_EQ(diagnostics_.str(), read_config(path).error().text() + "\n");
        EXPECT_EQ(out_.str(), "");
    }
}

TEST_F(CheckConfigTest, ForTheJournalEveryLineCarriesItsPriority) {
    const std::string path = write(fmt::format("ports: {{22: {{psk: \"{}\"}}}}\nx: 1\n", secret));
    // The journal reads a leading <N> as the priority of a line: 3 is an error, 4 a warning and 6
    // information.
    ASSERT_EQ(check(path, true), 0);
    const auto loaded = read_config(path);
    ASSERT_TRUE(loaded);
    std::string warnings;
    for (const auto& warning : loaded->warnings) warnings += "<4>warning: " + warning + "\n";
    // Guards the comparison that follows: the stray x has to be among the warnings, or there might
    // be no line to carry a <4>.
    EXPECT_NE(warnings.find("<4>warning: x at line 2 column 1 names no setting"),
              std::string::npos);
    EXPECT_EQ(diagnostics_.str(), warnings);
    std::istringstream out(out_.str());
    std::size_t lines = 0;
    for (std::string line; std::getline(out, line); ++lines) {
        EXPECT_EQ(line.rfind("<6>", 0), 0u) << line;
    }
    // The port's settings, its odds, leave_policy and the verdict make four. The count also shows
    // that the loop above had lines to look at.
    EXPECT_EQ(lines, 4u);

    // Every line of an error that says more in plain words too.
    const std::string invalid = write("ports:\n");
    ASSERT_EQ(check(invalid, true), 1);
    const std::string error = read_config(invalid).error().text();
    // The error has to span lines for this to mean anything: a priority on the first line alone
    // would leave the rest of the message without one.
    ASSERT_NE(error.find('\n'), std::string::npos);
    EXPECT_EQ(diagnostics_.str(), logging::with_priority(error + "\n", 3));
}

// The misspelt key is named before the error that it leads to, and the error says in plain
// words which port lacks a key and where one goes.
TEST_F(CheckConfigTest, ARefusedFileGivesItsWarningsFirst) {
    const std::string path = write("ports:\n  22: {pks: \"the-secret-key-of-port-22\"}\n");
    // The misspelling itself is only a warning. The file is refused because, with pks ignored,
    // neither the port nor global has a key.
    ASSERT_EQ(check(path), 1);
    // Compared as one text to fix the order of the two messages. Column 8 is where pks starts,
    // right after the brace in column 7.
    EXPECT_EQ(diagnostics_.str(),
              "warning: ports.22.pks at line 2 column 8 names no setting and is ignored\n"
              "Unable to validate config at '" +
                  path +
                  "': __all__: Validation error: Missing psk for ports [{\"ports\": Array "
                  "[Number(22)]}]\nport 22 has no key: give it a psk under ports.22, or give "
                  "global a psk for every port without its own\n");
    EXPECT_EQ(out_.str(), "");

    // `22:` with nothing under it.
    const std::string empty_port = write("ports:\n  22:\n");
    ASSERT_EQ(check(empty_port), 1);
    // The position is that of the missing value, just after the colon in column 5.
    EXPECT_EQ(diagnostics_.str(),
              "Unable to parse config at '" + empty_port +
                  "': ports.22: invalid type: unit value, expected struct PortConfig at line 2 "
                  "column 6\nports.22 has nothing under it: write its settings below it, "
                  "indented (such as `psk: \"...\"`), or `22: {}` to take everything from "
                  "global\n");
}

// A key past its not_after opens nothing any more: a warning, counted with the others. A key
// before its not_before is named with the day it starts. A key without a name is named by its
// fingerprint.
TEST_F(CheckConfigTest, WarnsOfExpiredKeysAndNamesKeysNotValidYet) {
    // Alice's key has expired, bob's has not started, carol's is valid now and must cause no
    // warning, and the key without a name ends one second before now. Bob's date is given on the
    // standard output, since a key waiting for its day is no fault of the file.
    const std::string path = write(
        "ports:\n"
        "  22:\n"
        "    psk:\n"
        "      - {name: alice, psk: \"alice's long key\", not_after: 2023-01-01}\n"
        "      - {name: bob, psk: \"bob's long key!\", not_before: 2027-01-01}\n"
        "      - {name: carol, psk: \"carol's long key\", not_before: 2023-01-01, "
        "not_after: 2027-01-01}\n"
        "  23:\n"
        "    psk:\n"
        "      - {psk: \"the unnamed long key\", not_after: \"2023-11-14T22:13:19Z\"}\n");
    // Chosen against the unnamed key's not_after, 22:13:19, so that one second decides whether it
    // has expired.
    const std::uint64_t now = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
    struct Case {
        // The clock passed to the check. The file stays the same, so any difference between the
        // cases comes from the time alone.
        std::uint64_t now;
        std::string warnings;
        std::string not_yet_valid;
    };
    // A not_after that is a date alone lasts through that day: 2023-01-01 ends at 1672617599, its
    // last second in UTC. A not_before date starts at its first, so bob's is 1798761600. The
    // second case shows that not_after is itself still valid, as the unnamed key has not expired
    // when now equals it.
    const Case cases[] = {
        {now,
         fmt::format("warning: key alice of port 22 expired on {}: no slot since opens the port "
                     "with it (remove it, or move its not_after)\n"
                     "warning: key {} of port 23 expired on {}: no slot since opens the port with "
                     "it (remove it, or move its not_after)\n",
                     local_time(1672617599), key_fingerprint("the unnamed long key"),
                     local_time(now - 1)),
         fmt::format("key bob of port 22 is not valid before {}: until then it opens nothing\n",
                     local_time(1798761600))},
        // A second earlier, the unnamed key is still valid.
        {now - 1,
         fmt::format("warning: key alice of port 22 expired on {}: no slot since opens the port "
                     "with it (remove it, or move its not_after)\n",
                     local_time(1672617599)),
         fmt::format("key bob of port 22 is not valid before {}: until then it opens nothing\n",
                     local_time(1798761600))},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(check(path, false, c.now), 0) << diagnostics_.str();
        // read_config is given no time, so its warnings cannot include expired keys. Those follow
        // the file's own and are added from the case.
        const auto loaded = read_config(path);
        ASSERT_TRUE(loaded);
        std::string warnings;
        for (const auto& warning : loaded->warnings) warnings += "warning: " + warning + "\n";
        EXPECT_EQ(diagnostics_.str(), warnings + c.warnings);
        EXPECT_NE(out_.str().find(c.not_yet_valid), std::string::npos) << out_.str();
        // Two keys have expired at now and one a second earlier, on top of the file's own
        // warnings. The text stops at "warning", so it matches with or without a plural s.
        EXPECT_NE(out_.str().find(fmt::format("is valid: 2 ports, {} warning",
                                              loaded->warnings.size() + (c.now == now ? 2 : 1))),
                  std::string::npos)
            << out_.str();
    }
}

// Keys, paths and values are the file's text (or the command line's), and YAML's escapes let
// them hold any character: a line break that would forge a line of the daemon's own, or an
// escape sequence that would drive the terminal. The check shows them escaped, as the log does.
TEST_F(CheckConfigTest, KeysPathsAndValuesFromOutsideAreEscaped) {
    // The brace is left open so that a case can add settings before closing it. With the 25
    // characters of the key, the first added name starts in column 42, as the expected warning
    // says.
    const std::string port_22 = fmt::format("ports:\n  22: {{psk: \"{}\"", secret);
    // Covers each way in for outside text: setting names, a key file's path, a value, and the
    // configuration's own path. YAML's \x85 is the single character U+0085, which is two bytes in
    // UTF-8, hence \xC2\x85 in what is shown.
    const struct {
        const char* what;
        std::string name;  // of the file in the test's folder
        std::string text;  // none: no file
        int status;
        std::string diagnostics;  // PATH for the file's path, as shown
        std::string out;
    } cases[] = {
        {"unknown keys", "config.yaml",
         port_22 + ", \"tol\\e[2Jerance\": 5, \"a\\nERROR b\": 1, \"c\\x85\": 1}\n", 0,
         "warning: ports.22.tol\\x1B[2Jerance at line 2 column 42 names no setting and is ignored\n"
         "warning: ports.22.a\\x0AERROR b at line 2 column 63 names no setting and is ignored\n"
         "warning: ports.22.c\\xC2\\x85 at line 2 column 80 names no setting and is ignored\n",
         "Config at 'PATH' is valid: 1 port, 3 warnings\n"},
        {"a key file's path", "config.yaml",
         "ports:\n  22: {psk: [{psk_file: \"/nonexistent/k\\ney\\e[0m\"}]}\n", 1,
         "Unable to validate config at 'PATH': ports.22.psk[0]: Unable to access key file at "
         "'/nonexistent/k\\x0Aey\\x1B[0m': No such file or directory (os error 2)\n",
         ""},
        {"the metrics file's path", "config.yaml", port_22 + "}\nmetrics_file: \"m\\x85\\e\"\n", 1,
         "Unable to parse config at 'PATH': metrics_file: invalid value: string "
         "\"m\\xC2\\x85\\u{1b}\", expected an absolute path at line 3 column 15\n",
         ""},
        {"the file's own path", "con\nfig\x1B[0m.yaml", port_22 + "}\n", 0, "",
         "Config at 'PATH' is valid: 1 port, 0 warnings\n"},
        {"a missing file's path", "missing\n.yaml", "", 1,
         "Unable to access config at 'PATH': No such file or directory (os error 2)\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The file's name is part of the case, so write() with its fixed config.yaml does not
        // serve here.
        const std::string path = (dir_ / c.name).string();
        if (!c.text.empty()) {
            std::ofstream(path) << c.text;
            fs::permissions(path, fs::perms(0600));
        }
        EXPECT_EQ(check(path), c.status);
        // Puts the file's path, escaped as the check should show it, in place of PATH. The
        // folder's name is random, so the cases cannot hold the path themselves.
        const auto shown = [&](std::string text) {
            const std::string escaped = printable(path);
            for (auto at = text.find("PATH"); at != std::string::npos; at = text.find("PATH", at)) {
                text.replace(at, 4, escaped);
                // Continues after the inserted path. Searching it again would never end if the
                // path happened to contain PATH.
                at += escaped.size();
            }
            return text;
        };
        EXPECT_EQ(diagnostics_.str(), shown(c.diagnostics));
        // An accepted file's summary comes before the verdict. It is taken from config_summary, so
        // the case needs to hold only the last line.
        if (c.status == 0) {
            const auto loaded = read_config(path);
            ASSERT_TRUE(loaded);
            std::string summary;
            for (const auto& line : config_summary(loaded->config)) summary += line + "\n";
            EXPECT_EQ(out_.str(), summary + shown(c.out));
        }
        fs::remove(path);
    }
}

}  // namespace
}  // namespace halvoran
